#include "pipeline/node_settings_slicer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/functors_linkage_handler.h"
#include "pipeline/generic_handler_constructor.h"
#include "node_test_workers.h"
#include "queue/queue_module_task_manager.h"
#include "queue/internal_task_package_handler.h"

namespace node_settings_slicer_test {

using vud::data::ContextPath;
using vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;

// {"system": {"pipelines": [{"id": ids[0], "n": 0}, ...], "relations": {}}}
Context nodeList(const std::vector<std::string>& ids) {
  Context pipelines;
  pipelines.reserve(ids.size());
  long n = 0;
  for (const std::string& id : ids) pipelines.push_back(Context{{"id", id}, {"n", n++}});
  return Context{{"system", Context{{"pipelines", std::move(pipelines)},
                                    {"relations", Context{{"g-in", node_testing::arrayOf({"g-src"})}}}}}};
}

const Context& entry(const Context& global, long index) {
  return global.at("system").at("pipelines")[index];
}

TEST(NodeSettingsSlicer, FindsTheEntryOfItsIdAlsoAfterItMoved) {
  NodeSettingsSlicer slicer(std::string("beta"));
  const Context first = nodeList({"alpha", "beta", "gamma"});
  EXPECT_EQ(&slicer.sliceSettings(first), &entry(first, 1));
  // Index 1 now holds alpha: the slicer searches again.
  const Context moved = nodeList({"beta", "alpha", "gamma"});
  EXPECT_EQ(&slicer.sliceSettings(moved), &entry(moved, 0));
  EXPECT_EQ(&slicer.sliceSettings(moved), &entry(moved, 0));
}

TEST(NodeSettingsSlicer, Cases) {
  struct Case {
    std::vector<std::string> ids;
    long expectedIndex;  // -1: no slice
    const char* why;
  };
  const Case cases[] = {
      {{"beta", "x", "beta"}, 2, "of two entries with the id the last wins"},
      {{"alpha"}, -1, "an id that is not listed gives no slice"},
      {{}, -1, "an empty node list gives no slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    NodeSettingsSlicer slicer(std::string("beta"));
    const Context global = nodeList(c.ids);
    const Context& slice = slicer.sliceSettings(global);
    if (c.expectedIndex < 0) {
      EXPECT_EQ(&slice, &NodeSettingsSlicer::emptySlice());
    } else {
      EXPECT_EQ(&slice, &entry(global, c.expectedIndex));
    }
  }
}

TEST(NodeSettingsSlicer, UnlistedIdIsFoundOnceListed) {
  NodeSettingsSlicer slicer(std::string("late"));
  const Context without = nodeList({"a"});
  EXPECT_TRUE(slicer.sliceSettings(without).empty());
  EXPECT_TRUE(slicer.sliceSettings(without).empty());
  const Context with = nodeList({"a", "b", "late"});
  EXPECT_EQ(&slicer.sliceSettings(with), &entry(with, 2));
}

TEST(NodeSettingsSlicer, FixedPathReturnsThePlaceUnchanged) {
  const Context defaults{{"port", 8080}};
  NodeSettingsSlicer slicer(ContextPath() / ContextPath::StringEntry("frontend"), defaults);
  EXPECT_EQ(slicer.getDefaultSettings(), defaults);
  const Context global{{"frontend", Context{{"port", 9000}}}};
  EXPECT_EQ(&slicer.sliceSettings(global), &global.at("frontend"));
  EXPECT_EQ(&slicer.sliceSettings(Context{{"other", 1}}), &NodeSettingsSlicer::emptySlice());
}

TEST(NodeSettingsSlicer, EmptySliceIsOneSharedObject) {
  NodeSettingsSlicer one(std::string("a"));
  NodeSettingsSlicer two(ContextPath() / ContextPath::StringEntry("b"));
  const Context global = nodeList({});
  EXPECT_EQ(&one.sliceSettings(global), &two.sliceSettings(global));
  EXPECT_TRUE(NodeSettingsSlicer::emptySlice().empty());
}

TEST(NodeSettingsSlicer, MissingNodeListFails) {
  NodeSettingsSlicer slicer(std::string("a"));
  EXPECT_THROW(
      {
        try {
          slicer.sliceSettings(Context{{"other", 1}});
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "map::at: no member \"system\"");
          throw;
        }
      },
      std::out_of_range);
  const Context numericId{
      {"system", Context{{"pipelines", node_testing::arrayOf({Context{{"id", 5}}})}}}};
  EXPECT_THROW(slicer.sliceSettings(numericId), std::runtime_error);
}

// A hand-written handler's settings fetch over real gate tables and inboxes.
class HandlerSettingsFetch : public ::testing::Test {
 protected:
  HandlerSettingsFetch()
      : links([this](std::string&& message, boost::log::trivial::severity_level) {
          messages.push_back(message);
        }),
        inbox([](std::string, boost::log::trivial::severity_level) {}),
        slicer(std::string("node-1"), Context{{"threshold", 0.5}, {"mode", "fast"}}) {
    links.addInternallyLinkedInputFunctor(
        "data_in", [](Queue::Task&, std::shared_ptr<Queue>&) {}, QueueBaseTypes::ContentType());
    links.addDiffHandler([this](const Context&) { return diffHandlerAnswer; });
  }

