// What the tests of the video-worker node and of the nodes after it share:
// the node "vw" in a one-node pipeline, camera frames as the camera node
// sends them, and the stand-in engine kinds (the recording kinds and the
// scripted video worker) installed for the life of the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "queue/queue.h"
#include "standins/standins.h"
#include "vud/data/context.h"

namespace videoworker_node_rig {

using Context = vud::data::context::v2::Context;

constexpr const char* kFrames = "cam.frames";
// The type of the camera's frames that the pipeline links to kFrames.
constexpr const char* kCameraFrames = "cam.source";
constexpr const char* kTracking = "vw.tracking";
constexpr const char* kLost = "vw.lost";

// The node "vw" with `settings` (without it when `withNode` is false) in a
// pipeline whose platform names the template version `version`.
Context pipelineWith(Context settings, const std::string& version = "template9v300",
                     bool withNode = true);

// A camera frame over `picture` as the camera node sends it.
Queue::Task cameraFrame(const cv::Mat& picture, const std::string& uuid, int64_t index,
                        uint64_t timestamp);

// The recording kinds and the scripted video worker, both logging to `log`.
struct StandinKinds {
  StandinKinds();
  std::shared_ptr<deze::facerec::standins::CallLog> log;
  std::shared_ptr<deze::facerec::standins::VideoWorkerScript> script;
  std::vector<deze::facerec::kinds::Scoped> kinds;
};

}  // namespace videoworker_node_rig
