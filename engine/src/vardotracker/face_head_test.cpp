// The tracked head: construction and copies, the face-to-head conversion,
// feature points, the motion from followed points and landmark feedback, on
// drawn textures and on the astronaut picture.
#include "vardotracker/face_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vardotracker/fast.h"
#include "vardotracker/lkpyramid.h"
#include "vud/testing/test_models.h"

namespace face_head_test {

using namespace vardotracker;
using Points = std::vector<cv::Point2f>;

constexpr float kPi = static_cast<float>(CV_PI);

// A region of the given centre, side lengths and turn (radians).
FreeRect turned(cv::Point2f centre, float width, float height, float angle) {
  FreeRect unit;
  // A default region is the unit square with its centre at (0.5, 0.5), so half a unit is taken off
  // the shift: a centre at 150 needs a shift of 149.5. The side lengths then act as plain scale
  // factors.
  unit.move(unit.makeTransform(angle, centre.x - 0.5f, centre.y - 0.5f, width, height));
  return unit;
}

cv::Point2f centreOf(const FreeRect& r) { return static_cast<cv::RotatedRect>(r).center; }

double matrixDifference(const FreeRect& a, const FreeRect& b) {
  // The largest difference between any two matching entries, so a result of 0 means that the
  // matrices are equal and not merely close.
  return cv::norm(a.getHomography(), b.getHomography(), cv::NORM_INF);
}

cv::Mat texture(int rows, int cols) {
  cv::Mat noise(rows, cols, CV_8UC1);
  // The fixed seed gives the same picture on every run, so the corner counts the tests rely on
  // cannot vary. The upper bound is exclusive: values go from 0 to 255.
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, {5, 5}, 1.5);
  return noise;
}

cv::Mat astronaut() {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  // An ASSERT cannot stand in a function that returns a value. A missing picture is therefore
  // recorded as a failure here, and the empty image still goes back to the caller.
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  return picture;
}

