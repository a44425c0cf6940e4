/*
 * Tests the judge from its arithmetic up to whole picture sequences. The first tests check the
 * swing rule, the homography removal and the input checks on hand-made values; the later ones feed
 * frames through addFrame and read the counters, the measures and hasPrevious. Where an exact flow
 * is needed, MoveJudgeInternals hands one to measurePair in place of the computed optical flow.
 * The sample astronaut, scaled up, supplies the pictures and the eye positions.
 */
#include "face_liveness/move_judge.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "image/image_t.h"
#include "judge_sequences.h"
#include "vud/utils/rassert.h"

namespace vud::face_liveness {
namespace {

using vud::fitter::VudKeyPoints;
using Flow = cv::Mat_<cv::Vec<float, 2> >;

// Returns the text of a failed RASSERT so that tests can compare it whole. Other exceptions pass
// through, and "no failure" makes a missing check show up in the comparison.
std::string moveFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return e.what();
  }
  return "no failure";
}

VudKeyPoints fdaWithEyes(cv::Point2f left, cv::Point2f right) {
  return vud::fitter::constructFdaKeyPoints(engine_testing::astronautPointsWithEyes(left, right),
                                            {});
}

// The clone gives the image pixels of its own, apart from the caller's Mat.
imaget::ImageT::Ptr picture(const cv::Mat& bgr) {
  return imaget::ImageT::makeFromMat(bgr.clone(), false, true);
}

cv::Mat astronautTwice() {
  return engine_testing::astronautTwice(engine_testing::astronautPicture());
}

const cv::Point2f kLeftEye = engine_testing::kAstronautTwiceLeftEye;
const cv::Point2f kRightEye = engine_testing::kAstronautTwiceRightEye;

// The limit for eyes 45 apart is 0.999999. The pair 0.3 and 0.9 shows the count from zero: its
// spread is 0.9, although the two values differ by only 0.6.
TEST(MoveJudge, SpreadCountsFromZeroAndAMovementEmptiesTheHistory) {
  struct Case {
    std::deque<float> measures;
    float spread;
    bool moves;
  } const cases[] = {
      {{0.4f, -0.7f}, 1.1f, true},
      {{0.3f, 0.9f}, 0.9f, false},
      {{1.2f}, 1.2f, true},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(MoveJudge::spread(c.measures), c.spread);
    EXPECT_EQ(45 * MoveJudge::kMoveFactor < c.spread, c.moves);
  }
}

TEST(MoveJudge, RemovingOneExactHomographyLeavesNearlyNothing) {
  // A mild perspective change whose flow is still large: pixel (0, 0) moves by (1.5, -0.8) and
  // pixel (99, 59) by about (2.4, -4.9). That is more than the 3.75 pixels of the occlusion limit,
  // yet under 0.05 may remain.
  const cv::Matx33d h(1.02, 0.03, 1.5, -0.02, 0.99, -0.8, 0.0004, -0.0002, 1);
  Flow flow(60, 100);
  for (int y = 0; y < flow.rows; ++y) {
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Vec3d p = h * cv::Vec3d(x, y, 1);
      // Dividing by p[2] turns the homogeneous result into pixel coordinates before the start
      // position is taken off.
      flow(y, x) = cv::Vec2f(static_cast<float>(p[0] / p[2] - x), static_cast<float>(p[1] / p[2] - y));
    }
  }
  const Flow residual = eliminateHomography(flow);
  double largest = 0;
  for (const cv::Vec2f& d : residual) largest = std::max(largest, cv::norm(d));
  EXPECT_LT(largest, 0.05);

  // Every pixel moved onto one spot: no homography, an empty field.
  for (int y = 0; y < flow.rows; ++y) {
    // x + (50 - x) = 50 for every column, and likewise 30 for every row. Each element is set
    // afresh because the call above wrote its residuals into this same buffer.
    for (int x = 0; x < flow.cols; ++x) flow(y, x) = cv::Vec2f(50.f - x, 30.f - y);
  }
  EXPECT_TRUE(eliminateHomography(flow).empty());
}

