/*
 * Builds made-up face sequences in two ways. Point models of a face, solid, flattened or bent, are
 * turned through the poses of a yaw sweep and projected to image points with optional noise.
 * Separately, a real picture is warped frame by frame while its landmarks go through the same
 * transform, so they stay on the face. No state is kept between calls and noise comes from the
 * caller's seed, so equal arguments repeat the same sequence.
 */
#include "judge_sequences.h"

#include <cmath>
#include <random>

#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"

namespace engine_testing {

namespace {

constexpr double kRadiansPerDegree = M_PI / 180;
constexpr double kPixelsPerMm = 2;
// The model's origin lands here. With y growing downwards and 2 pixels per unit, the chin of
// face3d21 at y = 95 projects to row 430 when unturned.
const cv::Point2d kImageCentre{320, 240};

// Mirrors the left half (x < 0) of a face onto the right, point by point.
cv::Point3d mirrored(const cv::Point3d& p) { return {-p.x, p.y, p.z}; }

}  // namespace

// Order matters: 0-5 brows and 6-11 eyes, both running left to right, 12 and 16 the outer sides,
// 13-15 nose, 17-19 mouth, 20 chin. The mirrored halves are appended backwards to keep that
// direction, so the brows' x runs -50, -35, -18, 18, 35, 50.
std::vector<cv::Point3d> face3d21() {
  const cv::Point3d brow[3] = {{-50, -25, 5}, {-35, -31, 8}, {-18, -26, 6}};
  const cv::Point3d eye[3] = {{-45, 0, 0}, {-32, -1, 4}, {-20, 0, 0}};
  std::vector<cv::Point3d> face = {brow[0], brow[1], brow[2]};
  for (int i = 2; i >= 0; --i) face.push_back(mirrored(brow[i]));
  face.insert(face.end(), {eye[0], eye[1], eye[2]});
  for (int i = 2; i >= 0; --i) face.push_back(mirrored(eye[i]));
  face.push_back({-70, 40, -40});
  face.insert(face.end(), {{-15, 35, 14}, {0, 33, 30}, {15, 35, 14}});
  face.push_back({70, 40, -40});
  face.insert(face.end(), {{-25, 60, 8}, {0, 58, 10}, {25, 60, 8}});
  face.push_back({0, 95, -12});
  return face;
}

std::vector<cv::Point3d> face3d68() {
  std::vector<cv::Point3d> face;
  // Jaw, 17 points from the left ear round the chin: the outline, behind.
  for (int i = 0; i < 17; ++i) {
    const double t = M_PI * i / 16;
    face.push_back({-70 * std::cos(t), 5 + 90 * std::sin(t), -40 + 28 * std::sin(t)});
  }
  // Brows, five points each.
  for (int i = 0; i < 5; ++i) face.push_back({-55 + 9.0 * i, -26 - 4 * std::sin(M_PI * i / 4), 6});
  for (int i = 0; i < 5; ++i) face.push_back({19 + 9.0 * i, -26 - 4 * std::sin(M_PI * i / 4), 6});
  // Nose bridge down to the tip, then the nostrils' line.
  for (int i = 0; i < 4; ++i) face.push_back({0, 5 + 9.0 * i, 10 + 6.5 * i});
  for (int i = 0; i < 5; ++i) face.push_back({-12 + 6.0 * i, 40, 14.0 - 4 * std::abs(i - 2)});
  // Eyes, six points each round the opening; corners at depth 0.
  const double eye_x[6] = {-45, -38, -27, -20, -27, -38};
  const double eye_y[6] = {0, -4, -4, 0, 3, 3};
  const double eye_z[6] = {0, 3, 3, 0, 3, 3};
  for (int i = 0; i < 6; ++i) face.push_back({eye_x[i], eye_y[i], eye_z[i]});
  // Mirroring alone would start at the outer corner. This order starts at the inner one, goes over
  // the upper lid and returns along the lower: x = 20, 27, 38, 45, 38, 27.
  const int right_order[6] = {3, 2, 1, 0, 5, 4};
  for (int i : right_order) face.push_back({-eye_x[i], eye_y[i], eye_z[i]});
  // Mouth: twelve on the outer line, eight on the inner.
  for (int i = 0; i < 12; ++i) {
    const double t = 2 * M_PI * i / 12;
    face.push_back({-25 * std::cos(t), 60 - 8 * std::sin(t), 10 - 4 * std::abs(std::cos(t))});
  }
  for (int i = 0; i < 8; ++i) {
    const double t = 2 * M_PI * i / 8;
    face.push_back({-16 * std::cos(t), 60 - 3 * std::sin(t), 9 - 3 * std::abs(std::cos(t))});
  }
  return face;
}

std::vector<cv::Point3d> flatPhoto(const std::vector<cv::Point3d>& face) {
  std::vector<cv::Point3d> result;
  for (const cv::Point3d& p : face) result.push_back({p.x, p.y, 0});
  return result;
}

// The centre line keeps depth 0 and the sides recede for a positive radius, which must not be 0.
// With radius 100, x = -50 gives angle -0.5 and moves to x = -47.9, z = -12.2.
std::vector<cv::Point3d> bentPhoto(const std::vector<cv::Point3d>& face, double radius) {
  std::vector<cv::Point3d> result;
  for (const cv::Point3d& p : face) {
    // The photo's x becomes arc length on the cylinder.
    const double angle = p.x / radius;
    result.push_back({radius * std::sin(angle), p.y, radius * (std::cos(angle) - 1)});
  }
  return result;
}

std::vector<HeadPose> yawSweep(float yaw_from, float yaw_to, float pitch_swing, int frames) {
  std::vector<HeadPose> poses;
  for (int i = 0; i < frames; ++i) {
    // A single frame stays at yaw_from instead of dividing by zero. Pitch makes three full swings
    // over the sweep, so few frames can miss them: with 4 frames every sample falls on a zero of
    // the sine.
    const double share = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0;
    poses.push_back({static_cast<float>(yaw_from + (yaw_to - yaw_from) * share),
                     static_cast<float>(pitch_swing * std::sin(2 * M_PI * 3 * share))});
  }
  return poses;
}

// The projection is orthographic: depth shifts points only through the rotation, with no division
// by it. At yaw 30 and pitch 0 the point (0, 33, 30) gets x = 15 and lands at (350, 306). Noise is
// a standard deviation in pixels, and reusing a seed for several frames gives them all the same
// jitter.
std::vector<cv::Point2d> projectFace(const std::vector<cv::Point3d>& face, const HeadPose& pose,
                                     double noise, unsigned seed) {
  const double yaw = pose.yaw * kRadiansPerDegree;
  const double pitch = pose.pitch * kRadiansPerDegree;
  std::mt19937 random(seed);
  std::normal_distribution<double> jitter(0, noise);
  std::vector<cv::Point2d> result;
  for (const cv::Point3d& p : face) {
    // Yaw about the vertical axis, then pitch about the horizontal one.
    const double x = p.x * std::cos(yaw) + p.z * std::sin(yaw);
    const double z = -p.x * std::sin(yaw) + p.z * std::cos(yaw);
    const double y = p.y * std::cos(pitch) - z * std::sin(pitch);
    cv::Point2d image = kImageCentre + kPixelsPerMm * cv::Point2d(x, y);
    if (noise > 0) image += cv::Point2d(jitter(random), jitter(random));
    result.push_back(image);
  }
  return result;
}

}  // namespace engine_testing

