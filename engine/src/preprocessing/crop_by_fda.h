// The matrix of a face crop aligned by its 21 FDA landmarks (or by another
// landmark set converted to them): the whole face, one eye, nose and mouth,
// a five-point similarity fit, or a crop placed by the eye line and the
// mouth for masked faces. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

namespace vud::crop_by_fda {

enum CropType : int {
  FACE_CROP = 0,              // the whole face, by the 3-D mean shape; 170 shape units
  EYE_CROP = 1,               // the more visible eye and its brow; 60 shape units
  NOSE_MOUTH_CROP = 2,        // nose and mouth; 100 shape units
  FACE_CROP_INSIGHTFACE = 3,  // five-point similarity to a 112-pixel template
  MASK_CROP = 4,              // by the eye line and the mouth; 112 pixels only
};

constexpr int kFdaPointsCount = 21;

// The 21 points' mean shape: x to the face's right, y depth (negative toward
// the camera), z up.
extern const std::array<cv::Point3f, kFdaPointsCount> kMeanShape;

// The 112-pixel template of the five-point fit, matched to FDA points 7,
// 10, 14, 17, 19.
constexpr float kInsightfaceTemplate[5][2] = {
    {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
constexpr int kInsightfacePoints[5] = {7, 10, 14, 17, 19};

// Where the masked-face crop puts the eye line and the mouth, in its
// 112-pixel frame.
extern const cv::Point2f kMaskEyeLine;
extern const cv::Point2f kMaskMouth;

// How a landmark set of another fitter becomes the 21 FDA points: entry k is
// the input index of FDA point k (-1: the placeholder (-1, -1)); FDA point
// 18 is then the midpoint of the input pair.
struct ConversionTable {
  int points_count;
  std::array<int, kFdaPointsCount> entries;
  std::array<int, 2> pair;
};
extern const std::array<ConversionTable, 4> kConversionTables;

// The 21 FDA points of a 21, 470, 31, 101 or 47-point set; refuses other
// counts (rassert::Error, code 0).
std::vector<cv::Point2f> toFdaPoints(const std::vector<cv::Point2f>& points);

// The 2x3 matrix that maps crop pixels to image pixels (use it with the
// inverse-map flag). `top` and `front` are the head's directions with the
// first component along the image's x axis and the third pointing up the
// image. Throws vud::utils::rassert::Error for bad arguments.
cv::Matx<float, 2, 3> make_crop2image_by_points_directions_visibility(
    const std::vector<cv::Point_<float>>& points, const std::vector<float>& points_visibility,
    cv::Point3_<float> top, cv::Point3_<float> front, int base_crop_size, int crop_border_size,
    CropType crop_type, bool construct_fda_kps);

}  // namespace vud::crop_by_fda
