// The quality area's generated test data (make_quality_test_data.cpp writes
// it into the test engine root's share/quality/) and the crops the
// random-trees assessor's table was measured on, for the tests that use
// them.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace engine_testing::quality_data {

// Below the engine root.
inline const char* const kModel = "share/quality/face_quality.bin";
inline const char* const kLegacyModel = "share/quality/face_quality_legacy.bin";
inline const char* const kAssessor = "share/quality/assessor";

// Lighting steps: 1 untouched … 5 darkest.
constexpr int kSteps = 5;

// The face rectangles of astronaut.png (the first ten) and of chelsea.png's
// cat, shifted and scaled a little.
inline std::vector<cv::Rect> astronautFaces() {
  return {{178, 62, 92, 112}, {172, 58, 100, 120}, {184, 66, 84, 104}, {176, 64, 92, 112},
          {180, 60, 92, 112}, {174, 56, 96, 118},  {182, 68, 88, 108}, {170, 60, 104, 116},
          {186, 62, 80, 112}, {178, 70, 92, 100}};
}
inline std::vector<cv::Rect> chelseaFaces() {
  return {{110, 30, 240, 240}, {100, 20, 250, 260}, {120, 40, 230, 230}, {115, 25, 240, 250},
          {105, 35, 250, 240}, {125, 30, 220, 240}, {110, 45, 240, 230}, {95, 30, 260, 250},
          {120, 20, 230, 260}, {108, 38, 244, 236}};
}

// The grey picture with the left half of `face` darkened for `step`: its
// grey values times 1 − 0.2 (step − 1).
inline cv::Mat darkenedLeft(const cv::Mat& grey, const cv::Rect& face, int step) {
  cv::Mat out = grey.clone();
  cv::Mat left = out(cv::Rect(face.x, face.y, face.width / 2, face.height));
  left.convertTo(left, -1, 1.0 - 0.2 * (step - 1));
  return out;
}

}  // namespace engine_testing::quality_data
