// Settings changes that rebuild the video-worker node on the real worker
// while the face clip plays and the worker's callbacks run: the camera
// paced by the node, the head tracked by each build before the next
// rebuild. Each build's open tracks end once, and the faces after a
// rebuild are new ones.
//
// VUD_VIDEOWORKER_REBUILDS gives the count (5 when unset): the
// ThreadSanitizer build runs many, the others a few.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "camera_pacer.h"
#include "camera_test_media.h"
#include "face/local_matcher.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "videoworker_node_rig.h"
#include "vud/testing/temp_dir.h"

namespace face_videoworker_rebuild_test {

using Context = vud::data::context::v2::Context;
using videoworker_node_rig::clipWorkerSettings;
using videoworker_node_rig::kLost;
using videoworker_node_rig::kTracking;

// The head is in view in the clip's first frames; one seen before this
// frame is still in view a few frames later, when the rebuild comes.
constexpr uint64_t kHeadStillInView =
    camera_testing::kFaceClipInView * camera_testing::kFaceClipFps - 8;
// One build's wait: its set-up and a pass of the clip, slow builds included.
constexpr std::chrono::seconds kBuildPatience(300);

int rebuildCount() {
  const char* given = std::getenv("VUD_VIDEOWORKER_REBUILDS");
  return given != nullptr ? std::atoi(given) : 5;
}

// What the test keeps of a raw task.
struct Report {
  bool lost = false;
  // Builds in the order of their first task: each build of the node has a
  // local matcher of its own, which its tasks carry.
  std::size_t build = 0;
  uint64_t frame = 0;
  std::vector<int64_t> faces;
  bool byReset = false;
};

class Reports {
 public:
  // On the queue's delivering threads.
  void add(const Queue::Task& task) {
    Report report;
    report.lost = task.type == kLost;
    report.frame = task.at("camera_frame_data").at("frame_index").get<uint64_t>();
    if (report.lost) {
      report.faces.push_back(task.at("hashed_face_id").get<int64_t>());
      report.byReset = task.get<bool>("lost_by_reset", false);
    } else {
      for (const Context& face : task.at("tracking_sender_data").at("additional"))
        report.faces.push_back(face.at("hashed_face_id").get<int64_t>());
    }
    const auto& matcher = task.at("local_matcher_ptr").as<std::shared_ptr<LocalMatcher>>();
    std::lock_guard<std::mutex> lock(mutex);
    report.build = matchers.size();
    for (std::size_t b = 0; b < matchers.size(); ++b) {
      if (!matchers[b].owner_before(matcher) && !matcher.owner_before(matchers[b]))
        report.build = b;
    }
    if (report.build == matchers.size()) matchers.push_back(matcher);
    reports.push_back(std::move(report));
  }

  std::vector<Report> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }

  // Whether build `build` tracks the head early in a pass of the clip.
  bool headTrackedBy(std::size_t build) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Report& report : reports) {
      if (!report.lost && report.build == build && !report.faces.empty() &&
          report.frame % camera_testing::kFaceClipFrames < kHeadStillInView)
        return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex;
  std::vector<Report> reports;
  // Held weakly: a build's matcher goes with its build, and its address
  // must not come back as another build's.
  std::vector<std::weak_ptr<LocalMatcher>> matchers;
};

TEST(FaceRoadRebuilds, EveryOpenTrackEndsOnceAndTheFacesAfterARebuildAreNew) {
  const int rebuilds = rebuildCount();
  ASSERT_GT(rebuilds, 0);
  vud::testing::TempDir dir;
  const std::string clip = dir.file("face.mp4");
  camera_testing::makeFaceClip(clip);

  queue_testing::LogCapture capture;
  Reports reports;
  // Each rebuild changes a setting the node passes to the worker.
  const auto worker = [](int build) {
    return clipWorkerSettings(Context{{"search_k", 10 + build}});
  };
  videoworker_node_rig::ClipRoad road(clip, worker(0));
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      road.rig->queue, "recorder", std::vector<std::string>{kTracking, kLost});
  recorder->keep = false;
  recorder->onPush = [&](const Queue::Task& task) { reports.add(task); };
  road.rig->queue->addWorker(recorder);
  road.start();

  const std::string finished = "*VideoworkerCallbacksHandler* Videoworker setup finished.";
  for (int build = 0;; ++build) {
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] { return reports.headTrackedBy(static_cast<std::size_t>(build)); }, kBuildPatience))
        << "build " << build << " did not track the head; errors: "
        << ::testing::PrintToString(road.rig->errorTexts());
    if (build == rebuilds) break;
    road.publish(worker(build + 1));
    ASSERT_TRUE(agent_road_rig::eventually(
        [&] { return capture.matching(finished).size() >= static_cast<std::size_t>(build + 2); },
        kBuildPatience));
    ASSERT_TRUE(road.rig->errorTexts().empty())
        << ::testing::PrintToString(road.rig->errorTexts());
    // The frames the former build held are gone with it.
    road.pacer->restart();
  }

  // The node leaves the road: its end closes what the last build has open.
  const auto allEnded = [&] {
    std::set<int64_t> tracked;
    std::set<int64_t> ended;
    for (const Report& report : reports.all())
      (report.lost ? ended : tracked).insert(report.faces.begin(), report.faces.end());
    return std::includes(ended.begin(), ended.end(), tracked.begin(), tracked.end());
  };
  road.publish(Context());
  EXPECT_TRUE(agent_road_rig::eventually(allEnded, kBuildPatience));
  EXPECT_TRUE(road.rig->errorTexts().empty()) << ::testing::PrintToString(road.rig->errorTexts());

  const std::vector<Report> all = reports.all();
  // Each face: the build that tracked it, and how often it ended.
  std::map<int64_t, std::size_t> buildOf;
  for (const Report& report : all) {
    if (report.lost) continue;
    for (const int64_t face : report.faces) {
      const auto known = buildOf.emplace(face, report.build).first;
      EXPECT_EQ(known->second, report.build) << "face " << face << " tracked by two builds";
    }
  }
  std::map<int64_t, int> ends;
  std::map<std::size_t, int> resetEnds;
  std::size_t builds = 0;
  for (const Report& report : all) {
    builds = std::max(builds, report.build + 1);
    if (!report.lost) continue;
    const int64_t face = report.faces.at(0);
    ++ends[face];
    const auto tracked = buildOf.find(face);
    ASSERT_NE(tracked, buildOf.end()) << "face " << face << " ended without being tracked";
    EXPECT_EQ(tracked->second, report.build) << "face " << face << " ended by another build";
    if (report.byReset) ++resetEnds[report.build];
  }
  EXPECT_EQ(builds, static_cast<std::size_t>(rebuilds) + 1);
  for (const auto& [face, build] : buildOf)
    EXPECT_EQ(ends[face], 1) << "face " << face << " of build " << build;
  // The head was in view at every rebuild and at the node's end.
  for (std::size_t build = 0; build <= static_cast<std::size_t>(rebuilds); ++build)
    EXPECT_GE(resetEnds[build], 1) << "no open track of build " << build << " ended by its rebuild";
}

}  // namespace face_videoworker_rebuild_test
