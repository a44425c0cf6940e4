// A face picture aligned by its landmarks: the crop of
// vud::crop_by_fda's matrix, for the attribute, quality and liveness
// networks and the iris fitter. Pure; any thread may call it.
#pragma once

#include <opencv2/core/mat.hpp>

#include "keypoints/vud_key_points.h"
#include "preprocessing/crop_by_fda.h"

namespace vud::preprocessing_utils {

// `image` is CV_8UC3 BGR or CV_8UC1 grey. Returns a base_crop_size ×
// base_crop_size crop in the image's format; `matrix` receives the crop's
// 2x3 matrix (crop pixels to image pixels) in double precision. Without
// `construct_fda_kps` the points must come from the FDA fitter. Throws
// vud::utils::rassert::Error; an odd base_crop_size fails in the warp.
cv::Mat face_alignment(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints,
                       int base_crop_size, vud::crop_by_fda::CropType crop_type, cv::Mat& matrix,
                       bool construct_fda_kps, bool antialiasing);

}  // namespace vud::preprocessing_utils
