// Test inputs of the cascade detectors and the detection-based tracker:
// OpenCV's cascade files beside the one the tests' environment names, the
// ULD folder's pictures, and a clip of a moving face written by ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "still_picture_clip.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// A cascade of OpenCV's data: "haarcascade_eye.xml" from the folder of the
// frontal-face cascade, "lbpcascade_..." from its LBP sibling folder.
inline std::string cascadeFile(const std::string& name) {
  std::string folder = vud::testing::testEnvironment("VUD_TEST_FACE_CASCADE");
  folder = folder.substr(0, folder.find_last_of('/'));
  if (name.rfind("lbp", 0) == 0)
    folder = folder.substr(0, folder.find_last_of('/')) + "/lbpcascades";
  return folder + "/" + name;
}

inline cv::Mat uldPicture(const char* name) {
  const cv::Mat image = cv::imread(vud::testing::uldModelPath(name), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

inline imaget::ImageT::Ptr wrapPicture(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image.clone(), false, true);
}

// The astronaut's face area pasted onto 640 × 480 grey at two scales, the
// first at the left.
inline cv::Mat twoAstronautFaces(double left_scale, double right_scale) {
  const cv::Mat face = uldPicture("astronaut.png")(cv::Rect(137, 26, 175, 175));
  cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(128));
  cv::Mat left, right;
  cv::resize(face, left, cv::Size(), left_scale, left_scale, cv::INTER_LINEAR);
  cv::resize(face, right, cv::Size(), right_scale, right_scale, cv::INTER_LINEAR);
  left.copyTo(canvas(cv::Rect(cv::Point(20, 60), left.size())));
  right.copyTo(canvas(cv::Rect(cv::Point(620 - right.cols, 60), right.size())));
  return canvas;
}

// Frames of a 640 × 480 clip, `frames` long: astronaut.png's face on grey,
// moving right by 8 pixels a frame. Written by ffmpeg as motion JPEG into
// `folder`, read back with OpenCV.
inline std::vector<cv::Mat> movingFaceClip(const std::string& folder, int frames = 40) {
  // The picture's 175 × 175 crop around the face starts at (100, 110) of the
  // frame; the moving crop of a wide canvas shifts it.
  return stillPictureClip(vud::testing::uldModelPath("astronaut.png"),
                          "crop=175:175:137:26,pad=1280:480:600:110:gray,crop=640:480:500-8*n:0",
                          frames, folder + "/moving_face.avi");
}

}  // namespace engine_testing
