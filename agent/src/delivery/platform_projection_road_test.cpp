// The platform projection behind a real human process handler on a real
// queue: what the platform receives of persons whose updates, ends and
// losses cross the projection's backlog.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "delivery/mqtt_projection.h"
#include "delivery/server_data_projection_handler.h"
#include "handlers/human_handler_rig.h"
#include "handlers/human_process_handler.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"

namespace platform_projection_road_test {

using Context = vud::data::context::v2::Context;
using human_handler_testing::framed;
using human_handler_testing::gate;
using human_handler_testing::kEvents;
using human_handler_testing::kLost;
using human_handler_testing::kUpdates;
using node_testing::arrayOf;
using node_testing::EventCounter;
namespace types = QueueBaseTypes::SystemTypes;

constexpr const char* kBodies = "src.bodies";
constexpr const char* kBodyLost = "src.body_lost";
constexpr const char* kHold = "test.hold";
constexpr const char* kDone = "test.done";

// The local API's begin (with `begin`) or end of the activity "call" on
// "cam1".
Queue::Task externalChange(bool begin, uint64_t time) {
  Queue::Task task;
  task.type = types::EXTERNAL_PROCESS_CHANGE_EVENT;
  task["stream_uuid"] = "cam1";
  Context& data = task["external_process_data"];
  data["process_name"] = "call";
  data["process_class"] = "media";
  if (begin) {
    data["begin"] = time;
    data["internal_begin"] = time;
    data["duration"] = 0;
    data["repeats"] = false;
  } else {
    data["end"] = time;
    data["stopped_at"] = time;
  }
  return task;
}

Context pipeline(int intervalMs) {
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  human["gates"] =
      arrayOf({gate("in", "human.bodies", "body_tracking"),
               gate("in", "human.body_lost", "body_lost"), gate("out", kUpdates, "process_update"),
               gate("out", kLost, "process_lost"), gate("out", kEvents, "event_post")});
  Context platform{{"id", "platform"},
                   {"internal_name", "ServerDataProjectionHandler"},
                   {"ongoings_interval_in_msec", intervalMs},
                   {"empty_ongoings_interval_in_msec", 45000}};
  platform["events"]["enable_activities"] = true;
  platform["gates"] = arrayOf({gate("in", "platform.update", "process_update"),
                               gate("in", "platform.lost", "process_lost"),
                               gate("in", "platform.event", "event_post")});
  Context mqtt{{"id", "mqtt"},
               {"internal_name", "MqttDataProjectionHandler"},
               {"ongoings_interval_in_msec", intervalMs}};
  mqtt["events"]["enable_activities"] = true;
  mqtt["gates"] =
      arrayOf({gate("in", "mqtt.update", "process_update"), gate("in", "mqtt.lost", "process_lost"),
               gate("in", "mqtt.event", "event_post")});
  Context relations;
  relations["human.bodies"] = arrayOf({Context(kBodies)});
  relations["human.body_lost"] = arrayOf({Context(kBodyLost)});
  relations["platform.update"] = arrayOf({Context(kUpdates)});
  relations["platform.lost"] = arrayOf({Context(kLost)});
  relations["platform.event"] = arrayOf({Context(kEvents)});
  relations["mqtt.update"] = arrayOf({Context(kUpdates)});
  relations["mqtt.lost"] = arrayOf({Context(kLost)});
  relations["mqtt.event"] = arrayOf({Context(kEvents)});
  return node_testing::compiledSettings({std::move(human), std::move(platform), std::move(mqtt)},
                                        std::move(relations));
}

// "human" for a person's document, "body" for a body's.
std::string classOf(const Context& document) {
  const Context* object = document.findMember("object");
  return object == nullptr ? std::string() : object->get_as<std::string>("class", "");
}

Context body(int64_t id, int x) {
  Context o{{"id", id}, {"confidence", 0.9f}};
  o["__cv_bbox"] = cv::Rect_<int>(x, 4, 8, 16);
  return o;
}

// The human handler and the platform projection of `pipeline(intervalMs)`
// on one queue, with a recorder of the platform's posts. The projection's
// worker can be held back, so that everything the handler publishes
// meanwhile waits in its inbox.
class Road {
 public:
  explicit Road(int intervalMs) : rig(pipeline(intervalMs)) {
    ModuleRegistry::getInstance().registerClassicModule<HumanProcessHandler>("");
    ModuleRegistry::getInstance().registerClassicModule<ServerDataProjectionHandler>("");
    ModuleRegistry::getInstance().registerClassicModule<MqttDataProjectionHandler>("");
    posts = node_testing::addRecorder(rig.queue, {types::POST_BSON_EVENT});
    messages = node_testing::addRecorder(rig.queue, {types::POST_MQTT_JSON_EVENT});
    mqtt = std::make_shared<MqttDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "mqtt");
    human = std::make_shared<HumanProcessHandler>(rig.queue, rig.logger, rig.paths, "human");
    platform =
        std::make_shared<ServerDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "platform");
    // Configured before they join, so that the first task each takes is
    // handled under its settings; newer than the store's, so that the
    // settings each asks for at its start change nothing.
    auto global = std::make_shared<const Context>(pipeline(intervalMs));
    Queue::Task settings(node_testing::settingsFetchPayload(
        global, std::chrono::steady_clock::now() + std::chrono::hours(1), global));
    settings.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    Queue::Task forHuman = settings;
    Queue::Task forMqtt = settings;
    human->implementation().handleSettingsFetchEvent(queue, forHuman);
    platform->implementation().onSettingsFetchEvent(queue, settings);
    mqtt->implementation().onSettingsFetchEvent(queue, forMqtt);
    auto& handlers = platform->implementation().taskHandlers;
    handlers[kHold] = [released = released](std::shared_ptr<Queue>&, Queue::Task&) {
      ASSERT_TRUE(released->waitFor(1));
    };
    handlers[kDone] = [done = done](std::shared_ptr<Queue>&, Queue::Task&) { done->signal(); };
    mqtt->implementation().taskHandlers[kDone] = [done = done](std::shared_ptr<Queue>&,
                                                               Queue::Task&) { done->signal(); };
    human->implementation().taskHandlers[kDone] =
        [marks = marks](std::shared_ptr<Queue>&, Queue::Task&) { marks->signal(); };
  }

  void start(bool held) {
    rig.queue->addWorker(mqtt);
    rig.queue->addWorker(platform);
    if (held) platform->pushTask(task(kHold));
    rig.queue->addWorker(human);
  }
  void release() { released->signal(); }
  // Returns once both projections handled all that reached them before.
  void drain() {
    const std::size_t before = done->count();
    platform->pushTask(task(kDone));
    mqtt->pushTask(task(kDone));
    ASSERT_TRUE(done->waitFor(before + 2));
  }
  // Returns once the handler handled `tasks`.
  void feed(std::vector<Queue::Task> tasks) {
    const std::size_t before = marks->count();
    for (Queue::Task& t : tasks) human->pushTask(std::move(t));
    human->pushTask(task(kDone));
    ASSERT_TRUE(marks->waitFor(before + 1));
  }

  // The person documents of every activity post, in order.
  std::vector<Context> personDocuments() const {
    std::vector<Context> out;
    for (const Queue::Task& post : posts->received()) {
      if (post.at("data_type").get<std::string>() != "activity") continue;
      for (const Context& document : post.at("data").at("processes"))
        if (classOf(document) == "human") out.push_back(document);
    }
    return out;
  }

  static Queue::Task task(const char* type) {
    Queue::Task t;
    t.type = type;
    return t;
  }

  std::shared_ptr<EventCounter> released = std::make_shared<EventCounter>();
  std::shared_ptr<EventCounter> done = std::make_shared<EventCounter>();
  std::shared_ptr<EventCounter> marks = std::make_shared<EventCounter>();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> posts;
  std::shared_ptr<HumanProcessHandler> human;
  std::shared_ptr<ServerDataProjectionHandler> platform;
  std::shared_ptr<queue_testing::RecordingWorker> messages;
  std::shared_ptr<MqttDataProjectionHandler> mqtt;
};

