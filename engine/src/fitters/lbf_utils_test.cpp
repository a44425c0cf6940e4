// The LBF shape utilities: boxes, eye centres, projection, the similarity
// transform against a double-precision reference, rectangle grouping against
// cv::partition, and the model-preparation helpers.
#include "fitters/lbf_utils.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine_test_files.h"
#include "fitters/lbf_params.h"
#include "lbf_test_files.h"
#include "vud/utils/rassert.h"

namespace lbf_utils_test {

using vud::lbftypes::bbox_t;
using vud::lbfutils::Shape;
namespace lu = vud::lbfutils;

// EXPECT_FLOAT_EQ allows a few units in the last place, so expected boxes can be written as plain
// decimals. The four fields are checked separately, and a failure names the field that is off.
void expectBox(const bbox_t& box, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(box.x, x);
  EXPECT_FLOAT_EQ(box.y, y);
  EXPECT_FLOAT_EQ(box.width, w);
  EXPECT_FLOAT_EQ(box.height, h);
}

// The asserts on type and size come first because at<double> on a matrix of another type or shape
// would read the wrong memory. They leave only this helper, so the calling test goes on. A
// tolerance of 0 asks for exact values.
void expectRows(const cv::Mat& m, const cv::Matx23d& expected, double tolerance) {
  ASSERT_EQ(m.type(), CV_64F);
  ASSERT_EQ(m.rows, 2);
  ASSERT_EQ(m.cols, 3);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.at<double>(r, c), expected(r, c), tolerance);
  }
}

// Point i at (i, 2i): a range's mean names the range.
Shape numbered(int n) {
  // The points are all distinct and y is twice x, so a reordered, skipped or swapped point shows
  // up in a comparison.
  Shape shape;
  for (int i = 0; i < n; ++i) shape.emplace_back(static_cast<float>(i), static_cast<float>(2 * i));
  return shape;
}

// Gives the error code and the message text of the assertion the action fails. Callers that care
// only about the wording take .second.
std::pair<uint32_t, std::string> refusal(const std::function<void()>& action) {
  return vud::testing::rassertOf(action);
}

// The message quotes the failed condition word for word, so renaming a variable in that condition
// changes this text. projectShape and get_eyes_poses are both expected to give it.
const std::string kIndexText =
    "Assertion 'index < (int) shape.size()' failed, error code: 0x00000000.";

