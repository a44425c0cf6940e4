// The attention node's functors run directly on the test's thread, fed with
// tasks of face records as the sample conversion node writes them.
#include "face/attentions_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "direct_node.h"

namespace attentions_handler_test {

using face_attention::Timeline;
using node_testing::Context;
using node_testing::DirectNode;

constexpr uint64_t kT0 = 1700000000000ULL;

struct Face {
  int64_t id;
  float yaw;
  float pitch;
};

Context trackingTask(uint64_t time, const std::vector<Face>& faces) {
  Context task;
  task["timestamp_millisec"] = time;
  Context& objects = task["objects"];
  objects = Context({});
  for (const Face& f : faces)
    objects.push_back(
        Context{{"id", f.id}, {"angles", Context{{"yaw", f.yaw}, {"pitch", f.pitch}}}});
  return task;
}

Context lostTask(uint64_t time, int64_t id) {
  Context task;
  task["timestamp_millisec"] = time;
  task["objects"].push_back(Context{{"id", id}, {"angles", Context{{"yaw", 0.f}, {"pitch", 0.f}}}});
  return task;
}

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

class AttentionNode : public ::testing::Test {
 protected:
  AttentionNode() { node.settle("{}"); }

  // "has_attention" of each face of the task as forwarded.
  std::vector<bool> track(uint64_t time, const std::vector<Face>& faces) {
    node.push("tracking_inout", trackingTask(time, faces));
    std::vector<bool> result;
    for (const Context& face : node.sent.back().at("objects"))
      result.push_back(face.at("has_attention").get<bool>());
    return result;
  }
  bool look(uint64_t time, int64_t id, bool at_camera) {
    return track(time, {{id, at_camera ? 3.f : 40.f, 0.f}}).at(0);
  }
  // The forwarded lost face.
  const Context& lose(uint64_t time, int64_t id) {
    node.push("lost_inout", lostTask(time, id));
    return node.sent.back().at("objects")[0];
  }
  static Spans spansOf(const Context& face) {
    Spans spans;
    for (const Context& span : face.at("attention_processes"))
      spans.emplace_back(span.at("begin").get<uint64_t>(), span.at("end").get<uint64_t>());
    return spans;
  }

