// The events filter, processes filter and aggregation nodes on a real queue:
// tasks go straight into the node's inbox after a settings broadcast, so
// they are handled after the settings; what the node sends is recorded from
// the queue.
#include "nodes/event_nodes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "logger.h"
#include "node_test_workers.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace event_nodes_test {

using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::events::ExplicitProcessLink;
using vud::data::events::IdentificationEvent;
using vud::data::events::RoiCrossingEvent;
using vud::data::processes::HumanProcess;
using vud::data::processes::ObjectProcess;
using vud::data::processes::ProcessBase;
using Clock = std::chrono::steady_clock;
namespace system_types = QueueBaseTypes::SystemTypes;

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// One node of a kind, fed by hand, with a recorder of its outputs and of
// error tasks. Input link L accepts the task type "in." + L; output link L
// publishes under "out." + L.
class NodeBench {
 public:
  // `initial` is the node's entry in the settings the node asks for at
  // start; a later settle() may reach it first, then `initial` is skipped.
  NodeBench(GenericHandlerConstructor description, std::vector<std::string> inputs,
            std::vector<std::string> outputs, const char* initial = "{}")
      : logger(queue_testing::makeTestLogger(logDir)),
        queue(std::make_shared<Queue>(logger, 1)),
        paths(std::make_shared<ConfigurationPath>(workspace.path())),
        inputs(std::move(inputs)),
        outputs(std::move(outputs)) {
    paths->setPaths();
    std::vector<std::string> types = {system_types::ERROR_EVENT};
    for (const std::string& link : this->outputs) types.push_back("out." + link);
    recorder = node_testing::addRecorder(queue, types);
    recorder->onStored = [this](const std::string&) { stored.signal(); };
    description.nodeDescription["node_identifier"] = "node";
    node = description.makeHandler(queue, logger, paths);
    version = Clock::now();
    answerer = node_testing::addSettingsAnswerer(
        queue,
        node_testing::settingsFetchPayload(global(JSONSerializer::deserialize(initial)), version));
    queue->addWorker(node);
  }
  ~NodeBench() { queue->purgeQueueRuntime(); }

  // The whole settings with `own` as the node's entry (plus id and gates).
  std::shared_ptr<const Context> global(Context own) {
    Context gates({});
    Context relations;
    for (const std::string& link : inputs) {
      gates.push_back(gate("in", "g.in." + link, link));
      relations["g.in." + link] = arrayOf({Context("in." + link)});
    }
    for (const std::string& link : outputs) gates.push_back(gate("out", "out." + link, link));
    if (own.empty()) own = Context{{"id", "node"}};
    own["id"] = "node";
    own["gates"] = std::move(gates);
    return std::make_shared<const Context>(
        Context{{"log_params", Context{{"traces", Context{{"enabled", false}}}}},
                {"system", Context{{"pipelines", arrayOf({own})}, {"relations", relations}}}});
  }

  // Broadcasts the node's new settings; tasks pushed afterwards see them.
  void settle(const char* ownJson) {
    version += std::chrono::seconds(1);
    auto whole = global(JSONSerializer::deserialize(ownJson));
    node_testing::broadcastSettings(*queue, whole, version, whole);
  }

  void push(const std::string& link, Context payload) {
    Queue::Task task(std::move(payload));
    task.type = "in." + link;
    node->pushTask(std::move(task));
  }

  std::vector<Queue::Task> sent(const std::string& link) const {
    std::vector<Queue::Task> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == "out." + link) out.push_back(std::move(task));
    return out;
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == system_types::ERROR_EVENT)
        out.push_back(task["error"]["msg"].get<std::string>());
    return out;
  }

  // A marker that passes every node of this file: waiting for it means every
  // task pushed before was handled.
  bool waitForCount(std::size_t count) { return stored.waitFor(count); }

  vud::testing::TempDir logDir;
  vud::testing::TempDir workspace;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ConfigurationPath> paths;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  node_testing::EventCounter stored;
  std::shared_ptr<QueueWorkerBase> node;
  std::shared_ptr<node_testing::SettingsAnsweringWorker> answerer;
  Clock::time_point version;
};

