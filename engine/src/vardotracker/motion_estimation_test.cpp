/*
 * Checks the motion fits by carrying points through a known matrix, shifting some of them and
 * expecting the fit to return that matrix. Small helpers build the motion and the second list,
 * compare matrices entry by entry and check a thrown message. Several cases fill the output
 * arguments with stale values first, which shows whether a call replaces, empties or leaves them.
 * Fixed seeds for cv::RNG and rand() make the random cases repeatable. Calls that print run
 * between CaptureStdout and GetCapturedStdout, which have to come in pairs.
 */
#include "vardotracker/motion_estimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/utils/rassert.h"

namespace vardotracker {
namespace {

using Points = std::vector<cv::Point2f>;
using Matx33 = cv::Matx<float, 3, 3>;

void expectNear(const Matx33& actual, const Matx33& expected, float tolerance) {
  for (int i = 0; i < 9; ++i)
    EXPECT_NEAR(actual.val[i], expected.val[i], tolerance) << "entry " << i;
}

// OpenCV's conversion to Matx raises an error unless the matrix is 3 × 3 with one channel, so the
// shape is checked along with the values.
Matx33 toMatx(const cv::Mat_<float>& m) { return Matx33(m); }

// Applies a known motion to make the second list, so the expected fit is the matrix itself and not
// a number worked out by hand.
Points carried(const Points& points, const Matx33& m) {
  Points out;
  applyAffineTransform(points, &out, m);
  return out;
}

// The estimator's form [[a, b, tx], [−b, a, ty], [0, 0, 1]].
Matx33 similarity(float scale, float degrees, float tx, float ty) {
  // A positive angle turns x towards negative y: with scale 1 and 90 degrees a = 0 and b = 1, so
  // (1, 0) goes to (0, −1).
  const float a = scale * std::cos(degrees * static_cast<float>(CV_PI) / 180.f);
  const float b = scale * std::sin(degrees * static_cast<float>(CV_PI) / 180.f);
  return {a, b, tx, -b, a, ty, 0.f, 0.f, 1.f};
}

template <typename Call>
void expectError(Call call, const char* text) {
  // The assertion type has its own handler because only it carries a code to compare. The whole
  // message has to match, not just a part, and an exception of neither type leaves the helper.
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.what(), text);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(VarDoTrackerMotion, MEstimatorPureShift) {
  const Points first = {{0, 0}, {1, 0}};
  const Points second = {{1, 1}, {2, 1}};
  // Two pairs give four equations for the four unknowns, so the plain solve (0 iterations) is
  // already exact. Ten re-weightings then work with residuals near zero, where the inverse weights
  // must not spoil the result.
  for (int iterations : {10, 0}) {
    SCOPED_TRACE(iterations);
    expectNear(
        calculateRigidTransformation_M_estimator(first, second, iterations, nullptr, nullptr),
        {1, 0, 1, 0, 1, 1, 0, 0, 1}, 1e-5f);
  }
}

TEST(VarDoTrackerMotion, MEstimatorIgnoresOutliers) {
  const Matx33 truth = similarity(1.2f, 15.f, 7.f, -3.f);
  cv::RNG rng(112);
  Points first(10);
  for (auto& p : first) p = {rng.uniform(0.f, 100.f), rng.uniform(0.f, 100.f)};
  Points second = carried(first, truth);
  // Two of ten points are moved by 50 along different axes, far beyond the residuals of the other
  // eight, which follow the motion up to rounding.
  second[3].x += 50.f;
  second[7].y -= 50.f;

  std::vector<bool> goods;
  Points predicted;
  const Matx33 estimate =
      calculateRigidTransformation_M_estimator(first, second, 10, &goods, &predicted);
  expectNear(estimate, truth, 1e-3f);
  ASSERT_EQ(goods.size(), 10u);
  EXPECT_FALSE(goods[3]);
  EXPECT_FALSE(goods[7]);
  // Predictions are compared with the estimate, not with the true motion, so this checks the
  // output argument apart from the quality of the fit.
  const Points expected = carried(first, estimate);
  ASSERT_EQ(predicted.size(), 10u);
  for (size_t i = 0; i < predicted.size(); ++i) {
    EXPECT_NEAR(predicted[i].x, expected[i].x, 1e-3f);
    EXPECT_NEAR(predicted[i].y, expected[i].y, 1e-3f);
  }

  // Without predicted points the flags are the same.
  std::vector<bool> alone;
  calculateRigidTransformation_M_estimator(first, second, 10, &alone, nullptr);
  EXPECT_EQ(alone, goods);
}

TEST(VarDoTrackerMotion, MEstimatorRejectsWrongSetsBeforeWriting) {
  struct Case {
    Points first, second;
    const char* why;
  };
  const Case kCases[] = {
      {{{0, 0}, {1, 0}}, {{0, 0}}, "unequal lists"},
      {{{0, 0}}, {{1, 1}}, "one point"},
      {{}, {}, "no point"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Three flags and one point match none of the input sizes, so a write before the size check
    // throws would show below.
    std::vector<bool> goods = {true, false, true};
    Points predicted = {{9, 9}};
    expectError(
        [&] {
          calculateRigidTransformation_M_estimator(c.first, c.second, 10, &goods, &predicted);
        },
        "M_estimator got wrong points set");
    EXPECT_EQ(goods, std::vector<bool>({true, false, true}));
    EXPECT_EQ(predicted, Points({{9, 9}}));
  }
}

TEST(VarDoTrackerMotion, MEstimatorOnEqualPointsGivesTheMinimumNorm) {
  // Every fit maps (1, 1) onto the targets' centre (2, 2); the smallest of
  // them is a = 4/3, b = 0, tx = ty = 2/3.
  const Points first(4, {1, 1});
  const Points second = {{1, 1}, {3, 1}, {1, 3}, {3, 3}};
  std::vector<bool> goods;
  const Matx33 estimate =
      calculateRigidTransformation_M_estimator(first, second, 10, &goods, nullptr);
  expectNear(estimate, {4.f / 3, 0, 2.f / 3, 0, 4.f / 3, 2.f / 3, 0, 0, 1}, 1e-4f);
  // Each target lies √2 from (2, 2). With equal residuals no point stands out, so all four stay
  // flagged even though none is met exactly.
  EXPECT_EQ(goods, std::vector<bool>(4, true));
}

TEST(VarDoTrackerMotion, FillGoodsByErrors) {
  struct Case {
    std::vector<float> errors;
    std::vector<bool> goods;
    const char* why;
  };
  // The limit itself still counts as good: a single error 5 gives 3·5 − 2·5 = 5, and three errors
  // of 4 give 4. A strict comparison would reject every entry in those two cases.
  const Case kCases[] = {
      {{1, 2, 3, 100}, {true, true, true, false}, "min 1, upper median 3: threshold 7"},
      {{100, 3, 1, 2}, {false, true, true, true}, "order does not matter"},
      {{5}, {true}, "one error"},
      {{4, 4, 4}, {true, true, true}, "all equal"},
      {{0, 0, 1, 10}, {true, true, true, false}, "threshold 3·1 − 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<bool> goods = {false};
    fillGoodsByErrors(c.errors, &goods);
    EXPECT_EQ(goods, c.goods);
  }
  std::vector<bool> goods;
  // The message contains the asserted expression as written, so renaming the parameter in the
  // implementation changes this text.
  expectError([&] { fillGoodsByErrors({}, &goods); },
              "Assertion '!errors.empty()' failed, error code: 0x00000000.");
}

TEST(VarDoTrackerMotion, ComputeGoodsError) {
  EXPECT_FLOAT_EQ(computeGoodsError({1, 2, 3, 100}, {true, false, true, false}), 2.f);
  // The flags may be shorter than the errors. Entries past their end count as not flagged, so only
  // the 2 enters the mean; an empty flag list gives the same 1e9 as no flagged entry.
  EXPECT_FLOAT_EQ(computeGoodsError({1, 2, 3, 100}, {false, true}), 2.f);
  EXPECT_FLOAT_EQ(computeGoodsError({1, 2}, {false, false}), 1e9f);
  EXPECT_FLOAT_EQ(computeGoodsError({1, 2}, {}), 1e9f);
}

TEST(VarDoTrackerMotion, DetectGoodMovesFindsTheDominantMove) {
  Points moves(9, {5, 0});
  moves.insert(moves.end(), 3, {-20, 0});
  std::vector<bool> goods;
  // minGood 12 asks for 6 agreeing moves: the nine at (5, 0) reach that, the three at (−20, 0) do
  // not.
  EXPECT_EQ(detectGoodMoves(moves, 12, &goods), cv::Point2f(5, 0));
  std::vector<bool> expected(9, true);
  expected.insert(expected.end(), 3, false);
  EXPECT_EQ(goods, expected);

  // No move at all: the candidate "no move" is exact.
  EXPECT_EQ(detectGoodMoves(Points(3, {0, 0}), 3, &goods), cv::Point2f(0, 0));
  EXPECT_EQ(goods, std::vector<bool>(3, true));

  expectError([&] { detectGoodMoves({}, 3, &goods); },
              "Assertion '!errors.empty()' failed, error code: 0x00000000.");
}

TEST(VarDoTrackerMotion, DetectGoodMovesReportsWhenNoCandidateQualifies) {
  const Points moves = {{1, 0}, {1, 0}, {3, 0}};
  std::vector<bool> goods = {true};
  testing::internal::CaptureStdout();
  // minGood 100 would need 50 agreeing moves out of three, so no candidate can qualify. The stale
  // flag has to be gone afterwards.
  const cv::Point2f move = detectGoodMoves(moves, 100, &goods);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(move, cv::Point2f(0, 0));
  EXPECT_TRUE(goods.empty());
  // L = 2: the candidates are "no move" and the farthest move.
  EXPECT_EQ(out, "\nmeans\n[0, 0]\n[3, 0]\n\nmoves\n[1, 0]\n[1, 0]\n[3, 0]\n");
}

TEST(VarDoTrackerMotion, ComputeRigidTransform) {
  const Points square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const Matx33 shift(1, 0, 3, 0, 1, 4, 0, 0, 1);
  expectNear(toMatx(computeRigidTransform(square, carried(square, shift), 1.1f, 0.1f)), shift,
             1e-5f);

  struct Case {
    Matx33 motion;
    Matx33 expected;
    const char* why;
  };
  // Motions about the centroid (1, 1) and the fits they give.
  auto aboutCentroid = [](float scale, float degrees) {
    // The rightmost factor acts first: move the centroid to the origin, scale and turn there, move
    // back. The centroid stays fixed, so only scale and angle differ between a motion and its
    // clamped fit. For scale 1.1 the translation is 1 − 1.1 = −0.1 on both axes.
    const Matx33 to(1, 0, 1, 0, 1, 1, 0, 0, 1);
    const Matx33 from(1, 0, -1, 0, 1, -1, 0, 0, 1);
    return to * similarity(scale, degrees, 0, 0) * from;
  };
  // The limit of 0.1 rad is about 5.73 degrees: −3 degrees passes unchanged, −30 is cut to −5.73.
  const Case kCases[] = {
      {aboutCentroid(2.f, 0.f), aboutCentroid(1.1f, 0.f), "the scale is clamped to 1.1"},
      {aboutCentroid(0.5f, 0.f), aboutCentroid(1.f / 1.1f, 0.f), "and to 1/1.1"},
      {aboutCentroid(1.05f, 0.f), aboutCentroid(1.05f, 0.f), "a scale within the limit"},
      // The estimator's form turns image x away from image y for a positive
      // angle; the fit's angle turns x towards y.
      {aboutCentroid(1.f, -3.f), aboutCentroid(1.f, -3.f), "a small turn"},
      {aboutCentroid(1.f, -30.f), aboutCentroid(1.f, -0.1f * 180.f / static_cast<float>(CV_PI)),
       "the angle is clamped to 0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    expectNear(toMatx(computeRigidTransform(square, carried(square, c.motion), 1.1f, 0.1f)),
               c.expected, 1e-5f);
  }

  // A point on the centroid has no direction: it does not dilute the others.
  Points withCentre = square;
  // The added point is the centroid of the square, so the centroid does not move and the expected
  // matrix stays the same.
  withCentre.push_back({1, 1});
  const Matx33 grow = aboutCentroid(1.05f, 0.f);
  expectNear(toMatx(computeRigidTransform(withCentre, carried(withCentre, grow), 1.1f, 0.1f)), grow,
             1e-5f);
  // Only such points: the centroid shift alone.
  expectNear(toMatx(computeRigidTransform({{1, 1}}, {{4, 6}}, 1.1f, 0.1f)),
             {1, 0, 3, 0, 1, 5, 0, 0, 1}, 1e-6f);

  expectError(
      [&] {
        computeRigidTransform(square, {{0, 0}}, 1.1f, 0.1f);
      },
      "computeRigidTransform error: n != second.size()");
  // Two empty lists have equal lengths and pass the size check, so the error comes from a later
  // step with another message.
  expectError([] { computeRigidTransform({}, {}, 1.1f, 0.1f); }, "getMainValue got empty vector");
}

TEST(VarDoTrackerMotion, CalculateTransformation) {
  // Nine points follow a shift of (5, 0); three jump back by 20.
  Points first;
  // A grid of four columns with spacing 3; the nine points that agree fill two rows and the start
  // of the third, so they are not all on one line.
  for (int i = 0; i < 12; ++i)
    first.emplace_back(static_cast<float>(i % 4) * 3, static_cast<float>(i / 4) * 3);
  Points second = first;
  for (size_t i = 0; i < second.size(); ++i) second[i].x += i < 9 ? 5.f : -20.f;

  std::vector<bool> goods;
  Points moved;
  const Matx33 t = toMatx(calculateTransformation(first, second, 12, FreeRect(), &goods, &moved));
  expectNear(t, {1, 0, 5, 0, 1, 0, 0, 0, 1}, 1e-4f);
  std::vector<bool> expected(9, true);
  expected.insert(expected.end(), 3, false);
  EXPECT_EQ(goods, expected);
  ASSERT_EQ(moved.size(), 9u);
  // Kept points are packed without gaps. Index i fits both lists only because the three rejected
  // points come last.
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_NEAR(moved[i].x, second[i].x, 1e-4f);
    EXPECT_NEAR(moved[i].y, second[i].y, 1e-4f);
  }

  // No candidate has minGood / 2 agreeing moves: nothing is kept.
  moved = {{7, 7}};
  testing::internal::CaptureStdout();
  const Matx33 none =
      toMatx(calculateTransformation(first, second, 100, FreeRect(), &goods, &moved));
  testing::internal::GetCapturedStdout();
  // Tolerance 0 demands the exact identity, not a fit that comes close to it.
  expectNear(none, Matx33::eye(), 0.f);
  EXPECT_TRUE(goods.empty());
  EXPECT_TRUE(moved.empty());
}

TEST(VarDoTrackerMotion, RansacWithTwoPointsIsExact) {
  const Points first = {{10, 20}, {40, 25}};
  const Matx33 truth(0.9f, -0.3f, 4.f, 0.3f, 0.9f, -6.f, 0, 0, 1);
  const Points second = carried(first, truth);
  std::srand(3);
  std::vector<bool> goods;
  Points predicted;
  // With two points there is just one pair of distinct points to sample, and it fixes the
  // similarity completely, so averaging over samples changes nothing.
  expectNear(calculateAffineTransformation_RANSAC(first, second, &goods, &predicted), truth, 1e-4f);
  EXPECT_EQ(goods, std::vector<bool>(2, true));
  ASSERT_EQ(predicted.size(), 2u);
  EXPECT_NEAR(predicted[1].x, second[1].x, 1e-3f);

  // Flags only with predicted points.
  goods.clear();
  // The flags were emptied first, so finding them empty afterwards shows that nothing was written
  // without the predicted points.
  calculateAffineTransformation_RANSAC(first, second, &goods, nullptr);
  EXPECT_TRUE(goods.empty());

  expectError(
      [&] {
        calculateAffineTransformation_RANSAC(first, {{0, 0}}, &goods, &predicted);
      },
      "calculateAffineTransformation_RANSAC error: secondPoints.size() != n || n < 2");
}

TEST(VarDoTrackerMotion, RansacIgnoresOutliers) {
  const Matx33 truth(1.1f, 0.2f, -3.f, -0.2f, 1.1f, 8.f, 0, 0, 1);
  cv::RNG rng(3);
  Points first(20);
  for (auto& p : first) p = {rng.uniform(0.f, 100.f), rng.uniform(0.f, 100.f)};
  Points second = carried(first, truth);
  // Two outliers among 20 leave 18·17 / (20·19), about 80 percent, of the pairs undisturbed. Such
  // pairs score near zero at the 30th percentile, which lets the bad samples be dropped before the
  // mean.
  second[0] += cv::Point2f(40, 0);
  second[5] += cv::Point2f(0, -35);
  std::srand(7);
  std::vector<bool> goods;
  Points predicted;
  expectNear(calculateAffineTransformation_RANSAC(first, second, &goods, &predicted), truth, 1e-3f);
  EXPECT_FALSE(goods[0]);
  EXPECT_FALSE(goods[5]);
}

TEST(VarDoTrackerMotion, SmallGeometry) {
  cv::Point2f xAxis, yAxis, centre;
  float width = 0, height = 0;
  getRectCoordinateSystem(FreeRect(cv::Rect(10, 20, 30, 40)), &xAxis, &yAxis, &centre, &width,
                          &height);
  EXPECT_EQ(xAxis, cv::Point2f(1, 0));
  EXPECT_EQ(yAxis, cv::Point2f(0, 1));
  EXPECT_EQ(centre, cv::Point2f(25, 40));
  EXPECT_EQ(width, 30.f);
  EXPECT_EQ(height, 40.f);
  // The offset from the origin is (2, 4). Its product with (0, 1) is 4 and with (−1, 0) is −2.
  EXPECT_EQ(transPointToSystem({3, 5}, {0, 1}, {-1, 0}, {1, 1}), cv::Point2f(4, -2));

  EXPECT_EQ(vecAngleCos({1, 0}, {0, 0}), 0.f);
  EXPECT_EQ(vecAngleCos({1, 0}, {2, 0}), 1.f);
  EXPECT_FLOAT_EQ(vecAngleCos({1, 0}, {-1, 1}), -std::sqrt(0.5f));
  // The result is the length of the difference: (3, 4) gives 5.
  EXPECT_FLOAT_EQ(compareMoves({1, 1}, {4, 5}), 5.f);
}

// Reads the entries of the two matrices that the self-check prints.
std::vector<float> numbersAfter(const std::string& text, const std::string& label) {
  // The label must occur in the text, as its position is used unchecked; the caller asserts the
  // layout first.
  std::string rest = text.substr(text.find(label) + label.size());
  for (char& c : rest)
    if (c == '[' || c == ']' || c == ',' || c == ';') c = ' ';
  std::istringstream in(rest);
  std::vector<float> numbers;
  // Reading ends after nine numbers or at the first word, so the second matrix is not read into
  // the first.
  for (float v; numbers.size() < 9 && in >> v;) numbers.push_back(v);
  return numbers;
}

TEST(VarDoTrackerMotion, SelfCheckPrintsBothMatrices) {
  std::srand(11);
  testing::internal::CaptureStdout();
  test_M_estimator();
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(out.rfind("test M-estimator\nreal:\n[", 0), 0u) << out;
  ASSERT_NE(out.find("]\ncalculated:\n["), std::string::npos) << out;
  const std::vector<float> real = numbersAfter(out, "real:\n");
  const std::vector<float> calculated = numbersAfter(out, "calculated:\n");
  ASSERT_EQ(real.size(), 9u);
  ASSERT_EQ(calculated.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(calculated[i], real[i], 1e-2f) << "entry " << i;
}

}  // namespace
}  // namespace vardotracker
