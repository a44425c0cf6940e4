#include "pipeline/generic_handler_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/camera_handler_locker.h"
#include "configuration_path.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace generic_handler_base_test {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using Clock = std::chrono::steady_clock;
namespace system_types = QueueBaseTypes::SystemTypes;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const std::string kInject = "node_test.inject";
const std::string kFail = "node_test.fail";

// Called whenever a scaler block is made; set by the test that needs it.
std::function<void()> scalerCreated;

// value * factor + offset, from the node's (merged) settings.
class NodeTestScaler : public vud::modules::ProcessingBlock {
 public:
  explicit NodeTestScaler(const Context& settings)
      : factor(settings.get_as<long>("factor", 1)), offset(settings.get_as<long>("offset", 0)) {
    if (scalerCreated) scalerCreated();
  }
  void operator()(Context& data) override {
    data["value"] = data["value"].get_as<long>() * factor + offset;
  }
  Context getBlockInfo() override {
    return Context{{"id", "scaler-1"}, {"type", "NodeTestScaler"}, {"modification", "test"},
                   {"version", "1"}, {"config", Context{{"factor", factor}}}};
  }

  long factor;
  long offset;
};

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// The source sends what it is given through "g-src"; the scaler listens on
// "g-wrk-in" (fed by "g-src") and answers on "g-wrk-out".
std::shared_ptr<const Context> pipeline(bool withScaler) {
  Context source{{"id", "src"},
                 {"internal_name", "NodeTest.Source"},
                 {"gates", node_testing::arrayOf({gate("out", "g-src", "out")})}};
  Context scaler{{"id", "wrk"},
                 {"internal_name", "NodeTestScaler"},
                 {"factor", 3L},
                 {"gates", Context{gate("in", "g-wrk-in", "operator()"),
                                   gate("out", "g-wrk-out", "operator()")}}};
  Context pipelines =
      withScaler ? node_testing::arrayOf({source, scaler}) : node_testing::arrayOf({source});
  return std::make_shared<const Context>(Context{
      {"log_params", Context{{"traces", Context{{"enabled", false}}}}},
      {"system", Context{{"pipelines", std::move(pipelines)},
                         {"relations", Context{{"g-wrk-in", node_testing::arrayOf({"g-src"})}}}}}});
}

struct SourceEvents {
  node_testing::EventCounter fetched;
  Context lastSettings;
};

GenericHandlerConstructor sourceKind(const std::shared_ptr<SourceEvents>& events) {
  GenericHandlerConstructor source("NodeTest.Source");
  source
      .addSystemTaskHandler(
          kInject,
          [](Queue::Task& task, std::shared_ptr<Queue>&, Helper& helper) {
            Context data = std::move(static_cast<Context&>(task));
            helper.callOutputFunctor("out", data);
          },
          GenericHandlerConstructor::TaskFilter{})
      .addSystemTaskHandler(
          kFail,
          [](Queue::Task&, std::shared_ptr<Queue>&, Helper&) {
            throw std::runtime_error("boom");
          },
          GenericHandlerConstructor::TaskFilter{})
      .addOutputHandler(
          "out", content::FRAME,
          [](Context& data, Helper&) { return Queue::Task(std::move(data)); }, true)
      .addSettingsFetchHandler([events](const Context& settings, std::shared_ptr<Queue>&,
                                        Helper&, GenericHandlerConstructor::ProcessingBlockConstructor&) {
        events->lastSettings = settings;
        events->fetched.signal();
      });
  return source;
}

GenericHandlerConstructor scalerKind(const std::shared_ptr<node_testing::EventCounter>& destroyed) {
  return GenericHandlerConstructor::make<NodeTestScaler>("", content::FRAME, content::DETECTION,
                                                         false)
      .addOnDestroyExecutor(
          [destroyed](std::shared_ptr<Queue>&, Helper&) { destroyed->signal(); });
}

