// The infrared liveness tests' setting: the single-image liveness tests'
// root and key table with the FDA fitter's test key block added, and IR
// frames made from the grey copy of astronaut.png, which stands in for an
// IR image registered to the colour picture.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "liveness/ir_liveness.h"
#include "liveness_2d_test_root.h"
#include "sample/raw_sample.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// Adds the FDA fitter's test key block to the model key table.
inline void addFdaKeyBlock() {
  const std::string file =
      vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/fitters/landmark_fitter[0].key";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), vud::modules::model_keys::kBlockSize) << file;
  vud::modules::model_keys::Block block;
  std::copy(bytes.begin(), bytes.end(), block.begin());
  vud::modules::model_keys::setBlock("landmark_fitter[0]", block);
}

// The astronaut's grey picture: the IR image of the colour one.
inline cv::Mat irPicture() {
  cv::Mat grey;
  cv::cvtColor(astronautPicture(), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// The colour astronaut with `points` as its landmarks.
inline deze::facerec::RawSample sampleWith(const std::vector<cv::Point2f>& points,
                                           const cv::RotatedRect& face = kAstronautFace) {
  return astronautSample(0, vud::fitter::constructFdaKeyPoints(points, {}), face);
}

inline std::vector<cv::Point2f> scaledAboutMean(std::vector<cv::Point2f> points, float factor) {
  cv::Point2f mean(0, 0);
  for (const cv::Point2f& p : points) mean += p;
  mean /= static_cast<float>(points.size());
  for (cv::Point2f& p : points) p = mean + (p - mean) * factor;
  return points;
}

// What the estimator's fitter finds in `ir` (8-bit, one channel) at the face
// rectangle enlarged 1.1 times; the model key table must hold the FDA block.
inline std::vector<cv::Point2f> irLandmarks(const std::string& fda, const cv::Mat& ir,
                                            const cv::RotatedRect& face = kAstronautFace) {
  const vud::fitter::CNNFitter fitter(vud::fitter::IFitter::FITTER_FDA, fda, false, false);
  cv::RotatedRect wide = face;
  wide.size.width *= 1.1f;
  wide.size.height *= 1.1f;
  const auto keypoints = fitter
                             .fit_impl(imaget::ImageT::makeFromMat(ir.clone(), false, true), wide,
                                       vud::fitter::VudKeyPoints(), vud::fitter::IShape::Pose())
                             ->getKeyPoints();
  std::vector<cv::Point2f> points;
  for (const cv::Point2d& p : keypoints.getAllCvPoints()) points.emplace_back(p);
  return points;
}

class IRLivenessTest : public Liveness2DTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Liveness2DTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(addFdaKeyBlock());
  }

  std::string fda() const { return root_ + "/share/fitters/fda.model"; }
  std::vector<cv::Point2f> irLandmarks(const cv::Mat& ir,
                                       const cv::RotatedRect& face = kAstronautFace) const {
    return engine_testing::irLandmarks(fda(), ir, face);
  }

  static deze::facerec::IRFrame frameOf(const cv::Mat& ir) {
    deze::facerec::IRFrame frame;
    frame.ir_image = ir;
    return frame;
  }
};

}  // namespace engine_testing
