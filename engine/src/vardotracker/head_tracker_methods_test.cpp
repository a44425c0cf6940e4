// The head tracker's colour-pattern step and the three methods that use it
// (colour pattern, hybrid, hybrid Kalman) on exact heads: drawn frames and
// the astronaut's face, called through the tests' access to the tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "head_tracker_test_access.h"
#include "moving_face_clip.h"
#include "vardotracker/head_tracker.h"
#include "vardotracker/utility.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace head_tracker_methods_test {

using namespace vardotracker;
using engine_testing::headAt;
using engine_testing::shifted;
using engine_testing::texture;
using engine_testing::turned;
using Internals = vardotracker::HeadTrackerInternals;
using Colour = cv::Mat_<cv::Vec3b>;

// The text of the tracker error `action` throws, checked to carry code 0.
std::string trackerError(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u) << e.what();
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a tracker error: ") + e.what();
  }
  return "nothing thrown";
}

std::string wrappedAssertion(const std::string& expression) {
  return "Error 'bjAssertion '" + expression +
         "' failed, error code: 0x00000000.', error code: 0x00000000.";
}

cv::Point2f applied(const cv::Mat& m, cv::Point2f p) {
  const cv::Matx33f t = m;
  return {t(0, 0) * p.x + t(0, 1) * p.y + t(0, 2), t(1, 0) * p.x + t(1, 1) * p.y + t(1, 2)};
}

cv::Point2f centreOf(const FreeRect& r) { return static_cast<cv::RotatedRect>(r).center; }

// Frame 0 of the astronaut clip: her face at kClipFirstFace.
const cv::Mat& astronautFrame() {
  static const cv::Mat frame = [] {
    const cv::Mat picture =
        cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
    if (picture.empty()) return cv::Mat();
    return engine_testing::movingFaceClip(picture, 1)[0].image;
  }();
  return frame;
}

// The astronaut's head, 80 pixels tall: the colour steps work on it at half
// size.
FreeRect astronautHead() { return turned(cv::Point2f(engine_testing::kClipFirstFace), 64, 80, 0); }

// The first colour-pattern pass's values, as the colour-pattern method
// hands them over for `head`.
cv::Mat firstPass(const FaceHead& head, const cv::Mat& prev, const cv::Mat& next,
                  cv::Rect cropFirst, cv::Rect cropSecond) {
  cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(prev.rows, prev.cols);
  const auto box = static_cast<cv::RotatedRect>(head.rect);
  const float maxSide = std::max(box.size.width, box.size.height);
  const int margin = static_cast<int>(maxSide);
  return HeadTracker::headTrackCP(
      head.rect, Colour(prev), false, 0.0, Colour(next), mask, cropFirst, cropSecond,
      HeadTracker::getRectForSearch(head, margin, true, true), std::min(1.0f, 40 / maxSide), 20, 60,
      200, 10, true, true, true, true, nullptr);
}

// --- The colour-pattern step -------------------------------------------------

TEST(VarDoTrackerColourStep, CropChecksFailInOrderWithTheirExpression) {
  const cv::Mat image = texture({64, 48});
  const FaceHead head = headAt(0, turned({30, 24}, 16, 20, 0));
  const cv::Rect whole(0, 0, 64, 48);
  struct Case {
    cv::Rect crop;
    const char* check;  // after "cropFirst." or "cropSecond."
    const char* why;
  };
  const Case kCases[] = {
      {{-1, 0, 10, 10}, "x >= 0", "starts left of the image"},
      {{0, -1, 10, 10}, "y >= 0", "starts above the image"},
      {{-1, -1, 0, 0}, "x >= 0", "the first failed check is reported"},
      {{0, 0, 0, 10}, "width > 0", "no width"},
      {{0, 0, 10, 0}, "height > 0", "no height"},
      {{1, 0, 64, 10}, "x + WHICH.width - 1 < INPUT.cols", "one column past the right edge"},
      {{0, 1, 10, 48}, "y + WHICH.height - 1 < INPUT.rows", "one row past the bottom"},
  };
  const auto expression = [](std::string check, const std::string& which,
                             const std::string& input) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"WHICH", which},
                                   std::pair<std::string, std::string>{"INPUT", input}})
      for (size_t at = check.find(from); at != std::string::npos; at = check.find(from))
        check.replace(at, from.size(), to);
    return which + "." + check;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trackerError([&] { firstPass(head, image, image, c.crop, whole); }),
              wrappedAssertion(expression(c.check, "cropFirst", "inputFirst")));
    EXPECT_EQ(trackerError([&] { firstPass(head, image, image, whole, c.crop); }),
              wrappedAssertion(expression(c.check, "cropSecond", "inputSecond")));
  }
  EXPECT_EQ(trackerError([&] { firstPass(head, image, image, whole, whole); }), "nothing thrown");
}