namespace engine_testing {

namespace {

// An eyelid closing a little: the band above the eye slides down.
void lowerEyelids(cv::Mat& image, const std::vector<cv::Point2f>& eyes) {
  for (const cv::Point2f& eye : eyes) {
    const cv::Rect lid(cvRound(eye.x) - 18, cvRound(eye.y) - 14, 36, 14);
    // Cloned because source and target rows overlap. The top 10 of 14 rows move down by 4, ending
    // just above the eye's row. The rectangle and its shifted copy must both lie inside the image,
    // or OpenCV throws.
    const cv::Mat band = image(lid).clone();
    band(cv::Rect(0, 0, lid.width, lid.height - 4)).copyTo(image(lid + cv::Point(0, 4))(
        cv::Rect(0, 0, lid.width, lid.height - 4)));
  }
}

}  // namespace

cv::Mat astronautTwice(const cv::Mat& astronaut) {
  cv::Mat scaled;
  cv::resize(astronaut, scaled, {}, 2, 2, cv::INTER_LINEAR);
  return scaled;
}

// Shifts all points so that (203, 101) falls on the left eye, then sets the four eye corners 12
// pixels either side of the requested centres. The midpoint of each corner pair is thus exactly
// left or right, whatever the picture's own eye distance.
std::vector<cv::Point2f> astronautPointsWithEyes(cv::Point2f left, cv::Point2f right) {
  std::vector<cv::Point2f> points;
  for (const vud::fitter::VudKeyPoints::VudPoint& p : astronautFda().points) {
    points.push_back(cv::Point2f(p) - cv::Point2f(203, 101) + left);
  }
  points[6] = left - cv::Point2f(12, 0);
  points[8] = left + cv::Point2f(12, 0);
  points[9] = right - cv::Point2f(12, 0);
  points[11] = right + cv::Point2f(12, 0);
  return points;
}

std::vector<PictureFrame> pictureSequence(const cv::Mat& picture,
                                          const std::vector<cv::Point2f>& points,
                                          cv::Point2f centre, int frames,
                                          const std::vector<cv::Point2f>& blink_eyes, float jump) {
  std::vector<PictureFrame> result;
  for (int i = 0; i < frames; ++i) {
    // A deep copy, since the eyelids are painted in place; otherwise the blink would remain in
    // later frames and in the caller's picture.
    cv::Mat source = picture.clone();
    if (!blink_eyes.empty() && i >= 8 && i <= 10) lowerEyelids(source, blink_eyes);
    const double angle = 1.5 * std::sin(0.7 * i);
    const double scale = 1 + 0.01 * std::sin(0.5 * i);
    cv::Mat affine = cv::getRotationMatrix2D(centre, angle, scale);
    // Even frame 0 is not the untouched picture: its angle is 0 and scale 1, but the cosine moves
    // it down by 1.5 pixels.
    affine.at<double>(0, 2) += 2 * std::sin(0.3 * i);
    affine.at<double>(1, 2) += 1.5 * std::cos(0.4 * i);
    // Widened to 3x3 so that one matrix, with or without perspective, serves both the image and
    // the points.
    cv::Matx33d m(affine.at<double>(0, 0), affine.at<double>(0, 1), affine.at<double>(0, 2),
                  affine.at<double>(1, 0), affine.at<double>(1, 1), affine.at<double>(1, 2), 0, 0,
                  1);
    // One frame seen a little from the side.
    if (i == 5) m = cv::Matx33d(1, 0, 0, 0, 1, 0, 2e-5, 1e-5, 1) * m;
    PictureFrame frame;
    cv::warpPerspective(source, frame.image, cv::Mat(m), picture.size(), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
    std::vector<cv::Point2f> moved;
    cv::perspectiveTransform(points, moved, cv::Mat(m));
    frame.points = moved;
    if (jump != 0 && i >= 10) {
      // Moves the image alone, to the right for a positive jump; the frame's points were stored
      // before and keep their place.
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, jump, 0, 1, 0);
      cv::warpAffine(frame.image, frame.image, shift, frame.image.size(), cv::INTER_LINEAR,
                     cv::BORDER_REPLICATE);
    }
    result.push_back(frame);
  }
  return result;
}

}  // namespace engine_testing
