// The MQTT projection on a real queue, driven on the test's thread, with a
// recorder of the POST_MQTT_JSON_EVENT tasks it publishes.
#include "delivery/mqtt_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"

namespace mqtt_projection_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
namespace types = QueueBaseTypes::SystemTypes;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;

Context gate(const char* link) {
  return Context{{"kind", "in"}, {"id", std::string("mqtt.") + link}, {"internal_link", link}};
}

Context entryWith(Context settings) {
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = "mqtt";
  entry["internal_name"] = "MqttDataProjectionHandler";
  entry["gates"] = arrayOf({gate("process_update"), gate("process_lost"), gate("event_post")});
  return entry;
}

Context settings(bool activities) {
  Context s;
  s["events"]["enable_activities"] = activities;
  s["ongoings_interval_in_msec"] = uint64_t{5000};
  return s;
}

class Rig {
 public:
  Rig() : rig(compiledSettings({entryWith(Context())})) {
    ModuleRegistry::getInstance().registerClassicModule<MqttDataProjectionHandler>("");
    recorder = node_testing::addRecorder(rig.queue, {types::POST_MQTT_JSON_EVENT});
    node = std::make_shared<MqttDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "mqtt");
  }
  MqttDataProjectionHandlerImpl& impl() { return node->implementation(); }

  void applyEntries(std::vector<Context> entries) {
    auto global = std::make_shared<const Context>(compiledSettings(std::move(entries)));
    Queue::Task task(
        node_testing::settingsFetchPayload(global, clock += std::chrono::seconds(1), global));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().taskHandlers.at(types::SETTINGS_FETCH_EVENT)(queue, task);
  }
  void apply(Context s) { applyEntries({entryWith(std::move(s))}); }

  std::shared_ptr<processes::HumanProcess> person() {
    return std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
  }
  void update(std::vector<ProcessPointer> list) {
    Queue::Task task;
    Context array;
    array.reserve(list.size());
    for (auto& p : list) array.push_back(p);
    task["processes"] = array;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onProcessUpdate(task, queue);
  }
  void lost(const ProcessPointer& process) {
    Queue::Task task;
    task["processes"].push_back(process);
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onProcessLost(task, queue);
  }
  void event(const EventPointer& e) {
    Queue::Task task;
    task["event"] = e;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onEventEvent(task, queue);
  }
  std::vector<Queue::Task> posts() const { return recorder->received(); }
  // Lets the next check see the interval passed.
  void ageSnapshot() { impl().ongoingData.lastSnapshotTime -= std::chrono::seconds(6); }

  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<MqttDataProjectionHandler> node;
};

TEST(MqttProjection, TaskContentsOfSnapshotsLostProcessesAndEvents) {
  Rig r;
  r.apply(settings(true));
  auto p = r.person();
  r.update({p});
  ASSERT_EQ(r.posts().size(), 1u) << "a new process forces a snapshot";
  const Queue::Task snapshot = r.posts()[0];
  EXPECT_EQ(snapshot.type, types::POST_MQTT_JSON_EVENT);
  EXPECT_EQ(snapshot.size(), 2u) << "no \"mqtt_topic\": the prefix alone";
  EXPECT_EQ(snapshot.at("type").get<std::string>(), "processes");
  EXPECT_EQ(snapshot.at("data").size(), 1u);
  EXPECT_EQ(snapshot.at("data").at("processes").at(0).at("id").get<std::string>(), p->process_uuid);

  r.update({});
  EXPECT_EQ(r.posts().size(), 1u) << "the interval has not passed";
  r.ageSnapshot();
  r.update({});
  EXPECT_EQ(r.posts().size(), 2u) << "an empty update still runs the check";

  // A lost process the map does not hold is still published, alone.
  auto stranger = r.person();
  r.lost(stranger);
  ASSERT_EQ(r.posts().size(), 3u) << "the snapshot after it is not due";
  const Queue::Task lost = r.posts()[2];
  EXPECT_EQ(lost.type, types::POST_MQTT_JSON_EVENT);
  EXPECT_EQ(lost.size(), 1u) << "neither \"type\" nor \"mqtt_topic\"";
  EXPECT_EQ(lost.at("data").at("processes"), stranger->contextualize());

  r.lost(p);
  EXPECT_TRUE(r.impl().ongoingProcesses.empty());

  auto identification = std::make_shared<events::BaseEvent>("identification", 1000);
  r.event(identification);
  ASSERT_EQ(r.posts().size(), 5u);
  const Queue::Task event = r.posts()[4];
  EXPECT_EQ(event.at("type").get<std::string>(), "event");
  EXPECT_EQ(event.at("mqtt_topic").get<std::string>(), "/identification");
  EXPECT_EQ(event.at("data"), identification->contextualize());
}

TEST(MqttProjection, LostBodyDocumentsCompletedFromTheLastSample) {
  Rig r;
  r.apply(settings(true));
  auto human = r.person();
  auto body = std::make_shared<processes::BodyProcess>(r.counter, 1000);
  body->parent = human;
  body->lastSample["bbox"] = arrayOf({0.1, 0.2, 0.3, 0.4});
  body->lastSample["confidence"] = 0.75;
  human->bodies.push_back(body);
  r.lost(human);
  ASSERT_EQ(r.posts().size(), 1u);
  const Context documents = r.posts()[0].at("data").at("processes");
  const Context* bodyDocument = nullptr;
  for (const Context& d : documents) {
    if (d.at("id").get<std::string>() == body->process_uuid) bodyDocument = &d;
  }
  ASSERT_NE(bodyDocument, nullptr) << "the body's document is among the person's";
  EXPECT_EQ(bodyDocument->at("object").at("confidence").get<double>(), 0.75);
  EXPECT_EQ(bodyDocument->at("object").at("bbox").size(), 4u);
}

TEST(MqttProjection, ActivitiesOffPublishesOnlyEvents) {
  Rig r;
  auto e = std::make_shared<events::BaseEvent>("crossing", 1000);
  r.event(e);
  EXPECT_TRUE(r.posts().empty()) << "events before the first settings are dropped";
  r.apply(settings(false));
  auto p = r.person();
  r.update({p});
  r.ageSnapshot();
  r.update({});
  r.lost(p);
  EXPECT_TRUE(r.posts().empty()) << "neither processes nor the snapshot check";
  EXPECT_TRUE(r.impl().ongoingProcesses.empty());
  r.event(e);
  ASSERT_EQ(r.posts().size(), 1u);
  EXPECT_EQ(r.posts()[0].at("mqtt_topic").get<std::string>(), "/crossing");
}

TEST(MqttProjection, LeavesTheQueueAtOnceWhenRemoved) {
  Rig r;
  r.apply(settings(true));
  r.update({r.person()});
  EXPECT_FALSE(r.impl().dropRequested.load());
  r.applyEntries({});
  EXPECT_TRUE(r.impl().dropRequested.load()) << "no delay, unlike the webhook twin";
}

}  // namespace mqtt_projection_test