std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);

std::shared_ptr<BaseEvent> roiEvent(const std::string& region, const std::string& direction,
                                    uint64_t time) {
  Context data;
  data["direction"] = direction;
  const cv::Mat m;
  return std::make_shared<RoiCrossingEvent>(std::move(data), m, m, Context(),
                                            Context{0.0, 0.0, 0.5, 0.5}, time, "s",
                                            std::vector<ExplicitProcessLink>{}, "id", region);
}

std::shared_ptr<BaseEvent> idEvent(const std::string& objectId, uint64_t time) {
  Context match;
  const cv::Mat m;
  return std::make_shared<IdentificationEvent>(match, m, m, Context(), time, "s", "h", "f",
                                               objectId, "");
}

Context eventTask(std::shared_ptr<BaseEvent> event) {
  Context task;
  task["event"] = std::move(event);
  task["stream_uuid"] = "stream-1";
  return task;
}

Context processTask(std::vector<std::shared_ptr<ProcessBase>> processes,
                    const std::string& stream = "stream-1") {
  Context task;
  Context list({});
  for (auto& p : processes) list.push_back(std::move(p));
  task["processes"] = std::move(list);
  task["stream_uuid"] = stream;
  task["triggered_by"] = "handler";
  return task;
}

// A task with "stream_uuid" alone (a braced single pair would read as an
// array).
Context streamOnly(const std::string& stream) {
  Context task;
  task["stream_uuid"] = stream;
  return task;
}

std::shared_ptr<BaseEvent> eventOf(const Queue::Task& task) {
  return task.at("event").as<std::shared_ptr<BaseEvent>>();
}

class EventsFilterNode : public ::testing::Test {
 protected:
  NodeBench bench{getEventsFilterNodeConstructor(),
                  {"event_in", "process_lost"},
                  {"event_post"},
                  R"({"face_events": {}, "region_events": {}})"};
};

constexpr const char* kChain = R"({
  "face_events": {"identification": {"enable": true,
                  "same_human_identification_cooldown_interval": 10000}},
  "region_events": {"roi_crossing": {"enable_in": false, "cooldown": 1000}}})";

TEST_F(EventsFilterNode, ChainFromTheSettings) {
  bench.settle(kChain);
  auto human = std::make_shared<HumanProcess>(counter, 50000, "s", "n");
  human->finalized = true;
  auto object = std::make_shared<ObjectProcess>(counter, 50000, "s", "n", "car");
  bench.push("process_lost", processTask({object}));
  bench.push("process_lost", processTask({human, object}));
  bench.push("process_lost", processTask({object, human}));
  const std::vector<std::shared_ptr<BaseEvent>> events = {
      roiEvent("Door", "in", 0),     // direction filter
      roiEvent("Door", "out", 0),    // passes
      roiEvent("Door", "out", 500),  // region cooldown
      idEvent(human->id, 55000),     // same person
      idEvent("someone", 55000),     // passes
  };
  for (const auto& e : events) bench.push("event_in", eventTask(e));
  bench.push("event_in", eventTask(roiEvent("Marker", "out", 0)));
  ASSERT_TRUE(bench.waitForCount(3));
  const auto sent = bench.sent("event_post");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(eventOf(sent[0]), events[1]);
  EXPECT_EQ(eventOf(sent[1]), events[4]);
  EXPECT_EQ(sent[1].at("stream_uuid").get<std::string>(), "stream-1");
  EXPECT_TRUE(bench.errors().empty());
}

// The sample workspace's defaults: a pipeline entry without settings of its
// own gets a chain that passes every kind of event once.
std::string sampleDefaults(const std::string& kind) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") +
                     "/scripts/sample_workspace/modules_settings/" + kind + ".json");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(EventsFilterNode, SampleDefaultsPassEveryKind) {
  const std::string defaults = sampleDefaults("EventsFilter");
  ASSERT_FALSE(defaults.empty()) << "no defaults document; VUD_SOURCE_DIR unset?";
  bench.settle(defaults.c_str());
  const std::vector<std::shared_ptr<BaseEvent>> events = {
      roiEvent("Door", "in", 0), roiEvent("Door", "out", 1), idEvent("someone", 2)};
  for (const auto& e : events) bench.push("event_in", eventTask(e));
  ASSERT_TRUE(bench.waitForCount(3));
  EXPECT_EQ(bench.sent("event_post").size(), 3u);
  EXPECT_TRUE(bench.errors().empty());
}