// The cases sit in a table of closures. A failed ASSERT inside one returns from that closure only,
// so the later cases still run.
TEST(LbfShapeUtils, EdgeCases) {
  struct Case {
    const char* why;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"unit box and box of a two-point shape",
       [] {
         const Shape shape = {{2, 4}, {6, 8}};
         // The extent runs from (2, 4) to (6, 8), so its low corner goes to 0 and its high corner
         // to 1. In the box of the next check the high corner lands on 10 + 100 and 20 + 50.
         EXPECT_EQ(lu::resetshape_to_unitbox(shape), (Shape{{0, 0}, {1, 1}}));
         EXPECT_EQ(lu::resetshape({10, 20, 100, 50}, shape), (Shape{{10, 20}, {110, 70}}));
       }},
      {"getbbox: a square of the mean side about the extent's centre",
       [] {
         // The extent is 4 by 2, so the mean side is 3. About the centre (2, 1) the square starts
         // at 2 - 1.5 = 0.5 and 1 - 1.5 = -0.5. A negative corner is kept, since there is no image
         // size to clip to.
         expectBox(lu::getbbox({{0, 0}, {4, 2}}), 0.5f, -0.5f, 3, 3);
       }},
      {"get_square_box: whole pixels about the centre",
       [] {
         // The longer side, 20, about the centre (20.5, 15.5) spans 10.5 to 30.5 and 5.5 to 25.5.
         // The whole pixels that cover it run from 10 to 31 and from 5 to 26, hence a side of 21.
         expectBox(lu::get_square_box({10.5f, 10.5f, 20, 10}, 100, 100), 10, 5, 21, 21);
       }},
      {"get_square_box near the right edge: the side shrinks to the clipped width",
       [] {
         // The square of side 20 about (95, 45) would run from 85 to 105. The image ends at 100,
         // which leaves 15, and the height follows so that the box stays square. The top stays at
         // 35 and is not centred again.
         expectBox(lu::get_square_box({85, 40, 20, 10}, 100, 100), 85, 35, 15, 15);
       }},
      {"get_square_box far beyond the image: clamped before whole pixels, side 0",
       [] {
         // A float of this size does not fit an int, and converting it would be undefined, so the
         // clamp has to come before the rounding. The width left at the edge is 0 and the height
         // follows it, while y is still the ordinary 45 - 10 = 35.
         expectBox(lu::get_square_box({1e30f, 40, 20, 10}, 100, 100), 100, 35, 0, 0);
         expectBox(lu::get_square_box({-1e30f, -1e30f, 20, 10}, 100, 100), 0, 0, 0, 0);
       }},
      {"get_square_box refuses a box that is not finite",
       [] {
         EXPECT_EQ(refusal([] { lu::get_square_box({NAN, 0, 10, 10}, 100, 100); }),
                   std::make_pair(0u, std::string("Assertion 'finite(box)' failed, error code: "
                                                  "0x00000000.")));
       }},
      {"projectShape skips negative indexes",
       [] {
         const Shape shape = {{1, 1}, {2, 2}, {3, 3}};
         Shape out = {{9, 9}};
         // The old content of the output is replaced, not appended to. The result follows the
         // order of the indexes, and -1 leaves no gap: index 2 gives (3, 3), then index 0 gives
         // (1, 1).
         lu::projectShape(shape, out, {2, -1, 0});
         EXPECT_EQ(out, (Shape{{3, 3}, {1, 1}}));
         lu::projectShape(shape, out, {0});
         EXPECT_EQ(out, (Shape{{1, 1}}));
         // Neither index exists in an empty shape, yet the call must not be refused: emptiness is
         // dealt with before the indexes are checked.
         lu::projectShape({}, out, {0, 5});
         EXPECT_EQ(out, (Shape{{1, 1}})) << "an empty shape leaves the output";
       }},
      {"projectShape refuses an index equal to the size, output untouched",
       [] {
         Shape out = {{9, 9}};
         const auto [code, text] = refusal([&] {
           // Index 0 is good and comes before the bad 3, so an unchanged output shows that no
           // partial result is written ahead of the refusal.
           lu::projectShape({{1, 1}, {2, 2}, {3, 3}}, out, {0, 3});
         });
         EXPECT_EQ(code, 0u);
         EXPECT_EQ(text, kIndexText);
         EXPECT_EQ(out, (Shape{{9, 9}}));
       }},
      {"getShapeMinMax of an empty shape",
       [] {
         double a = 0, b = 0, c = 0, d = 0;
         EXPECT_EQ(refusal([&] { lu::getShapeMinMax({}, a, b, c, d); }).second,
                   "Assertion 'shape.empty() == false' failed, error code: 0x00000000.");
       }},
      {"flips applied twice give the input back; 36 takes 45 and 40 takes 47",
       [] {
         for (int n : {68, 19, 48}) {
           SCOPED_TRACE(n);
           const Shape shape = numbered(n);
           // The three functions share one signature, so the conditional can pick one by point
           // count. 48 falls to the last branch.
           const auto flip = n == 68   ? lu::flipshape
                             : n == 19 ? lu::flipAFLWShape
                                       : lu::flipEsrShape;
           // Without this check a function that changes nothing would pass the double flip below.
           EXPECT_NE(flip(shape), shape);
           EXPECT_EQ(flip(flip(shape)), shape);
         }
         const Shape flipped = lu::flipshape(numbered(68));
         // The flip moves points between indexes and leaves their coordinates alone: slot 36 holds
         // exactly the point (45, 90). Points 66 here and 39 in the 48-point shape are their own
         // partners and stay where they are.
         EXPECT_EQ(flipped[36], numbered(68)[45]);
         EXPECT_EQ(flipped[40], numbered(68)[47]);
         EXPECT_EQ(flipped[66], numbered(68)[66]);
         EXPECT_EQ(lu::flipEsrShape(numbered(48))[39], numbered(48)[39]);
       }},
      {"enlargingbbox clips at the image edges",
       [] {
         // Scaling is about the centre: (20, 20) with a side of 20 * 1.5 = 30 starts at 5. In the
         // next box the centre (35, 15) with a side of 40 spans 15 to 55 and -5 to 35, which a 50
         // by 30 image cuts to 15 to 50 and 0 to 30.
         expectBox(lu::enlargingbbox({10, 10, 20, 20}, 1.5f, 100, 100), 5, 5, 30, 30);
         expectBox(lu::enlargingbbox({25, 5, 20, 20}, 2, 50, 30), 15, 0, 35, 30);
       }},
      {"getBoundingRect widens the extent and clips at the image edges",
       [] {
         // The margin is a share of the extent, 0.1 * 20 = 2 and 0.1 * 10 = 1, so the corners are
         // (18, 19) and (42, 31). The far corner's pixel is included, which makes the size 25 by
         // 13 and not 24 by 12.
         EXPECT_EQ(lu::getBoundingRect({{20, 20}, {40, 30}}, 100, 100, 0.1f),
                   cv::Rect(18, 19, 25, 13));
         // Margins of 10 and 5 give -5 to 35 and 0 to 20, more than the 30 by 18 image, so the
         // result is the whole image.
         EXPECT_EQ(lu::getBoundingRect({{5, 5}, {25, 15}}, 30, 18, 0.5f), cv::Rect(0, 0, 30, 18));
       }},
      {"get_names refuses a label other than 1 and -1",
       [] {
         std::ifstream in(engine_testing::lbfFixture("params_lbf68.txt"));
         // The label passed in comes back paired with the name read from the file.
         EXPECT_EQ(lu::get_names(in, -1).front(),
                   (std::pair<std::string, int>("augnumber_shift", -1)));
         EXPECT_EQ(refusal([&] { lu::get_names(in, 0); }).second,
                   "Assertion 'is_face == 1 || is_face == -1' failed, error code: 0x00000000.");
       }},
      {"get_entropy refuses a label other than 1 and -1",
       [] {
         // Caught by hand because the text is a plain message without the assertion wording that
         // refusal() is compared with elsewhere. The ADD_FAILURE covers the case where nothing is
         // thrown.
         try {
           lu::get_entropy({1, 2}, {1, 1});
           ADD_FAILURE() << "label 2 taken";
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(),
                        "Unexpected label! Face: 1, Nonface: -1 condition is not satisfied");
         }
       }},
      {"getproposals(10): 10 pairs of distinct cells",
       [] {
         std::vector<double> r1, r2, a1, a2;
         lu::getproposals(10, r1, r2, a1, a2);
         // The sizes are asserted before the loop indexes the four lists in step.
         ASSERT_EQ(r1.size(), 10u);
         ASSERT_EQ(r2.size(), 10u);
         ASSERT_EQ(a1.size(), 10u);
         ASSERT_EQ(a2.size(), 10u);
         for (size_t i = 0; i < 10; ++i) {
           // Two cells are distinct if either coordinate differs, so equal radii with different
           // angles are fine. The angle stays below a full turn, since 2π would repeat the
           // direction of 0.
           EXPECT_TRUE(r1[i] != r2[i] || a1[i] != a2[i]) << i;
           for (double r : {r1[i], r2[i]}) EXPECT_TRUE(r >= 0 && r <= 1);
           for (double a : {a1[i], a2[i]}) EXPECT_TRUE(a >= 0 && a < 2 * CV_PI);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.check();
  }
}

TEST(LbfShapeUtils, EyeCentresByPointCount) {
  struct Row {
    int n;
    float left;  // mean index of the left eye rows
    float right;
  };
  // The expected values are mean indexes: for 68 points the left eye is rows 36 to 41, mean 38.5,
  // and the right eye rows 42 to 47, mean 44.5. The y check is twice that because numbered() puts
  // point i at (i, 2i).
  const Row rows[] = {{68, 38.5f, 44.5f}, {51, 21.5f, 27.5f}, {31, 21.5f, 27.5f},
                      {29, 13.5f, 19.5f}, {19, 7, 10},        {48, 14, 16},
                      {37, 14, 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    cv::Point2f left, right;
    lu::get_eyes_poses(numbered(row.n), left, right);
    EXPECT_FLOAT_EQ(left.x, row.left);
    EXPECT_FLOAT_EQ(left.y, 2 * row.left);
    EXPECT_FLOAT_EQ(right.x, row.right);
    EXPECT_FLOAT_EQ(right.y, 2 * row.right);
  }
  // 36 points take the 68-point rows 36-47.
  cv::Point2f left(-1, -1), right(-1, -1);
  // The first row asked for, 36, equals the size of the shape, so the very first read is refused.
  // The (-1, -1) put in beforehand shows that the output was not touched.
  const auto [code, text] = refusal([&] { lu::get_eyes_poses(numbered(36), left, right); });
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text, kIndexText);
  EXPECT_EQ(left, cv::Point2f(-1, -1));
  // The ranges form divides both sums by the left count.
  lu::get_eyes_poses(numbered(10), {0, 4}, {4, 6}, 2, left, right);
  EXPECT_EQ(left, cv::Point2f(1, 2));   // (0 + 2) / 2
  EXPECT_EQ(right, cv::Point2f(2, 4));  // 4 / 2
}

TEST(LbfShapeUtils, RotatedRectFromEyes) {
  std::ifstream in(engine_testing::lbfFixture("params_68.bin"), std::ios::binary);
  vud::lbftypes::Params params;
  params.load(in);
  // The eyes are 40 apart with their midpoint at (120, 100). The expected box below is built from
  // these two numbers.
  const cv::RotatedRect level =
      lu::getRotatedRectFromEyes(params, {100, 100}, {140, 100}, 640, 480);
  EXPECT_FLOAT_EQ(level.angle, 0);
  // Level eyes: the square box of the mean shape scaled to their distance
  // and put on their midpoint, unturned.
  cv::Point2f mean_left, mean_right;
  lu::get_eyes_poses(params.meanshape, mean_left, mean_right);
  const double k = 40 / cv::norm(mean_right - mean_left);
  Shape placed;
  for (const cv::Point2f& p : params.meanshape) {
    // The mean shape is first moved so that its eye midpoint is the origin. Only then does scaling
    // by k leave that midpoint in place, ready to be put on (120, 100).
    placed.emplace_back(cv::Point2d(p - (mean_left + mean_right) / 2) * k + cv::Point2d(120, 100));
  }
  // The same image size goes in as in the call under test, so any clipping at the edges is the
  // same on both sides.
  const bbox_t q = lu::get_square_box(lu::getbbox(placed), 640, 480);
  EXPECT_EQ(level.size, cv::Size2f(q.width, q.height));
  EXPECT_NEAR(level.center.x, q.x + q.width / 2, 1e-4);
  EXPECT_NEAR(level.center.y, q.y + q.height / 2, 1e-4);
  // The mean face is about twice as wide as its eye distance.
  EXPECT_GT(level.size.width, 60);
  // With eyes 40 apart the limits are 1.5 and 3 eye distances. They do not rest on the library
  // functions used for the expected box above, so an error shared by both sides can still show.
  EXPECT_LT(level.size.width, 120);

  // Turned eyes: the mean shape is only scaled and moved, so the square box
  // is the level one moved with the eye midpoint, and its centre is turned
  // about that midpoint by 90°.
  const cv::RotatedRect upright =
      lu::getRotatedRectFromEyes(params, {100, 100}, {100, 140}, 640, 480);
  EXPECT_FLOAT_EQ(upright.angle, 90);
  EXPECT_EQ(upright.size, level.size);
  // The offset of the box centre from the eye midpoint is what gets turned. With y pointing down,
  // 90° takes (dx, dy) to (-dy, dx), and the new midpoint is (100, 120). An offset of (0, 10)
  // would put the centre at (90, 120).
  const cv::Point2f level_offset = level.center - cv::Point2f(120, 100);
  EXPECT_NEAR(upright.center.x, 100 - level_offset.y, 1e-4);
  EXPECT_NEAR(upright.center.y, 120 + level_offset.x, 1e-4);
}

TEST(LbfShapeUtils, RotatedRectFromEyesWithoutABox) {
  std::ifstream in(engine_testing::lbfFixture("params_68.bin"), std::ios::binary);
  vud::lbftypes::Params params;
  params.load(in);
  vud::lbftypes::Params one_eye = params;
  // Putting the twelve points 36 to 47 on one spot makes both mean eye centres equal, so their
  // distance is 0 and cannot be divided by. This is done on a copy because the other rows need the
  // real mean shape.
  for (int i = 36; i < 48; ++i) one_eye.meanshape[i] = {0.5f, 0.4f};
  // The two halves of the condition catch different input: equal eyes give 0 and fail the second,
  // while an infinite distance would pass the second and is stopped by the first. Not-a-number
  // fails both.
  const std::string given = "Assertion 'std::isfinite(eye_distance) && eye_distance > 0' failed";
  struct Row {
    const char* why;
    // Held by reference, so params and one_eye must outlive the table.
    const vud::lbftypes::Params& params;
    cv::Point2f left;
    cv::Point2f right;
    std::string text;
  };
  const Row rows[] = {
      {"equal eyes give no direction", params, {100, 100}, {100, 100}, given},
      {"an eye that is not a number", params, {NAN, 100}, {140, 100}, given},
      {"an eye at infinity", params, {100, 100}, {INFINITY, 100}, given},
      {"equal mean eye centres give no scale", one_eye, {100, 100}, {140, 100},
       "Assertion 'mean_eye_distance > 0' failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(refusal([&] { lu::getRotatedRectFromEyes(row.params, row.left, row.right, 640, 480); }),
              std::make_pair(0u, row.text + ", error code: 0x00000000."));
  }
  // Eyes far beyond the picture: a box of side 0, not one of whole pixels
  // past int's range.
  const cv::RotatedRect far = lu::getRotatedRectFromEyes(params, {1e30f, 0}, {2e30f, 0}, 640, 480);
  EXPECT_EQ(far.size, cv::Size2f(0, 0));
}

TEST(LbfSimilarity, QuarterTurnUnequalSizesAndOnePoint) {
  const Shape src = {{0, 0}, {10, 2}, {4, 9}, {-3, 5}, {7, -6}};
  Shape dst;
  // A quarter turn plus a shift: (10, 2) goes to (28, -2).
  for (const cv::Point2f& p : src) dst.emplace_back(-p.y + 30, p.x - 12);
  cv::Mat forward, inverse;
  lu::cp2tform(src, dst, &forward, &inverse);
  // The shift of (30, -12) does not appear: cp2tform is expected to return the linear part with a
  // zero third column. At scale 1 the inverse is the transpose, hence the swapped signs in the
  // next check.
  expectRows(forward, cv::Matx23d(0, -1, 0, 1, 0, 0), 1e-6);
  expectRows(inverse, cv::Matx23d(0, 1, 0, -1, 0, 0), 1e-6);

  EXPECT_EQ(refusal([&] {
              lu::cp2tform(src, Shape(src.begin(), src.end() - 1), &forward, nullptr);
            }).second,
            "Assertion 'src_shape.size() == dst_shape.size()' failed, error code: 0x00000000.");

  // Points without spread determine neither scale nor angle. The result must be an exact zero
  // matrix, not a refusal or a division by zero.
  const Shape same(4, cv::Point2f(5, 5));
  lu::cp2tform(same, same, &forward, &inverse);
  expectRows(forward, cv::Matx23d::zeros(), 0);
  expectRows(inverse, cv::Matx23d::zeros(), 0);
  cv::Mat one;
  // A single pair has no spread either, and here even the shift of (2, 2) between the points is
  // not returned.
  lu::my_estimateRigidTransform({{1, 2}}, {{3, 4}}, one);
  expectRows(one, cv::Matx23d::zeros(), 0);
}

// The normal equations of the least-squares similarity, in double.
cv::Matx23d referenceSimilarity(const Shape& src, const Shape& dst) {
  const int n = static_cast<int>(src.size());
  cv::Mat a(2 * n, 4, CV_64F), b(2 * n, 1, CV_64F);
  for (int i = 0; i < n; ++i) {
    const double x = src[i].x, y = src[i].y;
    // Two rows for each point, for the unknowns a, b, tx and ty: x' = a*x + b*y + tx and y' = a*y
    // - b*x + ty. Only four unknowns appear, so the fit cannot shear or mirror.
    cv::Mat(cv::Matx14d(x, y, 1, 0)).copyTo(a.row(2 * i));
    cv::Mat(cv::Matx14d(y, -x, 0, 1)).copyTo(a.row(2 * i + 1));
    b.at<double>(2 * i) = dst[i].x;
    b.at<double>(2 * i + 1) = dst[i].y;
  }
  cv::Mat r;
  // The 4 by 4 system has a unique solution only if at least two source points differ, which the
  // scattered points of the caller ensure.
  cv::solve(a.t() * a, a.t() * b, r, cv::DECOMP_LU);
  const double* v = r.ptr<double>();
  // The second row reuses a and b with a sign change. The solution (0, -1, 30, -12), for example,
  // gives the rows (0, -1, 30) and (1, 0, -12), a quarter turn with a shift.
  return cv::Matx23d(v[0], v[1], v[2], -v[1], v[0], v[3]);
}

TEST(LbfSimilarity, AgreesWithTheDoubleSolution) {
  // The fixed seed gives the same points on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> spread(-60, 60), noise(-1.5f, 1.5f);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Over the 50 rounds the angle runs from -2.0 to 2.9 radians, the scale from 0.5 to 2.95 and
    // the centre from (320, 240) to (516, 93). Points this far from the origin make rounding in
    // single precision matter.
    const double angle = 0.1 * round - 2.0;
    const double scale = 0.5 + 0.05 * round;
    const cv::Point2f origin(320 + 4.0f * round, 240 - 3.0f * round);
    Shape src, dst;
    for (int i = 0; i < 68; ++i) {
      const cv::Point2f p(origin.x + spread(random), origin.y + spread(random));
      src.push_back(p);
      // Because of the noise the generating angle and scale are not the best fit, so the result is
      // compared with the reference solution and not with them.
      dst.emplace_back(static_cast<float>(scale * (std::cos(angle) * p.x - std::sin(angle) * p.y) +
                                          40 + noise(random)),
                       static_cast<float>(scale * (std::sin(angle) * p.x + std::cos(angle) * p.y) -
                                          25 + noise(random)));
    }
    cv::Mat m;
    lu::my_estimateRigidTransform(src, dst, m);
    const cv::Matx23d ref = referenceSimilarity(src, dst);
    const double linear = std::hypot(ref(0, 0), ref(0, 1));
    // The tolerance grows with the scale of the transform. Checking the first row is enough here,
    // since the mapped points below also depend on the second.
    EXPECT_NEAR(m.at<double>(0, 0), ref(0, 0), 1e-5 * linear);
    EXPECT_NEAR(m.at<double>(0, 1), ref(0, 1), 1e-5 * linear);
    // The translation, through the points it moves: within 1e-5 of their
    // distance from the origin.
    Shape mapped(src.size()), expected(src.size());
    lu::tformfwd(m, src, mapped);
    lu::tformfwd(cv::Mat(ref), src, expected);
    for (size_t i = 0; i < src.size(); ++i) {
      EXPECT_NEAR(mapped[i].x, expected[i].x, 1e-5 * cv::norm(expected[i]));
      EXPECT_NEAR(mapped[i].y, expected[i].y, 1e-5 * cv::norm(expected[i]));
    }
  }
}

