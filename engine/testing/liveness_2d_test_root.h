// The single-image liveness tests' setting: the test engine root's key table
// and runtime folder, configuration files written into a root of their own
// whose share/ is the test root's, and samples of chosen pictures and key
// points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "liveness/liveness_2d.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"

namespace engine_testing {

class Liveness2DTest : public EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
    vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
    std::filesystem::create_directories(conf_.path() + "/conf/facerec");
    std::filesystem::create_directory_symlink(root_ + "/share", conf_.path() + "/share");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  // A configuration file of `members` (XML elements) in the own root.
  std::string write(const std::string& name, const std::string& members) const {
    const std::string path = conf_.path() + "/conf/facerec/" + name;
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "\n</opencv_storage>\n";
    return path;
  }
  std::string testConf(const std::string& name) const { return root_ + "/conf/facerec/" + name; }

  static std::unique_ptr<deze::facerec::Liveness2DEstimatorImpl> make(const std::string& path) {
    return deze::facerec::Liveness2DEstimator::createLiveness2DEstimator(path.c_str(), 0, nullptr,
                                                                         nullptr);
  }
  // The estimator of `path` as the video worker takes it.
  static std::unique_ptr<deze::facerec::Liveness2DEstimator> estimator(const std::string& path) {
    auto made = make(path);
    auto* own = dynamic_cast<deze::facerec::Liveness2DEstimator*>(made.get());
    EXPECT_NE(own, nullptr);
    if (own) made.release();
    return std::unique_ptr<deze::facerec::Liveness2DEstimator>(own);
  }

  vud::testing::TempDir conf_;
};

// What the C interface's form gave: verdict, score and the error's code
// and text (0 and empty without one).
struct InterfaceResult {
  int verdict;
  float score;
  uint32_t code = 0;
  std::string text;
};

// The C interface's form, starting from the caller's verdict and score.
inline InterfaceResult throughTheInterface(deze::facerec::Liveness2DEstimatorImpl& estimator,
                                           const deze::facerec::RawSampleImpl& sample,
                                           float caller_score = -7, int caller_verdict = -1) {
  InterfaceResult r{caller_verdict, caller_score, 0, ""};
  auto* e = reinterpret_cast<deze::facerec::apiException*>(&r);
  estimator.estimateLiveness(sample, r.verdict, r.score, &e);
  if (e) {
    r.code = e->code;
    r.text = e->message;
    delete e;
  }
  return r;
}

// The text of a failed configuration check of the engine's own kinds.
inline std::string configCheckText(const char* expression, const char* key, const char* ending,
                                   const char* code) {
  return std::string("Assertion '") + expression +
         "' failed (error creating Liveness2DEstimator: wrong value for `" + key +
         "`. It must be " + ending + " Check config ), error code: " + code + ".";
}

// A sample of `picture` (8-bit BGR or grey, its own working image) with
// the FDA key points `points` and the face rectangle `face`.
inline deze::facerec::RawSample sampleOf(const cv::Mat& picture,
                                         const std::vector<cv::Point2f>& points,
                                         const cv::RotatedRect& face) {
  deze::facerec::RawSample sample;
  using Access = deze::facerec::RawSampleTestAccess;
  Access::image(sample) = imaget::ImageT::makeFromMat(picture.clone(), false, true);
  Access::keypoints(sample) = vud::fitter::constructFdaKeyPoints(points, {});
  Access::rrect(sample) = face;
  return sample;
}

}  // namespace engine_testing