TEST(VarDoTrackerColourStep, PatternModeTurnsByTheAngleAndIgnoresTheFirstCrop) {
  const cv::Mat& frame = astronautFrame();
  ASSERT_FALSE(frame.empty()) << "no astronaut.png: run scripts/setup.sh";
  const FaceHead head = headAt(0, astronautHead());
  const cv::Rect box = static_cast<cv::Rect>(head.rect);
  const cv::Rect search = cropRect(expandRect(box, 40), cv::Rect(0, 0, frame.cols, frame.rows));
  const cv::Rect centres = HeadTracker::getRectForSearch(head, 20, false, true);
  // The pattern is the upright head itself.
  const Colour pattern = Colour(frame(box)).clone();
  FreeRect inPattern = head.rect;
  inPattern.move(-static_cast<float>(box.x), -static_cast<float>(box.y));

  const auto step = [&](bool firstIsPattern, double angle) {
    cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(frame.rows, frame.cols);
    const Colour first = firstIsPattern ? pattern : Colour(frame);
    const FreeRect& rect = firstIsPattern ? inPattern : head.rect;
    // A first crop that fails every check, unless the pattern mode skips it.
    const cv::Rect cropFirst = firstIsPattern ? cv::Rect(-5, -5, 0, 0) : box;
    return HeadTracker::headTrackCP(rect, first, firstIsPattern, angle, Colour(frame), mask,
                                    cropFirst, search, centres, 1.0f, 20, 30, 1000000, 9, false,
                                    false, true, true, nullptr);
  };
  for (double angle : {0.0, 0.3, -0.2}) {
    SCOPED_TRACE(angle);
    cv::Mat turnedStep;
    ASSERT_NO_THROW(turnedStep = step(true, angle));
    // The pattern's x axis turns by −angle (towards image y for negative
    // angles); unturned, its centre lands on the head's.
    EXPECT_NEAR(std::atan2(turnedStep.at<float>(1, 0), turnedStep.at<float>(0, 0)), -angle, 1e-4);
    if (angle == 0.0) {
      EXPECT_LE(cv::norm(applied(turnedStep, centreOf(inPattern)) - centreOf(head.rect)), 1.0);
    }
    // Without the pattern mode the angle is not passed on.
    EXPECT_EQ(cv::norm(step(false, angle), step(false, 0.0), cv::NORM_INF), 0.0);
  }
}

TEST(VarDoTrackerColourStep, FollowsTheFaceShiftedBetweenTwoFrames) {
  const cv::Mat& prev = astronautFrame();
  ASSERT_FALSE(prev.empty()) << "no astronaut.png: run scripts/setup.sh";
  const cv::Mat next = shifted(prev, 6, -4);
  const FaceHead head = headAt(0, astronautHead());
  const cv::Rect frame(0, 0, prev.cols, prev.rows);
  const cv::Rect pattern = cropRect(expandRect(static_cast<cv::Rect>(head.rect), 5), frame);
  const cv::Rect search = cropRect(HeadTracker::getRectForSearch(head, 80, true, false), frame);
  const cv::Mat step = firstPass(head, prev, next, pattern, search);
  const cv::Point2f centre = centreOf(head.rect);
  const cv::Point2f moved = applied(step, centre) - centre;
  EXPECT_NEAR(moved.x, 6, 1.0);
  EXPECT_NEAR(moved.y, -4, 1.0);
}

// --- The methods ----------------------------------------------------------------

// A tracker without a detection thread, for calling its methods directly.
std::unique_ptr<HeadTracker> bareTracker(float searchFactor = 1.0f) {
  TrackerParams p;
  p.synchronousDetection = true;
  p.searchFactor = searchFactor;
  return std::make_unique<HeadTracker>(p, -1);
}

