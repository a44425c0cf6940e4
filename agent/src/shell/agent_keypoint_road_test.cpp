// Skeletons on the agent itself: QLantrix::run() starts in-process on a
// workspace whose pipeline is the detection road (camera -> cropper -> body
// detector -> tracker) followed by the pose node (the generated heat-map
// network of the plain model folder) and the skeleton-joints node. The test
// records the joints node's outputs from the agent's queue and ends the
// agent through its orderly shutdown.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace agent_keypoint_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::context::v2::Context;

constexpr const char* kJoints = "joints_tracks";
constexpr const char* kJointsLost = "joints_lost";

// The road rig's clip (a white rectangle crossing the cut and leaving it by
// frame 52), and a second rectangle standing in the cut from frame 58 on: the
// first task with objects after the first one left.
void makeClip(const std::string& path) {
  // clang-format off
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=5",
      "-f", "lavfi", "-i", "color=c=white:s=120x240:r=5",
      "-f", "lavfi", "-i", "color=c=white:s=120x240:r=5",
      "-filter_complex",
      "[0][1]overlay=x='if(lte(n,50),340+10*n,840+60*(n-50))':y=240[a];"
      "[a][2]overlay=x=400:y=240:enable='gte(n,58)'",
      "-frames:v", "75", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", path};
  // clang-format on
  ASSERT_EQ(vud::testing::runProgram(argv), 0) << "ffmpeg";
}

// The rig's road, the pose node fed by the tracker's tracks and the joints
// node fed by the pose node.
Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  Context pose{{"id", "pose"}, {"internal_name", "HpeResnetV1DModule"}};
  pose["modelzoo_path"] = vud::testing::modelPath("pose_zoo");
  pose["library_path"] = vud::testing::onnxRuntimeLinks();
  pose["gates"] =
      arrayOf({gate("in", "pose_in", "tracking_inout"), gate("out", "posed", "tracking_inout")});
  Context joints{{"id", "joints"}, {"internal_name", "SkeletonJointsTracker"}};
  joints["gates"] =
      arrayOf({gate("in", "joints_in", "skeletons_in"), gate("out", kJoints, "joints_track_out"),
               gate("out", kJointsLost, "joints_lost_out")});
  root["pipelines"].push_back(std::move(pose));
  root["pipelines"].push_back(std::move(joints));
  root["relations"]["pose_in"] = arrayOf({Context("tracks")});
  root["relations"]["joints_in"] = arrayOf({Context("posed")});
  return root;
}

// Where the heat-map network puts the joints: fractions (x, y) of the box.
const std::map<std::string, std::pair<double, double>> kFractions = {
    {"nose", {0.5, 0.06}},    {"left_shoulder", {0.3, 0.2}}, {"right_wrist", {0.85, 0.5}},
    {"left_hip", {0.4, 0.5}}, {"right_knee", {0.6, 0.7}},    {"left_ankle", {0.4, 0.9}}};

TEST(AgentKeypointRoadTest, JointsOfTheTrackedRectangleFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "JointsRecorder", std::vector<std::string>{kJoints, kJointsLost});
  node_testing::EventCounter lostTasks;
  recorder->onStored = [&lostTasks](const std::string& type) {
    if (type == kJointsLost) lostTasks.signal();
  };
  queue->addWorker(recorder);
  queue.reset();

  // Until a lost task names 17 joints of one track.
  int64_t lostTrack = -1;
  for (std::size_t seen = 1; lostTrack < 0 && lostTasks.waitFor(seen); ++seen) {
    for (const Queue::Task& task : recorder->received()) {
      if (task.type != kJointsLost) continue;
      std::map<int64_t, std::size_t> perTrack;
      for (const Context& o : task.at("objects")) ++perTrack[o.at("id").get_as<int64_t>()];
      for (const auto& [track, count] : perTrack)
        if (count == 17) lostTrack = track;
    }
  }
  const std::vector<Queue::Task> received = recorder->received();
  EXPECT_EQ(agent.stop(), 0);
  ASSERT_GE(lostTrack, 0) << "no track's joints were reported lost; " << received.size()
                          << " tasks";

  // The joints of that track while it was there: 17 per task, each box
  // around its point, the points at the network's fractions of the body.
  std::size_t tasksWithJoints = 0;
  for (const Queue::Task& task : received) {
    if (task.type != kJoints) continue;
    std::size_t joints = 0;
    for (const Context& o : task.at("objects")) {
      if (!o.contains("_parent_id") || o.at("_parent_id").get<long>() != lostTrack) continue;
      ++joints;
      const std::string name = o.at("class").get<std::string>();
      EXPECT_EQ(o.at("id").get<long>(), lostTrack);
      const Context& box = o.at("bbox");
      const Context& proj = o.at("proj");
      const Context& body = o.at("_parent_bbox");
      const double x1 = body[0L].get<double>();
      const double y1 = body[1L].get<double>();
      const double x2 = body[2L].get<double>();
      const double y2 = body[3L].get<double>();
      const auto fraction = kFractions.find(name);
      if (fraction != kFractions.end() && x1 > 0.01 && x2 < 0.99) {
        SCOPED_TRACE(name);
        EXPECT_NEAR(proj[0L].get<double>(), x1 + fraction->second.first * (x2 - x1), 0.015);
        EXPECT_NEAR(proj[1L].get<double>(), y1 + fraction->second.second * (y2 - y1), 0.015);
      }
      EXPECT_LE(box[0L].get<double>(), proj[0L].get<double>());
      EXPECT_GE(box[2L].get<double>(), proj[0L].get<double>());
      EXPECT_LE(box[1L].get<double>(), proj[1L].get<double>());
      EXPECT_GE(box[3L].get<double>(), proj[1L].get<double>());
    }
    if (joints == 0) continue;
    ++tasksWithJoints;
    EXPECT_EQ(joints, 17u);
  }
  // How many frames of the track the road posed depends on the frames it had
  // time for: a starved machine skips most, and a sliver at the cut's edge
  // may be the track lost first.
  EXPECT_GE(tasksWithJoints, 1u);
}

}  // namespace agent_keypoint_road_test