cv::Mat shifted(const cv::Mat& image, int dx, int dy) {
  cv::Mat out;
  // Content moves right by dx and down by dy. With whole-pixel shifts the nearest-neighbour lookup
  // copies values unchanged, and the strip uncovered at the edge repeats the border pixels.
  cv::warpAffine(image, out,
                 cv::Matx23f(1, 0, static_cast<float>(dx), 0, 1, static_cast<float>(dy)),
                 image.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  return out;
}

Points moved(const Points& points, cv::Point2f by) {
  Points out;
  for (const auto& p : points) out.push_back(p + by);
  return out;
}

void expectSpaced(const FreeRect& rect, const Points& imagePoints) {
  // The least distance holds in unit coordinates, so the points are taken back there before
  // measuring. The small allowance covers the float rounding of the way out and back.
  const Points unit = rect.getInside(imagePoints);
  for (size_t i = 0; i < unit.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      EXPECT_GE(cv::norm(unit[i] - unit[j]), FaceHead::minFeaturesDistance - 1e-5)
          << "points " << j << " and " << i;
}

TEST(VarDoTrackerFaceHead, ConstructionAndSetRect) {
  const FreeRect box(cv::Rect(10, 20, 60, 80));
  const FaceHead plain(4, box, cv::Mat_<float>(), {});
  EXPECT_EQ(plain.getID(), 4);
  EXPECT_EQ(cv::norm(plain.move, cv::Mat_<float>::eye(3, 3), cv::NORM_INF), 0.);
  EXPECT_EQ(plain.occludedFrames, 0);
  EXPECT_EQ(plain.histogramMatchTick, 0);
  EXPECT_TRUE(plain.histogram.invalid);
  EXPECT_FALSE(plain.faceComparator.learned());
  EXPECT_TRUE(plain.keyPoints.empty());
  EXPECT_EQ(plain.kalmanPattern, nullptr);
  // This matrix has three columns but no rows, so it counts as empty just like one without data.
  EXPECT_EQ(FaceHead(1, box, cv::Mat_<float>(0, 3), {}).move.rows, 3) << "no elements: identity";

  cv::Mat_<float> motion = cv::Mat_<float>::eye(3, 3);
  motion(0, 2) = 5;
  FaceHead head(7, box, motion, {{0.5f, 0.5f}});
  // Comparing data pointers shows that the head shares the caller's matrix; equal values alone
  // would not tell sharing from copying.
  EXPECT_EQ(head.move.data, motion.data) << "a given motion is kept, not copied";
  // The head needs a pattern, a feature and counters that differ from their defaults, or the
  // checks after setRect could not tell what was dropped from what was kept.
  head.kalmanPattern =
      std::make_shared<KalmanPattern>(cv::Mat_<uchar>(4, 4, 9), cv::Mat_<uchar>(4, 4, 255), 30.f,
                                      100.f, 10.f, 11, 3, 2.f, 0.9545f, 0.5f);
  head.occludedFrames = 2;
  head.comparatorFailures = 1;
  const FreeRect other(cv::Rect(0, 0, 30, 30));
  head.setRect(other);
  EXPECT_EQ(matrixDifference(head.getRect(), other), 0.);
  EXPECT_TRUE(head.features.empty());
  EXPECT_EQ(head.kalmanPattern, nullptr);
  EXPECT_EQ(head.move.data, motion.data);
  EXPECT_EQ(head.getID(), 7);
  EXPECT_EQ(head.occludedFrames, 2);
  EXPECT_EQ(head.comparatorFailures, 1);
}

TEST(VarDoTrackerFaceHead, DetectorBoxToHeadAndBack) {
  FreeRect r(cv::Rect(0, 0, 100, 100));
  FaceHead::correctDetectedFace(r, 0);
  const auto head = static_cast<cv::RotatedRect>(r);
  EXPECT_NEAR(head.center.x, 50.f, 1e-4f);
  EXPECT_NEAR(head.center.y, 50.f, 1e-4f);
  EXPECT_NEAR(head.size.width, 76.f, 1e-4f);
  EXPECT_NEAR(head.size.height, 95.f, 1e-4f);
  FaceHead::restoreFaceToDetected(r);
  const auto face = static_cast<cv::RotatedRect>(r);
  EXPECT_NEAR(face.center.x, 50.f, 1e-4f);
  EXPECT_NEAR(face.size.width, 100.f, 1e-3f);
  EXPECT_NEAR(face.size.height, 100.f, 1e-3f);

  FreeRect eyesTurned(cv::Rect(0, 0, 100, 100));
  FaceHead::correctDetectedFace(eyesTurned, 0.2f);
  // The turn goes in as radians and the rotated rectangle reports degrees, so 0.2 must come back
  // as about 11.46.
  EXPECT_NEAR(static_cast<cv::RotatedRect>(eyesTurned).angle, 0.2f * 180.f / kPi, 1e-3f);
}

TEST(VarDoTrackerFaceHead, DetectFeaturesSlidesTheBoxIntoTheImage) {
  const cv::Mat image = texture(100, 100);
  const FreeRect region(cv::Rect(-10, 5, 39, 39));
  // Converting to a whole-pixel rectangle yields one pixel more than the 39 put in. The box
  // searched by hand below depends on this size, so it is checked first.
  ASSERT_EQ(static_cast<cv::Rect>(region), cv::Rect(-10, 5, 40, 40));

  // The same search by hand on the box (0, 5, 40, 40).
  std::vector<cv::KeyPoint> corners;
  fast::FAST_9_16(image(cv::Rect(0, 5, 40, 40)), corners, 5, true);
  Points expected;
  // The hand search ran on a cut-out starting at row 5, so 5 is added to y to get image
  // coordinates; x starts at 0 and stays.
  for (const auto& k : corners) expected.push_back(k.pt + cv::Point2f(0, 5));
  const std::vector<bool> inside = region.containsEllipse(expected);
  Points kept;
  for (size_t i = 0; i < expected.size(); ++i)
    if (inside[i]) kept.push_back(expected[i]);
  // FAST compares a circle of radius 3, so in a box 30 wide it can report corners only up to x =
  // 26. A corner at 27 or beyond proves that the box kept its full width of 40 after sliding;
  // without one the comparison below would prove nothing.
  ASSERT_TRUE(std::any_of(kept.begin(), kept.end(), [](auto p) { return p.x >= 27; }))
      << "corners the clipped box (0, 5, 30, 40) would miss";

  Points found = FaceHead::detectFeatures(image, region, 5);
  auto byPosition = [](const cv::Point2f& a, const cv::Point2f& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  };
  // detectFeatures returns corners by strength and the hand search does not sort them, so both
  // lists are put in the same order by position before comparing.
  std::sort(found.begin(), found.end(), byPosition);
  std::sort(kept.begin(), kept.end(), byPosition);
  EXPECT_EQ(found, kept);

  EXPECT_TRUE(FaceHead::detectFeatures(cv::Mat(), region, 5).empty());
  // Both corners of the box clamp to (99, 99). That leaves a single pixel, too small for the
  // circle FAST needs, so the result is empty without an error.
  EXPECT_TRUE(FaceHead::detectFeatures(image, FreeRect(cv::Rect(300, 300, 40, 40)), 5).empty())
      << "slid to the last column and row: a 1 × 1 box";
}

TEST(VarDoTrackerFaceHead, GetFeaturesTakesOwnPointsFirst) {
  const cv::Mat image = texture(200, 200);
  const FreeRect box(cv::Rect(40, 30, 120, 120));

  // With no features of its own the head can only return new corners, which makes the order and
  // spacing of the corners visible on their own.
  const FaceHead fresh(1, box, {}, {});
  Points points;
  fresh.getFeatures(image, &points);
  ASSERT_GE(points.size(), 10u);
  EXPECT_LE(points.size(), FaceHead::maxFeaturesCount);
  expectSpaced(box, points);
  // Compared with a tolerance, because getFeatures takes each corner into unit coordinates and
  // back.
  EXPECT_LT(cv::norm(points[0] - FaceHead::detectFeatures(image, box, 5)[0]), 1e-3)
      << "the strongest corner first";
  const std::vector<bool> inside = box.containsEllipse(points);
  EXPECT_TRUE(std::all_of(inside.begin(), inside.end(), [](bool b) { return b; }));

  // 30 own points 0.15 apart: 25 of them and no corner.
  Points grid;
  // A spacing of 0.15 is above the least distance of 0.105, so no point is dropped for being too
  // close and only the limit of 25 cuts the list of 30.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j) grid.emplace_back(0.1f + 0.15f * i, 0.15f + 0.15f * j);
  const FaceHead full(2, box, {}, grid);
  full.getFeatures(image, &points);
  ASSERT_EQ(points.size(), 25u);
  const Points own = box.getOutside(grid);
  for (const auto& p : points)
    EXPECT_NE(std::find_if(own.begin(), own.end(),
                           [&](const cv::Point2f& q) { return cv::norm(p - q) < 1e-3; }),
              own.end());

  // These are more than 0.2 apart, so all three must survive the spacing rule and take the first
  // three places. Their order among themselves is not checked.
  const Points three = {{0.5f, 0.5f}, {0.3f, 0.3f}, {0.7f, 0.6f}};
  const FaceHead some(3, box, {}, three);
  some.getFeatures(image, &points);
  ASSERT_GT(points.size(), 3u);
  EXPECT_LE(points.size(), 25u);
  const Points first = box.getInside(Points(points.begin(), points.begin() + 3));
  for (const auto& p : three)
    EXPECT_NE(std::find_if(first.begin(), first.end(),
                           [&](const cv::Point2f& q) { return cv::norm(p - q) < 1e-4; }),
              first.end());
  expectSpaced(box, points);
}

TEST(VarDoTrackerFaceHead, TrackWithPointsRefusesTooFewPairs) {
  FaceHead head(1, FreeRect(cv::Rect(100, 100, 60, 80)), {}, {});
  // Four equal-length pairs fall below the minimum of five; the second case pairs these four with
  // five points, so the lengths differ as well.
  const Points four = {{110, 110}, {120, 130}, {140, 150}, {130, 170}};
  for (const auto& [first, second] :
       {std::make_pair(four, four), std::make_pair(moved(four, {}), Points(5, {120, 120}))}) {
    try {
      head.trackWithPoints(first, second, nullptr, nullptr);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FaceHead::trackWithPoints got wrong sizes of points vectors");
    }
  }
}

TEST(VarDoTrackerFaceHead, TrackWithPointsMovesTheHead) {
  const FreeRect start(cv::Rect(100, 100, 60, 80));
  FaceHead head(1, start, {}, {});
  // Taken before the track, so that it shares the matrix of the head at this moment. The last two
  // checks show that tracking leaves the copy's matrix alone.
  const FaceHead copy = head;
  // Three points inside the ellipse, two near corners outside it.
  const Points first = {{130, 140}, {120, 125}, {145, 160}, {102, 102}, {158, 178}};
  const Points second = moved(first, {3, -2});
  cv::Mat debug = cv::Mat::zeros(300, 300, CV_8UC3);
  std::vector<bool> good;
  ASSERT_TRUE(head.trackWithPoints(first, second, &debug, &good));
  // All five pairs agree on the shift, so all are flagged, although only three go on to become
  // features. The minimum of five applies to fitting pairs, not to the features left afterwards.
  EXPECT_EQ(good, std::vector<bool>(5, true));
  const cv::Point2f centre = centreOf(head.rect);
  EXPECT_NEAR(centre.x, centreOf(start).x + 3, 1e-3);
  EXPECT_NEAR(centre.y, centreOf(start).y - 2, 1e-3);
  EXPECT_NEAR(head.move(0, 2), 3.f, 1e-3f);
  EXPECT_NEAR(head.move(1, 2), -2.f, 1e-3f);
  ASSERT_EQ(head.features.size(), 3u) << "the corner points are dropped";
  for (const auto& f : head.features)
    EXPECT_LE((f.x - 0.5f) * (f.x - 0.5f) + (f.y - 0.5f) * (f.y - 0.5f), 0.25f);
  // countNonZero takes a single channel, so the three colour channels are laid out as one.
  EXPECT_GT(cv::countNonZero(debug.reshape(1)), 0);
  // The copy made before keeps the motion it had: nothing writes `move` in
  // place.
  EXPECT_EQ(cv::norm(copy.move, cv::Mat_<float>::eye(3, 3), cv::NORM_INF), 0.);
  EXPECT_NE(copy.move.data, head.move.data);
}

TEST(VarDoTrackerFaceHead, TrackWithTooFewFittingPointsChangesNothing) {
  cv::Mat_<float> motion = cv::Mat_<float>::eye(3, 3);
  FaceHead head(1, FreeRect(cv::Rect(100, 100, 60, 80)), motion, {{0.4f, 0.4f}});
  const FreeRect before = head.rect;
  // Three pairs agree on a shift, two go elsewhere: the estimator flags
  // three, fewer than the five a move needs.
  const Points first = {{130, 140}, {120, 125}, {145, 160}, {110, 150}, {150, 120}};
  Points second = moved(first, {3, -2});
  // The two strays end up shifted by (33, 23) and (-22, 33), so they agree neither with the other
  // three nor with each other.
  second[3] += cv::Point2f(30, 25);
  second[4] += cv::Point2f(-25, 35);
  std::vector<bool> good;
  EXPECT_FALSE(head.trackWithPoints(first, second, nullptr, &good));
  // The flags are filled in even though the track is refused. Three of five passes the share,
  // since 5 · 0.3 is cut to 1, so it is the minimum of five that refuses it.
  EXPECT_EQ(std::count(good.begin(), good.end(), true), 3);
  EXPECT_EQ(matrixDifference(head.rect, before), 0.);
  EXPECT_EQ(head.move.data, motion.data);
  EXPECT_EQ(head.features, Points({{0.4f, 0.4f}}));
}

TEST(VarDoTrackerFaceHead, EnoughGoodPoints) {
  struct Case {
    size_t n, g;
    bool enough;
    const char* why;
  };
  // The share is computed in float and cut to a whole number, so the cases sit right at its edges:
  // 20 points must give 6 and 100 must give 30, neither one less.
  const Case kCases[] = {
      {10, 2, false, "2 < 3 = (size_t)(10 · 0.3)"},
      {10, 3, false, "a share of 0.3, but fewer than five"},
      {5, 5, true, "all five"},
      {20, 5, false, "5 < 6"},
      {20, 6, true, "exactly the share"},
      {100, 29, false, "29 < 30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FaceHead::enoughGoodPoints(c.n, c.g), c.enough);
  }
}

// Feedback from landmarks fitted on a face square; the head is that
// square's head rectangle unless a case moves the fit.
struct Feedback {
  static constexpr float kSide = 100;
  const cv::Point2f centre{150, 150};
  // Unit coordinates of the face square, not of the head. They have to go through a face rectangle
  // to become image positions, as landmarksOf does.
  const Points reference = {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.8f}, {0.65f, 0.8f}};

  FreeRect headOf(const FreeRect& face) const {
    // Uses the same conversion that acceptFeedback applies to its fit, so landmarks on an unmoved
    // face imply exactly this head, apart from rounding.
    FreeRect head = face;
    FaceHead::correctDetectedFace(head, 0);
    return head;
  }
  std::vector<std::pair<cv::Point2f, float>> landmarksOf(const FreeRect& face) const {
    std::vector<std::pair<cv::Point2f, float>> out;
    for (const auto& p : face.getOutside(reference)) out.emplace_back(p, 0.9f);
    return out;
  }
};

TEST(VarDoTrackerFaceHead, FeedbackOnlyWhenItAgrees) {
  const Feedback fb;
  struct Case {
    cv::Point2f shift;
    float scale;
    float turn;  // degrees
    bool accepted;
    const char* why;
  };
  // Mean size (76 + 95) / 2 = 85.
  const Case kCases[] = {
      {{0, 0}, 1.f, 0.f, true, "the head's own place: nothing visible moves"},
      {{4.25f, 0}, 1.f, 0.f, true, "5 % of the size off-centre: a quarter of the way"},
      {{9, 0}, 1.f, 0.f, false, "more than a tenth of the size off-centre"},
      {{0, -9}, 1.f, 0.f, false, "the same upwards"},
      {{0, 0}, 1.045f, 0.f, true, "sides 4.5 % larger"},
      {{0, 0}, 1.055f, 0.f, false, "sides 5.5 % larger"},
      {{0, 0}, 0.945f, 0.f, false, "sides 5.5 % smaller"},
      {{0, 0}, 1.f, 51.f, false, "turned 51°"},
      {{0, 0}, 1.f, -51.f, false, "turned −51°"},
      {{0, 0}, 1.f, 40.f, true, "turned 40°"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const FreeRect face = turned(fb.centre, Feedback::kSide, Feedback::kSide, 0);
    // The face of 100 × 100 gives a head of 76 × 95. Centres may then lie 8.5 pixels apart, so a
    // shift of 4.25 passes and one of 9 fails.
    const FreeRect start = fb.headOf(face);
    const FreeRect fitFace = turned(fb.centre + c.shift, Feedback::kSide * c.scale,
                                    Feedback::kSide * c.scale, c.turn * kPi / 180.f);
    // With an identity motion, going back a frame and forward again changes nothing, so both
    // settings must give the same result in every case.
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(previous ? "from the previous frame, identity move" : "current frame");
      FaceHead head(1, start, {}, {{0.5f, 0.5f}});
      head.acceptFeedback(fb.landmarksOf(fitFace), fb.reference, previous, nullptr);
      if (!c.accepted) {
        // Exact equality is right here: refused feedback never writes the rectangle, so there is
        // no rounding to allow for.
        EXPECT_EQ(matrixDifference(head.rect, start), 0.);
        continue;
      }
      // The weights 3 and 1 repeat those in face_head.cpp; changing them there means changing them
      // here and in the measured checks of a quarter below.
      const FreeRect expected = combineFreeRects(start, fb.headOf(fitFace), 3, 1);
      EXPECT_LT(matrixDifference(head.rect, expected), 1e-3);
      EXPECT_EQ(head.features, Points({{0.5f, 0.5f}}));
    }
  }
  // A quarter of the way, measured.
  FaceHead head(1, fb.headOf(turned(fb.centre, 100, 100, 0)), {}, {});
  head.acceptFeedback(fb.landmarksOf(turned(fb.centre + cv::Point2f(4.25f, 0), 100, 100, 0)),
                      fb.reference, false, nullptr);
  // The fit lies 4.25 pixels to the right and counts for one part in four, so the centre goes from
  // 150 to 151.0625.
  EXPECT_NEAR(centreOf(head.rect).x, 150.f + 4.25f / 4, 1e-3f);
}

TEST(VarDoTrackerFaceHead, FeedbackAnglesCompareModulo360) {
  const Feedback fb;
  const float at175 = 175.f * kPi / 180.f;
  const FreeRect start = fb.headOf(turned(fb.centre, 100, 100, at175));
  FaceHead head(1, start, {}, {});
  // The fit's u axis at 185°, which the rotated rectangle reads as −175°.
  head.acceptFeedback(fb.landmarksOf(turned(fb.centre, 100, 100, 185.f * kPi / 180.f)),
                      fb.reference, false, nullptr);
  // Read as plain numbers the angles are 350° apart and would be refused. A changed rectangle
  // shows that the comparison went around the circle.
  EXPECT_GT(matrixDifference(head.rect, start), 1e-2) << "10° apart: taken";
}

TEST(VarDoTrackerFaceHead, FeedbackFromThePreviousFrame) {
  const Feedback fb;
  const FreeRect start = fb.headOf(turned(fb.centre, 100, 100, 0));
  cv::Mat_<float> motion = cv::Mat_<float>::eye(3, 3);
  motion(0, 2) = 10;
  FaceHead head(1, start, motion, {});
  // Fitted on the frame before the 10 px move, 4.25 px right of where the
  // head was then.
  const FreeRect fitFace = turned(fb.centre + cv::Point2f(-10 + 4.25f, 0), 100, 100, 0);
  cv::Mat debug = cv::Mat::zeros(300, 300, CV_8UC3);
  head.acceptFeedback(fb.landmarksOf(fitFace), fb.reference, true, &debug);
  // Taken back by the motion, the head is centred at 140 and the fit at 144.25. The blend gives
  // 141.0625, and moving forward by 10 gives 151.0625. Were the flag ignored, the fit would lie
  // 5.75 to the left, still close enough to be taken, and the centre would end at 148.5625.
  EXPECT_NEAR(centreOf(head.rect).x, 150.f + 4.25f / 4, 1e-3f);
  EXPECT_NEAR(centreOf(head.rect).y, 150.f, 1e-3f);
  EXPECT_EQ(head.move.data, motion.data);
  EXPECT_GT(cv::countNonZero(debug.reshape(1)), 0);

  try {
    // A single landmark is too few for the estimator, and its exception passes through
    // acceptFeedback to the caller.
    head.acceptFeedback({{{150, 150}, 1.f}}, {{0.5f, 0.5f}}, false, nullptr);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "M_estimator got wrong points set");
  }
}

TEST(VarDoTrackerFaceHead, FollowsAShiftedFrame) {
  const cv::Mat frame = astronaut();
  const cv::Mat next = shifted(frame, 4, 2);
  FaceHead head(1, FreeRect(cv::Rect(180, 62, 90, 110)), {}, {});
  const cv::Point2f before = centreOf(head.rect);

  Points points;
  head.getFeatures(frame, &points);
  ASSERT_GE(points.size(), FaceHead::minFeaturesCount);
  cv::Mat prevGray, nextGray;
  cv::cvtColor(frame, prevGray, cv::COLOR_BGR2GRAY);
  cv::cvtColor(next, nextGray, cv::COLOR_BGR2GRAY);
  Points found;
  std::vector<unsigned char> status;
  std::vector<float> errors;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
  lkpyramid::calcOpticalFlowPyrLK(prevGray, nextGray, {head.rect}, points, found, {}, {}, {}, {},
                                  status, errors, {20, 20}, 3, criteria, 0, 1e-4);
  Points from, to;
  // Lost points are left out of both lists together, so from[i] and to[i] stay a pair, as
  // trackWithPoints requires.
  for (size_t i = 0; i < points.size(); ++i)
    if (status[i]) {
      from.push_back(points[i]);
      to.push_back(found[i]);
    }
  ASSERT_TRUE(head.trackWithPoints(from, to, nullptr, nullptr));
  const cv::Point2f after = centreOf(head.rect);
  EXPECT_NEAR(after.x - before.x, 4.f, 0.3f);
  EXPECT_NEAR(after.y - before.y, 2.f, 0.3f);
  EXPECT_GE(head.features.size(), FaceHead::minFeaturesCount);

  // OpenCV's tracker on OpenCV's pyramids sees the same shift.
  std::vector<cv::Mat> prevPyramid, nextPyramid;
  // The window must match the one given to trackPoints below, because it sets the padding around
  // each level. No derivatives are stored; the tracker computes them itself.
  cv::buildOpticalFlowPyramid(prevGray, prevPyramid, {21, 21}, 3, false);
  cv::buildOpticalFlowPyramid(nextGray, nextPyramid, {21, 21}, 3, false);
  Points followed;
  std::vector<bool> ok;
  FaceHead::trackPoints(prevGray, nextGray, prevPyramid, nextPyramid, 3, {21, 21}, points,
                        &followed, &ok);
  ASSERT_EQ(ok.size(), points.size());
  int near = 0;
  // Counts the points that are reported as found and also land within 0.2 pixels of the true
  // shift, since a found status alone does not show that the position is right.
  for (size_t i = 0; i < points.size(); ++i)
    if (ok[i] && cv::norm(followed[i] - points[i] - cv::Point2f(4, 2)) < 0.2) ++near;
  // Whole-number division: with 25 points the bound is 18, so at least 19 have to follow the
  // shift.
  EXPECT_GT(near, static_cast<int>(points.size()) * 3 / 4);
}

}  // namespace face_head_test