TEST(PlatformProjectionRoad, EveryPersonEndsInExactlyOneFinalDocument) {
  // The handler runs ahead: every update the projection takes lists
  // persons that have ended since, and their losses wait behind.
  Road road(5000);
  road.start(true);
  std::vector<Queue::Task> tasks;
  uint64_t time = 1000;
  for (int64_t person = 1; person <= 4; ++person) {
    for (int frame = 0; frame < 12; ++frame, time += 40) {
      tasks.push_back(framed(kBodies, time, {body(person, 2 * frame), body(100 + person, 30)}));
    }
    tasks.push_back(human_handler_testing::framed(kBodyLost, time, {Context{{"id", person}}}));
    tasks.push_back(
        human_handler_testing::framed(kBodyLost, time, {Context{{"id", 100 + person}}}));
  }
  road.feed(std::move(tasks));
  road.release();
  road.drain();

  std::map<std::string, int> finals;
  std::map<std::string, int> seen;
  for (const Context& person : road.personDocuments()) {
    const std::string id = person.at("id").get<std::string>();
    ++seen[id];
    if (person.at("finalized").get<bool>()) ++finals[id];
  }
  EXPECT_EQ(seen.size(), 8u);
  for (const auto& [id, count] : seen) EXPECT_EQ(finals[id], 1) << id;
}

