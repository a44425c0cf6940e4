// Explains the 2-D key points of one face seen in several views by 3-D
// points seen through one affine camera per view, and reports how well that
// works. The depth of the points is free per point, fixed, or one quadratic
// polynomial of (x, y) shared by all points; comparing the three remaining
// errors tells a face from a flat or bent picture. Block-wise Gauss-Newton:
// projections, then points, then (optionally) the polynomial, each block
// from its own small normal equations with automatic derivatives.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vud/utils/jet.h"

namespace vud::face_liveness {

// Solves the scaled normal equations of `residuals` (values and their N
// derivatives) for the Gauss-Newton step `delta`: Cholesky first, the SVD
// least-squares solution when the system is not positive definite (a
// derivative that is zero for every residual gets a zero step).
// Instantiated for N = 3, 6 and 8.
template <int N>
void solve(const std::vector<miniceres::Jet<float, N>>& residuals, std::array<float, N>& delta);

class DepthSolver {
 public:
  // A 2 x 4 matrix, row-major: entries 0..3 the first row, 4..7 the second.
  template <typename T>
  struct Mat24 {
    T m[8];
  };
  template <typename T>
  struct Point {
    T x;
    T y;
  };

  static constexpr float kNormalisedDistance = 10;
  static constexpr float kInitialDepth = 1;

  DepthSolver() = default;

  // Views of equally many 2-D points (at least 2 views of 3 points); resets
  // everything but the use-z flag.
  void init(const std::vector<std::vector<cv::Point2d>>& data);
  // Sets the use-z flag, then steps projections and points; the polynomial
  // too when `polinom` is set and `use_z` is not.
  void makeFullStep(float step, bool use_z, bool polinom);
  void makeProjStep(float step);
  void makePointsStep(float step);
  // Refused while the use-z flag is set.
  void makePolinomZStep(float step);
  // Mean distance between the points' projections and their observations;
  // NaN without views.
  float computeError() const;

  // Centroid to the origin, mean distance to the centroid 10.
  static std::vector<cv::Point2f> normalizePoints(const std::vector<cv::Point2d>& points);

  template <typename T>
  std::vector<Point<T>> makePoints(const Mat24<T>& projection) const {
    std::vector<Point<T>> result;
    result.reserve(_points.size());
    for (const cv::Point3f& p : _points) {
      result.push_back({p.x * projection.m[0] + p.y * projection.m[1] + p.z * projection.m[2] +
                            projection.m[3],
                        p.x * projection.m[4] + p.y * projection.m[5] + p.z * projection.m[6] +
                            projection.m[7]});
    }
    return result;
  }

  bool useZ() const { return _use_z_flag; }
  int pointsCount() const { return _points_count; }
  const std::array<float, 6>& polinom() const { return _polinom; }
  const std::vector<std::vector<cv::Point2f>>& data() const { return _data; }
  const std::vector<cv::Point3f>& points() const { return _points; }
  const std::vector<Mat24<float>>& projections() const { return _projections; }
  // c0 x^2 + c1 y^2 + c2 xy + c3 x + c4 y + c5 with the current coefficients.
  float polinomAt(float x, float y) const;

 private:
  bool _use_z_flag = true;
  int32_t _points_count = 0;
  std::array<float, 6> _polinom{0, 0, 0, 0, 0, 1};
  std::vector<std::vector<cv::Point2f>> _data;
  std::vector<cv::Point3f> _points;
  std::vector<Mat24<float>> _projections;
};

}  // namespace vud::face_liveness
