// The eye-aligned runner on generated networks: probe networks hand back the
// crop a pass fed them, constant ones show the order in which the passes'
// vectors are joined.
#include "recognizer/eye_crop_runner.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "extraction_test.h"
#include "image/image_t.h"
#include "preprocessing/preprocessor.h"

namespace deze::facerec::cnnrimpl::crop_by_eyes {
namespace {

using engine_testing::assertionText;
using engine_testing::eyePass;
using engine_testing::rassertOf;
using engine_testing::valuesOf;
using vud::fitter::VudKeyPoints;

constexpr float kPixelScale = 0.003921569f;

CnnRunner runnerOf(std::vector<SingleCnnRunner> passes) {
  CnnRunner r;
  r.cnns = std::move(passes);
  return r;
}

// A picture whose every pixel tells its place, with a white and a black
// patch: the crop's values cover 0 and 255.
cv::Mat gradient() {
  cv::Mat picture(360, 480, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(uchar((x * 3) % 256), uchar((y * 5) % 256), uchar((x + y) % 256));
    }
  }
  picture(cv::Rect(200, 160, 40, 40)).setTo(cv::Scalar::all(255));
  picture(cv::Rect(250, 160, 40, 40)).setTo(cv::Scalar::all(0));
  return picture;
}

const cv::Point2f kLeft(205, 150), kRight(265, 154);

std::shared_ptr<imaget::ImageT> imageOf(const cv::Mat& picture) {
  return imaget::ImageT::makeFromMat(picture, false, true);
}

class EyeCropRunnerTest : public ::testing::Test {
 protected:
  const cv::Mat picture_ = gradient();
  const VudKeyPoints eyes_ = vud::fitter::constructEyesKeyPoints(kLeft, kRight);
  vud::cnn::FloatsAllocator pool_;
};

TEST_F(EyeCropRunnerTest, OnePassFeedsTheScaledGreyCropAndGivesTheNetworksVector) {
  const CnnRunner r = runnerOf({eyePass<SetA>("probe_runner_gray200", 200 * 200)});
  EXPECT_EQ(r.output_size(), (vud::cnn::Size{40000, 1, 1}));
  vud::cnn::Data out;
  r.run(imageOf(picture_), eyes_, out, &pool_);
  ASSERT_EQ(out.size(), (vud::cnn::Size{40000, 1, 1}));

  const cv::Mat crop = vud::preprocessors::PreprocessorSimple::preprocess_static(
      imageOf(picture_), cv::Point2d(kLeft), cv::Point2d(kRight), cv::Size(200, 200), {65, 65},
      {135, 65}, true, true);
  ASSERT_EQ(crop.type(), CV_8UC1);
  const std::vector<float> v = valuesOf(out);
  bool white = false, black = false;
  for (int row = 0; row < 200; ++row) {
    for (int col = 0; col < 200; ++col) {
      const uchar pixel = crop.at<uchar>(row, col);
      const float value = v[static_cast<size_t>(row * 200 + col)];
      ASSERT_EQ(value, static_cast<float>(pixel) * kPixelScale) << row << "," << col;
      if (pixel == 255) {
        white = true;
        EXPECT_EQ(value, 1.f);
      }
      if (pixel == 0) {
        black = true;
        EXPECT_EQ(value, 0.f);
      }
    }
  }
  EXPECT_TRUE(white && black) << "the patches reach the crop";
}

TEST_F(EyeCropRunnerTest, SixPassesJoinTheirVectorsInPassOrder) {
  CnnRunner r;
  r.push_back(runnerOf({eyePass<SetA>("eye_const0", 3)}));
  r.push_back(runnerOf({eyePass<SetB>("eye_const1", 4)}));
  r.push_back(runnerOf({eyePass<SetC>("eye_const2", 5), eyePass<SetD>("eye_const2", 5)}));
  r.push_back(runnerOf({eyePass<SetE>("eye_const3", 6)}));
  r.push_back(runnerOf({eyePass<SetF>("eye_const4", 7)}));
  ASSERT_EQ(r.cnns.size(), 6u);
  EXPECT_EQ(r.output_size(), (vud::cnn::Size{30, 1, 1}));

  std::vector<float> want;
  for (const auto& [value, count] :
       {std::pair<float, int>{0, 3}, {1, 4}, {2, 5}, {2, 5}, {3, 6}, {4, 7}}) {
    want.insert(want.end(), static_cast<size_t>(count), value);
  }
  vud::cnn::Data out;
  r.run(imageOf(picture_), eyes_, out, &pool_);
  EXPECT_EQ(out.size(), (vud::cnn::Size{30, 1, 1}));
  EXPECT_EQ(valuesOf(out), want);
}

TEST_F(EyeCropRunnerTest, TheMirroredPassIsTheExactMirrorOfThePlainOne) {
  SingleCnnRunner mirrored = eyePass<SetD>("probe_runner_gray200", 40000);
  SingleCnnRunner plain = mirrored;
  plain.flip = false;
  ASSERT_TRUE(mirrored.flip);
  vud::cnn::Data a, b;
  mirrored.run(imageOf(picture_), eyes_, a, &pool_);
  plain.run(imageOf(picture_), eyes_, b, &pool_);
  const std::vector<float> m = valuesOf(a), p = valuesOf(b);
  ASSERT_EQ(m.size(), 40000u);
  for (size_t row = 0; row < 200; ++row) {
    for (size_t col = 0; col < 200; ++col) {
      ASSERT_EQ(m[row * 200 + col], p[row * 200 + 199 - col]) << row << "," << col;
    }
  }
  EXPECT_NE(m, p);
}

// Part 4's eyes lie above its crop: the window shows the region below them,
// and black where it passes the picture's bottom edge.
TEST_F(EyeCropRunnerTest, AWindowLeavingThePictureIsBlack) {
  ASSERT_LT(SetF::first_eye_y, 0.f);
  const cv::Mat white(150, 400, CV_8UC3, cv::Scalar::all(255));
  const VudKeyPoints eyes = vud::fitter::constructEyesKeyPoints({180, 100}, {220, 100});
  vud::cnn::Data out;
  eyePass<SetF>("probe_runner_gray200", 40000).run(imageOf(white), eyes, out, &pool_);
  const std::vector<float> v = valuesOf(out);
  // The window spans rows 118 to 170 of the picture, columns 174 to 226.
  for (size_t col = 0; col < 200; ++col) {
    EXPECT_EQ(v[col], 1.f) << "first row, column " << col;
    EXPECT_EQ(v[199 * 200 + col], 0.f) << "last row, column " << col;
  }
}

TEST_F(EyeCropRunnerTest, AnEmptyRunnerRunsNothingAndIsNeverAppended) {
  const CnnRunner empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.output_size(), (vud::cnn::Size{0, 1, 1}));
  vud::cnn::Data out;
  auto error = rassertOf([&] { empty.run(imageOf(picture_), eyes_, out, &pool_); });
  EXPECT_EQ(error.first, 0xed674866u);
  EXPECT_EQ(error.second, assertionText("cnns.size() > 0", 0xed674866));
  EXPECT_EQ(out.ptr(), nullptr) << "nothing written";

