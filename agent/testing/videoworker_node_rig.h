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

class VideoworkerCallbacksHandler;

namespace service_testing {
class RecognitionServiceAnswerer;
}  // namespace service_testing

#include "pipeline_rig.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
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

// Real raw tasks for the nodes after the video-worker node: "vw" on the
// scripted kind, set up in a rig whose recognition service is a real
// engine's, its raw tracking and lost tasks recorded in order. The test
// scripts the reports through `script` after feeding frames over `picture`.
class ScriptedRawTasks {
 public:
  explicit ScriptedRawTasks(cv::Mat picture);
  ~ScriptedRawTasks();
  ScriptedRawTasks(const ScriptedRawTasks&) = delete;
  ScriptedRawTasks& operator=(const ScriptedRawTasks&) = delete;

  // Feeds frame `index` of stream "cam1" at `timestamp` (ms).
  void feed(int64_t index, uint64_t timestamp);
  // Waits until `count` raw tasks came and returns those not taken yet.
  std::vector<Queue::Task> take(std::size_t count);

  node_testing::PipelineRig rig;
  StandinKinds standins;
  std::shared_ptr<deze::facerec::standins::VideoWorkerScript> script = standins.script;
  cv::Mat picture;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> service;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<VideoworkerCallbacksHandler> handler;

 private:
  std::size_t taken = 0;
};

}  // namespace videoworker_node_rig
