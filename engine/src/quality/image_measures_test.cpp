/*
 * Checks the image measures against values that can be worked out by hand or that follow from
 * symmetry. Seeded random images supply texture, and changing single pixels shows which areas a
 * measure reads. The focus cases use a face cut from a picture on disk, so they need the model
 * folder and its face rectangle; the rest build their images in memory. Each test stands alone and
 * relies only on the helpers at the top.
 */
#include "quality/image_measures.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "quality_test_data.h"
#include "vud/testing/test_models.h"

namespace image_measures_test {

namespace qd = engine_testing::quality_data;

constexpr double kNoiseConstant = 1.2533141365994402;

// The upper limit of a uniform fill is exclusive, so values are 0 … 255. The same seed gives the
// same image, which keeps the exact comparisons below repeatable.
cv::Mat randomGrey(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_8UC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// The right half is the left half mirrored.
cv::Mat mirrored(int rows, int cols, uint64_t seed) {
  cv::Mat m = randomGrey(rows, cols, seed);
  // A view into m that already has the size and type flip needs, so the result is written straight
  // into m. With an odd width the last column keeps its random values.
  cv::Mat right = m(cv::Rect(cols / 2, 0, cols / 2, rows));
  cv::flip(m(cv::Rect(0, 0, cols / 2, rows)), right, 1);
  return m;
}

// The astronaut's face as the assessor measures it: grey, 120 × 120.
cv::Mat astronautCrop() {
  const cv::Mat picture =
      cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_GRAYSCALE);
  cv::Mat crop;
  cv::resize(picture(qd::astronautFaces()[0]), crop, {120, 120}, 0, 0, cv::INTER_LINEAR);
  return crop;
}

TEST(LightingAndFlare, SymmetryTable) {
  // The black half has mean 0, which makes each similarity 0, while the texture opposite keeps the
  // weights above 0. The result is thus a real average of zeros and not the fallback for cancelled
  // weights.
  cv::Mat half_black = randomGrey(24, 24, 3);
  half_black(cv::Rect(0, 0, 12, 24)).setTo(0);
  struct Case {
    cv::Mat grey;
    double lighting;
    const char* why;
  };
  const Case kCases[] = {
      {mirrored(24, 24, 1), 1, "mirrored texture: every block pair has equal means"},
      {mirrored(25, 37, 2), 1, "odd width: the last column belongs to neither half"},
      {cv::Mat(24, 24, CV_8UC1, cv::Scalar(90)), 0, "flat: all weights 0"},
      {randomGrey(20, 11, 4), 0, "under 12 columns: no blocks"},
      {half_black, 0, "one half black: every block pair has similarity 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_NEAR(vud::lighting_assessment(c.grey), c.lighting, 1e-12);
  }

  // Flat bands: every weight is −50, every block pair alike.
  EXPECT_DOUBLE_EQ(vud::flare_assessment(cv::Mat(24, 24, CV_8UC1, cv::Scalar(100))), 1);
  // 11 / 12 is 0 in integers, so there is no block size and the measure returns its 0 early.
  EXPECT_EQ(vud::flare_assessment(randomGrey(11, 11, 5)), 0) << "under 12 columns";
}

TEST(LightingAndFlare, A120PixelCropUsesItsBlocksAndBands) {
  const cv::Mat crop = mirrored(120, 120, 6);
  // Pixels moved within a 10-pixel block keep its mean and variance; moved
  // across a block border they do not.
  cv::Mat within = crop.clone();
  // Both pixels lie in the block of columns 60 … 69 and rows 0 … 9, so the swap changes neither
  // its sum nor its squares.
  std::swap(within.at<uchar>(3, 60), within.at<uchar>(8, 69));
  EXPECT_NEAR(vud::lighting_assessment(within), 1, 1e-12);
  cv::Mat across = crop.clone();
  // Columns 69 and 70 belong to neighbouring blocks, so two block means drift away from their
  // mirrored partners.
  across.at<uchar>(3, 69) = 0, across.at<uchar>(3, 70) = 255;
  EXPECT_LT(vud::lighting_assessment(across), 1);

  // Flare reads columns 30 … 89 of rows 0 … 39 and 30 … 69.
  const cv::Mat base = randomGrey(120, 120, 7);
  const double flare = vud::flare_assessment(base);
  struct Case {
    cv::Point at;
    bool read;
    const char* why;
  };
  // The points come in pairs on either side of a band's border, so a shift of one pixel in the
  // band arithmetic fails a case.
  const Case kCases[] = {
      {{29, 10}, false, "left of the bands"},
      {{30, 10}, true, "first column of the upper band"},
      {{90, 50}, false, "right of the bands"},
      {{89, 50}, true, "last column of the central band"},
      {{50, 70}, false, "below the central band"},
      {{50, 69}, true, "its last row"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat changed = base.clone();
    // The exclusive-or turns v into 255 − v, which never equals v, so the pixel is certain to
    // change.
    changed.at<uchar>(c.at) = static_cast<uchar>(changed.at<uchar>(c.at) ^ 0xff);
    // Exact comparison is right here: a pixel that is not read leaves every step of the
    // calculation identical.
    EXPECT_EQ(vud::flare_assessment(changed) != flare, c.read);
  }

  // Focus reads the 40 × 40 centre.
  const cv::Mat face = astronautCrop();
  const double focus = vud::ImFocus().getFocus(face);
  // Each point is one pixel outside the centre, which covers 40 … 79 on both axes: left of it,
  // right of it and below it.
  for (const cv::Point at : {cv::Point(39, 60), cv::Point(80, 60), cv::Point(60, 80)}) {
    cv::Mat changed = face.clone();
    changed.at<uchar>(at) = 255;
    EXPECT_EQ(vud::ImFocus().getFocus(changed), focus) << at;
  }
  cv::Mat changed = face.clone();
  // The patch starts at the centre's first row and column, so a crop that began a few pixels later
  // would miss it.
  changed(cv::Rect(40, 40, 3, 3)).setTo(255);
  EXPECT_NE(vud::ImFocus().getFocus(changed), focus);
}

TEST(NoiseEstimators, NoiseOfAFlatImage) {
  EXPECT_EQ(vud::fast_noise_variance_estimation(cv::Mat(50, 60, CV_8UC1, cv::Scalar(77))), 0);
  for (const double sigma : {5.0, 10.0, 20.0}) {
    SCOPED_TRACE(sigma);
    cv::Mat noise(256, 256, CV_32FC1);
    cv::RNG(static_cast<uint64_t>(sigma)).fill(noise, cv::RNG::NORMAL, 128, sigma);
    cv::Mat grey;
    // Rounding to 8 bits adds a little noise and saturation removes some at the tails; the 10 %
    // tolerance below leaves room for both.
    noise.convertTo(grey, CV_8U);
    EXPECT_NEAR(vud::fast_noise_variance_estimation(grey), sigma, 0.1 * sigma);
  }
}

TEST(NoiseEstimators, EdgeStrengthOfExactlyTheThresholdCounts) {
  // Columns 0 … 5 ramp 0, 0, 5, 5, 6.75, 6.75: x-Sobel 0, 20, 20, 7, 7, 0
  // (7 / 20 = 0.35). A checkerboard of ±1 on top adds nothing to Sobel and
  // 16 to every |F|.
  const double ramp[] = {0, 0, 5, 5, 6.75, 6.75};
  cv::Mat image(6, 6, CV_64FC1);
  for (int y = 0; y < 6; ++y) {
    // The kernel's signs alternate like the checkerboard, so the magnitudes of its nine weights
    // add up to 16. The ramp varies only along x and drops out, because each kernel column sums to
    // 0.
    for (int x = 0; x < 6; ++x) image.at<double>(y, x) = ramp[x] + ((x + y) % 2 ? -1 : 1);
  }
  // One pixel's share of the estimate: 6 × 4 × 4 is the divisor for a 6 × 6 image. All 36 pixels
  // count in the first estimate, and 24 (four columns of six) in the second.
  const double per_pixel = kNoiseConstant * 16 / (6 * 4 * 4);
  EXPECT_NEAR(vud::fast_noise_variance_estimation(image), 36 * per_pixel, 1e-12);
  // Columns 1 and 2 are left out; 3 and 4 (exactly 0.35) count.
  EXPECT_NEAR(vud::fast_noise_variance_estimation2(image), 24 * per_pixel, 1e-12);

  // A flat image has no edges: every pixel counts.
  EXPECT_EQ(vud::fast_noise_variance_estimation2(cv::Mat(8, 8, CV_64FC1, cv::Scalar(3))), 0);
}

TEST(NoiseEstimators, TooSmallImagesAreNotANumber) {
  // One image is too small both ways, one is empty and one is short in height only, so each side
  // has to be checked by itself.
  for (const cv::Mat& grey :
       {cv::Mat(2, 2, CV_8UC1, cv::Scalar(5)), cv::Mat(), cv::Mat(2, 40, CV_8UC1, cv::Scalar(5))}) {
    SCOPED_TRACE(grey.size());
    EXPECT_TRUE(std::isnan(vud::fast_noise_variance_estimation(grey)));
    EXPECT_TRUE(std::isnan(vud::fast_noise_variance_estimation2(grey)));
    EXPECT_TRUE(std::isnan(vud::fast_noise_variance_estimation3(grey)));
  }
  double mean = 0, deviation = 0;
  vud::histogram_calculation(cv::Mat(0, 0, CV_8UC1), mean, deviation, false);
  EXPECT_TRUE(std::isnan(mean) && std::isnan(deviation));
  // Canny's edges are left out of the third.
  const cv::Mat edge = randomGrey(40, 40, 8);
  // Both estimates share response and divisor, and the third only sets pixels to 0, so it can
  // equal the first but not exceed it.
  EXPECT_LE(vud::fast_noise_variance_estimation3(edge), vud::fast_noise_variance_estimation(edge));
}

TEST(Focus, SharpBlurredAndFlatCentres) {
  const cv::Mat face = astronautCrop();
  EXPECT_GT(vud::ImFocus().getFocus(face), 80);
  cv::Mat blurred;
  // With a size of 0 × 0 OpenCV derives the kernel from the sigma of 4.
  cv::GaussianBlur(face, blurred, {0, 0}, 4);
  EXPECT_LT(vud::ImFocus().getFocus(blurred), 20);
  EXPECT_TRUE(std::isnan(vud::ImFocus().getFocus(cv::Mat(120, 120, CV_8UC1, cv::Scalar(60)))));
}

TEST(Focus, BrightnessAndContrastAuto) {
  const vud::ImFocus focus;
  cv::Mat dst;
  // Gain 255 / 85 = 3, offset −150.
  const cv::Mat three = (cv::Mat_<uchar>(1, 3) << 50, 100, 135);
  focus.BrightnessAndContrastAuto(three, dst, 0);
  EXPECT_EQ(dst.at<uchar>(0, 0), 0);
  EXPECT_EQ(dst.at<uchar>(0, 1), 150);
  EXPECT_EQ(dst.at<uchar>(0, 2), 255);

  // 0 takes the minimum and maximum path, 1 the histogram path; both find an empty range and must
  // copy the source. dst still holds a one-channel result, so its type has to change as well.
  for (const float p : {0.f, 1.f}) {
    SCOPED_TRACE(p);
    const cv::Mat zeros(20, 20, CV_8UC3, cv::Scalar::all(0));
    focus.BrightnessAndContrastAuto(zeros, dst, p);
    ASSERT_EQ(dst.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(dst.reshape(1)), 0) << "nearly all pixels 0";
  }

  // Four channels: the colour channels are stretched, the fourth copied.
  const cv::Mat bgra =
      (cv::Mat_<cv::Vec4b>(1, 2) << cv::Vec4b(10, 10, 10, 7), cv::Vec4b(60, 60, 60, 9));
  // Grey values 10 and 60 give a gain of 5.1 and an offset of −51, which maps them to 0 and 255.
  focus.BrightnessAndContrastAuto(bgra, dst, 0);
  EXPECT_EQ(dst.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 7));
  EXPECT_EQ(dst.at<cv::Vec4b>(0, 1), cv::Vec4b(255, 255, 255, 9));

  struct Case {
    cv::Mat src;
    float p;
    const char* text;
  };
  // The clip percentage is asserted before the type, so each case breaks just one condition. The
  // texts are the asserted expressions character by character: rewording a condition in the code
  // means changing them here.
  const Case kCases[] = {
      {cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), 1,
       "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
      {cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), 1,
       "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)"},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), -1, "clipHistPercent >= 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      focus.BrightnessAndContrastAuto(c.src, dst, c.p);
      ADD_FAILURE() << "nothing thrown";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, cv::Error::StsAssert);
      EXPECT_EQ(e.err, c.text);
      EXPECT_EQ(e.func, "BrightnessAndContrastAuto");
    }
  }
}

