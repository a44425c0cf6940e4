/*
 * Checks the shared helpers of the quality model and its flare measure on small images whose
 * results can be worked out by hand. The helper tests call a bare model or the free functions
 * directly. The flare tests skip loading: the fixture writes the face centre and the alignment
 * matrix into the model, and estimate_flare reads both. It appends to the contours, so tests that
 * count them over several calls clear them in between.
 */
#include "quality/quality_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quality_model_test_access.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace {

using Access = QualityModelTestAccess;
using Contours = QualityModel::Contours;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using BareModel = BareQualityModel;

TEST(QualityModelHelpers, ClassOfAValue) {
  struct Case {
    float value;
    int gradations;
    int expected;
    const char* why;
  };
  // 0.6 × 5 + 0.5 = 3.5 rounds to 4, and 1.5 × 5 + 0.5 = 8 is limited to 5.
  const Case kCases[] = {
      {0, 5, 1, "best"},
      {0.2f, 5, 2, "k / g falls into class k + 1"},
      {0.6f, 5, 4, "k / g falls into class k + 1"},
      {0.8f, 5, 5, "k / g falls into class k + 1"},
      {0.99f, 5, 5, "last class"},
      {1.5f, 5, 5, "above 1 limited to the last class"},
      {-3, 5, 1, "negative limited to the first class"},
      {kNaN, 5, 1, "not a number: the contract keeps class 1"},
      {0.5f, 3, 2, "1.5 + 0.5 = 2.0"},
      {0.34f, 3, 2, "1.02 + 0.5 rounds to 2"},
  };
  const BareModel model;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(model.get_class_quality(c.value, c.gradations), c.expected) << c.value;
  }
}

TEST(QualityModelHelpers, UniqueKeepsOrderAndEveryNotANumber) {
  const cv::Mat values = (cv::Mat_<float>(2, 2) << 3, 1, 3, 2);
  EXPECT_EQ(qualityutils::unique(values, false), (std::vector<float>{3, 1, 2}));
  EXPECT_EQ(qualityutils::unique(values, true), (std::vector<float>{1, 2, 3}));

  const cv::Mat with_nan = (cv::Mat_<float>(1, 5) << kNaN, 2, kNaN, 1, 2);
  for (const bool sort : {false, true}) {
    SCOPED_TRACE(sort ? "sorted: numbers first, not-a-numbers last" : "reading order");
    const std::vector<float> found = qualityutils::unique(with_nan, sort);
    // Only the second 2 is dropped, as a not-a-number equals nothing, itself included. For the
    // same reason isnan counts them: comparing whole vectors would fail.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](float v) { return std::isnan(v); }), 2);
    if (sort) {
      EXPECT_EQ(found[0], 1);
      EXPECT_EQ(found[1], 2);
    } else {
      EXPECT_TRUE(std::isnan(found[0]));
      EXPECT_EQ(found[1], 2);
    }
  }

  try {
    qualityutils::unique(cv::Mat(2, 2, CV_32FC3, cv::Scalar::all(1)), false);
    FAIL() << "three channels accepted";
  } catch (const utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xf15ce51au);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (This method works only with 1-channel Mat), error code: "
                 "0xf15ce51a.");
  }
}

