// What every preview proxy node does the same way: reading the crop of a
// tracking task, keeping the node's id, and sending the drawing on to the
// preview handler as PREVIEW_DRAW_TASK. A node kind's own file says what it
// reads and draws; these run on the node's worker thread.
#pragma once

#include "crop_helpers.h"
#include "pipeline/generic_handler_constructor.h"
#include "preview/drawing_function.h"
#include "queue/queue.h"
#include "vud/data/context.h"

namespace preview_proxy {

using Context = vud::data::context::v2::Context;

// The normaliser of the boxes of `task`: its "camera_frame_data" /
// "crop_rect" (cv::Rect, required) and, when the task has one, its
// "module_cropped_rect" (cv::Rect). A missing or mistyped rectangle throws
// the typed read's error.
CroppNormalizer cropNormalizerOf(const Context& task);

// Stores the slice's "id" (a string, required: anything else throws) as
// "id" of the node's state tree.
void keepProxyId(const Context& settings, Context& state);

// Writes `function` into the task as "drawing_function" with the state
// tree's "id" as "proxy_id" ("" before any settings), makes it a
// PREVIEW_DRAW_TASK and publishes it through the node.
void sendDrawing(Queue::Task& task, PreviewDrawingFunction function,
                 GenericHandlerConstructor::AccessHelper& helper);

}  // namespace preview_proxy
