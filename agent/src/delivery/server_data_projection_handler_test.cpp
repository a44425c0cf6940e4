#include "delivery/server_data_projection_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "processes/events.h"
#include "processes/process_base.h"
#include "queue_test_workers.h"

namespace server_data_projection_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
namespace types = QueueBaseTypes::SystemTypes;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;
using Clock = std::chrono::steady_clock;

constexpr const char* kUpdates = "h.update";
constexpr const char* kLost = "h.lost";
constexpr const char* kEvents = "h.event";

// A process whose one document is {"id"}.
class TestProcess : public processes::ProcessBase {
 public:
  TestProcess(std::weak_ptr<unsigned int> counter, const std::string& id)
      : ProcessBase(std::move(counter), id, __ForceExternalUUIDTag{}) {}
  Context contextualize() override {
    Context list;
    list.push_back(Context{{"id", process_uuid}});
    return list;
  }
};

class TestEvent : public events::BaseEvent {
 public:
  explicit TestEvent(std::string name) : BaseEvent("test", 1000), name(std::move(name)) {}
  Context contextualize() override { return Context{{"id", name}}; }
  std::string name;
};

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context entryNamed(const std::string& name, Context settings) {
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = name;
  entry["internal_name"] = "ServerDataProjectionHandler";
  entry["gates"] = arrayOf({gate("in", (name + ".update").c_str(), "process_update"),
                            gate("in", (name + ".lost").c_str(), "process_lost"),
                            gate("in", (name + ".event").c_str(), "event_post")});
  return entry;
}

Context pipelineOf(std::vector<Context> entries) {
  Context relations;
  for (const Context& entry : entries) {
    const std::string name = entry.at("id").get<std::string>();
    relations[name + ".update"] = arrayOf({Context(kUpdates)});
    relations[name + ".lost"] = arrayOf({Context(kLost)});
    relations[name + ".event"] = arrayOf({Context(kEvents)});
  }
  return compiledSettings(std::move(entries), std::move(relations));
}

Context defaults() {
  return Context{{"events", Context{{"enable_activities", true}}},
                 {"ongoings_interval_in_msec", 5000},
                 {"empty_ongoings_interval_in_msec", 45000}};
}

// "activity:a,b" or "event:e" per published task.
std::string describe(const Queue::Task& task) {
  const std::string type = task.at("data_type").get<std::string>();
  if (type == "event") return "event:" + task.at("data").at("id").get<std::string>();
  std::string text = type + ":";
  const Context& list = task.at("data").at("processes");
  EXPECT_TRUE(list.isArray());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ",";
    text += list[static_cast<long>(i)].at("id").get<std::string>();
  }
  return text;
}

// One projection node "platform" on a real queue with a recorder of its
// posts. Until start() the test drives the implementation on its own thread,
// with a clock of its own.
class ProjectionRig {
 public:
  explicit ProjectionRig(Context settings = defaults())
      : rig(pipelineOf({entryNamed("platform", settings)})) {
    ModuleRegistry::getInstance().registerClassicModule<ServerDataProjectionHandler>("");
    recorder = node_testing::addRecorder(rig.queue, {types::POST_BSON_EVENT});
    handler = std::make_shared<ServerDataProjectionHandler>(rig.queue, rig.logger, rig.paths,
                                                            "platform");
    impl().now = [this] { return now; };
    apply(std::move(settings));
  }

  ServerDataProjectionHandlerImpl& impl() { return handler->implementation(); }

  void apply(Context settings) {
    applyAt(pipelineOf({entryNamed("platform", std::move(settings))}),
            settingsTime += std::chrono::seconds(1));
  }
  void applyAt(Context global, Clock::time_point at) {
    auto shared = std::make_shared<const Context>(std::move(global));
    Queue::Task task(node_testing::settingsFetchPayload(shared, at, shared));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onSettingsFetchEvent(queue, task);
  }

