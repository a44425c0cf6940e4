/*
 * Runs a head-turn challenge by reducing a head pose to a unit direction and measuring how far it
 * has swung in the plane from a start to a target. setTargetAngle, called directly or with a
 * random target by generateRandomPath, builds the basis of that plane and arms the checker.
 * Process then places each frame in that basis and answers failed, passed or running, and a pass
 * disarms. What it stores about the last frame is what draw shows, and only while a rotation is
 * armed.
 */
#include "face_liveness/rotation_checker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vud::face_liveness {

namespace {

constexpr double kDegree = M_PI / 180;
constexpr float kDefaultReject = 0.34906584f;   // 20 degrees
constexpr float kDefaultAllowed = 0.12217305f;  // 7 degrees
// generateRandomPath's candidate ranges (degrees, about 0), widened by
// kPathWidening per draw so that a target far enough always turns up.
constexpr float kPathYaw = 25, kPathPitch = 10, kPathRoll = 15;
// The ranges grow by a tenth for every 10000 draws: yaw runs to 27.5 degrees at draw 10000 and to
// 50 at draw 100000.
constexpr float kPathWidening = 0.00001f;
// draw: the band's step (radians) and the half width of the arcs.
constexpr double kDrawStep = 0.01;
constexpr double kDrawArc = 20 * kDegree;

// Zero selects the fallback, which is already in radians; other values are converted from degrees.
float toRadians(float degrees, float fallback) {
  return degrees == 0 ? fallback : static_cast<float>(degrees * kDegree);
}

// acos of a cosine computed in float, which may stray just outside [-1, 1].
float angleOfCosine(float cosine) { return std::acos(std::clamp(cosine, -1.0f, 1.0f)); }

double length(const cv::Vec3f& v) {
  return std::sqrt(double{v[0]} * v[0] + double{v[1]} * v[1] + double{v[2]} * v[2]);
}

// Needs a vector of non-zero length, as it divides by that length.
cv::Vec3f normalised(const cv::Vec3f& v) {
  const double n = length(v);
  return cv::Vec3f(static_cast<float>(v[0] / n), static_cast<float>(v[1] / n),
                   static_cast<float>(v[2] / n));
}

// A unit vector perpendicular to `v` (a unit vector): v crossed with the
// coordinate axis it leans on least.
cv::Vec3f perpendicular(const cv::Vec3f& v) {
  // The smallest part of a unit vector is at most 0.58, so the cross product is at least 0.81 long
  // and can be normalised. For (0, 0, -1) the x axis is taken and the result is (0, -1, 0).
  const float ax = std::abs(v[0]), ay = std::abs(v[1]), az = std::abs(v[2]);
  const cv::Vec3f axis = ax <= ay && ax <= az ? cv::Vec3f(1, 0, 0)
                         : ay <= az           ? cv::Vec3f(0, 1, 0)
                                              : cv::Vec3f(0, 0, 1);
  return normalised(v.cross(axis));
}

}  // namespace

RotationChecker::RotationChecker(float reject_angle, float allowed_angle)
    : _reject_angle(toRadians(reject_angle, kDefaultReject)),
      _allowed_angle(toRadians(allowed_angle, kDefaultAllowed)),
      _random(std::random_device("default")()) {}

// The result has length 1 up to rounding, which lets the callers use dot products as cosines. A
// yaw of 30 degrees alone gives (0.5, 0, -0.87).
cv::Vec3f RotationChecker::direction(const Angles& angles) {
  const double y = angles.yaw * kDegree, p = angles.pitch * kDegree, r = angles.roll * kDegree;
  const float sy = static_cast<float>(std::sin(y)), cy = static_cast<float>(std::cos(y));
  const float sp = static_cast<float>(std::sin(p)), cp = static_cast<float>(std::cos(p));
  const float sr = static_cast<float>(std::sin(r)), cr = static_cast<float>(std::cos(r));
  return cv::Vec3f(sy * cr + cy * sp * sr, sy * sr - cy * sp * cr, -cy * cp);
}

