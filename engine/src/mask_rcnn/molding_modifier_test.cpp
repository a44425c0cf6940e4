// The molding stage: geometry of each resize mode, the standardisation with
// its zero padding, and what it refuses; then both input stages in a row.
#include "mask_rcnn/molding_modifier.h"

#include <gtest/gtest.h>

#include <functional>

#include <opencv2/core.hpp>

#include "mask_rcnn/mask_rcnn_test_support.h"
#include "mask_rcnn/mean_std_normalizer.h"

namespace mask_rcnn_molding_test {

using vud::processing::MoldingModifier;
using vud::processing::ResizeMode;
using vud::processing::StageTree;
using Box = cv::Rect_<float>;

// Value 161 everywhere: 1 after (x - 128) / 33, so the window holds 1 and
// the padding of the mean exactly 0. One channel: the geometry does not
// depend on the count.
TEST(MaskRcnnMolding, ModesPlaceAndScaleThePicture) {
  // Sizes are written width first, as cv::Size takes them; `input` is the expected size of the
  // molded matrix, which in Square mode can differ from the target.
  struct Case {
    ResizeMode mode;
    cv::Size target;
    cv::Size picture;
    float scale;
    Box window;
    cv::Size input;
    const char* why;
  };
  using vud::processing::Fit;
  using vud::processing::Square;
  using vud::processing::Stretch;
  // In the third row 640 / 1080 is below 1 and is raised to 1; 1920 then exceeds 640, so the scale
  // becomes 640 / 1920 = 1/3 and the 1080 rows become 360.
  const Case kCases[] = {
      {Fit,
       {640, 640},
       {1280, 720},
       0.5f,
       {0, 140, 640, 360},
       {640, 640},
       "fit: halved, 140 above and below"},
      {Square,
       {1024, 800},
       {400, 300},
       2.56f,
       {0, 128, 1024, 768},
       {1024, 1024},
       "square: 800/300 would make 1067 > 1024, so 1024/400"},
      {Square,
       {640, 640},
       {1920, 1080},
       1.0f / 3,
       {0, 140, 640, 360},
       {640, 640},
       "square: not grown to the shorter side, then fitted"},
      {Fit,
       {640, 640},
       {640, 361},
       1.0f,
       {0, 139, 640, 361},
       {640, 640},
       "odd padding: the extra row at the bottom"},
      {Fit,
       {640, 640},
       {361, 640},
       1.0f,
       {139, 0, 361, 640},
       {640, 640},
       "odd padding: the extra column on the right"},
      {Fit,
       {640, 640},
       {640, 360},
       1.0f,
       {0, 140, 640, 360},
       {640, 640},
       "fit: already the resized size"},
      {Square,
       {640, 640},
       {640, 360},
       1.0f,
       {0, 140, 640, 360},
       {640, 640},
       "square: already the resized size"},
      {Stretch, {64, 48}, {100, 30}, 1.0f, {0, 0, 64, 48}, {64, 48}, "stretch: the whole input"},
      {Stretch, {64, 48}, {64, 48}, 1.0f, {0, 0, 64, 48}, {64, 48}, "stretch: the same size"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StageTree tree;
    tree.put("image@in", cv::Mat(c.picture, CV_32FC1, cv::Scalar::all(161)));
    // The mean and deviation passed here are what make 161 come out as 1: (161 - 128) / 33.
    MoldingModifier(c.target, c.mode, 128.0f, 33.0f)(tree);
    const cv::Mat input = tree.get<cv::Mat>("image@in");
    const Box window = tree.get<Box>("window");
    EXPECT_FLOAT_EQ(tree.get<float>("scale"), c.scale);
    EXPECT_EQ(window, c.window);
    ASSERT_EQ(input.type(), CV_32FC1);
    ASSERT_EQ(input.size(), c.input);
    // The expected windows are whole numbers, so converting to an integer rectangle loses nothing.
    const cv::Rect inside(window);
    cv::Mat error;
    cv::absdiff(input(inside), cv::Scalar::all(1.0), error);
    // The window may deviate slightly because interpolation and division work in float, whereas
    // the padding is compared exactly further down.
    EXPECT_LT(cv::norm(error, cv::NORM_INF), 1e-5);
    // Blanking the window in a copy leaves just the border, so a single non-zero value there is
    // counted. `input` itself stays as the stage wrote it.
    cv::Mat padding = input.clone();
    padding(inside).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(padding.reshape(1)), 0);
  }
}

// Picture and target have the same size, so neither resizing nor padding takes part and each value
// can be followed: the first is (0 - 40) / 8 = -5, the last (220 - 40) / 8 = 22.5. The negative
// ones show that byte input is widened before the subtraction.
TEST(MaskRcnnMolding, StandardisesEveryValueAndKeepsTheChannels) {
  cv::Mat picture(3, 4, CV_8UC1);
  // A freshly allocated matrix has no gaps between rows, so a single index runs through all 12
  // pixels.
  for (int i = 0; i < 12; ++i) picture.data[i] = static_cast<uchar>(i * 20);
  StageTree tree;
  tree.put("image@in", picture);
  MoldingModifier({4, 3}, vud::processing::Fit, 40.0f, 8.0f)(tree);
  const cv::Mat input = tree.get<cv::Mat>("image@in");
  ASSERT_EQ(input.type(), CV_32FC1);
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(input.ptr<float>()[i], (i * 20 - 40.0f) / 8.0f);
  // With nothing to resize the stage could end up working on the caller's pixels; the result must
  // lie in a buffer of its own.
  EXPECT_NE(input.data, picture.data);
}

TEST(MaskRcnnMolding, RefusalsWriteNothing) {
  const cv::Mat picture(4, 4, CV_32FC3, cv::Scalar::all(1));
  struct Case {
    std::function<void(StageTree&)> fill;
    ResizeMode mode;
    std::string message;
    const char* why;
  };
  // Mode 7 gets past the tree and fails in the switch; the other two rows fail while "image@in" is
  // being read. The enum has int as its underlying type, so 7 is a value it can hold.
  const Case kCases[] = {
      {[&](StageTree& t) { t.put("image@in", picture); }, static_cast<ResizeMode>(7),
       "Unknown resize _resizeMode", "mode 7"},
      {[](StageTree&) {}, vud::processing::Fit, "No such node (image@in)", "no input"},
      {[](StageTree& t) { t.put("image@in", std::string("x")); }, vud::processing::Fit,
       "conversion of data to type", "not a matrix"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StageTree tree;
    c.fill(tree);
    const std::string text = mask_rcnn_testing::runtimeError([&] {
      MoldingModifier({8, 8}, c.mode, 0.0f, 1.0f)(tree);
    });
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    // These entries are written after the last point that can throw, so a refusal must leave both
    // absent.
    EXPECT_FALSE(tree.get_child_optional("window"));
    EXPECT_FALSE(tree.get_child_optional("scale"));
  }
  // "image@in" is input and output at once, so its absence cannot show that nothing was written.
  // The same data pointer afterwards proves that the entry was not replaced.
  StageTree tree;
  tree.put("image@in", picture);
  EXPECT_THROW(MoldingModifier({8, 8}, static_cast<ResizeMode>(7), 0, 1)(tree), std::runtime_error);
  EXPECT_EQ(tree.get<cv::Mat>("image@in").data, picture.data);
}

// The normaliser maps the picture to mean 128 and deviation 33, and molding with the same two
// constants undoes that, leaving mean 0 and deviation 1 before the effect of resizing.
TEST(MaskRcnnMolding, AfterTheNormaliserTheInputIsTheStandardisedPictureAndZeroPadding) {
  cv::Mat picture(72, 128, CV_8UC3);
  cv::RNG(7).fill(picture, cv::RNG::UNIFORM, 0, 256);
  StageTree tree;
  tree.put("image", picture);
  vud::processing::MeanStdNormalizer normalizer(true);
  normalizer(tree);
  MoldingModifier({64, 64}, vud::processing::Fit,
                  vud::processing::MeanStdNormalizer::RENORMALIZATION_MEAN,
                  vud::processing::MeanStdNormalizer::RENORMALIZATION_STD)(tree);
  const cv::Mat input = tree.get<cv::Mat>("image@in");
  ASSERT_EQ(input.type(), CV_32FC3);
  ASSERT_EQ(input.size(), cv::Size(64, 64));
  // 128 x 72 is halved to 64 x 36, and (64 - 36) / 2 = 14 rows remain above and below.
  EXPECT_EQ(tree.get<Box>("window"), Box(0, 14, 64, 36));
  // Halving averages pixels, so the deviation shrinks; the mean stays 0.
  cv::Scalar mean, deviation;
  cv::meanStdDev(input(cv::Rect(0, 14, 64, 36)), mean, deviation);
  EXPECT_NEAR(mean[0], 0.0, 0.05);
  // Averaging four independent pixels halves the deviation of the noise to about 0.5, well over
  // this bound.
  EXPECT_GT(deviation[0], 0.3);
  EXPECT_EQ(cv::countNonZero(input(cv::Rect(0, 0, 64, 14)).reshape(1)), 0);
  // The lower border starts at row 14 + 36 = 50.
  EXPECT_EQ(cv::countNonZero(input(cv::Rect(0, 50, 64, 14)).reshape(1)), 0);
}

}  // namespace mask_rcnn_molding_test
