// The normaliser: the grey standardised picture it leaves for the molding
// stage, its 16-bit path, uniform pictures and what it refuses.
#include "mask_rcnn/mean_std_normalizer.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mask_rcnn/mask_rcnn_test_support.h"

namespace mask_rcnn_normalizer_test {

using vud::processing::MeanStdNormalizer;
using vud::processing::StageTree;

// Runs the stage on a fresh tree, so a result cannot stem from an earlier call.
cv::Mat normalized(MeanStdNormalizer& normalizer, const cv::Mat& image) {
  StageTree tree;
  tree.put("image", image);
  normalizer(tree);
  return tree.get<cv::Mat>("image@in");
}

// The seed is fixed, so two calls with the same type give equal pictures. The upper bound of 256
// is exclusive, which lets all byte values occur.
cv::Mat randomPicture(int type) {
  cv::Mat picture(48, 64, type);
  cv::RNG random(105);
  random.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

TEST(MaskRcnnNormalizer, PerSampleGreyIsCentredOn128WithSpread33InThreeChannels) {
  MeanStdNormalizer normalizer(true);
  const cv::Mat grey = randomPicture(CV_8UC1);
  const cv::Mat result = normalized(normalizer, grey);
  ASSERT_EQ(result.type(), CV_32FC3);
  ASSERT_EQ(result.size(), grey.size());
  std::vector<cv::Mat> channels;
  cv::split(result, channels);
  // The largest difference between channels must be exactly 0, since one table entry is written to
  // all three.
  EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0.0);
  cv::Scalar mean, deviation;
  cv::meanStdDev(channels[0], mean, deviation);
  // The small tolerance covers the rounding of the float table; mean and deviation themselves are
  // computed in double.
  EXPECT_NEAR(mean[0], 128.0, 1e-3);
  EXPECT_NEAR(deviation[0], 33.0, 1e-3);

  // A colour picture is made grey first.
  cv::Mat colour = randomPicture(CV_8UC3), colour_grey;
  cv::cvtColor(colour, colour_grey, cv::COLOR_BGR2GRAY);
  // Converting to grey beforehand must give the very same floats, because the stage applies the
  // same BGR2GRAY conversion before it takes its statistics.
  EXPECT_EQ(
      cv::norm(normalized(normalizer, colour), normalized(normalizer, colour_grey), cv::NORM_INF),
      0.0);
}

TEST(MaskRcnnNormalizer, SetMeanAndDeviationStandardise) {
  MeanStdNormalizer normalizer(false);
  normalizer.setMeanStd(100.0f, 20.0f);
  // 140 lies two deviations of 20 above 100, so each channel becomes 2 * 33 + 128 = 194. These
  // numbers are exact in float, which allows the comparison without a tolerance.
  const cv::Mat picture(2, 3, CV_8UC1, cv::Scalar(140));
  const cv::Mat result = normalized(normalizer, picture);
  ASSERT_EQ(result.type(), CV_32FC3);
  for (int r = 0; r < result.rows; ++r)
    for (int c = 0; c < result.cols; ++c)
      EXPECT_EQ(result.at<cv::Vec3f>(r, c), cv::Vec3f::all(2.0f * 33 + 128));
}

TEST(MaskRcnnNormalizer, SetMeanStdInPerSampleModeThrowsAndChangesNothing) {
  MeanStdNormalizer normalizer(true);
  try {
    normalizer.setMeanStd(5.0f, 7.0f);
    // FAIL returns from the test instead of throwing, so a missing exception cannot end up in the
    // handler below.
    FAIL() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "You can't set mean, std for 'per_sample' normalization mode!");
  }
  // The mode is checked before either field is assigned, so both keep their defaults.
  EXPECT_EQ(normalizer.mean, 0.0f);
  EXPECT_EQ(normalizer.std, 1.0f);
}

