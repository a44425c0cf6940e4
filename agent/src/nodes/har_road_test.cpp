// The three action-recognition nodes on a real queue, made by the spawner
// from compiled settings: scripted tracking tasks of two persons go into
// the history node, and the aggregation node's output is recorded. Each
// task is sent once the previous one has come out, so no frame is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodes/har_nodes.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/modules/action/har_container.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace har_road_test {

using node_testing::arrayOf;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
using vud::data::context::v2::Context;

constexpr std::uint64_t kFrameMs = 40;  // 25 fps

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

// history -> classifier -> aggregation, all four classes.
Context roadSettings(const std::string& zoo) {
  // Each key is an input gate and its list names the sources it takes tasks from. "tracks" belongs
  // to no node: it is the type publish() puts on its tasks, and the two must stay equal or nothing
  // enters the chain.
  const Context relations{{"hist.in", arrayOf({Context("tracks")})},
                          {"cls.in", arrayOf({Context("hist.out")})},
                          {"hll.in", arrayOf({Context("cls.out")})}};
  Context aggregation;
  // All four classes are enabled so that the test can claim that nothing but "fall" opens. With
  // only "fall" listed, that check would hold whatever the classifier scored.
  aggregation["har_classes"] =
      arrayOf({Context("fall"), Context("sit"), Context("lie"), Context("fight")});
  return compiledSettings(
      {nodeEntry("hist", "HarContainerProcessingBlock", Context(),
                 {gate("in", "hist.in", "skeleton_in"),
                  gate("out", "hist.out", "skeleton_tensors_out")}),
       nodeEntry("cls", "HarPoseC3DModule", Context{{"modelzoo_path", zoo}},
                 {gate("in", "cls.in", "skeletons_inout"), gate("out", "cls.out", "skeletons_inout")}),
       nodeEntry("hll", "HarHllProcessingBlock", aggregation,
                 {gate("in", "hll.in", "actions_score_inout"),
                  gate("out", "hll.out", "actions_score_inout")})},
      relations);
}

// A person walking slowly right: nose confidence 0.9, the rest 0.3.
Context person(std::int64_t id, double x) {
  Context o;
  o["id"] = id;
  o["class"] = std::string("body");
  o["bbox"] = Context{x - 0.1, 0.2, x + 0.1, 0.8};
  for (const auto& [name, index] : vud::modules::LABEL_MAP()) {
    // The points fill a grid 0.04 wide, and index 16 sits at height 0.73, so all of them stay
    // inside the person's box.
    o["keypoints"][name]["proj"] = Context{Context(x + 0.01 * (index % 5)), Context(0.25 + 0.03 * index)};
    o["keypoints"][name]["confidence"] = index == 0 ? 0.9 : 0.3;
  }
  return o;
}

Context trackingTask(const std::string& stream, std::uint64_t index, std::vector<Context> objects) {
  Context task;
  task["stream_uuid"] = stream;
  task["timestamp_millisec"] = index * kFrameMs;
  task["camera_frame_data"]["frame_index"] = index;
  task["image"]["shape"] = Context{Context(480L), Context(640L), Context(3L)};
  task["objects"] = arrayOf(std::move(objects));
  return task;
}

class HarRoad {
 public:
  explicit HarRoad(const std::string& zoo) : rig(roadSettings(zoo)) {
    // The registry is a process-wide singleton, so these entries outlive the fixture. The spawner
    // is added last, when the three constructors are registered and the recorder is already on the
    // queue to see the first output.
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.registerModule(getHarContainerConstructor(), "");
    registry.registerModule(getHarPoseConstructor(), "");
    registry.registerModule(getHarHllConstructor(), "");
    recorder = std::make_shared<queue_testing::RecordingWorker>(
        rig.queue, "recorder", std::vector<std::string>{"hll.out"});
    rig.queue->addWorker(recorder);
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  }

