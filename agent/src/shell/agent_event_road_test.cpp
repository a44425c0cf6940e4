// The road from camera frames to filtered events on the agent itself: the
// region road of agent_road_rig, then the object process handler following
// "body", the aggregation node, the processes filter and two events
// filters, all declared in the workspace's settings; and the same road
// delivering to a platform peer on loopback through the platform
// projection node and the platform sender.
//
// The second events filter refuses entering line crossings. Its inbox keeps
// the order of arrival, so a marker event that the test publishes after the
// object's loss, and that the filter lets through, shows that the filter has
// judged every event the handler made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "process_frames.h"
#include "processes/events.h"
#include "processes/process_base.h"
#include "queue_test_workers.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/temp_dir.h"

namespace agent_event_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::events::ExplicitProcessLink;
using vud::data::events::LineCrossingEvent;
using vud::data::events::RoiCrossingEvent;
using vud::data::processes::ProcessBase;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// What the object process handler publishes.
constexpr const char* kObjectUpdates = "object_updates";
constexpr const char* kObjectLosses = "object_losses";
constexpr const char* kObjectEvents = "object_events";
// What the recorder takes from the nodes.
constexpr const char* kActivityUpdates = "activity_updates";
constexpr const char* kActivityLosses = "activity_losses";
constexpr const char* kEvents = "events_passed";
constexpr const char* kEventsWithoutIn = "events_passed_without_in";
// The platform's routes.
constexpr const char* kActivityRoute = "/rest-api/v1/post-event/";
constexpr const char* kEventRoute = "/event-service/event";

// The road of the region test followed by the object process handler and
// the three node kinds; with `platform`, the platform projection node on
// the handler's outputs too.
Context declaration(const std::string& clip, bool platform = false) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // The object records' boxes (and so the events' pictures) come from the
  // tracker's "__cv_bbox", which it writes only when it cuts the crops.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  Context objects{{"id", "objects"}, {"internal_name", "ObjectsProcessHandler"}};
  objects["class_name"] = "body";
  objects["gates"] = arrayOf(
      {gate("in", "objects_tracks_in", "objects_tracking"),
       gate("in", "objects_lost_in", "objects_lost"), gate("out", kObjectUpdates, "process_update"),
       gate("out", kObjectLosses, "process_lost"), gate("out", kObjectEvents, "event_post")});

  Context aggregation{{"id", "aggregation"}, {"internal_name", "AggregationProcess"}};
  aggregation["gates"] = arrayOf({gate("in", "aggregate_updates", "process_update"),
                                  gate("in", "aggregate_losses", "process_lost"),
                                  gate("out", "aggregated", "process_update_aggregated"),
                                  gate("out", "aggregated_losses", "send_process_lost")});

  Context activities{{"id", "activities"}, {"internal_name", "ProcessesFilter"}};
  activities["enable_activities"] = true;
  activities["gates"] = arrayOf({gate("in", "activity_updates_in", "process_update_in"),
                                 gate("in", "activity_losses_in", "process_lost_in"),
                                 gate("out", kActivityUpdates, "process_update_out"),
                                 gate("out", kActivityLosses, "process_lost_out")});

  Context events = JSONSerializer::deserialize(R"({"id": "events",
    "internal_name": "EventsFilter", "face_events": {},
    "region_events": {"line_crossing": {"enable": true}}})");
  events["gates"] =
      arrayOf({gate("in", "events_in", "event_in"), gate("in", "events_losses_in", "process_lost"),
               gate("out", kEvents, "event_post")});

  Context withoutIn = JSONSerializer::deserialize(R"({"id": "events_without_in",
    "internal_name": "EventsFilter", "face_events": {},
    "region_events": {"line_crossing": {"enable": true, "enable_in": false}}})");
  withoutIn["gates"] = arrayOf({gate("in", "without_in_in", "event_in"),
                                gate("in", "without_in_losses_in", "process_lost"),
                                gate("out", kEventsWithoutIn, "event_post")});

  for (Context* node : {&objects, &aggregation, &activities, &events, &withoutIn})
    root["pipelines"].push_back(std::move(*node));
  Context& relations = root["relations"];
  relations["objects_tracks_in"] = arrayOf({Context(agent_road_rig::kTracks)});
  relations["objects_lost_in"] = arrayOf({Context(agent_road_rig::kLost)});
  relations["aggregate_updates"] = arrayOf({Context(kObjectUpdates)});
  relations["aggregate_losses"] = arrayOf({Context(kObjectLosses)});
  relations["activity_updates_in"] = arrayOf({Context("aggregated")});
  relations["activity_losses_in"] = arrayOf({Context("aggregated_losses")});
  relations["events_in"] = arrayOf({Context(kObjectEvents)});
  relations["events_losses_in"] = arrayOf({Context(kObjectLosses)});
  relations["without_in_in"] = arrayOf({Context(kObjectEvents)});
  relations["without_in_losses_in"] = arrayOf({Context(kObjectLosses)});

  if (platform) {
    Context projection{{"id", "platform"}, {"internal_name", "ServerDataProjectionHandler"}};
    projection["ongoings_interval_in_msec"] = 300;
    projection["gates"] = arrayOf({gate("in", "platform_updates", "process_update"),
                                   gate("in", "platform_losses", "process_lost"),
                                   gate("in", "platform_events", "event_post")});
    root["pipelines"].push_back(std::move(projection));
    relations["platform_updates"] = arrayOf({Context(kObjectUpdates)});
    relations["platform_losses"] = arrayOf({Context(kObjectLosses)});
    relations["platform_events"] = arrayOf({Context(kObjectEvents)});
  }
  return root;
}

