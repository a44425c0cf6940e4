// The astronaut's face (astronaut.png of the ULD folder) as an engine face
// sample, for the tests of the attribute estimators.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "astronaut_fda.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// The face box (179, 63) - (269, 173) with 30 pixels on every side: the
// rectangle takes in the head, as the gender network was trained on.
inline const cv::RotatedRect kAstronautFace({224, 118}, {150, 170}, 0);

inline cv::Mat astronautPicture() {
  return cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
}

// A frontal sample of the picture with the given key points, face rectangle
// and roll (degrees).
inline deze::facerec::RawSample astronautSample(
    double roll = 0, const vud::fitter::VudKeyPoints& points = astronautFda(),
    const cv::RotatedRect& face = kAstronautFace) {
  const cv::Mat picture = astronautPicture();
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture, false, true), points, face, 1,
      deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, roll}, rejected, 0.99f,
      vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

}  // namespace engine_testing
