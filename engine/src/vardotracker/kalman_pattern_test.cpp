// The Kalman appearance pattern with the head tracker's values, on small
// uniform patterns where the filter's numbers can be followed by hand, and
// on the astronaut's face.
#include "vardotracker/kalman_pattern.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"

namespace kalman_pattern_test {

using namespace vardotracker;

constexpr float kR = 30.f;
constexpr float kMaxQ = 100.f;

// The values after the mask are, in order: R, the cap on Q, the lowest threshold 10, 11 kept
// residuals, 3 rejections before a pixel is taken anyway, the sigma factor 2, the residual scale
// and the least share 0.5 of agreeing head values.
KalmanPattern headTrackerPattern(const cv::Mat& first, const cv::Mat_<uchar>& mask) {
  return KalmanPattern(first, mask, kR, kMaxQ, 10.f, 11, 3, 2.f, 0.9545f, 0.5f);
}

cv::Mat_<uchar> uniform(int value) { return cv::Mat_<uchar>(10, 10, static_cast<uchar>(value)); }
cv::Mat_<uchar> fullMask() { return uniform(255); }

// Updates without a failure and answers `lost`.
bool update(KalmanPattern* p, const cv::Mat& view, cv::Mat_<uchar>* outliers = nullptr,
            const cv::Mat& occlusion = cv::Mat()) {
  // Starts as true, so a call that left it unset would read as a refusal.
  bool lost = true;
  p->updatePattern(view, occlusion, outliers, &lost);
  return lost;
}

TEST(VarDoTrackerKalmanPattern, NewPattern) {
  const KalmanPattern p = headTrackerPattern(uniform(100), fullMask());
  EXPECT_EQ(p.getResidualStandardDeviation(), 255.f);
  EXPECT_EQ(p.getPatternSize(), cv::Size(10, 10));
  EXPECT_EQ(p.pattern.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(p.getPattern(), uniform(100), cv::NORM_INF), 0.);
  EXPECT_EQ(p.estimateVariance, kR);
  EXPECT_EQ(p.processVariance, kR);
}

TEST(VarDoTrackerKalmanPattern, FirstUpdateRejectsNothingByDifference) {
  KalmanPattern p = headTrackerPattern(uniform(100), fullMask());
  // Threshold max(255 · 2, 10) = 510; the brightness factor is clamped to
  // 1.1, so |200 − 110| = 90 passes.
  cv::Mat_<uchar> outliers;
  EXPECT_FALSE(update(&p, uniform(200), &outliers));
  EXPECT_EQ(cv::countNonZero(outliers), 0);
  // Gain 60 / 90 on the full difference 100; P = 30 · 60 / 90; Q capped.
  EXPECT_NEAR(p.pattern.at<float>(3, 4), 100.f + 200.f / 3.f, 1e-3f);
  EXPECT_FLOAT_EQ(p.estimateVariance, 20.f);
  // The residual 9545 less R = 30 and P = 20 leaves 9495, far above the cap.
  EXPECT_FLOAT_EQ(p.processVariance, kMaxQ);
  ASSERT_EQ(p.residuals.size(), 1u);
  EXPECT_FLOAT_EQ(p.residuals.front(), 10000.f * 0.9545f);
  EXPECT_EQ(p.patternVersion, 1);
}

// The view equals the pattern, so only the occlusion map can reject. One of the 50 head pixels
// drops out, far from the half needed for a refusal; the pixel outside the mask gets its own mark
// and count but has no say in the decision.
TEST(VarDoTrackerKalmanPattern, OcclusionMapRejectsExactlyItsPixels) {
  cv::Mat_<uchar> mask = fullMask();
  mask.colRange(0, 5).setTo(0);
  KalmanPattern p = headTrackerPattern(uniform(100), mask);
  cv::Mat_<uchar> hidden = uniform(0);
  hidden(2, 2) = hidden(7, 7) = 1;  // one outside the head's mask, one inside
  cv::Mat_<uchar> outliers;
  EXPECT_FALSE(update(&p, uniform(100), &outliers, hidden));
  cv::Mat_<uchar> expected = uniform(0);
  expected(2, 2) = 128;
  expected(7, 7) = 255;
  EXPECT_EQ(cv::norm(outliers, expected, cv::NORM_INF), 0.);
  EXPECT_EQ(p.outlierFrames(2, 2), 1);
  EXPECT_EQ(p.outlierFrames(7, 7), 1);
  EXPECT_EQ(cv::countNonZero(p.outlierFrames), 2);
}

TEST(VarDoTrackerKalmanPattern, PixelRejectedThreeTimesIsTakenTheFourth) {
  KalmanPattern p = headTrackerPattern(uniform(100), fullMask());
  ASSERT_FALSE(update(&p, uniform(100)));  // no residual: threshold now 10
  cv::Mat_<uchar> view = uniform(100);
  // The factor 200 / 100 is clamped to 1.1, which leaves |200 − 110| = 90, above the threshold 10.
  // Rejected pixels add no residual, so the threshold stays at 10 through the repeats.
  view(4, 4) = 200;
  cv::Mat_<uchar> outliers;
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(time);
    EXPECT_FALSE(update(&p, view, &outliers));
    EXPECT_EQ(p.outlierFrames(4, 4), time);
    EXPECT_EQ(outliers(4, 4), 255);
    EXPECT_EQ(p.pattern.at<float>(4, 4), 100.f);
  }
  EXPECT_FALSE(update(&p, view, &outliers));
  EXPECT_EQ(p.outlierFrames(4, 4), 0);
  EXPECT_EQ(outliers(4, 4), 0);
  // The gain has settled near 0.618 by now, which moves the pixel from 100 to about 161.8.
  EXPECT_GT(p.pattern.at<float>(4, 4), 150.f);
}

