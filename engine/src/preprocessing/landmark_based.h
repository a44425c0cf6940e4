// The face areas and texture sampling points of each key-point layout. An
// area is fixed by two key points and their distance at scale 1; a base
// point is a key point around which texture is sampled in one area's frame.
// The layout is chosen by the set's point count: 47 (ESR), 21 (FDA),
// 31 (LBF 29) or 470 (mesh); any other count fails with 0xcd304289.
#pragma once

#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "keypoints/vud_key_points.h"

namespace vud::preprocessors {

namespace preprocessor_landmark_based_impl {

struct Area {
  int first;      // point index
  int second;     // point index
  int base_size;  // pixels between the two at scale 1
};

struct BasePoint {
  int point;  // point index
  int area_index;
};

struct LandmarkDescription {
  const Area* areas = nullptr;
  int areas_count = 0;
  const BasePoint* base_points = nullptr;
  int base_points_count = 0;
};

// The layout of a set with `points_count` points; areas_count 0 when none.
LandmarkDescription describe(size_t points_count);

}  // namespace preprocessor_landmark_based_impl

class PreprocessorLandmarkBased {
 public:
  virtual ~PreprocessorLandmarkBased();

  static int getAreaCount(const vud::fitter::VudKeyPoints& keypoints);
  static float getAreaBaseSize(const vud::fitter::VudKeyPoints& keypoints, int area_index);
  // The area's frame at `scale`: its two points go to (−h, 0) and (h, 0),
  // h = base_size × scale / 2.
  static cv::Matx<float, 2, 3> getSrc2DstTransform(const vud::fitter::VudKeyPoints& keypoints,
                                                   int area_index, float scale);
  static int getAllBasePointsCount(const vud::fitter::VudKeyPoints& keypoints);
  // The area's base points on the source picture, in the layout's order.
  static std::vector<cv::Point_<float>> getBasePointsOnSrc(
      const vud::fitter::VudKeyPoints& keypoints, int area_index);
};

}  // namespace vud::preprocessors
