#include "vud/utils/recognizer_utils.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vud/utils/rassert.h"

namespace recognizer_utils_test {

using vud::utils::recognizer_utils::estimate_scaled_rigid_transform;
using vud::utils::recognizer_utils::warpAffine;
using Affine = cv::Matx<float, 2, 3>;
using Points = std::vector<cv::Point_<float>>;

// The five reference points of a 112 x 112 aligned face.
const Points kFace = {
    {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};

Affine similarity(float scale, float degrees, float tx, float ty) {
  const float r = degrees * static_cast<float>(CV_PI) / 180.0f;
  const float a = scale * std::cos(r), b = scale * std::sin(r);
  return Affine(a, b, tx, -b, a, ty);
}

Points transformed(const Affine& m, const Points& points) {
  Points out;
  for (const auto& p : points) {
    out.emplace_back(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
                     m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
  }
  return out;
}

void expectNear(const Affine& got, const Affine& want, float linear_tol, float shift_tol) {
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(got(r, c), want(r, c), linear_tol) << r << "," << c;
    EXPECT_NEAR(got(r, 2), want(r, 2), shift_tol) << r << ",2";
  }
}

TEST(RecognizerUtilsTest, RigidTransformRecoversKnownSimilarity) {
  struct Case {
    Affine truth;
    int iterations;
    const char* why;
  };
  const Case kCases[] = {
      {similarity(1, 0, 0, 0), 10, "identical points give the identity"},
      {similarity(1, 0, 0, 0), 0, "one solve alone is exact for exact data"},
      {similarity(3.5f, 17, 420, 180), 10, "scale, rotation and shift into a large frame"},
      {similarity(0.25f, -40, -3, 7), 1, "shrink with a negative shift, one reweighting"},
      {similarity(2, 180, 640, 480), 3, "upside-down face"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    expectNear(estimate_scaled_rigid_transform(kFace, transformed(c.truth, kFace), c.iterations),
               c.truth, 1e-4f, 2e-2f);
  }
}

TEST(RecognizerUtilsTest, ReweightingDiscountsOneStrayLandmark) {
  // A 21-point face-like grid, one of whose points is fitted far off.
  Points grid;
  for (int i = 0; i < 21; ++i) grid.emplace_back(30.0f + 10.0f * (i % 5), 40.0f + 12.0f * (i / 5));
  const Affine truth = similarity(2, 10, 100, 50);
  Points target = transformed(truth, grid);
  target[20].x += 60;
  const auto error = [&](int iterations) {
    return cv::norm(cv::Mat(estimate_scaled_rigid_transform(grid, target, iterations)),
                    cv::Mat(truth));
  };
  EXPECT_LT(error(10), error(0) / 4);
}

TEST(RecognizerUtilsTest, RigidTransformRejectsBadPointLists) {
  // OpenCV's SVD solve reports success for every 4 x 4 system (zero and
  // non-finite ones too), so its failure code cannot be reached from here.
  struct Case {
    Points src;
    Points dst;
    std::uint32_t code;
  };
  const Points one = {kFace[0]};
  const Case cases[] = {
      {kFace, Points(kFace.begin(), kFace.begin() + 4), 0x7c2efc4a},
      {{}, kFace, 0x7c2efc4a},
      {{}, {}, 0xfbf84958},
      {one, one, 0xfbf84958},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.size());
    try {
      estimate_scaled_rigid_transform(c.src, c.dst, 10);
      ADD_FAILURE() << "accepted";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()),
                "Assertion failed, error code: " + vud::utils::rassert::codeText(c.code) + ".");
    }
  }
  // Two points are enough: the fit is exact.
  const Affine truth = similarity(0.5f, -30, 12, 7);
  const Points two(kFace.begin(), kFace.begin() + 2);
  const Affine m = estimate_scaled_rigid_transform(two, transformed(truth, two), 10);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.val[i], truth.val[i], 1e-3) << i;
}

