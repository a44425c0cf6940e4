/*
 * Checks the FreeRect region type against corners worked out by hand and against OpenCV's own
 * geometry and warping. A region is a 3 × 3 matrix that carries the unit square into the image, so
 * the tests move between unit and image coordinates and compare the mapped points. Two helpers
 * serve the rest: one builds regions at an angle, the other compares point lists within a
 * tolerance. Regions without an inverse and matrices of the wrong shape get tests of their own,
 * since their results are fixed by convention and not by geometry.
 */
#include "vardotracker/free_rect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/utils/rassert.h"

namespace vardotracker {
namespace {

using Points = std::vector<cv::Point2f>;

// A size mismatch ends this helper before an index can run past the shorter list, but the calling
// test goes on, because ASSERT_EQ returns from the function it stands in.
void expectNear(const Points& actual, const Points& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << "point " << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << "point " << i;
  }
}

// The largest single difference over the elements and channels, so one wrong value is not averaged
// away.
double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// A region of the given centre, side lengths and turn of its u axis.
FreeRect turnedRect(cv::Point2f centre, float width, float height, float angle) {
  // u and v are whole sides, with v a quarter turn from u, and the origin lies half of each back
  // from the centre. Centre (5, 5), 4 × 2 and angle 0 give u = (4, 0), v = (0, 2) and origin (3,
  // 4).
  const cv::Point2f u(width * std::cos(angle), width * std::sin(angle));
  const cv::Point2f v(-height * std::sin(angle), height * std::cos(angle));
  const cv::Point2f origin = centre - 0.5f * u - 0.5f * v;
  // The columns are u, v and the origin, so the unit point (1, 0) lands on origin + u and (0, 1)
  // on origin + v.
  return FreeRect(cv::Mat_<float>(
      (cv::Mat_<float>(3, 3) << u.x, v.x, origin.x, u.y, v.y, origin.y, 0.f, 0.f, 1.f)));
}

// Corners come in the order origin, + v, + u + v, + u. The integer rect counts both end pixels:
// columns 10 to 40 make a width of 31, while the rotated rect keeps the side of 30.
TEST(VarDoTrackerFreeRect, BoxAndDefaultRect) {
  const FreeRect box(cv::Rect(10, 20, 30, 40));
  EXPECT_EQ(box.getCorners(), Points({{10, 20}, {10, 60}, {40, 60}, {40, 20}}));
  EXPECT_EQ(static_cast<cv::Rect>(box), cv::Rect(10, 20, 31, 41));
  const auto turned = static_cast<cv::RotatedRect>(box);
  EXPECT_EQ(turned.center, cv::Point2f(25, 40));
  EXPECT_EQ(turned.size, cv::Size2f(30, 40));
  EXPECT_EQ(turned.angle, 0.f);

  const FreeRect unit;
  EXPECT_EQ(unit.getCorners(), Points({{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  EXPECT_EQ(static_cast<cv::Rect>(unit), cv::Rect(0, 0, 2, 2));

  // A quarter turn: the u axis points down the image.
  EXPECT_NEAR(static_cast<cv::RotatedRect>(turnedRect({5, 5}, 4, 2, CV_PI / 2)).angle, 90.f, 1e-4f);
}

// A cv::Mat copy shares its pixels with the source, so a region that copied just the matrix header
// would let b.move() shift a as well.
TEST(VarDoTrackerFreeRect, CopiesOwnTheirMatrix) {
  const FreeRect a(cv::Rect(1, 2, 3, 4));
  FreeRect b(a);
  b.move(5.f, 0.f);
  EXPECT_EQ(a.getCorners()[0], cv::Point2f(1, 2));
  FreeRect c;
  c = a;
  c.move(0.f, 5.f);
  EXPECT_EQ(a.getCorners()[0], cv::Point2f(1, 2));
  // Assigning a region to itself must keep its matrix: the shift of 5 made above still shows in
  // the corner (1, 7).
  const FreeRect& self = c;
  c = self;
  EXPECT_EQ(c.getCorners()[0], cv::Point2f(1, 7));
  // The constructor has to take its own copy too, or the later write of 9 would move d.
  cv::Mat_<float> m = cv::Mat_<float>::eye(3, 3);
  const FreeRect d(m);
  m(0, 2) = 9.f;
  EXPECT_EQ(d.getCorners()[0], cv::Point2f(0, 0));
}

TEST(VarDoTrackerFreeRect, ContainsFactorOnTheGrid) {
  const FreeRect a(cv::Rect(10, 10, 20, 20));
  const FreeRect twice(cv::Rect(0, 0, 40, 40));
  struct Case {
    const FreeRect& self;
    const FreeRect& other;
    float expected;
    const char* why;
  };
  // The factor is the share of other that lies in self, so swapping the two changes it: 20 × 20
  // out of 40 × 40 is 0.25 one way and 1 the other.
  const Case kCases[] = {
      {a, a, 1.f, "itself"},
      {a, twice, 0.25f, "100 of the 400 samples of the larger one"},
      {twice, a, 1.f, "wholly inside"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_FLOAT_EQ(c.self.containsFactor(c.other), c.expected);
  }
}

TEST(VarDoTrackerFreeRect, ContainsFactorAgainstTheExactOverlap) {
  // The fixed seed gives the same 1000 pairs in each run, so a failing index can be repeated.
  cv::RNG rng(118);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    const FreeRect a =
        turnedRect({rng.uniform(40.f, 60.f), rng.uniform(40.f, 60.f)}, rng.uniform(10.f, 30.f),
                   rng.uniform(10.f, 30.f), rng.uniform(0.f, 6.3f));
    const FreeRect b =
        turnedRect({rng.uniform(40.f, 60.f), rng.uniform(40.f, 60.f)}, rng.uniform(10.f, 30.f),
                   rng.uniform(10.f, 30.f), rng.uniform(0.f, 6.3f));
    Points overlap;
    // The last argument makes OpenCV report the inner area when one region lies wholly in the
    // other.
    const double shared = cv::intersectConvexConvex(a.getCorners(), b.getCorners(), overlap, true);
    // Divided by the area of b because the factor measures how much of b is covered. A negative
    // return counts as no overlap.
    const double exact = std::max(shared, 0.0) / cv::contourArea(b.getCorners());
    // The factor comes from grid samples, hence the tolerance: with 400 samples, 0.03 is worth 12
    // of them.
    ASSERT_NEAR(a.containsFactor(b), exact, 0.03);
  }
}

TEST(VarDoTrackerFreeRect, MakeTransformMovesAboutTheCentre) {
  const FreeRect box(cv::Rect(10, 20, 30, 40));
  const cv::Point2f centre(25, 40);
  struct Case {
    float angle, dx, dy, scaleX, scaleY;
    Points corners;
    const char* why;
  };
  // Scaling keeps the centre (25, 40): doubled, the half sides 15 and 20 become 30 and 40, so x
  // runs from -5 to 55 and y from 0 to 80.
  const Case kCases[] = {
      {0, 0, 0, 1, 1, {{10, 20}, {10, 60}, {40, 60}, {40, 20}}, "identity"},
      {0, 3, -4, 1, 1, {{13, 16}, {13, 56}, {43, 56}, {43, 16}}, "shift"},
      {0, 0, 0, 2, 2, {{-5, 0}, {-5, 80}, {55, 80}, {55, 0}}, "doubled about the centre"},
      {0, 0, 0, 2, 1, {{-5, 20}, {-5, 60}, {55, 60}, {55, 20}}, "wider only"},
      // A point right of the centre moves below it: (x, y) → (cx − (y − cy), cy + (x − cx)).
      {static_cast<float>(CV_PI / 2),
       0,
       0,
       1,
       1,
       {{45, 25}, {5, 25}, {5, 55}, {45, 55}},
       "a quarter turn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh copy, since the transform turns and scales about the centre of
    // the unmoved box.
    FreeRect moved(box);
    moved.move(box.makeTransform(c.angle, c.dx, c.dy, c.scaleX, c.scaleY));
    expectNear(moved.getCorners(), c.corners, 1e-3f);
  }
  EXPECT_LT(maxDifference(box.makeTransform(0, 0, 0, 1, 1), cv::Mat_<float>::eye(3, 3)), 1e-5);
  // The right neighbour of the centre ends below it.
  const cv::Mat_<float> quarter = box.makeTransform(static_cast<float>(CV_PI / 2), 0, 0, 1, 1);
  Points right = {centre + cv::Point2f(7, 0)};
  // Input and output are the same vector, so this also covers working in place.
  applyAffineTransform(right, &right, quarter);
  expectNear(right, {centre + cv::Point2f(0, 7)}, 1e-3f);
}

TEST(VarDoTrackerFreeRect, MoveAndCombine) {
  FreeRect box(cv::Rect(10, 20, 30, 40));
  box.move(2.5f, -1.f);
  // A tolerance of 0 holds because these shifts and sums are exact in float.
  expectNear(box.getCorners(), {{12.5f, 19}, {12.5f, 59}, {42.5f, 59}, {42.5f, 19}}, 0.f);
  EXPECT_EQ(box.getHomography()(2, 2), 1.f);

  // Combining takes the weighted mean of matching corners. With equal weights the origins (0, 0)
  // and (16, 8) meet at (8, 4); with 7 to 1 they give (16 / 8, 8 / 8) = (2, 1).
  const FreeRect a(cv::Rect(0, 0, 8, 8));
  const FreeRect b(cv::Rect(16, 8, 16, 24));
  expectNear(combineFreeRects(a, b, 1, 1).getCorners(), {{8, 4}, {8, 20}, {20, 20}, {20, 4}},
             1e-5f);
  // Seven eighths of the way towards a.
  expectNear(combineFreeRects(a, b, 7, 1).getCorners(), {{2, 1}, {2, 11}, {11, 11}, {11, 1}},
             1e-5f);

  const FreeRect c = turnedRect({30, 40}, 12, 7, 0.4f);
  const cv::Mat cm = c.getHomography();
  const cv::Mat bm = b.getHomography();
  // The motion from the first region to the second is applied to the third: no motion leaves c as
  // it is, and a carried from a to b becomes b.
  EXPECT_LT(maxDifference(moveWithRect(a, a, c).getHomography(), cm), 1e-4);
  EXPECT_LT(maxDifference(moveWithRect(a, b, a).getHomography(), bm), 1e-4);
}

TEST(VarDoTrackerFreeRect, PointTests) {
  const FreeRect box(cv::Rect(10, 20, 30, 40));
  // The ellipse fills the unit square, with its border counted as inside: (0.5, 0) lies exactly
  // 0.5 from the centre and passes, while the corners fail. The rect test accepts the corners and
  // rejects 1.01.
  const Points unit = {{0.5f, 0}, {0, 0}, {1, 1}, {1.01f, 0.5f}, {0.5f, 0.5f}};
  EXPECT_EQ(box.containsEllipseInside(unit), std::vector<bool>({true, false, false, false, true}));
  // The list starts with one stale value, so the call must both resize and overwrite it.
  std::vector<int> asInts(1, 7);
  box.containsEllipseInside(unit, &asInts);
  EXPECT_EQ(asInts, std::vector<int>({1, 0, 0, 0, 1}));
  EXPECT_EQ(box.containsRectInside(unit), std::vector<bool>({true, true, true, false, true}));

  const Points image = box.getOutside(unit);
  expectNear(image, {{25, 20}, {10, 20}, {40, 60}, {40.3f, 40}, {25, 40}}, 1e-4f);
  expectNear(box.getInside(image), unit, 1e-5f);
  EXPECT_EQ(box.containsRect({{9, 30}, {10, 20}, {25, 40}}),
            std::vector<bool>({false, true, true}));
  // The point (25, 20.5) is (0.5, 0.0125) in the unit square, just inside the ellipse.
  EXPECT_EQ(box.containsEllipse({{25, 20.5f}, {10, 20}}), std::vector<bool>({true, false}));

  // Empty lists, also for a rect that could not be inverted.
  const FreeRect singular(cv::Mat_<float>(cv::Mat_<float>::zeros(3, 3)));
  for (const FreeRect* rect : {&box, &singular}) {
    EXPECT_TRUE(rect->getInside({}).empty());
    EXPECT_TRUE(rect->getOutside({}).empty());
    EXPECT_TRUE(rect->containsRect({}).empty());
    EXPECT_TRUE(rect->containsEllipse({}).empty());
  }
}

TEST(VarDoTrackerFreeRect, DegenerateRects) {
  const FreeRect good(cv::Rect(0, 0, 10, 10));
  // A head shrunk to nothing: zero area, no inverse.
  const FreeRect flat(cv::Mat_<float>((cv::Mat_<float>(3, 3) << 0, 0, 5, 0, 0, 5, 0, 0, 1)));
  EXPECT_EQ(flat.containsFactor(good), 0.f) << "a degenerate region contains nothing";
  EXPECT_EQ(good.containsFactor(flat), 1.f) << "its one point lies inside the good one";

  // Everything else keeps the zero inverse.
  EXPECT_EQ(flat.getInside({{1, 2}, {3, 4}}), Points({{0, 0}, {0, 0}}));
  // The zero inverse sends every point to (0, 0), which is a corner of the unit square: inside the
  // rect but outside the ellipse.
  EXPECT_EQ(flat.containsRect({{1, 2}}), std::vector<bool>({true}));
  EXPECT_EQ(flat.containsEllipse({{1, 2}}), std::vector<bool>({false}));
  EXPECT_EQ(cv::countNonZero(flat.makeTransform(0.3f, 1, 2, 1, 1)), 0);
  EXPECT_EQ(cv::countNonZero(moveWithRect(flat, good, good).getHomography()), 0);
}

TEST(VarDoTrackerFreeRect, MatrixChecks) {
  struct Case {
    cv::Mat mat;
    const char* text;
    const char* why;
  };
  // The texts hold the checked conditions after macro expansion, so rewording a check changes what
  // is expected here.
  const char* kSize = "Assertion 'mat.rows == 3 && mat.cols == 3' failed, error code: 0x00000000.";
  const char* kType =
      "Assertion 'mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: "
      "0x00000000.";
  // The 3 × 4 matrix of doubles breaks both rules, which pins the order of the checks.
  const Case kCases[] = {
      {cv::Mat::eye(2, 3, CV_32F), kSize, "2 × 3 floats"},
      {cv::Mat::eye(3, 3, CV_64F), kType, "doubles: the type first"},
      {cv::Mat::eye(3, 4, CV_64F), kType, "doubles of the wrong size: the type first"},
      {cv::Mat::eye(4, 4, CV_32F), kSize, "4 × 4 floats"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Points out;
    try {
      applyAffineTransform({{1, 1}}, &out, c.mat);
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Construction accepts the 2 × 3 matrix; the error comes when the corners are asked for.
  const FreeRect wide(cv::Mat_<float>(cv::Mat_<float>::eye(2, 3)));
  try {
    wide.getCorners();
    FAIL() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.what(), kSize);
  }
}

TEST(VarDoTrackerFreeRect, RelativeDistance) {
  const FreeRect a(cv::Rect(0, 0, 10, 10));
  EXPECT_EQ(relativeDistance(a, a), 0.f);
  // A shift of 5 against a side of 10 gives 0.5.
  EXPECT_FLOAT_EQ(relativeDistance(a, FreeRect(cv::Rect(5, 0, 10, 10))), 0.5f);
}

TEST(VarDoTrackerFreeRect, ExtractRectSizes) {
  const cv::Mat image(60, 60, CV_8UC1, cv::Scalar(100));
  const FreeRect box(cv::Rect(10, 20, 10, 20));
  struct Case {
    cv::Size dsize;
    cv::Size expected;
    const char* why;
  };
  // The border is added on both sides: 10.4 + 2 · 2 = 14.4 and 20.5 + 2 · 2 = 24.5. The half goes
  // up to 25, where rounding to even would give 24.
  const Case kCases[] = {
      {{0, 0}, {14, 25}, "14.4 and 24.5 rounded"},
      {{0, 50}, {14, 25}, "one side without size replaces both"},
      {{30, 31}, {30, 31}, "given"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat cut = box.extractRect(image, 2.f, {10.4f, 20.5f}, cv::INTER_LINEAR,
                                        cv::BORDER_CONSTANT, cv::Scalar(0), c.dsize);
    EXPECT_EQ(cut.size(), c.expected);
  }
}

TEST(VarDoTrackerFreeRect, ExtractRectOfATurnedRegionAgainstWarpPerspective) {
  cv::Mat image(120, 160, CV_8UC3);
  cv::randu(image, 0, 256);
  cv::GaussianBlur(image, image, {7, 7}, 2.0);
  const FreeRect region = turnedRect({80, 60}, 40, 30, 0.5f);
  const float border = 3.f;
  const cv::Size2f size(40, 30);
  const cv::Mat cut =
      region.extractRect(image, border, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE, {}, {});

  // Same order as getCorners(), because getPerspectiveTransform pairs the points by index.
  const Points target = {{border, border},
                         {border, border + size.height},
                         {border + size.width, border + size.height},
                         {border + size.width, border}};
  const cv::Mat m = cv::getPerspectiveTransform(region.getCorners(), target);
  cv::Mat expected;
  // The output is 40 + 2 · 3 by 30 + 2 · 3 pixels, and the cut must match it exactly.
  cv::warpPerspective(image, expected, m, {46, 36}, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  ASSERT_EQ(cut.size(), expected.size());
  EXPECT_EQ(maxDifference(cut, expected), 0.0);
}

TEST(VarDoTrackerFreeRect, DrawingOnANullImageDoesNothing) {
  const FreeRect box(cv::Rect(2, 3, 5, 4));
  box.draw(nullptr, cv::Scalar(255), 1);
  box.drawEllipse(nullptr, cv::Scalar(255), 1);
  cv::Mat picture = cv::Mat::zeros(12, 12, CV_8UC1);
  // Six columns in the top and bottom rows, plus the three rows between them at both sides, make
  // 18 pixels.
  box.draw(&picture, cv::Scalar(255), 1);
  // The outline of the corners (2, 3) to (7, 7).
  EXPECT_EQ(cv::countNonZero(picture), 2 * 6 + 2 * 3);
  // at() takes the row first, so (3, 2) is the corner x = 2, y = 3.
  EXPECT_EQ(picture.at<unsigned char>(3, 2), 255);
  EXPECT_EQ(picture.at<unsigned char>(7, 7), 255);
  EXPECT_EQ(picture.at<unsigned char>(5, 4), 0);
  cv::Mat ellipse = cv::Mat::zeros(12, 12, CV_8UC1);
  box.drawEllipse(&ellipse, cv::Scalar(255), 1);
  EXPECT_GT(cv::countNonZero(ellipse), 0);
  EXPECT_EQ(ellipse.at<unsigned char>(3, 2), 0) << "corners lie outside the ellipse";
}

}  // namespace
}  // namespace vardotracker