// _e1 is the start and _e2 the direction in the plane at right angles to it, on the target's side.
// From (0, 0, -1) to a yaw of 30 degrees the axis is (0, -1, 0) and _e2 is (1, 0, 0), so the
// in-plane angle grows from 0 to 0.52 on the way.
void RotationChecker::setTargetAngle(const Angles& current, const Angles& target) {
  _start = direction(current);
  _target = direction(target);
  _e1 = _start;
  const cv::Vec3f cross = _start.cross(_target);
  const double cross_length = length(cross);
  if (cross_length < kSameDirection) {
    // The head is already where it should go. Any axis will do; the target
    // angle is 0, or the rounding of the start's own in-plane angle below
    // it, so that the head at the target passes.
    _axis = perpendicular(_start);
    _e2 = _axis.cross(_e1);
    _target_angle = std::min(0.0f, std::atan2(_start.dot(_e2), _start.dot(_e1)));
  } else {
    _target_angle = angleOfCosine(_start.dot(_target));
    _axis = cv::Vec3f(static_cast<float>(cross[0] / cross_length),
                      static_cast<float>(cross[1] / cross_length),
                      static_cast<float>(cross[2] / cross_length));
    _e2 = _axis.cross(_e1);
  }
  // The next running frame sets the zero point of the progress anew.
  _start_taken = false;
  _armed = true;
}

CheckStep RotationChecker::Process(const Angles& current) {
  const cv::Vec3f v = direction(current);
  // phi is the angle travelled within the plane and psi the angle to the axis, which is 90 degrees
  // for a head exactly in the plane.
  const float phi = std::atan2(v.dot(_e2), v.dot(_e1));
  const float psi = angleOfCosine(v.dot(_axis));
  _last = v;
  _last_angle = phi;
  _has_last = true;

  const float reject = _reject_angle;
  // With the default of 20 degrees, the head may fall back 40 degrees behind the start or stray 20
  // degrees from the plane. A head that is frontal is let off either way.
  const bool left_the_rotation =
      phi < -2 * reject || reject < std::abs(static_cast<float>(M_PI / 2) - psi);
  if (left_the_rotation && !check_allowed_angles(current)) return {CHECK_FAILED, 0};
  // Tested after the failure, so a head that reaches the angle too far from the plane does not
  // pass. A failure leaves the checker armed.
  if (phi >= _target_angle) {
    _armed = false;
    return {CHECK_PASSED, 1.0f};
  }
  // Progress counts from the first running frame and not from the pose given when arming. Only an
  // angle below the target gets here, so the divisor below is positive.
  if (!_start_taken) {
    _start_angle = phi;
    _start_taken = true;
  }
  // With a start of 0 and a target of 30 degrees, 15 gives 0.5. Falling back to -3 gives -0.1,
  // reported as 0.
  const float progress = 1 - (_target_angle - phi) / (_target_angle - _start_angle);
  return {CHECK_RUNNING, progress > 0 ? progress : 0};
}

// Each term is the size of the arcsine of one component, so both the sideways and the vertical
// tilt must stay under 0.2 radians: a yaw of 11 degrees passes, 12 does not.
bool RotationChecker::check_allowed_angles(const Angles& angles) {
  const cv::Vec3f v = direction(angles);
  return std::abs(M_PI / 2 - std::acos(double{-v[1]})) < kFrontalAxis &&
         std::abs(M_PI / 2 - std::acos(double{-v[0]})) < kFrontalAxis;
}