// With 50 pixels covered, 50 < 100 · 0.5 is false and the update passes; with 51 covered, 49 < 50
// refuses it. A covered pixel gets the factor 1.1 and differs by 250 − 110 = 140.
TEST(VarDoTrackerKalmanPattern, RefusedBelowHalfOfTheHeadsPixels) {
  struct Case {
    int covered;  // of the 100 masked pixels
    bool lost;
    const char* why;
  };
  const Case kCases[] = {
      {50, false, "exactly half agree: accepted"},
      {51, true, "fewer than half agree: refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    KalmanPattern p = headTrackerPattern(uniform(100), fullMask());
    ASSERT_FALSE(update(&p, uniform(100)));
    // A count from an earlier update has to exist first; only then does the refused case show that
    // old counts are cleared along with the new ones.
    cv::Mat_<uchar> pixelTwice = uniform(100);
    pixelTwice(0, 0) = 250;
    ASSERT_FALSE(update(&p, pixelTwice));  // leaves one rejection count
    ASSERT_EQ(p.outlierFrames(0, 0), 1);
    // Copies the header and not the pixels, so its data pointer is that of the cache and can be
    // compared with a later getPattern call.
    const cv::Mat cached = p.getPattern();
    const int version = p.patternVersion;

    cv::Mat_<uchar> view = uniform(100);
    for (int i = 0; i < c.covered; ++i) view(i / 10, i % 10) = 250;
    EXPECT_EQ(update(&p, view), c.lost);
    if (c.lost) {
      EXPECT_EQ(cv::countNonZero(p.outlierFrames), 0) << "every count starts again";
      EXPECT_EQ(p.patternVersion, version);
      EXPECT_EQ(p.getPattern().data, cached.data) << "the cached image is still valid";
      EXPECT_EQ(p.pattern.at<float>(9, 9), 100.f);
    } else {
      EXPECT_EQ(p.patternVersion, version + 1);
      EXPECT_NE(p.getPattern().data, nullptr);
    }
  }
}

TEST(VarDoTrackerKalmanPattern, BrightnessWithinTenPercentIsCorrectedInFull) {
  struct Case {
    int view;
    bool rejected;
    float after;
    const char* why;
  };
  // After one identical update: P = 20, Q = 30, so the gain is 50 / 80.
  const Case kCases[] = {
      {216, false, 200.f + 16.f * 0.625f, "factor 1.08: taken, with the whole difference 16"},
      {184, false, 200.f - 16.f * 0.625f, "factor 0.92"},
      {240, true, 200.f, "factor 1.2 leaves 20 above the threshold 10"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    KalmanPattern p = headTrackerPattern(uniform(200), fullMask());
    ASSERT_FALSE(update(&p, uniform(200)));
    cv::Mat_<uchar> view = uniform(200);
    // One pixel changes against a pattern of 200. At 216 the factor 1.08 explains the whole
    // difference, and the pixel moves by 16 · 0.625 = 10 to 210. At 240 it is compared with 220,
    // rejected, and stays at 200.
    view(5, 5) = static_cast<uchar>(c.view);
    cv::Mat_<uchar> outliers;
    EXPECT_FALSE(update(&p, view, &outliers));
    EXPECT_EQ(outliers(5, 5) != 0, c.rejected);
    EXPECT_NEAR(p.pattern.at<float>(5, 5), c.after, 1e-3f);
  }
}

TEST(VarDoTrackerKalmanPattern, ProcessVarianceStaysBetweenRAndItsCap) {
  cv::RNG rng(17);
  KalmanPattern p = headTrackerPattern(uniform(120), fullMask());
  for (int i = 0; i < 60; ++i) {
    cv::Mat_<uchar> view(10, 10);
    rng.fill(view, cv::RNG::NORMAL, 120, 1 + (i % 20));
    // The answer is not checked: a refused update leaves the variances and residuals alone, so the
    // bounds must hold either way.
    update(&p, view);
    EXPECT_GE(p.processVariance, kR) << "update " << i;
    EXPECT_LE(p.processVariance, kMaxQ) << "update " << i;
    EXPECT_LE(p.residuals.size(), 11u);
  }
}

// Each case passes the checks that come before its own, so the assertion it names is the one that
// fires. The wrapped error carries the inner message whole, which is why the error code appears
// twice.
TEST(VarDoTrackerKalmanPattern, FailuresAreWrapped) {
  struct Case {
    std::function<void(KalmanPattern&)> call;
    std::string assertion;
    const char* why;
  };
  const cv::Mat_<uchar> empty;
  const Case kCases[] = {
      {[](KalmanPattern& p) { p.updatePattern(cv::Mat_<uchar>(9, 10), {}, nullptr, nullptr); },
       "Assertion 'I.size() == pattern.size()' failed, error code: 0x00000000.", "size"},
      {[](KalmanPattern& p) { p.updatePattern(cv::Mat(10, 10, CV_8UC3), {}, nullptr, nullptr); },
       "Assertion 'I.channels() == channels' failed, error code: 0x00000000.", "channels"},
      {[](KalmanPattern& p) { p.updatePattern(cv::Mat(10, 10, CV_16UC1), {}, nullptr, nullptr); },
       "Assertion 'I.depth() == 0' failed, error code: 0x00000000.", "depth"},
      {[](KalmanPattern& p) {
         p.updatePattern(uniform(100), cv::Mat(10, 10, CV_32F), nullptr, nullptr);
       },
       "Assertion 'externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << "
       "3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.",
       "occlusion map type"},
      {[](KalmanPattern& p) {
         p.updatePattern(uniform(100), cv::Mat_<uchar>(5, 5, uchar{0}), nullptr, nullptr);
       },
       "Assertion 'externalOcclusionMap.empty() || externalOcclusionMap.size() == "
       "pattern.size()' failed, error code: 0x00000000.",
       "occlusion map of another size"},
      {[](KalmanPattern& p) {
         // The view still matches, but with no head pixel neither count grows, and both are 0
         // after the pass.
         p.mask.setTo(0);
         p.updatePattern(uniform(100), {}, nullptr, nullptr);
       },
       "Assertion 'inliers_count + outliers_count > 0' failed, error code: 0x00000000.",
       "empty mask"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    KalmanPattern p = headTrackerPattern(uniform(100), fullMask());
    EXPECT_EQ(vud::testing::rassertOf([&] { c.call(p); }),
              std::make_pair(0u, "Error 'bj" + c.assertion + "', error code: 0x00000000."));
    EXPECT_EQ(p.patternVersion, 0);
    EXPECT_TRUE(p.residuals.empty());
  }
}

// This check sits in the constructor, outside the try block of updatePattern, so the message comes
// out plain, without the 'bj prefix. The mask's pixels are unset; only its size matters.
TEST(VarDoTrackerKalmanPattern, MaskOfAnotherSizeIsRefused) {
  EXPECT_EQ(
      vud::testing::rassertOf([] { headTrackerPattern(uniform(100), cv::Mat_<uchar>(5, 5)); }),
      std::make_pair(0u, std::string("Assertion 'mask.size() == pattern.size()' failed, "
                                     "error code: 0x00000000.")));
}

TEST(VarDoTrackerKalmanPattern, HeadWithItsLowerHalfCoveredIsRefused) {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  cv::Mat face;
  cv::resize(picture(cv::Rect(170, 60, 110, 120)), face, {54, 54}, 0, 0, cv::INTER_AREA);
  cv::Mat_<uchar> mask = cv::Mat_<uchar>::zeros(54, 54);
  cv::ellipse(mask, cv::RotatedRect({27, 27}, {50, 50}, 0), 255, cv::FILLED);

  KalmanPattern p(face, mask, kR, kMaxQ, 10.f, 11, 3, 2.f, 0.9545f, 0.5f);
  cv::RNG rng(2);
  // The first update still has the threshold 510; the residuals of these views bring it down far
  // enough for the grey box to be rejected.
  for (int i = 0; i < 5; ++i) {
    cv::Mat noisy;
    // Signed 16-bit, because the noise goes below 0; cv::add then saturates the sum to 8 bits.
    cv::Mat noise(face.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::add(face, noise, noisy, cv::noArray(), CV_8U);
    ASSERT_FALSE(update(&p, noisy)) << "view " << i;
  }
  // A grey box over the lower half, from the middle row down: a little more
  // than half of the head's pixels.
  cv::Mat covered = face.clone();
  covered.rowRange(27, 54).setTo(cv::Scalar(128, 128, 128));
  // The ellipse's centre row 27 belongs to the lower half and tips it just over one half; with
  // half or less covered, the update would be accepted.
  ASSERT_GT(cv::countNonZero(mask.rowRange(27, 54)) * 2, cv::countNonZero(mask));
  cv::Mat_<uchar> outliers;
  EXPECT_TRUE(update(&p, covered, &outliers));
  // One tenth is left for face pixels that happen to lie within the threshold of the grey.
  EXPECT_GT(cv::countNonZero(outliers.rowRange(27, 54) == 255),
            cv::countNonZero(mask.rowRange(27, 54)) * 9 / 10);
  // Counts both marks, 255 and 128, so the upper half must match inside and around the ellipse.
  // The refusal left the pattern and residuals alone, which lets the uncovered face pass next.
  EXPECT_EQ(cv::countNonZero(outliers.rowRange(0, 27)), 0);
  // The head seen again is taken.
  EXPECT_FALSE(update(&p, face));
}

}  // namespace kalman_pattern_test
