/*
 * Turns the number of key points in a set into constant tables and answers geometric questions
 * from them. Each public call looks the layout up afresh through layout, which rejects unknown
 * counts, so nothing is cached or shared but read-only tables. A caller that builds a descriptor
 * takes the area count, then for each area the transform and the base points, which share one area
 * index. The base points come back in source coordinates and still have to go through the
 * transform.
 */
#include "preprocessing/landmark_based.h"

#include <opencv2/core.hpp>

#include "preprocessing/similarity.h"
#include "vud/utils/rassert.h"

namespace vud::preprocessors {

namespace preprocessor_landmark_based_impl {

// Each row is two point indices and their distance: {8, 10, 30} puts points 8 and 10 thirty pixels
// apart at scale 1. A row's position is the area index that the base point table refers to.
const Area esr_area[] = {{8, 10, 30}, {11, 9, 30}, {18, 19, 25}, {22, 23, 50}};
// The second number must be an index into the area table above. A base point with another value
// would be counted in the total but returned for no area, and the descriptor's final length check
// would fail.
const BasePoint esr_base_points[] = {{8, 0},  {10, 0}, {12, 0}, {13, 0}, {0, 0},  {2, 0},
                                     {4, 0},  {5, 0},  {9, 1},  {11, 1}, {14, 1}, {15, 1},
                                     {1, 1},  {3, 1},  {6, 1},  {7, 1},  {18, 2}, {19, 2},
                                     {20, 2}, {21, 2}, {22, 3}, {23, 3}, {25, 3}, {34, 3}};

const Area fda_area[] = {{6, 8, 30}, {9, 11, 30}, {13, 15, 25}, {17, 19, 50}};
const BasePoint fda_base_points[] = {{6, 0},  {7, 0},  {8, 0},  {0, 0},  {1, 0},  {2, 0},
                                     {9, 1},  {10, 1}, {11, 1}, {3, 1},  {4, 1},  {5, 1},
                                     {13, 2}, {14, 2}, {15, 2}, {17, 3}, {18, 3}, {19, 3}};

const Area lbf29_area[] = {{11, 14, 30}, {17, 20, 30}, {8, 10, 25}, {23, 25, 50}};
const BasePoint lbf29_base_points[] = {{11, 0}, {14, 0}, {12, 0}, {15, 0}, {0, 0},  {1, 0},
                                       {2, 0},  {17, 1}, {20, 1}, {19, 1}, {22, 1}, {3, 1},
                                       {4, 1},  {5, 1},  {8, 2},  {9, 2},  {10, 2}, {7, 2},
                                       {23, 3}, {25, 3}, {24, 3}, {26, 3}};

// Indices 468 and 469 are the last two of the 470 points, so this table fits no shorter set.
const Area mesh_area[] = {{33, 133, 30}, {263, 362, 30}, {218, 294, 25}, {78, 308, 50}};
const BasePoint mesh_base_points[] = {{33, 0},  {468, 0}, {133, 0}, {70, 0},  {105, 0}, {107, 0},
                                      {263, 1}, {469, 1}, {362, 1}, {300, 1}, {334, 1}, {336, 1},
                                      {218, 2}, {1, 2},   {294, 2}, {78, 3},  {14, 3},  {308, 3}};

// Taking the arrays by reference lets the compiler deduce both counts, so a row added to a table
// needs no other change. The returned pointers stay valid because the tables have static storage.
template <size_t A, size_t B>
LandmarkDescription make(const Area (&areas)[A], const BasePoint (&base_points)[B]) {
  return {areas, static_cast<int>(A), base_points, static_cast<int>(B)};
}

LandmarkDescription describe(size_t points_count) {
  switch (points_count) {
    case 47:
      return make(esr_area, esr_base_points);
    case 21:
      return make(fda_area, fda_base_points);
    case 31:
      return make(lbf29_area, lbf29_base_points);
    case 470:
      return make(mesh_area, mesh_base_points);
    default:
      // The member defaults give null tables and zero counts, which layout turns into a failure.
      return {};
  }
}

}  // namespace preprocessor_landmark_based_impl

namespace {

using preprocessor_landmark_based_impl::LandmarkDescription;

LandmarkDescription layout(const vud::fitter::VudKeyPoints& keypoints) {
  const LandmarkDescription ld =
      preprocessor_landmark_based_impl::describe(keypoints.points.size());
  // The failure text quotes the condition as written, and the tests compare it, so the name of
  // this local is part of the message.
  const int areas_count = ld.areas_count;
  RASSERT(areas_count > 0, 0xcd304289);
  return ld;
}

// The index is not checked here. It comes from a layout chosen by this set's own size, and the
// tables hold only indices below that size.
cv::Point2f pointAt(const vud::fitter::VudKeyPoints& keypoints, int index) {
  const auto& p = keypoints.points[static_cast<size_t>(index)];
  return {static_cast<float>(p.x), static_cast<float>(p.y)};
}

}  // namespace

PreprocessorLandmarkBased::~PreprocessorLandmarkBased() = default;

int PreprocessorLandmarkBased::getAreaCount(const vud::fitter::VudKeyPoints& keypoints) {
  return layout(keypoints).areas_count;
}

float PreprocessorLandmarkBased::getAreaBaseSize(const vud::fitter::VudKeyPoints& keypoints,
                                                 int area_index) {
  const LandmarkDescription ld = layout(keypoints);
  RASSERT(area_index >= 0 && area_index < ld.areas_count, 0xc4864e2d);
  return static_cast<float>(ld.areas[area_index].base_size);
}

cv::Matx<float, 2, 3> PreprocessorLandmarkBased::getSrc2DstTransform(
    const vud::fitter::VudKeyPoints& keypoints, int area_index, float scale) {
  const LandmarkDescription ld = layout(keypoints);
  RASSERT(area_index >= 0 && area_index < ld.areas_count, 0xa14983d6);
  const auto& area = ld.areas[area_index];
  // Half the wanted distance, since the two points lie on either side of the origin: base size 50
  // at scale 0.8 gives 50 × 0.8 × 0.5 = 20, so they land at x = -20 and x = 20.
  const float h = static_cast<float>(area.base_size) * scale * 0.5f;
  const cv::Mat m = vud::preprocessors::common::getTransf(
      pointAt(keypoints, area.first), pointAt(keypoints, area.second), {-h, 0}, {h, 0});
  // Copies six consecutive values, so the matrix must be a continuous 2 × 3 one of 32-bit floats.
  return cv::Matx<float, 2, 3>(m.ptr<float>());
}

// The total over all areas, which the descriptor length is computed from.
int PreprocessorLandmarkBased::getAllBasePointsCount(const vud::fitter::VudKeyPoints& keypoints) {
  return layout(keypoints).base_points_count;
}

std::vector<cv::Point_<float>> PreprocessorLandmarkBased::getBasePointsOnSrc(
    const vud::fitter::VudKeyPoints& keypoints, int area_index) {
  const LandmarkDescription ld = layout(keypoints);
  RASSERT(area_index >= 0 && area_index < ld.areas_count, 0x0dc061b7);
  std::vector<cv::Point_<float>> points;
  for (int i = 0; i < ld.base_points_count; ++i) {
    // A linear filter that keeps table order, which fixes the order of the histograms in the
    // descriptor.
    if (ld.base_points[i].area_index == area_index)
      points.push_back(pointAt(keypoints, ld.base_points[i].point));
  }
  return points;
}

}  // namespace vud::preprocessors
