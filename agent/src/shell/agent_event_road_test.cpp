// The road from camera frames to filtered events on the agent itself: the
// region road of agent_road_rig, then the aggregation node, the processes
// filter and two events filters, all declared in the workspace's settings.
//
// A small worker of the test stands in for the object process handler: one
// ObjectProcess per track, updated from each tracking task and finalised
// from each lost-track task; a LineCrossingEvent for each finalised
// crossing of a line, made as the handler makes it; per handled task the
// events, the lost processes and last the update of all processes it holds,
// under task types the declaration links to the three node kinds.
//
// The second events filter refuses entering line crossings. Its inbox keeps
// the order of arrival, so a marker event that the test publishes after the
// object's loss, and that the filter lets through, shows that the filter has
// judged every event the worker made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "agent_road_rig.h"
#include "crop_helpers.h"
#include "node_test_workers.h"
#include "processes/crop_base.h"
#include "processes/events.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "shell/QLantrix.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_event_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::events::ExplicitProcessLink;
using vud::data::events::LineCrossingEvent;
using vud::data::processes::DataAdapter;
using vud::data::processes::ObjectProcess;
using vud::data::processes::ProcessBase;
using ContextualizeSettings = vud::data::events::details::UniversalContextualizeSettings;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// What the stand-in publishes.
constexpr const char* kObjectUpdates = "object_updates";
constexpr const char* kObjectLosses = "object_losses";
constexpr const char* kObjectEvents = "object_events";
// What the recorder takes from the nodes.
constexpr const char* kActivityUpdates = "activity_updates";
constexpr const char* kActivityLosses = "activity_losses";
constexpr const char* kEvents = "events_passed";
constexpr const char* kEventsWithoutIn = "events_passed_without_in";

// The road of the region test followed by the three node kinds.
Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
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

  for (Context* node : {&aggregation, &activities, &events, &withoutIn})
    root["pipelines"].push_back(std::move(*node));
  Context& relations = root["relations"];
  relations["aggregate_updates"] = arrayOf({Context(kObjectUpdates)});
  relations["aggregate_losses"] = arrayOf({Context(kObjectLosses)});
  relations["activity_updates_in"] = arrayOf({Context("aggregated")});
  relations["activity_losses_in"] = arrayOf({Context("aggregated_losses")});
  relations["events_in"] = arrayOf({Context(kObjectEvents)});
  relations["events_losses_in"] = arrayOf({Context(kObjectLosses)});
  relations["without_in_in"] = arrayOf({Context(kObjectEvents)});
  relations["without_in_losses_in"] = arrayOf({Context(kObjectLosses)});
  return root;
}

// What the stand-in keeps and does; its worker's thread alone calls in.
struct StandInState {
  explicit StandInState(const std::shared_ptr<Queue>& queue) : weakQueue(queue) {}

  void guarded(const Queue::Task& task, bool lost) {
    try {
      if (lost)
        onLost(task);
      else
        onTracks(task);
      publishUpdate(task);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(e.what());
    }
  }