TEST(MoveJudge, ChecksItsInputsWithTheirTexts) {
  MoveJudge judge;
  const VudKeyPoints fda = fdaWithEyes(kLeftEye, kRightEye);
  // The two error codes tell the checks apart: addFrame tests the image itself before
  // prepare4track gets to do so.
  EXPECT_EQ(moveFailure([&] { judge.addFrame(nullptr, fda); }),
            "Assertion 'image' failed, error code: 0xcb5d4102.");
  EXPECT_EQ(moveFailure([&] { prepare4track(nullptr, fda); }),
            "Assertion 'image' failed, error code: 0xffe2a9f8.");
  const auto image = picture(astronautTwice());

  // Sets without the four eye corners fail where the first missing corner
  // is read, and leave the judge as it was.
  judge.addFrame(image, fda);
  VudKeyPoints no_right_corner = fda;
  // An index of -1 marks a feature as absent, which is what the lookup's assertion tests. The
  // other three corners stay readable.
  no_right_corner.feature2index[VudKeyPoints::FF_RIGHT_EYE_RIGHT] = -1;
  const std::string missing = "Assertion 'index >= 0' failed, error code: 0xf8e44365.";
  for (const VudKeyPoints& points :
       {VudKeyPoints(), vud::fitter::constructEyesKeyPoints(kLeftEye, kRightEye), no_right_corner}) {
    EXPECT_EQ(moveFailure([&] { judge.addFrame(image, points); }), missing);
    EXPECT_TRUE(judge.hasPrevious());
  }
  // This frame pairs with the one added before the failures; a count of 1 shows that the stored
  // frame outlived them.
  judge.addFrame(image, fda);
  EXPECT_EQ(judge.judge().frames_count, 1);

  const TrackData good = prepare4track(image, fda);
  ASSERT_EQ(good.image.size(), cv::Size(100, 60));
  // The copy shares its pixels with `good` at first. cvtColor needs a three-channel buffer and
  // allocates a new one, so `good` stays grey for the other cases.
  TrackData colour = good;
  cv::cvtColor(good.image, colour.image, cv::COLOR_GRAY2BGR);
  TrackData small = good;
  small.image = good.image(cv::Rect(0, 0, 50, 30)).clone();
  // The tail common to both type messages is CV_8UC1 as the preprocessor expands it, so it depends
  // on how the OpenCV headers spell that macro.
  const std::string grey = "(((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.";
  struct Case {
    TrackData a, b;
    std::string message;
  } const cases[] = {
      {TrackData(), good, "Assertion '!data1.image.empty()' failed, error code: 0x00000000."},
      {good, TrackData(), "Assertion '!data2.image.empty()' failed, error code: 0x00000000."},
      {colour, good, "Assertion 'data1.image.type() == " + grey},
      {good, colour, "Assertion 'data2.image.type() == " + grey},
      {good, small, "Assertion 'data1.image.size() == data2.image.size()' failed, error code: 0x00000000."},
  };
  // The checks run in the order empty, type, size, and each case passes those ahead of its own, so
  // the text names exactly the check under test.
  for (const Case& c : cases) EXPECT_EQ(moveFailure([&] { copmuteFaceMoveMap(c.a, c.b); }), c.message);
}

// The first frame is only stored and the second makes the first pair, so the counter runs one
// behind the usable frames.
TEST(MoveJudge, CountsPairsOfUsableFramesOnly) {
  const auto image = picture(astronautTwice());
  MoveJudge judge;
  const VudKeyPoints fda = fdaWithEyes(kLeftEye, kRightEye);
  judge.addFrame(image, fda);
  EXPECT_EQ(judge.judge().moves_count, 0);
  EXPECT_EQ(judge.judge().frames_count, 0);
  judge.addFrame(image, fda);
  EXPECT_EQ(judge.judge().frames_count, 1);
  EXPECT_EQ(judge.judge().moves_count, 0);
  ASSERT_EQ(judge.measures().size(), 1u);
  EXPECT_NEAR(judge.measures()[0], 0, 1e-3) << "the same crop twice";

  const cv::Point2f centre = (kLeftEye + kRightEye) * 0.5f;
  // 22.45 pixels to each side put the eyes 44.9 apart, just under the minimum of 45, so this frame
  // acts as an occlusion.
  const cv::Point2f half(44.9f / 2, 0);
  judge.addFrame(image, fdaWithEyes(centre - half, centre + half));
  EXPECT_FALSE(judge.hasPrevious());
  EXPECT_TRUE(judge.measures().empty());
  EXPECT_EQ(judge.judge().frames_count, 1);

  // The eyes are now exactly 45 apart. The minimum itself is accepted, since only a smaller
  // distance is refused.
  const cv::Point2f usable(22.5f, 0);
  judge.addFrame(image, fdaWithEyes(centre - usable, centre + usable));
  EXPECT_TRUE(judge.hasPrevious());
}

}  // namespace

// Must stand outside the unnamed namespace: the friend declaration in MoveJudge names a class of
// vud::face_liveness itself, and one inside would be a different type without access.
class MoveJudgeInternals {
 public:
  // Measures the judge's previous frame against `current` as addFrame does,
  // with `flow` in place of the optical flow between their crops.
  static void addFlow(MoveJudge& judge, const TrackData& current, const Flow& flow) {
    // Needs a judge that already holds a frame, whose keypoints supply the eye centres and the
    // limits. They are copied into the map before measurePair replaces that frame.
    judge.measurePair({judge._previous.keypoints, current.keypoints, flow}, current);
  }
};

