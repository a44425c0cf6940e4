#include "pipeline/generic_handler_constructor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "queue/internal_task_package_handler.h"
#include "node_test_workers.h"
#include "vud/data/context_path.h"

namespace generic_handler_constructor_test {

using vud::data::context::v2::Context;
using Filter = GenericHandlerConstructor::TaskFilter;
using Helper = GenericHandlerConstructor::AccessHelper;
namespace types = QueueBaseTypes::PredefinedBaseTaskContentTypes;

void noInput(Queue::Task&, Helper&) {}
Queue::Task noOutput(Context&, Helper&) { return Queue::Task(); }

class ScaleBlock : public vud::modules::ProcessingBlock {
 public:
  explicit ScaleBlock(const Context& settings) : factor(settings.get<int>("factor", 1)) {}
  void operator()(Context& data) override { data["value"] = data["value"].get<int>() * factor; }
  int factor;
};

std::vector<std::string> keysOf(const Context& map) {
  std::vector<std::string> keys;
  for (auto&& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(GenericHandlerConstructor, NameGivesExactlyTheTwoNameKeys) {
  GenericHandlerConstructor description("FrameCropper");
  EXPECT_EQ(keysOf(description.nodeDescription),
            (std::vector<std::string>{"module_handler_name", "module_name"}));
  EXPECT_EQ(description.nodeDescription["module_name"].get<std::string>(),
            "GenericHandler@'FrameCropper'");
  EXPECT_EQ(description.getName(), "FrameCropper");
}

TEST(GenericHandlerConstructor, AlternatePathIsStoredAsAPathLeaf) {
  using vud::data::ContextPath;
  GenericHandlerConstructor description(
      "Store", ContextPath() / ContextPath::StringEntry("frontend"));
  const Context& path = description.nodeDescription.at("settings_fetch_alternate_path");
  ASSERT_TRUE(path.is<ContextPath>());
  EXPECT_EQ(path.as<ContextPath>().size(), 1u);
}

TEST(GenericHandlerConstructor, NameIsRequiredText) {
  GenericHandlerConstructor description("x");
  description.nodeDescription.erase("module_handler_name");
  EXPECT_THROW(
      {
        try {
          description.getName();
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "map::at: no member \"module_handler_name\"");
          throw;
        }
      },
      std::out_of_range);
}

TEST(GenericHandlerConstructor, LinkEntriesHoldTheirKeys) {
  GenericHandlerConstructor description("Node");
  description.addInputHandler("plain", noInput, Filter{})
      .addInputHandler("filtered", types::FRAME, noInput,
                       [](const Queue::Task&) { return true; })
      .addInputOutputHandler("io", types::DETECTION, noInput, Filter{}, true)
      .addPseudoSyncOutput("request", types::FACE_TEMPLATE)
      .addOutputHandler("out", types::FRAME, noOutput, true)
      .addSystemTaskHandler(QueueBaseTypes::SystemTypes::ERROR_EVENT,
                            [](Queue::Task&, std::shared_ptr<Queue>&, Helper&) {}, Filter{});
  const Context& node = description.nodeDescription;

  const Context& plain = node.at("input_handlers")[0];
  EXPECT_EQ(keysOf(plain), (std::vector<std::string>{"functor", "input_content_type", "link"}));
  EXPECT_TRUE(plain.at("input_content_type").as<QueueBaseTypes::ContentType>().empty());
  const Context& filtered = node.at("input_handlers")[1];
  EXPECT_TRUE(filtered.at("filter").is<Filter>());
  EXPECT_EQ(filtered.at("input_content_type").as<QueueBaseTypes::ContentType>().toString(),
            "FRAME");

  const Context& io = node.at("input_output_handlers")[0];
  EXPECT_TRUE(io.at("input_content_type").as<QueueBaseTypes::ContentType>().empty());
  EXPECT_EQ(io.at("output_content_type").as<QueueBaseTypes::ContentType>().toString(),
            "DETECTION");
  EXPECT_TRUE(io.at("task_tracing").get<bool>());
  EXPECT_EQ(io.findMember("filter"), nullptr);

  const Context& pseudo = node.at("output_handlers")[0];
  EXPECT_EQ(keysOf(pseudo),
            (std::vector<std::string>{"link", "output_content_type", "task_tracing"}));
  EXPECT_FALSE(pseudo.at("task_tracing").get<bool>());
  EXPECT_TRUE(node.at("output_handlers")[1].at("functor").is<GenericHandlerConstructor::OutputFunctor>());

  GenericHandlerConstructor packaged("Packaged");
  auto handler = TaskUpdater_ITPH::makeDistinctStreamUpdater();
  packaged.addSystemTaskPackageHandler("sys", handler).addTaskPackageHandler("frame_in", handler);
  for (const char* key : {"updatable_task_handlers", "updatable_io_handlers"}) {
    SCOPED_TRACE(key);
    const Context& entry = packaged.nodeDescription.at(key)[0];
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"package_handler", "type"}));
    EXPECT_EQ(entry.at("package_handler").as<std::shared_ptr<InternalTaskPackageHandler>>(),
              handler);
  }
  EXPECT_EQ(packaged.nodeDescription["updatable_io_handlers"][0]["type"].get<std::string>(),
            "frame_in");

  const Context& system = node.at("system_task_handlers")[0];
  EXPECT_FALSE(system.at("task_tracing").get<bool>());
  EXPECT_EQ(system.at("type").get<std::string>(), QueueBaseTypes::SystemTypes::ERROR_EVENT);
}

