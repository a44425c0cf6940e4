// Head angles from the two head directions a face-point network predicts:
// a short gradient ascent over three angles (p0, p1, p2) of
//   f = d'.A(p) + e'.B(p),
//   A = (cos p1 sin p2, sin p1, cos p1 cos p2),
//   B = (sin p0 cos p2 + cos p0 sin p1 sin p2, -cos p0 cos p1,
//        cos p0 sin p1 cos p2 - sin p0 sin p2),
// where d' and e' are the normalised "top" and "front" directions turned
// back by the crop angle (about the second axis). Single precision; the
// gradient is exact (miniceres::Jet). Any thread may call. Both the
// processing library's FDA module and the engine's landmark fitter use it.
#pragma once

#include <array>

namespace vud::utils {

struct HeadAngles {
  // The best angles: yaw = p0, pitch = p1, roll = p2; radians from
  // searchHeadAngles, degrees from directionsToAngles.
  float yaw = 0, pitch = 0, roll = 0;
  // A and B of the last evaluation, the best one unless the search stopped
  // for want of improvement.
  std::array<float, 3> a{}, b{};
  int evaluations = 0;
};

// Starts at (0, 0, atan2(d'0, d'2)), steps p += 0.1 grad f, keeps the best
// score; stops at the first evaluation without improvement after the
// eleventh step, and after at most 100 evaluations. Angles in radians.
HeadAngles searchHeadAngles(const std::array<float, 3>& top, const std::array<float, 3>& front,
                            float cosCrop, float sinCrop);

// searchHeadAngles with the angles in degrees.
HeadAngles directionsToAngles(const std::array<float, 3>& top, const std::array<float, 3>& front,
                              float cosCrop, float sinCrop);

}  // namespace vud::utils