std::vector<int> idsOf(const std::vector<FaceHead>& heads) {
  std::vector<int> ids;
  for (const auto& h : heads) ids.push_back(h.getID());
  return ids;
}

cv::Mat flat(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar(40, 160, 220)); }

cv::Mat_<float> translation(float dx, float dy) {
  return (cv::Mat_<float>(3, 3) << 1, 0, dx, 0, 1, dy, 0, 0, 1);
}

// The translation part of a head's last motion.
cv::Point2f shiftOf(const FaceHead& h) { return {h.move(0, 2), h.move(1, 2)}; }

double linearPartOffIdentity(const cv::Mat_<float>& m) {
  return std::max(
      {std::fabs(m(0, 0) - 1), std::fabs(m(0, 1)), std::fabs(m(1, 0)), std::fabs(m(1, 1) - 1)});
}

TEST(VarDoTrackerColourPattern, SearchAreasDecideWhichHeadsAndPassesRun) {
  const cv::Size size(160, 120);
  const cv::Mat prev = texture(size);
  auto tracker = bareTracker(0.0f);  // the coarse search is the head's own box
  {
    SCOPED_TRACE("coarse search areas: 21 × 19 = 399 is erased, 20 × 20 = 400 tracked");
    std::vector<FaceHead> heads = {headAt(0, FreeRect(cv::Rect(20, 20, 20, 18))),
                                   headAt(1, FreeRect(cv::Rect(80, 60, 19, 19)))};
    std::srand(3);
    Internals::track(*tracker, Internals::colorPattern(), prev, prev, &heads, nullptr);
    EXPECT_EQ(idsOf(heads), std::vector<int>{1});
  }
  {
    SCOPED_TRACE("a head whose grown box lies wholly outside the previous frame is erased");
    std::vector<FaceHead> heads = {headAt(0, FreeRect(cv::Rect(-40, -40, 20, 20))),
                                   headAt(1, FreeRect(cv::Rect(80, 60, 19, 19)))};
    Internals::track(*tracker, Internals::colorPattern(), prev, prev, &heads, nullptr);
    EXPECT_EQ(idsOf(heads), std::vector<int>{1});
  }

  // The fine pass searches 30 pixels around the head, cropped to the frame:
  // heads half out of its bottom-right corner get 40 × 40 = 1600 and
  // 41 × 39 = 1599. The frame grows by 3 % about the corner, which leaves
  // the coarse pass where it is and gives the fine pass a scale to find.
  cv::Mat next;
  cv::warpAffine(prev, next, cv::getRotationMatrix2D(cv::Point2f(size), 0, 1.03), size,
                 cv::INTER_LINEAR, cv::BORDER_REFLECT);
  auto wide = bareTracker();
  struct Case {
    cv::Point2f centre;
    bool finePass;
    const char* why;
  };
  const Case kCases[] = {
      {{size.width - 10 + 10.5f, size.height - 10 + 10.5f}, true, "fine area 1600 runs"},
      {{size.width - 11 + 10.5f, size.height - 9 + 10.5f}, false, "fine area 1599 does not"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const FaceHead before = headAt(0, turned(c.centre, 20, 20, 0));
    const cv::Rect frame(0, 0, size.width, size.height);
    const cv::Rect box = static_cast<cv::Rect>(before.rect);
    const cv::Mat coarse =
        firstPass(before, prev, next, cropRect(expandRect(box, 5), frame),
                  cropRect(HeadTracker::getRectForSearch(before, 20, true, false), frame));
    ASSERT_LT(cv::norm(coarse, cv::Mat(cv::Mat::eye(3, 3, CV_32F)), cv::NORM_INF), 1e-4)
        << "the coarse pass keeps the head where it is";
    std::vector<FaceHead> heads = {before};
    std::srand(5);
    Internals::track(*wide, Internals::colorPattern(), prev, next, &heads, nullptr);
    ASSERT_EQ(heads.size(), 1u);
    // The fine pass searches scale and turn at random; the coarse one only
    // shifts.
    EXPECT_EQ(linearPartOffIdentity(heads[0].move) > 1e-6, c.finePass) << heads[0].move;
  }
}

TEST(VarDoTrackerColourPattern, TheFinePassAloneMovesThePreCallHead) {
  const cv::Mat& prev = astronautFrame();
  ASSERT_FALSE(prev.empty()) << "no astronaut.png: run scripts/setup.sh";
  const cv::Mat next = shifted(prev, 6, -4);
  auto tracker = bareTracker();
  const FaceHead before = headAt(0, astronautHead());
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::vector<FaceHead> heads = {before};
    std::srand(seed);
    Internals::track(*tracker, Internals::colorPattern(), prev, next, &heads, nullptr);
    ASSERT_EQ(heads.size(), 1u);
    FreeRect expected = before.rect;
    expected.move(heads[0].move);
    EXPECT_LT(engine_testing::difference(heads[0].rect, expected), 1e-3);
    const cv::Point2f moved = centreOf(heads[0].rect) - centreOf(before.rect);
    EXPECT_NEAR(moved.x, 6, 1.5);
    EXPECT_NEAR(moved.y, -4, 1.5);
  }
}

