// The head-pose solver of the ESR fitter: pose from orthography and scaling
// with iterations, in its homogeneous form. The model's pseudo-inverse is
// computed once by Init; every Posit is a short fixed-point iteration over
// the perspective factors of the points.
//
// Read-only after Init: one solver serves any number of threads, each
// passing its own point matrix.
#pragma once

#include <opencv2/core/mat.hpp>

namespace vud::fitter::esr {

// Focal length and principal point, in pixels.
struct _Camera {
  float focal_length = 0;
  float cx = 0;
  float cy = 0;
};

// In the order of IShape::Pose: the translation of the model's origin in
// camera coordinates (model units), then the angles in radians.
struct Pose {
  float x = 0;
  float y = 0;
  float z = 0;
  float roll = 0;
  float yaw = 0;
  float pitch = 0;
};

class POSIT {
 public:
  static constexpr int kMaxIterations = 32;

  // `model`: M rows (X, Y, Z, 1), CV_32F. Returns 0.
  int Init(const cv::Mat& model);

  // `points`: M × 2 CV_32F image positions, one per model row; they come
  // back shifted by the principal point. No checks: a degenerate point set
  // writes non-finite values.
  void Posit(cv::Mat& points, Pose& pose, const _Camera& camera) const;
  // The same with another iteration bound; for tests.
  void Posit(cv::Mat& points, Pose& pose, const _Camera& camera, int max_iterations) const;

  const cv::Mat& model() const { return _model; }

 private:
  cv::Mat _model;
  // 4 × M.
  cv::Mat _pseudo_inverse;
};

}  // namespace vud::fitter::esr