void RotationChecker::generateRandomPath(const Angles& current) {
  const cv::Vec3f c = direction(current);
  // A pass or reset() disarms, so a former travel matters only while its rotation is still open.
  // It is read here because setTargetAngle overwrites it at the end.
  const bool with_former = _armed;
  const cv::Vec3f former = with_former ? normalised(_target - _start) : cv::Vec3f();

  Angles taken;
  bool have_taken = false;
  float best_cosine = 1;
  int accepted = 0;
  for (int i = 0;; ++i) {
    // Only the generator has advanced by now, so the throw leaves an earlier rotation armed and
    // unchanged.
    if (i > kMaxPathDraws) throw std::runtime_error("all_i > 1e5");
    const float u1 = std::generate_canonical<float, 24>(_random);
    const float u2 = std::generate_canonical<float, 24>(_random);
    const float u3 = std::generate_canonical<float, 24>(_random);
    const float s = 1 + static_cast<float>(i) * kPathWidening;
    const Angles candidate{(u1 * 2 * kPathYaw - kPathYaw) * s,
                           (u2 * 2 * kPathPitch - kPathPitch) * s,
                           (u3 * 2 * kPathRoll - kPathRoll) * s};
    const cv::Vec3f d = direction(candidate);
    // From a frontal head the unwidened ranges reach only about 27 degrees (yaw 25 with pitch 10),
    // so the first 12000 or so draws all fail here until the widening has grown enough.
    if (angleOfCosine(d.dot(c)) < kMinPathAngle) continue;
    if (!with_former) {
      taken = candidate;
      break;
    }
    // 0 means at right angles to the former travel. The absolute value makes going straight back
    // as poor a choice as going on the same way.
    const float cosine = std::abs(normalised(d - c).dot(former));
    // The first accepted one stands in should none beat the start value.
    if (!have_taken || cosine < best_cosine) {
      taken = candidate;
      have_taken = true;
      best_cosine = std::min(best_cosine, cosine);
    }
    if (++accepted == kPathCandidates) break;
  }
  setTargetAngle(current, taken);
}

void RotationChecker::draw(cv::Mat& image, const cv::Point& centre, int radius, int mode) const {
  if (!_armed) return;
  // Drops the depth and scales by the radius, so directions fall within the circle: at radius 100
  // a yaw of 30 degrees ends 50 pixels to the right of the centre.
  const auto at = [&](const cv::Vec3f& d) {
    return cv::Point(centre.x + static_cast<int>(std::lround(d[0] * radius)),
                     centre.y + static_cast<int>(std::lround(d[1] * radius)));
  };
  const auto inPlane = [&](double angle) {
    return cv::Vec3f(_e1 * static_cast<float>(std::cos(angle)) +
                     _e2 * static_cast<float>(std::sin(angle)));
  };
  const auto arc = [&](double middle, const cv::Scalar& colour) {
    std::vector<cv::Point> points;
    for (double a = middle - kDrawArc; a <= middle + kDrawArc; a += kDrawStep)
      points.push_back(at(inPlane(a)));
    cv::polylines(image, points, false, colour, 1, cv::LINE_AA);
  };
  const cv::Scalar band(0, 200, 0), last(0, 200, 255), target(255, 100, 0), frame(200, 200, 200);

  cv::circle(image, centre, radius, frame, 1, cv::LINE_AA);
  if (_has_last) {
    // The band fans out from the first running frame's angle. It stays empty while the head is
    // behind that angle.
    const double from = _start_taken ? _start_angle : 0;
    for (double a = from; a <= _last_angle; a += kDrawStep)
      cv::line(image, centre, at(inPlane(a)), band, 1, cv::LINE_AA);
    cv::line(image, centre, at(_last), last, 2, cv::LINE_AA);
    // The arc lies in the plane of the rotation while the line follows the head itself, so a gap
    // between them shows how far the head has left the plane.
    arc(_last_angle, last);
  }
  // Only the two lowest bits count: modes 2 and 6 add the target, 3 does not.
  if ((mode & 3) == 2) {
    cv::line(image, centre, at(_target), target, 2, cv::LINE_AA);
    arc(_target_angle, target);
  }
}

}  // namespace vud::face_liveness