std::vector<std::string> uuidsOf(const Queue::Task& task) {
  std::vector<std::string> uuids;
  for (const Context& item : task.at("processes"))
    uuids.push_back(item.as<std::shared_ptr<ProcessBase>>()->process_uuid);
  return uuids;
}

bool lists(const Queue::Task& task, const std::string& uuid) {
  const std::vector<std::string> uuids = uuidsOf(task);
  return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

std::vector<Queue::Task> ofType(const std::vector<Queue::Task>& tasks, const std::string& type) {
  std::vector<Queue::Task> out;
  for (const Queue::Task& task : tasks)
    if (task.type == type) out.push_back(task);
  return out;
}

std::shared_ptr<BaseEvent> eventOf(const Queue::Task& task) {
  return task.at("event").as<std::shared_ptr<BaseEvent>>();
}

// The event's first parent process, or "".
std::string parentOf(const std::shared_ptr<BaseEvent>& event) {
  auto* parents = dynamic_cast<vud::data::events::ParentsBase*>(event.get());
  auto lock = event->getLocker();
  if (parents == nullptr || parents->parents.empty()) return std::string();
  return parents->parents[0].at("id").as<std::string>();
}

// "roi:in", "crossing:in" and the like, with the region: "roi:in@middle".
std::string describe(const std::shared_ptr<BaseEvent>& event) {
  auto lock = event->getLocker();
  const Context* data = nullptr;
  if (auto* roi = dynamic_cast<RoiCrossingEvent*>(event.get())) data = &roi->roiData;
  if (auto* line = dynamic_cast<LineCrossingEvent*>(event.get())) data = &line->crossingData;
  auto* trigger = dynamic_cast<vud::data::events::TriggerSourceBase*>(event.get());
  return event->type + ":" + (data ? data->get<std::string>("direction", "?") : "?") + "@" +
         (trigger ? trigger->triggerSource.get<std::string>("id", "?") : "?");
}

// The parent process of the first line crossing event passed, or "".
std::string firstCrosser(const std::vector<Queue::Task>& received) {
  for (const Queue::Task& task : ofType(received, kEvents)) {
    if (dynamic_cast<LineCrossingEvent*>(eventOf(task).get()) != nullptr)
      return parentOf(eventOf(task));
  }
  return std::string();
}

// The agent on a road's workspace, with a recorder of what the filters and
// the processes filter pass, until the object that crossed the line is lost
// and an aggregated update follows its loss. (On a starved machine the
// tracker may give up a track before the line and lose it early.)
struct RoadRun {
  explicit RoadRun(const std::string& workspace) : agent(workspace) {}

  // False when the crosser's loss and the update after it did not come.
  bool untilTheCrosserIsGone() {
    std::shared_ptr<Queue> queue = agent.queue();
    if (!queue) return false;
    recorder = std::make_shared<queue_testing::RecordingWorker>(
        queue, "EventRoadRecorder",
        std::vector<std::string>{kActivityUpdates, kActivityLosses, kEvents, kEventsWithoutIn});
    recorder->onStored = [this](const std::string&) { stored.signal(); };
    queue->addWorker(recorder);
    queue.reset();

    bool followed = false;
    // Updates keep coming while nothing crosses (say the detector's model
    // did not load), so the wait needs a bound of its own.
    for (std::size_t seen = 1;
         !followed && stored.waitFor(seen) && std::chrono::steady_clock::now() < deadline; ++seen) {
      received = recorder->received();
      if (crosser.empty()) crosser = firstCrosser(received);
      lossAt = 0;
      for (std::size_t i = 0; !crosser.empty() && !followed && i < received.size(); ++i) {
        if (lossAt == 0 && received[i].type == kActivityLosses && lists(received[i], crosser))
          lossAt = i + 1;
        else if (lossAt != 0 && received[i].type == kActivityUpdates)
          followed = true;
      }
    }
    return followed;
  }

  // The handler's failures: its FATAL lines.
  std::vector<std::string> handlerErrors() const {
    std::vector<std::string> out;
    for (const auto& line : log.matching("*ObjectsProcessHandler"))
      if (line.severity == boost::log::trivial::fatal) out.push_back(line.message);
    return out;
  }

  // Made before the agent starts, so that no line is missed.
  queue_testing::LogCapture log;
  agent_road_rig::InProcessAgent agent;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  node_testing::EventCounter stored;
  std::vector<Queue::Task> received;
  std::string crosser;
  std::size_t lossAt = 0;
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(2);
};

TEST(AgentEventRoadTest, FilteredEventsAndAggregatedProcessesFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));

  RoadRun run(workspace.path());
  ASSERT_TRUE(run.untilTheCrosserIsGone())
      << (run.crosser.empty() ? "no line crossing event"
                              : "no aggregated update after the crosser's loss")
      << "; " << run.received.size() << " tasks";
  std::shared_ptr<queue_testing::RecordingWorker> recorder = run.recorder;

  // The marker: an outgoing crossing, which both events filters pass.
  Context outgoing;
  outgoing["direction"] = "out";
  auto marker = std::make_shared<LineCrossingEvent>(
      std::move(outgoing), cv::Mat(), cv::Mat(), Context(), Context{0.0, 0.0, 0.1, 0.1}, 1, "cam1",
      std::vector<ExplicitProcessLink>{}, "marker", "Marker");
  {
    std::shared_ptr<Queue> publisher = weakTaskQueue().lock();
    ASSERT_TRUE(publisher);
    Queue::Task task;
    task["event"] = std::shared_ptr<BaseEvent>(marker);
    task["stream_uuid"] = "cam1";
    task.type = kObjectEvents;
    task.contentType = content::EVENT;
    publisher->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  auto markerSeenBy = [&recorder, &marker](const char* type) {
    for (const Queue::Task& task : ofType(recorder->received(), type))
      if (eventOf(task) == marker) return true;
    return false;
  };
  for (std::size_t seen = recorder->receivedCount() + 1;
       !(markerSeenBy(kEvents) && markerSeenBy(kEventsWithoutIn)) && run.stored.waitFor(seen) &&
       std::chrono::steady_clock::now() < run.deadline;
       ++seen) {
  }
  EXPECT_EQ(run.agent.stop(), 0);
  EXPECT_EQ(run.handlerErrors(), std::vector<std::string>());
  ASSERT_TRUE(markerSeenBy(kEvents));
  ASSERT_TRUE(markerSeenBy(kEventsWithoutIn));
  const std::vector<Queue::Task> received = recorder->received();
  const std::string& uuid = run.crosser;

  // The crosser's process: listed by the aggregated updates until its loss,
  // and not by the update that follows the loss.
  const Queue::Task& loss = received[run.lossAt - 1];
  ASSERT_EQ(uuidsOf(loss), std::vector<std::string>{uuid});
  EXPECT_TRUE(loss.at("processes")[0].as<std::shared_ptr<ProcessBase>>()->finalized);
  bool listedBefore = false;
  for (std::size_t i = 0; i + 1 < run.lossAt; ++i)
    if (received[i].type == kActivityUpdates && lists(received[i], uuid)) listedBefore = true;
  EXPECT_TRUE(listedBefore) << "no aggregated update listed the object's process";
  for (std::size_t i = run.lossAt; i < received.size(); ++i) {
    if (received[i].type != kActivityUpdates) continue;
    EXPECT_FALSE(lists(received[i], uuid)) << "the first update after the loss";
    EXPECT_EQ(received[i].at("triggered_by").as<std::string>(), "");
    EXPECT_EQ(received[i].at("stream_uuid").as<std::string>(), "cam1");
    break;
  }

  // The crosser's events past the first filter: the stay in the middle
  // fifth around the crossing of the line; one crossing in all.
  std::vector<std::string> passed;
  std::size_t crossings = 0;
  for (const Queue::Task& task : ofType(received, kEvents)) {
    if (eventOf(task) == marker) break;
    EXPECT_EQ(task.at("stream_uuid").as<std::string>(), "cam1");
    if (dynamic_cast<LineCrossingEvent*>(eventOf(task).get()) != nullptr) ++crossings;
    if (parentOf(eventOf(task)) != uuid) continue;
    passed.push_back(describe(eventOf(task)));
    auto* pictures = dynamic_cast<vud::data::events::CropBase*>(eventOf(task).get());
    ASSERT_NE(pictures, nullptr);
    auto lock = eventOf(task)->getLocker();
    EXPECT_FALSE(pictures->image.empty()) << "the object's picture";
    EXPECT_EQ(pictures->originalImage.cols, 1280) << "the whole frame";
  }
  EXPECT_EQ(passed,
            (std::vector<std::string>{"roi:in@middle", "crossing:in@line", "roi:out@middle"}));
  EXPECT_EQ(crossings, 1u);

  // The filter without entering crossings passed the stay and the marker.
  std::vector<std::string> refusing;
  for (const Queue::Task& task : ofType(received, kEventsWithoutIn)) {
    if (eventOf(task) == marker) {
      refusing.push_back("marker");
      break;
    }
    EXPECT_EQ(dynamic_cast<LineCrossingEvent*>(eventOf(task).get()), nullptr);
    if (parentOf(eventOf(task)) == uuid) refusing.push_back(describe(eventOf(task)));
  }
  EXPECT_EQ(refusing, (std::vector<std::string>{"roi:in@middle", "roi:out@middle", "marker"}));
}

