// The body road on the agent itself: the region road of agent_road_rig, then
// the human process handler on the region node's outputs, declared in the
// workspace's settings; the rectangle of the clip becomes a person with one
// body, whose region events and loss the handler publishes. On the same
// running agent, activities reported through the local HTTP API show up in
// the handler's updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "on_shutdown_dump_handler.h"
#include "processes/activity_processes.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_body_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;

constexpr const char* kUpdates = "body_road.update";
constexpr const char* kLost = "body_road.lost";
constexpr const char* kEvents = "body_road.events";
constexpr uint64_t kConfidentIn = 600;

Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // The body records' boxes (and so the events' pictures) come from the
  // tracker's "__cv_bbox", which it writes only when it cuts the crops.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}};
  human["events"]["region_events"]["roi_crossing"]["confident_in_timeout"] = kConfidentIn;
  human["gates"] = arrayOf({gate("in", "human.bodies", "body_tracking"),
                            gate("in", "human.lost_bodies", "body_lost"),
                            gate("out", kUpdates, "process_update"),
                            gate("out", kLost, "process_lost"), gate("out", kEvents, "event_post")});
  root["pipelines"].push_back(std::move(human));
  root["relations"]["human.bodies"] = arrayOf({Context(agent_road_rig::kTracks)});
  root["relations"]["human.lost_bodies"] = arrayOf({Context(agent_road_rig::kLost)});
  return root;
}

std::vector<std::string> uuidsOf(const Queue::Task& task) {
  std::vector<std::string> uuids;
  for (const Context& item : task.at("processes"))
    uuids.push_back(item.as<ProcessPointer>()->process_uuid);
  return uuids;
}

