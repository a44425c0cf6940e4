// Test helpers of the random-forest face detector: its files (written by
// make_detector_models.py --lbf into the detector models' folder), the
// pattern its trees and verifier were made for, drawn with OpenCV, and the
// search parameters the drawn pictures are meant for; the pattern itself
// is lbf_pattern.h's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "detector/face_detector.h"
#include "detector_test_files.h"
#include "lbf_pattern.h"

namespace engine_testing {

// The refusal of a failed check of the plain assertion form, code 0.
inline std::pair<uint32_t, std::string> assertionRefusal(const std::string& expression) {
  return {0, "Assertion '" + expression + "' failed, error code: 0x00000000."};
}

inline std::string lbfFile(const std::string& name) { return detectorModel("lbf/" + name); }

// expected.json: the pattern, the verifier's boxes, gain and points.
inline const nlohmann::json& lbfExpected() {
  static const nlohmann::json expected = loadLbfExpected(lbfFile("expected.json"));
  return expected;
}

inline void drawPattern(cv::Mat& picture, cv::Point2f corner, float side, float degrees = 0) {
  drawPattern(lbfExpected()["pattern"], picture, corner, side, degrees);
}

inline cv::Mat backgroundPicture(int cols, int rows) {
  return backgroundPicture(lbfExpected()["pattern"], cols, rows);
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
