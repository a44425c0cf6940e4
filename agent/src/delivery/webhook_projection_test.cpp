// The webhook projection on a real queue, driven on the test's thread, with a
// recorder of the POST_JSON_EVENT tasks it publishes.
#include "delivery/webhook_projection.h"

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
#include "queue_test_workers.h"

namespace webhook_projection_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
namespace types = QueueBaseTypes::SystemTypes;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;

Context gate(const char* link) {
  return Context{{"kind", "in"}, {"id", std::string("hook.") + link}, {"internal_link", link}};
}

Context entryWith(Context settings) {
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = "hook";
  entry["internal_name"] = "WebhookDataProjectionHandler";
  entry["gates"] = arrayOf({gate("process_update"), gate("process_lost"), gate("event_post")});
  return entry;
}

Context pipelineWith(std::vector<Context> entries) { return compiledSettings(std::move(entries)); }

class Rig {
 public:
  Rig() : rig(pipelineWith({entryWith(Context())})) {
    ModuleRegistry::getInstance().registerClassicModule<WebhookDataProjectionHandler>("");
    recorder = node_testing::addRecorder(rig.queue, {types::POST_JSON_EVENT});
    node = std::make_shared<WebhookDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "hook");
  }
  WebhookDataProjectionHandlerImpl& impl() { return node->implementation(); }

  void applyAt(std::vector<Context> entries, std::chrono::steady_clock::time_point at) {
    auto global = std::make_shared<const Context>(pipelineWith(std::move(entries)));
    Queue::Task task(node_testing::settingsFetchPayload(global, at, global));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().taskHandlers.at(types::SETTINGS_FETCH_EVENT)(queue, task);
  }
  void apply(Context settings) {
    applyAt({entryWith(std::move(settings))}, clock += std::chrono::seconds(1));
  }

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
    impl().onProcessUpdateEvent(task, queue);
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

  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<WebhookDataProjectionHandler> node;
};

Context settings(bool activities, uint64_t dropDelay = 0) {
  Context s;
  s["events"]["enable_activities"] = activities;
  s["ongoings_interval_in_msec"] = uint64_t{5000};
  s["drop_delay_in_msec"] = dropDelay;
  return s;
}

TEST(WebhookProjection, SnapshotsLostProcessesAndTaskContents) {
  Rig r;
  r.apply(settings(true));
  auto p = r.person();
  r.update({p});
  ASSERT_EQ(r.posts().size(), 1u) << "a new process forces a snapshot";
  Queue::Task snapshot = r.posts()[0];
  EXPECT_EQ(snapshot.type, types::POST_JSON_EVENT);
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at("type").get<std::string>(), "processes");
  EXPECT_EQ(snapshot.at("data").size(), 1u);
  EXPECT_EQ(snapshot.at("data").at("processes").at(0).at("id").get<std::string>(), p->process_uuid);

  r.update({});
  EXPECT_EQ(r.posts().size(), 1u) << "the interval has not passed";
  r.impl().ongoingData.lastSnapshotTime -= std::chrono::seconds(6);
  r.update({});
  EXPECT_EQ(r.posts().size(), 2u) << "an empty update still runs the check";

  // A lost process the map does not hold is still published.
  auto stranger = r.person();
  r.lost(stranger);
  ASSERT_GE(r.posts().size(), 3u);
  const Queue::Task lost = r.posts()[2];
  EXPECT_EQ(lost.at("type").get<std::string>(), "processes");
  EXPECT_EQ(lost.at("data").at("processes"), stranger->contextualize());
}

TEST(WebhookProjection, ActivitiesOffPublishesOnlyEvents) {
  Rig r;
  auto e = std::make_shared<events::BaseEvent>("crossing", 1000);
  r.event(e);
  EXPECT_TRUE(r.posts().empty()) << "events before the first settings are dropped";
  r.apply(settings(false));
  auto p = r.person();
  r.update({p});
  r.lost(p);
  EXPECT_TRUE(r.posts().empty());
  r.event(e);
  ASSERT_EQ(r.posts().size(), 1u);
  EXPECT_EQ(r.posts()[0].at("type").get<std::string>(), "event");
  EXPECT_EQ(r.posts()[0].at("data"), e->contextualize());
}

TEST(WebhookProjection, UnchangedSettingsKeepOngoingProcesses) {
  Rig r;
  const auto at = r.clock + std::chrono::seconds(1);
  r.applyAt({entryWith(settings(true))}, at);
  r.update({r.person()});
  r.applyAt({entryWith(settings(true))}, at);
  EXPECT_EQ(r.impl().ongoingProcesses.size(), 1u);
  r.clock = at;
  r.apply(settings(true));
  EXPECT_TRUE(r.impl().ongoingProcesses.empty());
}

TEST(WebhookProjection, DropDelays) {
  struct Case {
    uint64_t delay;
    bool droppedAtOnce;
  };
  for (const Case& c : {Case{0, true}, Case{3600000, false}}) {
    SCOPED_TRACE(c.delay);
    Rig r;
    r.apply(settings(true, c.delay));
    r.update({r.person()});
    r.applyAt({}, r.clock += std::chrono::seconds(1));
    EXPECT_EQ(r.impl().dropRequested.load(), c.droppedAtOnce);
    if (c.droppedAtOnce) continue;
    const size_t before = r.posts().size();
    r.update({r.person()});
    EXPECT_GT(r.posts().size(), before) << "still attached before the deadline";
    r.impl().dropDeadline = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.impl().checkForDeferredDrop());
    EXPECT_TRUE(r.impl().ongoingProcesses.empty());
  }
}

}  // namespace webhook_projection_test
