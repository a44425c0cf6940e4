/*
 * Applies the matrices getTransf returns to points, comparing either the six entries with worked
 * ones or the mapped points with their targets, and also feeds it two equal source points.
 */
#include "preprocessing/similarity.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

using vud::preprocessors::common::getTransf;

cv::Point2d apply(const cv::Mat& m, cv::Point2d p) {
  return {m.at<float>(0, 0) * p.x + m.at<float>(0, 1) * p.y + m.at<float>(0, 2),
          m.at<float>(1, 0) * p.x + m.at<float>(1, 1) * p.y + m.at<float>(1, 2)};
}

TEST(SimilarityTransform, AQuarterTurnWithScaleTwo) {
  // The first pair fixes the shift (10, 20). The unit step along x becomes (0, 2), so c = 0 and s
  // = −2, which gives the rows (0, −2, 10) and (2, 0, 20).
  const cv::Mat m = getTransf({0, 0}, {1, 0}, {10, 20}, {10, 22});
  ASSERT_EQ(m.type(), CV_32F);
  ASSERT_EQ(m.size(), cv::Size(3, 2));
  const float expected[2][3] = {{0, -2, 10}, {2, 0, 20}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.at<float>(r, c), expected[r][c], 1e-5) << r << c;
}

TEST(SimilarityTransform, TakesBothPointsOntoTheirTargets) {
  const cv::Point2d a0(311.5, 204.25), a1(402.75, 219.5), b0(38.3, 51.7), b1(73.7, 51.7);
  const cv::Mat m = getTransf(a0, a1, b0, b1);
  EXPECT_LT(cv::norm(apply(m, a0) - b0), 1e-3);
  EXPECT_LT(cv::norm(apply(m, a1) - b1), 1e-3);
}

TEST(SimilarityTransform, CoincidingSourcePointsGiveAFiniteLeastSquaresAnswer) {
  const cv::Mat m = getTransf({5, 5}, {5, 5}, {0, 0}, {10, 0});
  EXPECT_TRUE(cv::checkRange(m));
  // The best a similarity can do is to send the shared point to the targets' midpoint.
  EXPECT_LT(cv::norm(apply(m, {5, 5}) - cv::Point2d(5, 0)), 1e-3);
}

}  // namespace
