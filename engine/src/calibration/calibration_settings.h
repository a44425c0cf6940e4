// What a calibration is run for: the image size, the printed pattern and the
// options of the camera model.
#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

namespace vud::calibration {

struct CalibrationSettings {
  enum PatternType : int32_t {
    PATTERN_CHESSBOARD = 0,
    PATTERN_CIRCLES_GRID = 1,
    PATTERN_ASYMMETRIC_CIRCLES_GRID = 2,
  };

  // Every calibration image has this size.
  cv::Size image_size;
  PatternType pattern_type = PATTERN_CHESSBOARD;
  // Points a row (inner corners or circles), then rows.
  cv::Size pattern_size;
  bool fix_aspect_ratio = false;
  bool zero_tangent_dist = false;
  bool fix_principal_point = false;
  bool rational_model = false;
};

}  // namespace vud::calibration