TEST(LbfGroupRects, ClassesWeightsAndSuppression) {
  std::vector<cv::Rect> rects = {
      {10, 10, 20, 20}, {11, 10, 20, 21}, {10, 11, 21, 20}, {200, 200, 30, 30}};
  std::vector<int> weights(4);
  // The lists are changed in place and shrink together, from 4 entries to 2. The weights go in as
  // zeros and come back as class sizes.
  lu::groupRects(rects, 1, 0.2, &weights, nullptr, nullptr);
  // (31/3, 31/3, 61/3, 61/3) rounded; the lone rectangle's count equals the
  // threshold, so it stays.
  EXPECT_EQ(rects, (std::vector<cv::Rect>{{10, 10, 20, 20}, {200, 200, 30, 30}}));
  EXPECT_EQ(weights, (std::vector<int>{3, 1}));

  // A class of 5 holds a class of 2 smaller rectangles.
  rects = {{0, 0, 100, 100}, {1, 0, 100, 100}, {0, 1, 100, 100}, {1, 1, 99, 99},
           {0, 0, 101, 101}, {30, 30, 20, 20}, {31, 30, 20, 20}};
  // The list must match the rectangles in length or the call is refused. The 3 and 1 left from the
  // last call stay in it, and the expected 5 shows that incoming weights are not added up.
  weights.resize(rects.size());
  lu::groupRects(rects, 1, 0.2, &weights, nullptr, nullptr);
  // The means of the five are x = 2/5, rounded to 0, and width 500/5 = 100. The inner class is
  // dropped although its count of 2 is above the threshold of 1.
  EXPECT_EQ(rects, (std::vector<cv::Rect>{{0, 0, 100, 100}}));
  EXPECT_EQ(weights, (std::vector<int>{5}));

  // Scores and shapes are averaged per class.
  rects = {{10, 10, 20, 20}, {100, 100, 20, 20}, {11, 11, 20, 20}};
  std::vector<float> scores = {1, 5, 2};
  std::vector<Shape> shapes = {{{0, 0}, {2, 2}}, {{7, 7}, {8, 8}}, {{2, 4}, {4, 6}}};
  // The first and third rectangles form one class, so its score is (1 + 2) / 2 = 1.5 and its first
  // point ((0 + 2) / 2, (0 + 4) / 2) = (1, 2). That class comes first in the results because its
  // first member does.
  lu::groupRects(rects, 0, 0.2, nullptr, &scores, &shapes);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(scores, (std::vector<float>{1.5f, 5}));
  EXPECT_EQ(shapes, (std::vector<Shape>{{{1, 2}, {3, 4}}, {{7, 7}, {8, 8}}}));
}

