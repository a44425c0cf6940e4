// Test helpers of the engine's face detectors: the model files the build
// writes (VUD_ENGINE_DETECTOR_MODELS, see make_detector_models.py), a fixture
// that loads their test key blocks, and the ULD adapter's arguments.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cnn/cache_keep_mechanics.h"
#include "cnn/module.h"
#include "detector/uld_detector.h"
#include "engine_test_files.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

using Triple = std::tuple<std::string, std::string, std::string>;

// A file of the detector models' folder ("uld/part1.enc").
inline std::string detectorModel(const std::string& name) {
  return vud::testing::testEnvironment("VUD_ENGINE_DETECTOR_MODELS") + "/" + name;
}

// Load settings that find the test runtime, one thread.
inline vud::cnn::LoadCNNParams detectorLoadParams() {
  vud::cnn::LoadCNNParams params;
  params.path_to_lib_dir = vud::testing::onnxRuntimeLinks();
  return params;
}

inline const Triple& uldKeyNames() {
  static const Triple names{"uld-part1", "uld-part2", "uld-part3"};
  return names;
}

inline Triple uldParts(const std::string& folder) {
  return {folder + "/part1.enc", folder + "/part2.enc", folder + "/part3.enc"};
}

// The adapter's five thresholds and its merge switch.
struct UldSettings {
  float coarse_score_threshold = 0.5f;
  float nms_iou_threshold = 0.2f;
  float mask_score_threshold = 1.0f;
  float score_threshold = 0.7f;
  float min_size = 0.3f;
  bool use_old_type_nms = false;
};

inline std::unique_ptr<vud::UldAdapter> makeUld(const Triple& parts,
                                                const vud::cnn::LoadCNNParams& params,
                                                const UldSettings& s = {}) {
  return std::make_unique<vud::UldAdapter>(parts, uldKeyNames(), params, s.coarse_score_threshold,
                                           s.nms_iou_threshold, s.mask_score_threshold,
                                           s.score_threshold, s.min_size, s.use_old_type_nms);
}

// The first face `uld` finds on `picture` with half its size around it on
// every side (cut to the picture): a second face for the trackers' clips.
// Empty when there is none.
inline cv::Mat firstFaceWithMargin(vud::UldAdapter& uld, const cv::Mat& picture) {
  std::vector<vud::VudFaceDetector::VudObject> found;
  if (!uld.detect(imaget::ImageT::makeFromMat(picture, false, true), found) || found.empty())
    return {};
  const cv::Rect face = found[0].rect;
  const cv::Rect cut =
      (face + cv::Size(face.width, face.height) - cv::Point(face.width / 2, face.height / 2)) &
      cv::Rect(0, 0, picture.cols, picture.rows);
  return picture(cut);
}

// The test key blocks loaded for each test, the table cleared and the keep
// switch off afterwards; a temporary folder per test.
class DetectorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    vud::modules::model_keys::loadFile(detectorModel("keys.json"));
    vud::utils::CacheKeepMechanics::disableCacheKeep();
  }
  void TearDown() override {
    vud::utils::CacheKeepMechanics::disableCacheKeep();
    vud::modules::model_keys::clear();
    TempDirTest::TearDown();
  }

  // What `detector` finds on `image`; its success is expected.
  static std::vector<vud::VudFaceDetector::VudObject> objects(vud::VudFaceDetector& detector,
                                                              const imaget::ImageT::Ptr& image) {
    std::vector<vud::VudFaceDetector::VudObject> found;
    EXPECT_TRUE(detector.detect(image, found));
    return found;
  }

  // Copies of a folder's three parts under this test's own paths, so that
  // the process-wide cache starts without them.
  Triple copyParts(const std::string& folder, const std::string& into) {
    std::filesystem::create_directories(path(into));
    const Triple from = uldParts(detectorModel(folder));
    const Triple to = uldParts(path(into));
    std::filesystem::copy_file(std::get<0>(from), std::get<0>(to));
    std::filesystem::copy_file(std::get<1>(from), std::get<1>(to));
    std::filesystem::copy_file(std::get<2>(from), std::get<2>(to));
    return to;
  }
};

// A suite over one folder's three parts, loaded once for the whole suite:
// its adapters take the one settings object `shared()`, and a holder keeps
// the parts from the first test to the last (loading them is the slow part).
class UldSuite : public DetectorTest {
 protected:
  static const vud::cnn::LoadCNNParams& shared() {
    static const vud::cnn::LoadCNNParams params = detectorLoadParams();
    return params;
  }
  static void holdParts(const std::string& folder) {
    vud::modules::model_keys::loadFile(detectorModel("keys.json"));
    held_ = makeUld(uldParts(detectorModel(folder)), shared());
    vud::modules::model_keys::clear();
  }
  static void releaseParts() { held_.reset(); }
  // Part 1, 2 or 3 of the held adapter.
  static const vud::detector::UldCNNDetector& heldPart(int index) {
    return held_->part(index).get();
  }

 private:
  static inline std::unique_ptr<vud::UldAdapter> held_;
};

}  // namespace engine_testing
