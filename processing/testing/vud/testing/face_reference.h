// The reference the face-detector tests compare the networks with: OpenCV's
// frontal-face cascade (its file named by the tests' environment).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"

namespace vud::testing {

// The cascade's faces in a BGR picture, in pixels.
std::vector<cv::Rect> cascadeFaces(const cv::Mat& picture);

// Whether a face box of corner fractions of `picture` (four doubles) and a
// reference box in pixels each hold the other's centre.
bool sameFace(const vud::data::context::v2::Context& bbox, const cv::Mat& picture,
              const cv::Rect& reference);

// The eye cascade's eyes (haarcascade_eye.xml, beside the frontal-face
// cascade) inside `region` of a BGR picture, in pixels of the picture.
std::vector<cv::Rect> cascadeEyes(const cv::Mat& picture, const cv::Rect& region);

}  // namespace vud::testing
