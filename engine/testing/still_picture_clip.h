// A clip that ffmpeg makes from one still picture, for the trackers' tests
// and benches: each frame is the picture through an ffmpeg video filter
// (which may move it with the frame number n), written as motion JPEG and
// read back with OpenCV.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "vud/testing/child_process.h"

namespace engine_testing {

// `frames` frames of `picture` through `filter`, written to `clip`; throws
// when ffmpeg fails.
inline std::vector<cv::Mat> stillPictureClip(const std::string& picture, const std::string& filter,
                                             int frames, const std::string& clip) {
  const std::vector<std::string> argv = {
      "ffmpeg",   "-nostdin", "-loglevel",  "error",     "-y",
      "-loop",    "1",        "-framerate", "25",        "-i",
      picture,    "-vf",      filter,       "-frames:v", std::to_string(frames),
      "-c:v",     "mjpeg",    "-q:v",       "2",         "-pix_fmt",
      "yuvj420p", clip};
  if (vud::testing::runProgram(argv) != 0)
    throw std::runtime_error("ffmpeg could not write " + clip);
  cv::VideoCapture capture(clip);
  std::vector<cv::Mat> result;
  for (cv::Mat frame; capture.read(frame);) result.push_back(frame.clone());
  return result;
}

}  // namespace engine_testing