  ProcessPointer process(const std::string& id) {
    auto& made = made_[id];
    if (!made) made = std::make_shared<TestProcess>(counter, id);
    return made;
  }
  void update(const std::vector<std::string>& ids) {
    Context list;
    list.reserve(ids.size());
    for (const std::string& id : ids) list.push_back(process(id));
    Queue::Task task;
    task.type = kUpdates;
    task["processes"] = std::move(list);
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onProcessUpdateEvent(task, queue);
  }
  void lost(const std::string& id) {
    Context list;
    list.push_back(process(id));
    Queue::Task task;
    task.type = kLost;
    task["processes"] = std::move(list);
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onProcessLost(task, queue);
  }
  void event(const std::string& id) {
    Queue::Task task;
    task.type = kEvents;
    task["event"] = EventPointer(std::make_shared<TestEvent>(id));
    std::shared_ptr<Queue> queue = rig.queue;
    impl().onEventEvent(task, queue);
  }

  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const Queue::Task& task : recorder->received()) out.push_back(describe(task));
    return out;
  }
  std::vector<std::string> ongoingIds() { return impl().ongoing.ids(); }

  Clock::time_point now = Clock::now();
  Clock::time_point settingsTime = Clock::now();
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<ServerDataProjectionHandler> handler;

 private:
  std::map<std::string, ProcessPointer> made_;
};

// --- The projection, driven step by step ------------------------------------------------

struct Step {
  enum Kind { Update, Lost, Event, Advance, Expire, Settings, SameSettings } kind;
  std::vector<std::string> ids;
  int ms = 0;
  Context settings = Context();
};

Step update(std::vector<std::string> ids) { return {Step::Update, std::move(ids)}; }
Step lost(std::string id) { return {Step::Lost, {std::move(id)}}; }
Step event(std::string id) { return {Step::Event, {std::move(id)}}; }
Step advance(int ms) { return {Step::Advance, {}, ms}; }
// The handler's counter goes: every process made so far counts as not valid.
Step expire() { return {Step::Expire, {}}; }
Step settings(Context s) { return {Step::Settings, {}, 0, std::move(s)}; }
Step sameSettings() { return {Step::SameSettings, {}}; }

struct Case {
  const char* why;
  Context initial;
  std::vector<Step> steps;
  std::vector<std::string> posts;
  std::vector<std::string> ongoing;
};

Context withActivities(bool on) {
  Context s = defaults();
  s["events"]["enable_activities"] = on;
  return s;
}