namespace {

// Brackets the limit of 45 / 12 = 3.75 pixels with 3.7 and 3.8. A single moved pixel among 6000
// does not sway the median fit, so its whole motion stays in the residual.
TEST(MoveJudge, AnOcclusionOrNoHomographyForgetsThePairAndKeepsTheCounters) {
  const auto image = picture(astronautTwice());
  const TrackData crop = prepare4track(image, fdaWithEyes(kLeftEye, kRightEye));
  // One pixel far from the eyes moved down by `dy`, the rest still.
  const auto onePixelMoved = [](float dy) {
    Flow flow(60, 100, cv::Vec2f(0, 0));
    // Row 5, column 90 is about 30 pixels from the nearer eye, where the weight is practically
    // zero, so even the measured case adds no movement.
    flow(5, 90) = cv::Vec2f(0, dy);
    return flow;
  };
  Flow collapsed(60, 100);
  for (int y = 0; y < collapsed.rows; ++y) {
    for (int x = 0; x < collapsed.cols; ++x) collapsed(y, x) = cv::Vec2f(50.f - x, 30.f - y);
  }
  struct Case {
    const char* why;
    Flow flow;
    bool measured;
  } const cases[] = {
      {"3.7 pixels, within X / 12", onePixelMoved(3.7f), true},
      {"3.8 pixels, beyond X / 12", onePixelMoved(3.8f), false},
      {"everything onto one spot: no homography", collapsed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MoveJudge judge;
    judge.addFrame(image, fdaWithEyes(kLeftEye, kRightEye));
    // Two real frames first give one pair and one measure. A measured flow then makes both 2,
    // while a rejected one leaves the count at 1 and empties the measures.
    judge.addFrame(image, fdaWithEyes(kLeftEye, kRightEye));
    ASSERT_EQ(judge.judge().frames_count, 1);
    // The clone is needed because eliminateHomography writes into the flow it is given.
    MoveJudgeInternals::addFlow(judge, crop, c.flow.clone());
    EXPECT_EQ(judge.judge().moves_count, 0);
    EXPECT_EQ(judge.judge().frames_count, c.measured ? 2 : 1);
    EXPECT_EQ(judge.hasPrevious(), c.measured);
    EXPECT_EQ(judge.measures().size(), c.measured ? 2u : 0u);
  }
}

// The judge's counts after the scaled astronaut moved as `frames` describe.
MoveJudge::Verdict judgeSequence(const std::vector<engine_testing::PictureFrame>& frames) {
  MoveJudge judge;
  for (const engine_testing::PictureFrame& f : frames) {
    const int32_t moves = judge.judge().moves_count;
    judge.addFrame(picture(f.image), vud::fitter::constructFdaKeyPoints(f.points, {}));
    // A movement starts a new history.
    if (judge.judge().moves_count > moves) {
      EXPECT_TRUE(judge.measures().empty());
    }
  }
  return judge.judge();
}

TEST(MoveJudge, ARigidPictureNeverMovesItsEyesButABlinkDoes) {
  const cv::Mat scaled = astronautTwice();
  std::vector<cv::Point2f> points;
  for (const VudKeyPoints::VudPoint& p : fdaWithEyes(kLeftEye, kRightEye).points) points.push_back(p);
  const cv::Point2f centre = (kLeftEye + kRightEye) * 0.5f;

  // 20 frames make 19 pairs, as the first one has nothing to be compared with. None may be lost to
  // an occlusion here.
  const auto rigid = judgeSequence(engine_testing::pictureSequence(scaled, points, centre, 20));
  EXPECT_EQ(rigid.moves_count, 0);
  EXPECT_EQ(rigid.frames_count, 19);

  // The same motion with the two eye positions passed as well. The lower bound on movements leaves
  // room for a blink that swings more than once.
  const auto blink = judgeSequence(
      engine_testing::pictureSequence(scaled, points, centre, 20, {kLeftEye, kRightEye}));
  EXPECT_GE(blink.moves_count, 1);
  EXPECT_EQ(blink.frames_count, 19);

  // A jump of 12 crop pixels (23 in the picture) between frames 9 and 10.
  const auto jump =
      judgeSequence(engine_testing::pictureSequence(scaled, points, centre, 20, {}, 23));
  EXPECT_EQ(jump.moves_count, 0);
  // The jump pair is not measured, and frame 10 is not kept, so frame 11
  // only starts a new pair: 19 - 2.
  EXPECT_EQ(jump.frames_count, 17);
}

}  // namespace
}  // namespace vud::face_liveness
