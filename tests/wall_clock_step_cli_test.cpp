// The lantrix program with its wall clock moved while it runs: the library
// wall_clock_shift preloaded into it follows a shift file that the test
// rewrites. The body road of agent_road_rig with one zone over the whole
// picture, the human process handler (a stay counts once it lasted 30 s),
// a webhook receiver that hears the snapshots at once, and a slow platform
// peer (each post answered 2 s late, one dispatcher) behind which documents
// queue up. The clip plays twice: the clock goes an hour back while the
// first rectangle is in view, three days forward while the second is.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_road_rig.h"
#include "fake_platform.h"
#include "lantrix_program.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/temp_dir.h"
#include "wall_clock_shift.h"
#include "webhook_receiver.h"

namespace wall_clock_step_cli_test {

namespace fs = std::filesystem;
using agent::testing::LantrixProcess;
using agent_road_rig::gate;
using nlohmann::json;
using node_testing::arrayOf;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using Context = vud::data::context::v2::Context;

constexpr int64_t kHour = int64_t{3600} * 1000000;
constexpr std::chrono::seconds kPatience(150);
constexpr std::chrono::milliseconds kPostDelay(2000);

// The platform's paths: each post is answered 200, kPostDelay late; the
// documents are kept in arrival order.
class SlowPlatform {
 public:
  SlowPlatform() {
    for (const char* path : {FakePlatform::kActivityPath, FakePlatform::kEventPath}) {
      server_.handle(path, [this, path](const HttpRequest& request) {
        std::this_thread::sleep_for(kPostDelay);
        const json document = FakePlatform::decodeSample(FakePlatform::sampleOf(request));
        std::lock_guard<std::mutex> lock(mutex_);
        (path == std::string(FakePlatform::kEventPath) ? events_ : activities_).push_back(document);
        posted_.notify_all();
        return HttpReply::text(200, "accepted");
      });
    }
  }
  std::string host() const { return server_.url(""); }
  std::vector<json> activities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activities_;
  }
  std::vector<json> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool waitForActivities(const std::function<bool(const std::vector<json>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, kPatience, [&] { return done(activities_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<json> activities_;
  std::vector<json> events_;
  vud::testing::HttpTestServer server_;
};

// The persons of a process document list (a platform activity's or a
// webhook snapshot's "processes"): id and whether it is finalised.
std::map<std::string, bool> personsOf(const json& processes) {
  std::map<std::string, bool> persons;
  for (const json& process : processes) {
    if (process.contains("object") && process.at("object").value("class", "") == "human") {
      persons[process.value("id", "")] = process.value("finalized", false);
    }
  }
  return persons;
}

// The processes of every webhook snapshot among `posts`, in arrival order.
std::vector<json> snapshotsOf(const std::vector<HttpRequest>& posts) {
  std::vector<json> snapshots;
  for (const HttpRequest& post : posts) {
    if (post.path() != "/processes") continue;
    const json body = json::parse(post.body, nullptr, false);
    if (body.is_object() && body.contains("processes")) snapshots.push_back(body.at("processes"));
  }
  return snapshots;
}

Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  for (Context& node : root["pipelines"]) {
    const std::string id = node.at("id").get<std::string>();
    if (id == "tracker") node["make_crop"] = true;
    if (id == "roi") {
      node["regions"] = vud::data::JSONSerializer::deserialize(R"([
        {"id": "whole", "name": "Whole picture",
         "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 1, "y": 1}, {"x": 0, "y": 1}],
         "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}]}])");
    }
  }
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  human["events"]["region_events"]["roi_crossing"]["confident_in_timeout"] = 30000;
  human["gates"] = arrayOf(
      {gate("in", "human.bodies", "body_tracking"), gate("in", "human.lost_bodies", "body_lost"),
       gate("out", "human.update", "process_update"), gate("out", "human.lost", "process_lost"),
       gate("out", "human.events", "event_post")});
  root["pipelines"].push_back(std::move(human));
  Context& relations = root["relations"];
  relations["human.bodies"] = arrayOf({Context(agent_road_rig::kTracks)});
  relations["human.lost_bodies"] = arrayOf({Context(agent_road_rig::kLost)});
  for (const char* kind : {"ServerDataProjectionHandler", "WebhookDataProjectionHandler"}) {
    const std::string id = kind;
    Context projection{{"id", id},
                       {"internal_name", kind},
                       {"ongoings_interval_in_msec", 1000},
                       {"empty_ongoings_interval_in_msec", 5000}};
    projection["gates"] = arrayOf({gate("in", (id + ".update").c_str(), "process_update"),
                                   gate("in", (id + ".lost").c_str(), "process_lost"),
                                   gate("in", (id + ".events").c_str(), "event_post")});
    root["pipelines"].push_back(std::move(projection));
    relations[id + ".update"] = arrayOf({Context("human.update")});
    relations[id + ".lost"] = arrayOf({Context("human.lost")});
    relations[id + ".events"] = arrayOf({Context("human.events")});
  }
  return root;
}

// The program started with the preload and the shift file in its
// environment, which the test's own keeps only while it starts.
std::unique_ptr<LantrixProcess> startShifted(const fs::path& dir, const fs::path& ws,
                                             const WallShiftFile& shift) {
  // This process reads its own shift, settled before the variable is set.
  static_cast<void>(wallClockShift());
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  // The preload comes before the sanitizer's run-time.
  ::setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
  ::setenv("LD_PRELOAD", agent::testing::requiredEnvironment("WALL_CLOCK_SHIFT_LIBRARY").c_str(),
           1);
  ::setenv(kWallShiftFile, shift.path().c_str(), 1);
  auto agent = std::make_unique<LantrixProcess>(dir, ws);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv(kWallShiftFile);
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  return agent;
}

TEST(WallClockStepsOnTheProgram, StaysIntervalsAndThePlatformsLastWordHold) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  const std::string clip = dir.file("road.avi");
  agent_road_rig::makeClip(clip);
  const int port =
      agent_road_rig::writeWorkspace(ws.string(), declaration(clip), Context{{"draw_flag", "no"}});
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) /
               "scripts/sample_workspace/modules_settings",
           ws / "modules_settings", fs::copy_options::recursive);
  SlowPlatform platform;
  HookReceiver hook({"/processes", "/events"});
  const json settings{{"frontend", {{"http_server_port", port}}},
                      {"preview", {{"draw_flag", "no"}}},
                      {"platform",
                       {{"host", platform.host()},
                        {"authorize_token", "a"},
                        {"token", "e"},
                        {"dispatchers_count", 1}}},
                      {"webhooks",
                       {{"webhook_tracking_subscribers",
                         json::array({{{"url", hook.url("/processes")}, {"type", "processes"}},
                                      {{"url", hook.url("/events")}, {"type", "event"}}})}}}};
  std::ofstream(ws / "config/static_configuration.json") << settings.dump(1);
  WallShiftFile shift(dir.file("wall_shift"));
  const auto agent = startShifted(dir.path(), ws, shift);
  ASSERT_TRUE(agent->serves(static_cast<uint16_t>(port), "static_configuration"))
      << agent->output();

  // Snapshots listing a person other than `before` live; its id.
  std::string seen;
  const auto liveSnapshots = [&](const std::string& before, std::size_t count) {
    return hook.waitFor(
        [&](const std::vector<HttpRequest>& posts) {
          std::map<std::string, std::size_t> live;
          for (const json& snapshot : snapshotsOf(posts)) {
            for (const auto& [id, finalised] : personsOf(snapshot)) {
              if (id != before && !finalised && ++live[id] >= count) {
                seen = id;
                return true;
              }
            }
          }
          return false;
        },
        kPatience);
  };
  const auto ended = [&](const std::string& id) {
    return hook.waitFor(
        [&](const std::vector<HttpRequest>& posts) {
          for (const json& snapshot : snapshotsOf(posts)) {
            const auto persons = personsOf(snapshot);
            const auto found = persons.find(id);
            if (found != persons.end() && found->second) return true;
          }
          return false;
        },
        kPatience);
  };

  // Three snapshots in, some wait at the slow peer: the step comes between
  // documents queued for it.
  ASSERT_TRUE(liveSnapshots("", 3)) << agent->output();
  const std::string first = seen;
  shift.set(-kHour);
  ASSERT_TRUE(ended(first)) << agent->output();
  ASSERT_TRUE(liveSnapshots(first, 3)) << agent->output();
  const std::string second = seen;
  shift.set(-kHour + 72 * kHour);
  ASSERT_TRUE(ended(second)) << agent->output();
  // Documents leave first in, first out: once the second person's end is
  // through, so is everything queued before it.
  ASSERT_TRUE(platform.waitForActivities([&](const std::vector<json>& activities) {
    for (const json& activity : activities) {
      const auto persons = personsOf(activity.at("processes"));
      const auto found = persons.find(second);
      if (found != persons.end() && found->second) return true;
    }
    return false;
  })) << agent->output();
  agent->interrupt();
  EXPECT_EQ(agent->wait(), 0) << agent->output();

  // The platform's last word on each person is its end.
  std::map<std::string, bool> lastWord;
  std::vector<json> processes;
  for (const json& activity : platform.activities()) {
    for (const auto& [id, finalised] : personsOf(activity.at("processes")))
      lastWord[id] = finalised;
    for (const json& process : activity.at("processes")) processes.push_back(process);
  }
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(lastWord.count(id) && lastWord.at(id))
        << "the platform last heard " << id << " live";
  }
  for (const json& snapshot : snapshotsOf(hook.posts())) {
    for (const json& process : snapshot) processes.push_back(process);
  }
  // No process ends before it begins (the times are ISO texts of one form).
  for (const json& process : processes) {
    const json& interval = process.at("time_interval");
    EXPECT_LE(interval.at(0).get<std::string>(), interval.at(1).get<std::string>())
        << process.value("id", "");
  }
  // Each stay in the zone lasted less than 30 s: no entry.
  std::vector<json> events = platform.events();
  for (const HttpRequest& post : hook.posts("/events")) {
    const json body = json::parse(post.body, nullptr, false);
    if (body.is_array()) {
      events.insert(events.end(), body.begin(), body.end());
    } else {
      events.push_back(body);
    }
  }
  for (const json& event : events) {
    EXPECT_FALSE(event.contains("roi_data") && event.at("roi_data").value("direction", "") == "in")
        << event.value("date", "") << " " << event.at("roi_data").dump();
  }
}

}  // namespace wall_clock_step_cli_test
