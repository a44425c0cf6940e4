// The motion mask on generated pictures (exact pixel rules) and on
// vtest.avi of opencv-doc (people walking before a still background).
#include "facetrackerscommon/movement.h"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "vud/testing/test_models.h"

namespace movement_test {

using facetrackerscommon::Movement;

imaget::ImageT::Ptr grey(int level, int cols = 640, int rows = 480) {
  return imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(level)), false,
                                     true);
}

imaget::ImageT::Ptr withBlock(int level, const cv::Rect& block, int block_level) {
  cv::Mat m(480, 640, CV_8UC3, cv::Scalar::all(level));
  m(block).setTo(cv::Scalar::all(block_level));
  return imaget::ImageT::makeFromMat(m, false, true);
}

TEST(FaceTrackersCommonMovement, EmptyMaskWithoutAReference) {
  Movement movement;
  const cv::Size face(40, 40);
  // A negative threshold leaves the reference alone: the next call still
  // starts one.
  EXPECT_TRUE(movement.getMask(grey(100), face, -1).empty());
  EXPECT_TRUE(movement.getMask(grey(100), face, 8).empty());
  // Scale 10 / 40: the mask of 640 × 480 is 160 × 120.
  const cv::Mat_<unsigned char> still = movement.getMask(grey(100), face, 8);
  EXPECT_EQ(still.size(), cv::Size(160, 120));
  EXPECT_EQ(cv::countNonZero(still), 0);
  // Another size starts a new reference.
  EXPECT_TRUE(movement.getMask(grey(100, 320, 240), face, 8).empty());
  EXPECT_EQ(movement.getMask(grey(100, 320, 240), face, 8).size(), cv::Size(80, 60));
  // Faces smaller than 10 pixels keep the full resolution.
  Movement full;
  full.getMask(grey(100), cv::Size(8, 8), 8);
  EXPECT_EQ(full.getMask(grey(100), cv::Size(8, 8), 8).size(), cv::Size(640, 480));

  EXPECT_EQ(vud::testing::rassertOf([&] { movement.getMask(nullptr, face, 8); }),
            std::make_pair(0x06e351acu, std::string("Assertion failed, error code: 0x06e351ac.")));
}

TEST(FaceTrackersCommonMovement, MarksChangesBeyondTheThresholdAndTakesThemOver) {
  Movement movement;
  const cv::Size face(40, 40);
  const cv::Rect block(200, 120, 80, 80);  // 50..70 × 30..50 in the mask
  const cv::Rect in_mask(50, 30, 20, 20);
  movement.getMask(grey(100), face, 8);
  struct Step {
    int block_level;
    int marked;  // mask pixels set inside the block
    const char* why;
  };
  const Step kSteps[] = {
      {108, 0, "a change of exactly the threshold is no motion"},
      {109, 400, "the reference kept 100, so 109 moved"},
      {109, 0, "the moved pixels took over 109"},
      {101, 0, "down by exactly the threshold again"},
      {100, 400, "down by 9 from the reference"},
      {100, 0, "and now the reference is 100"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.why);
    const cv::Mat_<unsigned char> mask =
        movement.getMask(withBlock(100, block, s.block_level), face, 8);
    ASSERT_EQ(mask.size(), cv::Size(160, 120));
    EXPECT_EQ(cv::countNonZero(mask(in_mask)), s.marked);
    EXPECT_EQ(cv::countNonZero(mask), s.marked) << "only the block moves";
    double top = 0;
    cv::minMaxLoc(mask, nullptr, &top);
    EXPECT_LE(top, 1);
  }
}

TEST(FaceTrackersCommonMovement, WalkingPeopleOfARealVideo) {
  cv::VideoCapture video(std::string(VUD_OPENCV_SAMPLES) + "/vtest.avi");
  ASSERT_TRUE(video.isOpened()) << "vtest.avi of opencv-doc (scripts/setup.sh)";
  cv::Mat first;
  cv::Mat second;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(video.read(first));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(video.read(second));
  const auto a = imaget::ImageT::makeFromMat(first, false, true);
  const auto b = imaget::ImageT::makeFromMat(second, false, true);

  Movement movement;
  const cv::Size face(40, 40);
  ASSERT_TRUE(movement.getMask(a, face, 8).empty());
  const cv::Mat_<unsigned char> repeated = movement.getMask(a, face, 8);
  EXPECT_EQ(repeated.size(), cv::Size((first.cols + 3) / 4, (first.rows + 3) / 4));
  EXPECT_EQ(cv::countNonZero(repeated), 0);

  // The people moved; the street did not. The mask agrees with the
  // full-resolution difference where that is clear.
  const cv::Mat_<unsigned char> moved = movement.getMask(b, face, 8);
  const int marked = cv::countNonZero(moved);
  EXPECT_GT(marked, 50);
  EXPECT_LT(marked, static_cast<int>(moved.total() / 10));
  cv::Mat ga;
  cv::Mat gb;
  cv::Mat diff;
  cv::cvtColor(first, ga, cv::COLOR_BGR2GRAY);
  cv::cvtColor(second, gb, cv::COLOR_BGR2GRAY);
  cv::absdiff(ga, gb, diff);
  // The engine's grey conversion may round otherwise than OpenCV's.
  constexpr int kGreyRounding = 6;
  int agree = 0;
  for (int y = 0; y < moved.rows; ++y)
    for (int x = 0; x < moved.cols; ++x)
      if (moved(y, x)) agree += diff.at<unsigned char>(y * 4, x * 4) > kGreyRounding;
  EXPECT_EQ(agree, marked) << "every marked pixel changed at its sample point";
}

}  // namespace movement_test
