/*
 * Fits 3-D points and one affine camera per view to the normalised observations by alternating
 * damped least-squares steps. init sets up the views, cameras, points and polynomial that all
 * steps share, and has to come first. Each step expresses its residuals as jets, passes them to
 * solve() and adds a fraction of the answer to its own block, so the next block already works with
 * the update. computeError only reads this state and can be called between steps.
 */
#include "face_liveness/depth_solver.h"

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "vud/utils/rassert.h"

namespace vud::face_liveness {

namespace depth_solver_detail {

// Avoids a division by zero for a column of zeros: its scaled entries become 0 / 1e-9 = 0 and the
// column stays zero.
constexpr double kColumnScaleGuard = 1e-9;

}  // namespace depth_solver_detail

template <int N>
void solve(const std::vector<miniceres::Jet<float, N>>& residuals, std::array<float, N>& delta) {
  // Columns scaled to unit norm keep the systems of very differently sized
  // parameters (translations against matrix entries) well conditioned.
  float scale[N];
  for (int n = 0; n < N; ++n) {
    float sum = 0;
    for (const auto& r : residuals) sum += r.v[n] * r.v[n];
    scale[n] = static_cast<float>(std::sqrt(sum) + depth_solver_detail::kColumnScaleGuard);
  }
  cv::Mat_<float> a = cv::Mat_<float>::zeros(N, N);
  cv::Mat_<float> b = cv::Mat_<float>::zeros(N, 1);
  float d[N];
  // Linearised, a residual is a + v * delta, so the least-squares step solves (sum of v v^T) delta
  // = -(sum of a v). Summing residual by residual needs no stored Jacobian.
  for (const auto& r : residuals) {
    for (int n = 0; n < N; ++n) d[n] = r.v[n] / scale[n];
    for (int i = 0; i < N; ++i) {
      // Only the upper triangle is summed; the loop below mirrors it, since the matrix is
      // symmetric.
      for (int j = i; j < N; ++j) a(i, j) += d[i] * d[j];
      b(i) -= r.a * d[i];
    }
  }
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < i; ++j) a(i, j) = a(j, i);
  }
  cv::Mat result;
  if (!cv::solve(a, b, result, cv::DECOMP_CHOLESKY)) cv::solve(a, b, result, cv::DECOMP_SVD);
  RASSERT(result.rows == N, 0);
  RASSERT(result.cols == 1, 0);
  // The system was solved for scale[n] * delta[n], so dividing returns to the parameter's own
  // units: a scaled 2 in a column of norm 100 is a step of 0.02.
  for (int n = 0; n < N; ++n) delta[n] = result.at<float>(n) / scale[n];
}

// The template body is in a source file, so each N used elsewhere needs its instantiation here: 3
// for a point, 6 for the polynomial, 8 for a camera.
template void solve<3>(const std::vector<miniceres::Jet<float, 3>>&, std::array<float, 3>&);
template void solve<6>(const std::vector<miniceres::Jet<float, 6>>&, std::array<float, 6>&);
template void solve<8>(const std::vector<miniceres::Jet<float, 8>>&, std::array<float, 8>&);

// Only shifts and scales evenly, so the shape is kept. For (0, 0) and (4, 0) the centre is (2, 0),
// the mean distance 2 and the factor 5, giving (-5, 0) and (5, 0).
std::vector<cv::Point2f> DepthSolver::normalizePoints(const std::vector<cv::Point2d>& points) {
  std::vector<cv::Point2f> result;
  if (points.empty()) return result;
  cv::Point2d centre(0, 0);
  for (const cv::Point2d& p : points) centre += p;
  centre /= static_cast<double>(points.size());
  double mean = 0;
  for (const cv::Point2d& p : points) mean += cv::norm(p - centre);
  mean /= static_cast<double>(points.size());
  result.reserve(points.size());
  for (const cv::Point2d& p : points) {
    result.emplace_back(static_cast<float>((p.x - centre.x) * kNormalisedDistance / mean),
                        static_cast<float>((p.y - centre.y) * kNormalisedDistance / mean));
  }
  return result;
}

void DepthSolver::init(const std::vector<std::vector<cv::Point2d>>& data) {
  // All checks come before the first change, so refused data leaves the solver as it was.
  RASSERT(data.size() > 1, 0);
  RASSERT(data[0].size() > 2, 0);
  for (size_t i = 1; i < data.size(); ++i) RASSERT(data[i].size() == data[0].size(), 0);

  _data.clear();
  for (const auto& view : data) _data.push_back(normalizePoints(view));
  _points_count = static_cast<int32_t>(data[0].size());
  // Each camera starts by passing x and y through, without depth or translation.
  _projections.assign(data.size(), Mat24<float>{{1, 0, 0, 0, 0, 1, 0, 0}});
  _points.assign(_points_count, cv::Point3f(0, 0, kInitialDepth));
  for (int k = 0; k < _points_count; ++k) {
    double x = 0;
    double y = 0;
    for (const auto& view : _data) {
      x += view[k].x;
      y += view[k].y;
    }
    _points[k].x = static_cast<float>(x / static_cast<double>(_data.size()));
    _points[k].y = static_cast<float>(y / static_cast<double>(_data.size()));
  }
  // The constant polynomial 1 agrees with kInitialDepth, so surface and points match from the
  // start.
  _polinom = {0, 0, 0, 0, 0, 1};
}

