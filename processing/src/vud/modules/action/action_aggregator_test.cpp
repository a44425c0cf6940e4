#include "vud/modules/action/action_aggregator.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vud/data/json_serializer.h"
#include "vud/modules/action/process_merger.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace vud::modules {
namespace action_aggregator_test {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;

Context json(const char* text) { return JSONSerializer::deserialize(text); }

// The window of one person with the given scores; stamps 100, 150, 200.
Context window(const char* scores) {
  Context w = json(R"({"persons": [{"id": "1"}]})");
  w["timestamps"] = Context{Context(uint64_t{100}), Context(uint64_t{150}), Context(uint64_t{200})};
  w["persons"][0L]["action_scores"] = json(scores);
  return w;
}

TEST(ActionAggregator, ReducesTheScoresOfEveryPerson) {
  struct Case {
    const char* settings;
    const char* scores;
    double expected;
    const char* why;
  };
  const Case cases[] = {
      {R"({"o": {"operation": "min", "actions": ["a", "b", "c"]}})", R"({"a": 0.5, "b": 0.2, "c": 0.2})",
       0.2, "min"},
      {R"({"o": {"operation": "max", "actions": ["a", "b", "c"]}})", R"({"a": 0.7, "b": 0.9, "c": 0.9})",
       0.9, "max"},
      {R"({"o": {"operation": "sum", "actions": ["a", "c"]}})", R"({"a": 0.5, "b": 0.2, "c": 0.25})",
       0.75, "sum"},
      {R"({"o": {"operation": "avg", "actions": ["a", "c"]}})", R"({"a": 0.5, "c": 0.25})", 0.75,
       "an unknown name sums"},
      {R"({"o": {"operation": 2, "actions": ["a", "c"]}})", R"({"a": 0.5, "c": 0.25})", 0.75,
       "a number sums"},
      {R"({"o": {"operation": "sum", "actions": []}})", R"({"a": 0.5})", 0.0, "sum of nothing"},
      {R"({"o": {"operation": "min", "actions": []}})", R"({"a": 0.5})", 0.0, "min of nothing"},
      {R"({"o": {"operation": "max", "actions": []}})", R"({"a": 0.5})", 0.0, "max of nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ActionAggregator aggregator(json(c.settings));
    Context w = window(c.scores);
    aggregator(w);
    EXPECT_EQ(w.at("persons")[0L].at("action_scores"), (Context{{"o", c.expected}}))
        << "labels named by no output are gone";
    EXPECT_EQ(w.at("timestamps"), (Context{Context(uint64_t{100}), Context(uint64_t{200})}));
  }
}

TEST(ActionAggregator, PositionsTimeStampsAndOddWindows) {
  ActionAggregator aggregator(json(R"({"b": {"operation": "sum", "actions": ["x"]},
                                       "a": {"operation": "sum", "actions": ["y"]}})"));
  Context w = window(R"({"x": 0.1, "y": 0.2})");
  w["persons"].push_back(w["persons"][0L]);
  w["persons"][1L]["action_scores"] = json(R"({"x": 0.3, "y": 0.4})");
  aggregator(w);
  EXPECT_EQ(w.at("persons")[1L].at("action_scores"), (Context{{"a", 0.4}, {"b", 0.3}}));
  EXPECT_EQ(aggregator.getScore(json(R"({"x": 0.5, "y": 0.6})"), 0), 0.6) << "a at position 0";

  Context one = json(R"({"persons": []})");
  one["timestamps"].push_back(uint64_t{7});
  aggregator(one);
  EXPECT_EQ(one.at("timestamps"), (Context{Context(uint64_t{7}), Context(uint64_t{7})}));

  Context bare;
  for (uint64_t t : {1, 2, 3}) bare["timestamps"].push_back(t);
  aggregator(bare);
  EXPECT_TRUE(bare.contains("persons"));
  EXPECT_EQ(bare.at("persons").size(), 0u);

  Context missing = window(R"({"x": 0.1})");
  EXPECT_THROW(aggregator(missing), std::out_of_range) << "a label without a score";
  EXPECT_THROW(ActionAggregator(json(R"({"a": {"actions": []}})")), std::out_of_range);
  EXPECT_THROW(ActionAggregator(json("[1]")), std::runtime_error);
}

// --- ProcessMerger ----------------------------------------------------------------

Context settings(double gap, double threshold) {
  Context s;
  s["fall"]["max_merge_time_gap"] = gap;
  s["fall"]["treshold"] = threshold;
  s["fall"]["actions"].push_back(std::string("fall"));
  s["fall"]["operation"] = std::string("sum");
  return s;
}

// A window after the aggregator: [t0, t1], real stamps + 1000, frames / 10.
Context scored(uint64_t t0, uint64_t t1, std::vector<std::pair<std::string, double>> persons,
               const char* action = "fall") {
  Context w;
  w["timestamps"] = Context{Context(t0), Context(t1)};
  w["real_timestamps"] = Context{Context(t0 + 1000), Context(t1 + 1000)};
  w["frame_indexes"] = Context{Context(t0 / 10), Context(t1 / 10)};
  Context& list = w["persons"];
  list = Context({});
  for (const auto& [id, score] : persons) {
    Context p;
    p["id"] = id;
    p["bbox"] = Context{static_cast<double>(t0) / 1000, 0.0, 0.5, 0.5};
    p["action_scores"][action] = score;
    list.push_back(std::move(p));
  }
  return w;
}

struct Record {
  std::string person;
  std::string action;
  uint64_t start, end;
  bool finalized;
};

std::vector<Record> recordsOf(const Context& result) {
  std::vector<Record> out;
  if (!result.contains("processes")) return out;
  for (const Context& r : result.at("processes")) {
    EXPECT_EQ(r.at("type").get<std::string>(), "action");
    const Context& t = r.at("time_interval");
    EXPECT_EQ(r.at("real_time_interval")[0L].get<uint64_t>(), t[0L].get<uint64_t>() + 1000);
    EXPECT_EQ(r.at("frame_time_interval")[1L].get<uint64_t>(), t[1L].get<uint64_t>() / 10);
    out.push_back({r.at("object").at("id").get<std::string>(), r.at("action").get<std::string>(),
                   t[0L].get<uint64_t>(), t[1L].get<uint64_t>(), r.at("finalized").get<bool>()});
  }
  return out;
}

std::string idOf(const Context& result, long i) {
  return result.at("processes")[i].at("id").get<std::string>();
}

TEST(ProcessMerger, OpensContinuesAndFinalizes) {
  ProcessMerger merger(settings(0, 0.6));
  const Context first = merger.put(scored(100, 200, {{"1", 0.7}}));
  ASSERT_EQ(recordsOf(first).size(), 1u);
  EXPECT_FALSE(recordsOf(first)[0].finalized);
  const Context second = merger.put(scored(150, 250, {{"1", 0.65}}));
  ASSERT_EQ(recordsOf(second).size(), 1u);
  EXPECT_EQ(recordsOf(second)[0].start, 150u) << "the window's own interval";
  EXPECT_EQ(idOf(second, 0), idOf(first, 0));
  const Context third = merger.put(scored(300, 400, {{"1", 0.1}}));
  const auto records = recordsOf(third);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].finalized);
  EXPECT_EQ(records[0].start, 100u);
  EXPECT_EQ(records[0].end, 250u);
  EXPECT_EQ(idOf(third, 0), idOf(first, 0));
  EXPECT_EQ(third.at("processes")[0L].at("object").at("bbox")[0L].get<double>(), 0.1)
      << "expiry carries the bbox of the opening window";
  EXPECT_TRUE(merger.openProcesses().empty());
  EXPECT_EQ(merger.put(scored(500, 600, {})), Context()) << "nothing: an empty tree";
}

