// Key-point and image sequences for the passive liveness judges' tests and
// benchmarks: a 3-D face, a flat and a bent photo of it seen under head
// turns through a weak-perspective camera, and the scaled astronaut moved as
// a rigid picture, with or without a blink. Included as "judge_sequences.h".
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace engine_testing {

// Millimetres, x right, y down, z toward the camera; eye corners at depth 0.
// The 21 points in the FDA set's order: brows, eyes (corner, centre,
// corner), left ear bottom, nose (left, tip, right), right ear bottom,
// mouth, chin. The nose tip is 30 mm in front, the mouth 10 mm, the face
// outline 40 mm behind.
std::vector<cv::Point3d> face3d21();
// 68 points in the usual layout (jaw, brows, nose, eyes, mouth) with the
// same kind of depths.
std::vector<cv::Point3d> face3d68();
// The same points at depth 0: a printed photo.
std::vector<cv::Point3d> flatPhoto(const std::vector<cv::Point3d>& face);
// The photo bent round a vertical cylinder of `radius` mm, its middle
// nearest to the camera.
std::vector<cv::Point3d> bentPhoto(const std::vector<cv::Point3d>& face, double radius = 150);

struct HeadPose {
  float yaw;
  float pitch;
};

// `frames` poses with yaw evenly from `yaw_from` to `yaw_to` and pitch
// swinging between -pitch_swing and +pitch_swing.
std::vector<HeadPose> yawSweep(float yaw_from, float yaw_to, float pitch_swing, int frames);

// The points turned by yaw (about the vertical) and then pitch, projected
// orthographically at 2 pixels per mm round (320, 240), with Gaussian noise
// of `noise` pixels from a fixed seed per pose index.
std::vector<cv::Point2d> projectFace(const std::vector<cv::Point3d>& face, const HeadPose& pose,
                                     double noise = 0.3, unsigned seed = 0);

}  // namespace engine_testing

namespace engine_testing {

// astronaut.png scaled by 2, so that the eye centres (below) are about 86
// pixels apart.
cv::Mat astronautTwice(const cv::Mat& astronaut);
inline const cv::Point2f kAstronautTwiceLeftEye{406, 203};
inline const cv::Point2f kAstronautTwiceRightEye{492, 206};
// The astronaut's 21 FDA points moved so that the eye centres are `left` and
// `right`, the eye corners 12 pixels either side of them.
std::vector<cv::Point2f> astronautPointsWithEyes(cv::Point2f left, cv::Point2f right);

// One frame of a moving picture and where the face's FDA points went.
struct PictureFrame {
  cv::Mat image;
  std::vector<cv::Point2f> points;
};

// `frames` frames of `picture` (with FDA points `points`) moved as one rigid
// sheet: small similarity warps about `centre` and one mild perspective.
// With `blink_eyes` (the two eye centres), the pixels above each eye are
// moved down by 4 pixels on frames 8 to 10 before the warp. With `jump` the
// picture (not the points) shifts by that many pixels from frame 10 on.
std::vector<PictureFrame> pictureSequence(const cv::Mat& picture,
                                          const std::vector<cv::Point2f>& points,
                                          cv::Point2f centre, int frames,
                                          const std::vector<cv::Point2f>& blink_eyes = {},
                                          float jump = 0);

}  // namespace engine_testing