  CnnRunner target = runnerOf({eyePass<SetA>("eye_const0", 3)});
  error = rassertOf([&] { target.push_back(empty); });
  EXPECT_EQ(error.first, 0x191e446eu);
  EXPECT_EQ(error.second, assertionText("a.cnns.size() > 0", 0x191e446e));
  EXPECT_EQ(target.cnns.size(), 1u);
  EXPECT_EQ(target.output_size(), (vud::cnn::Size{3, 1, 1}));
}

TEST_F(EyeCropRunnerTest, TheNetworksOutputIsChecked) {
  struct Case {
    std::string network;
    int32_t output_size;
    uint32_t code;
    std::string expression;
    const char* why;
  };
  const Case cases[] = {
      {"recognizer/zoo/kZooGrey200Rows2", 1, 0x51ed55a0, "output.size().rows == 1",
       "an output of (1, 2, 1)"},
      {"eye_const0", 4, 0xb48efe0a, "output.size().channels == (size_t) output_size",
       "3 channels where 4 are expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const CnnRunner r = runnerOf({eyePass<SetA>(c.network, c.output_size)});
    vud::cnn::Data out;
    const auto error = rassertOf([&] { r.run(imageOf(picture_), eyes_, out, &pool_); });
    EXPECT_EQ(error.first, c.code);
    EXPECT_EQ(error.second, assertionText(c.expression, c.code));
  }
}

// With no image at all, a crop would fail on the image: the key-point
// lookup fails first.
TEST_F(EyeCropRunnerTest, AMissingEyeFailsBeforeAnyCrop) {
  const CnnRunner r = runnerOf({eyePass<SetA>("probe_runner_gray200", 40000)});
  for (const int eye : {VudKeyPoints::FF_LEFT_EYE, VudKeyPoints::FF_RIGHT_EYE}) {
    SCOPED_TRACE(eye);
    VudKeyPoints kp = eyes_;
    kp.feature2index[static_cast<size_t>(eye)] = -1;
    vud::cnn::Data out;
    const auto error = rassertOf([&] { r.run(nullptr, kp, out, &pool_); });
    EXPECT_EQ(error.first, 0xf8e44365u);
    EXPECT_EQ(error.second, assertionText("index >= 0", 0xf8e44365));
  }
}

}  // namespace
}  // namespace deze::facerec::cnnrimpl::crop_by_eyes