TEST(ProcessMerger, ThresholdAndGapBoundaries) {
  ProcessMerger merger(settings(50, 0.6));
  EXPECT_EQ(recordsOf(merger.put(scored(100, 250, {{"1", 0.6}}))).size(), 1u) << "equal passes";
  const Context next = merger.put(scored(300, 400, {{"1", 0.6}}));
  ASSERT_EQ(recordsOf(next).size(), 1u);
  EXPECT_FALSE(recordsOf(next)[0].finalized) << "250 + 50 reaches 300";

  ProcessMerger later(settings(50, 0.6));
  const Context opened = later.put(scored(100, 250, {{"1", 0.9}}));
  const Context both = later.put(scored(301, 400, {{"1", 0.9}}));
  const auto records = recordsOf(both);
  ASSERT_EQ(records.size(), 2u) << "the old process ends, a new one starts";
  EXPECT_TRUE(records[0].finalized);
  EXPECT_EQ(idOf(both, 0), idOf(opened, 0));
  EXPECT_EQ(records[0].end, 250u);
  EXPECT_FALSE(records[1].finalized);
  EXPECT_NE(idOf(both, 1), idOf(opened, 0));
  EXPECT_EQ(both.at("processes")[0L].at("object").at("bbox")[0L].get<double>(), 0.301)
      << "closed by a passing window: that window's bbox";

  // A class without settings: threshold 0, gap 0.
  ProcessMerger bare(settings(0, 0.6));
  EXPECT_EQ(recordsOf(bare.put(scored(100, 200, {{"1", 0.0}}, "sit"))).size(), 1u);
}

