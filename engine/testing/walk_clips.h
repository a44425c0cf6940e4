// Generated clips for the FDA tracker capturer's tests and benchmark, made
// with OpenCV; no test framework, so that benchmarks include it too.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace engine_testing {

// astronaut.png's 175 × 175 face region, pasted on a 640 × 480 grey canvas
// at (100 + step × t, 110) on frame t.
inline const cv::Rect kWalkFaceRegion(137, 26, 175, 175);
inline const cv::Point kWalkFirstCorner(100, 110);

inline std::vector<cv::Mat> astronautWalk(const cv::Mat& astronaut, int frames = 40, int step = 2) {
  const cv::Mat face = astronaut(kWalkFaceRegion);
  std::vector<cv::Mat> clip;
  for (int t = 0; t < frames; ++t) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(128));
    face.copyTo(canvas(cv::Rect(kWalkFirstCorner + cv::Point(step * t, 0), face.size())));
    clip.push_back(canvas);
  }
  return clip;
}

// A bright disc of radius 40 with two dark eye spots on black, its centre at
// (160 + 3t, 240) on frame t; frames kBlobFirstDim to kBlobLastDim are dimmed
// to a quarter, where the generated FDA network scores the face between the
// bad visibility (0.2) and the continue-tracking threshold (0.5).
inline const int kBlobFirstDim = 15;
inline const int kBlobLastDim = 17;

inline cv::Point blobCentre(int t) { return {160 + 3 * t, 240}; }

inline std::vector<cv::Mat> blobWalk(int frames = 40) {
  std::vector<cv::Mat> clip;
  for (int t = 0; t < frames; ++t) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(0));
    const cv::Point c = blobCentre(t);
    cv::circle(canvas, c, 40, cv::Scalar::all(255), cv::FILLED);
    cv::circle(canvas, c + cv::Point(-15, -10), 6, cv::Scalar::all(0), cv::FILLED);
    cv::circle(canvas, c + cv::Point(15, -10), 6, cv::Scalar::all(0), cv::FILLED);
    if (t >= kBlobFirstDim && t <= kBlobLastDim) canvas *= 0.25;
    clip.push_back(canvas);
  }
  return clip;
}

}  // namespace engine_testing
