#include "vud/utils/recognizer_utils.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vud/utils/rassert.h"

namespace vud::utils::recognizer_utils {

namespace {

// A mean squared axis scale up to this warps in one pass.
constexpr float kWarpSinglePassScale2 = 4.0f;
// Keeps the normalisers and the weights finite for zero sums and residuals.
constexpr double kRigidFitEpsilon = 1e-6;
constexpr std::uint32_t kRigidFitLengthCode = 0x7c2efc4a;
constexpr std::uint32_t kRigidFitPointsCode = 0xfbf84958;
constexpr std::uint32_t kRigidFitSolverCode = 0xb412a730;

bool warpMatrixIsFinite(const cv::Matx<float, 2, 3>& m) {
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(m.val[i])) return false;
  }
  return true;
}

}  // namespace

void warpAffine(cv::Mat& src, cv::Mat& dst, const cv::Matx<float, 2, 3>& m,
                const cv::Size_<int>& size) {
  if (!warpMatrixIsFinite(m)) {
    dst = cv::Mat::zeros(size, src.type());
    return;
  }
  const float m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2);
  const float m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
  const int flags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;

  const float q = (m00 * m00 + m01 * m01 + m10 * m10 + m11 * m11) / 2;
  if (q <= kWarpSinglePassScale2) {
    cv::warpAffine(src, dst, cv::Mat(m), size, flags, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return;
  }

  // Supersample: f samples per output pixel and axis, at the centres of the
  // finer grid, then average them back down.
  const double c = std::sqrt(static_cast<double>(q));
  int f = 2;
  while (2.0 * f < c && f < kMaxSupersampling) ++f;
  const float ff = static_cast<float>(f);
  const float shift = (ff - 1) / ff;
  const cv::Matx<float, 2, 3> fine(m00 / ff, m01 / ff, m02 - ((m00 + m01) / 2) * shift,  //
                                   m10 / ff, m11 / ff, m12 - ((m10 + m11) / 2) * shift);
  cv::Mat big;
  cv::warpAffine(src, big, cv::Mat(fine), cv::Size(size.width * f, size.height * f), flags,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::resize(big, dst, size, 0, 0, cv::INTER_AREA);
}

cv::Matx<float, 2, 3> estimate_scaled_rigid_transform(const std::vector<cv::Point_<float>>& src,
                                                      const std::vector<cv::Point_<float>>& dst,
                                                      int iterations) {
  RASSERT_NOEXPR(src.size() == dst.size(), kRigidFitLengthCode);
  RASSERT_NOEXPR(src.size() >= 2, kRigidFitPointsCode);

  const size_t n = src.size();
  std::vector<float> weights(n, 1.0f);
  std::vector<float> residuals(n);
  float a = 0, b = 0, tx = 0, ty = 0;

  for (int solve = 1;; ++solve) {
    // 1. Weighted sums of the normal equations.
    float sw = 0, sr = 0, sx = 0, sy = 0, p = 0, v = 0, u = 0, qv = 0;
    for (size_t i = 0; i < n; ++i) {
      const float w = weights[i];
      const float x = src[i].x, y = src[i].y;
      const float tu = dst[i].x, tv = dst[i].y;
      sw += w;
      sr += w * (x * x + y * y);
      sx += w * x;
      sy += w * y;
      p += w * (x * tu + y * tv);
      v += w * (y * tu - x * tv);
      u += w * tu;
      qv += w * tv;
    }

    // 2. Solve with the unknowns scaled to unit size, which keeps the
    // system well conditioned for frames of any size.
    const auto t = static_cast<float>(1.0 / std::sqrt(std::fabs(sr) + kRigidFitEpsilon));
    const auto o = static_cast<float>(1.0 / std::sqrt(std::fabs(sw) + kRigidFitEpsilon));
    const float k = t * o;
    const cv::Matx44f lhs(t * t * sr, 0, k * sx, k * sy,  //
                          0, t * t * sr, k * sy, -k * sx,  //
                          k * sx, k * sy, o * o * sw, 0,   //
                          k * sy, -k * sx, 0, o * o * sw);
    const cv::Vec4f rhs(t * p, t * v, o * u, o * qv);
    cv::Vec4f s;
    RASSERT_NOEXPR(cv::solve(lhs, rhs, s, cv::DECOMP_SVD), kRigidFitSolverCode);
    a = t * s[0];
    b = t * s[1];
    tx = o * s[2];
    ty = o * s[3];
    if (solve > iterations) break;

    // 3. Reweight by the distance to the median residual.
    bool finite = true;
    for (size_t i = 0; i < n; ++i) {
      const float x = src[i].x, y = src[i].y;
      const float du = dst[i].x - tx - (a * x + b * y);
      const float dv = dst[i].y - ty - (-b * x + a * y);
      const double e = std::sqrt(static_cast<double>(du) * du + static_cast<double>(dv) * dv);
      residuals[i] = static_cast<float>(e);
      finite = finite && std::isfinite(residuals[i]);
    }
    // Non-finite landmarks: no order to select a median from, and further
    // rounds cannot make the result finite.
    if (!finite) break;
    std::vector<float> sorted = residuals;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2),
                     sorted.end());
    const float median = sorted[n / 2];
    for (size_t i = 0; i < n; ++i) {
      weights[i] = static_cast<float>(1.0 / (static_cast<double>(median + residuals[i]) + kRigidFitEpsilon));
    }
  }
  return cv::Matx<float, 2, 3>(a, b, tx, -b, a, ty);
}

}  // namespace vud::utils::recognizer_utils