void DepthSolver::makeFullStep(float step, bool use_z, bool polinom) {
  _use_z_flag = use_z;
  // The points step needs the cameras just updated, and the polynomial step comes last because it
  // recomputes every z from the new x and y. With free depths it must not run, as it would
  // overwrite them.
  makeProjStep(step);
  makePointsStep(step);
  if (polinom && !use_z) makePolinomZStep(step);
}

void DepthSolver::makeProjStep(float step) {
  using J = miniceres::Jet<float, 8>;
  std::vector<J> residuals;
  std::array<float, 8> delta;
  // With the points held still, the views do not affect each other, so each camera is a problem of
  // 8 unknowns. 21 points give it 42 residuals.
  for (size_t v = 0; v < _projections.size(); ++v) {
    Mat24<float>& projection = _projections[v];
    Mat24<J> jets;
    // Entry e gets derivative 1 in slot e, so delta[e] below belongs to projection.m[e].
    for (size_t e = 0; e < 8; ++e) jets.m[e] = J(projection.m[e], e, 1.f);
    const std::vector<Point<J>> images = makePoints(jets);
    residuals.clear();
    for (int k = 0; k < _points_count; ++k) {
      residuals.push_back(images[k].x - J(_data[v][k].x));
      residuals.push_back(images[k].y - J(_data[v][k].y));
    }
    solve<8>(residuals, delta);
    // A step below 1 goes only part of the way: 0.4 applies 40 percent of the computed change.
    for (int e = 0; e < 8; ++e) projection.m[e] += step * delta[e];
  }
}

void DepthSolver::makePointsStep(float step) {
  using J = miniceres::Jet<float, 3>;
  // Without the flag the depth column is zero and the SVD fall-back keeps z.
  const float s = _use_z_flag ? 1.f : 0.f;
  std::vector<J> residuals;
  std::array<float, 3> delta;
  // With the cameras held still, each point stands alone: 30 views give 60 residuals for its 3
  // unknowns.
  for (int k = 0; k < _points_count; ++k) {
    cv::Point3f& p = _points[k];
    const J x(p.x, 0, 1.f);
    const J y(p.y, 1, 1.f);
    const J z(p.z, 2, s);
    residuals.clear();
    for (size_t v = 0; v < _projections.size(); ++v) {
      const float* m = _projections[v].m;
      residuals.push_back(m[0] * x + m[1] * y + m[2] * z + J(m[3] - _data[v][k].x));
      residuals.push_back(m[4] * x + m[5] * y + m[6] * z + J(m[7] - _data[v][k].y));
    }
    solve<3>(residuals, delta);
    p.x += step * delta[0];
    p.y += step * delta[1];
    p.z += step * delta[2];
  }
}

float DepthSolver::polinomAt(float x, float y) const {
  const std::array<float, 6>& c = _polinom;
  return c[0] * x * x + c[1] * y * y + c[2] * x * y + c[3] * x + c[4] * y + c[5];
}

// Unlike the other blocks, this one pools all points and views, because the six coefficients are
// shared: 21 points in 30 views give one system of 1260 residuals.
void DepthSolver::makePolinomZStep(float step) {
  RASSERT(!_use_z_flag, 0);
  using J = miniceres::Jet<float, 6>;
  std::vector<J> residuals;
  residuals.reserve(2 * _points.size() * _projections.size());
  for (const cv::Point3f& p : _points) {
    J z(polinomAt(p.x, p.y));
    // The polynomial is linear in its coefficients, so each derivative is the term itself. The
    // order must match polinomAt.
    const float terms[6] = {p.x * p.x, p.y * p.y, p.x * p.y, p.x, p.y, 1.f};
    for (int n = 0; n < 6; ++n) z.v[n] = terms[n];
    // The index comes from the element's address, so p has to stay a reference into _points.
    const size_t k = static_cast<size_t>(&p - _points.data());
    for (size_t v = 0; v < _projections.size(); ++v) {
      const float* m = _projections[v].m;
      residuals.push_back(J(m[0] * p.x + m[1] * p.y + m[3] - _data[v][k].x) + m[2] * z);
      residuals.push_back(J(m[4] * p.x + m[5] * p.y + m[7] - _data[v][k].y) + m[6] * z);
    }
  }
  std::array<float, 6> delta;
  solve<6>(residuals, delta);
  for (int n = 0; n < 6; ++n) _polinom[n] += step * delta[n];
  // Puts every point exactly on the new surface, whatever its z was before.
  for (cv::Point3f& p : _points) p.z = polinomAt(p.x, p.y);
}

float DepthSolver::computeError() const {
  if (_data.empty()) return std::numeric_limits<float>::quiet_NaN();
  float sum = 0;
  for (size_t v = 0; v < _projections.size(); ++v) {
    const std::vector<Point<float>> images = makePoints(_projections[v]);
    for (int k = 0; k < _points_count; ++k) {
      const double dx = images[k].x - _data[v][k].x;
      const double dy = images[k].y - _data[v][k].y;
      // Distances are not squared, so the error is in normalised units: 0.1 is one percent of the
      // mean distance 10 from the centre.
      sum += static_cast<float>(std::sqrt(dx * dx + dy * dy));
    }
  }
  return sum / static_cast<float>(_projections.size() * static_cast<size_t>(_points_count));
}

}  // namespace vud::face_liveness