class GenericNodes : public ::testing::Test {
 protected:
  GenericNodes()
      : logger(queue_testing::makeTestLogger(logDir)),
        queue(std::make_shared<Queue>(logger, 1)),
        paths(std::make_shared<ConfigurationPath>(workspace.path())) {
    paths->setPaths();
    const std::vector<std::string> types = {"g-wrk-out", system_types::CAMERA_LOCK_EVENT,
                                            system_types::CAMERA_UNLOCK_EVENT,
                                            system_types::DUMP_PROCESSING_TRACE_EVENT,
                                            system_types::ERROR_EVENT};
    for (const std::string& type : types) counters[type];
    recorder = std::make_shared<queue_testing::RecordingWorker>(queue, "recorder", types);
    recorder->onStored = [this](const std::string& type) { counters.at(type).signal(); };
    queue->addWorker(recorder);
  }
  ~GenericNodes() override {
    queue->purgeQueueRuntime();
    scalerCreated = nullptr;
  }

  std::vector<Queue::Task> received(const std::string& type) {
    std::vector<Queue::Task> result;
    for (Queue::Task& task : recorder->received()) {
      if (task.type == type) result.push_back(std::move(task));
    }
    return result;
  }

  void inject(long value) {
    Queue::Task task;
    task.type = kInject;
    task["value"] = value;
    task["stream_uuid"] = "cam-1";
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  std::shared_ptr<QueueWorkerBase> spawn(const std::string& kind, const std::string& id) {
    ModuleRegistry::CreateFunction create = ModuleRegistry::getInstance().getCreateFunction(kind);
    std::shared_ptr<QueueWorkerBase> node = create(queue, logger, paths, id);
    queue->addWorker(node);
    return node;
  }

  vud::testing::TempDir logDir;
  vud::testing::TempDir workspace;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ConfigurationPath> paths;
  std::map<std::string, node_testing::EventCounter> counters;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

TEST_F(GenericNodes, PassATaskEndToEnd) {
  // Kinds come from the registry, with the scaler's defaults file.
  std::filesystem::create_directories(paths->modulesSettingsDir);
  std::ofstream(paths->modulesSettingsDir + "/NodeTestScaler.json") << R"({"factor": 2, "offset": 1})";
  auto sourceEvents = std::make_shared<SourceEvents>();
  auto scalerDestroyed = std::make_shared<node_testing::EventCounter>();
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(sourceKind(sourceEvents), paths->modulesSettingsDir);
  registry.registerModule(scalerKind(scalerDestroyed), paths->modulesSettingsDir);

  // The block is made between exactly one camera lock and its unlock.
  std::vector<std::pair<std::size_t, std::size_t>> locksAtCreation;
  scalerCreated = [this, &locksAtCreation] {
    locksAtCreation.emplace_back(received(system_types::CAMERA_LOCK_EVENT).size(),
                                 received(system_types::CAMERA_UNLOCK_EVENT).size());
  };

  const Clock::time_point firstUpdate = Clock::now();
  auto answerer =
      node_testing::addSettingsAnswerer(queue, node_testing::settingsFetchPayload(pipeline(true), firstUpdate));
  std::shared_ptr<QueueWorkerBase> source = spawn("NodeTest.Source", "src");
  std::weak_ptr<QueueWorkerBase> scaler = spawn("NodeTestScaler", "wrk");

  ASSERT_TRUE(sourceEvents->fetched.waitFor(1));
  ASSERT_TRUE(counters[system_types::CAMERA_UNLOCK_EVENT].waitFor(1));
  EXPECT_EQ(answerer->requestCount(), 2u);
  EXPECT_EQ(sourceEvents->lastSettings["id"].get<std::string>(), "src");
  ASSERT_EQ(locksAtCreation.size(), 1u);
  EXPECT_EQ(locksAtCreation[0], std::make_pair(std::size_t{1}, std::size_t{0}));
  auto lock = received(system_types::CAMERA_LOCK_EVENT);
  auto unlock = received(system_types::CAMERA_UNLOCK_EVENT);
  ASSERT_EQ(lock.size(), 1u);
  ASSERT_EQ(unlock.size(), 1u);
  EXPECT_EQ(CameraLocker::PseudoLocker::__getIndex(lock[0]),
            CameraLocker::PseudoLocker::__getIndex(unlock[0]));

  // One task through both nodes: the scaler's settings are its entry over
  // its defaults (factor 3 from the entry, offset 1 from the file).
  const auto sentAt = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  inject(5);
  ASSERT_TRUE(counters["g-wrk-out"].waitFor(1));
  auto results = received("g-wrk-out");
  EXPECT_EQ(results[0]["value"].get<long>(), 16);
  EXPECT_EQ(results[0]["stream_uuid"].get<std::string>(), "cam-1");

  // The source's output link traces: one processing trace per send.
  ASSERT_TRUE(counters[system_types::DUMP_PROCESSING_TRACE_EVENT].waitFor(1));
  Queue::Task trace = received(system_types::DUMP_PROCESSING_TRACE_EVENT)[0];
  EXPECT_EQ(trace["stream_uuid"].get<std::string>(), "cam-1");
  const Queue::Task& traced = trace["traced_task"].as<Queue::Task>();
  EXPECT_EQ(traced.type, "g-src");
  EXPECT_EQ(traced.at("value").get<long>(), 5);
  // The step began when the source took the task, not at the epoch.
  EXPECT_GE(traced.at("begin_timestamp").get<uint64_t>(), sentAt);
  EXPECT_LE(traced.at("begin_timestamp").get<uint64_t>(),
            traced.at("complete_timestamp").get<uint64_t>());
  const Context& blockInfo = traced.at("block_info");
  EXPECT_EQ(blockInfo.at("type").get<std::string>(), "NodeTest.Source");
  EXPECT_EQ(blockInfo.at("modification").get<std::string>(), "TALO Agent");
  EXPECT_EQ(blockInfo.at("version").get<std::string>().rfind("agent-v", 0), 0u);
  EXPECT_EQ(blockInfo.at("id").get<std::string>().size(), 36u);

  // A failing functor is logged and reported; later tasks still run.
  Queue::Task fail;
  fail.type = kFail;
  queue->addTask(std::move(fail), Queue::SYNCHRONOUS);
  ASSERT_TRUE(counters[system_types::ERROR_EVENT].waitFor(1));
  EXPECT_EQ(received(system_types::ERROR_EVENT)[0]["error"]["msg"].get<std::string>(), "boom");
  auto fatal = capture.matching("workerThreadFunc exception: boom");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].message, "*GenericHandler@'NodeTest.Source'* workerThreadFunc exception: boom");
  EXPECT_EQ(fatal[0].severity, static_cast<int>(boost::log::trivial::fatal));
  inject(7);
  ASSERT_TRUE(counters["g-wrk-out"].waitFor(2));
  EXPECT_EQ(received("g-wrk-out")[1]["value"].get<long>(), 22);