TEST(GenericHandlerConstructor, SingleKeysAreOverwrittenArrayKeysGrow) {
  GenericHandlerConstructor description("Node");
  std::vector<int> calls;
  description.addBlockInfo(Context{{"v", 1}})
      .addBlockInfo(Context{{"v", 2}})
      .addRegularHandler([&calls](std::shared_ptr<Queue>&, Helper&) { calls.push_back(1); })
      .addRegularHandler([&calls](std::shared_ptr<Queue>&, Helper&) { calls.push_back(2); })
      .setRegularHandlersMaxWorkPeriod(20)
      .addEmptySettingsFetchFunctor();
  const Context& node = description.nodeDescription;
  EXPECT_EQ(node.at("block_info"), (Context{{"v", 2}}));
  ASSERT_EQ(node.at("regular_handlers").size(), 2u);
  std::shared_ptr<Queue> none;
  Helper helper;
  for (const Context& regular : node.at("regular_handlers")) {
    regular.as<GenericHandlerConstructor::RegularFunctor>()(none, helper);
  }
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(node.at("regular_handlers_max_work_period").get<uint64_t>(), 20u);
  EXPECT_TRUE(node.at("settings_fetch_functor").is<GenericHandlerConstructor::SettingsFetchFunctor>());

  GenericHandlerConstructor::PromisedAccessHelper first, second;
  description.__registerPromisedAccessHelper(std::move(first))
      .__registerPromisedAccessHelper(GenericHandlerConstructor::PromisedAccessHelper(second));
  Helper provided;
  description.nodeDescription.at("promised_access_helper")
      .as<GenericHandlerConstructor::PromisedAccessHelper>()
      .__provideHelper(provided);
  EXPECT_EQ(&second.getHelper(), &provided);
}

TEST(GenericHandlerConstructor, HandlersInfoReportsLinksOnly) {
  GenericHandlerConstructor description("Node");
  description.addInputHandler("frame_in", types::FRAME, noInput, Filter{})
      .addOutputHandler("frame_out", types::FRAME, noOutput, false)
      .addSystemTaskHandler("sys", [](Queue::Task&, std::shared_ptr<Queue>&, Helper&) {},
                            Filter{});
  const Context expected{
      {"input_handlers",
       node_testing::arrayOf({Context{{"link", "frame_in"}, {"input_content_type", "FRAME"}}})},
      {"output_handlers",
       node_testing::arrayOf({Context{{"link", "frame_out"}, {"output_content_type", "FRAME"}}})},
  };
  EXPECT_EQ(description.getHandlersInfo(), expected);
  EXPECT_TRUE(GenericHandlerConstructor("Bare").getHandlersInfo().empty());
}

