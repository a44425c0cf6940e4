// The frame cropper, body detector and tracking nodes on a real queue,
// created by the spawner from compiled settings; the road test reads a clip
// made by ffmpeg through the real camera node.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodes/camera_handler.h"
#include "nodes/detection_nodes.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace detection_road_test {

using node_testing::arrayOf;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
using vud::data::context::v2::Context;
namespace types = QueueBaseTypes::SystemTypes;

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context nodeEntry(const std::string& id, const std::string& kind, Context settings,
                  std::vector<Context> gates) {
  settings["id"] = id;
  settings["internal_name"] = kind;
  settings["gates"] = arrayOf(std::move(gates));
  return settings;
}

Context detectorEntry(const std::string& model, double minConfidence = 0.1) {
  Context settings;
  settings["modelzoo_path"] = vud::testing::modelPath("");
  settings["model_file_name"] = model;
  settings["detector_min_confidence"] = minConfidence;
  return nodeEntry("det", "YoloV5BodyDetectionProcessingBlock", settings,
                   {gate("in", "det.in", "detector_inout"),
                    gate("out", "det.out", "detector_inout")});
}

Context trackerEntry(Context settings) {
  settings["objects_class_name"] = arrayOf({Context("body")});
  // The test detector's score is 0.9 in single precision, just below 0.9.
  settings["detector_confidence"] = 0.5;
  settings["detector_start_tracking_confidence"] = 0.5;
  return nodeEntry("track", "ByteTrackerProcessingBlock", settings,
                   {gate("in", "track.in", "detections_in"),
                    gate("out", "track.tracks", "tracks_out"),
                    gate("out", "track.lost", "lost_out")});
}

// A queue with the spawner, the kinds of this file and a recorder of the
// given task types.
class Road {
 public:
  // `onPush` is set before the recorder is added (see RecordingWorker).
  Road(Context settings, std::vector<std::string> recorded,
       std::function<void(const Queue::Task&)> onPush = {})
      : rig(std::move(settings)) {
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.registerClassicModule<CameraHandler>("");
    registry.registerModule(getFrameCropperConstructor(), "");
    registry.registerModule(getYoloV5BodyDetectorNodeConstructor(), "");
    registry.registerModule(getByteTrackerHandlerNodeConstructor(), "");
    recorder = std::make_shared<queue_testing::RecordingWorker>(rig.queue, "recorder",
                                                                std::move(recorded));
    recorder->onPush = std::move(onPush);
    rig.queue->addWorker(recorder);
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  }

