// The rising-value and blink checkers.
#include <gtest/gtest.h>

#include <vector>

#include "face_liveness/blink_estimation.h"
#include "face_liveness/check_changes.h"
#include "vud/testing/test_models.h"

namespace vud::face_liveness {
namespace {

// The outcome of one frame, used by the tables of both checkers.
struct Expected {
  CheckVerdict verdict;
  float progress;
};

TEST(CheckChanges, PassesOnARiseAboveTheLowestValue) {
  CheckChanges checker;
  checker.reset(0.9f, 50);
  // The rise is measured from 0.02, not from the first value: 0.95 - 0.02 = 0.93 exceeds 0.9,
  // while 0.95 - 0.05 would only just reach it.
  const float values[] = {0.05f, 0.02f, 0.95f};
  const Expected expected[] = {{CHECK_RUNNING, 0}, {CHECK_RUNNING, 0}, {CHECK_PASSED, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CheckStep step = checker.Process(values[i]);
    EXPECT_EQ(step.verdict, expected[i].verdict);
    EXPECT_FLOAT_EQ(step.progress, expected[i].progress);
  }

  // A rise short of the threshold runs with its share, negated.
  checker.reset(0.5f, 50);
  checker.Process(0.2f);
  // The rise is 0.45 - 0.2 = 0.25, half of the threshold 0.5, so the progress is -0.5.
  const CheckStep partial = checker.Process(0.45f);
  EXPECT_EQ(partial.verdict, CHECK_RUNNING);
  EXPECT_NEAR(partial.progress, -0.5f, 1e-6);
}

TEST(CheckChanges, OnlyValuesNotBelowTheLowestCountTowardTheLimit) {
  CheckChanges checker;
  checker.reset(0.9f, 50);
  for (int i = 0; i < 200; ++i) {
    // The values fall from 1.0 to 0.801, each a new lowest, so 200 frames run although the limit
    // is 50.
    const CheckStep step = checker.Process(1.0f - 0.001f * static_cast<float>(i));
    ASSERT_EQ(step.verdict, CHECK_RUNNING) << i;
    ASSERT_EQ(step.progress, 0) << i;
  }

  checker.reset(0.9f, 50);
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(checker.Process(0.5f).verdict, CHECK_RUNNING) << i;
  EXPECT_EQ(checker.Process(0.5f).verdict, CHECK_FAILED);
  // A reset starts the count again.
  checker.reset(0.9f, 50);
  EXPECT_EQ(checker.Process(0.5f).verdict, CHECK_RUNNING);
}

TEST(BlinkEstimation, CountsAFallAfterARise) {
  BlinkEstimation checker;
  checker.reset(0.3f, 2);
  struct Frame {
    float left, right;
    Expected expected;
    const char* why;
  };
  // The rows build on each other. A fall counts only after a rise of 0.3 from the lowest value, so
  // the first closing scores nothing. The last two rows average to 0.9 and 0.2, and progress is
  // blinks / 2.
  const Frame frames[] = {
      {0.9f, 0.9f, {CHECK_RUNNING, 0}, "open"},
      {0.2f, 0.2f, {CHECK_RUNNING, 0}, "closed: a new lowest"},
      {-1, 0.9f, {CHECK_RUNNING, 0}, "a missing score changes nothing"},
      {0.9f, 0.9f, {CHECK_RUNNING, 0}, "open again: raised"},
      {0.2f, 0.2f, {CHECK_RUNNING, 0.5f}, "closed: one blink"},
      {0.9f, -1, {CHECK_RUNNING, 0.5f}, "missing again"},
      {1.0f, 0.8f, {CHECK_RUNNING, 0.5f}, "open, by the mean of both eyes"},
      {0.3f, 0.1f, {CHECK_PASSED, 1}, "closed: the second blink"},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.why);
    const CheckStep step = checker.Process(f.left, f.right);
    EXPECT_EQ(step.verdict, f.expected.verdict);
    EXPECT_FLOAT_EQ(step.progress, f.expected.progress);
  }
  EXPECT_EQ(checker.blinks(), 2);
}

TEST(BlinkEstimation, FailsAfterAHundredFramesPerBlink) {
  struct Case {
    int blinks;
    int last_running_frame;
    const char* why;
  };
  const Case cases[] = {
      {0, 100, "no blink: the 101st frame fails"},
      {1, 200, "one blink: the 201st frame fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BlinkEstimation checker;
    checker.reset(0.3f, 3);
    int frame = 0;
    for (int b = 0; b < c.blinks; ++b) {
      // The first 0.9, 0.1 only sets the lowest value; the second pair is the rise and fall that
      // count as a blink.
      for (const float m : {0.9f, 0.1f, 0.9f, 0.1f}) {
        ++frame;
        checker.Process(m, m);
      }
    }
    ASSERT_EQ(checker.blinks(), c.blinks);
    // These calls are left out of `frame`; if they used up the limit, the loop below would fail
    // ten frames early.
    for (int missing = 0; missing < 10; ++missing) checker.Process(-1, -1);
    while (frame < c.last_running_frame) {
      ++frame;
      // A steady 0.3 can't add a blink: it is at most 0.2 above the earlier 0.1, short of the 0.3
      // threshold.
      ASSERT_EQ(checker.Process(0.3f, 0.3f).verdict, CHECK_RUNNING) << frame;
    }
    EXPECT_EQ(checker.Process(0.3f, 0.3f).verdict, CHECK_FAILED);
  }
}

TEST(BlinkEstimation, RefusesToRunBeforeItsFirstReset) {
  BlinkEstimation checker;
  // Process without a reset raises this error code instead of returning a verdict.
  EXPECT_EQ(vud::testing::rassertOf([&] { checker.Process(0.5f, 0.5f); }),
            std::make_pair(0xaa702d21u, std::string("Assertion failed, error code: 0xaa702d21.")));
}

}  // namespace
}  // namespace vud::face_liveness