TEST(GenericHandlerConstructor, FilterCombinationAndsLeftToRight) {
  std::vector<int> called;
  auto answer = [&called](int id, bool result) {
    return Filter([&called, id, result](const Queue::Task&) {
      called.push_back(id);
      return result;
    });
  };
  struct Case {
    std::vector<bool> answers;
    bool result;
    std::vector<int> called;
    const char* why;
  };
  const Case cases[] = {
      {{true}, true, {0}, "one filter is taken as it is"},
      {{true, true, true}, true, {0, 1, 2}, "all accept"},
      {{true, false, true}, false, {0, 1}, "the first refusal ends the call"},
      {{false, true}, false, {0}, "a refusing first filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    called.clear();
    GenericHandlerConstructor::TaskFiltersCombination combination(answer(0, c.answers[0]));
    for (std::size_t i = 1; i < c.answers.size(); ++i) {
      combination | answer(static_cast<int>(i), c.answers[i]);
    }
    Filter combined = combination;
    EXPECT_EQ(combined(Queue::Task()), c.result);
    EXPECT_EQ(called, c.called);
  }
  Filter empty = GenericHandlerConstructor::TaskFiltersCombination(Filter{});
  EXPECT_FALSE(static_cast<bool>(empty));
}

TEST(GenericHandlerConstructor, StreamFilters) {
  Queue::Task cam1;
  cam1["stream_uuid"] = "cam-1";
  Queue::Task cam2;
  cam2["stream_uuid"] = "cam-2";
  Filter single = GenericHandlerConstructor::makeStreamUUIDFilter("cam-1");
  EXPECT_TRUE(single(cam1));
  EXPECT_FALSE(single(cam2));
  Filter multi = GenericHandlerConstructor::makeMultiStreamUUIDFilter({"cam-0", "cam-2"});
  EXPECT_FALSE(multi(cam1));
  EXPECT_TRUE(multi(cam2));
  Filter none = GenericHandlerConstructor::makeMultiStreamUUIDFilter({});
  EXPECT_FALSE(none(cam1));

  Queue::Task noStream;
  noStream["other"] = 1;
  EXPECT_THROW(single(noStream), std::out_of_range);
}

TEST(GenericHandlerConstructor, MakeNamesTheKindAfterTheBlockClass) {
  auto plain = GenericHandlerConstructor::make<ScaleBlock>("", types::FRAME, types::DETECTION,
                                                           false);
  EXPECT_EQ(plain.getName(), "ScaleBlock");
  EXPECT_EQ(plain.nodeDescription["module_name"].get<std::string>(),
            "GenericHandler@'ScaleBlock'");
  auto named = GenericHandlerConstructor::make<ScaleBlock>("front", types::FRAME,
                                                           types::DETECTION, true);
  EXPECT_EQ(named.getName(), "ScaleBlock@'front'");

  const Context& io = named.nodeDescription.at("input_output_handlers")[0];
  EXPECT_EQ(io.at("link").get<std::string>(), "operator()");
  EXPECT_TRUE(io.at("task_tracing").get<bool>());
  EXPECT_EQ(io.at("input_content_type").as<QueueBaseTypes::ContentType>().toString(), "FRAME");

  // The factory makes a block from the settings; the link runs the node's
  // block, and does nothing while there is none.
  auto factory = named.nodeDescription.at("processing_block_constructor")
                     .as<GenericHandlerConstructor::ProcessingBlockConstructor>();
  std::shared_ptr<vud::modules::ProcessingBlock> block = factory(Context{{"factor", 3}});
  Helper helper;
  helper.getProcessingBlock = [&block]() -> std::shared_ptr<vud::modules::ProcessingBlock>& {
    return block;
  };
  Queue::Task task;
  task["value"] = 5;
  io.at("functor").as<GenericHandlerConstructor::InputFunctor>()(task, helper);
  EXPECT_EQ(task["value"].get<int>(), 15);
  block.reset();
  io.at("functor").as<GenericHandlerConstructor::InputFunctor>()(task, helper);
  EXPECT_EQ(task["value"].get<int>(), 15);
}

TEST(GenericHandlerConstructor, PromisedAccessHelperIsSharedByCopies) {
  GenericHandlerConstructor::PromisedAccessHelper promise;
  GenericHandlerConstructor::PromisedAccessHelper early = promise;
  EXPECT_THROW(
      {
        try {
          early.getHelper();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "PromisedAccessHelper was not satisfied!");
          throw;
        }
      },
      std::runtime_error);
  Helper helper;
  promise.__provideHelper(helper);
  EXPECT_EQ(&early.getHelper(), &helper);
}

TEST(GenericHandlerConstructor, PseudoSynchronousRequestNeedsATypeLookup) {
  Helper helper;
  std::shared_ptr<Queue> queue;
  bool fillerMade = false;
  EXPECT_THROW(
      {
        try {
          helper.makePseudoSynchronousTask<Context>(
              "request", queue,
              [&fillerMade](std::string) {
                fillerMade = true;
                return std::function<std::shared_ptr<std::promise<Context>>(Queue::Task&)>();
              },
              100, false, nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "AccessHelper::getTypeByLink not bound");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(fillerMade);
}

}  // namespace generic_handler_constructor_test
