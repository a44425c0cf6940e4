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

// A frontal sample of `picture` (the astronaut or an edited copy of her)
// with the given key points, face rectangle and roll (degrees).
inline deze::facerec::RawSample astronautSampleOf(
    const cv::Mat& picture, double roll = 0,
    const vud::fitter::VudKeyPoints& points = astronautFda(),
    const cv::RotatedRect& face = kAstronautFace) {
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture, false, true), points, face, 1,
      deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, roll}, rejected, 0.99f,
      vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

inline deze::facerec::RawSample astronautSample(
    double roll = 0, const vud::fitter::VudKeyPoints& points = astronautFda(),
    const cv::RotatedRect& face = kAstronautFace) {
  return astronautSampleOf(astronautPicture(), roll, points, face);
}

// The astronaut mirrored left to right: the picture flipped, her FDA points
// moved with it and swapped pairwise, so that the left eye stays the left
// eye of the new picture.
inline deze::facerec::RawSample mirroredAstronautSample() {
  cv::Mat mirrored;
  cv::flip(astronautPicture(), mirrored, 1);
  const std::vector<cv::Point2d> points = astronautFda().getAllCvPoints();
  // brows 0-2 / 3-5, eyes 6-8 / 9-11, ears 12 / 16, nose 13 / 15, mouth 17 / 19
  const int partner[21] = {5, 4,  3,  2,  1,  0,  11, 10, 9,  8, 7,
                           6, 16, 15, 14, 13, 12, 19, 18, 17, 20};
  std::vector<cv::Point2f> fda;
  for (const int i : partner)
    fda.emplace_back(static_cast<float>(mirrored.cols - 1 - points[static_cast<size_t>(i)].x),
                     static_cast<float>(points[static_cast<size_t>(i)].y));
  cv::RotatedRect face = kAstronautFace;
  face.center.x = static_cast<float>(mirrored.cols - 1) - face.center.x;
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(mirrored, false, true),
      vud::fitter::constructFdaKeyPoints(fda, {}), face, 1,
      deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected, 0.99f,
      vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

}  // namespace engine_testing