TEST(ServerDataProjection, PublishesSnapshotsLossesAndEventsAsDue) {
  const Case kCases[] = {
      {"the first update with one process posts a snapshot at once",
       defaults(),
       {update({"a"})},
       {"activity:a"},
       {"a"}},
      {"the first update with none posts an empty snapshot at once",
       defaults(),
       {update({})},
       {"activity:"},
       {}},
      {"known processes within the interval post nothing; at the interval a snapshot",
       defaults(),
       {update({"a"}), advance(4999), update({"a"}), advance(1), update({"a"})},
       {"activity:a", "activity:a"},
       {"a"}},
      {"several new processes give exactly one snapshot",
       defaults(),
       {update({"b", "c", "a"})},
       {"activity:a,b,c"},
       {"a", "b", "c"}},
      {"a new process posts a snapshot 1 ms after the previous one",
       defaults(),
       {update({"a"}), advance(1), update({"a", "b"})},
       {"activity:a", "activity:a,b"},
       {"a", "b"}},
      {"a lost process is posted at once and is absent from the due snapshot after it",
       defaults(),
       {update({"a", "b"}), advance(5000), lost("a")},
       {"activity:a,b", "activity:a", "activity:b"},
       {"b"}},
      {"a lost process within the interval: no snapshot follows until one is due",
       defaults(),
       {update({"a", "b"}), lost("a"), advance(5000), update({"b"})},
       {"activity:a,b", "activity:a", "activity:b"},
       {"b"}},
      {"a lost process no update carried is posted; the empty snapshot follows",
       defaults(),
       {lost("z")},
       {"activity:z", "activity:"},
       {}},
      {"a lost process a settings change removed from the map is still posted",
       defaults(),
       {update({"a"}), settings(defaults()), lost("a")},
       {"activity:a", "activity:a"},
       {}},
      {"activities off: events only, the map still kept",
       withActivities(false),
       {update({"a", "b"}), lost("a"), event("e"), advance(60000), update({"b"})},
       {"event:e"},
       {"b"}},
      {"an expired process leaves the map without a post",
       defaults(),
       {update({"a"}), expire(), advance(5000), update({})},
       {"activity:a"},
       {}},
      {"two events give two tasks whatever the intervals",
       defaults(),
       {event("e1"), event("e2")},
       {"event:e1", "event:e2"},
       {}},
      {"snapshots follow the byte order of the identifiers; one the producer no longer lists "
       "is in the next snapshot, then gone",
       defaults(),
       {update({"c"}), update({"b", "B", "a"})},
       {"activity:c", "activity:B,a,b,c"},
       {"B", "a", "b"}},
      {"settings that are not newer change nothing",
       defaults(),
       {update({"a"}), sameSettings()},
       {"activity:a"},
       {"a"}},
      {"settings without \"events\" keep the flag",
       withActivities(false),
       {settings(Context{{"ongoings_interval_in_msec", 10}}), update({"a"})},
       {},
       {"a"}},
      {"settings without the interval keys keep the intervals",
       Context{{"ongoings_interval_in_msec", 100}},
       {settings(Context{{"events", Context{{"enable_activities", true}}}}), update({"a"}),
        advance(100), update({"a"})},
       {"activity:a", "activity:a"},
       {"a"}},
      {"every applied settings change empties the map",
       defaults(),
       {update({"a"}), settings(defaults()), advance(5000), update({})},
       {"activity:a"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ProjectionRig r(c.initial);
    Context last = c.initial;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Update: r.update(step.ids); break;
        case Step::Lost: r.lost(step.ids[0]); break;
        case Step::Event: r.event(step.ids[0]); break;
        case Step::Advance: r.now += std::chrono::milliseconds(step.ms); break;
        case Step::Expire: r.counter.reset(); break;
        case Step::Settings:
          last = step.settings;
          r.apply(step.settings);
          break;
        case Step::SameSettings:
          r.applyAt(pipelineOf({entryNamed("platform", last)}), r.settingsTime);
          break;
      }
    }
    EXPECT_EQ(r.posts(), c.posts);
    EXPECT_EQ(r.ongoingIds(), c.ongoing);
  }
}

TEST(ServerDataProjection, PostsCarryTheirTypeAndOnlyTheirTwoMembers) {
  ProjectionRig r;
  r.update({"a"});
  r.event("e");
  const auto posts = r.recorder->received();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].type, types::POST_BSON_EVENT);
  EXPECT_EQ(posts[0].size(), 2u);
  EXPECT_EQ(posts[0].at("data").size(), 1u);
  EXPECT_EQ(posts[1].at("data_type").get<std::string>(), "event");
  EXPECT_EQ(posts[1].size(), 2u);
}

TEST(ServerDataProjection, LostTaskWithoutAProcessIsSkippedWithOneWarning) {
  queue_testing::LogCapture log;
  ProjectionRig r;
  r.update({"a"});
  for (Context processes : {Context(), arrayOf({})}) {
    Queue::Task task;
    task.type = kLost;
    if (!processes.empty() || processes.isArray()) task["processes"] = std::move(processes);
    std::shared_ptr<Queue> queue = r.rig.queue;
    r.impl().onProcessLost(task, queue);
  }
  EXPECT_EQ(r.posts(), std::vector<std::string>{"activity:a"});
  EXPECT_EQ(r.ongoingIds(), std::vector<std::string>{"a"});
  EXPECT_EQ(log.matching("process_lost task without a process").size(), 2u);
}

TEST(ServerDataProjection, NodeRemovedFromTheSettingsIsMarkedForDropping) {
  ProjectionRig r;
  EXPECT_FALSE(r.impl().dropRequested.load());
  r.applyAt(pipelineOf({entryNamed("other", defaults())}), r.settingsTime += std::chrono::seconds(1));
  EXPECT_TRUE(r.impl().dropRequested.load());
}

