// The node kind "ActionPreviewProxy": writes the names of recognised actions
// on the stream's preview. Every task on its gate "tracks_in" (FRAME |
// ACTIONSCORE, no output) becomes a PREVIEW_DRAW_TASK whose drawing function
// writes, for each process of "har_data" / "processes", its "action" in red
// at the top left of its "bbox" ([x1, y1, x2, y2], fractions of the module
// crop, else of the frame; each clamped to 0..1).
//
//   {"id": "actions", "internal_name": "ActionPreviewProxy",
//    "gates": [{"kind": "in", "id": "har_out", "internal_link": "tracks_in"}]}
//
// A process that is "processing_only", has an empty "action", or cannot be
// read (an "action" that is no string, a "bbox" of fewer than four numbers)
// is not written; the others are, and the drawing never throws.
//
// Functors run on the node's worker thread; the drawing functions on the
// stream's drawing thread, from their own copies.
#pragma once

#include "crop_helpers.h"
#include "pipeline/generic_handler_constructor.h"
#include "preview/drawing_function.h"
#include "vud/data/context.h"

GenericHandlerConstructor getActionPreviewProxyHandlerConstructor();

namespace action_preview {

using Context = vud::data::context::v2::Context;

// Where the text of a box goes: its top left, 22 pixels right and 48 down
// (the text's baseline).
constexpr int kTextLeft = 22;
constexpr int kTextBaseline = 48;
constexpr int kFontFace = 0;  // cv::FONT_HERSHEY_SIMPLEX
constexpr double kFontScale = static_cast<double>(1.6F);
constexpr int kTextThickness = 2;

// The drawing of `processes` (a list of action processes), their boxes
// placed by `normalizer`.
PreviewDrawingFunction makeActionsDrawing(Context processes, const CroppNormalizer& normalizer);

}  // namespace action_preview
