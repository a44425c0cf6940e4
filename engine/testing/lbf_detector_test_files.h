// Test helpers of the random-forest face detector: its files (written by
// make_detector_models.py --lbf into the detector models' folder), the
// pattern its trees and verifier were made for, drawn with OpenCV, and the
// search parameters the drawn pictures are meant for.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "detector/face_detector.h"
#include "detector_test_files.h"

namespace engine_testing {

// The refusal of a failed check of the plain assertion form, code 0.
inline std::pair<uint32_t, std::string> assertionRefusal(const std::string& expression) {
  return {0, "Assertion '" + expression + "' failed, error code: 0x00000000."};
}

inline std::string lbfFile(const std::string& name) { return detectorModel("lbf/" + name); }

// expected.json: the pattern, the verifier's boxes, gain and points.
inline const nlohmann::json& lbfExpected() {
  static const nlohmann::json expected = [] {
    std::ifstream in(lbfFile("expected.json"));
    return nlohmann::json::parse(in);
  }();
  return expected;
}

// Where a point of the pattern's unit box lies in a picture when the
// pattern's window has its top-left corner at `corner`, side `side`, and is
// turned by `degrees` (counter-clockwise on the screen) about its centre.
inline cv::Point2f patternPoint(cv::Point2f corner, float side, float degrees, float u, float v) {
  const float a = degrees * static_cast<float>(CV_PI) / 180.0f;
  const float du = (u - 0.5f) * side;
  const float dv = (v - 0.5f) * side;
  const cv::Point2f centre = corner + cv::Point2f(side / 2, side / 2);
  return centre +
         cv::Point2f(std::cos(a) * du + std::sin(a) * dv, -std::sin(a) * du + std::cos(a) * dv);
}

// Draws the pattern into an 8-bit grey picture, each pixel by its centre.
inline void drawPattern(cv::Mat& picture, cv::Point2f corner, float side, float degrees = 0) {
  const nlohmann::json& p = lbfExpected()["pattern"];
  const float a = degrees * static_cast<float>(CV_PI) / 180.0f;
  const cv::Point2f centre = corner + cv::Point2f(side / 2, side / 2);
  const float reach = side;
  const float ox = p["oval_centre"][0], oy = p["oval_centre"][1];
  const float ax = p["oval_axes"][0], ay = p["oval_axes"][1];
  const float radius = p["eye_radius"];
  const auto& mouth = p["mouth"];
  for (int y = std::max(0, int(centre.y - reach));
       y < std::min(picture.rows, int(centre.y + reach)); ++y) {
    for (int x = std::max(0, int(centre.x - reach));
         x < std::min(picture.cols, int(centre.x + reach)); ++x) {
      const float dx = static_cast<float>(x) + 0.5f - centre.x;
      const float dy = static_cast<float>(y) + 0.5f - centre.y;
      const float u = (std::cos(a) * dx - std::sin(a) * dy) / side + 0.5f;
      const float v = (std::sin(a) * dx + std::cos(a) * dy) / side + 0.5f;
      const float ex = (u - ox) / ax, ey = (v - oy) / ay;
      if (ex * ex + ey * ey > 1) continue;
      int value = p["oval"];
      for (const auto& eye : p["eyes"]) {
        const float du = u - float(eye[0]), dv = v - float(eye[1]);
        if (du * du + dv * dv <= radius * radius) value = p["dark"];
      }
      if (u >= float(mouth[0]) && v >= float(mouth[1]) && u <= float(mouth[2]) &&
          v <= float(mouth[3])) {
        value = p["dark"];
      }
      picture.at<unsigned char>(y, x) = static_cast<unsigned char>(value);
    }
  }
}

inline cv::Mat backgroundPicture(int cols, int rows) {
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(int(lbfExpected()["pattern"]["background"])));
}

// Whether a found eye lies in the pattern's disc for eye `index`.
inline bool inEyeDisc(cv::Point2f eye, cv::Point2f corner, float side, float degrees, int index) {
  const nlohmann::json& p = lbfExpected()["pattern"];
  const cv::Point2f c =
      patternPoint(corner, side, degrees, p["eyes"][index][0], p["eyes"][index][1]);
  return cv::norm(eye - c) <= float(p["eye_radius"]) * side;
}

// The search settings of the drawn pictures: windows from 22 pixels up.
inline vud::detector::FaceDetector::DetectParams drawnSearch() {
  vud::detector::FaceDetector::DetectParams params;
  params.min_size = {20, 20};
  return params;
}

}  // namespace engine_testing
