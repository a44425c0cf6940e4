// The infrared frame that comes with a colour frame, and the verdicts of the
// infrared liveness estimators (liveness/liveness.h).
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "liveness/liveness.h"

namespace deze::facerec {

enum IRLivenessEstimator::Verdict : int32_t {
  // No 21 landmarks in the IR frame, or none that agree with the sample's;
  // also what a failed call returns.
  NOT_ENOUGH_DATA = 0,
  REAL = 1,
  FAKE = 2,
  // Never returned; callers mark the faces they did not judge with it.
  NOT_COMPUTED = 3,
};

struct IRFrame {
  // One channel, registered pixel for pixel to the image the sample was cut
  // from; another depth than 8-bit is saturated to it.
  cv::Mat ir_image;
  // How IR pixels map to image pixels, as the caller gave them (the video
  // worker carries them with the frame; the estimators do not read them).
  float ir_frame_2_image_offset_x = 0;
  float ir_frame_2_image_offset_y = 0;
  float ir_frame_2_image_scale_x = 0;
  float ir_frame_2_image_scale_y = 0;
  // Degrees.
  float ir_horizontal_fov = 0;
  float ir_vertical_fov = 0;
};

}  // namespace deze::facerec
