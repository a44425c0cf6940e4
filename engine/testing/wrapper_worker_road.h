// The engine's video worker as a user of the client wrapper meets it: a
// database of the faces the engine's capturer finds in a photograph, and
// the distance threshold both the database and short-time identification
// use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "deze/service.h"
#include "deze/video_worker.h"

namespace wrapper_road {

// The capturer whose samples carry the same detector's faces and the same
// face-mesh landmarks as the test root's "fdatracker" worker's.
constexpr const char kCapturer[] = "fld_capturer_uld_mesh.xml";

// The distance at a false acceptance rate of one in ten: with the test
// root's networks the astronaut's pairs lie far below it, pairs with the
// cat's false faces far above.
inline float matchThreshold(const deze::Recognizer& recognizer) {
  return static_cast<float>(recognizer.getROCCurvePointByFAR(0.1).distance);
}

// One element per face found in `photo`, numbered from `first_element`.
inline std::vector<deze::VideoWorker::DatabaseElement> capturedFaces(
    const deze::RorurudAreravo& service, const deze::Recognizer& recognizer, const cv::Mat& photo,
    uint64_t person, float threshold, uint64_t first_element = 0) {
  const auto capturer = service.createCapturer(deze::Config(kCapturer));
  const auto samples = capturer->capture(
      deze::RawImage(photo.cols, photo.rows, deze::IRawImage::FORMAT_BGR, photo.data));
  std::vector<deze::VideoWorker::DatabaseElement> elements;
  for (const auto& sample : samples)
    elements.push_back(
        {first_element + elements.size(), person, recognizer.processing(*sample), threshold});
  return elements;
}

inline deze::RawImage rawImage(const cv::Mat& frame) {
  return deze::RawImage(frame.cols, frame.rows, deze::IRawImage::FORMAT_BGR, frame.data);
}

}  // namespace wrapper_road