TEST(HandComputed, RangeContrastAndSharpnessOf3x3) {
  const cv::Mat grey = (cv::Mat_<uchar>(3, 3) << 10, 20, 30, 40, 50, 60, 70, 80, 90);
  EXPECT_EQ(vud::dynamic_range(grey), 80);
  // Mean 50, deviation √(6000 / 9), largest value 90.
  EXPECT_NEAR(vud::contrast_assessment(grey), 2 * std::sqrt(6000.0 / 9) / 90, 1e-12);
  double mean = 0, deviation = 0;
  // Passing true, where contrast_assessment passes false, must make no difference to the mean.
  vud::histogram_calculation(grey, mean, deviation, true);
  EXPECT_NEAR(mean, 50, 1e-12);

  // The box mean with mirrored borders of this linear image: 10 + 10 mx
  // + 30 my, mx and my 2/3, 1, 4/3 by column and row. As 8-bit images the
  // means round: |differences| 27 20 13 / 7 0 7 / 13 20 27.
  EXPECT_NEAR(vud::sharpness_assessment(grey), 134.0 / 9, 1e-12);
  // As doubles: |(20/3) sx + 20 sy| for sx, sy in −1, 0, 1.
  cv::Mat doubles;
  grey.convertTo(doubles, CV_64F);
  EXPECT_NEAR(vud::sharpness_assessment(doubles), 400.0 / 27, 1e-12);
  EXPECT_EQ(vud::dynamic_range(doubles), 80);
}

}  // namespace image_measures_test