// --- Delivery to the platform ----------------------------------------------------------

// The "sample" part of a multipart post, or "" when there is none.
std::string samplePart(const HttpRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string marker = "boundary=";
  const std::size_t at = type.find(marker);
  if (at == std::string::npos) return std::string();
  std::string boundary = type.substr(at + marker.size());
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string& body = request.body;
  const std::size_t name = body.find("name=\"sample\"");
  if (name == std::string::npos) return std::string();
  const std::size_t begin = body.find("\r\n\r\n", name);
  const std::size_t end = body.find("\r\n--" + boundary, begin);
  if (begin == std::string::npos || end == std::string::npos) return std::string();
  return body.substr(begin + 4, end - begin - 4);
}

// Reads what the peer received: per post one kind byte ("e" event, "a"
// activity) and its sample (a byte 1, then one BSON document), decoded with
// Python's bson module into a summary per post.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

data = open(sys.argv[1], "rb").read()
out = []
i = 0
while i < len(data):
    kind = chr(data[i]); i += 1
    assert data[i] == 1, "no leading byte 1"
    i += 1
    size = int.from_bytes(data[i:i + 4], "little")
    d = bson.decode(data[i:i + size]); i += size
    if kind == "e":
        payload = d.get("crossing_data") or d.get("roi_data") or {}
        out.append({"kind": "event", "type": d["type"], "direction": payload.get("direction"),
                    "region": payload.get("uuid"),
                    "class": payload.get("object", {}).get("class"),
                    "parents": d.get("parents", [])})
    else:
        out.append({"kind": "activity",
                    "processes": [{"id": p["id"], "type": p["type"], "finalized": p["finalized"],
                                   "class": p.get("object", {}).get("class")}
                                  for p in d["processes"]]})
