// Synthetic depth maps for the depth liveness tests and benchmarks: 640 x
// 480 maps of a pinhole camera (70 x 55 degrees) showing a head, a board or
// a bent photo placed where a colour sample's eyes map into the map.
#pragma once

#include <opencv2/core/types.hpp>

#include "liveness/depth_liveness.h"

namespace engine_testing {

struct DepthScene {
  enum class Shape {
    // A half-ellipsoid head (75 mm across, 95 high, 60 deep) with a
    // Gaussian nose (25 mm high, sigma 12 mm) below the eyes.
    kRelief,
    // A plane facing the camera, turned by tilt_degrees about the vertical.
    kBoard,
    // A cylinder about the vertical axis, bulging towards the camera.
    kBent,
    // No measurement anywhere.
    kZeros,
  };
  Shape shape = Shape::kRelief;
  // Image pixels per map pixel; the map's origin in image pixels.
  float scale = 1;
  cv::Point2f offset{20, 10};
  // Millimetres per raw value.
  float unit_mm = 1;
  float tilt_degrees = 0;
  float bend_radius_mm = 100;
  // Share of the face region set to 0, in 6 x 6 patches.
  float holes = 0;
  // Gaussian noise (mm), fixed seed.
  float noise_mm = 0;
  // A flat hand at 300 mm over the face region's upper left corner.
  bool hand = false;
};

// The eyes' distance in the map, 63 mm apart, fixes the distance of the
// shape (about 670 mm for the astronaut's eyes at scale 1).
deze::facerec::DepthFrame depthFrame(const DepthScene& scene, cv::Point2d left_eye,
                                     cv::Point2d right_eye);

// The astronaut sample's eyes (astronaut_fda.h) in image pixels.
inline const cv::Point2d kAstronautLeftEye{203, 101};
inline const cv::Point2d kAstronautRightEye{246, 103};

inline deze::facerec::DepthFrame astronautDepth(const DepthScene& scene) {
  return depthFrame(scene, kAstronautLeftEye, kAstronautRightEye);
}

}  // namespace engine_testing
