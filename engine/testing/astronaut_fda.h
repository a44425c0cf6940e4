// The astronaut's 21 FDA points (astronaut.png of the ULD folder), placed by
// hand; for tests and the test-data programs, which link no test framework.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

#include "keypoints/vud_key_points.h"

namespace engine_testing {

// In the set's order.
inline vud::fitter::VudKeyPoints astronautFda() {
  const std::vector<cv::Point2f> fda = {
      {190, 88},  {204, 84},  {216, 89},   // left brow: left, up, right
      {233, 89},  {246, 85},  {259, 90},   // right brow
      {195, 101}, {203, 101}, {211, 102},  // left eye: left corner, centre, right corner
      {238, 103}, {246, 103}, {254, 103},  // right eye
      {182, 140},                          // left ear bottom
      {216, 124}, {225, 126}, {234, 124},  // nose: left, tip, right
      {266, 140},                          // right ear bottom
      {204, 141}, {225, 139}, {245, 141},  // mouth: left, centre, right
      {225, 170},                          // chin
  };
  return vud::fitter::constructFdaKeyPoints(fda, {});
}

}  // namespace engine_testing