TEST(PlatformProjectionRoad, SnapshotsShowEachPersonBeforeOrAfterAnUpdateNeverBetween) {
  // A snapshot after every update, taken while the handler applies the
  // next: a person's end follows its body's within one update, so a
  // snapshot that caught the update half applied shows the two apart.
  Road road(0);
  road.start(false);
  std::vector<Queue::Task> tasks;
  uint64_t time = 1000;
  for (int frame = 0; frame < 300; ++frame, time += 40) {
    tasks.push_back(framed(kBodies, time, {body(1, frame % 40), body(2, 40 - frame % 40)}));
  }
  road.feed(std::move(tasks));
  road.drain();

  std::size_t checked = 0;
  for (const Queue::Task& post : road.posts->received()) {
    if (post.at("data_type").get<std::string>() != "activity") continue;
    std::map<std::string, std::string> personEnds;
    std::map<std::string, std::string> bodyEnds;
    for (const Context& document : post.at("data").at("processes")) {
      const std::string end = document.at("time_interval").at(1L).get<std::string>();
      if (classOf(document) == "human") personEnds[document.at("id").get<std::string>()] = end;
      if (classOf(document) == "body") bodyEnds[document.at("parent").get<std::string>()] = end;
    }
    for (const auto& [person, end] : personEnds) {
      ASSERT_EQ(bodyEnds.count(person), 1u) << person;
      EXPECT_EQ(end, bodyEnds[person]) << "person " << person << " in post " << checked;
    }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
  EXPECT_FALSE(road.personDocuments().empty());
}

TEST(PlatformProjectionRoad, AnEndedExternalActivityIsInTheNextSnapshotOnceThenNeverAgain) {
  // A snapshot after every update, on the platform and to MQTT.
  Road road(0);
  road.start(false);
  uint64_t time = 1000;
  auto frames = [&](int count) {
    std::vector<Queue::Task> tasks;
    for (int i = 0; i < count; ++i, time += 40)
      tasks.push_back(framed(kBodies, time, {body(1, 4)}));
    return tasks;
  };
  std::vector<Queue::Task> tasks = frames(3);
  tasks.push_back(externalChange(true, time));
  for (Queue::Task& task : frames(3)) tasks.push_back(std::move(task));
  tasks.push_back(externalChange(false, time));
  for (Queue::Task& task : frames(5)) tasks.push_back(std::move(task));
  road.feed(std::move(tasks));
  road.drain();

  struct Flavour {
    const char* name;
    std::vector<Context> snapshots;
  };
  Flavour platform{"platform", {}};
  for (const Queue::Task& post : road.posts->received())
    if (post.at("data_type").get<std::string>() == "activity")
      platform.snapshots.push_back(post.at("data"));
  Flavour mqtt{"mqtt", {}};
  for (const Queue::Task& message : road.messages->received())
    if (message.get_as<std::string>("type", "") == "processes")
      mqtt.snapshots.push_back(message.at("data"));
  for (const Flavour& flavour : {platform, mqtt}) {
    SCOPED_TRACE(flavour.name);
    // Per snapshot: 'o' (open), 'e' (ended) or '-' (absent) for the
    // activity.
    std::string story;
    for (const Context& snapshot : flavour.snapshots) {
      char mark = '-';
      for (const Context& document : snapshot.at("processes"))
        if (document.at("type").get<std::string>() == "external")
          mark = document.at("finalized").get<bool>() ? 'e' : 'o';
      if (story.empty() || story.back() != mark || mark == 'e') story += mark;
    }
    // The projections run behind the handler, so the activity may have
    // ended before any snapshot saw it open.
    EXPECT_EQ(std::count(story.begin(), story.end(), 'e'), 1) << story;
    EXPECT_EQ(story.find_first_not_of('-', story.find('e') + 1), std::string::npos) << story;
  }
}

}  // namespace platform_projection_road_test