TEST(LbfGroupRects, MismatchedOptionalListsInOrder) {
  const std::vector<cv::Rect> rects = {{0, 0, 10, 10}, {50, 50, 10, 10}};
  // For two rectangles the bad lists have 1, 3 and 1 entries. Each table row below mends the list
  // refused in the row before, which brings out the next check in turn.
  std::vector<int> bad_weights(1);
  std::vector<float> bad_scores(3);
  std::vector<Shape> bad_shapes(1);
  std::vector<int> weights(2);
  std::vector<float> scores(2);
  struct Row {
    const char* why;
    std::vector<int>* weights;
    std::vector<float>* scores;
    std::vector<Shape>* shapes;
    std::string text;
  };
  const Row rows[] = {
      {"scores first", &bad_weights, &bad_scores, &bad_shapes,
       "Assertion '!scores || rectList.size() == scores->size()' failed, error code: 0x00000000."},
      {"then weights", &bad_weights, &scores, &bad_shapes,
       "Assertion '!weights || rectList.size() == weights->size()' failed, error code: "
       "0x00000000."},
      {"then shapes", &weights, nullptr, &bad_shapes,
       "Assertion '!shapes || rectList.size() == shapes->size()' failed, error code: 0x00000000."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // A fresh copy for each row, because groupRects changes its list in place. The last check of
    // the loop shows that a refused call leaves it as it was.
    std::vector<cv::Rect> list = rects;
    const auto [code, text] =
        refusal([&] { lu::groupRects(list, 1, 0.2, row.weights, row.scores, row.shapes); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(list, rects);
  }
  // Shapes of another point count than the first.
  std::vector<Shape> uneven = {{{0, 0}}, {{0, 0}, {1, 1}}};
  std::vector<cv::Rect> list = rects;
  EXPECT_EQ(refusal([&] { lu::groupRects(list, 1, 0.2, nullptr, nullptr, &uneven); }).second,
            "Assertion 'shape.size() == shape_points' failed, error code: 0x00000000.");
}

// Clusters jittered about centres far apart, so that no class holds
// another: threshold 0 keeps every class of cv::partition as its mean.
TEST(LbfGroupRects, KeepsTheClassMeansOfPartition) {
  std::mt19937 random(11);
  // Edges within 4 pixels of each other and sides of 39 or more: every
  // cluster is one class (eps 0.2 allows 7.8).
  std::uniform_int_distribution<int> clusters(1, 8), members(1, 8), jitter(-1, 1), side(40, 60);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<cv::Rect> rects;
    const int k = clusters(random);
    for (int c = 0; c < k; ++c) {
      // Corners lie on a grid of four columns with a step of 150. A side is at most 61 and the
      // jitter at most 1, so neighbouring clusters are at least 149 - 62 = 87 pixels apart.
      const cv::Point centre(150 * (c % 4), 150 * (c / 4));
      const int w = side(random), h = side(random);
      // Eight clusters of eight would make 64 rectangles, so the cap of 50 can cut a late cluster
      // short or leave it empty. The expected classes come from cv::partition and not from k, so
      // this does no harm.
      for (int m = members(random); m > 0 && rects.size() < 50; --m) {
        rects.emplace_back(centre.x + jitter(random), centre.y + jitter(random), w + jitter(random),
                           h + jitter(random));
      }
    }
    // Mixes the clusters, so members of a class are no longer neighbours in the list. The order of
    // the classes is tested too, since the expected list follows the labels of cv::partition.
    std::shuffle(rects.begin(), rects.end(), random);
    const double eps = 0.2;
    std::vector<int> labels;
    const int n = cv::partition(rects, labels, cv::SimilarRects(eps));
    std::vector<cv::Vec4i> sums(static_cast<size_t>(n));
    std::vector<int> counts(static_cast<size_t>(n));
    for (size_t i = 0; i < rects.size(); ++i) {
      sums[static_cast<size_t>(labels[i])] +=
          cv::Vec4i(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
      ++counts[static_cast<size_t>(labels[i])];
    }
    std::vector<cv::Rect> expected;
    for (int c = 0; c < n; ++c) {
      const float f = 1.0f / static_cast<float>(counts[static_cast<size_t>(c)]);
      const cv::Vec4i& s = sums[static_cast<size_t>(c)];
      auto mean = [f](int sum) {
        // The results are compared exactly, so the float steps matter: multiply by the reciprocal,
        // then round halves to even. A sum of 21 over 2 members gives 10.5 and becomes 10, while
        // 23 gives 11.5 and becomes 12.
        return static_cast<int>(std::nearbyint(static_cast<float>(sum) * f));
      };
      expected.emplace_back(mean(s[0]), mean(s[1]), mean(s[2]), mean(s[3]));
    }
    std::vector<int> weights(rects.size());
    lu::groupRects(rects, 0, eps, &weights, nullptr, nullptr);
    EXPECT_EQ(rects, expected);
    EXPECT_EQ(weights, counts);
  }
}

class LbfAnnotations : public engine_testing::TempDirTest {};

TEST_F(LbfAnnotations, ReadersAndTheirOpeningFailures) {
  std::string text = "version: 1\nn_points: 68\n{\n";
  for (int i = 0; i < 68; ++i) text += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // reader opens it.
  std::ofstream(path("a.pts")) << text << "}\n";
  std::string esr;
  // Lines are a leading 7, then x and y. The reader must skip the first number and use only the
  // first 48 of the 50 lines to return numbered(48).
  for (int i = 0; i < 50; ++i) esr += "7 " + std::to_string(i) + " " + std::to_string(2 * i) + "\n";
  std::ofstream(path("esr.txt")) << esr;
  EXPECT_EQ(lu::getShapeFromFile(path("a.pts")), numbered(68));
  // The same 68-point file serves here, and only its first 19 points are expected back.
  EXPECT_EQ(lu::getAFLWShapeFromFile(path("a.pts")), numbered(19));
  EXPECT_EQ(lu::getESRShapeFromFile(path("esr.txt")), numbered(48));

  struct Row {
    std::function<Shape(const std::string&)> read;
    uint32_t code;
  };
  const std::string missing = path("missing.pts");
  // Each reader has its own error code, which tells from the code alone which one failed to open
  // its file. The system's text for the error is taken from strerror, not written out, because it
  // differs between platforms.
  for (const Row& row :
       {Row{lu::getShapeFromFile, 0x6292c090}, Row{lu::getAFLWShapeFromFile, 0xd06261df},
        Row{lu::getESRShapeFromFile, 0x19ba2723}}) {
    SCOPED_TRACE(row.code);
    const auto [code, message] = refusal([&] { row.read(missing); });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(message,
              "Assertion 'in.is_open() && in.good()' failed (An error occurred while opening the "
              "file: " +
                  missing + ". System error description: " + std::strerror(ENOENT) +
                  ". \"\") Error code: " + vud::utils::rassert::codeText(row.code) + ".");
  }
}

TEST(LbfTrainingHelpers, SplitsEntropyAndLeafScores) {
  const std::vector<float> values = {0.1f, 0.9f, 0.2f, 0.8f};
  const std::vector<int> labels = {1, -1, 1, -1};
  const std::vector<double> weights = {1, 1, 1, 1};
  std::vector<int> ll, rl;
  std::vector<double> lw, rw;
  // Samples 0 and 2 lie below 0.5 and go left, the others right, and each takes its label and
  // weight along. The left side is then pure, with entropy 0, while the even mix of the whole set
  // gives 1 bit.
  lu::divide_set(values, labels, weights, 0.5f, ll, lw, rl, rw);
  EXPECT_EQ(ll, (std::vector<int>{1, 1}));
  EXPECT_EQ(rl, (std::vector<int>{-1, -1}));
  EXPECT_DOUBLE_EQ(lu::get_entropy(labels, weights), 1.0);
  EXPECT_DOUBLE_EQ(lu::get_entropy(ll, lw), 0.0);

  std::ostringstream log;
  std::streambuf* const old = std::clog.rdbuf(log.rdbuf());
  const double score = lu::get_leafscore({0, 1, 2}, labels, weights);
  // The old buffer must be back before log goes out of scope, or std::clog would go on writing to
  // a destroyed stream.
  std::clog.rdbuf(old);
  EXPECT_EQ(log.str(), "nom: 2 den: 1\n");
  const double e = 1.0 / 12;
  // Samples 0, 1 and 2 carry the labels 1, -1 and 1, so the sums are 2 and 1 and the score is
  // about 0.327. The small term added to both keeps the logarithm finite when one sum is 0.
  EXPECT_DOUBLE_EQ(score, 0.5 * std::log((e + 2) / (e + 1)));

  // Feature 0 is constant: every threshold leaves one side empty. Feature 1
  // orders the samples, whose residuals and labels change at its middle, so
  // every drawn threshold but its lowest value gains.
  std::vector<float> order(20);
  std::vector<cv::Point2d> residuals;
  std::vector<int> sides;
  for (int i = 0; i < 20; ++i) {
    order[static_cast<size_t>(i)] = static_cast<float>(i);
    // The two halves cancel, so the mean is (0, 0), while the squares do not, so the mean square
    // is (1, 4).
    residuals.emplace_back(i < 10 ? 1 : -1, i < 10 ? 2 : -2);
    sides.push_back(i < 10 ? 1 : -1);
  }
  const std::vector<std::vector<float>> candidates = {std::vector<float>(20, 5.0f), order};
  const std::vector<double> ones(20, 1.0);
  const lu::ResidualStats all = lu::getstat_shapes_residual(residuals);
  EXPECT_EQ(all.count, 20);
  EXPECT_EQ(all.mean, cv::Point2d(0, 0));
  EXPECT_EQ(all.mean_square, cv::Point2d(1, 4));
  // Seeds std::rand, so that thresholds drawn from it repeat from run to run. The entropy split
  // further down goes on without a new seed.
  std::srand(3);
  const lu::Split variance = lu::reduce_inc_variance(candidates, residuals);
  // Everything recomputed below uses the values of feature 1, so another choice would make the
  // comparison meaningless.
  ASSERT_EQ(variance.feature, 1);
  // The gain recomputed from the two sides' own statistics.
  const lu::ResidualStats left = lu::getstat_lc_rc(order, residuals, variance.threshold);
  std::vector<float> negated;
  for (float v : order) negated.push_back(-v);
  // getstat_lc_rc covers the samples below the threshold, so the other side is reached by negating
  // the values. They are whole numbers, and the 1 brings in the sample equal to the threshold: for
  // 10, left is 0 to 9 and -v < -9 gives 10 to 19. The sum of 20 checks that no sample is lost or
  // counted twice.
  const lu::ResidualStats right = lu::getstat_lc_rc(negated, residuals, 1 - variance.threshold);
  ASSERT_EQ(left.count + right.count, 20);
  // Variance times count, summed over x and y. For the whole set this is (1 + 4) * 20 = 100. A
  // split at 10 leaves two constant sides with 0 each, so the gain would be the full 100.
  auto scatter = [](const lu::ResidualStats& s) {
    return (s.mean_square.x - s.mean.x * s.mean.x + s.mean_square.y - s.mean.y * s.mean.y) *
           s.count;
  };
  EXPECT_NEAR(variance.gain, scatter(all) - scatter(left) - scatter(right), 1e-9);
  EXPECT_GT(variance.gain, 0);

  const lu::Split entropy = lu::reduce_bin_entropy(candidates, sides, ones);
  ASSERT_EQ(entropy.feature, 1);
  // The four lists still hold the results of the first call. divide_set has to replace them, or
  // the side sizes would no longer add up to 20.
  lu::divide_set(order, sides, ones, entropy.threshold, ll, lw, rl, rw);
  const double split = (static_cast<double>(ll.size()) * lu::get_entropy(ll, lw) +
                        static_cast<double>(rl.size()) * lu::get_entropy(rl, rw)) /
                       20;
  // The labels are half 1 and half -1, so the entropy before the split is 1. Subtracting the
  // entropy of the sides, weighted by size, gives the gain, which is 1 for a split at 10.
  EXPECT_NEAR(entropy.gain, 1 - split, 1e-12);
  EXPECT_GT(entropy.gain, 0);
}

}  // namespace lbf_utils_test
