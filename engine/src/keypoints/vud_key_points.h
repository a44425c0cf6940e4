// The engine's one representation of facial landmarks: which fitter made
// the points, the points, which point stands for which of 20 named face
// features, and optional visibilities and head directions. A plain value.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace vud::fitter {

// Naming is held twice: points[i].feature says what a point is, and feature2index leads back from
// the feature to i. setPoints keeps the two in step; code that writes the public fields directly
// has to do so itself and can confirm it with assertCorrect.
class VudKeyPoints {
 public:
  // For a set that holds points, assertCorrect accepts -1 up to 6; PS_COUNT is the exclusive bound
  // and not a source.
  enum PointsSource : int32_t {
    PS_UNDEFINED = -1,
    PS_ESR = 0,
    PS_LBF29 = 1,
    PS_LBF68 = 2,
    PS_LBF68_29 = 3,
    PS_FDA = 4,
    PS_MESH = 5,
    PS_IRIS = 6,
    PS_COUNT = 7,
  };

  // The values are subscripts into feature2index and into the per-fitter columns of the
  // constructors, so renumbering one means reordering those columns.
  enum VudFaceFeature : int32_t {
    FF_LEFT_EYE_LEFT = 0,
    FF_LEFT_EYE_RIGHT = 1,
    FF_MOUTH_LEFT = 2,
    FF_MOUTH_RIGHT = 3,
    FF_MOUTH_BOTTOM = 4,
    FF_MOUTH_TOP = 5,
    FF_RIGHT_EYE_LEFT = 6,
    FF_RIGHT_EYE_RIGHT = 7,
    FF_NOSE_LEFT = 8,
    FF_NOSE_RIGHT = 9,
    FF_LEFT_EYE = 10,
    FF_RIGHT_EYE = 11,
    FF_NOSE = 12,
    FF_NOSE_BOTTOM = 13,
    FF_RESERVED_14 = 14,
    FF_RESERVED_15 = 15,
    FF_LEFT_EAR_BOTTOM = 16,
    FF_RIGHT_EAR_BOTTOM = 17,
    FF_CHIN = 18,
    FF_MOUTH = 19,
    FEATURES_COUNT = 20,
  };

  struct VudPoint {
    int32_t feature = -1;
    double x = 0;
    double y = 0;
    double z = 0;
    // -1 means no score was given. It lies outside the 0 to 1 range that is enforced once
    // with_points_visibility is set.
    float visibility_score = -1;

    // Both conversions drop z, and this one also narrows to float.
    operator cv::Point2f() const { return {static_cast<float>(x), static_cast<float>(y)}; }
    operator cv::Point2d() const { return {x, y}; }
  };

  // The array has no initialiser of its own, and 0 would be a valid point index, so absence has to
  // be written as -1.
  VudKeyPoints() { feature2index.fill(-1); }

  cv::Point2d operator[](int _feature) const;
  bool isAvailable(int feature) const;
  bool empty() const { return points.empty(); }
  std::vector<VudPoint> getAllPoints() const { return points; }
  std::vector<cv::Point2d> getAllCvPoints() const;
  std::vector<cv::Point3d> getAllCvPoints3D() const;
  // Stores the points before checking them; after a failure the set holds
  // them with a partly rebuilt feature2index.
  void setPoints(const std::vector<VudPoint>& new_points);
  void assertCorrect() const;

  // Differs from PS_UNDEFINED: -2 means never set and fails assertCorrect as soon as there are
  // points.
  int32_t points_source = -2;
  bool with_directions = false;
  cv::Vec3f top_direction{0, 0, 0};
  cv::Vec3f front_direction{0, 0, 0};
  bool with_face_visibility = false;
  float face_visibility_score = -1;
  // Set this before setPoints to have scores checked there. The constructors below leave it false
  // even when they are given scores.
  bool with_points_visibility = false;
  std::vector<VudPoint> points;
  std::array<int32_t, FEATURES_COUNT> feature2index;
};

VudKeyPoints constructEyesKeyPoints(const cv::Point2f& left_eye, const cv::Point2f& right_eye);
VudKeyPoints constructEsrKeyPoints(const std::vector<cv::Point2d>& points);
VudKeyPoints constructLbf29KeyPoints(const std::vector<cv::Point2d>& points);
VudKeyPoints constructLbf68KeyPoints(const std::vector<cv::Point2d>& points);
VudKeyPoints constructFdaKeyPoints(const std::vector<cv::Point2f>& points,
                                   const std::vector<float>& points_visibility);
VudKeyPoints constructMeshKeyPoints(const std::vector<cv::Point3f>& points,
                                    const std::vector<float>& points_visibility);
VudKeyPoints constructMeshKeyPoints(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& points_visibility);
VudKeyPoints constructIrisKeyPoints(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& points_visibility);

}  // namespace vud::fitter