TEST(MaskRcnnNormalizer, SixteenBitsAreScaledClampedStandardisedAndRounded) {
  // With mean 127.5 and deviation 33 the standardisation adds 0.5, which
  // the path takes off again: the output is the scaled, clamped input.
  // With deviation 99 it divides by 3 around 1.5 and shows the first
  // clamp: (255 - 1.5) / 3 + 128 - 0.5 = 212.
  struct Case {
    float mean, std;
    uint16_t value;
    uint8_t out;
    const char* why;
  };
  // The fourth row from the end, traced: 2000 / 8 = 250, (250 - 1.5) / 99 * 33 = 82.83, plus 128
  // and minus 0.5 gives 210.33, stored as 210.
  const Case kCases[] = {
      {127.5f, 33, 800, 100, "800 / 8 = 100"},
      {127.5f, 33, 808, 101, "808 / 8 = 101"},
      {127.5f, 33, 4000, 255, "500 clamps to 255"},
      {127.5f, 33, 0, 0, "0 stays 0"},
      {1.5f, 99, 2000, 210, "250: (248.5 / 3 + 127.5) rounds to 210"},
      {1.5f, 99, 2040, 212, "255 exactly"},
      {1.5f, 99, 4000, 212, "above 2040 counts as 2040"},
      {1.5f, 99, 65535, 212, "the largest value too"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    MeanStdNormalizer normalizer(false);
    normalizer.setMeanStd(c.mean, c.std);
    // The picture is uniform, so one pixel stands for the whole; the comparison with the direct
    // call below covers the rest.
    const cv::Mat result = normalized(normalizer, cv::Mat(3, 2, CV_16UC1, cv::Scalar(c.value)));
    ASSERT_EQ(result.type(), CV_8UC3);
    EXPECT_EQ(result.at<cv::Vec3b>(1, 1), cv::Vec3b::all(c.out));
    // The stage and a direct call of the 16-bit method must agree, as the stage adds nothing to
    // that path.
    cv::Mat direct;
    normalizer.normalize_16UC1_image(cv::Mat(3, 2, CV_16UC1, cv::Scalar(c.value)), direct);
    EXPECT_EQ(cv::norm(direct, result, cv::NORM_INF), 0.0);
  }
}

// With the deviation counted as 1, a uniform picture gives (v - v) / 1 * 33 + 128 = 128. On the
// 16-bit path the 0.5 taken off leaves 127.5, which rounds back up to 128.
TEST(MaskRcnnNormalizer, UniformPicturesBecome128WithoutNaN) {
  struct Case {
    int type;
    double value;
    const char* why;
  };
  const Case kCases[] = {
      {CV_8UC1, 0, "a black frame"},
      {CV_8UC3, 128, "a grey colour frame"},
      {CV_8UC1, 255, "a white frame"},
      {CV_16UC1, 0, "a black 16-bit frame"},
      {CV_16UC1, 3000, "a bright 16-bit frame"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    MeanStdNormalizer normalizer(true);
    const cv::Mat result = normalized(normalizer, cv::Mat(4, 5, c.type, cv::Scalar::all(c.value)));
    // The two paths return different element types; a float copy lets the same checks serve both.
    cv::Mat real;
    result.convertTo(real, CV_32F);
    EXPECT_TRUE(cv::checkRange(real));
    double low, high;
    // minMaxLoc accepts one channel, so the three are laid out side by side. Equal extremes of 128
    // prove that no pixel differs.
    cv::minMaxLoc(real.reshape(1), &low, &high);
    EXPECT_EQ(low, 128.0);
    EXPECT_EQ(high, 128.0);
  }
}

TEST(MaskRcnnNormalizer, RefusesOtherPicturesAndMissingOnesWritingNothing) {
  MeanStdNormalizer normalizer(true);
  const std::string types =
      "MeanStdNormalizer works only with CV_16UC1 or CV_8UC3 or CV_8UC1 types";
  struct Case {
    std::function<void(StageTree&)> fill;
    std::string message;
    const char* why;
  };
  // The first three rows hold a matrix and fail the stage's own type check; the last two fail
  // inside the tree's get, before any pixel is looked at.
  const Case kCases[] = {
      {[](StageTree& t) { t.put("image", cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(1))); }, types,
       "four channels"},
      {[](StageTree& t) { t.put("image", cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(1))); }, types,
       "two channels"},
      {[](StageTree& t) { t.put("image", cv::Mat(4, 4, CV_32FC1, cv::Scalar::all(1))); }, types,
       "floats"},
      {[](StageTree&) {}, "No such node (image)", "no picture"},
      {[](StageTree& t) { t.put("image", 5); }, "conversion of data to type", "not a matrix"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StageTree tree;
    c.fill(tree);
    const std::string text = mask_rcnn_testing::runtimeError([&] { normalizer(tree); });
    // Finding the message at position 0 is a prefix test, since the tree's errors go on with
    // further detail. If nothing is thrown the text is empty and the test fails.
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    EXPECT_FALSE(tree.get_child_optional("image@in"));
  }
}

}  // namespace mask_rcnn_normalizer_test