TEST(VarDoTrackerHybrid, RefusesGreyAndUnequalFramesOnlyWithAHead) {
  auto tracker = bareTracker();
  const cv::Mat colour = texture({64, 48});
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const cv::Mat smaller = texture({32, 24});
  struct Case {
    cv::Mat prev, next;
    bool withHead;
    const char* text;
    const char* why;
  };
  const Case kCases[] = {
      {grey, grey, true, "HeadTracker::trackHeads_hybrid got not CV_8UC3 image", "grey frames"},
      {colour, grey, true, "HeadTracker::trackHeads_hybrid got not CV_8UC3 image", "grey next"},
      {grey, smaller, true, "HeadTracker::trackHeads_hybrid got images of different sizes",
       "the size is checked before the type"},
      {grey, smaller, false, "", "no head, no checks"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<FaceHead> heads;
    if (c.withHead) heads.push_back(headAt(0, turned({30, 24}, 16, 20, 0)));
    std::string text;
    try {
      Internals::track(*tracker, Internals::hybrid(), c.prev, c.next, &heads, nullptr);
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text);
  }
}

TEST(VarDoTrackerHybrid, ColourStepFromArea157AndItsResultWhenPointsFail) {
  // A flat frame has no corners to follow, so only the colour step can keep
  // a head. The head ends at the frame's left edge and its last motion
  // stretches its search box down: cropped, the search is 1 pixel wide and
  // 21 + the motion tall.
  const cv::Mat frame = flat({64, 200});
  auto tracker = bareTracker(0.0f);
  struct Case {
    float down;
    bool kept;
    const char* why;
  };
  const Case kCases[] = {
      {135, false, "area 156: no colour step, no points: erased"},
      {136, true, "area 157: the colour step's result is kept"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FaceHead before = headAt(0, turned({-10.5f, 20.5f}, 20, 20, 0));
    before.move = translation(0, c.down);
    const cv::Rect search =
        cropRect(HeadTracker::getRectForSearch(before, 0, true, false), cv::Rect(0, 0, 64, 200));
    ASSERT_EQ(search.area(), c.kept ? 157 : 156);
    std::vector<FaceHead> heads = {before};
    Internals::track(*tracker, Internals::hybrid(), frame, frame, &heads, nullptr);
    ASSERT_EQ(heads.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(frame.rows, frame.cols);
    const cv::Rect pattern =
        cropRect(expandRect(static_cast<cv::Rect>(before.rect), 7), cv::Rect(0, 0, 64, 200));
    const cv::Mat cp = HeadTracker::headTrackCP(
        before.rect, Colour(frame), false, 0.0, Colour(frame), mask, pattern, search,
        HeadTracker::getRectForSearch(before, 0, true, true), 1.0f, 20, 30, 1000000, 9, false,
        false, true, true, nullptr);
    EXPECT_EQ(cv::norm(heads[0].move, cp, cv::NORM_INF), 0.0);
    FreeRect expected = before.rect;
    expected.move(cp);
    EXPECT_LT(engine_testing::difference(heads[0].rect, expected), 1e-3);
  }
}

// The astronaut's head tracked by `method` from frame 0 into frame 0 moved
// by (5.4, −3.6): finer than the colour step's grid of 80 / 25 pixels.
std::vector<FaceHead> shiftedAstronautTracked(Internals::TrackMethod method) {
  const cv::Mat& prev = astronautFrame();
  if (prev.empty()) return {};
  auto tracker = bareTracker();
  std::vector<FaceHead> heads = {headAt(0, astronautHead())};
  Internals::track(*tracker, method, prev, shifted(prev, 5.4f, -3.6f), &heads, nullptr);
  return heads;
}

TEST(VarDoTrackerHybrid, PointsRefineTheColourPrediction) {
  ASSERT_FALSE(astronautFrame().empty()) << "no astronaut.png: run scripts/setup.sh";
  const std::vector<FaceHead> heads = shiftedAstronautTracked(Internals::hybrid());
  const FaceHead before = headAt(0, astronautHead());
  ASSERT_EQ(heads.size(), 1u);
  const cv::Point2f moved = centreOf(heads[0].rect) - centreOf(before.rect);
  EXPECT_NEAR(moved.x, 5.4, 0.5);
  EXPECT_NEAR(moved.y, -3.6, 0.5);
  // The motion is in full-frame coordinates again.
  EXPECT_LT(cv::norm(applied(heads[0].move, centreOf(before.rect)) - centreOf(heads[0].rect)),
            1e-2);
}

TEST(VarDoTrackerHybridKalman, FirstSightMakesThePatternAndPointsWinOverColour) {
  ASSERT_FALSE(astronautFrame().empty()) << "no astronaut.png: run scripts/setup.sh";
  const std::vector<FaceHead> heads = shiftedAstronautTracked(Internals::hybridKalman());
  const FaceHead before = headAt(0, astronautHead());
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_TRUE(heads[0].kalmanPattern) << "made from the previous frame";
  // The larger side 50 pixels, 2 pixels of border round it.
  EXPECT_EQ(heads[0].kalmanPattern->getPatternSize(), cv::Size(44, 54));
  EXPECT_EQ(heads[0].occludedFrames, 0);
  // The points win over the colour step's coarser result.
  const cv::Point2f moved = centreOf(heads[0].rect) - centreOf(before.rect);
  EXPECT_NEAR(moved.x, 5.4, 0.5);
  EXPECT_NEAR(moved.y, -3.6, 0.5);
  EXPECT_NEAR(shiftOf(heads[0]).x, 5.4, 0.5);
  EXPECT_NEAR(shiftOf(heads[0]).y, -3.6, 0.5);
}

TEST(VarDoTrackerHybridKalman, AnyNonEmptySearchRunsTheColourStep) {
  // A flat frame: no points to follow, so a head is found by the colour step
  // or not at all. Heads of side 25 at the bottom-right corner, with a 2 × 2
  // and with no search area inside the frame.
  const cv::Size size(80, 60);
  const cv::Mat frame = flat(size);
  auto tracker = bareTracker(0.0f);
  struct Case {
    float inside;
    int occluded;
    const char* why;
  };
  const Case kCases[] = {
      {2, 0, "a 2 x 2 search is enough"},
      {0, 1, "no search area: not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Its box starts `inside` pixels before the frame's edges.
    const cv::Point2f centre(static_cast<float>(size.width) - c.inside + 13,
                             static_cast<float>(size.height) - c.inside + 13);
    std::vector<FaceHead> heads = {headAt(0, turned(centre, 25, 25, 0))};
    const cv::Rect search = cropRect(HeadTracker::getRectForSearch(heads[0], 0, true, false),
                                     cv::Rect(0, 0, size.width, size.height));
    ASSERT_EQ(search.area(), static_cast<int>(c.inside * c.inside));
    Internals::track(*tracker, Internals::hybridKalman(), frame, frame, &heads, nullptr);
    ASSERT_EQ(heads.size(), 1u) << "heads are never erased here";
    EXPECT_EQ(heads[0].occludedFrames, c.occluded);
  }
}

TEST(VarDoTrackerHybridKalman, ColourErrorOf25IsDiscarded) {
  EXPECT_TRUE(Internals::colourResultKept(24.99f));
  EXPECT_FALSE(Internals::colourResultKept(25.0f));
}

TEST(VarDoTrackerHybridKalman, AHeadFoundByNeitherStepStaysAndCountsFrames) {
  const cv::Mat frame = flat({80, 60});
  auto tracker = bareTracker();
  int64_t now = 5000;
  tracker->setClockForTesting({[&] { return now; }, 1000.0});
  // Far outside the frame: no search area, and no points on the flat pattern.
  FaceHead head = headAt(0, turned({-200, -200}, 40, 40, 0));
  head.move = translation(1, 1);
  std::vector<FaceHead> heads = {head};
  for (int frames = 1; frames <= 2; ++frames) {
    SCOPED_TRACE(frames);
    Internals::track(*tracker, Internals::hybridKalman(), frame, frame, &heads, nullptr);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].occludedFrames, frames);
    EXPECT_DOUBLE_EQ(heads[0].occlusionStart, 5.0) << "set when the run began";
    EXPECT_EQ(engine_testing::difference(heads[0].rect, head.rect), 0.0);
    EXPECT_EQ(cv::norm(heads[0].move, head.move, cv::NORM_INF), 0.0);
    now += 2000;
  }
}

TEST(VarDoTrackerHybridKalman, ARefusedViewLeavesTheHeadWhereItWas) {
  const cv::Mat& prev = astronautFrame();
  ASSERT_FALSE(prev.empty()) << "no astronaut.png: run scripts/setup.sh";
  auto tracker = bareTracker();
  std::vector<FaceHead> heads = {headAt(0, astronautHead())};
  // A still frame teaches the pattern that the head barely changes.
  Internals::track(*tracker, Internals::hybridKalman(), prev, prev, &heads, nullptr);
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_EQ(heads[0].occludedFrames, 0);
  const FreeRect still = heads[0].rect;

  // The face moves by (3, 2) and a grey band covers the lower 60 % of it.
  cv::Mat next = shifted(prev, 3, 2);
  const cv::Rect box = static_cast<cv::Rect>(still);
  const int covered = box.height * 6 / 10;
  next(cv::Rect(box.x - 5, box.y + 2 + box.height - covered, box.width + 10, covered + 5))
      .setTo(cv::Scalar::all(128));
  Internals::track(*tracker, Internals::hybridKalman(), prev, next, &heads, nullptr);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].occludedFrames, 1);
  EXPECT_LT(engine_testing::difference(heads[0].rect, still), 1e-2) << "back where it was";
  // The refused motion is kept.
  EXPECT_NEAR(shiftOf(heads[0]).x, 3, 1.5);
  EXPECT_NEAR(shiftOf(heads[0]).y, 2, 1.5);
}