TEST(QualityModelHelpers, NormalizeCentresTheFirstChannelOnly) {
  const BareModel model;
  // Mean 20; deviation over all channel values √((100 + 0 + 100) / 3).
  const cv::Mat colour(4, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat out = model.normalize_image(colour);
  ASSERT_EQ(out.type(), CV_32FC3);
  // About 8.16; channel 0 is centred to 10 − 20 = −10, the others keep 20 and 30.
  const float sigma = static_cast<float>(std::sqrt(200.0 / 3));
  const cv::Vec3f v = out.at<cv::Vec3f>(2, 1);
  EXPECT_FLOAT_EQ(v[0], -10 / sigma);
  EXPECT_FLOAT_EQ(v[1], 20 / sigma);
  EXPECT_FLOAT_EQ(v[2], 30 / sigma);

  // Uniform grey: σ = 0, so 0 × ∞ in the centred channel, v × ∞ elsewhere.
  const cv::Vec3f grey =
      model.normalize_image(cv::Mat(4, 3, CV_8UC3, cv::Scalar::all(50))).at<cv::Vec3f>(0, 0);
  EXPECT_TRUE(std::isnan(grey[0]));
  EXPECT_EQ(grey[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(grey[2], std::numeric_limits<float>::infinity());
}

TEST(QualityModelHelpers, SobelMagnitudeRepeatsTheEdgePixel) {
  // A ramp that bends, so that the two reflect modes differ at the border.
  cv::Mat ramp(6, 7, CV_8UC3);
  for (int y = 0; y < ramp.rows; ++y) {
    for (int x = 0; x < ramp.cols; ++x) {
      // The largest values, 180, 106 and 43, fit into 8 bits, so nothing wraps.
      ramp.at<cv::Vec3b>(y, x) = cv::Vec3b(x * x * 5, y * 20 + x, 3 * x + y * y);
    }
  }
  const BareModel model;
  const cv::Mat got = model.get_sobel_magnitude(ramp);
  ASSERT_EQ(got.type(), CV_64FC3);

  auto reference = [&](int border) {
    cv::Mat gx, gy, m;
    cv::Sobel(ramp, gx, CV_64F, 1, 0, 3, 1, 0, border);
    cv::Sobel(ramp, gy, CV_64F, 0, 1, 3, 1, 0, border);
    cv::magnitude(gx, gy, m);
    return m;
  };
  EXPECT_EQ(cv::norm(got, reference(cv::BORDER_REFLECT), cv::NORM_INF), 0);
  // Proves that the image can tell the modes apart: the second channel climbs 20 a row, so its
  // vertical slope in row 0 is 4 × 20 = 80 with the edge repeated and 0 with the rows mirrored.
  EXPECT_GT(cv::norm(got.row(0), reference(cv::BORDER_DEFAULT).row(0), cv::NORM_INF), 0);
  // One step inside the border the 3 × 3 kernel finds all its neighbours in the image, so both
  // modes agree.
  EXPECT_EQ(cv::norm(got.rowRange(1, 5).colRange(1, 6),
                     reference(cv::BORDER_DEFAULT).rowRange(1, 5).colRange(1, 6), cv::NORM_INF),
            0);
}

TEST(QualityModelHelpers, SumValuePixelsOverwritesTheRegion) {
  cv::Mat image(4, 6, CV_8UC3, cv::Scalar(10, 200, 40));
  const BareModel model;
  // The value channel is each pixel's largest channel: 200 × 2 × 3 pixels.
  EXPECT_EQ(model.sum_value_pixels(image(cv::Rect(1, 1, 3, 2))), 200.0 * 6);
  // The view passed above shares its pixels with `image`, so the conversion must show there.
  cv::Mat hsv;
  cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 200, 40)), hsv, cv::COLOR_BGR2HSV);
  EXPECT_EQ(image.at<cv::Vec3b>(1, 1), hsv.at<cv::Vec3b>(0, 0)) << "inside: now HSV";
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 200, 40)) << "outside: untouched";
}

TEST(QualityModelHelpers, DeviationReadsOnlyTheRegion) {
  cv::Mat image(5, 8, CV_8UC3, cv::Scalar::all(255));
  // Reading on past a row's end would pick up the 255s and miss the mean of 20.
  cv::Mat region = image(cv::Rect(2, 1, 3, 3));
  region.setTo(cv::Scalar(10, 20, 30));
  ASSERT_FALSE(region.isContinuous());
  EXPECT_FLOAT_EQ(qualityutils::calc_mean_for_img(region), 20);
  EXPECT_FLOAT_EQ(qualityutils::calc_std_for_img(region, 20),
                  static_cast<float>(std::sqrt(200.0 / 3)));
  cv::Mat empty(0, 3, CV_8UC3);
  EXPECT_TRUE(std::isnan(qualityutils::calc_std_for_img(empty, 0)));
}

// ---- flare, on exact face centres

class QualityFlare : public ::testing::Test {
 protected:
  // A face centre of `background` with the identity alignment.
  void centre(int width, int height, const cv::Scalar& background) {
    // With the identity, outlines keep the crop's own coordinates.
    Access::croppedImageReduced(model_) = cv::Mat(height, width, CV_8UC3, background);
    Access::alignmentTransform(model_) = cv::Mat::eye(3, 3, CV_64F);
  }
  cv::Mat& image() { return Access::croppedImageReduced(model_); }

  BareModel model_;
  Contours contours_;
};

TEST_F(QualityFlare, DarkCentreGivesZero) {
  centre(120, 160, cv::Scalar::all(170));
  // At row 4 the ellipse starts near x = 28, so the block is masked out and the maximum stays 170,
  // which the gate still stops.
  image()(cv::Rect(0, 0, 5, 5)).setTo(cv::Scalar::all(255));  // outside the ellipse
  EXPECT_EQ(model_.estimate_flare(contours_), 0);
  EXPECT_TRUE(contours_.empty());
}

