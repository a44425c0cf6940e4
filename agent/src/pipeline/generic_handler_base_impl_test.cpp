#include "pipeline/generic_handler_base_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/camera_handler_locker.h"
#include "queue/internal_task_package_handler.h"
#include "logger.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/data/context_path.h"
#include "vud/testing/temp_dir.h"

namespace generic_handler_base_impl_test {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using TaskFilter = GenericHandlerConstructor::TaskFilter;
namespace system_types = QueueBaseTypes::SystemTypes;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using node_testing::arrayOf;

void noInput(Queue::Task&, Helper&) {}

class Block : public vud::modules::ProcessingBlock {
 public:
  explicit Block(int generation) : generation(generation) {}
  void operator()(Context&) override {}
  Context getBlockInfo() override { return Context{{"generation", generation}}; }
  int generation;
};

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

std::vector<std::string> accepted(const GenericHandlerBaseImpl& node) {
  auto raw = node.acceptedTaskTypes.__getRawCopy();
  std::vector<std::string> types(raw.begin(), raw.end());
  std::sort(types.begin(), types.end());
  return types;
}

std::vector<std::string> handled(const GenericHandlerBaseImpl& node) {
  std::vector<std::string> types;
  for (const auto& entry : node.taskHandlers) types.push_back(entry.first);
  return types;
}

// Nodes built straight from descriptions, with a queue, a log and a
// recorder of what they publish.
class NodeAssembly : public ::testing::Test {
 protected:
  NodeAssembly()
      : logger(queue_testing::makeTestLogger(logDir)),
        queue(std::make_shared<Queue>(logger, 1)),
        recorder(node_testing::addRecorder(
            queue, {"", "g-out", "g-out-2", system_types::DUMP_PROCESSING_TRACE_EVENT,
                    system_types::CAMERA_LOCK_EVENT, system_types::CAMERA_UNLOCK_EVENT})) {}
  ~NodeAssembly() override { queue->purgeQueueRuntime(); }

  std::unique_ptr<GenericHandlerBaseImpl> build(GenericHandlerConstructor& description) {
    return std::make_unique<GenericHandlerBaseImpl>(description, logger, paths, queue);
  }

  std::vector<std::string> warnings(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : capture.matching(part)) found.push_back(line.message);
    return found;
  }

