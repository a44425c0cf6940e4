// Geometry of aligned face crops: the similarity transform between a
// reference face and fitted landmarks, and the warp that cuts the crop.
// The landmark readers that feed these live in vud/data/face_crop.h.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vud::utils::recognizer_utils {

// Largest supersampling factor of warpAffine. Landmarks that collapse to a
// point or fly apart give a matrix of huge scale; without a cap the
// intermediate image would be (f * width) x (f * height).
constexpr int kMaxSupersampling = 16;

// Fills `dst` with an image of `size` whose pixel (x, y) samples `src` at
// `m` applied to (x, y): `m` maps crop pixels to source pixels. Bilinear,
// constant zero border. When `m` shrinks by more than 2 per axis the source
// is sampled on a finer grid and area-averaged, so fine texture does not
// alias. A matrix with a non-finite entry samples nowhere: `dst` is all
// zeros. Any thread may call.
void warpAffine(cv::Mat& src, cv::Mat& dst, const cv::Matx<float, 2, 3>& m,
                const cv::Size_<int>& size);

// The similarity transform (uniform scale, rotation, shift)
// [[a, b, tx], [-b, a, ty]] that maps `src` onto `dst`, by least squares
// reweighted `iterations` times towards the median residual, so one stray
// landmark pulls the fit less. Throws vud::utils::rassert::Error (no text)
// with code 0x7c2efc4a when the two lists differ in length, 0xfbf84958 for
// fewer than two points and 0xb412a730 when the solver fails.
cv::Matx<float, 2, 3> estimate_scaled_rigid_transform(const std::vector<cv::Point_<float>>& src,
                                                      const std::vector<cv::Point_<float>>& dst,
                                                      int iterations);

}  // namespace vud::utils::recognizer_utils

namespace vud::utils {

// The same fit under the name the recognition runners use.
using recognizer_utils::estimate_scaled_rigid_transform;

}  // namespace vud::utils
