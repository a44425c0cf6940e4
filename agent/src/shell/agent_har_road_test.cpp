// Actions on the agent itself: QLantrix::run() starts in-process on a
// workspace whose pipeline is the detection road (camera -> cropper -> body
// detector -> tracker), the pose node on its generated heat-map network,
// and then the skeleton history, action classifier (the stand-in network
// and its labels in the workspace's model folder) and action aggregation
// nodes. The test records the tracker's and the aggregation node's outputs
// from the agent's queue and ends the agent through its orderly shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace agent_har_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::context::v2::Context;

constexpr const char* kActions = "actions";

// The rig's road, then pose -> history -> classifier -> aggregation.
Context declaration(const std::string& clip, const std::string& models) {
  Context root = agent_road_rig::roadDeclaration(clip);
  Context pose{{"id", "pose"}, {"internal_name", "HpeResnetV1DModule"}};
  pose["modelzoo_path"] = vud::testing::modelPath("pose_zoo");
  pose["library_path"] = vud::testing::onnxRuntimeLinks();
  pose["gates"] =
      arrayOf({gate("in", "pose_in", "tracking_inout"), gate("out", "posed", "tracking_inout")});
  Context history{{"id", "history"}, {"internal_name", "HarContainerProcessingBlock"}};
  history["gates"] = arrayOf(
      {gate("in", "history_in", "skeleton_in"), gate("out", "windows", "skeleton_tensors_out")});
  Context classifier{{"id", "classifier"}, {"internal_name", "HarPoseC3DModule"}};
  classifier["modelzoo_path"] = models;
  classifier["gates"] = arrayOf(
      {gate("in", "classifier_in", "skeletons_inout"), gate("out", "scored", "skeletons_inout")});
  Context aggregation{{"id", "aggregation"}, {"internal_name", "HarHllProcessingBlock"}};
  aggregation["har_classes"] = arrayOf({Context("fall"), Context("sit")});
  aggregation["fall_treshold"] = 0.0;
  aggregation["sit_treshold"] = 2.0;
  aggregation["gates"] = arrayOf({gate("in", "aggregation_in", "actions_score_inout"),
                                  gate("out", kActions, "actions_score_inout")});
  for (Context* node : {&pose, &history, &classifier, &aggregation})
    root["pipelines"].push_back(std::move(*node));
  Context& relations = root["relations"];
  relations["pose_in"] = arrayOf({Context("tracks")});
  relations["history_in"] = arrayOf({Context("posed")});
  relations["classifier_in"] = arrayOf({Context("windows")});
  relations["aggregation_in"] = arrayOf({Context("scored")});
  return root;
}

TEST(AgentHarRoadTest, FallProcessOfTheTrackedRectangleFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  const std::filesystem::path models = std::filesystem::path(workspace.path()) / "models";
  std::filesystem::create_directories(models / "har_skel");
  std::filesystem::copy_file(vud::testing::modelPath("har_skeleton.accmodel"),
                             models / "har_skel" / "skeleton_har.enc");
  std::ofstream(models / "har_skel" / "action_label_map.txt") << "fall\nsit\nlie\nfight\n";
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip, models.string()));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "ActionsRecorder", std::vector<std::string>{kActions, "tracks"});
  // Signalled once a track has a second record: one process per track means
  // something only from there. How many records a track gets depends on the
  // frames the road had time for.
  node_testing::EventCounter secondRecord;
  std::mutex recordsMutex;  // onPush runs on the publisher's thread
  std::map<std::uint64_t, int> recordsOf;
  recorder->onPush = [&](const Queue::Task& task) {
    if (task.type != kActions) return;
    const Context* data = task.findMember("har_data");
    if (data == nullptr) return;
    std::lock_guard<std::mutex> lock(recordsMutex);
    for (const Context& process : data->at("processes"))
      if (++recordsOf[process.at("numerical_id").get<std::uint64_t>()] == 2) secondRecord.signal();
  };
  queue->addWorker(recorder);
  queue.reset();

  const bool seen = secondRecord.waitFor(1);
  EXPECT_EQ(agent.stop(), 0);
  // Read after the stop: a task is counted before the recorder stores it.
  const std::vector<Queue::Task> received = recorder->received();
  ASSERT_TRUE(seen) << "no track with two action records; " << received.size() << " tasks";

  std::set<std::uint64_t> tracks;
  std::map<std::uint64_t, std::set<std::string>> processesOf;
  for (const Queue::Task& task : received) {
    if (task.type == "tracks") {
      for (const Context& o : task.at("objects")) tracks.insert(o.at("id").get_as<std::uint64_t>());
      continue;
    }
    const Context* data = task.findMember("har_data");
    if (data == nullptr) continue;
    for (const Context& process : data->at("processes")) {
      EXPECT_EQ(process.at("action").get<std::string>(), "fall") << "never sit";
      const auto track = process.at("numerical_id").get<std::uint64_t>();
      processesOf[track].insert(process.at("id").get<std::string>());
      EXPECT_EQ(process.at("bbox").size(), 4u);
    }
  }
  ASSERT_FALSE(processesOf.empty());
  for (const auto& [track, ids] : processesOf) {
    EXPECT_EQ(tracks.count(track), 1u) << "the tracker's id " << track;
    EXPECT_EQ(ids.size(), 1u) << "one process for track " << track;
  }
}

}  // namespace agent_har_road_test
