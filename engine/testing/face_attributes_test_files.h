// Tests of the face attribute models and estimator over the test root's
// generated networks (engine/testing/make_engine_estimator_models.py), with
// the root's test key table loaded, and synthetic face samples.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_fda.h"
#include "cnn/module.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace engine_testing {

using Failure = std::pair<uint32_t, std::string>;

// The code and text of the check error `action` throws; {0, "nothing
// thrown"} when it throws none.
inline Failure failureOf(const std::function<void()>& action) {
  return vud::testing::rassertOf(action);
}

// A frontal sample of `picture` with `points` (the astronaut's FDA points
// by default, which keep the crops inside a 512 x 512 picture).
inline deze::facerec::RawSample pictureSample(
    const cv::Mat& picture, const vud::fitter::VudKeyPoints& points = astronautFda()) {
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture, false, true), points,
      cv::RotatedRect({224, 118}, {150, 170}, 0), 1,
      deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected, 0.99f,
      vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

// Key points of only the two eye centres.
inline vud::fitter::VudKeyPoints eyePoints(const cv::Point2f& left, const cv::Point2f& right) {
  return vud::fitter::constructEyesKeyPoints(left, right);
}

class FaceAttributeFiles : public EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::modules::model_keys::loadFile(models() + "keys.json");
    vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  std::string models() const { return root_ + "/share/facerec/estimators/"; }
  std::string model(const std::string& name) const { return models() + name; }
};

}  // namespace engine_testing
