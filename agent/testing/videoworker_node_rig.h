// What the tests of the video-worker node and of the nodes after it share:
// the node "vw" in a one-node pipeline, camera frames as the camera node
// sends them, the stand-in engine kinds (the recording kinds and the
// scripted video worker) installed for the life of the object, and the face
// clip's road on the real worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

class VideoworkerCallbacksHandler;

namespace camera_testing {
class CameraPacer;
}  // namespace camera_testing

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

// --- The face clip on the real worker -------------------------------------------------

// How many frames the real worker holds before it reports the oldest (its
// tracking conveyor's stages).
constexpr std::size_t kWorkerDepth = 3;

// A pipeline entry: `settings` with the id, the kind and the gates.
Context nodeEntry(const std::string& id, const std::string& kind, Context settings,
                  std::vector<Context> gates);

// The node's settings for the face clip: the committed detector-and-mesh
// file, age-gender and emotions on, weak tracks reported; `overrides` are
// added to the worker's.
Context clipWorkerSettings(Context overrides = Context());

// The face clip's road: the camera "cam1" playing `clip` in a loop, a
// CameraPacer between it and the cropper "crop" (whole frame) paced by the
// node "vw"'s raw tracking tasks, "vw" with `worker`, then the entries of
// `after` with their relations; all made by the spawner on one in-process
// queue with the recognition-service node, in a workspace laid out with the
// engine files. The node's raw tasks are kTracking and kLost. The kinds
// registered are those of the camera, the cropper, the video-worker node,
// the sample conversion and the attention node.
//
//   ClipRoad road(clip, clipWorkerSettings());
//   road.rig->queue->addWorker(recorder);
//   road.start();
class ClipRoad {
 public:
  ClipRoad(const std::string& clip, Context worker, std::vector<Context> after = {},
           Context afterRelations = Context());
  // The pacer first, then the road.
  ~ClipRoad();
  ClipRoad(const ClipRoad&) = delete;
  ClipRoad& operator=(const ClipRoad&) = delete;

  // Adds the spawner: the nodes start.
  void start();
  // Broadcasts the road with `worker` as the node's settings (a rebuild);
  // without the node when `worker` is empty.
  void publish(Context worker);

  std::unique_ptr<node_testing::PipelineRig> rig;
  std::shared_ptr<camera_testing::CameraPacer> pacer;

 private:
  Context settings(Context worker) const;

  const std::string clip;
  const std::vector<Context> after;
  const Context afterRelations;
};

}  // namespace videoworker_node_rig