  void publish(Context payload) {
    Queue::Task task(std::move(payload));
    task.type = "tracks";
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  // The nodes subscribe once they have their settings: a task of a stream
  // of its own goes round until one has passed all three.
  bool waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe has no objects, so it never causes a window, and the classifier and the
      // aggregation node forward it as it is. Its own stream name keeps the history of "cam"
      // untouched. Several may be sent before one arrives, which is why the test counts from the
      // number received so far.
      publish(trackingTask("probe", 0, {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (recorder->receivedCount() > 0) return true;
    }
    return false;
  }

  // The rig must stay declared before the recorder, and is built first in the constructor, because
  // the recorder is made from its queue.
  PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

TEST(HarRoadTest, FallProcessesOfTwoPersonsThroughTheThreeNodes) {
  vud::testing::TempDir zoo;
  std::filesystem::create_directories(zoo.file("har_skel"));
  std::filesystem::copy_file(vud::testing::modelPath("har_skeleton.accmodel"),
                             zoo.file("har_skel/skeleton_har.enc"));
  std::ofstream(zoo.file("har_skel/action_label_map.txt")) << "fall\nsit\nlie\nfight\n";

  HarRoad road(zoo.path());
  ASSERT_TRUE(road.waitUntilReady()) << "the nodes did not start";
  const std::size_t probes = road.recorder->receivedCount();

  // A for 6 s, B for the first 2 s.
  const std::uint64_t frames = 6000 / kFrameMs;
  // 150 frames in all and 50 with B, whose last index is 49. A moves from 0.3 to about 0.375 over
  // the whole run, while B stands still at 0.6.
  const std::uint64_t framesOfB = 2000 / kFrameMs;
  for (std::uint64_t i = 0; i < frames; ++i) {
    std::vector<Context> objects{person(1, 0.3 + 0.0005 * static_cast<double>(i))};
    if (i < framesOfB) objects.push_back(person(2, 0.6));
    road.publish(trackingTask("cam", i, std::move(objects)));
    // One output per input is expected even when no window is due, because each node sends such
    // tasks on too; a task lost on the way fails here with its frame number.
    ASSERT_TRUE(road.recorder->waitForCount(probes + i + 1)) << "frame " << i;
  }
  // The message after << is evaluated only when the assertion fails, so front() is not called on
  // an empty list.
  ASSERT_TRUE(road.rig.errorTexts().empty()) << road.rig.errorTexts().front();

  struct Seen {
    std::set<std::string> ids;
    std::size_t records = 0;
    std::vector<std::uint64_t> finalizedAt;  // frame of each finalized record
    std::uint64_t finalizedEnd = 0;
  };
  std::map<std::uint64_t, Seen> seen;
  for (const Queue::Task& task : road.recorder->received()) {
    // Leaves out the probes, which share the recorder with the real stream.
    if (task.at("stream_uuid").get<std::string>() != "cam") continue;
    const std::uint64_t frame = task.at("camera_frame_data").at("frame_index").get<std::uint64_t>();
    const Context* data = task.findMember("har_data");
    // Frames without a due window pass the classifier unscored and have no "har_data", such as the
    // first frame of the stream.
    if (data == nullptr) continue;
    for (const Context& process : data->at("processes")) {
      EXPECT_EQ(process.at("action").get<std::string>(), "fall") << "no other class opens";
      const auto track = process.at("numerical_id").get<std::uint64_t>();
      // The same track appears twice in a process, as text inside "object" and as a number in
      // "numerical_id"; both must name one person.
      EXPECT_EQ(process.at("object").at("id").get<std::string>(), std::to_string(track));
      EXPECT_EQ(process.at("bbox").size(), 4u);
      Seen& s = seen[track];
      s.ids.insert(process.at("id").get<std::string>());
      ++s.records;
      if (process.at("finalized").get<bool>()) {
        s.finalizedAt.push_back(frame);
        s.finalizedEnd = process.at("time_interval")[1L].get<std::uint64_t>();
      }
    }
  }
  // This has to come before the lookups below, because seen[1] and seen[2] would create missing
  // entries and hide an absent person.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ids.size(), 1u) << "later windows continue A's process";
  // An open process is reported again as further windows extend it, so A needs more than 75
  // records out of 150 frames, all under one id.
  EXPECT_GT(seen[1].records, frames / 2);
  EXPECT_TRUE(seen[1].finalizedAt.empty()) << "A's process stays open";
  EXPECT_EQ(seen[2].ids.size(), 1u);
  ASSERT_EQ(seen[2].finalizedAt.size(), 1u) << "B's process is finalized once";
  // (50 - 1) * 40 gives 1960, the stamp of B's last frame. The process has to end there and not at
  // the later frame that finalizes it.
  const std::uint64_t lastOfB = (framesOfB - 1) * kFrameMs;
  EXPECT_EQ(seen[2].finalizedEnd, lastOfB);
  // The first window that starts more than 2 ms after B's end: its last stamp
  // minus the 2 299 ms window passes 1 962.
  const std::uint64_t expected = (lastOfB + 2 + 2299) / kFrameMs + 1;
  // (1960 + 2 + 2299) / 40 is 106 in whole numbers, plus 1 gives 107. Frame 106, at 4240 ms,
  // starts its window at 1941, still too early; frame 107, at 4280 ms, starts at 1981, past 1962.
  // Changing the window length, the merge gap or the frame time moves this number.
  EXPECT_EQ(seen[2].finalizedAt[0], expected) << "about 4.3 s in";
}

}  // namespace har_road_test
