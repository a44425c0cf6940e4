#include "pipeline/functors_linkage_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node_test_workers.h"

namespace functors_linkage_handler_test {

using vud::data::context::v2::Context;
namespace logging = boost::log::trivial;

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context withGates(std::vector<Context> gates) {
  Context list;
  list.reserve(gates.size());
  for (Context& g : gates) list.push_back(std::move(g));
  return Context{{"gates", std::move(list)}};
}

class GateTable : public ::testing::Test {
 protected:
  GateTable()
      : links([this](std::string&& message, logging::severity_level severity) {
          messages.emplace_back(severity, message);
        }) {
    links.addInternallyLinkedInputFunctor(
        "frame_in", [this](Queue::Task& task, std::shared_ptr<Queue>&) { seen.push_back(task.type); },
        QueueBaseTypes::ContentType());
  }

  std::vector<std::string> rebuild(const Context& settings, bool& changed) {
    return links.updateLinks(settings, relations, changed);
  }

  Context relations{{"g7", Context{"g2", "g5"}}, {"g8", Context{"g5", "g6"}}};
  std::vector<std::pair<logging::severity_level, std::string>> messages;
  std::vector<std::string> seen;
  FunctorsLinkageHandler links;
};

TEST_F(GateTable, InputGateBindsTheTypesItsRelationsList) {
  bool changed = false;
  const Context settings = withGates({gate("in", "g7", "frame_in")});
  EXPECT_EQ(rebuild(settings, changed), (std::vector<std::string>{"g2", "g5"}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(rebuild(settings, changed), (std::vector<std::string>{"g2", "g5"}));
  EXPECT_FALSE(changed) << "the same rebuild repeated changes nothing";

  std::shared_ptr<Queue> queue;
  for (const char* type : {"g2", "g5", "g7", "g9"}) {
    Queue::Task task;
    task.type = type;
    links.tryCallLinkedFunctorByDynamicTask(task, queue);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"g2", "g5"}));
  EXPECT_TRUE(messages.empty()) << "unbound types are passed over silently";
}

TEST_F(GateTable, TypeFedToTwoGatesIsOneBinding) {
  bool changed = false;
  const Context settings =
      withGates({gate("in", "g7", "frame_in"), gate("in", "g8", "frame_in")});
  EXPECT_EQ(rebuild(settings, changed), (std::vector<std::string>{"g2", "g5", "g5", "g6"}));
  EXPECT_TRUE(changed);
  rebuild(settings, changed);
  EXPECT_FALSE(changed);
}

TEST_F(GateTable, ChangeReportCases) {
  struct Case {
    Context before;
    Context after;
    bool changed;
    const char* why;
  };
  const Case cases[] = {
      {withGates({gate("out", "g3", "result")}), withGates({gate("out", "g9", "result")}), false,
       "an output moved to another identifier keeps its link"},
      {withGates({gate("out", "g3", "result")}), withGates({}), true, "an output disappeared"},
      {withGates({gate("in", "g7", "frame_in")}), Context{{"other", 1}}, false,
       "no gates at all reports nothing even when bindings existed"},
      {withGates({}), withGates({gate("out", "g3", "result")}), true, "an output appeared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    bool changed = false;
    rebuild(c.before, changed);
    rebuild(c.after, changed);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(GateTable, SkippedGatesAreLogged) {
  bool changed = true;
  const Context settings = withGates({gate("in", "g1", "frame_in"), gate("inout", "g2", "x"),
                                      gate("in", "g7", "missing_link")});
  EXPECT_TRUE(rebuild(settings, changed).empty());
  EXPECT_FALSE(changed);
  using Message = std::pair<logging::severity_level, std::string>;
  EXPECT_EQ(messages,
            (std::vector<Message>{
                {logging::debug, "internal link 'frame_in' - ID: 'g1' of kind 'in' is not linked"},
                {logging::error,
                 "Unknown kind of link: internal link 'x' - ID: 'g2' of kind 'inout'"},
                {logging::error,
                 "Unknown internal link: internal link 'missing_link' - ID: 'g7' of kind 'in'"},
            }));
}

TEST_F(GateTable, MalformedGateFailsWithTheTreeError) {
  bool changed = false;
  const Context settings =
      withGates({gate("out", "g3", "result"), Context{{"kind", "out"}, {"id", "g4"}}});
  EXPECT_THROW(
      {
        try {
          rebuild(settings, changed);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "map::at: no member \"internal_link\"");
          throw;
        }
      },
      std::out_of_range);
}

TEST_F(GateTable, FirstRegisteredFunctorStays) {
  links.addInternallyLinkedInputFunctor(
      "frame_in", [](Queue::Task&, std::shared_ptr<Queue>&) { FAIL() << "second functor ran"; },
      QueueBaseTypes::ContentType());
  bool changed = false;
  rebuild(withGates({gate("in", "g7", "frame_in")}), changed);
  Queue::Task task;
  task.type = "g2";
  std::shared_ptr<Queue> queue;
  EXPECT_TRUE(links.tryCallLinkedFunctorByDynamicTask(task, queue));
  EXPECT_EQ(seen, (std::vector<std::string>{"g2"}));
}

TEST_F(GateTable, ConverterIsASnapshot) {
  bool changed = false;
  rebuild(withGates({gate("in", "g7", "frame_in")}), changed);
  auto before = links.getTaskTypeToLinkConverter();
  rebuild(withGates({}), changed);
  EXPECT_EQ(before("g2"), "frame_in");
  EXPECT_EQ(before("g9"), "");
  auto copy = before;
  before = nullptr;
  EXPECT_EQ(copy("g5"), "frame_in") << "references stay valid in copies";
  EXPECT_EQ(links.getTaskTypeToLinkConverter()("g2"), "");
}

TEST_F(GateTable, DiffHandler) {
  EXPECT_FALSE(links.callDiffHandler(Context()));
  links.addDiffHandler([](const Context& diff) { return diff.contains("mine"); });
  EXPECT_TRUE(links.callDiffHandler(Context{{"mine", 1}}));
  EXPECT_FALSE(links.callDiffHandler(Context{{"other", 1}}));
}

TEST_F(GateTable, SendsUnderTheBoundGateIdentifier) {
  auto queue = std::make_shared<Queue>(std::shared_ptr<Logger>(), 1);
  auto collector = node_testing::addRecorder(queue, {"g3", "g9"});
  Queue::Task early;
  early["n"] = 0;
  links.sendTaskAsFromOutputLink("result", std::move(early), queue,
                                 QueueBaseTypes::PredefinedBaseTaskContentTypes::DETECTION);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, logging::warning);
  EXPECT_EQ(messages[0].second, "Failed to link function of link name 'result'");

  bool changed = false;
  rebuild(withGates({gate("out", "g9", "result")}), changed);
  Queue::Task task;
  task["n"] = 1;
  links.sendTaskAsFromOutputLink("result", std::move(task), queue,
                                 QueueBaseTypes::PredefinedBaseTaskContentTypes::DETECTION);
  ASSERT_TRUE(collector->waitForCount(1));
  std::vector<Queue::Task> got = collector->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "g9");
  EXPECT_EQ(got[0]["n"].get<int>(), 1);
  queue->purgeQueueRuntime();
}

}  // namespace functors_linkage_handler_test
