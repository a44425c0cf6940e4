// The pattern the random-forest detector's test files were made for (see
// lbf_detector_models.py), drawn with OpenCV: a bright oval on a middle-grey
// background with two dark eye discs and a dark mouth bar. For the tests and
// the benchmarks; the pattern's description comes from expected.json.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace engine_testing {

inline nlohmann::json loadLbfExpected(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Where a point (u, v) of the pattern's unit box lies in a picture when the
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

// Draws the pattern (expected.json's "pattern") into an 8-bit grey picture,
// each pixel by its centre.
inline void drawPattern(const nlohmann::json& p, cv::Mat& picture, cv::Point2f corner, float side,
                        float degrees = 0) {
  const float a = degrees * static_cast<float>(CV_PI) / 180.0f;
  const cv::Point2f centre = corner + cv::Point2f(side / 2, side / 2);
  const float ox = p["oval_centre"][0], oy = p["oval_centre"][1];
  const float ax = p["oval_axes"][0], ay = p["oval_axes"][1];
  const float radius = p["eye_radius"];
  const auto& mouth = p["mouth"];
  const int y0 = std::max(0, static_cast<int>(centre.y - side));
  const int y1 = std::min(picture.rows, static_cast<int>(centre.y + side));
  const int x0 = std::max(0, static_cast<int>(centre.x - side));
  const int x1 = std::min(picture.cols, static_cast<int>(centre.x + side));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - centre.x;
      const float dy = static_cast<float>(y) + 0.5f - centre.y;
      const float u = (std::cos(a) * dx - std::sin(a) * dy) / side + 0.5f;
      const float v = (std::sin(a) * dx + std::cos(a) * dy) / side + 0.5f;
      const float ex = (u - ox) / ax;
      const float ey = (v - oy) / ay;
      if (ex * ex + ey * ey > 1) continue;
      int value = p["oval"];
      for (const auto& eye : p["eyes"]) {
        const float du = u - float(eye[0]);
        const float dv = v - float(eye[1]);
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

inline cv::Mat backgroundPicture(const nlohmann::json& p, int cols, int rows) {
  return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(int(p["background"])));
}

}  // namespace engine_testing