TEST(VarDoTrackerHybridKalman, OcclusionMapMarksPixelsWhoseTwoNearestPointsFailed) {
  const cv::Size size(16, 16);
  const cv::Point2f a(2.3f, 3.1f), b(12.7f, 4.2f), c(7.1f, 14.6f);
  {
    SCOPED_TRACE("one lost point: the missing second point counts as followed");
    EXPECT_EQ(cv::countNonZero(getOcclusionMapByPoints({{a, false}}, size)), 0);
  }
  {
    SCOPED_TRACE("two lost points and a followed one: where the followed one is farthest");
    const cv::Mat map = getOcclusionMapByPoints({{a, false}, {c, true}, {b, false}}, size);
    ASSERT_EQ(map.type(), CV_8UC1);
    ASSERT_EQ(map.size(), size);
    int marked = 0;
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
        const bool farthest =
            cv::norm(p - c) > cv::norm(p - a) && cv::norm(p - c) > cv::norm(p - b);
        EXPECT_EQ(map.at<unsigned char>(y, x), farthest ? 255 : 0) << x << ", " << y;
        marked += farthest;
      }
    EXPECT_GT(marked, 0);
    EXPECT_LT(marked, size.area());
  }
  {
    SCOPED_TRACE("no points");
    std::string text;
    try {
      getOcclusionMapByPoints({}, size);
    } catch (const vud::utils::rassert::Error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "Assertion '!points.empty()' failed, error code: 0x00000000.");
  }
}

}  // namespace head_tracker_methods_test
