/*
 * Feeds RotationChecker sequences of head angles and checks the verdict and progress it returns. A
 * checker is first armed with setTargetAngle or generateRandomPath, then each Process call takes
 * one frame. A passing frame disarms it, so a test has to arm it again before the next attempt.
 * Angles go in as degrees, while the checker reports its own angles in radians.
 */
#include "face_liveness/rotation_checker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/core.hpp>

namespace vud::face_liveness {
namespace {

constexpr float kRadiansPerDegree = static_cast<float>(M_PI / 180);

TEST(RotationChecker, ATurnTowardTheTargetReportsItsShareAndPassesThere) {
  RotationChecker checker(0, 0);
  // Constructed with 0 for both angles, the checker reports 20 and 7 degrees.
  EXPECT_FLOAT_EQ(checker.rejectAngle(), 20 * kRadiansPerDegree);
  EXPECT_FLOAT_EQ(checker.allowedAngle(), 7 * kRadiansPerDegree);
  checker.setTargetAngle({0, 0, 0}, {40, 0, 0});
  EXPECT_TRUE(checker.armed());
  EXPECT_NEAR(checker.targetAngle(), 40 * kRadiansPerDegree, 1e-5);

  struct Frame {
    float yaw;
    CheckVerdict verdict;
    float progress;
    const char* why;
  };
  // One checker takes all the rows, so their order matters and the passing row has to be last.
  // Progress is the share of the 40-degree turn: yaw 20 gives 20 / 40 = 0.5.
  const Frame frames[] = {
      {0, CHECK_RUNNING, 0, "the arming frame takes the start angle 0"},
      {20, CHECK_RUNNING, 0.5f, "half way"},
      {10, CHECK_RUNNING, 0.25f, "back a little: less progress, no failure"},
      {-5, CHECK_RUNNING, 0, "behind the start: progress is never negative"},
      {40, CHECK_PASSED, 1, "the target"},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.why);
    const CheckStep step = checker.Process({f.yaw, 0, 0});
    EXPECT_EQ(step.verdict, f.verdict);
    EXPECT_NEAR(step.progress, f.progress, 1e-4);
  }
  EXPECT_FALSE(checker.armed());

  checker.setTargetAngle({0, 0, 0}, {40, 0, 0});
  // The target can be overshot in a single frame: 55 is past 40 and still passes.
  const CheckStep beyond = checker.Process({55, 0, 0});
  EXPECT_EQ(beyond.verdict, CHECK_PASSED);
  EXPECT_FALSE(checker.armed());
}

TEST(RotationChecker, LeavingTheRotationFailsUnlessTheHeadIsFrontal) {
  struct Case {
    float reject;
    Angles head;
    CheckVerdict verdict;
    const char* why;
  };
  // With a reject angle of 20 the wrong way is tolerated up to 40 degrees, so -35 runs and -45
  // fails. With 1 that limit is 2 degrees; yaw -3 is past it and runs only because the head is
  // frontal.
  const Case cases[] = {
      {20, {-45, 15, 0}, CHECK_FAILED, "45 degrees the wrong way, pitched"},
      {20, {-45, 0, 0}, CHECK_FAILED, "45 degrees the wrong way"},
      {20, {-35, 0, 0}, CHECK_RUNNING, "the wrong way, within twice the reject angle"},
      {20, {20, 25, 0}, CHECK_FAILED, "off the plane by more than the reject angle"},
      {20, {20, 15, 0}, CHECK_RUNNING, "off the plane by less"},
      {1, {-15, 0, 0}, CHECK_FAILED, "a small reject angle, beyond the frontal cone"},
      {1, {-3, 3, 0}, CHECK_RUNNING, "a small reject angle, but frontal"},
      {1, {3, -3, 90}, CHECK_RUNNING, "frontal, rolled a quarter turn"},
      {1, {-3, -3, 180}, CHECK_RUNNING, "frontal, upside down"},
      {1, {0, 3, -135}, CHECK_RUNNING, "frontal, rolled the other way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RotationChecker checker(c.reject, 0);
    checker.setTargetAngle({0, 0, 0}, {40, 0, 0});
    EXPECT_EQ(checker.Process(c.head).verdict, c.verdict);
    // The frontal cone includes its 3-degree edge and ignores roll.
    EXPECT_EQ(RotationChecker::check_allowed_angles(c.head),
              std::abs(c.head.yaw) <= 3 && std::abs(c.head.pitch) <= 3);
  }
}

TEST(RotationChecker, ArmingTowardTheCurrentDirectionPassesOnTheNextFrame) {
  const Angles heads[] = {{0, 0, 0}, {5, 0, 0}, {-7, 3, 12}, {0, 20, -30}, {33, -12, 170}};
  for (const Angles& head : heads) {
    SCOPED_TRACE(::testing::Message() << head.yaw << " " << head.pitch << " " << head.roll);
    RotationChecker checker(0, 0);
    // The same direction: yaw and pitch equal, roll without effect on a
    // frontal face, and the head exactly where it was.
    checker.setTargetAngle(head, head);
    // Equal directions are the delicate case for an angle: rounding can lift a cosine just above
    // 1, and its arc cosine is then NaN.
    EXPECT_FALSE(std::isnan(checker.targetAngle()));
    const CheckStep step = checker.Process(head);
    EXPECT_EQ(step.verdict, CHECK_PASSED);
    EXPECT_EQ(step.progress, 1);
  }
  // A frontal target from a frontal head with another roll.
  RotationChecker rolled(0, 0);
  rolled.setTargetAngle({0, 0, 25}, {0, 0, 0});
  EXPECT_EQ(rolled.Process({0, 0, 25}).verdict, CHECK_PASSED);
}

TEST(RotationChecker, RandomPathsAimAtLeastThirtyDegreesAway) {
  std::mt19937 starts(151);
  std::uniform_real_distribution<float> small(-3, 3), roll(-20, 20);
  // Starts above a full turn (about 6.28 radians), so the first run replaces it.
  float smallest = 10;
  for (int run = 0; run < 1000; ++run) {
    const Angles start{small(starts), small(starts), roll(starts)};
    RotationChecker checker(0, 0);
    // Every other run from an armed checker, which weighs the former travel.
    if (run % 2 == 1) checker.setTargetAngle(start, {0, 20, 0});
    checker.generateRandomPath(start);
    ASSERT_TRUE(checker.armed());
    smallest = std::min(smallest, checker.targetAngle());
    // The checker is armed from the start: a frame there runs at 0.
    const CheckStep step = checker.Process(start);
    ASSERT_EQ(step.verdict, CHECK_RUNNING);
    ASSERT_EQ(step.progress, 0);
  }
  // Checking the smallest angle covers all 1000 runs at once.
  EXPECT_GE(smallest, RotationChecker::kMinPathAngle);
}

TEST(RotationChecker, DrawsOnlyWhileArmed) {
  cv::Mat image(120, 120, CV_8UC3, cv::Scalar::all(0));
  RotationChecker checker(0, 0);
  checker.draw(image, {60, 60}, 50, 2);
  // countNonZero takes one channel only, hence the reshape; on a black image any drawn channel
  // value counts.
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  checker.setTargetAngle({0, 0, 0}, {40, 0, 0});
  checker.Process({20, 0, 0});
  checker.draw(image, {60, 60}, 50, 2);
  EXPECT_GT(cv::countNonZero(image.reshape(1)), 0);
}

}  // namespace
}  // namespace vud::face_liveness