print(json.dumps(out))
)PY";

nlohmann::json decodedPosts(const HttpTestServer& peer) {
  std::vector<unsigned char> framed;
  for (const HttpRequest& request : peer.requests()) {
    const std::string sample = samplePart(request);
    if (sample.empty()) continue;
    framed.push_back(request.path() == kEventRoute ? 'e' : 'a');
    framed.insert(framed.end(), sample.begin(), sample.end());
  }
  return nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, framed));
}

// What the peer got about the object process `uuid`.
struct Delivered {
  std::vector<std::string> events;  // "crossing:in@line" and the like
  std::vector<nlohmann::json> eventParents;
  std::vector<std::string> eventClasses;
  std::size_t liveSnapshots = 0;
  // Posts showing the process ended. A snapshot the projection takes from
  // an update still in its inbox when the loss comes shows the shared
  // record already ended too, so this may exceed the one lost report.
  std::size_t lostReports = 0;
  // Posts listing the process as live after one showed it ended.
  std::size_t liveAfterLoss = 0;

  Delivered(const nlohmann::json& posts, const std::string& uuid) {
    for (const auto& post : posts) {
      if (post["kind"] == "event") {
        const auto& parents = post["parents"];
        if (parents.empty() || parents[0]["id"] != uuid) continue;
        events.push_back(post["type"].get<std::string>() + ":" +
                         post["direction"].get<std::string>() + "@" +
                         post["region"].get<std::string>());
        eventParents.push_back(parents);
        eventClasses.push_back(post["class"].get<std::string>());
        continue;
      }
      for (const auto& process : post["processes"]) {
        if (process["id"] != uuid) continue;
        if (process["finalized"].get<bool>()) {
          ++lostReports;
        } else if (lostReports == 0) {
          ++liveSnapshots;
        } else {
          ++liveAfterLoss;
        }
      }
    }
  }