  void onTracks(const Context& task) {
    const Context& objects = task.at("objects");
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const Context& object = objects[static_cast<long>(i)];
      const int64_t track = object.at("id").get_as<int64_t>();
      std::shared_ptr<ObjectProcess>& process = processes[track];
      if (!process) {
        process = std::make_shared<ObjectProcess>(
            counter, task.at("timestamp_millisec").get<unsigned long>(),
            task.at("stream_uuid").as<std::string>(),
            task.get<std::string>("stream_name", std::string()),
            object.at("class").as<std::string>());
        process->contextualizeSettings = settings;
      }
      DataAdapter adapter;
      adapter.objectIndex = static_cast<int64_t>(i);
      auto lock = process->getLocker();
      process->update(task, adapter);
      publishCrossings(*process, task);
    }
  }

  void onLost(const Context& task) {
    for (const Context& object : task.at("objects")) {
      const auto found = processes.find(object.at("id").get_as<int64_t>());
      if (found == processes.end()) continue;
      std::shared_ptr<ObjectProcess> process = found->second;
      processes.erase(found);
      auto lock = process->getLocker();
      process->tryFinalize(task);
      publishCrossings(*process, task);
      Context loss;
      Context lost({});
      lost.push_back(std::shared_ptr<ProcessBase>(process));
      loss["processes"] = std::move(lost);
      loss["stream_uuid"] = task.at("stream_uuid");
      publish(kObjectLosses, content::PROCESS, std::move(loss));
    }
  }

  // A line event per finalised crossing not yet reported.
  void publishCrossings(ObjectProcess& process, const Context& task) {
    for (auto& [key, crossing] : process.crossings) {
      if (crossing->reported) continue;
      crossing->reported = true;
      Context data;
      data["direction"] = crossing->direction;
      data["polygon"] = crossing->polygon;
      data["uuid"] = crossing->id;
      data["name"] = crossing->name;
      data["object"] = Context{{"class", process.className}, {"id", process.id}};

      const Context* full = task.findMember("full_frame_image");
      const cv::Mat original = vud::data::bsmToCvMat(full ? *full : task.at("image"), false);
      const cv::Rect_<int> box = process.rectHistory.rbegin()->second;
      cv::Rect_<int> corrected = box;
      if (const Context* cut = task.findMember("module_cropped_rect")) {
        corrected.x += cut->as<cv::Rect_<int>>().x;
        corrected.y += cut->as<cv::Rect_<int>>().y;
      }
      cv::Mat crop;
      cv::Rect cropRect;
      cropWithMinSizeKeepCenter(original, cv::Rect_<float>(corrected), 16, 16, crop, cropRect,
                                cv::Scalar::all(0), true);
      const Context corners = vud::data::processes::normalizeBoundingBoxes(box, task);
      const double x = corners[0].get<double>();
      const double y = corners[1].get<double>();
      const Context size{x, y, corners[2].get<double>() - x, corners[3].get<double>() - y};

      std::vector<ExplicitProcessLink> parents{{process.process_uuid, process.className}};
      auto event =
          std::make_shared<LineCrossingEvent>(std::move(data), crop, original, corners, size,
                                              task.at("timestamp_millisec").get<unsigned long>(),
                                              task.at("stream_uuid").as<std::string>(),
                                              std::move(parents), crossing->id, crossing->name);
      event->contextualizeSettings = settings;
      Context message;
      message["event"] = std::shared_ptr<BaseEvent>(std::move(event));
      message["stream_uuid"] = task.at("stream_uuid");
      publish(kObjectEvents, content::EVENT, std::move(message));
    }
  }

  void publishUpdate(const Context& task) {
    Context list({});
    for (const auto& entry : processes) list.push_back(std::shared_ptr<ProcessBase>(entry.second));
    Context update;
    update["processes"] = std::move(list);
    update["stream_uuid"] = task.at("stream_uuid");
    publish(kObjectUpdates, content::PROCESS, std::move(update));
  }

  void publish(const char* type, const QueueBaseTypes::ContentType& kind, Context payload) {
    std::shared_ptr<Queue> queue = weakQueue.lock();
    if (!queue) return;
    Queue::Task task(std::move(payload));
    task.type = type;
    task.contentType = kind;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  std::weak_ptr<Queue> weakQueue;
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<ContextualizeSettings> settings = std::make_shared<ContextualizeSettings>();
  std::map<int64_t, std::shared_ptr<ObjectProcess>> processes;
  std::mutex mutex;
  std::vector<std::string> failures;
};

// The object process handler's part that this road needs, on a worker
// thread of its own. The worker's handlers share the state, so a worker the
// queue still holds never outlives it.
class ObjectHandlerStandIn {
 public:
  explicit ObjectHandlerStandIn(const std::shared_ptr<Queue>& queue)
      : state(std::make_shared<StandInState>(queue)) {
    auto worker =
        std::make_shared<queue_testing::InboxWorker>(queue, "ObjectHandlerStandIn", nullptr);
    worker->handle(agent_road_rig::kTracks,
                   [state = state](Queue::Task& task) { state->guarded(task, false); });
    worker->handle(agent_road_rig::kLost,
                   [state = state](Queue::Task& task) { state->guarded(task, true); });
    queue->addWorker(worker);
  }

  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->failures;
  }

 private:
  std::shared_ptr<StandInState> state;
};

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

