#include "vud/modules/tracking/kalman_filter.h"

namespace vud::modules::byte_kalman {

namespace {

// diag(s²) of a row of eight or four deviations.
cv::Mat squaredDiagonal(const float* s, int n) {
  cv::Mat d = cv::Mat::zeros(n, n, CV_32F);
  for (int i = 0; i < n; ++i) d.at<float>(i, i) = s[i] * s[i];
  return d;
}

}  // namespace

KalmanFilter::KalmanFilter()
    : motion_mat(cv::Mat::eye(8, 8, CV_32F)),
      update_mat(cv::Mat::eye(4, 8, CV_32F)),
      std_weight_position(1.0F / 20),
      std_weight_velocity(1.0F / 160) {
  for (int i = 0; i < 4; ++i) motion_mat.at<float>(i, i + 4) = 1.0F;
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::initiate(const cv::Mat& measurement) const {
  const float h = measurement.at<float>(0, 3);
  cv::Mat mean = cv::Mat::zeros(1, 8, CV_32F);
  for (int i = 0; i < measurement.cols; ++i) mean.at<float>(0, i) = measurement.at<float>(0, i);
  const float wp = 2 * std_weight_position * h;
  const float wv = 10 * std_weight_velocity * h;
  const float s[8] = {wp, wp, 0.01F, wp, wv, wv, 0.00001F, wv};
  return {mean, squaredDiagonal(s, 8)};
}

void KalmanFilter::predict(cv::Mat& mean, cv::Mat& covariance) const {
  const float h = mean.at<float>(0, 3);
  const float wp = std_weight_position * h;
  const float wv = std_weight_velocity * h;
  const float s[8] = {wp, wp, 0.01F, wp, wv, wv, 0.00001F, wv};
  const cv::Mat q = squaredDiagonal(s, 8);
  // Assigning an expression of the same size and type keeps the buffers.
  mean = (motion_mat * mean.t()).t();
  covariance = motion_mat * covariance * motion_mat.t();
  covariance += q;
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::project(const cv::Mat& mean,
                                                  const cv::Mat& covariance) const {
  const float h = mean.at<float>(0, 3);
  const float wp = std_weight_position * h;
  const float r[4] = {wp, wp, 0.1F, wp};
  cv::Mat projectedMean = (update_mat * mean.t()).t();
  cv::Mat projectedCovariance = update_mat * covariance * update_mat.t() + squaredDiagonal(r, 4);
  return {projectedMean, projectedCovariance};
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::update(const cv::Mat& mean, const cv::Mat& covariance,
                                                 const cv::Mat& measurement) const {
  const auto [projectedMean, projectedCovariance] = project(mean, covariance);
  const cv::Mat b = (covariance * update_mat.t()).t();
  cv::Mat gain;  // the transposed Kalman gain, 4x8
  if (!cv::solve(projectedCovariance, b, gain, cv::DECOMP_CHOLESKY)) {
    return {mean.clone(), covariance.clone()};
  }
  const cv::Mat innovation = measurement - projectedMean;
  cv::Mat newMean = mean + innovation * gain;
  cv::Mat newCovariance = covariance - gain.t() * projectedCovariance * gain;
  return {newMean, newCovariance};
}

}  // namespace vud::modules::byte_kalman
