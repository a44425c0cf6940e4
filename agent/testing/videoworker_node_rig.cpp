#include "videoworker_node_rig.h"

#include <utility>

#include "Camera/camera_provider.h"
#include "agent_road_rig.h"
#include "node_test_workers.h"

namespace videoworker_node_rig {

Context pipelineWith(Context settings, const std::string& version, bool withNode) {
  using agent_road_rig::gate;
  std::vector<Context> entries;
  if (withNode) {
    Context entry = settings.empty() ? Context() : std::move(settings);
    entry["id"] = "vw";
    entry["internal_name"] = "VideoworkerCallbacksHandler";
    entry["gates"] = node_testing::arrayOf({gate("in", kFrames, "camera_frame_update_event"),
                                            gate("out", kTracking, "raw_tracking_out"),
                                            gate("out", kLost, "raw_lost_out")});
    entries.push_back(std::move(entry));
  }
  Context relations;
  relations[kFrames] = node_testing::arrayOf({Context(kCameraFrames)});
  Context global = node_testing::compiledSettings(std::move(entries), std::move(relations));
  global["static_configuration"]["platform"]["VUD_method_version"]["last_template_version"] =
      version;
  return global;
}

Queue::Task cameraFrame(const cv::Mat& picture, const std::string& uuid, int64_t index,
                        uint64_t timestamp) {
  ColorProvider::CameraData camera;
  camera.setImage(picture);
  camera.frame_index = index;
  camera.crop_rect = cv::Rect(0, 0, picture.cols, picture.rows);
  Queue::Task task;
  task.type = kCameraFrames;
  task["stream_uuid"] = uuid;
  Context& frameData = task["camera_frame_data"];
  frameData["camera_data"] = camera;
  frameData["timestamp_millisec"] = timestamp;
  frameData["crop_rect"] = cv::Rect_<int>(camera.crop_rect);
  frameData["frame_index"] = static_cast<uint64_t>(index);
  return task;
}

StandinKinds::StandinKinds()
    : log(std::make_shared<deze::facerec::standins::CallLog>()),
      script(std::make_shared<deze::facerec::standins::VideoWorkerScript>(log)),
      kinds(deze::facerec::standins::installRecording(log)) {
  kinds.push_back(deze::facerec::standins::installScriptedVideoWorker(script));
}

}  // namespace videoworker_node_rig