// The parent process of the first line crossing event passed, or "".
std::string firstCrosser(const std::vector<Queue::Task>& received) {
  for (const Queue::Task& task : ofType(received, kEvents)) {
    auto* crossing = dynamic_cast<LineCrossingEvent*>(eventOf(task).get());
    if (crossing == nullptr) continue;
    auto lock = crossing->getLocker();
    if (!crossing->parents.empty()) return crossing->parents[0].at("id").as<std::string>();
  }
  return std::string();
}

TEST(AgentEventRoadTest, FilteredEventsAndAggregatedProcessesFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "EventRoadRecorder",
      std::vector<std::string>{kActivityUpdates, kActivityLosses, kEvents, kEventsWithoutIn});
  node_testing::EventCounter stored;
  recorder->onStored = [&stored](const std::string&) { stored.signal(); };
  queue->addWorker(recorder);
  ObjectHandlerStandIn handler(queue);
  queue.reset();

  // Until the object that crossed the line is lost and an aggregated update
  // follows its loss. (On a starved machine the tracker may give up a track
  // before the line and lose it early.)
  std::vector<Queue::Task> received;
  std::string crosser;
  std::size_t lossAt = 0;
  bool followed = false;
  // Updates keep coming while nothing crosses (say the detector's model did
  // not load), so the wait needs a bound of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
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
  ASSERT_TRUE(followed) << (crosser.empty() ? "no line crossing event"
                                            : "no aggregated update after the crosser's loss")
                        << "; " << received.size() << " tasks";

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
       !(markerSeenBy(kEvents) && markerSeenBy(kEventsWithoutIn)) && stored.waitFor(seen) &&
       std::chrono::steady_clock::now() < deadline;
       ++seen) {
  }
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(handler.errors(), std::vector<std::string>());
  ASSERT_TRUE(markerSeenBy(kEvents));
  ASSERT_TRUE(markerSeenBy(kEventsWithoutIn));
  received = recorder->received();

  // The crosser's process: listed by the aggregated updates until its loss,
  // and not by the update that follows the loss.
  const Queue::Task& loss = received[lossAt - 1];
  ASSERT_EQ(uuidsOf(loss), std::vector<std::string>{crosser});
  const std::string& uuid = crosser;
  EXPECT_TRUE(loss.at("processes")[0].as<std::shared_ptr<ProcessBase>>()->finalized);
  bool listedBefore = false;
  for (std::size_t i = 0; i + 1 < lossAt; ++i)
    if (received[i].type == kActivityUpdates && lists(received[i], uuid)) listedBefore = true;
  EXPECT_TRUE(listedBefore) << "no aggregated update listed the object's process";
  for (std::size_t i = lossAt; i < received.size(); ++i) {
    if (received[i].type != kActivityUpdates) continue;
    EXPECT_FALSE(lists(received[i], uuid)) << "the first update after the loss";
    EXPECT_EQ(received[i].at("triggered_by").as<std::string>(), "");
    EXPECT_EQ(received[i].at("stream_uuid").as<std::string>(), "cam1");
    break;
  }

  // Exactly one entering crossing of the line.
  std::vector<std::shared_ptr<BaseEvent>> passed;
  for (const Queue::Task& task : ofType(received, kEvents)) {
    if (eventOf(task) == marker) break;
    EXPECT_EQ(task.at("stream_uuid").as<std::string>(), "cam1");
    passed.push_back(eventOf(task));
  }
  ASSERT_EQ(passed.size(), 1u);
  auto* crossing = dynamic_cast<LineCrossingEvent*>(passed[0].get());
  ASSERT_NE(crossing, nullptr);
  {
    auto lock = crossing->getLocker();
    const Context document = crossing->contextualize();
    EXPECT_EQ(document.at("type").as<std::string>(), "crossing");
    EXPECT_EQ(crossing->crossingData.at("direction").as<std::string>(), "in");
    EXPECT_EQ(crossing->triggerSource.at("id").as<std::string>(), "line");
    EXPECT_EQ(crossing->parents[0].at("id").as<std::string>(), uuid);
    EXPECT_EQ(crossing->source, "cam1");
  }

  // The filter without entering crossings let nothing but the marker pass.
  const std::vector<Queue::Task> refusing = ofType(received, kEventsWithoutIn);
  ASSERT_EQ(refusing.size(), 1u);
  EXPECT_EQ(eventOf(refusing[0]), marker);
}

}  // namespace agent_event_road_test
