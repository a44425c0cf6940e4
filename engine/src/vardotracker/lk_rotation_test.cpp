/*
 * Checks the rotation helpers and the tracker's turned windows on images made in memory, so the
 * expected angles, cell means and positions follow from how the inputs were built. Level prepares
 * one pyramid level by hand and runs LKTrackerInvoker on a single point, which lets a test pass a
 * transform; calcOpticalFlowPyrLK passes none. Failures of RASSERT are matched by their full text
 * and error code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vardotracker/lkpyramid.h"
#include "vud/utils/rassert.h"

namespace {

// A smooth feature of 3 rings × n sectors whose values vary along the
// sectors, and the same turned by `shift` sectors (to(c) = from(c − shift)).
cv::Mat feature(int n, float shift, int channels = 1) {
  cv::Mat f(3, n, CV_32FC(channels));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < n; ++c)
      for (int k = 0; k < channels; ++k) {
        const double phase = 2 * CV_PI * (c - shift) / n;
        f.ptr<float>(r)[c * channels + k] =
            static_cast<float>(100 + 40 * std::sin(phase + r) + 20 * std::cos(2 * phase + k));
      }
  return f;
}

// Shifts are reported in 0…n − 1, so one sector back is expected as 15/16 of a turn. At
// whole-sector shifts the columns coincide, which is why the cost must be near 0.
TEST(VarDoTrackerRotation, GetRotationFindsCyclicShifts) {
  const int n = 16;
  const cv::Mat base = feature(n, 0.f, 3);
  struct Case {
    cv::Mat to;
    float angle;
    const char* why;
  };
  const Case kCases[] = {
      {base, 0.f, "itself"},
      {feature(n, 1.f, 3), static_cast<float>(2 * CV_PI / n), "one sector on"},
      {feature(n, -1.f, 3), static_cast<float>(2 * CV_PI * (n - 1) / n), "one sector back"},
      {feature(n, 2.f, 3), static_cast<float>(2 * CV_PI * 2 / n), "two sectors on"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto [angle, cost] = lkpyramid::getRotation(base, c.to);
    EXPECT_FLOAT_EQ(angle, c.angle);
    EXPECT_NEAR(cost, 0.f, 1e-3f);
  }
  // Every shift costs the same: the first tried, −2, that is n − 2.
  const cv::Mat uniform(3, n, CV_32FC1, cv::Scalar(5));
  EXPECT_FLOAT_EQ(lkpyramid::getRotation(uniform, uniform).first,
                  static_cast<float>(2 * CV_PI * (n - 2) / n));
  // Costs 0 at shifts 0 and 2 (a period of two sectors): −2, that is 2,
  // comes first.
  cv::Mat twoPeriodic(1, 4, CV_32FC1);
  twoPeriodic.at<float>(0, 0) = twoPeriodic.at<float>(0, 2) = 1.f;
  twoPeriodic.at<float>(0, 1) = twoPeriodic.at<float>(0, 3) = 9.f;
  EXPECT_FLOAT_EQ(lkpyramid::getRotation(twoPeriodic, twoPeriodic).first,
                  static_cast<float>(CV_PI));
}

TEST(VarDoTrackerRotation, GradientKeepsAnExactStart) {
  // Started on the true shift the first evaluation costs 0 and is kept.
  const int n = 24;
  const cv::Mat from = feature(n, 0.f, 2);
  const cv::Mat to = feature(n, 3.f, 2);
  // Three sectors of 24, an eighth of a turn. The conversion to sectors and back is done in float,
  // so angle and cost are compared with tolerances.
  const float start = static_cast<float>(2 * CV_PI * 3 / n);
  const auto [angle, cost] = lkpyramid::getRotation_gradient(from, to, start);
  EXPECT_NEAR(angle, start, 1e-5f);
  EXPECT_NEAR(cost, 0.f, 1e-2f);
  // Started off it, the kept shift is never worse than the start.
  const auto [moved, movedCost] = lkpyramid::getRotation_gradient(from, feature(n, 0.3f, 2), 0.f);
  const auto [still, startCost] = lkpyramid::getRotation(from, feature(n, 0.3f, 2));
  (void)moved;
  (void)still;
  // At shift 0 the refinement sums the 55 smallest of 72 differences over the whole matrix,
  // getRotation 19 from each of 3 rows, 57 in all; the start alone already satisfies the bound.
  EXPECT_LE(movedCost, startCost);
}

TEST(VarDoTrackerRotation, FeatureChecks) {
  // Pins the exact condition in checkFeatures, spacing included: rewording the assertion there
  // means changing this text too.
  const char* kText =
      "Assertion 'cn > 0 && n > 1 && to.rows == m && to.cols == n && to.channels() == cn && "
      "from.depth() == 5 && to.depth() == 5' failed, error code: 0x00000000.";
  struct Case {
    cv::Mat from, to;
    const char* why;
  };
  // Each pair breaks a single condition. The matrices stay unfilled, as the check runs before an
  // element is read.
  const Case kCases[] = {
      {cv::Mat(2, 1, CV_32FC1), cv::Mat(2, 1, CV_32FC1), "one column"},
      {cv::Mat(2, 4, CV_32FC1), cv::Mat(3, 4, CV_32FC1), "other rows"},
      {cv::Mat(2, 4, CV_32FC1), cv::Mat(2, 4, CV_32FC3), "other channels"},
      {cv::Mat(2, 4, CV_64FC1), cv::Mat(2, 4, CV_64FC1), "doubles"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    for (int gradient : {0, 1}) {
      try {
        if (gradient)
          lkpyramid::getRotation_gradient(c.from, c.to, 0.f);
        else
          lkpyramid::getRotation(c.from, c.to);
        // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const vud::utils::rassert::Error& e) {
        EXPECT_EQ(e.code, 0u);
        EXPECT_STREQ(e.what(), kText);
      }
    }
  }
}

TEST(VarDoTrackerRotation, RadialFeature) {
  // Pixel value = its column: sectors left of the centre are darker.
  cv::Mat image(41, 41, CV_8UC1);
  for (int x = 0; x < 41; ++x) image.col(x).setTo(x);
  const cv::Point2f centre(20, 20);
  const cv::Mat f = lkpyramid::getRadialFeature(image, centre, 2.f, 10.f, 4, 2, 1);
  ASSERT_EQ(f.size(), cv::Size(4, 2));
  ASSERT_EQ(f.type(), CV_32FC1);
  // Each cell is the plain mean of its pixels, recounted here.
  std::vector<double> sums(8, 0.0), counts(8, 0.0);
  for (int y = 10; y <= 30; ++y)
    for (int x = 10; x <= 30; ++x) {
      const float dx = static_cast<float>(x) - 20.f, dy = static_cast<float>(y) - 20.f;
      const float d2 = dx * dx + dy * dy;
      if (d2 < 4.f || d2 > 100.f) continue;
      // Repeats the mix of float and double in getRadialFeature, so that pixels on a sector
      // boundary are rounded into the same cell in both counts.
      const float turned = static_cast<float>(static_cast<double>(std::atan2(dy, dx)) + CV_PI);
      int sector = static_cast<int>(std::ceil(static_cast<double>(4.f * turned) / (2 * CV_PI)));
      sector = (sector + 4) % 4;
      const int ring = std::min(static_cast<int>((std::sqrt(d2) - 2.f) * 2.f / 8.f), 1);
      sums[static_cast<size_t>(ring * 4 + sector)] += x;
      counts[static_cast<size_t>(ring * 4 + sector)] += 1;
    }
  for (int cell = 0; cell < 8; ++cell) {
    SCOPED_TRACE(cell);
    ASSERT_GT(counts[static_cast<size_t>(cell)], 0);
    EXPECT_NEAR(f.at<float>(cell / 4, cell % 4),
                sums[static_cast<size_t>(cell)] / counts[static_cast<size_t>(cell)], 1e-4);
  }

  // One pixel on the inner radius, one at r1: the first and the last ring.
  cv::Mat dots = cv::Mat::zeros(41, 41, CV_8UC1);
  dots.at<unsigned char>(20, 22) = 100;  // 2 to the right
  dots.at<unsigned char>(20, 30) = 200;  // 10 to the right
  // With 4 rings each is 2 wide. Distance 2 gives ring 0; distance 10 gives 4, which must be held
  // at ring 3 and not written past the end.
  const cv::Mat rings = lkpyramid::getRadialFeature(dots, centre, 2.f, 10.f, 1, 4, 1);
  EXPECT_GT(rings.at<float>(0, 0), 0.f);
  EXPECT_GT(rings.at<float>(3, 0), 0.f);

  // Smoothing sums neighbouring sectors' pixels.
  const cv::Mat smoothed = lkpyramid::getRadialFeature(image, centre, 2.f, 10.f, 4, 2, 2);
  EXPECT_NEAR(smoothed.at<float>(0, 0), (sums[0] + sums[1]) / (counts[0] + counts[1]), 1e-4);
  // Sector 3 pools with sector 0, which shows the wrap. The expected value is a mean over pixels,
  // not a mean of the two cell means.
  EXPECT_NEAR(smoothed.at<float>(0, 3), (sums[3] + sums[0]) / (counts[3] + counts[0]), 1e-4);

  // No annulus: zeros of the requested size, also for r1 ≤ r0.
  for (float r1 : {2.f, 1.f}) {
    const cv::Mat empty = lkpyramid::getRadialFeature(image, centre, 2.f, r1, 4, 2, 1);
    ASSERT_EQ(empty.size(), cv::Size(4, 2));
    EXPECT_EQ(cv::countNonZero(empty), 0);
  }
}

TEST(VarDoTrackerRotation, IntensityCentroid) {
  cv::Mat ramp(31, 31, CV_8UC3);
  // Brightness grows by 5 per column up to 150, so it stays within a byte. All rows are equal,
  // hence the vertical moment is 0 and the direction is +x.
  for (int x = 0; x < 31; ++x) ramp.col(x).setTo(cv::Scalar::all(5 * x));
  // Both coordinates round to 15, the middle pixel, and radius 7 keeps the disc inside the 31 × 31
  // image.
  const cv::Point2f along = lkpyramid::IC_Aim(ramp, 7, {15.2f, 14.8f});
  EXPECT_NEAR(along.x, 1.f, 1e-3f);
  EXPECT_NEAR(along.y, 0.f, 1e-3f);
  cv::Mat mirror;
  cv::flip(ramp, mirror, 1);
  const cv::Point2f back = lkpyramid::IC_Aim(mirror, 7, {15.f, 15.f});
  EXPECT_NEAR(back.x, -1.f, 1e-3f);
  EXPECT_NEAR(back.y, 0.f, 1e-3f);
  cv::Mat down;
  cv::transpose(ramp, down);
  EXPECT_NEAR(lkpyramid::IC_Aim(down, 7, {15.f, 15.f}).y, 1.f, 1e-3f);
  try {
    lkpyramid::IC_Aim(cv::Mat(31, 31, CV_16UC1), 7, {15.f, 15.f});
    FAIL() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.what(), "Assertion 'image.depth() == 0' failed, error code: 0x00000000.");
  }
}

// One level of the tracker, set up as calcOpticalFlowPyrLK sets it up.
struct Level {
  Level(const cv::Mat& prev, const cv::Mat& next, cv::Size window) : window(window) {
    std::vector<cv::Mat> p, n;
    lkpyramid::buildOpticalFlowPyramid(prev, p, window, 0, cv::BORDER_REFLECT_101, false);
    lkpyramid::buildOpticalFlowPyramid(next, n, window, 0, cv::BORDER_REFLECT_101, false);
    I = p[0];
    J = n[0];
    const cv::Rect inner(window.width, window.height, I.cols, I.rows);
    // The window-wide margin of zeros is what the tracker reads where a window hangs over the
    // image edge.
    dxBuf = cv::Mat::zeros(I.rows + 2 * window.height, I.cols + 2 * window.width, CV_16SC1);
    dyBuf = dxBuf.clone();
    dx = dxBuf(inner);
    dy = dyBuf(inner);
    // dx and dy already have the right size and type, so create() inside keeps their memory and
    // the results land within the two buffers.
    lkpyramid::calcSharrDeriv(I, dx, dy);
  }

  std::pair<cv::Point2f, unsigned char> track(cv::Point2f from, const float* transform) const {
    cv::Point2f to = from;
    unsigned char status = 1;
    const int index = 0;
    const cv::Mat_<float> noWeights;
    // Level, maxLevel and the flags are all 0, so tracking starts at the point itself. The invoker
    // compares epsilon with a squared step length: 1e-4 stops at steps of 0.01 pixels. The empty
    // weights select its built-in cone.
    const lkpyramid::LKTrackerInvoker invoker(
        I, dx, dy, noWeights, J, &from, &to, transform ? &index : nullptr, transform, &status,
        nullptr, window, cv::TermCriteria(cv::TermCriteria::COUNT, 30, 1e-4), 0, 0, 0, 1e-4f);
    invoker(lkpyramid::BlockedRange(0, 1, 1));
    return {to, status};
  }

  cv::Size window;
  cv::Mat I, J, dxBuf, dyBuf, dx, dy;
};

cv::Mat texture() {
  cv::Mat t(160, 160, CV_8UC1);
  cv::RNG(17).fill(t, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(t, t, {0, 0}, 2.0);
  cv::normalize(t, t, 0, 255, cv::NORM_MINMAX);
  return t;
}

TEST(VarDoTrackerRotation, RotatedWindows) {
  const cv::Mat prev = texture();
  const cv::Point2f point(80.f, 80.f);

  // Identity transforms: exactly the plain windows.
  cv::Mat shifted;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 0.7, 0, 1, -0.4);
  cv::warpAffine(prev, shifted, shift, prev.size());
  const Level moved(prev, shifted, {13, 13});
  const float identity[6] = {1, 0, 0, 0, 1, 0};
  const auto plain = moved.track(point, nullptr);
  const auto same = moved.track(point, identity);
  // isIdentity sends this transform down the same fixed-point path as no transform, so exact
  // equality can be asked for.
  EXPECT_EQ(plain.first, same.first);
  EXPECT_EQ(plain.second, same.second);

  // The texture turned by 10° about the point: the window turned with it
  // follows the point.
  const float degrees = 10.f;
  cv::Mat turned;
  cv::warpAffine(prev, turned, cv::getRotationMatrix2D(point, degrees, 1.0), prev.size(),
                 cv::INTER_CUBIC);
  const Level rotated(prev, turned, {13, 13});
  const float c = std::cos(degrees * static_cast<float>(CV_PI) / 180.f);
  const float s = std::sin(degrees * static_cast<float>(CV_PI) / 180.f);
  // Row terms come first: sy = c·row + s·column and sx = −s·row + c·column. That is the inverse of
  // the warp above, since the window is upright in the turned image and sampled turned in the
  // first.
  const float transform[6] = {c, s, 0, -s, c, 0};
  const auto result = rotated.track(point, transform);
  ASSERT_EQ(result.second, 1);
  EXPECT_LT(cv::norm(result.first - point), 0.2);
}

}  // namespace