TEST(RecognizerUtilsTest, SecondNameGivesTheSameFit) {
  struct Case {
    Points src, dst;
    int iterations;
    Affine want;
    const char* why;
  };
  const Points unit = {{0, 0}, {1, 0}};
  const Case cases[] = {
      {unit, {{0, 0}, {0, 1}}, 10, Affine(0, -1, 0, 1, 0, 0), "(1, 0) turns onto (0, 1)"},
      {unit, {{10, 20}, {12, 20}}, 10, Affine(2, 0, 10, 0, 2, 20), "doubled and shifted"},
      {kFace, kFace, -3, Affine(1, 0, 0, 0, 1, 0), "identical lists, negative rounds"},
      {kFace, kFace, 0, Affine(1, 0, 0, 0, 1, 0), "identical lists, one solve"},
      {kFace, kFace, 10, Affine(1, 0, 0, 0, 1, 0), "identical lists, ten rounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Shifts round in single precision against coordinates near 100.
    expectNear(vud::utils::estimate_scaled_rigid_transform(c.src, c.dst, c.iterations), c.want,
               1e-5f, 2e-3f);
  }
  // No round and negative rounds are both the plain least-squares fit.
  Points bent = transformed(similarity(1.5f, 30, 300, 200), kFace);
  bent[3].x += 9;
  const Affine plain = vud::utils::estimate_scaled_rigid_transform(kFace, bent, 0);
  EXPECT_EQ(
      cv::norm(cv::Mat(plain),
               cv::Mat(vud::utils::estimate_scaled_rigid_transform(kFace, bent, -3)), cv::NORM_INF),
      0);
  EXPECT_GT(
      cv::norm(cv::Mat(plain),
               cv::Mat(vud::utils::estimate_scaled_rigid_transform(kFace, bent, 10)), cv::NORM_INF),
      1e-3);

  const std::pair<std::pair<size_t, size_t>, std::uint32_t> sizes[] = {
      {{3, 4}, 0x7c2efc4a}, {{1, 0}, 0x7c2efc4a}, {{1, 1}, 0xfbf84958}, {{0, 0}, 0xfbf84958}};
  for (const auto& row : sizes) {
    SCOPED_TRACE(std::to_string(row.first.first) + " and " + std::to_string(row.first.second));
    try {
      vud::utils::estimate_scaled_rigid_transform(
          Points(kFace.begin(), kFace.begin() + row.first.first),
          Points(kFace.begin(), kFace.begin() + row.first.second), 10);
      ADD_FAILURE() << "accepted";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, row.second);
      EXPECT_EQ(std::string(e.what()),
                "Assertion failed, error code: " + vud::utils::rassert::codeText(row.second) + ".");
    }
  }
}

TEST(RecognizerUtilsTest, RigidTransformOfNonFiniteLandmarksEnds) {
  Points target = kFace;
  target[2].x = std::numeric_limits<float>::quiet_NaN();
  const Affine m = estimate_scaled_rigid_transform(kFace, target, 10);
  EXPECT_FALSE(std::isfinite(m(0, 2)));
}

// Vertical stripes two pixels wide, black and white: fine texture that a
// strong shrink turns into a single colour unless it averages.
cv::Mat stripes(int side) {
  cv::Mat image(side, side, CV_8UC1);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) image.at<uchar>(y, x) = (x % 4 < 2) ? 255 : 0;
  }
  return image;
}

TEST(RecognizerUtilsTest, WarpOfModerateScaleIsOneBilinearPass) {
  cv::Mat src = stripes(64);
  struct Case {
    Affine m;
    const char* why;
  };
  const Case kCases[] = {
      {Affine(1, 0, 3.5f, 0, 1, 2.25f), "shift only"},
      {Affine(2, 0, 0, 0, 2, 0), "scale 2 on both axes: q is exactly 4"},
      {similarity(1.5f, 30, 20, 5), "rotation and moderate scale"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat got, want;
    warpAffine(src, got, c.m, cv::Size(20, 16));
    cv::warpAffine(src, want, cv::Mat(c.m), cv::Size(20, 16),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    ASSERT_EQ(got.size(), cv::Size(20, 16));
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
  }
}

TEST(RecognizerUtilsTest, WarpJustAboveScaleTwoSupersamplesTwice) {
  cv::Mat src = stripes(64);
  const float s = 2.001f;
  cv::Mat got;
  warpAffine(src, got, Affine(s, 0, 1, 0, s, 2), cv::Size(16, 16));

  // Two samples per axis at the centres of the finer grid, then averaged.
  const float shift = s / 2 * 0.5f;
  cv::Mat fine, want;
  cv::warpAffine(src, fine, cv::Mat(Affine(s / 2, 0, 1 - shift, 0, s / 2, 2 - shift)),
                 cv::Size(32, 32), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  cv::resize(fine, want, cv::Size(16, 16), 0, 0, cv::INTER_AREA);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
}

TEST(RecognizerUtilsTest, StrongShrinkAveragesInsteadOfAliasing) {
  cv::Mat src = stripes(128);
  cv::Mat got;
  warpAffine(src, got, Affine(8, 0, 0, 0, 8, 0), cv::Size(12, 12));
  // One bilinear pass would hit the white stripes only; the mean is mid grey.
  cv::Mat inner = got(cv::Rect(2, 2, 8, 8));
  double lo = 0, hi = 0;
  cv::minMaxLoc(inner, &lo, &hi);
  EXPECT_GT(lo, 100);
  EXPECT_LT(hi, 155);
}

TEST(RecognizerUtilsTest, DegenerateMatricesStayBounded) {
  cv::Mat src(40, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Affine m;
    const char* why;
  };
  const Case kCases[] = {
      {Affine(1e6f, 0, 0, 0, 1e6f, 0), "landmarks flung apart: factor capped, no giant buffer"},
      {Affine(1, 0, nan, 0, 1, 0), "non-finite shift"},
      {Affine(nan, 0, 0, 0, nan, 0), "non-finite scale"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat got;
    warpAffine(src, got, c.m, cv::Size(112, 112));
    EXPECT_EQ(got.size(), cv::Size(112, 112));
    EXPECT_EQ(got.type(), CV_8UC3);
  }
  cv::Mat zeros;
  warpAffine(src, zeros, Affine(1, 0, nan, 0, 1, 0), cv::Size(8, 8));
  EXPECT_EQ(cv::countNonZero(zeros.reshape(1)), 0);
}

}  // namespace recognizer_utils_test