  std::vector<Queue::Task> of(const std::string& type) const {
    std::vector<Queue::Task> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == type) out.push_back(std::move(task));
    return out;
  }
  bool waitFor(const std::string& type, std::size_t count,
               std::chrono::steady_clock::duration patience = queue_testing::kPatience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (of(type).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until a node takes `type`: the spawner makes the nodes on its own
  // thread, and a node takes its inputs when its settings come on its own,
  // so a task published before reaches nobody.
  bool waitForTaker(const std::string& type) const {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (!rig.queue->hasSubscriber(type)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void publish(const std::string& type, Context payload) {
    Queue::Task task(std::move(payload));
    task.type = type;
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

Context frameWithBox(const std::string& stream, uint64_t index, const cv::Rect& box) {
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(box).setTo(cv::Scalar(255, 255, 255));
  Context frame;
  frame["stream_uuid"] = stream;
  frame["camera_frame_data"]["frame_index"] = index;
  frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  return frame;
}

// Holds whoever publishes the next camera lock (a node making its block)
// until released.
class LockGate {
 public:
  void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  void onLock() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    armed = false;
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !held; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, queue_testing::kPatience, [this] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
};

TEST(DetectionNodesOnAQueue, TheBusyDetectorTakesOnlyTheNewestWaitingFrameOfAStream) {
  const Context relations{{"det.in", arrayOf({Context("frames")})}};
  LockGate gate;
  Road road(compiledSettings({detectorEntry("det_bright6.accmodel")}, relations),
            {"det.out", types::CAMERA_LOCK_EVENT}, [&gate](const Queue::Task& task) {
              if (task.type == types::CAMERA_LOCK_EVENT) gate.onLock();
            });
  ASSERT_TRUE(road.waitForTaker("frames"));
  road.publish("frames", frameWithBox("cam1", 0, {100, 100, 50, 50}));
  ASSERT_TRUE(road.waitFor("det.out", 1));

  // New settings: the worker makes the new block while three frames come.
  gate.arm();
  road.rig.feed.publish(
      compiledSettings({detectorEntry("det_bright6.accmodel", 0.2)}, relations));
  ASSERT_TRUE(gate.waitHeld());
  for (uint64_t index = 1; index <= 3; ++index) {
    Context frame = frameWithBox("cam1", index, {320, 180, 320, 360});
    frame["objects"] = arrayOf({Context{{"id", 5L}, {"class", "old"}}});
    road.publish("frames", std::move(frame));
  }
  gate.release();
  ASSERT_TRUE(road.waitFor("det.out", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<Queue::Task> out = road.of("det.out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].at("camera_frame_data").at("frame_index").get<uint64_t>(), 3u);
  const Context& objects = out[1].at("objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("class").as<std::string>(), "body");
  EXPECT_NEAR(objects[0].at("bbox")[0].get<double>(), 0.25, 0.005);
  EXPECT_TRUE(road.rig.errorTexts().empty());
}

TEST(DetectionNodesOnAQueue, AMissingModelIsReportedAndFramesPassUntilAGoodOne) {
  const Context relations{{"det.in", arrayOf({Context("frames")})}};
  Road road(compiledSettings({detectorEntry("no_such_model.accmodel")}, relations),
            {"det.out", types::FRONTEND_STATUS_UPDATE_EVENT});
  ASSERT_TRUE(road.rig.waitForErrors(1));
  ASSERT_TRUE(road.waitFor(types::FRONTEND_STATUS_UPDATE_EVENT, 1));
  const std::string error = road.rig.errorTexts()[0];
  EXPECT_NE(error.find("'det'"), std::string::npos) << error;
  EXPECT_NE(error.find("no_such_model.accmodel"), std::string::npos) << error;
  // The status document shows the same text.
  EXPECT_EQ(road.of(types::FRONTEND_STATUS_UPDATE_EVENT)[0].at("status_msg").as<std::string>(),
            error);
  road.publish("frames", frameWithBox("cam1", 1, {320, 180, 320, 360}));
  ASSERT_TRUE(road.waitFor("det.out", 1));
  EXPECT_FALSE(road.of("det.out")[0].contains("objects"));

  // Another bad model: one more report of each kind.
  road.rig.feed.publish(
      compiledSettings({detectorEntry("still_missing.accmodel")}, relations));
  ASSERT_TRUE(road.rig.waitForErrors(2));
  ASSERT_TRUE(road.waitFor(types::FRONTEND_STATUS_UPDATE_EVENT, 2));
  EXPECT_EQ(road.rig.errorTexts().size(), 2u);

  road.rig.feed.publish(compiledSettings({detectorEntry("det_bright6.accmodel")}, relations));
  // A good model clears the status document's error.
  ASSERT_TRUE(road.waitFor(types::FRONTEND_STATUS_UPDATE_EVENT, 3));
  EXPECT_EQ(road.of(types::FRONTEND_STATUS_UPDATE_EVENT)[2]
                .at("status_msg_withdrawn")
                .as<std::string>(),
            road.of(types::FRONTEND_STATUS_UPDATE_EVENT)[1].at("status_msg").as<std::string>());
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  std::size_t sent = 1;
  while (std::chrono::steady_clock::now() < deadline) {
    road.publish("frames", frameWithBox("cam1", 2, {320, 180, 320, 360}));
    ASSERT_TRUE(road.waitFor("det.out", ++sent));
    if (road.of("det.out").back().contains("objects")) break;
  }
  EXPECT_EQ(road.of("det.out").back().at("objects").size(), 1u);
}

TEST(DetectionNodesOnAQueue, ATrackingNodeLeavingThePipelineSendsItsLastTracks) {
  const Context relations{{"track.in", arrayOf({Context("dets")})}};
  Road road(compiledSettings({trackerEntry(Context{{"make_crop", false}})}, relations),
            {"track.tracks", "track.lost"});
  Context frame = frameWithBox("cam1", 1, {320, 180, 320, 360});
  frame["objects"] = arrayOf({Context{{"id", 0L},
                                      {"class", "body"},
                                      {"score", 0.95},
                                      {"bbox", Context{0.25, 0.25, 0.5, 0.75}}}});
  ASSERT_TRUE(road.waitForTaker("dets"));
  road.publish("dets", frame);
  ASSERT_TRUE(road.waitFor("track.tracks", 1));
  const Queue::Task tracked = road.of("track.tracks")[0];
  const int64_t id = tracked.at("objects")[0].at("id").get<int64_t>();

  road.rig.feed.publish(compiledSettings({}));
  ASSERT_TRUE(road.waitFor("track.lost", 1));
  const Queue::Task lost = road.of("track.lost")[0];
  ASSERT_EQ(lost.at("objects").size(), 1u);
  EXPECT_EQ(lost.at("objects")[0].at("id").get<int64_t>(), id);
}

// The thread sanitizer's build detects a frame every second or so: its clip
// plays slower, so the rectangle moves as far between detected frames as in
// the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr int kClipRate = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kClipRate = 8;
#else
constexpr int kClipRate = 25;
#endif
#else
constexpr int kClipRate = 25;
#endif

// 1280 x 720, 375 frames at kClipRate: a white 120 x 240 rectangle from x
// 160 (just left of the cut) moving 3 pixels a frame to the right until it
// has left, slow enough that the boxes of a starved machine, which detects
// only a few frames a second, still overlap. The clip is a window moving
// over a wide still picture (crop takes a per-frame position; drawing is
// much slower).
std::string movingBoxClip(const std::string& directory) {
  const std::string path = directory + "/box.avi";
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "color=c=black:s=2560x720:r=" + std::to_string(kClipRate) +
          ":d=" + std::to_string((375 + kClipRate - 1) / kClipRate) + ","
      "drawbox=x=1400:y=240:w=120:h=240:color=white:t=fill,crop=w=1280:h=720:x='1240-3*n':y=0",
      "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", path};
  if (vud::testing::runProgram(argv) != 0) throw std::runtime_error("ffmpeg failed");
  return path;
}

TEST(DetectionNodesOnAQueue, CameraCropperDetectorTrackerRoad) {
  vud::testing::TempDir dir;
  const std::string clip = movingBoxClip(dir.path());
  Context camera{{"provider", "native"}, {"stream", clip}, {"id", "cam1"},
                 {"is_nonlocking_camera", true}};
  Context cropper;
  cropper["crop_config"] = Context{{"x", 0.25}, {"width", 0.5}};
  const Context relations{{"crop.in", arrayOf({Context("cam1.frames")})},
                          {"det.in", arrayOf({Context("crop.frames")})},
                          {"track.in", arrayOf({Context("det.out")})}};
  Road road(compiledSettings(
                {nodeEntry("cam1", "CameraHandler", Context{{"color_camera", camera}},
                           {gate("out", "cam1.frames", "frame_update")}),
                 nodeEntry("crop", "FrameCropper", cropper,
                           {gate("in", "crop.in", "frame_in"), gate("out", "crop.frames", "frame_out")}),
                 detectorEntry("det_bright6_320.accmodel"),
                 trackerEntry(Context{{"detections_input_timeout", 2000}})},
                relations),
            {"track.tracks", "track.lost"});
  // The track of the rectangle while it is wholly inside the cut (120 of 640
  // pixels); a sliver at the cut's edges seen after a long gap between
  // detected frames may start a short track of its own.
  const auto wholeInside = [&road] {
    std::set<int64_t> ids;
    for (const Queue::Task& task : road.of("track.tracks")) {
      const Context& objects = task.at("objects");
      if (objects.size() != 1) continue;
      const Context& box = objects[0].at("bbox");
      if (box[0].get<double>() > 0.01 && box[2].get<double>() < 0.99)
        ids.insert(objects[0].at("id").get<int64_t>());
    }
    return ids;
  };
  const auto lostOf = [&road](int64_t id) {
    std::size_t n = 0;
    for (const Queue::Task& task : road.of("track.lost"))
      for (const Context& object : task.at("objects")) n += object.at("id").get<int64_t>() == id;
    return n;
  };
  // A hang guard: the loop ends as soon as the track is lost.
  const auto deadline =
      std::chrono::steady_clock::now() + queue_testing::kPatience + std::chrono::seconds(375 / kClipRate);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::set<int64_t> ids = wholeInside();
    if (!ids.empty() && lostOf(*ids.begin()) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // How many frames gave a box depends on the frames the road had time for;
  // the loop above waited for the track inside the cut and its loss.
  for (const Queue::Task& task : road.of("track.tracks")) {
    EXPECT_EQ(task.at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect(320, 0, 640, 720));
    EXPECT_FALSE(task.contains("lost_tracks"));
    EXPECT_LE(task.at("objects").size(), 1u);
  }
  const std::set<int64_t> ids = wholeInside();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(lostOf(*ids.begin()), 1u);
  for (const Queue::Task& task : road.of("track.lost")) {
    EXPECT_EQ(task.at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect(320, 0, 640, 720));
    EXPECT_EQ(task.at("stream_uuid").as<std::string>(), "cam1");
  }
  EXPECT_TRUE(road.rig.errorTexts().empty());
}

}  // namespace detection_road_test
