// What every preview proxy node does the same way: reading the crop of a
// tracking task, keeping the node's id, and sending the drawing on to the
// preview handler as PREVIEW_DRAW_TASK. A node kind's own file says what it
// reads and draws; these run on the node's worker thread.
#pragma once

#include <cstdint>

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

// How many tracking tasks wait in a proxy's inbox at most; the oldest goes
// first. A proxy's work is light: these are the frames of a starved
// machine, not of a slow node.
constexpr uint64_t kWaitingTracks = 50;

// Publishes through the node a PREVIEW_DRAW_TASK with the task's
// "stream_uuid" and "timestamp_millisec", `function` as "drawing_function"
// and the state tree's "id" as "proxy_id" ("" before any settings); nothing
// else of the task, so that a waiting drawing holds no frame.
void sendDrawing(Queue::Task& task, PreviewDrawingFunction function,
                 GenericHandlerConstructor::AccessHelper& helper);

}  // namespace preview_proxy
