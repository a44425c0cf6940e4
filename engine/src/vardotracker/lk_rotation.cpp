/*
 * Estimates how far an image patch has turned between two views. getRadialFeature averages the
 * pixels around a centre into a rings × sectors matrix, in which turning the patch becomes a
 * cyclic shift along the columns. getRotation tries whole-sector shifts between two such matrices,
 * and getRotation_gradient refines an angle to a fraction of a sector. Both return the angle in
 * radians with its cost, a trimmed sum of differences. IC_Aim stands apart and derives a direction
 * from the brightness moments of one image.
 */
#include <algorithm>
#include <cmath>

#include "vardotracker/lkpyramid.h"
#include "vud/utils/rassert.h"

namespace lkpyramid {

namespace {

constexpr int kShiftReach = 2;
constexpr int kRefinements = 5;
constexpr double kStepDamping = 0.7;
constexpr double kFlatSlope = 0.01;
constexpr float kNoCost = 1e9f;

// Row `y` of `image`, which may lie in the border of its parent.
const unsigned char* rowOf(const cv::Mat& image, int y) {
  return image.data + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(image.step[0]);
}

void checkFeatures(const cv::Mat& from, const cv::Mat& to) {
  const int m = from.rows, n = from.cols, cn = from.channels();
  RASSERT(cn > 0 && n > 1 && to.rows == m && to.cols == n && to.channels() == cn &&
              from.depth() == 5 && to.depth() == 5,
          0);
}

float value(const cv::Mat& feature, int r, int c, int k) {
  return feature.ptr<float>(r)[c * feature.channels() + k];
}

}  // namespace

cv::Mat getRadialFeature(const cv::Mat& image, cv::Point2f centre, float r0, float r1, int sectors,
                         int rings, int smoothing) {
  const int cn = image.channels();
  cv::Mat result = cv::Mat::zeros(std::max(rings, 0), std::max(sectors, 0), CV_32FC(cn));
  // No ring can hold a pixel: the ring formula would divide by r1 − r0 ≤ 0.
  if (!(r1 > r0) || rings < 1 || sectors < 1) return result;

  std::vector<float> sums(static_cast<size_t>(rings * sectors * cn), 0.f);
  std::vector<int> counts(static_cast<size_t>(rings * sectors), 0);
  cv::Size whole;
  cv::Point offset;
  image.locateROI(whole, offset);
  // The limits are relative to the view, and −offset.y is the parent's first row, so a patch that
  // overlaps the view's edge still uses the real pixels around it.
  const int firstRow = std::max(static_cast<int>(std::ceil(centre.y - r1)), -offset.y);
  const int lastRow =
      std::min(static_cast<int>(std::floor(centre.y + r1)), whole.height - offset.y - 1);
  for (int y = firstRow; y <= lastRow; ++y) {
    const float dy = static_cast<float>(y) - centre.y;
    const float chord = std::sqrt(r1 * r1 - dy * dy);
    const int firstColumn = std::max(static_cast<int>(std::ceil(centre.x - chord)), -offset.x);
    const int lastColumn =
        std::min(static_cast<int>(std::floor(centre.x + chord)), whole.width - offset.x - 1);
    const unsigned char* row = rowOf(image, y);
    for (int x = firstColumn; x <= lastColumn; ++x) {
      const float dx = static_cast<float>(x) - centre.x;
      const float d2 = dx * dx + dy * dy;
      if (d2 < r0 * r0) continue;
      // Moves atan2's range from −π…π to 0…2π. With 4 sectors, a pixel at dx = dy = 3 has the
      // angle 5π/4, which gives 2.5 and so sector 3.
      const float turned = static_cast<float>(static_cast<double>(std::atan2(dy, dx)) + CV_PI);
      int sector = static_cast<int>(
          std::ceil(static_cast<double>(static_cast<float>(sectors) * turned) / (2 * CV_PI)));
      // The float sum with π may exceed 2π by a rounding step, which one
      // subtraction of `sectors` would leave out of range for one sector.
      sector = (sector % sectors + sectors) % sectors;
      // A pixel at distance r1 would land one ring too far. With r0 = 2, r1 = 10 and 4 rings,
      // distance 5 gives 1.5 and ring 1, while distance 10 gives 4 and is held at ring 3.
      const int ring =
          std::min(static_cast<int>((std::sqrt(d2) - r0) * static_cast<float>(rings) / (r1 - r0)),
                   rings - 1);
      const int cell = ring * sectors + sector;
      for (int k = 0; k < cn; ++k) sums[static_cast<size_t>(cell * cn + k)] += row[x * cn + k];
      ++counts[static_cast<size_t>(cell)];
    }
  }

  for (int i = 0; i < rings; ++i) {
    float* out = result.ptr<float>(i);
    for (int j = 0; j < sectors; ++j) {
      // Pools sector j with the smoothing − 1 sectors after it, wrapping round. Sums and counts
      // are pooled apart, so each pixel weighs the same however unevenly the sectors are filled; a
      // cell without pixels stays 0.
      int count = 0;
      for (int w = 0; w < smoothing; ++w)
        count += counts[static_cast<size_t>(i * sectors + (j + w) % sectors)];
      if (count == 0) continue;
      for (int k = 0; k < cn; ++k) {
        float sum = 0.f;
        for (int w = 0; w < smoothing; ++w)
          sum += sums[static_cast<size_t>((i * sectors + (j + w) % sectors) * cn + k)];
        out[j * cn + k] = sum / static_cast<float>(count);
      }
    }
  }
  return result;
}

std::pair<float, float> getRotation(const cv::Mat& from, const cv::Mat& to) {
  checkFeatures(from, to);
  const int m = from.rows, n = from.cols, cn = from.channels();
  // Keeps the smallest three quarters or so of a row's errors, so a few large differences do not
  // decide the shift. For n = 16 that is 13 of 16; for n ≤ 4 nothing is dropped.
  const size_t kept = static_cast<size_t>(3 * n / 4 + 1);
  float best = kNoCost;
  int bestShift = 0;
  std::vector<float> errors(static_cast<size_t>(n));
  for (int k = -kShiftReach; k <= kShiftReach; ++k) {
    // A shift of −1 becomes n − 1, which keeps the column index non-negative and the returned
    // angle in 0…2π.
    const int t = k < 0 ? k + n : k;
    float cost = 0.f;
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < n; ++c) {
        float e = 0.f;
        for (int ch = 0; ch < cn; ++ch)
          e = std::max(e, std::fabs(value(from, r, c, ch) - value(to, r, (c + t) % n, ch)));
        errors[static_cast<size_t>(c)] = e;
      }
      std::nth_element(errors.begin(), errors.begin() + static_cast<ptrdiff_t>(kept - 1),
                       errors.end());
      for (size_t i = 0; i < kept; ++i) cost += errors[i];
    }
    if (cost < best) {
      best = cost;
      bestShift = t;
    }
  }
  return {static_cast<float>(2.0 * bestShift * CV_PI / n), best};
}

