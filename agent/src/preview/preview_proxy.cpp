/*
 * Gives the preview proxy nodes their shared steps: the settings fetch leaves the id in the node's
 * state tree, and sendDrawing later reads it back to stamp the small task that carries the
 * drawing.
 */
#include "preview/preview_proxy.h"

#include <string>
#include <utility>

#include "queue/queue_base_types.h"

namespace preview_proxy {

CroppNormalizer cropNormalizerOf(const Context& task) {
  const cv::Rect frame = task.at("camera_frame_data").at("crop_rect").as<cv::Rect>();
  const Context* module = task.findMember("module_cropped_rect");
  // The last argument records whether the task had a module rectangle; without one, an empty
  // rectangle fills its place.
  if (module == nullptr) return CroppNormalizer(frame, cv::Rect(), false);
  return CroppNormalizer(frame, module->as<cv::Rect>(), true);
}

void keepProxyId(const Context& settings, Context& state) {
  state["id"] = settings.at("id").as<std::string>();
}

void sendDrawing(Queue::Task& task, PreviewDrawingFunction function,
                 GenericHandlerConstructor::AccessHelper& helper) {
  // What the preview handler reads, and no more: a drawing that waits must
  // not hold the frame.
  Queue::Task drawing;
  drawing.type = QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK;
  for (const char* key : {"stream_uuid", "timestamp_millisec"}) {
    // A key the task lacks is left out of the drawing, not stored empty.
    if (const Context* value = task.findMember(key)) drawing[key] = *value;
  }
  drawing["drawing_function"] = std::move(function);
  drawing["proxy_id"] = helper.getNodeContext().get("id", std::string());
  helper.resendTask(std::move(drawing));
}

}  // namespace preview_proxy
