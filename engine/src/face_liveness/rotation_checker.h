// The head-turn challenge of an active-liveness run: the head must turn from
// where it was when the challenge was armed to a target orientation, staying
// near the plane of that rotation. A plain value owned by the run's
// estimator; one caller at a time.
//
// Orientations are compared as head directions: angles (yaw y, pitch p,
// roll r) give
//   (sin y cos r + cos y sin p sin r, sin y sin r - cos y sin p cos r,
//    -cos y cos p),
// so a face looking at the camera has (0, 0, -1) whatever its roll. The
// rotation is measured as the in-plane angle from the start direction toward
// the target about their common axis.
#pragma once

#include <cstdint>
#include <random>

#include <opencv2/core/types.hpp>

#include "face_liveness/check_step.h"

namespace cv {
class Mat;
}

namespace vud::face_liveness {

class RotationChecker {
 public:
  // Below this length of start x target the two directions are one: the
  // target is reached as soon as the challenge is armed.
  static constexpr double kSameDirection = 1e-6;
  // generateRandomPath: a target at least this far from the current
  // direction (radians, 30 degrees), at most this many candidates drawn,
  // and up to this many compared when a former travel direction exists.
  static constexpr float kMinPathAngle = 0.5235988f;
  static constexpr int kMaxPathDraws = 100000;
  static constexpr int kPathCandidates = 100;
  // check_allowed_angles: how far from the camera axis (radians) a head
  // still counts as frontal.
  static constexpr double kFrontalAxis = 0.2;

  // Degrees; 0 gives 20 for the reject angle and 7 for the allowed angle
  // (which is kept but decides nothing).
  RotationChecker(float reject_angle, float allowed_angle);

  // Arms a rotation from `current` toward `target`.
  void setTargetAngle(const Angles& current, const Angles& target);
  // Judges one frame; does not look at whether the checker is armed. A pass
  // disarms.
  CheckStep Process(const Angles& current);
  // Whether the head looks along the camera axis within kFrontalAxis,
  // vertically and horizontally.
  static bool check_allowed_angles(const Angles& angles);
  void reset() { _armed = false; }
  // Arms toward a random target at least kMinPathAngle away; when armed
  // before, the one whose travel is most nearly perpendicular to the former
  // travel. Throws std::runtime_error "all_i > 1e5" after kMaxPathDraws.
  void generateRandomPath(const Angles& current);
  // Debug drawing of the armed rotation round `centre` (anti-aliased lines
  // on an 8-bit image); mode & 3 == 2 adds the target. Nothing when
  // disarmed.
  void draw(cv::Mat& image, const cv::Point& centre, int radius, int mode) const;

  bool armed() const { return _armed; }
  // Radians.
  float targetAngle() const { return _target_angle; }
  float rejectAngle() const { return _reject_angle; }
  float allowedAngle() const { return _allowed_angle; }

  // The head direction of `angles` (degrees).
  static cv::Vec3f direction(const Angles& angles);

 private:
  cv::Vec3f _start{0, 0, 0};
  cv::Vec3f _target{0, 0, 0};
  cv::Vec3f _e1{0, 0, 0};
  cv::Vec3f _axis{0, 0, 0};
  cv::Vec3f _e2{0, 0, 0};
  float _target_angle = 0;
  bool _start_taken = false;
  float _start_angle = 0;
  bool _armed = false;
  cv::Vec3f _last{0, 0, 0};
  float _last_angle = 0;
  bool _has_last = false;
  float _reject_angle = 0;
  float _allowed_angle = 0;
  std::mt19937_64 _random;
};

}  // namespace vud::face_liveness