std::pair<float, float> getRotation_gradient(const cv::Mat& from, const cv::Mat& to, float angle) {
  checkFeatures(from, to);
  const int m = from.rows, n = from.cols, cn = from.channels();
  float u = static_cast<float>(static_cast<float>(n) * angle / (2 * CV_PI));
  float step = 1.f;
  float bestCost = kNoCost;
  float bestShift = 0.f;
  // Trimmed over the whole matrix, not row by row as in getRotation, so the two costs are not
  // directly comparable.
  const size_t kept = static_cast<size_t>(3 * m * n / 4 + 1);
  std::vector<std::pair<float, float>> pairs(static_cast<size_t>(m * n));

  // `to` at the fractional sector p, channel k, wrapping round.
  auto sample = [&](int r, float p, int k) {
    // p may be negative or beyond n. With n = 16 and p = −0.25, the neighbours are sectors 15 and
    // 0 with weights 0.25 and 0.75.
    int i0 = static_cast<int>(std::floor(p));
    const float a = p - static_cast<float>(i0);
    int i1 = i0 + 1;
    i0 = ((i0 % n) + n) % n;
    i1 = ((i1 % n) + n) % n;
    return (1.f - a) * value(to, r, i0, k) + a * value(to, r, i1, k);
  };

  for (int iteration = 0; iteration < kRefinements; ++iteration) {
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) {
        const float p = static_cast<float>(c) + u;
        float largest = 0.f;
        int channel = -1;
        for (int k = 0; k < cn; ++k) {
          const float d = std::fabs(value(from, r, c, k) - sample(r, p, k));
          if (d > largest) {
            largest = d;
            channel = k;
          }
        }
        float delta = 0.f;
        if (channel >= 0) {
          const float here = sample(r, p, channel);
          const float g = (value(from, r, (c + 1) % n, channel) - value(from, r, c, channel)) -
                          (sample(r, p + 1.f, channel) - here);
          // A flat or NaN slope gives no step, yet the cell's difference still counts towards the
          // cost.
          if (!(std::fabs(static_cast<double>(g)) < kFlatSlope) && !std::isnan(g))
            delta = (here - value(from, r, c, channel)) / g;
        }
        pairs[static_cast<size_t>(r * n + c)] = {largest, delta};
      }
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(kept - 1), pairs.end());
    float cost = 0.f, deltas = 0.f;
    for (size_t i = 0; i < kept; ++i) {
      cost += pairs[i].first;
      deltas += pairs[i].second;
    }
    // Tested before the update, so the start itself is a candidate and the result cannot cost more
    // than it; the shift computed in the last round is not evaluated.
    if (cost < bestCost) {
      bestCost = cost;
      bestShift = u;
    }
    step = static_cast<float>(step * kStepDamping);
    // Wraps the shift into 0…n. The start is not wrapped, so a negative start angle that stays the
    // best is returned negative.
    u = std::fmod(u + step * (deltas / static_cast<float>(kept)), static_cast<float>(n));
    if (u < 0.f) u += static_cast<float>(n);
  }
  return {static_cast<float>(2.0 * bestShift * CV_PI / n), bestCost};
}

