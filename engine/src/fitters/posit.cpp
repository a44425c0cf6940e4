/*
 * Recovers a head pose from image points by repeated scaled-orthographic fits. Init keeps a copy
 * of the model and its pseudo-inverse and must run before Posit. Each pass multiplies that inverse
 * by the weighted points, reads two rotation rows and the scale from the product, and derives new
 * perspective factors from the depths of the model points.
 */
#include "fitters/posit.h"

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace vud::fitter::esr {

namespace {

// Bound on the root of the summed squared factor changes. Floats just below 1 lie about 6e-8
// apart, so near 1 the loop settles only when the factors repeat exactly.
constexpr double kSettled = 1e-8;

float norm3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

int POSIT::Init(const cv::Mat& model) {
  model.copyTo(_model);
  // An empty model has no inverse; Posit then writes non-finite values.
  if (_model.empty()) {
    _pseudo_inverse.release();
  } else {
    cv::invert(_model, _pseudo_inverse, cv::DECOMP_SVD);
  }
  return 0;
}

void POSIT::Posit(cv::Mat& points, Pose& pose, const _Camera& camera) const {
  Posit(points, pose, camera, kMaxIterations);
}

void POSIT::Posit(cv::Mat& points, Pose& pose, const _Camera& camera, int max_iterations) const {
  const int m = _model.rows;
  for (int i = 0; i < m; ++i) {
    points.at<float>(i, 0) -= camera.cx;
    points.at<float>(i, 1) -= camera.cy;
  }
  const float f = camera.focal_length;
  std::vector<float> w(static_cast<size_t>(m), 1.0f);
  std::vector<float> next(w.size());
  float I[3] = {0, 0, 0};
  float J[3] = {0, 0, 0};
  float I4 = 0;
  float J4 = 0;
  float s = 0;
  float r1[3] = {0, 0, 0};
  float r2[3] = {0, 0, 0};
  float r3[3] = {0, 0, 0};
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    // K = pseudo-inverse × (w x, w y).
    float K[4][2] = {};
    for (int r = 0; r < 4; ++r) {
      const float* row = _pseudo_inverse.ptr<float>(r);
      for (int i = 0; i < m; ++i) {
        K[r][0] += row[i] * (w[i] * points.at<float>(i, 0));
        K[r][1] += row[i] * (w[i] * points.at<float>(i, 1));
      }
    }
    for (int k = 0; k < 3; ++k) {
      I[k] = K[k][0];
      J[k] = K[k][1];
    }
    I4 = K[3][0];
    J4 = K[3][1];
    const float norm_i = norm3(I);
    const float norm_j = norm3(J);
    // Each norm is focal length over depth, so s is the inverse: f = 1000 at depth 1.5 gives a
    // norm near 667 and s = 0.0015.
    s = (1 / norm_i + 1 / norm_j) / 2;
    for (int k = 0; k < 3; ++k) {
      r1[k] = I[k] / norm_i;
      r2[k] = J[k] / norm_j;
    }
    r3[0] = r1[1] * r2[2] - r1[2] * r2[1];
    r3[1] = r1[2] * r2[0] - r1[0] * r2[2];
    r3[2] = r1[0] * r2[1] - r1[1] * r2[0];

    // New perspective factors and whether they settled.
    const float sf = s * f;
    double change = 0;
    for (int i = 0; i < m; ++i) {
      const float* X = _model.ptr<float>(i);
      float depth = 0;
      for (int k = 0; k < 3; ++k) depth += r3[k] * X[k] / sf;
      // A point 0.03 deeper than the origin at depth 1.5 gets the factor 1.02.
      next[i] = 1 + depth;
      const double d = static_cast<double>(w[i]) - next[i];
      change += d * d;
    }
    // A NaN change compares false, so a degenerate set runs on to the iteration bound.
    if (std::sqrt(change) < kSettled) break;
    w.swap(next);
  }

  pose.x = I4 * s;
  pose.y = J4 * s;
  pose.z = s * f;
  pose.roll = std::atan2(r2[0], r1[0]);
  pose.yaw = std::atan2(-r3[0], std::sqrt(r3[1] * r3[1] + r3[2] * r3[2]));
  pose.pitch = std::atan2(r3[1], r3[2]);
}

}  // namespace vud::fitter::esr
