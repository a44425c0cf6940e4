// Face crops from fitted landmarks: the 21 named face points derived from
// each fitter's landmark set, the matrix of an aligned crop, and the square
// face region around the eyes and mouth.
//
// The keypoints Context of an object, as read and written here:
//   "fitter_type": "mesh", "tddfa" or "fda" (the landmark scheme)
//   "points": [{"proj": [x, y]}, ...]        normalised (fractions of the frame)
//   after constructFdaPoints2Context, one member per face-point name:
//   "left_eye": {"proj": [x, y]}, ...
// Coordinates must be stored as doubles. Missing members and wrong types
// raise the Context access errors; nothing here changes its input on error.
// All functions may run on any number of threads at once.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "vud/data/context.h"

namespace vud::utils::recognizer_utils {

using vud::data::context::v2::Context;

// The 21 face-point names in position order ("left_eye_brow_left" ...
// "chin"). Made on first use; read-only afterwards.
const std::vector<std::string>& fda_string_mapping();

// ctx[name]["proj"] = [x, y] as doubles, making the maps that are missing.
void placePoint2Ctx(Context& ctx, cv::Point_<float> point, std::string name);

// Mean of the "proj" pairs of the listed elements of kp["points"], scaled by
// `size`. The list must not be empty.
cv::Point_<float> getSpecialPointCenter(const Context& kp, std::vector<int>& indices,
                                        cv::Size_<int> size);

// Appends the 21 face points, in pixels of a width x height frame (1 x 1
// gives normalised points). The eye and mouth centres of "mesh" and "tddfa"
// are means of several landmarks. A fitter type other than the three throws
// std::runtime_error "Unknown fitter type: " + type. On error some points
// may have been appended already.
void construct_fda_points(const Context& kp, std::vector<cv::Point_<float>>& points, int width,
                          int height);

// Writes the 21 normalised face points into `kp` under their names. All are
// computed before the first write, so a failed read leaves `kp` unchanged.
void constructFdaPoints2Context(Context& kp);

// The matrix that maps a square aligned face crop of `side` pixels onto
// `image` (crop pixels to frame pixels), for warpAffine.
cv::Matx<float, 2, 3> makeCrop2ImageByPoints(const Context& kp, cv::Mat& image, int side);

}  // namespace vud::utils::recognizer_utils

namespace vud::data {

// Narrows `image` to a view (no pixel copy) of the square face region of the
// current object: frame["objects"][frame["objects@current_id"]]["keypoints"],
// which must hold "left_eye", "right_eye" and "mouth" face points. The
// region is clamped to the image; when nothing of it is left, or the
// landmarks are not finite, `image` stays as it was.
void keypointsBasedCrop(cv::Mat& image, const context::v2::Context& frame);

}  // namespace vud::data