  // The scaler's entry vanishes: it leaves and is destroyed; the source's
  // own settings did not change, so it is not called again.
  auto diff = std::make_shared<const Context>(Context{{"system", Context{{"relations", 1}}}});
  node_testing::broadcastSettings(*queue, pipeline(false), firstUpdate + std::chrono::seconds(1),
                                  diff);
  ASSERT_TRUE(scalerDestroyed->waitFor(1));
  inject(9);
  ASSERT_TRUE(counters[system_types::DUMP_PROCESSING_TRACE_EVENT].waitFor(3));
  EXPECT_EQ(received("g-wrk-out").size(), 2u) << "nobody listens on g-src any more";
  EXPECT_EQ(sourceEvents->fetched.count(), 1u);
  EXPECT_EQ(counters[system_types::ERROR_EVENT].count(), 1u);
}

// A node built straight from its description, given node identifier "solo".
std::shared_ptr<QueueWorkerBase> makeSolo(GenericHandlerConstructor description,
                                          const std::shared_ptr<Queue>& queue,
                                          std::shared_ptr<Logger> logger,
                                          std::shared_ptr<ConfigurationPath> paths) {
  description.nodeDescription["node_identifier"] = "solo";
  return description.makeHandler(queue, logger, paths);
}

std::shared_ptr<const Context> soloSettings(bool traces) {
  Context solo{{"id", "solo"},
               {"gates", node_testing::arrayOf({gate("out", "g-solo-1", "first"),
                                                gate("out", "g-solo-2", "second")})}};
  return std::make_shared<const Context>(
      Context{{"log_params", Context{{"traces", Context{{"enabled", traces}}}}},
              {"system", Context{{"pipelines", node_testing::arrayOf({solo})},
                                 {"relations", Context{{"unused", 1}}}}}});
}