TEST_F(QualityFlare, SpotsOfFiftyPixelsOrFewerAreDropped) {
  // A spot at the top edge of the 120 × 160 centre, where the ellipse is cut
  // off: the opening leaves 5 rows of 10 columns (11 × 7 bright pixels) or
  // 6 rows of 9 (11 × 8); 51 itself cannot come out of the opening.
  struct Case {
    cv::Size spot;
    bool kept;
    const char* why;
  };
  const Case kCases[] = {
      {{12, 7}, false, "50 pixels after the opening"},
      {{11, 8}, true, "54 pixels after the opening"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    centre(120, 160, cv::Scalar::all(100));
    image()(cv::Rect(60 - c.spot.width / 2, 0, c.spot.width, c.spot.height))
        .setTo(cv::Scalar::all(255));
    contours_.clear();
    const float area = model_.estimate_flare(contours_);
    // The limit is strict: 50 pixels drop out and 54 stay. A dropped spot adds nothing to the area
    // either.
    EXPECT_EQ(contours_.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(area > 0, c.kept);
  }
}

TEST_F(QualityFlare, OnlySpotsBrighterThan235AreReportedButAllCountInTheArea) {
  // Both levels pass the gate of 170 and the threshold, which follows the maximum: 0.97 × 235 ≈
  // 228. The report needs a mean of the unblurred grey above 235, so 235 itself fails.
  for (const int level : {235, 236}) {
    SCOPED_TRACE(level);
    centre(200, 200, cv::Scalar::all(100));
    image()(cv::Rect(85, 85, 30, 30)).setTo(cv::Scalar::all(level));
    contours_.clear();
    const float area = model_.estimate_flare(contours_);
    EXPECT_EQ(contours_.size(), level > 235 ? 1u : 0u);
    EXPECT_GT(area, 0.01f);
    // The whole square is 900 of 40000 pixels, or 0.0225; the outline found lies inside it.
    EXPECT_LT(area, 30.f * 30 / (200 * 200));
  }
}

TEST_F(QualityFlare, GreyCentreUsesTheStricterThreshold) {
  // The same spot: one unequal pixel outside the ellipse makes the centre a
  // colour one, whose threshold of 0.9 lets more of the blurred spot pass.
  centre(200, 200, cv::Scalar::all(100));
  image()(cv::Rect(80, 80, 40, 40)).setTo(cv::Scalar::all(255));
  const float grey_area = model_.estimate_flare(contours_);
  // The channels are compared over the whole crop before masking, so this dark corner lowers the
  // threshold from 0.97 × 255 ≈ 247 to 0.9 × 255 ≈ 230 without adding to the spot.
  image().at<cv::Vec3b>(0, 0) = cv::Vec3b(100, 100, 101);
  const float colour_area = model_.estimate_flare(contours_);
  EXPECT_GT(grey_area, 0);
  EXPECT_GT(colour_area, grey_area);
}

TEST_F(QualityFlare, AppendsBehindEntriesInInverseMappedCoordinates) {
  centre(120, 160, cv::Scalar::all(100));
  // The spot that keeps 54 pixels in the size test.
  image()(cv::Rect(55, 0, 11, 8)).setTo(cv::Scalar::all(255));
  // Face centre to image: x' = 2x + 10, y' = 2y + 20. The spot after the
  // opening covers x 56 … 64, y 0 … 5; the inverse gives x (56 − 10) / 2 =
  // 23 … 27 and y −10 … −7.5, truncated toward zero to −7. Mapped like this
  // the outline leaves the picture, so the brightness must come from the
  // unmapped one.
  Access::alignmentTransform(model_) = (cv::Mat_<double>(3, 3) << 2, 0, 10, 0, 2, 20, 0, 0, 1);
  const std::vector<cv::Point> earlier = {{1, 2}};
  contours_.push_back(earlier);
  model_.estimate_flare(contours_);
  ASSERT_EQ(contours_.size(), 2u);
  EXPECT_EQ(contours_[0], earlier);
  std::vector<cv::Point> got = contours_[1];
  // Sorted, so the check does not depend on where findContours starts or which way round it goes.
  std::sort(got.begin(), got.end(), [](const cv::Point& a, const cv::Point& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  // The simple chain mode keeps the rectangle's four corners. The cast turns −7.5 into −7, where
  // rounding down would give −8.
  EXPECT_EQ(got, (std::vector<cv::Point>{{23, -10}, {23, -7}, {27, -10}, {27, -7}}));
}

}  // namespace
}  // namespace vud
