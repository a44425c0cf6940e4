// The small network that verifies the random-forest detector's candidates:
// it looks at a square crop around a candidate, turned upright, and gives
// the probability that it is a face with two or five face points (the eyes
// first), mapped back into image coordinates.
//
// The network takes one grey channel of input_side × input_side pixel
// values 0 to 255; its output holds 6 or 12 values: two class scores (face
// first), then (x, y) crop positions of its points.
//
// After load every operation is const and keeps its working data local, so
// any number of threads may use one verifier.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "image/image_t.h"

namespace vud::cnn {

class Module;

class TorchCNN {
 public:
  // The first argument is not used; the second names the model file.
  void load(const std::string& unused, const std::string& path);
  // One network container at the stream's position; the stream is left
  // after it. Refuses a network whose input is not square or has another
  // channel count than 1.
  void load(std::ifstream& in);
  // The network's container bytes as they were read; nothing before a load.
  void save(std::ofstream& out) const;

  int32_t inputSide() const { return input_side; }

  // The crop as 32-bit floats, values unchanged.
  cv::Mat preprocess(const cv::Mat& crop) const;
  // The face probability of an input_side × input_side grey crop; its points
  // in crop pixels.
  float predict(const cv::Mat& crop, std::vector<cv::Point2f>& points) const;
  // The probability of the rectangle turned by `angle` (radians) about its
  // centre, its longer side filling the crop; points in image pixels.
  float run(const cv::Mat& gray, const cv::Rect& rect, std::vector<cv::Point2f>& points,
            float angle) const;
  // The probability of a rotated rectangle (angle in degrees).
  float check_face(const imaget::ImageT::Ptr& img, const cv::RotatedRect& rect) const;
  float check_face(const cv::Mat& image, const cv::RotatedRect& rect) const;

 private:
  std::shared_ptr<Module> module;
  int32_t input_side = 0;
  std::string record;
};

}  // namespace vud::cnn
