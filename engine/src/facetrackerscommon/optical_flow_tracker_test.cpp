// The optical-flow eye-point tracker on astronaut.png and OpenCV's
// basketball pair (VUD_OPENCV_SAMPLES).
#include "facetrackerscommon/optical_flow_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace optical_flow_tracker_test {

using facetrackerscommon::cvOpticalFlowTracker;
using vud::fitter::VudKeyPoints;

// The clone gives the image its own continuous pixels. A view such as the 50 × 50 cut of the
// astronaut used below would otherwise share rows with its parent.
imaget::ImageT::Ptr imageOf(const cv::Mat& mat) {
  return imaget::ImageT::makeFromMat(mat.clone(), false, true);
}

// warpAffine takes the matrix as the forward map, so what was at (x, y) ends up at (x + dx, y +
// dy). The replicated border fills the uncovered strip without a hard dark edge that could itself
// act as a feature.
cv::Mat shifted(const cv::Mat& image, float dx, float dy) {
  cv::Mat out;
  cv::warpAffine(image, out, cv::Matx23f(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  return out;
}

class OpticalFlowTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    astronaut_ = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty()) << "no astronaut.png: run scripts/setup.sh";
  }

  // The astronaut's face box and eye centres.
  const cv::RotatedRect face_{{224, 118}, {110, 110}, 0};
  const VudKeyPoints eyes_ = vud::fitter::constructEyesKeyPoints({203, 101}, {246, 103});
  const cvOpticalFlowTracker tracker_;
  cv::Mat astronaut_;
};

TEST_F(OpticalFlowTracker, FollowsAShift) {
  const auto previous = imageOf(astronaut_);
  // Two equal frames have to give exactly zero, hence the exact comparison. The moved frame gets a
  // tolerance of half a pixel because its flow is an estimate.
  EXPECT_EQ(tracker_.track(previous, face_, eyes_, imageOf(astronaut_), 7), cv::Point2f(0, 0));
  const cv::Point2f shift =
      tracker_.track(previous, face_, eyes_, imageOf(shifted(astronaut_, 5, 3)), 7);
  EXPECT_NEAR(shift.x, 5, 0.5);
  EXPECT_NEAR(shift.y, 3, 0.5);
}

