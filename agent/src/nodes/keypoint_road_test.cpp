// The tracking, pose and skeleton-joints nodes on a real queue, created by
// the spawner from compiled settings: detection tasks go into the tracking
// node, and the joints node's two outputs are recorded.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodes/detection_nodes.h"
#include "nodes/keypoint_nodes.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/testing/test_models.h"

namespace keypoint_road_test {

using node_testing::arrayOf;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
using vud::data::context::v2::Context;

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

// tracker -> pose -> joints.
Context roadSettings() {
  Context tracker;
  tracker["objects_class_name"] = arrayOf({Context("body")});
  tracker["detector_confidence"] = 0.5;
  tracker["detector_start_tracking_confidence"] = 0.5;
  Context pose;
  pose["modelzoo_path"] = vud::testing::modelPath("pose_zoo");
  pose["library_path"] = vud::testing::onnxRuntimeLinks();
  // Detections come as "detections"; the joints node also takes
  // "skeletons" straight from the test.
  const Context relations{{"track.in", arrayOf({Context("detections")})},
                          {"pose.in", arrayOf({Context("track.tracks")})},
                          {"joints.in", arrayOf({Context("pose.out"), Context("skeletons")})}};
  return compiledSettings({nodeEntry("track", "ByteTrackerProcessingBlock", tracker,
                                     {gate("in", "track.in", "detections_in"),
                                      gate("out", "track.tracks", "tracks_out"),
                                      gate("out", "track.lost", "lost_out")}),
                           nodeEntry("pose", "HpeResnetV1DModule", pose,
                                     {gate("in", "pose.in", "tracking_inout"),
                                      gate("out", "pose.out", "tracking_inout")}),
                           nodeEntry("joints", "SkeletonJointsTracker", Context(),
                                     {gate("in", "joints.in", "skeletons_in"),
                                      gate("out", "joints.track", "joints_track_out"),
                                      gate("out", "joints.lost", "joints_lost_out")})},
                          relations);
}

// A 1280 x 720 frame with a white 80 x 320 rectangle at each given left
// edge (top 100), and a detection of each.
Context detections(const std::string& stream, uint64_t index, std::vector<int> lefts) {
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(0));
  Context objects({});
  for (std::size_t i = 0; i < lefts.size(); ++i) {
    picture(cv::Rect(lefts[i], 100, 80, 320)).setTo(cv::Scalar::all(255));
    Context box{lefts[i] / 1280.0, 100 / 720.0, (lefts[i] + 79) / 1280.0, 419 / 720.0};
    objects.push_back(Context{{"id", static_cast<long>(i)},
                              {"class", "body"},
                              {"confidence", 0.95},
                              {"score", 0.95},
                              {"bbox", box}});
  }
  Context task;
  task["stream_uuid"] = stream;
  task["camera_frame_data"]["frame_index"] = index;
  task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  task["objects"] = std::move(objects);
  return task;
}

uint64_t frameOf(const Queue::Task& task) {
  return task.at("camera_frame_data").at("frame_index").get<uint64_t>();
}

// Holds the thread that delivers a joints output of frame `index` until
// released.
class FrameGate {
 public:
  explicit FrameGate(uint64_t index) : index(index) {}
  void onPush(const Queue::Task& task) {
    if (task.type != "joints.track" || frameOf(task) != index) return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, queue_testing::kPatience, [this] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  const uint64_t index;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};

class KeypointRoad {
 public:
  explicit KeypointRoad(FrameGate& gate) : rig(roadSettings()) {
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.registerModule(getByteTrackerHandlerNodeConstructor(), "");
    registry.registerModule(getTopDownHpeConstructor(), "");
    registry.registerModule(getSkeletonJointsTrackerConstructor(), "");
    recorder = std::make_shared<queue_testing::RecordingWorker>(
        rig.queue, "recorder", std::vector<std::string>{"joints.track", "joints.lost"});
    recorder->onPush = [&gate](const Queue::Task& task) { gate.onPush(task); };
    rig.queue->addWorker(recorder);
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  }

  void publish(const std::string& type, Context payload) {
    Queue::Task task(std::move(payload));
    task.type = type;
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  // The recorded tasks of a type, without the probes.
  std::vector<Queue::Task> of(const std::string& type) const {
    std::vector<Queue::Task> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == type && task.at("stream_uuid").get<std::string>() != "probe")
        out.push_back(std::move(task));
    return out;
  }
  bool waitFor(const std::string& type, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (of(type).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The nodes subscribe to their links once they have their settings: an
  // empty detection task of a stream of its own goes round until one has
  // passed all three.
  bool waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      Context probe{{"stream_uuid", "probe"}, {"objects", Context({})}};
      probe["camera_frame_data"]["frame_index"] = uint64_t{0};
      publish("detections", std::move(probe));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (recorder->receivedCount() > 0) return true;
    }
    return false;
  }

  PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

// Track id -> joint names of the joint objects of a task.
std::map<int64_t, std::set<std::string>> jointsByParent(const Queue::Task& task) {
  std::map<int64_t, std::set<std::string>> joints;
  for (const Context& o : task.at("objects")) {
    if (!o.contains("_parent_id")) continue;
    EXPECT_EQ(o.at("id").get<long>(), o.at("_parent_id").get<long>());
    joints[o.at("_parent_id").get<long>()].insert(o.at("class").get<std::string>());
  }
  return joints;
}

std::set<int64_t> bodiesOf(const Queue::Task& task) {
  std::set<int64_t> ids;
  for (const Context& o : task.at("objects"))
    if (!o.contains("_parent_id")) ids.insert(o.at("id").get<long>());
  return ids;
}

TEST(KeypointNodesOnAQueue, TrackedBodiesGetJointsAndLoseThemWhenTheyLeave) {
  FrameGate gate(100);
  KeypointRoad road(gate);
  ASSERT_TRUE(road.waitUntilReady());
  // Two bodies in frames 1-4, only the right one from frame 5 on; each frame
  // once the previous one has come out of the joints node.
  for (uint64_t index = 1; index <= 7; ++index) {
    road.publish(
        "detections",
        detections("cam1", index, index <= 4 ? std::vector<int>{200, 800} : std::vector<int>{800}));
    ASSERT_TRUE(road.waitFor("joints.track", index)) << "frame " << index;
  }
  const std::vector<Queue::Task> tracks = road.of("joints.track");
  ASSERT_EQ(tracks.size(), 7u);
  EXPECT_TRUE(road.rig.errorTexts().empty()) << road.rig.errorTexts().front();

  // Joints of both tracks while both are there, under their track ids.
  std::set<int64_t> both;
  for (const Queue::Task& task : tracks) {
    if (frameOf(task) <= 4 && bodiesOf(task).size() == 2) both = bodiesOf(task);
  }
  ASSERT_EQ(both.size(), 2u) << "both bodies tracked before frame 5";
  const int64_t left = *both.begin();
  const int64_t right = *both.rbegin();
  for (const Queue::Task& task : tracks) {
    const auto joints = jointsByParent(task);
    for (const int64_t body : bodiesOf(task)) {
      SCOPED_TRACE("frame " + std::to_string(frameOf(task)) + ", track " + std::to_string(body));
      ASSERT_EQ(joints.count(body), 1u);
      EXPECT_EQ(joints.at(body).size(), 17u);
      EXPECT_EQ(joints.at(body).count("left_wrist"), 1u);
    }
  }

  // The left body's joints are lost in the first task without it, frame 5,
  // while the right one keeps its joints; nothing else is lost.
  const std::vector<Queue::Task> lost = road.of("joints.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(frameOf(lost[0]), 5u);
  std::set<std::string> names;
  for (const Context& o : lost[0].at("objects")) {
    EXPECT_EQ(o.at("id").get<unsigned long>(), static_cast<unsigned long>(left));
    names.insert(o.at("class").get<std::string>());
  }
  EXPECT_EQ(names.size(), 17u);
  for (const Queue::Task& task : tracks) {
    if (frameOf(task) < 5) continue;
    EXPECT_EQ(bodiesOf(task), std::set<int64_t>{right});
  }
}

TEST(KeypointNodesOnAQueue, TheBusyJointsNodeTakesOnlyTheNewestWaitingTaskOfAStream) {
  FrameGate gate(100);
  KeypointRoad road(gate);
  const auto skeletons = [](uint64_t index) {
    Context task;
    task["stream_uuid"] = "cam2";
    task["camera_frame_data"]["frame_index"] = index;
    task["objects"] = Context({});
    return task;
  };
  ASSERT_TRUE(road.waitUntilReady());
  road.publish("skeletons", skeletons(100));
  ASSERT_TRUE(gate.waitHeld());
  // The node is still sending frame 100: three tasks of its stream wait.
  for (uint64_t index = 101; index <= 103; ++index) road.publish("skeletons", skeletons(index));
  gate.release();
  ASSERT_TRUE(road.waitFor("joints.track", 2));
  road.publish("skeletons", skeletons(104));
  ASSERT_TRUE(road.waitFor("joints.track", 3));
  std::vector<uint64_t> frames;
  for (const Queue::Task& task : road.of("joints.track")) frames.push_back(frameOf(task));
  EXPECT_EQ(frames, (std::vector<uint64_t>{100, 103, 104}));
}

}  // namespace keypoint_road_test
