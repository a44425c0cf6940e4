// The node kind "SkeletonsPreviewProxy": draws the body skeletons of the
// tasks on its gate "tracks_in" (FRAME | SKELETONS, no output) onto the
// stream's preview. Every task becomes a PREVIEW_DRAW_TASK whose drawing
// function puts a filled dot on each confident joint and a line on each
// bone of a fixed connection table: solid, or dashed (five dashes) when the
// bone's second joint is below the threshold. Objects whose "presence" holds
// a region are drawn in (135, 0, 75), the others in magenta.
//
//   {"id": "skeletons", "internal_name": "SkeletonsPreviewProxy",
//    "keypoint_confidence_threshold": 0.5,
//    "gates": [{"kind": "in", "id": "posed", "internal_link": "tracks_in"}]}
//
// An object is read as the pose node writes it: "keypoints" maps a joint
// name to {"proj": [x, y] (fractions of the module crop, else of the
// frame), "confidence"}; "processing_only" true hides it. A joint that
// cannot be read (no double "confidence", no two double "proj" elements)
// counts as missing, and an object that cannot be read is skipped: the
// drawing never throws.
//
// Functors run on the node's worker thread; the drawing functions on the
// stream's drawing thread, from their own copies.
#pragma once

#include <map>
#include <string>

#include "crop_helpers.h"
#include "pipeline/generic_handler_constructor.h"
#include "preview/drawing_function.h"
#include "vud/data/context.h"

GenericHandlerConstructor getSkeletonsPreviewProxyHandlerConstructor();

namespace skeletons_preview {

using Context = vud::data::context::v2::Context;

// First joint of a bone to its second, in drawing order; the names are those
// of the body pose models' label maps.
const std::map<std::string, std::string>& jointsConnectionList();

// The drawing of `objects` (an array or a map of objects) with the joints
// below `threshold` weak, their "proj" placed by `normalizer`.
PreviewDrawingFunction makeSkeletonsDrawing(Context objects, double threshold,
                                            const CroppNormalizer& normalizer);

}  // namespace skeletons_preview