TEST_F(GenericNodes, RegularHandlersRunEveryTurnInOrder) {
  auto order = std::make_shared<std::vector<int>>();
  auto mutex = std::make_shared<std::mutex>();
  auto turns = std::make_shared<node_testing::EventCounter>();
  GenericHandlerConstructor description("NodeTest.Regular");
  description.setRegularHandlersMaxWorkPeriod(5);
  for (int id : {1, 2}) {
    description.addRegularHandler([=](std::shared_ptr<Queue>&, Helper&) {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        order->push_back(id);
      }
      if (id == 2) turns->signal();
    });
  }
  auto node = makeSolo(description, queue, logger, paths);
  node_testing::addSettingsAnswerer(queue, node_testing::settingsFetchPayload(soloSettings(false), Clock::now()));
  queue->addWorker(node);
  // Idle turns end by the inbox wait; a task of no handled type is
  // consumed and the turn's periodic work still runs.
  ASSERT_TRUE(turns->waitFor(3));
  Queue::Task stray;
  stray.type = "node_test.unhandled";
  node->pushTask(std::move(stray));
  ASSERT_TRUE(turns->waitFor(6));
  std::lock_guard<std::mutex> lock(*mutex);
  for (std::size_t i = 0; i + 1 < order->size(); i += 2) {
    EXPECT_EQ((*order)[i], 1);
    EXPECT_EQ((*order)[i + 1], 2);
  }
}