  // Settings where node-1 listens on gate "in-1" fed by `sources`.
  static std::shared_ptr<Context> settings(const std::vector<std::string>& sources,
                                           double threshold = 0.9) {
    Context relationsSources;
    relationsSources.reserve(sources.size());
    for (const std::string& s : sources) relationsSources.push_back(s);
    Context gate{{"kind", "in"}, {"id", "in-1"}, {"internal_link", "data_in"}};
    Context node{{"id", "node-1"}, {"threshold", threshold}, {"gates", node_testing::arrayOf({gate})}};
    return std::make_shared<Context>(Context{
        {"system", Context{{"pipelines", node_testing::arrayOf({Context{{"id", "other"}}, node})},
                           {"relations", Context{{"in-1", relationsSources}}}}}});
  }

  SettingsSliceResult fetch(Context task) {
    return complexSettingsSlicingWithDiffCheck(task, slicer, lastUpdate, links, inbox,
                                               [this](std::vector<std::string>&& types) {
                                                 reported.push_back(types);
                                               });
  }

  Clock::time_point at(int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

  std::vector<std::string> messages;
  FunctorsLinkageHandler links;
  QueueModuleTaskManager inbox;
  NodeSettingsSlicer slicer;
  Clock::time_point lastUpdate = Clock::time_point::min();
  std::vector<std::vector<std::string>> reported;
  bool diffHandlerAnswer = false;
};

TEST_F(HandlerSettingsFetch, FirstSettingsAreAppliedMergedOverTheDefaults) {
  SettingsSliceResult result = fetch(node_testing::settingsFetchPayload(settings({"g2"}), at(1)));
  EXPECT_FALSE(result.skip);
  EXPECT_FALSE(result.missing);
  EXPECT_EQ(result.slicedSettings["threshold"].get<double>(), 0.9);
  EXPECT_EQ(result.slicedSettings["mode"].get<std::string>(), "fast");
  EXPECT_EQ(reported, (std::vector<std::vector<std::string>>{{"g2"}}));
  EXPECT_EQ(lastUpdate, at(1));
  EXPECT_EQ(links.getTaskTypeToLinkConverter()("g2"), "data_in");
}

TEST_F(HandlerSettingsFetch, StaleTasksChangeNothing) {
  fetch(node_testing::settingsFetchPayload(settings({"g2"}), at(5)));
  for (int seconds : {5, 4}) {
    SCOPED_TRACE(seconds);
    SettingsSliceResult result =
        fetch(node_testing::settingsFetchPayload(settings({"g3"}), at(seconds)));
    EXPECT_TRUE(result.skip);
    EXPECT_FALSE(result.missing);
    EXPECT_TRUE(result.slicedSettings.empty());
  }
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(lastUpdate, at(5));
}

TEST_F(HandlerSettingsFetch, LaterSettingsDependOnTheirDiff) {
  struct Case {
    bool withDiff;
    bool diffTouchesNode;
    std::vector<std::string> sources;
    bool handlerAnswer;
    bool skip;
    const char* why;
  };
  const Case cases[] = {
      {false, false, {"g2", "g3"}, false, true, "no diff: links rebuilt, nothing to apply"},
      {true, false, {"g2"}, false, true, "diff elsewhere, links unchanged"},
      {true, false, {"g2", "g3"}, false, false, "diff elsewhere, a new feeding type"},
      {true, true, {"g2"}, false, false, "own settings changed"},
      {true, true, {"g2"}, true, true, "own settings changed, the diff handler dealt with it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    lastUpdate = Clock::time_point::min();
    reported.clear();
    fetch(node_testing::settingsFetchPayload(settings({"g2"}), at(1)));
    diffHandlerAnswer = c.handlerAnswer;
    std::shared_ptr<const Context> diff;
    if (c.withDiff) {
      diff = c.diffTouchesNode ? std::shared_ptr<const Context>(settings({"g2"}, 0.7))
                               : std::make_shared<const Context>(Context{{"log_params", 1}});
    }
    SettingsSliceResult result =
        fetch(node_testing::settingsFetchPayload(settings(c.sources), at(2), diff));
    EXPECT_EQ(result.skip, c.skip);
    EXPECT_FALSE(result.missing);
    EXPECT_FALSE(result.slicedSettings.empty());
    EXPECT_EQ(reported.back(), c.sources);
  }
}

TEST_F(HandlerSettingsFetch, VanishedEntryIsReportedMissing) {
  fetch(node_testing::settingsFetchPayload(settings({"g2"}), at(1)));
  auto without = std::make_shared<Context>(Context{
      {"system", Context{{"pipelines", node_testing::arrayOf({Context{{"id", "other"}}})},
                         {"relations", Context{{"in-1", node_testing::arrayOf({"g2"})}}}}}});
  SettingsSliceResult result = fetch(node_testing::settingsFetchPayload(without, at(2)));
  EXPECT_TRUE(result.missing);
  EXPECT_FALSE(result.skip);
  EXPECT_EQ(lastUpdate, at(2));
  EXPECT_EQ(reported.size(), 1u) << "links and types stay as they were";
}

TEST(PerformBufferUpdatersCopy, GivesFreshSystemTaskPackageHandlers) {
  Context bare{{"module_name", "x"}};
  performBufferUpdatersCopy(bare);
  EXPECT_EQ(bare, (Context{{"module_name", "x"}, {"updatable_task_handlers", Context()}}));

  GenericHandlerConstructor description("Node");
  std::shared_ptr<InternalTaskPackageHandler> system =
      TaskUpdater_ITPH::makeDistinctStreamUpdater();
  std::shared_ptr<InternalTaskPackageHandler> io = TaskUpdater_ITPH::makeDistinctStreamUpdater();
  description.addSystemTaskPackageHandler("sys", system).addTaskPackageHandler("data_in", io);
  GenericHandlerConstructor copy = description;
  performBufferUpdatersCopy(copy.nodeDescription);
  using Handler = std::shared_ptr<InternalTaskPackageHandler>;
  const Handler& copied =
      copy.nodeDescription["updatable_task_handlers"][0]["package_handler"].as<Handler>();
  EXPECT_NE(copied, system);
  EXPECT_NE(dynamic_cast<TaskUpdater_ITPH*>(copied.get()), nullptr);
  EXPECT_EQ(description.nodeDescription["updatable_task_handlers"][0]["package_handler"].as<Handler>(),
            system);
  EXPECT_EQ(copy.nodeDescription["updatable_io_handlers"][0]["package_handler"].as<Handler>(), io);
}

}  // namespace node_settings_slicer_test
