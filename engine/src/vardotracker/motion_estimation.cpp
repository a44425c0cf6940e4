/*
 * Estimates the motion between two lists of matched points when some matches are wrong. Entry k of
 * both lists belongs to the same point, and there are three routes: least squares with repeated
 * reweighting, a search for the dominant move followed by a fit to the points that agree with it,
 * and an average of the best transforms drawn through random pairs. All three can separate good
 * points from bad by the same cut, taken from the lowest and the median error. Results are 3 × 3
 * matrices that map the first list onto the second.
 */
#include "vardotracker/motion_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {

namespace {

// Keeps a residual of zero from giving an infinite weight.
constexpr double kResidualFloor = 0.0001;
// Moves closer than this to every candidate start no further candidate.
constexpr float kSeedSpacing = 0.1f;
// This cap includes the zero move that the list of candidates starts with.
constexpr size_t kMaxMoveCandidates = 20;
// Stands for an error larger than any real one. Comparisons against it are strict, so a candidate
// that scores this value is never chosen.
constexpr float kNoError = 1e9f;

float distance(const cv::Point2f& a, const cv::Point2f& b) {
  return static_cast<float>(cv::norm(a - b));
}

// The length comes from `a`, so `b` must have at least as many points.
std::vector<float> pointErrors(const std::vector<cv::Point2f>& a,
                               const std::vector<cv::Point2f>& b) {
  std::vector<float> errors(a.size());
  for (size_t i = 0; i < a.size(); ++i) errors[i] = distance(a[i], b[i]);
  return errors;
}

}  // namespace

// Fits u = a·x + b·y + tx and v = −b·x + a·y + ty, solving again after each update of the weights.
// `second` is a copy, so `predicted` may point at the caller's own second list.
cv::Matx<float, 3, 3> calculateRigidTransformation_M_estimator(
    const std::vector<cv::Point2f>& first, std::vector<cv::Point2f> second, int iterations,
    std::vector<bool>* goodPoints, std::vector<cv::Point2f>* predicted) {
  const size_t n = first.size();
  // The four unknowns need two points, since each point gives only two equations.
  if (second.size() != n || n < 2) throw std::runtime_error("M_estimator got wrong points set");

  // Point k gives the rows (x, y, 1, 0) → u and (y, −x, 0, 1) → v of the
  // system A·(a, b, tx, ty) = b; the normal equations are summed directly,
  // each point weighed by the square of its weight.
  std::vector<double> weights(n, 1.0);
  cv::Vec4d x;
  // There is one more solve than there are reweightings: `iterations` = 0 gives plain least
  // squares, and 10 gives eleven solves. Leaving before the update keeps x the solution of the
  // last weights used.
  for (int r = 0;; ++r) {
    cv::Matx44d normal = cv::Matx44d::zeros();
    cv::Vec4d rhs = cv::Vec4d::all(0.0);
    for (size_t k = 0; k < n; ++k) {
      const double w2 = weights[k] * weights[k];
      const double px = first[k].x, py = first[k].y;
      const double u = second[k].x, v = second[k].y;
      // Only nonzero entries of the upper triangle are summed. Entry (0, 1) stays 0 because each
      // point's x·y and y·(−x) cancel, and (2, 3) stays 0 because tx and ty never share a row.
      normal(0, 0) += w2 * (px * px + py * py);
      normal(0, 2) += w2 * px;
      normal(0, 3) += w2 * py;
      normal(1, 2) += w2 * py;
      normal(1, 3) -= w2 * px;
      normal(2, 2) += w2;
      rhs[0] += w2 * (px * u + py * v);
      rhs[1] += w2 * (py * u - px * v);
      rhs[2] += w2 * u;
      rhs[3] += w2 * v;
    }
    // Both diagonal pairs are sums of the same terms, x² + y² and 1, so they are copied before the
    // lower half is mirrored.
    normal(1, 1) = normal(0, 0);
    normal(3, 3) = normal(2, 2);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < i; ++j) normal(i, j) = normal(j, i);
    // The SVD inverse gives the minimum-norm solution of a singular system.
    x = normal.inv(cv::DECOMP_SVD) * rhs;
    if (r >= iterations) break;
    for (size_t k = 0; k < n; ++k) {
      const double px = first[k].x, py = first[k].y;
      const double du = second[k].x - (x[0] * px + x[1] * py + x[2]);
      const double dv = second[k].y - (x[0] * py - x[1] * px + x[3]);
      // A point 1 pixel off gets a weight near 1 and an exact one 10000. As weights enter the sums
      // squared, badly matched points soon lose nearly all influence.
      weights[k] = 1.0 / (std::sqrt(du * du + dv * dv) + kResidualFloor);
    }
  }

  const float a = static_cast<float>(x[0]), b = static_cast<float>(x[1]);
  const cv::Matx<float, 3, 3> result(a, b, static_cast<float>(x[2]), -b, a,
                                     static_cast<float>(x[3]), 0.f, 0.f, 1.f);
  if (goodPoints != nullptr || predicted != nullptr) {
    std::vector<cv::Point2f> local;
    // The errors need the mapped points even when the caller does not want them, so a local list
    // takes their place.
    std::vector<cv::Point2f>& p = predicted != nullptr ? *predicted : local;
    p.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const double px = first[k].x, py = first[k].y;
      p[k] = cv::Point2f(static_cast<float>(x[0] * px + x[1] * py + x[2]),
                         static_cast<float>(x[0] * py - x[1] * px + x[3]));
    }
    if (goodPoints != nullptr) {
      const std::vector<float> errors = pointErrors(p, second);
      fillGoodsByErrors(errors, goodPoints);
      RASSERT(errors.size() == goodPoints->size(), 0);
    }
  }
  return result;
}

