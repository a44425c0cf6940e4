/*
 * Checks the filter first against values worked out by hand for a box of height 80, then on a
 * height of zero, and last against cv::KalmanFilter over 200 noisy frames. The helpers build float
 * matrices from literals and compare them with a tolerance relative to the largest expected entry.
 */
#include "vud/modules/tracking/kalman_filter.h"

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

namespace kalman_filter_test {

using vud::modules::byte_kalman::KalmanFilter;

cv::Mat row(std::initializer_list<float> values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_32F);
  int i = 0;
  for (float v : values) m.at<float>(0, i++) = v;
  return m;
}

cv::Mat diagonal(std::initializer_list<float> values) {
  return cv::Mat::diag(row(values).t());
}

// The tolerance hangs on the largest entry, so errors in much smaller entries can pass unseen. A
// relative value of 0 demands exact equality, and the 1e-12 floor keeps the scale above zero for
// an all-zero expectation.
void expectNear(const cv::Mat& actual, const cv::Mat& expected, double relative) {
  ASSERT_EQ(actual.size(), expected.size());
  const double scale = std::max(cv::norm(expected, cv::NORM_INF), 1e-12);
  EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), relative * scale)
      << "actual " << actual << "\nexpected " << expected;
}

TEST(KalmanFilter, InitiateScalesDeviationsWithHeight) {
  const auto [mean, covariance] = KalmanFilter().initiate(row({100, 200, 0.5F, 80}));
  expectNear(mean, row({100, 200, 0.5F, 80, 0, 0, 0, 0}), 1e-7);
  // 2 * 0.05 * 80 = 8 and 10 * 0.00625 * 80 = 5.
  expectNear(covariance, diagonal({64, 64, 1e-4F, 64, 25, 25, 1e-10F, 25}), 1e-6);
  // Needs its own check: above, the scale is 64 and the tolerance 6.4e-5, far more than this
  // entry.
  EXPECT_NEAR(covariance.at<float>(6, 6), 1e-10F, 1e-16);
}

TEST(KalmanFilter, PredictMovesByVelocityWithNoiseFromTheOldHeight) {
  KalmanFilter kf;
  auto [mean, covariance] = kf.initiate(row({100, 200, 0.5F, 80}));
  // initiate sets velocities to 0, so they are written by hand to make the step visible.
  mean.at<float>(0, 4) = 1;
  mean.at<float>(0, 5) = 2;
  mean.at<float>(0, 7) = -1;
  // A deep copy, because predict overwrites the covariance buffer.
  const cv::Mat p0 = covariance.clone();
  const cv::Mat shared = mean;  // a copied track shares the buffer
  kf.predict(mean, covariance);
  expectNear(mean, row({101, 202, 0.5F, 79, 1, 2, 0, -1}), 1e-7);
  // Equal data pointers show that predict wrote in place and did not allocate.
  EXPECT_EQ(shared.data, mean.data);
  EXPECT_FLOAT_EQ(shared.at<float>(0, 3), 79);
  const cv::Mat& f = kf.motionMatrix();
  // Q from h = 80: 0.05 * 80 = 4, 0.00625 * 80 = 0.5.
  const cv::Mat q = diagonal({16, 16, 1e-4F, 16, 0.25F, 0.25F, 1e-10F, 0.25F});
  // For the x variance this gives 64 + 25 + 16 = 105: old position, old velocity and process
  // noise.
  expectNear(covariance, cv::Mat(f * p0 * f.t() + q), 1e-6);
}

TEST(KalmanFilter, ProjectAddsMeasurementNoise) {
  KalmanFilter kf;
  const auto [mean, covariance] = kf.initiate(row({100, 200, 0.5F, 80}));
  const auto [pm, ps] = kf.project(mean, covariance);
  expectNear(pm, row({100, 200, 0.5F, 80}), 1e-7);
  // 64 + 4², 1e-4 + 0.1².
  expectNear(ps, diagonal({80, 80, 0.0101F, 80}), 1e-6);
}

