/*
 * Renders a 16-bit depth map by casting one ray through each pixel onto an analytic surface. The
 * two eye positions fix where the surface stands and how far away it is. Pixels that meet nothing
 * keep the value 0, meaning no measurement. Holes and the hand are painted afterwards, inside the
 * face region only, so they overwrite rendered depths. Nothing is kept between calls.
 */
#include "depth_frames.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "liveness/depth_liveness_simple.h"

namespace engine_testing {

namespace {

constexpr int kCols = 640, kRows = 480;
constexpr double kHorizontalFov = 70, kVerticalFov = 55;
constexpr double kEyeDistanceMm = 63;
constexpr double kHandMm = 300;

struct Head {
  double x, z, y;  // centre: across, up, distance (mm)
  double nose_x, nose_z;

  // The distance of the front surface at (x, z), or 0 off the head.
  double surface(double x_mm, double z_mm) const {
    const double u = (x_mm - x) / 75, v = (z_mm - z) / 95;
    const double q = 1 - u * u - v * v;
    if (q <= 0) return 0;
    const double dx = x_mm - nose_x, dz = z_mm - nose_z;
    return y - 60 * std::sqrt(q) - 25 * std::exp(-(dx * dx + dz * dz) / (2 * 12 * 12));
  }
};

}  // namespace

deze::facerec::DepthFrame depthFrame(const DepthScene& scene, cv::Point2d left_eye,
                                     cv::Point2d right_eye) {
  deze::facerec::DepthFrame frame;
  frame.depth = cv::Mat::zeros(kRows, kCols, CV_16UC1);
  frame.depth_map_2_image_offset_x = scene.offset.x;
  frame.depth_map_2_image_offset_y = scene.offset.y;
  frame.depth_map_2_image_scale_x = scene.scale;
  frame.depth_map_2_image_scale_y = scene.scale;
  frame.horizontal_fov = static_cast<float>(kHorizontalFov);
  frame.vertical_fov = static_cast<float>(kVerticalFov);
  frame.depth_unit_in_millimeters = scene.unit_mm;
  // The calibration fields above are already set, so an empty map still carries a valid camera.
  // Noise, holes and hand do not apply to it.
  if (scene.shape == DepthScene::Shape::kZeros) return frame;

  const double cx = kCols * 0.5, cy = kRows * 0.5;
  // Half the field of view in radians: 320 / tan(35 degrees) gives a focal length of about 457 map
  // pixels.
  const double fx = cx / std::tan(kHorizontalFov * CV_PI / 360);
  const double fy = cy / std::tan(kVerticalFov * CV_PI / 360);
  const auto toMap = [&](cv::Point2d p) {
    return cv::Point2d((p.x - scene.offset.x) / scene.scale, (p.y - scene.offset.y) / scene.scale);
  };
  const cv::Point2d left = toMap(left_eye), right = toMap(right_eye);
  // The hypot is the eyes' separation at unit distance, so the eyes must differ. A gap of 43 by 2
  // map pixels gives about 0.0942, and 63 / 0.0942 is about 669 mm.
  const double distance =
      kEyeDistanceMm / std::hypot((right.x - left.x) / fx, (right.y - left.y) / fy);
  const cv::Point2d centre = (left + right) / 2;
  const double eye_x = (centre.x - cx) * distance / fx, eye_z = (cy - centre.y) * distance / fy;
  // The centre lies 20 mm below the eyes and 60 mm behind them, which brings the front surface at
  // the eyes to within about 1 mm of `distance`.
  const Head head{eye_x, eye_z - 20, distance + 60, eye_x, eye_z - 35};
  const double tilt = std::tan(scene.tilt_degrees * CV_PI / 180);
  const double bend = scene.bend_radius_mm;

  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, scene.noise_mm > 0 ? scene.noise_mm : 1);
  for (int j = 0; j < kRows; ++j) {
    auto* row = frame.depth.ptr<uint16_t>(j);
    for (int i = 0; i < kCols; ++i) {
      // The ray through the pixel: x = X y, z = Z y.
      const double X = (i - cx) / fx, Z = (cy - j) / fy;
      double y = 0;
      switch (scene.shape) {
        case DepthScene::Shape::kBoard:
          // Solves y = distance + tilt * (X y - eye_x) for y, so the board turns about the point
          // between the eyes.
          y = (distance - tilt * eye_x) / (1 - tilt * X);
          break;
        case DepthScene::Shape::kBent: {
          // (X y - eye_x)^2 + (y - distance - bend)^2 = bend^2, the nearer root.
          const double a = X * X + 1, b = X * eye_x + distance + bend;
          const double c = eye_x * eye_x + (distance + bend) * (distance + bend) - bend * bend;
          const double d = b * b - a * c;
          // A negative discriminant means that the ray misses the cylinder.
          y = d < 0 ? 0 : (b - std::sqrt(d)) / a;
          break;
        }
        default: {
          // Skips the iteration for rays well outside the 75 by 95 mm outline.
          if (std::abs(X * distance - head.x) > 90 || std::abs(Z * distance - head.z) > 110) break;
          // Damped fixed point: the surface seen along the ray.
          double s = distance;
          for (int k = 0; k < 40; ++k) {
            const double on = head.surface(X * s, Z * s);
            // Off the head the centre's distance stands in, so the iteration can still move back
            // onto it.
            s = 0.5 * s + 0.5 * (on > 0 ? on : head.y);
          }
          y = head.surface(X * s, Z * s) > 0 ? s : 0;
        }
      }
      if (y <= 0) continue;
      if (scene.noise_mm > 0) y += noise(random);
      // The lower bound of 1 keeps a measured pixel from turning into the 0 of a missing one.
      row[i] = static_cast<uint16_t>(std::clamp(std::lround(y / scene.unit_mm), 1L, 65535L));
    }
  }

  // The variants, over the estimator's own face region.
  const auto region = deze::facerec::FaceEllipse::around(cv::Point2f(left), cv::Point2f(right),
                                                         0.4f, 1.f, 2.5f, false, kCols, kRows);
  // Holes come in tenths: 0.3 gives 3, which clears the patches whose pattern value is 0, 1 or 2
  // out of ten.
  const long holes = std::lround(scene.holes * 10);
  const double hand_x = region.col0 + 0.25 * (region.col1 - region.col0);
  const double hand_y = region.row0 + 0.25 * (region.row1 - region.row0);
  const double hand_r = 0.2 * (region.col1 - region.col0);
  const auto hand = static_cast<uint16_t>(std::lround(kHandMm / scene.unit_mm));
  for (int j = region.row0; j < region.row1; ++j)
    for (int i = region.col0; i < region.col1; ++i) {
      if (!region.holds(i, j)) continue;
      if ((i / 6 + 3 * (j / 6)) % 10 < holes) frame.depth.at<uint16_t>(j, i) = 0;
      // Runs after the holes, so the hand stays solid.
      if (scene.hand && std::hypot(i - hand_x, j - hand_y) < hand_r)
        frame.depth.at<uint16_t>(j, i) = hand;
    }
  return frame;
}

}  // namespace engine_testing