bool lists(const Queue::Task& task, const std::string& uuid) {
  const std::vector<std::string> uuids = uuidsOf(task);
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

EventPointer eventOf(const Queue::Task& task) { return task.at("event").as<EventPointer>(); }

// "roi:in@middle", "crossing:in@line" and the like.
std::string describe(const EventPointer& event) {
  auto lock = event->getLocker();
  const Context* data = nullptr;
  if (auto* roi = dynamic_cast<events::RoiCrossingEvent*>(event.get())) data = &roi->roiData;
  if (auto* line = dynamic_cast<events::LineCrossingEvent*>(event.get())) data = &line->crossingData;
  auto* trigger = dynamic_cast<events::TriggerSourceBase*>(event.get());
  return event->type + ":" + (data ? data->get<std::string>("direction", "?") : "?") + "@" +
         (trigger ? trigger->triggerSource.get<std::string>("id", "?") : "?");
}

// The event's parents as (id, type).
std::vector<std::pair<std::string, std::string>> parentsOf(const EventPointer& event) {
  std::vector<std::pair<std::string, std::string>> out;
  auto* parents = dynamic_cast<events::ParentsBase*>(event.get());
  auto lock = event->getLocker();
  if (parents == nullptr) return out;
  for (const Context& parent : parents->parents)
    out.emplace_back(parent.at("id").as<std::string>(), parent.at("type").as<std::string>());
  return out;
}

// The agent with a recorder of the handler's outputs.
struct BodyRoad {
  explicit BodyRoad(const std::string& workspace) : agent(workspace) {}

  bool started() {
    std::shared_ptr<Queue> queue = agent.queue();
    if (!queue) return false;
    recorder = std::make_shared<queue_testing::RecordingWorker>(
        queue, "BodyRoadRecorder", std::vector<std::string>{kUpdates, kLost, kEvents});
    recorder->onStored = [this](const std::string&) { stored.signal(); };
    queue->addWorker(recorder);
    return true;
  }

  // Waits for tasks until `done` holds for what came; false at the deadline.
  bool until(const std::function<bool(const std::vector<Queue::Task>&)>& done) {
    for (std::size_t seen = stored.count() + 1;; ++seen) {
      received = recorder->received();
      if (done(received)) return true;
      if (std::chrono::steady_clock::now() > deadline || !stored.waitFor(seen)) return false;
    }
  }

  queue_testing::LogCapture log;
  agent_road_rig::InProcessAgent agent;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  node_testing::EventCounter stored;
  std::vector<Queue::Task> received;
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(2);
};

// The person that crossed the line, from the first crossing event.
std::string crosserOf(const std::vector<Queue::Task>& received) {
  for (const Queue::Task& task : received) {
    if (task.type != kEvents || describe(eventOf(task)) != "crossing:in@line") continue;
    const auto parents = parentsOf(eventOf(task));
    return parents.empty() ? std::string() : parents[0].first;
  }
  return std::string();
}

std::vector<std::shared_ptr<processes::ExternalProcess>> externalsOf(const Queue::Task& update) {
  std::vector<std::shared_ptr<processes::ExternalProcess>> out;
  for (const Context& leaf : update.at("processes"))
    if (auto e = std::dynamic_pointer_cast<processes::ExternalProcess>(leaf.as<ProcessPointer>()))
      out.push_back(e);
  return out;
}

TEST(AgentBodyRoadTest, TheRectangleBecomesAPersonWithItsRegionEventsAndTheApisActivities) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));
  const Context statics = JSONSerializer::deserialize(
      [&] {
        std::ifstream in(workspace.path() + "/config/static_configuration.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }());
  const auto port =
      static_cast<uint16_t>(statics.at("frontend").at("http_server_port").get_as<int>());

  BodyRoad road(workspace.path());
  ASSERT_TRUE(road.started());
  std::string person;
  std::size_t lostAt = 0;
  std::size_t afterLoss = 0;
  const bool gone = road.until([&](const std::vector<Queue::Task>& received) {
    if (person.empty()) person = crosserOf(received);
    if (person.empty()) return false;
    lostAt = afterLoss = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
      if (lostAt == 0 && received[i].type == kLost && lists(received[i], person)) lostAt = i + 1;
      if (lostAt != 0 && i >= lostAt && received[i].type == kUpdates) {
        afterLoss = i + 1;
        return true;
      }
    }
    return false;
  });
  ASSERT_TRUE(gone) << (person.empty() ? "no line crossing" : "the person was not lost") << "; "
                    << road.received.size() << " tasks";
  const std::vector<Queue::Task> received = road.received;

  // The person: class "human", one body, the rectangle's track.
  std::shared_ptr<processes::HumanProcess> record;
  for (const Queue::Task& task : received) {
    if (task.type != kUpdates) continue;
    for (const Context& leaf : task.at("processes")) {
      if (leaf.as<ProcessPointer>()->process_uuid == person)
        record = std::dynamic_pointer_cast<processes::HumanProcess>(leaf.as<ProcessPointer>());
    }
  }
  ASSERT_TRUE(record) << "no update listed the person";
  std::shared_ptr<processes::BodyProcess> body;
  {
    auto lock = record->getLocker();
    EXPECT_EQ(record->className, "human");
    EXPECT_TRUE(record->finalized);
    ASSERT_EQ(record->bodies.size(), 1u);
    body = record->bodies.front();
    EXPECT_EQ(body->className, "body");
    EXPECT_TRUE(body->finalized);
  }

  // Its events: the stay in the middle once it outlasted the timeout, one
  // crossing of the line, and the stay's end with the loss.
  std::vector<std::string> seen;
  std::size_t crossings = 0;
  std::size_t lastEventAt = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i].type != kEvents) continue;
    const EventPointer event = eventOf(received[i]);
    const auto parents = parentsOf(event);
    if (parents.empty() || parents[0].first != person) continue;
    lastEventAt = i + 1;
    const std::string what = describe(event);
    seen.push_back(what);
    EXPECT_EQ(parents, (std::vector<std::pair<std::string, std::string>>{
                           {person, "human"}, {body->process_uuid, "body"}}))
        << what;
    if (what == "crossing:in@line") ++crossings;
    if (what == "roi:in@middle") {
      auto lock = record->getLocker();
      ASSERT_EQ(body->presences.size(), 1u);
      auto eventLock = event->getLocker();
      EXPECT_GT(event->date.access() - body->presences.begin()->second->timeBegin.access(),
                kConfidentIn);
    }
  }
  // A frame skipped on a loaded machine may bring the stay's "in" and the
  // crossing with one update, so only the stay's own order is fixed.
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"crossing:in@line", "roi:in@middle",
                                              "roi:out@middle"}));
  EXPECT_LT(std::find(seen.begin(), seen.end(), "roi:in@middle"),
            std::find(seen.begin(), seen.end(), "roi:out@middle"));
  EXPECT_EQ(crossings, 1u);
  EXPECT_LT(lastEventAt, lostAt) << "the events still due come before the loss";
  EXPECT_FALSE(lists(received[afterLoss - 1], person)) << "the update after the loss";
  for (const auto& line : road.log.matching("*HumanProcessHandler"))
    EXPECT_NE(line.severity, boost::log::trivial::fatal) << line.message;

  // Activities through the local API, on the only stream.
  const auto post = [port](const char* route, const std::string& body) {
    return agent::testing::curlRequest(port, "POST", route, body).status;
  };
  const auto externalsOfLast = [&](const std::vector<Queue::Task>& tasks) {
    for (auto at = tasks.rbegin(); at != tasks.rend(); ++at)
      if (at->type == kUpdates) return externalsOf(*at);
    return std::vector<std::shared_ptr<processes::ExternalProcess>>{};
  };
  const std::size_t lossesBefore = std::count_if(
      received.begin(), received.end(), [](const Queue::Task& t) { return t.type == kLost; });
  ASSERT_EQ(post("/external_process/begin", R"({"name": "intro", "started_at": 5})"), 200);
  std::shared_ptr<processes::ExternalProcess> first;
  ASSERT_TRUE(road.until([&](const std::vector<Queue::Task>& tasks) {
    const auto open = externalsOfLast(tasks);
    if (open.size() == 1) first = open[0];
    return first != nullptr;
  }));
  {
    auto lock = first->getLocker();
    const Context document = first->contextualize()[0L];
    EXPECT_EQ(document.at("type").get<std::string>(), "external");
    EXPECT_EQ(document.at("object").at("class").get<std::string>(), "media");
    EXPECT_EQ(document.at("object").at("name").get<std::string>(), "intro");
    EXPECT_EQ(first->source, "cam1");
  }

  // A second begin of the name: a new activity, the first ended.
  ASSERT_EQ(post("/external_process/begin", R"({"name": "intro", "started_at": 9})"), 200);
  ASSERT_TRUE(road.until([&](const std::vector<Queue::Task>& tasks) {
    const auto open = externalsOfLast(tasks);
    return open.size() == 1 && open[0] != first;
  }));
  const auto second = externalsOfLast(road.received)[0];
  EXPECT_NE(second->process_uuid, first->process_uuid);
  {
    auto lock = first->getLocker();
    EXPECT_TRUE(first->finalized);
  }

  // Its end: gone from the next update, with no loss report.
  ASSERT_EQ(post("/external_process/end", R"({"name": "intro", "stopped_at": 12})"), 200);
  ASSERT_TRUE(road.until([&](const std::vector<Queue::Task>& tasks) {
    return externalsOfLast(tasks).empty();
  }));

  // A reset: nothing pending for the stream.
  ASSERT_EQ(post("/external_process/begin", R"({"name": "a", "started_at": 1})"), 200);
  ASSERT_TRUE(road.until([&](const std::vector<Queue::Task>& tasks) {
    return externalsOfLast(tasks).size() == 1;
  }));
  ASSERT_EQ(post("/external_process/terminate_all", ""), 200);
  ASSERT_TRUE(road.until([&](const std::vector<Queue::Task>& tasks) {
    return externalsOfLast(tasks).empty();
  }));
  // The stream's face count is 0 while the node runs: the total is the
  // external count.
  EXPECT_EQ(OnShutdownDumpHandler::instance()->setCount(OnShutdownDumpHandler::Face, 0, "cam1"), 0);
  const std::size_t lossesAfter = std::count_if(
      road.received.begin(), road.received.end(), [](const Queue::Task& t) { return t.type == kLost; });
  EXPECT_EQ(lossesAfter, lossesBefore) << "activities are never reported lost";

  EXPECT_EQ(road.agent.stop(), 0);
}

}  // namespace agent_body_road_test