TEST(KalmanFilter, UpdateAtTheProjectedMeanKeepsItAndShrinksTheCovariance) {
  KalmanFilter kf;
  auto [mean, covariance] = kf.initiate(row({100, 200, 0.5F, 80}));
  kf.predict(mean, covariance);
  const cv::Mat before = mean.clone();
  const cv::Mat covBefore = covariance.clone();
  const auto [pm, ps] = kf.project(mean, covariance);
  // Measuring exactly the projected mean makes the innovation zero, so only the covariance may
  // change.
  const auto [m2, c2] = kf.update(mean, covariance, pm);
  expectNear(m2, before, 1e-6);
  expectNear(mean, before, 0);  // inputs untouched
  expectNear(covariance, covBefore, 0);
  for (int i = 0; i < 8; ++i) EXPECT_LE(c2.at<float>(i, i), covBefore.at<float>(i, i)) << i;
  // Index 6 is left out of the strict check. Its variance is about 2e-10 and the reduction about
  // 1e-18, which is lost in float rounding.
  for (int i : {0, 1, 2, 3, 4, 5, 7}) EXPECT_LT(c2.at<float>(i, i), covBefore.at<float>(i, i)) << i;
}

TEST(KalmanFilter, ASingularSolveKeepsThePredictedState) {
  KalmanFilter kf;
  // Height 0: every height-scaled deviation is 0, the projected covariance
  // is singular.
  auto [mean, covariance] = kf.initiate(row({100, 200, 0.5F, 0}));
  kf.predict(mean, covariance);
  // The measurement is 10 away from the state in x and y, so an unchanged mean comes from the
  // failed solve and not from a zero innovation.
  const auto [m2, c2] = kf.update(mean, covariance, row({110, 210, 0.5F, 0}));
  expectNear(m2, mean, 0);
  expectNear(c2, covariance, 0);
  // checkRange also rejects NaN and infinity, which a division by a zero pivot could bring in.
  EXPECT_TRUE(cv::checkRange(m2));
  EXPECT_TRUE(cv::checkRange(c2));
}

// The same F, H, Q and R in OpenCV's own filter, step by step.
TEST(KalmanFilter, AgreesWithOpenCvOverANoisyConstantVelocityBox) {
  KalmanFilter kf;
  cv::KalmanFilter reference(8, 4, 0, CV_32F);
  reference.transitionMatrix = kf.motionMatrix().clone();
  reference.measurementMatrix = kf.updateMatrix().clone();
  // The fixed seed gives the same noise on each run.
  cv::RNG rng(12345);
  auto measure = [&rng](int t) {
    // The true box moves by 30 in x and -15 in y per frame, the velocities expected at the end.
    return row({static_cast<float>(1000 + 30 * t + rng.gaussian(20)),
                static_cast<float>(2000 - 15 * t + rng.gaussian(20)),
                static_cast<float>(0.5 + rng.gaussian(0.01)),
                static_cast<float>(2000 + 2 * t + rng.gaussian(10))});
  };
  auto [mean, covariance] = kf.initiate(measure(0));
  // OpenCV keeps the state as a column, hence the transposes. Its predict starts from the post
  // fields, so those are seeded.
  reference.statePost = mean.t();
  reference.errorCovPost = covariance.clone();
  for (int t = 1; t <= 200; ++t) {
    SCOPED_TRACE(t);
    // Read before predict, which derives the process noise from the old height.
    float h = mean.at<float>(0, 3);
    const float wp = 0.05F * h;
    const float wv = 0.00625F * h;
    reference.processNoiseCov = diagonal({wp * wp, wp * wp, 1e-4F, wp * wp, wv * wv, wv * wv,
                                          1e-10F, wv * wv});
    kf.predict(mean, covariance);
    reference.predict();
    expectNear(mean.t(), reference.statePre, 1e-4);
    expectNear(covariance, reference.errorCovPre, 1e-4);

    // Read again after predict, since update derives the measurement noise from the predicted
    // height.
    h = mean.at<float>(0, 3);
    const float r = 0.05F * h;
    reference.measurementNoiseCov = diagonal({r * r, r * r, 0.01F, r * r});
    // Drawn once and kept, so both filters correct with the same noisy box.
    const cv::Mat z = measure(t);
    std::tie(mean, covariance) = kf.update(mean, covariance, z);
    reference.correct(z.t());
    expectNear(mean.t(), reference.statePost, 1e-4);
    expectNear(covariance, reference.errorCovPost, 1e-4);
  }
  // Converged on the true velocity.
  EXPECT_NEAR(mean.at<float>(0, 4), 30, 5);
  EXPECT_NEAR(mean.at<float>(0, 5), -15, 5);
}

}  // namespace kalman_filter_test
