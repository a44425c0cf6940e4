// The motion model of the multi-object tracker: a linear Kalman filter with
// a constant-velocity model over the box state (centre x, centre y, aspect
// ratio, height and their four velocities per frame). Process and
// measurement noise scale with the box height.
//
// The filter holds only fixed matrices and weights; every operation takes
// the state it works on, so one filter serves any number of tracks and may
// be copied freely. All matrices are CV_32F: mean 1x8, covariance 8x8,
// measurement 1x4.
#pragma once

#include <utility>

#include <opencv2/core.hpp>

namespace vud::modules::byte_kalman {

class KalmanFilter {
 public:
  KalmanFilter();

  // (mean, covariance) of a new track at the xyah measurement; velocities 0.
  std::pair<cv::Mat, cv::Mat> initiate(const cv::Mat& measurement) const;
  // Advances the state by one frame, writing into the given matrices' own
  // buffers, so every header that shares them sees the prediction.
  void predict(cv::Mat& mean, cv::Mat& covariance) const;
  // The state's distribution in measurement space, measurement noise
  // included: (1x4 mean, 4x4 covariance).
  std::pair<cv::Mat, cv::Mat> project(const cv::Mat& mean, const cv::Mat& covariance) const;
  // The corrected state; the inputs are left alone. When the projected
  // covariance is not positive definite (a degenerate box), the gain cannot
  // be solved for and the given state is returned unchanged (as copies).
  std::pair<cv::Mat, cv::Mat> update(const cv::Mat& mean, const cv::Mat& covariance,
                                     const cv::Mat& measurement) const;

  const cv::Mat& motionMatrix() const { return motion_mat; }
  const cv::Mat& updateMatrix() const { return update_mat; }

 private:
  cv::Mat motion_mat;  // F: identity plus one frame of velocity
  cv::Mat update_mat;  // H: the first four state values
  float std_weight_position;
  float std_weight_velocity;
};

}  // namespace vud::modules::byte_kalman