// Marks errors up to median + 2 · (median − lowest) as good. For 0.1, 0.2, 0.3, 0.4 and 5 the
// limit is 0.3 + 2 · 0.2 = 0.7, so only the 5 is dropped. Equal errors are all good, because the
// limit itself is included.
void fillGoodsByErrors(const std::vector<float>& errors, std::vector<bool>* goods) {
  RASSERT(!errors.empty(), 0);
  // nth_element reorders its input, and the flags must follow the original order, so the median is
  // taken from a copy. With an even count it is the upper of the two middle values.
  std::vector<float> sorted = errors;
  const float lowest = *std::min_element(sorted.begin(), sorted.end());
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const float median = *middle;
  const float threshold = std::fma(median - lowest, 2.f, median);
  goods->resize(errors.size());
  for (size_t i = 0; i < errors.size(); ++i) (*goods)[i] = errors[i] <= threshold;
}

// The mean error of the good points. Without any, it returns the large constant, so that an empty
// set ranks last instead of dividing by zero.
float computeGoodsError(const std::vector<float>& errors, const std::vector<bool>& goods) {
  float sum = 0.f;
  int count = 0;
  for (size_t i = 0; i < goods.size(); ++i) {
    if (!goods[i]) continue;
    sum += errors[i];
    ++count;
  }
  return count == 0 ? kNoError : sum / static_cast<float>(count);
}

// Collects well-separated candidate moves, then picks the one whose good points have the smallest
// mean error. The returned move is a candidate itself, not an average. `moves` must not be empty,
// or the check in fillGoodsByErrors fails.
cv::Point2f detectGoodMoves(const std::vector<cv::Point2f>& moves, size_t minGood,
                            std::vector<bool>* goods) {
  const size_t n = moves.size();
  // Two thirds of the moves, at most 20: 9 moves allow 6 candidates, 30 or more allow 20. A single
  // move gives 0, which leaves only the zero candidate.
  const size_t seeds = std::min<size_t>(2 * n / 3, kMaxMoveCandidates);

  // Farthest-point seeding from "no move".
  std::vector<cv::Point2f> candidates = {{0.f, 0.f}};
  std::vector<float> nearest(n, kNoError);
  for (size_t pass = 0; seeds > 0; ++pass) {
    // `nearest` already covers the earlier candidates, so only the newest one has to be compared.
    for (size_t k = 0; k < n; ++k)
      nearest[k] = std::min(nearest[k], distance(moves[k], candidates.back()));
    if (pass + 1 == seeds) break;
    const size_t farthest =
        static_cast<size_t>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
    if (nearest[farthest] < kSeedSpacing) break;
    candidates.push_back(moves[farthest]);
  }

  float best = kNoError;
  cv::Point2f result(0.f, 0.f);
  std::vector<bool> bestGoods;
  const size_t half = minGood / 2;
  for (const auto& c : candidates) {
    std::vector<float> errors(n);
    for (size_t k = 0; k < n; ++k) errors[k] = distance(c, moves[k]);
    std::vector<bool> flags;
    fillGoodsByErrors(errors, &flags);
    const auto count = static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
    // A candidate needs at least half of `minGood` supporters: with 10, it needs 5. If there are
    // fewer moves than that, every candidate is skipped.
    if (count < half) continue;
    const float e = computeGoodsError(errors, flags);
    // The strict comparison keeps the earlier candidate on a tie, so "no move", being first, wins
    // over an equally good one.
    if (e < best) {
      result = c;
      bestGoods = flags;
      best = e;
    }
  }
  // A winner's flags have one entry per move, so an empty list means that no candidate qualified.
  // It is passed on as the sign of failure, after the input is printed.
  if (bestGoods.empty()) {
    std::cout << "\nmeans\n";
    for (const auto& c : candidates) std::cout << "[" << c.x << ", " << c.y << "]\n";
    std::cout << "\nmoves\n";
    for (const auto& m : moves) std::cout << "[" << m.x << ", " << m.y << "]\n";
    std::cout.flush();
  }
  *goods = bestGoods;
  return result;
}

