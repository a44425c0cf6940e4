// The quality area's generated test data (make_quality_test_data.cpp writes
// it into the test engine root's share/quality/) and the crops the
// random-trees assessor's table was measured on, for the tests that use
// them.
#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_fda.h"
#include "keypoints/vud_key_points.h"

namespace engine_testing::quality_data {

// Below the engine root.
inline const char* const kModel = "share/quality/face_quality.bin";
inline const char* const kEsrModel = "share/quality/face_quality_esr.bin";
inline const char* const kLbfModel = "share/quality/face_quality_lbf.bin";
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

// `count` points on a ring around the astronaut's face, with the named
// positions moved onto her FDA points (or the given places): a layout whose
// eye, nose and mouth features sit where the face has them.
inline std::vector<cv::Point2d> astronautRing(
    int count, const std::vector<std::pair<int, int>>& from_fda,
    const std::vector<std::pair<int, cv::Point2d>>& placed = {}) {
  const std::vector<cv::Point2d> fda = astronautFda().getAllCvPoints();
  std::vector<cv::Point2d> points;
  for (int i = 0; i < count; ++i) {
    const double angle = 2 * CV_PI * i / count;
    points.emplace_back(225 + 45 * std::cos(angle), 120 + 50 * std::sin(angle));
  }
  for (const auto& [to, from] : from_fda)
    points[static_cast<size_t>(to)] = fda[static_cast<size_t>(from)];
  for (const auto& [to, place] : placed) points[static_cast<size_t>(to)] = place;
  return points;
}

// 47 points in the ESR layout (eye corners 8, 10 / 11, 9, eyes 16, 17, nose
// 18-21, mouth 22, 23, 25, 34).
inline vud::fitter::VudKeyPoints astronautEsr() {
  // (ESR position, FDA position)
  const std::vector<std::pair<int, int>> from_fda = {{8, 6},   {10, 8},  {11, 9},  {9, 11},
                                                     {16, 7},  {17, 10}, {18, 13}, {19, 15},
                                                     {20, 14}, {22, 17}, {23, 19}};
  const std::vector<std::pair<int, cv::Point2d>> placed = {
      {21, {225, 131}}, {25, {225, 134}}, {34, {225, 148}}};
  return vud::fitter::constructEsrKeyPoints(astronautRing(47, from_fda, placed));
}

// 31 points in the LBF29 layout (eye corners 11, 14 / 17, 20, eyes 29, 30,
// nose 7-10, mouth 23-26).
inline vud::fitter::VudKeyPoints astronautLbf29() {
  // (LBF29 position, FDA position)
  const std::vector<std::pair<int, int>> from_fda = {{11, 6}, {14, 8},  {17, 9}, {20, 11},
                                                     {29, 7}, {30, 10}, {8, 13}, {10, 15},
                                                     {7, 14}, {23, 17}, {25, 19}};
  const std::vector<std::pair<int, cv::Point2d>> placed = {
      {9, {225, 131}}, {24, {225, 134}}, {26, {225, 148}}};
  return vud::fitter::constructLbf29KeyPoints(astronautRing(31, from_fda, placed));
}

}  // namespace engine_testing::quality_data