// Returns the unit vector from the rounded point towards the brightness centroid of the disc of
// radius r. Pixels are read without bounds checks, so the disc must lie in the image or in its
// parent around it.
cv::Point2f IC_Aim(const cv::Mat& image, int r, cv::Point2f point) {
  RASSERT(image.depth() == 0, 0);
  const int cn = image.channels();
  const int cx = static_cast<int>(std::lrint(point.x));
  const int cy = static_cast<int>(std::lrint(point.y));
  auto intensity = [&](int x, int y) {
    const unsigned char* p = rowOf(image, y) + static_cast<ptrdiff_t>(x) * cn;
    int sum = 0;
    for (int k = 0; k < cn; ++k) sum += p[k];
    return sum;
  };
  long long m10 = 0, m01 = 0;
  for (int u = -r; u <= r; ++u) m10 += static_cast<long long>(u) * intensity(cx + u, cy);
  for (int v = 1; v <= r; ++v) {
    // With r = 7 and v = 3, d is 40 and the rows reach 6 pixels to either side. Rows at v = r have
    // d = 0 and are skipped.
    const int d = r * r - v * v;
    if (d <= 0) continue;
    // The symmetric patch: both rows span |u| ≤ √D.
    const int reach = static_cast<int>(std::sqrt(static_cast<double>(d)));
    long long rowSum = 0;
    for (int u = -reach; u <= reach; ++u) {
      const int below = intensity(cx + u, cy + v);
      const int above = intensity(cx + u, cy - v);
      m10 += static_cast<long long>(u) * (below + above);
      rowSum += below - above;
    }
    m01 += v * rowSum;
  }
  const double theta =
      cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10)) * CV_PI / 180.0;
  return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
}

}  // namespace lkpyramid
