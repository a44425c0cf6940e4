// Scripted frames of one face for the active-liveness tests and benchmarks:
// no video of a face performing the challenges exists here, so each frame
// is a sample made by the sample builder with the head angles, key points
// (the astronaut's FDA points by default) and eyelid points of the script.
#pragma once

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_fda.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"

namespace engine_testing {

// Eyelid heights (pixels, over a 10-pixel eye) and the geometric eye model's
// openness of each: 3 h / 10 - 0.4, limited to [0, 1].
constexpr float kEyelidsOpen = 4;             // 0.8
constexpr float kEyelidsHalfOpen = 10.0f / 3;  // 0.6: 0.2 below open
constexpr float kEyelidsClosed = 0.5f;        // 0

struct Head {
  double yaw = 0, pitch = 0, roll = 0;
};

inline std::vector<cv::Point2f> astronautFdaPoints() {
  std::vector<cv::Point2f> points;
  for (const cv::Point2d& p : astronautFda().getAllCvPoints())
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return points;
}

// One eye's 20 iris-set points: corners 5 and 13 ten pixels apart round
// `centre`, the lid pairs (7, 17), (8, 16), (9, 15) `height` apart, the
// rest on the first corner.
inline void addScriptedEye(std::vector<cv::Point2f>& points, const cv::Point2f& centre,
                           float height) {
  std::vector<cv::Point2f> eye(20, centre - cv::Point2f(5, 0));
  eye[13] = centre + cv::Point2f(5, 0);
  const int lids[3][2] = {{7, 17}, {8, 16}, {9, 15}};
  for (int i = 0; i < 3; ++i) {
    const cv::Point2f at = centre + cv::Point2f(static_cast<float>(i - 1) * 2, 0);
    eye[static_cast<size_t>(lids[i][0])] = at - cv::Point2f(0, height / 2);
    eye[static_cast<size_t>(lids[i][1])] = at + cv::Point2f(0, height / 2);
  }
  points.insert(points.end(), eye.begin(), eye.end());
}

// Both eyes at the astronaut's eye centres.
inline vud::fitter::VudKeyPoints scriptedEyelids(float height) {
  std::vector<cv::Point2f> points;
  addScriptedEye(points, {203, 101}, height);
  addScriptedEye(points, {246, 103}, height);
  return vud::fitter::constructIrisKeyPoints(points, {});
}

// A frame of the face: a 320 x 240 picture with the astronaut's face box.
inline deze::facerec::RawSample scriptedSample(
    const Head& head, int id = 1,
    const vud::fitter::VudKeyPoints& points = astronautFda(),
    const vud::fitter::VudKeyPoints& iris = vud::fitter::VudKeyPoints()) {
  static const auto image =
      imaget::ImageT::makeFromMat(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(40)), false, true);
  bool rejected = true;
  deze::facerec::RawSample s = deze::facerec::RawSample::makeRawSample(
      image, points, cv::RotatedRect({224, 118}, {150, 170}, 0), id,
      deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {head.yaw, head.pitch, head.roll},
      rejected, 0.99f, iris, -1);
  if (rejected) throw std::logic_error("the scripted face was rejected");
  return s;
}

}  // namespace engine_testing