  bool complete() const { return events.size() >= 3 && lostReports >= 1; }
};

TEST(AgentEventRoadTest, TheRoadDeliversItsEventsAndProcessesToThePlatform) {
  HttpTestServer peer;
  peer.reply(kActivityRoute, HttpReply::text(200, "ok"));
  peer.reply(kEventRoute, HttpReply::text(200, "ok"));

  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip, true));
  // The platform beside the rig's own static settings.
  const std::filesystem::path staticFile =
      std::filesystem::path(workspace.path()) / "config" / "static_configuration.json";
  std::ifstream in(staticFile);
  Context staticSettings = JSONSerializer::deserialize(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  in.close();
  staticSettings["platform"] = Context{{"host", peer.url("")},
                                       {"token", "road-token"},
                                       {"authorize_token", "road-token"},
                                       {"dispatchers_count", 1}};
  std::ofstream(staticFile) << JSONSerializer::serialize(staticSettings, 2);

  RoadRun run(workspace.path());
  ASSERT_TRUE(run.untilTheCrosserIsGone())
      << (run.crosser.empty() ? "no line crossing event"
                              : "no aggregated update after the crosser's loss");
  const std::string uuid = run.crosser;

  // The sender posts from its own threads: until the peer has all of it.
  nlohmann::json posts;
  for (;;) {
    posts = decodedPosts(peer);
    if (Delivered(posts, uuid).complete() || std::chrono::steady_clock::now() > run.deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(run.agent.stop(), 0);
  EXPECT_EQ(run.handlerErrors(), std::vector<std::string>());

  const Delivered delivered(posts, uuid);
  SCOPED_TRACE(posts.dump());
  EXPECT_EQ(delivered.events,
            (std::vector<std::string>{"roi:in@middle", "crossing:in@line", "roi:out@middle"}));
  const nlohmann::json link = nlohmann::json::array({{{"id", uuid}, {"type", "body"}}});
  for (const nlohmann::json& parents : delivered.eventParents) EXPECT_EQ(parents, link);
  for (const std::string& objectClass : delivered.eventClasses) EXPECT_EQ(objectClass, "body");
  EXPECT_GE(delivered.liveSnapshots, 1u) << "no snapshot listed the object's process";
  EXPECT_GE(delivered.lostReports, 1u) << "no lost-process report";
  EXPECT_EQ(delivered.liveAfterLoss, 0u) << "listed as live after its loss";
  for (const HttpRequest& request : peer.requests())
    EXPECT_EQ(request.header("TOKEN"), "road-token") << request.path();
}

}  // namespace agent_event_road_test