// Returns the fit and leaves in `moved` the good points of `first` mapped by it, in order but
// without the rejected ones. On failure the result is the identity and both `moved` and `goods`
// are empty. `moved` must not be the same list as `first`, because it is cleared while `first` is
// still needed.
cv::Mat_<float> calculateTransformation(const std::vector<cv::Point2f>& first,
                                        std::vector<cv::Point2f> second, size_t minGood,
                                        FreeRect /*region*/, std::vector<bool>* goods,
                                        std::vector<cv::Point2f>* moved) {
  // The call with true is matched by one with false before both returns; a further early return
  // needs its own.
  timeStamp(7, true, "calculateTransformation", 97);
  std::vector<cv::Point2f> moves(first.size());
  for (size_t k = 0; k < first.size(); ++k) moves[k] = second[k] - first[k];
  // Only the flags are used; the winning move is ignored because the fit below also finds turn and
  // scale.
  detectGoodMoves(moves, minGood, goods);
  if (goods->empty()) {
    moved->clear();
    timeStamp(7, false, "calculateTransformation", 97);
    return cv::Mat_<float>::eye(3, 3);
  }

  moved->clear();
  std::vector<cv::Point2f> kept;
  for (size_t k = 0; k < first.size(); ++k) {
    if (!(*goods)[k]) continue;
    moved->push_back(first[k]);
    kept.push_back(second[k]);
  }
  // Limits the scale to about 0.91 … 1.1 and the turn to ±0.1 radians, about 5.7 degrees.
  const cv::Mat_<float> t = computeRigidTransform(*moved, kept, 1.1f, 0.1f);
  applyAffineTransform(*moved, moved, t);
  timeStamp(7, false, "calculateTransformation", 97);
  return t;
}

// Turns and scales about the first centroid, then shifts that centroid onto the second. Scale and
// angle are picked from the values of the single pairs instead of being fitted by least squares.
cv::Mat_<float> computeRigidTransform(const std::vector<cv::Point2f>& first,
                                      const std::vector<cv::Point2f>& second, float maxScale,
                                      float maxAngle) {
  const int n = static_cast<int>(first.size());
  if (second.size() != first.size())
    throw std::runtime_error("computeRigidTransform error: n != second.size()");

  cv::Point2f c1(0.f, 0.f), c2(0.f, 0.f);
  for (int k = 0; k < n; ++k) {
    c1 += first[k];
    c2 += second[k];
  }
  if (n > 0) {
    const float reciprocal = 1.f / static_cast<float>(n);
    c1 *= reciprocal;
    c2 *= reciprocal;
  }
  cv::Mat_<float> shift = cv::Mat_<float>::eye(3, 3);
  shift(0, 2) = c2.x - c1.x;
  shift(1, 2) = c2.y - c1.y;

  // Each pair's scale and signed turn about the centroids; a point on its
  // centroid has no direction and says nothing of either.
  std::vector<float> scales, angles;
  for (int k = 0; k < n; ++k) {
    const cv::Point2f p = first[k] - c1;
    const cv::Point2f q = second[k] - c2;
    const double lp = cv::norm(p), lq = cv::norm(q);
    if (lp == 0.0 || lq == 0.0) continue;
    scales.push_back(static_cast<float>(lq / lp));
    const cv::Point2f u = p * (1.f / static_cast<float>(lp));
    const cv::Point2f w = q * (1.f / static_cast<float>(lq));
    // The cross product gives the sine and the dot product the cosine, so the sign of the turn
    // survives. For p = (1, 0) and q = (0, 2) the scale is 2 and the angle +π/2.
    angles.push_back(std::atan2(u.x * w.y - u.y * w.x, u.x * w.x + u.y * w.y));
  }
  // These defaults remain when points exist but all lie on their centroid, as a single point does;
  // the result is then a pure shift.
  float angle = 0.f, scale = 1.f;
  if (n == 0 || !angles.empty()) {
    angle = getMainValue(angles, 0.75f);
    scale = getMainValue(scales, 0.75f);
  }
  angle = std::min(std::max(angle, -maxAngle), maxAngle);
  // `maxScale` must be at least 1, because its reciprocal is the lower bound.
  scale = std::min(std::max(scale, 1.f / maxScale), maxScale);

  // OpenCV's positive degrees turn the other way round.
  cv::Mat_<float> rotation2x3;
  cv::getRotationMatrix2D(c1, -angle * 180.0 / CV_PI, scale).convertTo(rotation2x3, CV_32F);
  const cv::Mat_<float> rotation = affineToHomography(rotation2x3);
  // The rotation acts first and leaves c1 in place, then the shift carries c1 to c2. In the other
  // order the turn about c1 would also swing the shifted points away from c2.
  cv::Mat_<float> result = shift * rotation;
  return result;
}

