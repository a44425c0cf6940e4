// Test helpers of the face template tests: face key points and settings.
#pragma once

#include <array>
#include <string>

#include <opencv2/core.hpp>

#include "vud/data/context.h"

namespace vud::modules::face_test {

// Eye centres (image left first), nose tip, mouth corners (image left
// first), in pixels.
using FivePoints = std::array<cv::Point2f, 5>;

// "fda" key points of a width x height picture: points 7, 10, 14, 17 and 19
// are the five, the others repeat the nose tip.
inline vud::data::context::v2::Context fdaKeypoints(const FivePoints& p, int width, int height) {
  vud::data::context::v2::Context kp;
  kp["fitter_type"] = "fda";
  const int places[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 21; ++i) {
    cv::Point2f at = p[2];
    for (int k = 0; k < 5; ++k) {
      if (places[k] == i) at = p[static_cast<std::size_t>(k)];
    }
    vud::data::context::v2::Context point;
    point["proj"].push_back(static_cast<double>(at.x) / width);
    point["proj"].push_back(static_cast<double>(at.y) / height);
    kp["points"].push_back(std::move(point));
  }
  return kp;
}

}  // namespace vud::modules::face_test
