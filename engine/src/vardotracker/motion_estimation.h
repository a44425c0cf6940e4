// The plane motion that carries one point list onto another, point i onto
// point i: a similarity (uniform scale, rotation, translation) as a 3 × 3
// matrix with the last row (0, 0, 1), fitted so that points which moved
// differently (outliers) do not pull it. Stateless; only the RANSAC fit and
// the self-check draw from the C library's rand().
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "vardotracker/free_rect.h"

namespace vardotracker {

// Iteratively re-weighted least squares: `iterations` re-weightings after a
// plain solve, each point weighed by the inverse of its last residual. The
// result is [[a, b, tx], [−b, a, ty], [0, 0, 1]]. `predicted` receives the
// first points carried by the result, `goodPoints` the inlier flags; either
// may be null. Throws std::runtime_error for unequal lists or fewer than two
// points.
cv::Matx<float, 3, 3> calculateRigidTransformation_M_estimator(
    const std::vector<cv::Point2f>& first, std::vector<cv::Point2f> second, int iterations,
    std::vector<bool>* goodPoints, std::vector<cv::Point2f>* predicted);

// Flags the errors up to 3·median − 2·min (the upper median for even counts).
void fillGoodsByErrors(const std::vector<float>& errors, std::vector<bool>* goods);
// The mean error of the flagged entries; 1e9 when none is flagged.
float computeGoodsError(const std::vector<float>& errors, const std::vector<bool>& goods);

// The dominant move among farthest-point seeded candidates (the first being
// no move) that at least minGood / 2 moves agree with, and the flags of the
// moves that agree. With no such candidate the flags are empty and the
// candidates and moves are written to standard output.
cv::Point2f detectGoodMoves(const std::vector<cv::Point2f>& moves, size_t minGood,
                            std::vector<bool>* goods);

// The moves' agreeing points fitted by computeRigidTransform (scale within
// 1.1, angle within 0.1 rad); `moved` receives the kept first points carried
// by the result. Without agreeing moves nothing is kept and the result is
// the identity. `region` is not used.
cv::Mat_<float> calculateTransformation(const std::vector<cv::Point2f>& first,
                                        std::vector<cv::Point2f> second, size_t minGood,
                                        FreeRect region, std::vector<bool>* goods,
                                        std::vector<cv::Point2f>* moved);

// The centroid shift with the prevailing turn and scale of the point pairs
// about the first centroid, clamped to ±maxAngle radians and
// [1/maxScale, maxScale]. Points on their list's centroid have no direction
// and are left out; with none left the fit keeps scale 1 and angle 0.
cv::Mat_<float> computeRigidTransform(const std::vector<cv::Point2f>& first,
                                      const std::vector<cv::Point2f>& second, float maxScale,
                                      float maxAngle);

// The mean of the two-point similarities of 3n random samples whose scores
// (the 30th-percentile error, at least the min(n − 1, 5)-th) pass
// fillGoodsByErrors. Flags and predicted points only when both are given.
cv::Matx<float, 3, 3> calculateAffineTransformation_RANSAC(const std::vector<cv::Point2f>& first,
                                                           std::vector<cv::Point2f> secondPoints,
                                                           std::vector<bool>* goods,
                                                           std::vector<cv::Point2f>* predicted);

// The region's centre, unit axes along u and v, and side lengths.
void getRectCoordinateSystem(const FreeRect& rect, cv::Point2f* xAxis, cv::Point2f* yAxis,
                             cv::Point2f* centre, float* width, float* height);
// The coordinates of `p` along the two axes from `origin`.
cv::Point2f transPointToSystem(cv::Point2f p, cv::Point2f xAxis, cv::Point2f yAxis,
                               cv::Point2f origin);
// The cosine of the angle between the vectors; 0 when either is zero.
float vecAngleCos(cv::Point2f a, cv::Point2f b);
float compareMoves(const cv::Point2f& a, const cv::Point2f& b);

// Writes a random similarity with two disturbed points and its estimate to
// standard output.
void test_M_estimator();

}  // namespace vardotracker
