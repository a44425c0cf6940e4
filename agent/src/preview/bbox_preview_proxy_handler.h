// The node kind "BboxPreviewProxy": draws the objects of tracking results
// on the stream's preview, each as a box and, when it has a track, with a
// "class: id" label on a filled tab above the box.
//
// One input link "tracks_in" (FRAME|TRACKING, no filter), no output: each
// task goes on to the preview handler as PREVIEW_DRAW_TASK with its drawing
// function (see preview/drawing_function.h). Boxes ("bbox" x1, y1, x2, y2,
// fractions of the module crop, else of the frame) are placed with the
// task's "camera_frame_data" / "crop_rect" and "module_cropped_rect".
//
// Settings (fallbacks shown; "id" is required):
//   {"id": "boxes", "line_thickness": 1, "font_thickness": 1.0,
//    "font_size": 1.0, "object_color": [0, 255, 0]}
// "object_color" (B, G, R) colours tracked objects outside regions; a value
// that is no array gives the fallback. Objects in a region ("presence" not
// empty) are drawn in (255, 255, 127), untracked objects (id
// 9223372036854775807) in red, or (255, 0, 127) in a region, without label.
//
// An object marked "processing_only" is not drawn. An object without an
// "id", or whose "id" or "processing_only" is neither a number nor a bool,
// or whose "bbox" is not four numbers, is skipped; the others are drawn.
#pragma once

#include <opencv2/core/types.hpp>

#include "crop_helpers.h"
#include "pipeline/generic_handler_constructor.h"
#include "preview/drawing_function.h"
#include "vud/data/context.h"

struct BboxDrawingSettings {
  int lineThickness = 1;
  float fontThickness = 1.0f;  // truncated when drawing
  float fontSize = 1.0f;
  cv::Scalar objectColor{0, 255, 0, 0};
};

// The drawing of `objects` (an array or a map of objects; anything else
// draws nothing). It captures copies and never throws.
PreviewDrawingFunction makeBboxDrawing(vud::data::context::v2::Context objects,
                                       const CroppNormalizer& normalizer,
                                       const BboxDrawingSettings& settings);

GenericHandlerConstructor getBboxPreviewProxyHandlerConstructor();