TEST_F(OpticalFlowTracker, IsTheMeanFlowOfTheEyeCornersOnTheCrop) {
  const std::string folder = VUD_OPENCV_SAMPLES;
  const cv::Mat first = cv::imread(folder + "/basketball1.png", cv::IMREAD_COLOR);
  const cv::Mat second = cv::imread(folder + "/basketball2.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(first.empty() || second.empty()) << "no OpenCV samples: run scripts/setup.sh";
  // A 101 × 80 box: face size 101, crop side 202, zoom 200 / 202.
  const cv::Rect box(280, 150, 101, 80);
  // boundingRect rounds outwards and counts both ends: x runs from 280 to 380 and y from 150 to
  // 229, which makes 101 × 80 out of a 100 × 79 rectangle.
  const cv::RotatedRect rect(cv::Point2f(330, 189.5f), cv::Size2f(100, 79), 0);
  ASSERT_EQ(rect.boundingRect(), box);
  const VudKeyPoints eyes = vud::fitter::constructEyesKeyPoints({310, 180}, {350, 182});

  // The reference, step by step with OpenCV.
  std::vector<cv::Point2f> corners;
  // The corners of both eyes go into one list, so the mean below weighs corners, not eyes: an eye
  // with more followed corners counts for more.
  for (const cv::Point2f eye : {cv::Point2f(310, 180), cv::Point2f(350, 182)}) {
    const auto found = tracker_.getEyeKeypoints(first, eye, 101);
    corners.insert(corners.end(), found.begin(), found.end());
  }
  ASSERT_FALSE(corners.empty());
  const float zoom = 200.0f / 202;
  // The crop is centred on the box and its origin cut to whole pixels: 280 + 50.5 - 101 = 229.5
  // becomes 229, and 150 + 40 - 101 gives 89. The matrix then takes (229, 89) to (0, 0) and x =
  // 431 to 200.
  const int ox = static_cast<int>(280 + 101 / 2.0f - 101);
  const int oy = static_cast<int>(150 + 80 / 2.0f - 101);
  const cv::Matx23f m(zoom, 0, -ox * zoom, 0, zoom, -oy * zoom);
  cv::Mat a, b;
  // Both frames go through the same matrix, so a difference between the crops is motion in the
  // scene and not motion of the crop.
  cv::warpAffine(first, a, m, {200, 200}, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::warpAffine(second, b, m, {200, 200}, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  std::vector<cv::Point2f> in_crop, out_crop;
  for (const auto& p : corners)
    in_crop.emplace_back(m(0, 0) * p.x + m(0, 2), m(1, 1) * p.y + m(1, 2));
  std::vector<unsigned char> status;
  std::vector<float> err;
  // The search stops after 30 iterations or once a step falls below 0.01. Points whose smallest
  // eigenvalue lies under 1e-4 come back with status 0.
  cv::calcOpticalFlowPyrLK(a, b, in_crop, out_crop, status, err, {21, 21}, 3,
                           {cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01},
                           cv::OPTFLOW_LK_GET_MIN_EIGENVALS, 1e-4);
  cv::Point2f sum(0, 0);
  int n = 0;
  for (size_t i = 0; i < status.size(); ++i) {
    // A lost corner has no usable end point and must not enter the mean. Dividing by the zoom
    // turns crop pixels back into image pixels: a flow of 2 in the crop is 2.02 in the image.
    if (!status[i]) continue;
    sum += (out_crop[i] - in_crop[i]) / zoom;
    ++n;
  }
  // With no followed corner the division by n would be one by zero, and the comparison would say
  // nothing.
  ASSERT_GT(n, 0);
  const cv::Point2f shift = tracker_.track(imageOf(first), rect, eyes, imageOf(second), 0);
  EXPECT_NEAR(shift.x, sum.x / n, 1e-3);
  EXPECT_NEAR(shift.y, sum.y / n, 1e-3);
}

TEST_F(OpticalFlowTracker, SentinelAnswers) {
  const auto previous = imageOf(astronaut_);
  // No eye feature: the new image is never read.
  VudKeyPoints noses = eyes_;
  for (auto& p : noses.points) p.feature = VudKeyPoints::FF_NOSE;
  EXPECT_EQ(tracker_.track(previous, face_, noses, nullptr, 0), cv::Point2f(0, 0));
  // An empty set of points gets the same answer as a set without eye features.
  EXPECT_EQ(tracker_.track(previous, face_, VudKeyPoints(), nullptr, 0), cv::Point2f(0, 0));

  // The face box far from its eyes: the eye corners lie outside the crop
  // and none can be followed.
  const cv::RotatedRect elsewhere({450, 450}, {100, 100}, 0);
  // Corners were found here but all of them were lost, which is told apart from "nothing to
  // follow" by (10000, 10000) instead of (0, 0). By the crop rule of the test above, the crop
  // covers about 349 to 551 on both axes, while the eyes lie near (203, 101) and (246, 103).
  EXPECT_EQ(tracker_.track(previous, elsewhere, eyes_, previous, 0), cv::Point2f(10000, 10000));

  // A face larger than the image: the eye patches do not fit.
  const auto small = imageOf(astronaut_(cv::Rect(180, 80, 50, 50)));
  const cv::RotatedRect huge({25, 25}, {400, 400}, 0);
  // Without patches there are no corners to start from, so the answer is zero and not the one for
  // lost corners.
  EXPECT_EQ(tracker_.track(small, huge, vud::fitter::constructEyesKeyPoints({20, 20}, {30, 20}),
                           small, 0),
            cv::Point2f(0, 0));
  EXPECT_TRUE(tracker_.getEyeKeypoints(astronaut_, {100, 100}, 0).empty()) << "patch side 0";
}

TEST_F(OpticalFlowTracker, EyePatchesAreClampedIntoTheImage) {
  cv::Mat noise(60, 80, CV_8UC3);
  // Noise puts corners into every patch, and the fixed seed makes them the same in each run.
  cv::RNG(9).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const float face_size = 100;  // patch side 15
  const int side = 15;
  // The corners of the patch at (x0, y0), as the tracker's steps make them.
  const auto expected = [&](int x0, int y0) {
    cv::Mat patch;
    cv::resize(noise(cv::Rect(x0, y0, side, side)), patch, {40, 40}, 0, 0, cv::INTER_LINEAR);
    std::vector<cv::KeyPoint> kp;
    cv::FastFeatureDetector::create(1, true, cv::FastFeatureDetector::TYPE_9_16)->detect(patch, kp);
    // The strongest corners come first. The order matters twice: the cut to five keeps the front
    // of the list, and the test compares the two lists index by index.
    std::sort(kp.begin(), kp.end(),
              [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    kp.resize(std::min<size_t>(kp.size(), 5));
    std::vector<cv::Point2f> points;
    const float s = 40.0f / side;
    // Corners are found on the patch enlarged to 40 × 40 and taken back to the image: with s = 40
    // / 15, a corner at 20 lies 7.5 pixels from the patch origin.
    for (const auto& k : kp) points.emplace_back(k.pt.x / s + x0, k.pt.y / s + y0);
    return points;
  };
  struct Case {
    cv::Point2f centre;
    int x0, y0;
    const char* why;
  };
  // Away from the edges the origin is the centre less half a side, cut to a whole number: 30 - 7.5
  // gives 22 and 40 - 7.5 gives 32. At the far edges it stops at 80 - 15 - 1 = 64 and 60 - 15 - 1
  // = 44, one pixel before the last origin that would fit.
  const Case kCases[] = {
      {{0, 30}, 0, 22, "left edge"},
      {{79, 30}, 80 - side - 1, 22, "right edge: cols - B - 1"},
      {{40, 0}, 32, 0, "top edge"},
      {{40, 59}, 32, 60 - side - 1, "bottom edge: rows - B - 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto found = tracker_.getEyeKeypoints(noise, c.centre, face_size);
    const auto want = expected(c.x0, c.y0);
    // Two empty lists would agree without testing anything.
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(found.size(), want.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].x, want[i].x, 1e-3);
      EXPECT_NEAR(found[i].y, want[i].y, 1e-3);
    }
  }
}

TEST(OpticalFlowMatrices, FillAndProject) {
  const cv::Mat m = (cv::Mat_<float>(2, 3) << 0.9f, -0.2f, 13, 0.3f, 1.1f, -7);
  const cv::Mat m3 = facetrackerscommon::fill_matrix(m);
  ASSERT_EQ(m3.type(), CV_64F);
  // The added row 0, 0, 1 makes the 2 × 3 matrix square, which the projection back needs for its
  // inverse.
  EXPECT_EQ(cv::norm(m3.row(2), cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 1))), 0);
  for (const cv::Point2f p : {cv::Point2f(0, 0), cv::Point2f(12.5f, -3), cv::Point2f(300, 200)}) {
    // The last argument selects the inverse map. For example (300, 200) goes to (243, 303) and has
    // to come back to (300, 200).
    const cv::Point2f there = facetrackerscommon::ProjectPoint(p, m3, false);
    EXPECT_NEAR(there.x, 0.9f * p.x - 0.2f * p.y + 13, 1e-3);
    const cv::Point2f back = facetrackerscommon::ProjectPoint(there, m3, true);
    EXPECT_NEAR(back.x, p.x, 1e-3);
    EXPECT_NEAR(back.y, p.y, 1e-3);
  }
  struct Case {
    cv::Mat mat;
    uint32_t code;
    const char* text;
  };
  // The 2 × 2 matrix has the right number of rows, so it gets past the first check and reaches the
  // one on columns.
  const Case kCases[] = {
      {cv::Mat::eye(3, 3, CV_64F), 0x7ce8cc6e,
       "Assertion 't_mat.rows == 2' failed, error code: 0x7ce8cc6e."},
      {cv::Mat::eye(2, 2, CV_64F), 0xce166bf8,
       "Assertion 't_mat.cols == 3' failed, error code: 0xce166bf8."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vud::testing::rassertOf([&] { facetrackerscommon::fill_matrix(c.mat); }),
              std::make_pair(c.code, std::string(c.text)));
  }
}

}  // namespace optical_flow_tracker_test