TEST_F(EventsFilterNode, OnlyTheFirstLostProcessCounts) {
  bench.settle(kChain);
  auto human = std::make_shared<HumanProcess>(counter, 50000, "s", "n");
  human->finalized = true;
  auto object = std::make_shared<ObjectProcess>(counter, 50000, "s", "n", "car");
  bench.push("process_lost", processTask({object, human}));
  bench.push("event_in", eventTask(idEvent(human->id, 51000)));
  ASSERT_TRUE(bench.waitForCount(1));
  EXPECT_EQ(bench.sent("event_post").size(), 1u) << "the person came second and was not taken";
}

TEST_F(EventsFilterNode, EventLockHeldWhileTheFiltersRun) {
  bench.settle(R"({"face_events": {}, "region_events": {}})");
  auto event = idEvent("p", 0);
  auto lock = event->getLocker();
  bench.push("event_in", eventTask(event));
  bench.push("event_in", eventTask(roiEvent("Marker", "out", 0)));
  // Nothing can pass the locked event; once it is released both arrive, in
  // order.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bench.sent("event_post").size(), 0u);
  lock.unlock();
  ASSERT_TRUE(bench.waitForCount(2));
  EXPECT_EQ(eventOf(bench.sent("event_post")[0]), event);
}

TEST_F(EventsFilterNode, BrokenSettingsKeepTheOldChainWhole) {
  bench.settle(R"({"face_events": {"identification": {"enable": true,
                   "same_human_identification_cooldown_interval": 10000}},
                   "region_events": {}})");
  auto human = std::make_shared<HumanProcess>(counter, 50000, "s", "n");
  human->finalized = true;
  // Only "identification": the same-person filter works from it alone.
  bench.push("process_lost", processTask({human}));
  bench.push("event_in", eventTask(idEvent(human->id, 51000)));
  // Settings whose enable filter cannot be built: the old chain stays.
  bench.settle(R"({"face_events": {"identification": {}}})");
  bench.push("event_in", eventTask(idEvent(human->id, 52000)));
  bench.push("event_in", eventTask(idEvent("marker", 52000)));
  ASSERT_TRUE(bench.waitForCount(2));
  const auto sent = bench.sent("event_post");
  ASSERT_EQ(sent.size(), 1u) << "both events about the lost person dropped";
  const auto errors = bench.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("map::at"), std::string::npos) << errors[0];
}

TEST_F(EventsFilterNode, EmptyPointersAreSkipped) {
  bench.settle(kChain);
  bench.push("event_in", eventTask(nullptr));
  bench.push("process_lost", processTask({nullptr}));
  bench.push("process_lost", streamOnly("s"));
  bench.push("event_in", eventTask(roiEvent("Marker", "out", 0)));
  ASSERT_TRUE(bench.waitForCount(1));
  EXPECT_EQ(bench.sent("event_post").size(), 1u);
  EXPECT_TRUE(bench.errors().empty());
}

class ProcessesFilterNode : public ::testing::Test {
 protected:
  NodeBench bench{getProcessesFilterNodeConstructor(),
                  {"process_update_in", "process_lost_in"},
                  {"process_update_out", "process_lost_out"}};
};

