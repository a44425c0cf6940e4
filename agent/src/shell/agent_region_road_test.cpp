// The detection road on the agent itself: QLantrix::run() starts in-process
// on a workspace whose configuration holds the pipeline declaration (camera
// -> cropper -> body detector -> tracker -> region presence), exactly as the
// program starts. The test reaches the task queue through the agent's
// process-wide handle, records what the region node sends on the gates the
// declaration names, and ends the agent through its orderly shutdown.
//
// The clip and the road are agent_road_rig's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace agent_region_road_test {

using vud::data::context::v2::Context;

using agent_road_rig::kLost;
using agent_road_rig::kTracks;

// "frame:id@left-right ..." of the tasks, for failure messages.
std::string storyOf(const std::vector<Queue::Task>& tasks) {
  std::string story;
  for (const Queue::Task& task : tasks) {
    story += task.type == kLost ? " lost" : " ";
    story += std::to_string(task.at("camera_frame_data").at("frame_index").get_as<uint64_t>());
    for (const Context& o : task.at("objects")) {
      story += ":" + std::to_string(o.at("id").get_as<int64_t>());
      if (const Context* box = o.findMember("bbox"))
        story += "@" + std::to_string(int((*box)[0].get<double>() * 640)) + "-" +
                 std::to_string(int((*box)[2].get<double>() * 640));
    }
  }
  return story;
}

std::vector<int64_t> idsOf(const Queue::Task& task) {
  std::vector<int64_t> ids;
  for (const Context& o : task.at("objects")) ids.push_back(o.at("id").get_as<int64_t>());
  return ids;
}

// The ids of the objects wholly inside the cut. A sliver of the rectangle at
// the cut's edge, seen after frames were skipped on a slow machine, may start
// a short track of its own; the stable track is the one inside.
std::vector<int64_t> insideIdsOf(const Queue::Task& task) {
  std::vector<int64_t> ids;
  for (const Context& o : task.at("objects")) {
    const Context* box = o.findMember("bbox");
    if (box != nullptr && (*box)[0].get<double>() > 0.01 && (*box)[2].get<double>() < 0.99)
      ids.push_back(o.at("id").get_as<int64_t>());
  }
  return ids;
}

TEST(AgentRegionRoadTest, RegionRecordsFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), agent_road_rig::roadDeclaration(clip));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "RoadRecorder", std::vector<std::string>{kTracks, kLost});
  node_testing::EventCounter lostTasks;
  recorder->onStored = [&lostTasks](const std::string& type) {
    if (type == kLost) lostTasks.signal();
  };
  queue->addWorker(recorder);
  queue.reset();

  // Until a lost-track task names a track that the tracking tasks carried.
  std::vector<Queue::Task> received;
  std::set<int64_t> tracked;
  std::size_t lostAt = 0;
  for (std::size_t seen = 1; lostAt == 0 && lostTasks.waitFor(seen); ++seen) {
    received = recorder->received();
    tracked.clear();
    for (std::size_t i = 0; i < received.size() && lostAt == 0; ++i) {
      const std::vector<int64_t> ids = idsOf(received[i]);
      if (received[i].type == kTracks) {
        const std::vector<int64_t> inside = insideIdsOf(received[i]);
        tracked.insert(inside.begin(), inside.end());
      }
      for (int64_t id : ids)
        if (received[i].type == kLost && tracked.count(id) != 0) lostAt = i + 1;
    }
  }
  EXPECT_EQ(agent.stop(), 0);
  ASSERT_NE(lostAt, 0u) << "no track was reported lost; " << received.size() << " tasks";
  ASSERT_EQ(tracked.size(), 1u) << "one stable track inside the cut:" << storyOf(received);
  const int64_t id = *tracked.begin();
  std::size_t losses = 0;
  for (const Queue::Task& task : recorder->received()) {
    const std::vector<int64_t> ids = idsOf(task);
    if (task.type == kLost)
      losses += static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  EXPECT_EQ(losses, 1u) << "until the agent stopped";

  // What the region node wrote until the track was lost.
  received.resize(lostAt - 1);
  std::vector<Context> presences, crossings;
  for (const Queue::Task& task : received) {
    EXPECT_EQ(task.type, kTracks);
    EXPECT_EQ(task.at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect(320, 0, 640, 720));
    for (const Context& o : task.at("objects")) {
      const Context* records = o.findMember("presence");
      if (records == nullptr) continue;
      for (const Context& r : *records)
        (r.contains("direction") ? crossings : presences).push_back(r);
    }
  }
  // A presence that began and was finalised; how many records come between
  // depends on the frames the road had time for.
  ASSERT_GE(presences.size(), 2u);
  const std::string uuid = presences[0].at("process_uuid").as<std::string>();
  for (std::size_t i = 0; i < presences.size(); ++i) {
    SCOPED_TRACE("presence record " + std::to_string(i));
    EXPECT_EQ(presences[i].at("object").at("id").as<std::string>(), "middle");
    EXPECT_EQ(presences[i].at("process_uuid").as<std::string>(), uuid);
    EXPECT_EQ(presences[i].at("begin").get<unsigned long>(),
              presences[0].at("begin").get<unsigned long>());
    EXPECT_EQ(presences[i].at("finalised").as<bool>(), i + 1 == presences.size());
  }
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_EQ(crossings[0].at("object").at("id").as<std::string>(), "line");
  EXPECT_EQ(crossings[0].at("direction").as<std::string>(), "in");
  EXPECT_TRUE(crossings[0].at("finalised").as<bool>());
}

}  // namespace agent_region_road_test
