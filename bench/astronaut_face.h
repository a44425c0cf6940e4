// The astronaut picture of the face-models folder with its five face points,
// shared by the benches of networks that take an aligned face.
#pragma once

#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/context.h"

namespace astronaut_face {

// The astronaut's eyes, nose tip and mouth corners, pixels.
constexpr float kPoints[5][2] = {{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}};

// A 21-point "fda" key-point set that puts those five where the aligner reads
// them (every other point on the nose tip), in fractions of width × height.
inline vud::data::context::v2::Context keypoints(int width, int height) {
  vud::data::context::v2::Context kp;
  kp["fitter_type"] = "fda";
  const int places[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 21; ++i) {
    int k = 2;
    for (int j = 0; j < 5; ++j) {
      if (places[j] == i) k = j;
    }
    vud::data::context::v2::Context point;
    point["proj"].push_back(static_cast<double>(kPoints[k][0]) / width);
    point["proj"].push_back(static_cast<double>(kPoints[k][1]) / height);
    kp["points"].push_back(std::move(point));
  }
  return kp;
}

// Empty when the folder has no picture.
inline const cv::Mat& picture(const std::string& faceModelsDir) {
  static const cv::Mat image = cv::imread(faceModelsDir + "/astronaut.png", cv::IMREAD_COLOR);
  return image;
}

}  // namespace astronaut_face