TEST_F(ProcessesFilterNode, SwitchFollowsTheSettings) {
  auto object = std::make_shared<ObjectProcess>(counter, 1, "s", "n", "car");
  bench.settle("{}");
  bench.push("process_update_in", processTask({object}));
  bench.push("process_lost_in", processTask({object}));
  bench.settle(R"({"enable_activities": true})");
  bench.push("process_update_in", processTask({object}, "A"));
  bench.push("process_lost_in", streamOnly("B"));
  ASSERT_TRUE(bench.waitForCount(2));
  const auto updates = bench.sent("process_update_out");
  const auto losses = bench.sent("process_lost_out");
  ASSERT_EQ(updates.size(), 1u) << "nothing passed without the switch";
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(static_cast<const Context&>(updates[0]), processTask({object}, "A")) << "untouched";
  EXPECT_EQ(static_cast<const Context&>(losses[0]), streamOnly("B"));

  bench.settle(R"({"enable_activities": 1})");
  ASSERT_TRUE(bench.waitForCount(3));
  ASSERT_EQ(bench.errors().size(), 1u);
  EXPECT_NE(bench.errors()[0].find("Context type mismatch"), std::string::npos);
  bench.push("process_update_in", processTask({object}));
  ASSERT_TRUE(bench.waitForCount(4)) << "the switch stayed on";
}

class AggregationNode : public ::testing::Test {
 protected:
  NodeBench bench{getAggregationProcessHandlerConstructor(),
                  {"process_update", "process_lost"},
                  {"process_update_aggregated", "send_process_lost"}};

  std::shared_ptr<ProcessBase> process(const std::string& uuid) {
    auto p = std::make_shared<ObjectProcess>(counter, 1, "s", "n", "car");
    p->process_uuid = uuid;
    return p;
  }
  static std::vector<std::string> uuids(const Queue::Task& task) {
    std::vector<std::string> out;
    for (const Context& item : task.at("processes"))
      out.push_back(item.as<std::shared_ptr<ProcessBase>>()->process_uuid);
    return out;
  }
};

TEST_F(AggregationNode, RunningListByUuid) {
  bench.settle("{}");
  auto a = process("a-1");
  auto b = process("b-2");
  auto c = process("c-3");
  auto a2 = process("a-1");
  bench.push("process_update", processTask({b, a}));
  bench.push("process_lost", processTask({a}));
  bench.push("process_update", processTask({c}, "stream-2"));
  bench.push("process_update", processTask({a2, a2}, "stream-3"));
  Context bare = streamOnly("stream-4");
  bench.push("process_update", bare);
  bench.push("process_lost", processTask({process("unknown")}));
  ASSERT_TRUE(bench.waitForCount(6));
  const auto updates = bench.sent("process_update_aggregated");
  ASSERT_EQ(updates.size(), 4u);
  using L = std::vector<std::string>;
  EXPECT_EQ(uuids(updates[0]), (L{"a-1", "b-2"}));
  EXPECT_EQ(uuids(updates[1]), (L{"b-2", "c-3"}));
  EXPECT_EQ(uuids(updates[2]), (L{"a-1", "b-2", "c-3"}));
  EXPECT_EQ(updates[2].at("processes")[0].as<std::shared_ptr<ProcessBase>>(), a2)
      << "the later record";
  EXPECT_EQ(updates[3].at("stream_uuid").get<std::string>(), "stream-4");
  EXPECT_EQ(updates[3].at("triggered_by").get<std::string>(), "");
  EXPECT_EQ(uuids(updates[3]), (L{"a-1", "b-2", "c-3"}));
  const auto losses = bench.sent("send_process_lost");
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(uuids(losses[1]), (L{"unknown"}));

  bench.settle("{}");
  bench.push("process_update", processTask({c}));
  ASSERT_TRUE(bench.waitForCount(7));
  EXPECT_EQ(uuids(bench.sent("process_update_aggregated")[4]), (L{"c-3"})) << "emptied by settings";
}

TEST_F(AggregationNode, EmptyPointersSkipTheUpdateButLossesPass) {
  bench.settle("{}");
  auto a = process("a-1");
  bench.push("process_update", processTask({a}));
  bench.push("process_update", processTask({process("b-2"), nullptr}));
  bench.push("process_lost", processTask({a, nullptr}));
  bench.push("process_update", processTask({}));
  ASSERT_TRUE(bench.waitForCount(3));
  const auto updates = bench.sent("process_update_aggregated");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(uuids(updates[1]), std::vector<std::string>{"a-1"}) << "nothing of either task taken";
  EXPECT_EQ(bench.sent("send_process_lost").size(), 1u);
  EXPECT_TRUE(bench.errors().empty());
}

}  // namespace event_nodes_test