cv::Matx<float, 3, 3> calculateAffineTransformation_RANSAC(const std::vector<cv::Point2f>& first,
                                                           std::vector<cv::Point2f> secondPoints,
                                                           std::vector<bool>* goods,
                                                           std::vector<cv::Point2f>* predicted) {
  const size_t n = first.size();
  if (secondPoints.size() != n || n < 2)
    throw std::runtime_error(
        "calculateAffineTransformation_RANSAC error: secondPoints.size() != n || n < 2");

  using Pair = std::pair<cv::Point2f, cv::Point2f>;
  // Keeping both positions of a point together lets the shuffle reorder the matches without
  // breaking them.
  std::vector<Pair> pairs(n);
  for (size_t i = 0; i < n; ++i) pairs[i] = {first[i], secondPoints[i]};
  const size_t sampleCount = 3 * n;

  std::vector<std::pair<Pair, Pair>> samples;
  samples.reserve(sampleCount);
  // Each shuffle yields n / 2 samples without a shared point, so 10 points need 6 shuffles for 30
  // samples. With fewer than two points this loop would never end, which the check above rules
  // out.
  while (samples.size() < sampleCount) {
    // A Fisher-Yates shuffle on std::rand, so the result depends on the global random state and
    // repeats only with the same seed.
    for (size_t i = 1; i < n; ++i)
      std::swap(pairs[i], pairs[static_cast<size_t>(std::rand()) % (i + 1)]);
    for (size_t i = 0; i + 1 < n && samples.size() < sampleCount; i += 2)
      samples.emplace_back(pairs[i], pairs[i + 1]);
  }

  // The similarity through both pairs of each sample, scored by a low
  // quantile of its errors over all points.
  const size_t rank = static_cast<size_t>(std::max(static_cast<int>(static_cast<float>(n) * 0.3f),
                                                   std::min(static_cast<int>(n) - 1, 5)));
  std::vector<cv::Matx<float, 3, 3>> transforms;
  std::vector<float> scores;
  std::vector<cv::Point2f> mapped;
  for (const auto& [one, two] : samples) {
    const cv::Point2f& p1 = one.first;
    const cv::Point2f& q1 = one.second;
    const cv::Point2f d1 = two.first - p1;
    const cv::Point2f d2 = two.second - q1;
    const float l1 = static_cast<float>(cv::norm(d1));
    const float l2 = static_cast<float>(cv::norm(d2));
    const float s = l2 / l1;
    // These are the scaled cosine and sine, and the shift is chosen so that p1 lands on q1. For p
    // (0, 0), (1, 0) and q (5, 5), (5, 7), s = 2, c = 0 and sn = 2, which takes (1, 0) to (5, 7).
    const float c = d1.dot(d2) / (l1 * l2) * s;
    const float sn = (d1.x * d2.y - d1.y * d2.x) / (l1 * l2) * s;
    const cv::Matx<float, 3, 3> t(c, -sn, q1.x - (c * p1.x - sn * p1.y), sn, c,
                                  q1.y - (sn * p1.x + c * p1.y), 0.f, 0.f, 1.f);
    applyAffineTransform(first, &mapped, t);
    std::vector<float> errors = pointErrors(mapped, secondPoints);
    std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(rank),
                     errors.end());
    transforms.push_back(t);
    scores.push_back(errors[rank]);
  }

  std::vector<bool> goodSamples;
  fillGoodsByErrors(scores, &goodSamples);
  cv::Matx<float, 3, 3> sum = cv::Matx<float, 3, 3>::zeros();
  int count = 0;
  for (size_t i = 0; i < transforms.size(); ++i) {
    if (!goodSamples[i]) continue;
    sum += transforms[i];
    ++count;
  }
  // Every summed matrix has the form (c, −s; s, c) plus a shift, and an entrywise mean keeps that
  // form, so the result is still a rotation with scale and shift.
  const cv::Matx<float, 3, 3> result = sum * (1.f / static_cast<float>(count));

  // Both outputs are filled only when both are asked for; a single pointer is left untouched.
  if (goods != nullptr && predicted != nullptr) {
    applyAffineTransform(first, predicted, result);
    fillGoodsByErrors(pointErrors(*predicted, secondPoints), goods);
  }
  return result;
}

