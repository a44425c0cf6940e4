// The depth map that comes with a colour frame, and the verdicts of the
// depth liveness estimators (liveness/liveness.h).
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "liveness/liveness.h"

namespace deze::facerec {

enum DepthLivenessEstimator::Verdict : int32_t {
  // Too little valid depth on the face; also what a failed call returns.
  NOT_ENOUGH_DATA = 0,
  REAL = 1,
  FAKE = 2,
  // Never returned; callers mark the faces they did not judge with it.
  NOT_COMPUTED = 3,
};

// An image point (x, y) lies at ((x - offset_x) / scale_x, (y - offset_y) /
// scale_y) of the map; a raw value v is v * depth_unit_in_millimeters
// millimetres away, 0 meaning no measurement.
struct DepthFrame {
  // CV_16UC1; it may wrap a caller's buffer for the length of one call.
  cv::Mat depth;
  float depth_map_2_image_offset_x = 0;
  float depth_map_2_image_offset_y = 0;
  // Image pixels per depth-map column and row.
  float depth_map_2_image_scale_x = 0;
  float depth_map_2_image_scale_y = 0;
  // Degrees.
  float horizontal_fov = 0;
  float vertical_fov = 0;
  float depth_unit_in_millimeters = 0;
};

}  // namespace deze::facerec