  std::vector<std::string> receivedTypes() {
    std::vector<std::string> types;
    for (const Queue::Task& task : recorder->received()) types.push_back(task.type);
    return types;
  }

  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

TEST_F(NodeAssembly, SettingsFetchIsHandledOnlyWithAFunctorOrABlock) {
  using Factory = GenericHandlerConstructor::ProcessingBlockConstructor;
  const Factory factory = [](const Context&) { return std::make_shared<Block>(1); };
  struct Case {
    std::function<void(GenericHandlerConstructor&)> describe;
    bool handlesSettings;
    const char* why;
  };
  const Case cases[] = {
      {[](GenericHandlerConstructor&) {}, false, "neither functor nor block"},
      {[](GenericHandlerConstructor& d) { d.addEmptySettingsFetchFunctor(); }, true,
       "a settings functor"},
      {[&](GenericHandlerConstructor& d) {
         d.nodeDescription["processing_block_constructor"] = factory;
       },
       true, "a block constructor gets the default functor"},
      {[&](GenericHandlerConstructor& d) {
         d.nodeDescription["settings_fetch_functor"] = std::function<void(const Context&)>();
         d.nodeDescription["processing_block_constructor"] = factory;
       },
       true, "a functor of another signature counts as none"},
      {[](GenericHandlerConstructor& d) {
         d.nodeDescription["settings_fetch_functor"] = std::function<void(const Context&)>();
       },
       false, "only a functor of another signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GenericHandlerConstructor description("Node");
    c.describe(description);
    auto node = build(description);
    const std::vector<std::string> expected =
        c.handlesSettings ? std::vector<std::string>{system_types::SETTINGS_FETCH_EVENT}
                          : std::vector<std::string>{};
    EXPECT_EQ(handled(*node), expected);
    EXPECT_EQ(accepted(*node), expected);
  }
}

TEST_F(NodeAssembly, SettingsHandlerReplacesASystemHandlerOfItsType) {
  for (bool withFunctor : {true, false}) {
    SCOPED_TRACE(withFunctor);
    bool systemHandlerRan = false;
    GenericHandlerConstructor description("Node");
    description.addSystemTaskHandler(
        system_types::SETTINGS_FETCH_EVENT,
        [&](Queue::Task&, std::shared_ptr<Queue>&, Helper&) { systemHandlerRan = true; },
        TaskFilter{});
    if (withFunctor) description.addEmptySettingsFetchFunctor();
    auto node = build(description);
    Queue::Task task;
    task["other"] = 1;
    auto& handler = node->taskHandlers.at(system_types::SETTINGS_FETCH_EVENT);
    if (withFunctor) {
      // The settings handler wants "last_update".
      EXPECT_THROW(handler(task, queue, node->accessHelper), std::out_of_range);
    } else {
      handler(task, queue, node->accessHelper);
    }
    EXPECT_EQ(systemHandlerRan, !withFunctor);
  }
}

TEST_F(NodeAssembly, LinksDefinedTwice) {
  GenericHandlerConstructor description("Twice");
  description.addInputHandler("in", noInput, TaskFilter{})
      .addInputHandler("in", noInput, TaskFilter{})
      .addPseudoSyncOutput("out", content::FRAME)
      .addOutputHandler("out", content::FRAME, [](Context&, Helper&) { return Queue::Task(); },
                        false)
      .addInputHandler("io", noInput, TaskFilter{})
      .addInputOutputHandler("io", content::FRAME, noInput, TaskFilter{}, false);
  auto node = build(description);
  EXPECT_EQ(warnings("overriden"),
            (std::vector<std::string>{"*Twice* Non empty functor *in* overriden"}));
  EXPECT_TRUE(static_cast<bool>(node->outputs.at("out").functor));
  EXPECT_TRUE(static_cast<bool>(node->outputs.at("io").functor));
}

TEST_F(NodeAssembly, TakesOverWhatTheDescriptionHeld) {
  GenericHandlerConstructor description("Node");
  description.addInputHandler("in", content::FRAME, noInput,
                              [](const Queue::Task&) { return true; })
      .addRegularHandler([](std::shared_ptr<Queue>&, Helper&) {})
      .addOnDestroyExecutor([](std::shared_ptr<Queue>&, Helper&) {})
      .addSystemTaskPackageHandler("sys", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  auto node = build(description);
  Context& input = description.nodeDescription["input_handlers"][0];
  EXPECT_FALSE(static_cast<bool>(input["functor"].as<GenericHandlerConstructor::InputFunctor>()));
  EXPECT_FALSE(static_cast<bool>(input["filter"].as<TaskFilter>()));
  EXPECT_FALSE(static_cast<bool>(description.nodeDescription["regular_handlers"][0]
                                     .as<GenericHandlerConstructor::RegularFunctor>()));
  EXPECT_EQ(description.nodeDescription["updatable_task_handlers"][0]["package_handler"]
                .as<std::shared_ptr<InternalTaskPackageHandler>>(),
            nullptr);
  EXPECT_EQ(node->regularHandlers.size(), 1u);
  EXPECT_EQ(node->onDestroyExecutors.size(), 1u);
  EXPECT_EQ(node->inputs.at("in").contentType.toString(), "FRAME");
}

TEST_F(NodeAssembly, SlicerFollowsTheNodeIdentifierFirst) {
  using vud::data::ContextPath;
  struct Case {
    bool identifier;
    bool alternatePath;
    int slicerSteps;  // -1: no slicer
    const char* why;
  };
  const Case cases[] = {
      {true, true, 3, "both: the node identifier wins"},
      {false, true, 1, "the alternate path"},
      {false, false, -1, "neither: no slicer, with a warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GenericHandlerConstructor description =
        c.alternatePath ? GenericHandlerConstructor(
                              "Sliced", ContextPath() / ContextPath::StringEntry("frontend"))
                        : GenericHandlerConstructor("Sliced");
    if (c.identifier) description.nodeDescription["node_identifier"] = "n-1";
    auto node = build(description);
    if (c.slicerSteps < 0) {
      EXPECT_FALSE(node->settingsSlicer.has_value());
    } else {
      ASSERT_TRUE(node->settingsSlicer.has_value());
      EXPECT_EQ(node->settingsSlicer->getConfigPath().size(), static_cast<uint64_t>(c.slicerSteps));
    }
  }
  EXPECT_EQ(warnings("Undesired state"),
            (std::vector<std::string>{"*Sliced* Undesired state of node's underlying handler: "
                                      "static (or no) settings linkage"}));
}

TEST_F(NodeAssembly, AccessHelperReachesTheNode) {
  GenericHandlerConstructor description("Node");
  GenericHandlerConstructor::PromisedAccessHelper promise;
  description.__registerPromisedAccessHelper(GenericHandlerConstructor::PromisedAccessHelper(promise));
  description.nodeDescription["custom_constructors_data"] = arrayOf({Context(7UL), Context("shared")});
  auto node = build(description);
  Helper& helper = promise.getHelper();
  EXPECT_EQ(&helper, &node->accessHelper);
  EXPECT_EQ(helper.getCustomConstructorData(0).get<unsigned long>(), 7UL);
  EXPECT_EQ(helper.getCustomConstructorData(1).get<std::string>(), "shared");
  EXPECT_EQ(&helper.getNodeContext(), &node->nodeContext);
  EXPECT_EQ(helper.getProcessingBlock(), nullptr);
  helper.dropSelf();
  EXPECT_TRUE(node->dropRequested.load());
  EXPECT_EQ(&helper.getConfigurationPath(), &node->configurationPath);
}

TEST_F(NodeAssembly, RelinkingBindsGatesAndReportsChanges) {
  bool systemRan = false;
  GenericHandlerConstructor description("Linked");
  description.addInputHandler("in", noInput, TaskFilter{})
      .addOutputHandler("out", content::FRAME, [](Context&, Helper&) { return Queue::Task(); },
                        false)
      .addSystemTaskHandler(
          "g-sys", [&](Queue::Task&, std::shared_ptr<Queue>&, Helper&) { systemRan = true; },
          TaskFilter{})
      .addEmptySettingsFetchFunctor();
  auto node = build(description);
  const Context relations{{"g-in", Context{"g-a", "g-b"}}, {"g-in-2", arrayOf({"g-sys"})}};
  const Context linked{{"gates", arrayOf({gate("in", "g-in", "in"), gate("out", "g-out", "out")})}};

  EXPECT_TRUE(node->relinkNodeIOs(linked, relations));
  EXPECT_FALSE(node->relinkNodeIOs(linked, relations)) << "the same gates again";
  EXPECT_EQ(handled(*node), (std::vector<std::string>{system_types::SETTINGS_FETCH_EVENT, "g-a",
                                                      "g-b", "g-sys"}));
  EXPECT_EQ(accepted(*node), handled(*node));
  EXPECT_EQ(node->getTypeByLink("out"), "g-out");

  // A relation that names a type a system handler serves: the system
  // handler keeps it, on every relinking.
  const Context withSystemType{
      {"gates", arrayOf({gate("in", "g-in-2", "in"), gate("out", "g-out", "out")})}};
  EXPECT_TRUE(node->relinkNodeIOs(withSystemType, relations));
  EXPECT_TRUE(node->relinkNodeIOs(linked, relations));
  EXPECT_TRUE(node->relinkNodeIOs(withSystemType, relations));
  Queue::Task task;
  node->taskHandlers.at("g-sys")(task, queue, node->accessHelper);
  EXPECT_TRUE(systemRan);

  // Without gates every link goes; the output keeps its last type.
  EXPECT_TRUE(node->relinkNodeIOs(Context{{"other", 1}}, relations));
  EXPECT_FALSE(node->relinkNodeIOs(Context{{"other", 1}}, relations));
  EXPECT_EQ(handled(*node), (std::vector<std::string>{system_types::SETTINGS_FETCH_EVENT, "g-sys"}));
  EXPECT_EQ(node->getTypeByLink("out"), "g-out");
}

TEST_F(NodeAssembly, RelinkingSkipsBadGates) {
  GenericHandlerConstructor description("Linked");
  description.addInputHandler("in", noInput, TaskFilter{});
  auto node = build(description);
  const Context settings{{"gates", arrayOf({gate("In", "g-1", "in"), gate("out", "g-2", "nope"),
                                            gate("in", "g-3", "in")})}};
  EXPECT_FALSE(node->relinkNodeIOs(settings, Context{{"g-9", arrayOf({"x"})}}));
  EXPECT_EQ(capture.matching("Unknown kind of link").at(0).message,
            "*Linked* Unknown kind of link: internal link 'in' - ID: 'g-1' of kind 'In'");
  EXPECT_EQ(capture.matching("Unknown internal link").at(0).message,
            "*Linked* Unknown internal link: internal link 'nope' - ID: 'g-2' of kind 'out'");
  EXPECT_EQ(capture.matching("is not linked").at(0).message,
            "*Linked* internal link 'in' - ID: 'g-3' of kind 'in' is not linked");
}

TEST_F(NodeAssembly, SendingErrors) {
  GenericHandlerConstructor description("Node");
  description.addInputHandler("in", noInput, TaskFilter{}).addPseudoSyncOutput("req", content::FRAME);
  auto node = build(description);
  Context data;
  struct Case {
    std::string link;
    std::string text;
  };
  for (const Case& c : {Case{"in", "Unknown linkname 'in'"},
                        Case{"req", "Output link 'req' has no registered functor"}}) {
    SCOPED_TRACE(c.link);
    try {
      node->callOutputFunctor(c.link, data, Queue::SYNCHRONOUS);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  EXPECT_THROW(node->getTypeByLink("in"), std::runtime_error);
  EXPECT_EQ(node->getTypeByLink("req"), "");
}

TEST_F(NodeAssembly, PseudoSynchronousRequestOnItsOutputLink) {
  GenericHandlerConstructor description("Asking");
  description.addPseudoSyncOutput("req", content::FRAME);
  auto node = build(description);
  node->relinkNodeIOs(Context{{"gates", arrayOf({gate("out", "g-req", "req")})}}, Context());

  using Promise = std::promise<Context>;
  auto answerer = std::make_shared<queue_testing::RecordingWorker>(
      queue, "answerer", std::vector<std::string>{"g-req"});
  answerer->onPush = [](const Queue::Task& task) {
    task.at("promise").as<std::shared_ptr<Promise>>()->set_value(
        Context{{"answer", task.at("question").get<long>() + 1}});
  };
  queue->addWorker(answerer);

  std::string typeSeen;
  Context answer = node->accessHelper.makePseudoSynchronousTask<Context>(
      "req", queue,
      [&typeSeen](std::string type) {
        typeSeen = type;
        return [type](Queue::Task& task) {
          auto promise = std::make_shared<Promise>();
          task.type = type;
          task["question"] = 41L;
          task["promise"] = promise;
          return promise;
        };
      },
      1000, false, nullptr);
  EXPECT_EQ(typeSeen, "g-req");
  EXPECT_EQ(answer["answer"].get<long>(), 42);
}

TEST_F(NodeAssembly, OutputsAndTraces) {
  GenericHandlerConstructor description("Node");
  auto toTask = [](Context& data, Helper&) { return Queue::Task(std::move(data)); };
  description.addOutputHandler("plain", content::FRAME, toTask, false)
      .addOutputHandler("plain-2", content::FRAME, toTask, false)
      .addOutputHandler("traced", content::FRAME, toTask, true);
  auto node = build(description);
  auto send = [&](const std::string& link, long n, Queue::DispatchModes modes) {
    Context data{{"n", n}};
    node->callOutputFunctor(link, data, modes);
  };

  // Before relinking a link publishes under the empty type.
  send("plain", 1, Queue::SYNCHRONOUS);
  EXPECT_EQ(receivedTypes(), (std::vector<std::string>{""}));

  node->relinkNodeIOs(Context{{"gates", arrayOf({gate("out", "g-out", "plain"),
                                                 gate("out", "g-out-2", "plain-2"),
                                                 gate("out", "g-out", "traced")})}},
                      Context());
  // A traced handler run (as the worker loop marks it): only the first send
  // is traced, and the trace carries the run's start.
  node->tracingCurrentTask = true;
  node->handlerRunStart = 5'000'000'000;
  send("plain", 2, Queue::SYNCHRONOUS);
  send("plain-2", 3, Queue::SYNCHRONOUS);
  // A traced link traces every send; mode 0 publishes nothing and traces
  // nothing; single dispatch publishes without a trace.
  send("traced", 4, Queue::SYNCHRONOUS);
  send("traced", 5, static_cast<Queue::DispatchModes>(0));
  send("traced", 6, Queue::SINGLE_DISPATCH);
  EXPECT_FALSE(node->tracingCurrentTask);

  const std::string trace = system_types::DUMP_PROCESSING_TRACE_EVENT;
  EXPECT_EQ(receivedTypes(),
            (std::vector<std::string>{"", "g-out", trace, "g-out-2", "g-out", trace, "g-out"}));
  std::vector<Queue::Task> got = recorder->received();
  const Queue::Task& first = got[2]["traced_task"].as<Queue::Task>();
  EXPECT_EQ(first.type, "g-out");
  EXPECT_EQ(first.at("n").get<long>(), 2);
  EXPECT_EQ(first.at("begin_timestamp").get<uint64_t>(), 5000u);
  EXPECT_TRUE(first.at("stream_uuid").empty());
  EXPECT_TRUE(got[2]["stream_uuid"].empty());
  EXPECT_EQ(got[5]["traced_task"].as<Queue::Task>().at("n").get<long>(), 4);
}

TEST_F(NodeAssembly, BlocksAreMadeUnderTheCameraPause) {
  int generation = 0;
  bool returnNothing = false;
  GenericHandlerConstructor description("Blocky");
  description.nodeDescription["processing_block_constructor"] =
      GenericHandlerConstructor::ProcessingBlockConstructor(
          [&](const Context&) -> std::shared_ptr<vud::modules::ProcessingBlock> {
            if (returnNothing) return nullptr;
            return std::make_shared<Block>(++generation);
          });
  auto node = build(description);
  EXPECT_EQ(node->processingBlock, nullptr);

  auto first = node->processingBlockFactory(Context());
  EXPECT_EQ(node->processingBlock, first);
  EXPECT_EQ(node->blockInfo, (Context{{"generation", 1}}));
  node->processingBlockFactory(Context());
  EXPECT_EQ(node->blockInfo, (Context{{"generation", 2}})) << "the info follows the new block";

  // A constructor that makes nothing is an error; the node keeps no block.
  returnNothing = true;
  try {
    node->processingBlockFactory(Context());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Processing block constructor of 'Blocky' returned no block");
  }
  EXPECT_EQ(node->processingBlock, nullptr);
  EXPECT_EQ(node->blockInfo, (Context{{"generation", 2}}));

  // Every creation, failed ones included, is one lock and its unlock.
  const std::string lock = system_types::CAMERA_LOCK_EVENT;
  const std::string unlock = system_types::CAMERA_UNLOCK_EVENT;
  EXPECT_EQ(receivedTypes(), (std::vector<std::string>{lock, unlock, lock, unlock, lock, unlock}));
}

TEST_F(NodeAssembly, DefaultBlockInfoWithoutABlock) {
  GenericHandlerConstructor description("Plain");
  auto node = build(description);
  EXPECT_EQ(node->blockInfo["type"].get<std::string>(), "Plain");
  EXPECT_EQ(node->blockInfo["modification"].get<std::string>(), "TALO Agent");
  EXPECT_EQ(node->blockInfo["version"].get<std::string>().rfind("agent-v", 0), 0u);
  EXPECT_TRUE(node->blockInfo["config"].empty());

  GenericHandlerConstructor described("Described");
  described.addBlockInfo(Context{{"type", "own"}});
  EXPECT_EQ(build(described)->blockInfo, (Context{{"type", "own"}}));
}

TEST_F(NodeAssembly, OnDestroyExecutorsRunOnlyWhileTheQueueLives) {
  int runs = 0;
  GenericHandlerConstructor description("Node");
  description.addOnDestroyExecutor([&runs](std::shared_ptr<Queue>&, Helper&) { ++runs; });
  GenericHandlerConstructor copy = description;
  build(description).reset();
  EXPECT_EQ(runs, 1);
  auto orphan = std::make_unique<GenericHandlerBaseImpl>(copy, logger, paths, std::weak_ptr<Queue>());
  orphan.reset();
  EXPECT_EQ(runs, 1);
}

}  // namespace generic_handler_base_impl_test

namespace generic_handler_base_impl_test {

// The settings handler called directly, as the worker loop would.
class NodeSettings : public NodeAssembly {
 protected:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<GenericHandlerBaseImpl> buildNode(bool withIdentifier) {
    GenericHandlerConstructor description("Configured");
    description.addInputHandler("in", noInput, TaskFilter{})
        .addSettingsFetchHandler([this](const Context& settings, std::shared_ptr<Queue>&, Helper&,
                                        GenericHandlerConstructor::ProcessingBlockConstructor&) {
          calls.push_back(settings);
        });
    if (withIdentifier) description.nodeDescription["node_identifier"] = "n-1";
    return build(description);
  }

  // Settings where n-1 listens on "g-in", fed by `sources`.
  static std::shared_ptr<const Context> settings(std::vector<std::string> sources,
                                                 double threshold = 0.5, bool listed = true) {
    std::vector<Context> feeding(sources.begin(), sources.end());
    Context node{{"id", "n-1"},
                 {"threshold", threshold},
                 {"gates", arrayOf({gate("in", "g-in", "in")})}};
    return std::make_shared<const Context>(Context{
        {"system", Context{{"pipelines", listed ? arrayOf({node}) : arrayOf({})},
                           {"relations", Context{{"g-in", arrayOf(feeding)}}}}}});
  }

  void deliver(GenericHandlerBaseImpl& node, std::shared_ptr<const Context> global, int second,
               std::shared_ptr<const Context> diff = nullptr) {
    Queue::Task task(node_testing::settingsFetchPayload(
        std::move(global), Clock::time_point(std::chrono::seconds(second)), std::move(diff)));
    node.taskHandlers.at(system_types::SETTINGS_FETCH_EVENT)(task, queue, node.accessHelper);
  }

  std::vector<Context> calls;
};

TEST_F(NodeSettings, OnlyNewerSettingsThatConcernTheNodeAreApplied) {
  auto node = buildNode(true);
  deliver(*node, settings({"g-a"}), 5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["threshold"].get<double>(), 0.5);
  EXPECT_FALSE(node->tracesEnabled) << "no trace parameters: traces off";
  EXPECT_TRUE(node->lockStreamsOnNodesCreation);

  struct Case {
    int second;
    std::shared_ptr<const Context> global;
    std::shared_ptr<const Context> diff;
    bool called;
    const char* why;
  };
  const auto elsewhere = std::make_shared<const Context>(Context{{"other", 1}});
  const Case cases[] = {
      {5, settings({"g-a"}, 0.9), settings({"g-a"}, 0.9), false, "the same time again"},
      {4, settings({"g-a"}, 0.9), settings({"g-a"}, 0.9), false, "an older time"},
      {6, settings({"g-a"}, 0.9), nullptr, false, "no diff after the first settings"},
      {7, settings({"g-a"}, 0.9), elsewhere, false, "a change elsewhere, same links"},
      {8, settings({"g-a", "g-b"}, 0.9), elsewhere, true, "a change elsewhere, a new link"},
      {9, settings({"g-a"}, 0.7), settings({"g-a"}, 0.7), true, "a change of the node's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::size_t before = calls.size();
    deliver(*node, c.global, c.second, c.diff);
    EXPECT_EQ(calls.size(), before + (c.called ? 1 : 0));
  }
  // A relinked node gets its slice as it is; a full update merges defaults
  // (none here) and sees the node's new settings.
  EXPECT_EQ(calls[1]["threshold"].get<double>(), 0.9);
  EXPECT_EQ(calls[2]["threshold"].get<double>(), 0.7);
  EXPECT_EQ(handled(*node), (std::vector<std::string>{system_types::SETTINGS_FETCH_EVENT, "g-a"}));
}

TEST_F(NodeSettings, NodeLeavesWhenItsEntryVanishes) {
  auto node = buildNode(true);
  deliver(*node, settings({"g-a"}), 1);
  deliver(*node, settings({"g-a"}, 0.5, false), 2, settings({}));
  EXPECT_TRUE(node->dropRequested.load());
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(NodeSettings, NodeWithoutSlicerGetsTheWholeTask) {
  auto node = buildNode(false);
  deliver(*node, settings({"g-a"}), 1);
  deliver(*node, settings({"g-a"}), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0]["__cannot_skip_configuration"].get<bool>());
  EXPECT_EQ(calls[1].findMember("__cannot_skip_configuration"), nullptr);
  EXPECT_NE(calls[1].findMember("last_update"), nullptr);
  EXPECT_EQ(handled(*node), (std::vector<std::string>{system_types::SETTINGS_FETCH_EVENT}))
      << "no relinking";
}

TEST_F(NodeSettings, GlobalFlagsAreReadOnEveryUpdate) {
  auto node = buildNode(true);
  auto global = std::make_shared<Context>(*settings({"g-a"}));
  (*global)["log_params"]["traces"]["enabled"] = true;
  (*global)["system"]["lock_streams_on_nodes_creation"] = false;
  deliver(*node, global, 1);
  EXPECT_TRUE(node->tracesEnabled);
  EXPECT_FALSE(node->lockStreamsOnNodesCreation);

  auto missing = std::make_shared<Context>(Context{{"log_params", 1}});
  EXPECT_THROW(deliver(*node, missing, 2), std::out_of_range);
  EXPECT_EQ(node->lastUpdate, Clock::time_point(std::chrono::seconds(2)))
      << "a failed update is not applied again";
}

}  // namespace generic_handler_base_impl_test