  DirectNode node{getAttentionsHandlerConstructor()};
};

TEST(AddFaceAttention, RecordsChangePointsOnly) {
  struct Case {
    Timeline before;
    bool state;
    uint64_t time;
    Timeline after;
    const char* why;
  };
  const Case kCases[] = {
      {{}, true, 100, {{100, true}}, "first observation"},
      {{{100, false}}, false, 140, {{100, false}}, "same state"},
      {{{100, false}}, true, 140, {{100, false}, {140, true}}, "a change"},
      {{{100, false}}, true, 100, {{100, false}}, "a change at the newest point's time"},
      {{{100, false}, {140, true}}, false, 120, {{100, false}, {140, true}}, "between points"},
      {{{100, false}, {140, true}}, true, 50, {{100, false}, {140, true}}, "before all points"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Timeline timeline = c.before;
    addFaceAttention(timeline, c.state, c.time);
    EXPECT_EQ(timeline, c.after);
  }
}

TEST_F(AttentionNode, SwitchesOnAndOffOnTheDefaultsClock) {
  // The first observation only records its time.
  EXPECT_FALSE(look(kT0, 7, true));
  int observations = 1;
  uint64_t now = kT0;
  while (!look(now += 40, 7, true)) ++observations;
  EXPECT_EQ(observations + 1, 24);
  EXPECT_EQ(now - kT0, 920u);
  // On to the top of the level, then looking away.
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(look(now += 40, 7, true));
  const uint64_t away = now + 40;
  int away_count = 1;
  while (look(now += 40, 7, false)) ++away_count;
  EXPECT_EQ(away_count, 15);
  EXPECT_EQ(now - away, 560u);
  EXPECT_EQ(node.sent.back().type, "tracking_inout");
}

TEST_F(AttentionNode, ThresholdsAreStrict) {
  struct Case {
    float yaw, pitch;
    bool attentive;
    const char* why;
  };
  const Case kCases[] = {
      {22.f, 0.f, false, "yaw at the threshold"},
      {0.f, -22.f, false, "pitch at the threshold"},
      {-21.9f, 21.9f, true, "both just inside"},
      {0.f, 30.f, false, "head down"},
  };
  int64_t id = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ++id;
    uint64_t now = kT0;
    for (int k = 0; k < 40; ++k) track(now += 40, {{id, c.yaw, c.pitch}});
    EXPECT_EQ(track(now += 40, {{id, c.yaw, c.pitch}}).at(0), c.attentive);
  }
  // Thresholds from the settings.
  node.settle(R"({"yaw_attention_threshold": 50, "pitch_attention_threshold": 10})");
  uint64_t now = kT0;
  for (int k = 0; k < 40; ++k) track(now += 40, {{1, 40.f, 9.f}, {2, 5.f, 12.f}});
  EXPECT_EQ(track(now += 40, {{1, 40.f, 9.f}, {2, 5.f, 12.f}}), (std::vector<bool>{true, false}));
}

TEST_F(AttentionNode, LostFacesListTheSpansWithoutAttention) {
  // Never attentive.
  for (uint64_t t = kT0; t <= kT0 + 400; t += 40) look(t, 1, false);
  const Context& never = lose(kT0 + 1000, 1);
  EXPECT_FALSE(never.at("has_attention").get<bool>());
  EXPECT_EQ(spansOf(never), (Spans{{kT0, kT0 + 1000}}));

  // Attentive from t1 to t2, lost later.
  uint64_t now = kT0;
  look(now, 2, true);
  while (!look(now += 40, 2, true)) {
  }
  const uint64_t t1 = now;
  for (int k = 0; k < 40; ++k) look(now += 40, 2, true);
  while (look(now += 40, 2, false)) {
  }
  const uint64_t t2 = now;
  const Context& between = lose(now + 400, 2);
  EXPECT_FALSE(between.at("has_attention").get<bool>());
  EXPECT_EQ(spansOf(between), (Spans{{kT0, t1}, {t2, now + 400}}));

  // Still attentive when lost: the loss is the last change.
  now = kT0;
  look(now, 3, true);
  while (!look(now += 40, 3, true)) {
  }
  const uint64_t on = now;
  look(now += 40, 3, true);
  const Context& still = lose(now + 40, 3);
  EXPECT_FALSE(still.at("has_attention").get<bool>());
  EXPECT_EQ(spansOf(still), (Spans{{kT0, on}, {now + 40, now + 40}}));

  // Lost at the time of its change to true: nothing is added.
  now = kT0;
  look(now, 4, true);
  while (!look(now += 40, 4, true)) {
  }
  const Context& at_change = lose(now, 4);
  EXPECT_TRUE(at_change.at("has_attention").get<bool>());
  EXPECT_EQ(spansOf(at_change), (Spans{{kT0, now}, {now, now}}));

  // The entry went with the loss: the face starts afresh.
  EXPECT_FALSE(look(now + 40, 4, true));
  EXPECT_EQ(node.sent.back().at("objects")[0].find("attention_processes"),
            node.sent.back().at("objects")[0].end());
}

TEST_F(AttentionNode, UnknownFacesAndSettingsFetchesLeaveLostTasksUnchanged) {
  look(kT0, 5, true);
  node.settle("{}");
  const Context before = lostTask(kT0 + 40, 5);
  node.push("lost_inout", lostTask(kT0 + 40, 5));
  EXPECT_EQ(static_cast<const Context&>(node.sent.back()), before) << "forgotten by the fetch";
  node.push("lost_inout", lostTask(kT0 + 80, 99));
  EXPECT_EQ(static_cast<const Context&>(node.sent.back()), lostTask(kT0 + 80, 99));
  EXPECT_EQ(node.sentTypes(),
            (std::vector<std::string>{"tracking_inout", "lost_inout", "lost_inout"}));
}

TEST_F(AttentionNode, LateObservationsKeepTheTimelineAlternating) {
  uint64_t now = kT0;
  look(now, 6, true);
  while (!look(now += 40, 6, true)) {
  }
  const uint64_t on = now;
  for (int k = 0; k < 40; ++k) look(now += 40, 6, true);
  while (look(now += 40, 6, false)) {
  }
  const uint64_t off = now;
  // 200 ms before the newest change, looking at the camera: the smoother
  // stays off (no time passes) and the timeline keeps its points.
  EXPECT_FALSE(look(off - 200, 6, true));
  // A loss dated before the newest change is dated at it.
  const Context& lost = lose(off - 300, 6);
  EXPECT_FALSE(lost.at("has_attention").get<bool>());
  EXPECT_EQ(spansOf(lost), (Spans{{kT0, on}, {off, off}}));
}

TEST_F(AttentionNode, RefusesMalformedTasks) {
  Context task = trackingTask(kT0, {{1, 0.f, 0.f}});
  task["timestamp_millisec"] = 5.0;
  EXPECT_THROW(node.push("tracking_inout", task), std::runtime_error) << "time as a double";
  task = trackingTask(kT0, {{1, 0.f, 0.f}});
  task["objects"][0]["angles"]["yaw"] = 1.0;
  EXPECT_THROW(node.push("tracking_inout", task), std::runtime_error) << "yaw as a double";
  Context lost = lostTask(kT0, 1);
  lost["objects"] = Context({});
  EXPECT_THROW(node.push("lost_inout", lost), std::out_of_range);
  EXPECT_TRUE(node.sent.empty());
  // Without "objects" a tracking task passes unchanged.
  Context bare;
  bare["timestamp_millisec"] = kT0;
  node.push("tracking_inout", bare);
  EXPECT_EQ(static_cast<const Context&>(node.sent.back()), bare);
}

}  // namespace attentions_handler_test