TEST_F(GenericNodes, TracedHandlerRuns) {
  const Context payload = node_testing::settingsFetchPayload(soloSettings(true), Clock::now());
  auto configured = std::make_shared<node_testing::EventCounter>();
  auto failed = std::make_shared<node_testing::EventCounter>();
  auto toTask = [](Context& data, Helper&) { return Queue::Task(std::move(data)); };
  GenericHandlerConstructor description("NodeTest.Traced");
  description.addOutputHandler("first", content::FRAME, toTask, false)
      .addOutputHandler("second", content::FRAME, toTask, false)
      .addSystemTaskHandler(
          "node_test.traced",
          [](Queue::Task& task, std::shared_ptr<Queue>&, Helper& helper) {
            if (task.get<bool>("fail", false)) throw std::runtime_error("traced failure");
            Context one{{"n", 1}, {"stream_uuid", "cam-7"}};
            Context two{{"n", 2}};
            helper.callOutputFunctor("first", one);
            helper.callOutputFunctor("second", two);
          },
          GenericHandlerConstructor::TaskFilter{})
      .addSystemTaskHandler(
          "node_test.untraced",
          [](Queue::Task&, std::shared_ptr<Queue>&, Helper& helper) {
            Queue::Task task;
            task.type = "g-solo-1";
            task["n"] = 3;
            helper.resendTask(std::move(task));
          },
          GenericHandlerConstructor::TaskFilter{})
      .addSettingsFetchHandler([configured](const Context&, std::shared_ptr<Queue>&, Helper&,
                                            GenericHandlerConstructor::ProcessingBlockConstructor&) {
        configured->signal();
      });
  // Handler runs are traced only for entries marked so (no builder call
  // marks one).
  description.nodeDescription["system_task_handlers"][0]["task_tracing"] = true;
  auto recorderOfSends = node_testing::addRecorder(queue, {"g-solo-1", "g-solo-2"});
  node_testing::addSettingsAnswerer(queue, payload);
  queue->addWorker(makeSolo(description, queue, logger, paths));
  ASSERT_TRUE(configured->waitFor(1));

  const auto before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  auto publish = [this](const std::string& type, bool fail) {
    Queue::Task task;
    task.type = type;
    task["fail"] = fail;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  };
  publish("node_test.traced", false);
  ASSERT_TRUE(counters[system_types::DUMP_PROCESSING_TRACE_EVENT].waitFor(1));
  ASSERT_TRUE(recorderOfSends->waitForCount(2));
  // A failing traced run, then an untraced one: its resend carries no trace.
  publish("node_test.traced", true);
  ASSERT_TRUE(counters[system_types::ERROR_EVENT].waitFor(1));
  publish("node_test.untraced", false);
  ASSERT_TRUE(recorderOfSends->waitForCount(3));
  publish("node_test.traced", false);
  ASSERT_TRUE(counters[system_types::DUMP_PROCESSING_TRACE_EVENT].waitFor(2));

  auto traces = received(system_types::DUMP_PROCESSING_TRACE_EVENT);
  ASSERT_EQ(traces.size(), 2u) << "one per traced run: its first send only";
  const Queue::Task& traced = traces[0]["traced_task"].as<Queue::Task>();
  EXPECT_EQ(traced.type, "g-solo-1");
  EXPECT_EQ(traces[0]["stream_uuid"].get<std::string>(), "cam-7");
  EXPECT_GE(traced.at("begin_timestamp").get<uint64_t>(), before);
  EXPECT_LE(traced.at("begin_timestamp").get<uint64_t>(),
            traced.at("complete_timestamp").get<uint64_t>());
  EXPECT_EQ(received(system_types::ERROR_EVENT)[0]["error"]["msg"].get<std::string>(),
            "traced failure");
}

TEST_F(GenericNodes, DropRequestTakesEffectAtTheEndOfTheTurn) {
  auto steps = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto destroyed = std::make_shared<node_testing::EventCounter>();
  auto record = [steps, mutex](const std::string& step) {
    std::lock_guard<std::mutex> lock(*mutex);
    steps->push_back(step);
  };
  GenericHandlerConstructor description("NodeTest.Leaving");
  description
      .addSystemTaskHandler(
          "node_test.leave",
          [record](Queue::Task&, std::shared_ptr<Queue>&, Helper& helper) {
            helper.dropSelf();
            record("handler");
          },
          GenericHandlerConstructor::TaskFilter{})
      .addRegularHandler([record](std::shared_ptr<Queue>&, Helper& helper) {
        (void)helper;
        record("regular");
      })
      .addOnDestroyExecutor([destroyed, record](std::shared_ptr<Queue>&, Helper&) {
        record("destroyed");
        destroyed->signal();
      })
      .addEmptySettingsFetchFunctor();
  node_testing::addSettingsAnswerer(queue, node_testing::settingsFetchPayload(soloSettings(false), Clock::now()));
  // Only the queue keeps the node.
  queue->addWorker(makeSolo(description, queue, logger, paths));
  Queue::Task leave;
  leave.type = "node_test.leave";
  queue->addTask(std::move(leave), Queue::SYNCHRONOUS);
  ASSERT_TRUE(destroyed->waitFor(1));

  std::lock_guard<std::mutex> lock(*mutex);
  auto handler = std::find(steps->begin(), steps->end(), "handler");
  ASSERT_NE(handler, steps->end());
  EXPECT_EQ(std::vector<std::string>(handler, steps->end()),
            (std::vector<std::string>{"handler", "regular", "destroyed"}));
  EXPECT_EQ(capture.matching("DeleterThreadFunc: deleting 1 queue workers.").size(), 1u);
}

