#include "vud/utils/floating_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace floating_state_test {

using State = vud::FloatingState<bool>;
using Set = vud::VectorSingleState<std::string>;

// The emotion smoothing of one face: linear, no hysteresis band.
State emotion() { return State(0.5f, 0.5f, 0.0005f, 0.0005f); }

TEST(FloatingState, FirstUpdateOnlyRecordsTheTime) {
  for (const bool input : {true, false}) {
    State s(0.5f, 0.5f, 1.f, 1.f);
    s.update(input, 5000);
    EXPECT_EQ(s.getLevel(), 0.f);
    EXPECT_FALSE(s.getState());
    EXPECT_EQ(s.getLastTimestamp(), 5000u);
    EXPECT_EQ(s.getTimeInState(), 0u);
    EXPECT_EQ(s.isActive(), input);
  }
}

TEST(FloatingState, EmotionSwitchesOnAndOffStrictlyPastHalf) {
  State s = emotion();
  const uint64_t start = 1000;
  uint64_t now = start;
  s.update(true, now);
  // On at the first step strictly above 0.5: more than 1000 ms of true input.
  float before = s.getLevel();
  while (!s.getState()) {
    ASSERT_LT(now, start + 5000);
    before = s.getLevel();
    now += 40;
    s.update(true, now);
  }
  EXPECT_LE(before, 0.5f);
  EXPECT_GT(s.getLevel(), 0.5f);
  EXPECT_GT(now - start, 1000u);
  EXPECT_EQ(s.getTimeInState(), 0u);

  // Up to the top, then false until off: the first step strictly below 0.5.
  for (int k = 0; k < 50; ++k) s.update(true, now += 40);
  EXPECT_EQ(s.getLevel(), 1.f);
  EXPECT_EQ(s.getTimeInState(), 50u * 40u);
  const uint64_t fall_start = now;
  while (s.getState()) {
    ASSERT_LT(now, fall_start + 5000);
    before = s.getLevel();
    s.update(false, now += 40);
  }
  EXPECT_GE(before, 0.5f);
  EXPECT_LT(s.getLevel(), 0.5f);
  EXPECT_GE(now - fall_start, 1000u);
  EXPECT_EQ(s.getTimeInState(), 0u);
}

TEST(FloatingState, AttentionHysteresis) {
  State s(0.5f, 0.25f, 2.f / 750, 2.f / 500, &State::__unit_flipped_circle, &State::__unit_circle);
  uint64_t now = 1000;
  s.update(true, now);
  int steps = 0;
  while (!s.getState()) s.update(true, now += 40), ++steps;
  EXPECT_EQ(steps, 23) << "on at the 24th observation";
  while (s.getLevel() < 1.f) s.update(true, now += 40);
  // Between the thresholds it stays on.
  steps = 0;
  while (s.getState()) {
    s.update(false, now += 40), ++steps;
    if (s.getState()) {
      EXPECT_GE(s.getLevel(), 0.25f);
    }
  }
  EXPECT_EQ(steps, 15);
}

TEST(FloatingState, Easings) {
  const State s = emotion();
  struct Case {
    State::Easing easing;
    float at0, at_half, at1;
    const char* why;
  };
  const float circle_half = std::sqrt(0.75f);
  const Case kCases[] = {
      {&State::__unit, 0.f, 0.5f, 1.f, "identity"},
      {&State::__unit_sqr, 0.f, 0.25f, 1.f, "square"},
      {&State::__unit_circle, 0.f, circle_half, 1.f, "steep first"},
      {&State::__unit_flipped_circle, 0.f, 1.f - circle_half, 1.f, "steep last"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_FLOAT_EQ((s.*c.easing)(0.f), c.at0);
    EXPECT_FLOAT_EQ((s.*c.easing)(0.5f), c.at_half);
    EXPECT_FLOAT_EQ((s.*c.easing)(1.f), c.at1);
    EXPECT_FLOAT_EQ((s.*c.easing)(-3.f), c.at0) << "clamped below";
    EXPECT_FLOAT_EQ((s.*c.easing)(7.f), c.at1) << "clamped above";
  }
}

TEST(FloatingState, LateTimestampIsNoTimePassing) {
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input);
    State s = emotion();
    s.update(true, 1000);
    s.update(true, 1400);  // level 0.2
    s.update(true, 1500);  // level 0.25
    const float level = s.getLevel();
    s.update(input, 1400);
    EXPECT_EQ(s.getLevel(), level);
    EXPECT_EQ(s.getLastTimestamp(), 1500u);
    EXPECT_EQ(s.getTimeInState(), 500u);
    EXPECT_EQ(s.isActive(), input);
    // The clock goes on from the newest time.
    s.update(true, 1540);
    EXPECT_FLOAT_EQ(s.getLevel(), level + 0.02f);
    EXPECT_EQ(s.getTimeInState(), 540u);
  }
}

// Alternatives whose level jumps to the top on any step of 1 ms and never
// falls.
Set quick() {
  return Set({{"a", State(0.5f, 0.5f, 1.f, 0.f)}, {"b", State(0.5f, 0.5f, 1.f, 0.f)}});
}

TEST(VectorSingleState, UnknownNameChangesNothing) {
  Set set = quick();
  set.update("a", 1);
  set.update("a", 2);
  ASSERT_EQ(set.current(), "a");
  const Set before = set;
  EXPECT_EQ(set.update("x", 10), "a");
  for (const auto& [name, member] : set.members()) {
    SCOPED_TRACE(name);
    const State& old = before.members().at(name);
    EXPECT_EQ(member.getLastTimestamp(), old.getLastTimestamp());
    EXPECT_EQ(member.getLevel(), old.getLevel());
    EXPECT_EQ(member.getTimeInState(), old.getTimeInState());
    EXPECT_EQ(member.isActive(), old.isActive());
  }
}

TEST(VectorSingleState, EmptyUntilTheActiveOneIsOnAndBest) {
  Set set({{"happy", emotion()}, {"sad", emotion()}});
  uint64_t now = 1000;
  EXPECT_EQ(set.update("happy", now), "");
  std::string current;
  while ((current = set.update("happy", now += 40)).empty()) {
    ASSERT_LT(now, 10000u);
  }
  EXPECT_EQ(current, "happy");
  EXPECT_TRUE(set.members().at("happy").getState()) << "chosen when it came on";
  EXPECT_GT(now - 1000, 1000u);
  // "sad" takes over only once it is on and scores higher.
  while (set.update("sad", now += 40) == "happy") {
    ASSERT_LT(now, 10000u);
  }
  const auto& sad = set.members().at("sad");
  EXPECT_TRUE(sad.getState());
  EXPECT_GT(sad.getLevel(), set.members().at("happy").getLevel());
}

TEST(VectorSingleState, EqualScoresGoToTheOneOnLonger) {
  Set set = quick();
  set.update("b", 1);
  EXPECT_EQ(set.update("b", 2), "b");
  // "a" comes on with the same top score; "b" has been on longer and stays
  // chosen, so "a" does not become current.
  EXPECT_EQ(set.update("a", 3), "b");
  EXPECT_EQ(set.update("a", 4), "b");
  EXPECT_EQ(set.members().at("a").getLevel(), set.members().at("b").getLevel());
}

}  // namespace floating_state_test