// Width runs from corner 0 to corner 3 and height from corner 0 to corner 1. Both must be above
// zero, as the unit axes are divided by them. Corners (0, 0), (0, 2), (4, 2), (4, 0) give centre
// (2, 1), width 4 and height 2.
void getRectCoordinateSystem(const FreeRect& rect, cv::Point2f* xAxis, cv::Point2f* yAxis,
                             cv::Point2f* centre, float* width, float* height) {
  const std::vector<cv::Point2f> c = rect.getCorners();
  *centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
  *width = static_cast<float>(cv::norm(c[3] - c[0]));
  *xAxis = (c[3] - c[0]) * (1.f / *width);
  *height = static_cast<float>(cv::norm(c[1] - c[0]));
  *yAxis = (c[1] - c[0]) * (1.f / *height);
}

// Projects onto the axes, which must be perpendicular and of unit length. The result is then in
// pixels from the origin, not in fractions of the rectangle.
cv::Point2f transPointToSystem(cv::Point2f p, cv::Point2f xAxis, cv::Point2f yAxis,
                               cv::Point2f origin) {
  const cv::Point2f d = p - origin;
  return {d.dot(xAxis), d.dot(yAxis)};
}

float vecAngleCos(cv::Point2f a, cv::Point2f b) {
  const float la = static_cast<float>(cv::norm(a));
  const float lb = static_cast<float>(cv::norm(b));
  // A zero vector has no direction; returning 0 treats it as perpendicular to everything.
  if (la == 0.f || lb == 0.f) return 0.f;
  return a.dot(b) / (la * lb);
}

// This is a difference, not a likeness: equal moves give 0.
float compareMoves(const cv::Point2f& a, const cv::Point2f& b) { return distance(a, b); }

// Prints a known transform beside the estimate for comparison by eye; nothing is checked. Two of
// the ten points are displaced by up to 99 pixels per axis, which the reweighting has to overcome.
void test_M_estimator() {
  std::cout << "test M-estimator" << std::endl;
  std::vector<cv::Point2f> points(10);
  for (auto& p : points) {
    p.x = static_cast<float>(std::rand() % 100);
    p.y = static_cast<float>(std::rand() % 100);
  }
  float parameters[4];
  for (float& v : parameters) v = static_cast<float>(std::rand() % 5 + 1);
  const auto [a, b, tx, ty] = parameters;
  const cv::Matx<float, 3, 3> real(a, b, tx, -b, a, ty, 0.f, 0.f, 1.f);
  std::vector<cv::Point2f> moved;
  applyAffineTransform(points, &moved, real);
  for (size_t i = 0; i < 2; ++i) {
    moved[i].x += static_cast<float>(std::rand() % 100);
    moved[i].y += static_cast<float>(std::rand() % 100);
  }
  const cv::Matx<float, 3, 3> calculated =
      calculateRigidTransformation_M_estimator(points, moved, 10, nullptr, nullptr);
  std::cout << "real:\n" << cv::Mat(real) << "\ncalculated:\n" << cv::Mat(calculated);
}

}  // namespace vardotracker