TEST_F(GenericNodes, StartsWithoutAnAnsweringSettingsStore) {
  // Nobody answers the start-up request: the node asks again until a
  // broadcast brings its settings, and then configures from it.
  auto configured = std::make_shared<node_testing::EventCounter>();
  GenericHandlerConstructor description("NodeTest.Patient");
  description.addSettingsFetchHandler([configured](const Context&, std::shared_ptr<Queue>&,
                                                   Helper&,
                                                   GenericHandlerConstructor::ProcessingBlockConstructor&) {
    configured->signal();
  });
  queue->addWorker(makeSolo(description, queue, logger, paths));
  ASSERT_TRUE(capture.waitFor("prep task execution error: "));
  node_testing::broadcastSettings(*queue, soloSettings(false), Clock::now());
  ASSERT_TRUE(configured->waitFor(1));
  auto line = capture.matching("prep task execution error: ").at(0);
  EXPECT_EQ(line.message.rfind("*NodeTest.Patient* prep task execution error: ", 0), 0u);
  EXPECT_EQ(line.severity, static_cast<int>(boost::log::trivial::debug));
}

TEST_F(GenericNodes, NeverStartedNodeIsDestroyedCleanly) {
  makeSolo(GenericHandlerConstructor("NodeTest.Idle"), queue, logger, paths).reset();
  std::vector<std::string> lines;
  for (const auto& line : capture.matching("GenericHandlerBase")) lines.push_back(line.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "*GenericHandler@'NodeTest.Idle'* GenericHandlerBase",
                       "*GenericHandler@'NodeTest.Idle'* ~GenericHandlerBase begin",
                       "*GenericHandler@'NodeTest.Idle'* ~GenericHandlerBase end"}));
}

TEST_F(GenericNodes, WorkerLeftWithTheLastReferenceTouchesNothingOfTheDestroyedNode) {
  // The queue lets go of the node while its worker holds it (a refused drop
  // or a subscription refresh during the purge): the worker then releases
  // the last reference in the middle of a turn, so the node is destroyed on
  // its own thread, and the rest of the turn and the loop must not use it.
  auto holder = std::make_shared<std::shared_ptr<QueueWorkerBase>>();
  auto letGo = std::make_shared<node_testing::EventCounter>();
  auto destroyed = std::make_shared<node_testing::EventCounter>();
  auto configured = std::make_shared<node_testing::EventCounter>();
  GenericHandlerConstructor description("NodeTest.LastOwner");
  description
      .addSystemTaskHandler(
          "node_test.release",
          [holder, letGo](Queue::Task&, std::shared_ptr<Queue>&, Helper&) {
            ASSERT_TRUE(letGo->waitFor(1));
            holder->reset();
          },
          GenericHandlerConstructor::TaskFilter{})
      .addOnDestroyExecutor([destroyed](std::shared_ptr<Queue>&, Helper&) { destroyed->signal(); })
      .addSettingsFetchHandler([configured](const Context&, std::shared_ptr<Queue>&, Helper&,
                                            GenericHandlerConstructor::ProcessingBlockConstructor&) {
        configured->signal();
      });
  node_testing::addSettingsAnswerer(
      queue, node_testing::settingsFetchPayload(soloSettings(false), Clock::now()));
  std::shared_ptr<QueueWorkerBase> node = makeSolo(description, queue, logger, paths);
  queue->addWorker(node);
  ASSERT_TRUE(configured->waitFor(1));
  // The queue object stays (functors run only while it exists) but no
  // longer owns the node.
  queue->purgeQueueRuntime();

  QueueWorkerBase* raw = node.get();
  *holder = std::move(node);
  Queue::Task release;
  release.type = "node_test.release";
  raw->pushTask(std::move(release));
  letGo->signal();
  ASSERT_TRUE(destroyed->waitFor(1));
  EXPECT_TRUE(capture.waitFor("*GenericHandler@'NodeTest.LastOwner'* ~GenericHandlerBase end"));
}

}  // namespace generic_handler_base_test
