/*
 * Computes the Kalman steps for a tracked box by copying each cv::Mat into a stack matrix, doing
 * the algebra there and copying the result out. The mean and covariance from initiate go through
 * predict, which overwrites them, and then update, which returns a new pair. The mean is a row
 * vector, so products are transposed against the usual column form: m * F^T stands for F * x.
 */
#include "vud/modules/tracking/kalman_filter.h"

#include <cstring>

#include <opencv2/core/hal/hal.hpp>

namespace vud::modules::byte_kalman {

// The arithmetic runs on fixed-size matrices on the stack: the general
// cv::Mat operations allocate for every temporary, which for 8x8 costs more
// than the arithmetic itself. The results are written into cv::Mat as the
// interface promises.
namespace {

using Row4 = cv::Matx<float, 1, 4>;
using Row8 = cv::Matx<float, 1, 8>;
using Mat44 = cv::Matx<float, 4, 4>;
using Mat48 = cv::Matx<float, 4, 8>;
using Mat88 = cv::Matx<float, 8, 8>;

template <typename M>
M fixedFrom(const cv::Mat& m) {
  M out;
  // One memcpy reads all elements, so rows must lie without gaps; a view with a larger row step is
  // cloned first. The input must be CV_32F and hold as many elements as M.
  const cv::Mat continuous = m.isContinuous() ? m : m.clone();
  std::memcpy(out.val, continuous.ptr<float>(), sizeof(out.val));
  return out;
}

// Writes into the matrix's own buffer when it already has the shape.
template <int R, int C>
void writeInto(cv::Mat& m, const cv::Matx<float, R, C>& value) {
  // create does nothing when size and type already match, which is what lets predict update a
  // buffer shared by several headers.
  m.create(R, C, CV_32F);
  for (int r = 0; r < R; ++r) std::memcpy(m.ptr<float>(r), value.val + r * C, C * sizeof(float));
}

template <int R, int C>
cv::Mat toMat(const cv::Matx<float, R, C>& value) {
  cv::Mat m;
  writeInto(m, value);
  return m;
}

template <int N>
cv::Matx<float, N, N> squaredDiagonal(const float (&s)[N]) {
  cv::Matx<float, N, N> d = cv::Matx<float, N, N>::zeros();
  for (int i = 0; i < N; ++i) d(i, i) = s[i] * s[i];
  return d;
}

}  // namespace

KalmanFilter::KalmanFilter()
    : motion_mat(cv::Mat::eye(8, 8, CV_32F)),
      update_mat(cv::Mat::eye(4, 8, CV_32F)),
      std_weight_position(1.0F / 20),
      std_weight_velocity(1.0F / 160) {
  // Adds each velocity to its position once per predict: x' = x + vx.
  for (int i = 0; i < 4; ++i) motion_mat.at<float>(i, i + 4) = 1.0F;
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::initiate(const cv::Mat& measurement) const {
  const float h = measurement.at<float>(0, 3);
  cv::Mat mean = cv::Mat::zeros(1, 8, CV_32F);
  for (int i = 0; i < measurement.cols; ++i) mean.at<float>(0, i) = measurement.at<float>(0, i);
  const float wp = 2 * std_weight_position * h;
  const float wv = 10 * std_weight_velocity * h;
  // Deviations, squared later. The aspect ratio and its velocity have fixed ones, as they do not
  // grow with the box.
  const float s[8] = {wp, wp, 0.01F, wp, wv, wv, 0.00001F, wv};
  return {mean, toMat(squaredDiagonal(s))};
}

void KalmanFilter::predict(cv::Mat& mean, cv::Mat& covariance) const {
  const Row8 m = fixedFrom<Row8>(mean);
  const Mat88 p = fixedFrom<Mat88>(covariance);
  const Mat88 f = fixedFrom<Mat88>(motion_mat);
  // Taken from the stack copy, so the noise follows the height before this step.
  const float h = m(0, 3);
  const float wp = std_weight_position * h;
  const float wv = std_weight_velocity * h;
  const float s[8] = {wp, wp, 0.01F, wp, wv, wv, 0.00001F, wv};
  writeInto(mean, Row8(m * f.t()));
  writeInto(covariance, Mat88(f * p * f.t() + squaredDiagonal(s)));
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::project(const cv::Mat& mean,
                                                  const cv::Mat& covariance) const {
  const Row8 m = fixedFrom<Row8>(mean);
  const Mat88 p = fixedFrom<Mat88>(covariance);
  const Mat48 hm = fixedFrom<Mat48>(update_mat);
  const float wp = std_weight_position * m(0, 3);
  const float r[4] = {wp, wp, 0.1F, wp};
  return {toMat(Row4(m * hm.t())), toMat(Mat44(hm * p * hm.t() + squaredDiagonal(r)))};
}

std::pair<cv::Mat, cv::Mat> KalmanFilter::update(const cv::Mat& mean, const cv::Mat& covariance,
                                                 const cv::Mat& measurement) const {
  const Row8 m = fixedFrom<Row8>(mean);
  const Mat88 p = fixedFrom<Mat88>(covariance);
  const Mat48 hm = fixedFrom<Mat48>(update_mat);
  const float wp = std_weight_position * m(0, 3);
  // Must stay equal to the noise in project, or the two disagree on the projected covariance.
  const float r[4] = {wp, wp, 0.1F, wp};
  const Row4 projectedMean = m * hm.t();
  const Mat44 projectedCovariance = hm * p * hm.t() + squaredDiagonal(r);

  // Solve S * G = (P * H^T)^T by Cholesky: G is the transposed gain (4x8).
  Mat48 gain = (p * hm.t()).t();
  // The decomposition overwrites its matrix, and the covariance correction below still needs the
  // original.
  Mat44 factor = projectedCovariance;
  // Steps are in bytes. The eight right-hand sides in gain are replaced by the solution.
  if (!cv::hal::Cholesky32f(factor.val, 4 * sizeof(float), 4, gain.val, 8 * sizeof(float), 8)) {
    return {mean.clone(), covariance.clone()};
  }
  const Row4 innovation = fixedFrom<Row4>(measurement) - projectedMean;
  // With K = gain^T, these are m + innovation * K^T and P - K * S * K^T.
  return {toMat(Row8(m + innovation * gain)),
          toMat(Mat88(p - gain.t() * projectedCovariance * gain))};
}

}  // namespace vud::modules::byte_kalman
