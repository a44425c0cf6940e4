// The node kind "ROIPreviewProxy": draws the regions of interest of one
// stream on its preview: each region a translucent polygon with an outline
// and its name at its centre, a red arrow for a region with a crossing
// direction, and other colours while a tracked object stands in it.
//
// One input link "tracks_in" (FRAME|TRACKING, no filter), no output: each
// task of the node's stream goes on to the preview handler as
// PREVIEW_DRAW_TASK with its drawing function; tasks of other streams are
// consumed. The present regions are those named by the "presence" entries
// ("object" / "id") of the task's tracked objects, as the region presence
// node writes them. Regions are fractions of the whole image: no crop is
// read.
//
// Settings ("regions" as preview/regions_data.h reads them; "stream_uuid"
// is what the settings store gives each node):
//   {"id": "regions_preview", "stream_uuid": "cam1",
//    "regions": [{"id": "door", "name": "Door",
//                 "points": [{"x": 0.7, "y": 0.2}, {"x": 0.9, "y": 0.2},
//                            {"x": 0.9, "y": 0.8}, {"x": 0.7, "y": 0.8}],
//                 "trigger_settings": {"direction": {"x": 1, "y": 0}}}]}
// "regions" that is no array, or a "stream_uuid" that holds nothing, gives
// no regions. A failing fetch (a missing key, a malformed region) leaves
// the node without regions until a later fetch succeeds.
//
// Objects that are no map or have no numeric "id", and untracked objects
// (id 9223372036854775807), make no region present; neither does a scalar
// "presence" or a presence entry without a text "object" / "id".
#pragma once

#include <memory>

#include "pipeline/generic_handler_constructor.h"
#include "preview/drawing_function.h"
#include "preview/regions_data.h"
#include "vud/data/context.h"

// The drawing of `regions` with the presence of `objects` (an array or a
// map of objects). All functions made with one record must run on one
// thread (they update its pixel points and centres). Never throws.
PreviewDrawingFunction makeRegionsDrawing(vud::data::context::v2::Context objects,
                                          std::shared_ptr<RegionsData> regions);

GenericHandlerConstructor getROIPreviewProxyHandlerConstructor();