// --- The frame on a real queue ----------------------------------------------------------

TEST(ServerDataProjectionFrame, BadElementGivesOneFatalLineAndOneErrorThenGoesOn) {
  queue_testing::LogCapture log;
  ProjectionRig r;
  r.rig.queue->addWorker(r.handler);

  Queue::Task bad;
  bad.type = kUpdates;
  bad["processes"] = arrayOf({Context(5)});
  r.handler->pushTask(std::move(bad));
  ASSERT_TRUE(r.rig.waitForErrors(1));

  Queue::Task next;
  next.type = kEvents;
  next["event"] = EventPointer(std::make_shared<TestEvent>("after"));
  r.handler->pushTask(std::move(next));
  ASSERT_TRUE(r.recorder->waitForCount(1));
  EXPECT_EQ(r.posts(), std::vector<std::string>{"event:after"});
  EXPECT_EQ(log.matching("*ServerDataProjectionHandler* workerThreadFunc exception: ").size(), 1u);
  EXPECT_EQ(r.rig.errorTexts().size(), 1u);
}

// A node that cannot keep up: its inbox passes the report size three times
// within the hold-off, which raises one global interruption.
TEST(ServerDataProjectionFrame, AnOverflowingInboxRaisesOneGlobalInterruption) {
  ProjectionRig r;
  auto interruptions = node_testing::addRecorder(r.rig.queue, {types::GLOBAL_INTERRUPTION_EVENT});
  for (int i = 0; i < 320; ++i) {
    Queue::Task task;
    task.type = kUpdates;
    r.handler->pushTask(std::move(task));
  }
  ASSERT_EQ(interruptions->receivedCount(), 1u);
  EXPECT_TRUE(interruptions->received()[0].at("terminate_all").get<bool>());
  EXPECT_TRUE(r.posts().empty());
}

TEST(ServerDataProjectionFrame, TwoNodesKeepSeparateState) {
  const Context global = pipelineOf({entryNamed("p1", withActivities(true)),
                                     entryNamed("p2", withActivities(false))});
  node_testing::PipelineRig rig(global);
  ModuleRegistry::getInstance().registerClassicModule<ServerDataProjectionHandler>("");
  auto recorder = node_testing::addRecorder(rig.queue, {types::POST_BSON_EVENT});
  auto first = std::make_shared<ServerDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "p1");
  auto second = std::make_shared<ServerDataProjectionHandler>(rig.queue, rig.logger, rig.paths, "p2");
  EXPECT_EQ(first->getWorkerName(), "ServerDataProjectionHandler@p1");
  EXPECT_EQ(second->getWorkerName(), "ServerDataProjectionHandler@p2");
  auto shared = std::make_shared<const Context>(global);
  for (auto* node : {first.get(), second.get()}) {
    Queue::Task task(node_testing::settingsFetchPayload(shared, Clock::now(), shared));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    node->implementation().onSettingsFetchEvent(queue, task);
  }
  EXPECT_TRUE(first->implementation().enableActivities.load());
  EXPECT_FALSE(second->implementation().enableActivities.load());

  auto counter = std::make_shared<unsigned int>(0);
  Queue::Task task;
  task.type = kUpdates;
  task["processes"] = arrayOf({Context(ProcessPointer(std::make_shared<TestProcess>(counter, "a")))});
  std::shared_ptr<Queue> queue = rig.queue;
  Queue::Task copy = task;
  first->implementation().onProcessUpdateEvent(task, queue);
  second->implementation().onProcessUpdateEvent(copy, queue);
  EXPECT_EQ(recorder->receivedCount(), 1u);
  EXPECT_EQ(first->implementation().ongoing.size(), 1u);
  EXPECT_EQ(second->implementation().ongoing.size(), 1u);
  EXPECT_EQ(first->implementation().gateTrackers.count("process_update"), 1u);
}

}  // namespace server_data_projection_test