TEST(ProcessMerger, RecordOrder) {
  Context s = settings(0, 0.5);
  s["sit"] = s["fall"];
  ProcessMerger merger(s);
  merger.put(scored(0, 100, {{"9", 0.9}}));
  Context w = scored(200, 300, {{"2", 0.9}, {"10", 0.9}});
  w["persons"][0L]["action_scores"]["sit"] = 0.9;
  const auto records = recordsOf(merger.put(w));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].person, "2");
  EXPECT_EQ(records[0].action, "fall");
  EXPECT_EQ(records[1].action, "sit");
  EXPECT_EQ(records[2].person, "10");
  EXPECT_EQ(records[3].person, "9") << "expiry last";
  EXPECT_TRUE(records[3].finalized);
}

TEST(ProcessMerger, RefusesSettingsWithoutMeaning) {
  struct Case {
    Context gap;
    double threshold;
    std::string key;
  };
  const Case cases[] = {{Context(-1.0), 0.5, "max_merge_time_gap"},
                        {Context(std::nan("")), 0.5, "max_merge_time_gap"},
                        {Context(1e20), 0.5, "max_merge_time_gap"},
                        {Context(-3L), 0.5, "max_merge_time_gap"},
                        {Context(1.0), std::nan(""), "treshold"},
                        {Context(1.0), -HUGE_VAL, "treshold"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Context s = settings(0, c.threshold);
    s["fall"]["max_merge_time_gap"] = c.gap;
    try {
      ProcessMerger m(s);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + c.key + "\""), std::string::npos) << e.what();
    }
  }
  Context integer = settings(0, 0.5);
  integer["fall"]["max_merge_time_gap"] = uint64_t{18446744073709551615ULL};
  ProcessMerger largest(integer);
  largest.put(scored(100, 200, {{"1", 0.9}}));
  EXPECT_TRUE(recordsOf(largest.put(scored(5000, 6000, {}))).empty())
      << "the largest gap there is keeps the process open";
  Context text = settings(0, 0.5);
  text["fall"]["max_merge_time_gap"] = std::string("2");
  EXPECT_THROW(ProcessMerger m(text), std::runtime_error);
}

TEST(ProcessMerger, JsonFiles) {
  vud::testing::TempDir dir;
  std::ofstream(dir.file("a.json")) << R"({"x": [1, 2]})";
  EXPECT_EQ(vud::har::getContextFromJson(dir.file("a.json")), json(R"({"x": [1, 2]})"));
  EXPECT_EQ(vud::har::getContextFromJson(dir.file("none.json")), Context());
  std::ofstream(dir.file("bad.json")) << "{";
  EXPECT_THROW(vud::har::getContextFromJson(dir.file("bad.json")), std::runtime_error);
}

}  // namespace action_aggregator_test
}  // namespace vud::modules
