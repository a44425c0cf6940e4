#include "estimators/face_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "cnn/adapter_onnx.h"
#include "estimator_config_test.h"
#include "face_attributes_test_files.h"
#include "preprocessing/face_alignment.h"

namespace vud::faceattributes::face_mask_test {
namespace {

using engine_testing::failureOf;
using vud::data::context::v2::Context;

// A 512 x 512 picture of random colours and the astronaut's points.
cv::Mat noisePicture() {
  cv::Mat picture(512, 512, CV_8UC3);
  cv::RNG rng(141);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

class FaceMaskFiles : public engine_testing::FaceAttributeFiles {
 protected:
  FaceMask mask(const std::string& file) const {
    return FaceMask(model(file), "masked_face", vud::cnn::LoadCNNParams());
  }
};

TEST_F(FaceMaskFiles, TheScoreIsLimitedToOneAndMeetsTheThresholdFromBelow) {
  struct Case {
    const char* file;
    float threshold;
    bool verdict;
    float score;
    const char* why;
  };
  const Case cases[] = {
      {"mask_1_7.bin", 0.9f, true, 1.0f, "above 1 is 1"},
      {"mask_0_5.bin", 0.5f, true, 0.5f, "equal to the threshold is a mask"},
      {"mask_0_5.bin", 0.5001f, false, 0.5f, "just below"},
      {"mask_nan.bin", 0.5f, true, 1.0f, "not a number is 1"},
      {"mask_1_7.bin", 1.5f, false, 1.0f, "a threshold above 1 is never met"},
  };
  const cv::Mat picture = noisePicture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FaceMask masker = mask(c.file);
    bool verdict = !c.verdict;
    float score = -1;
    masker.estimate(picture, engine_testing::astronautFda(), c.threshold, verdict, score);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(score, c.score);
  }
}

TEST_F(FaceMaskFiles, TheNetworkReadsTheAlignedCropsBgrValues) {
  const cv::Mat picture = noisePicture();
  cv::Mat matrix;
  const cv::Mat crop = vud::preprocessing_utils::face_alignment(
      picture, engine_testing::astronautFda(), 112, vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix,
      true, true);
  const double expected = cv::mean(crop)[1] / 255;
  bool verdict = false;
  float score = -1;
  mask("mask_mean_g.bin").estimate(picture, engine_testing::astronautFda(), 0, verdict, score);
  EXPECT_NEAR(score, expected, 1e-5);
  EXPECT_TRUE(verdict);
}

TEST_F(FaceMaskFiles, RefusalsOfImagesFilesAndNetworks) {
  const FaceMask masker = mask("mask_0_5.bin");
  bool verdict = true;
  float score = 3;
  EXPECT_EQ(failureOf([&] {
              masker.estimate(cv::Mat(512, 512, CV_8UC1, cv::Scalar(9)),
                              engine_testing::astronautFda(), 0.5f, verdict, score);
            }),
            std::make_pair(0xe83b0012u,
                           std::string("Assertion 'image.type() == CV_8UC3' failed, error code: "
                                       "0xe83b0012.")));
  EXPECT_TRUE(verdict);
  EXPECT_EQ(score, 3);

  const std::string missing = model("no_such_mask.bin");
  EXPECT_EQ(failureOf([&] { mask("no_such_mask.bin"); }),
            std::make_pair(0xc9c7df25u,
                           "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred "
                           "while opening the file: " +
                               missing +
                               ". System error description: No such file or directory. \"\") "
                               "Error code: 0xc9c7df25."));
  EXPECT_EQ(failureOf([&] { mask("mask_96.bin"); }),
            std::make_pair(FaceMask::kInputSizeCode,
                           std::string("Assertion failed (FaceMask network input 3 x 96 x 96, 3 x "
                                       "112 x 112 wanted), error code: 0x3e51c7a2.")));
}

// The second model through the processing library's mask module and the
// test root's ONNX Runtime.
class FaceMaskV2Files : public engine_testing::FaceAttributeFiles {
 protected:
  FaceMaskMobileNetV2 mask(const std::string& file, double threshold) const {
    return FaceMaskMobileNetV2(model(file), "", threshold, false);
  }
  std::string lib() const { return root_ + "/lib"; }
};

TEST_F(FaceMaskV2Files, TheModulesConfidenceAndStrictVerdict) {
  const cv::Mat grey(512, 512, CV_8UC3, cv::Scalar::all(128));
  const auto points = engine_testing::astronautFda();
  bool verdict = false;
  float score = -1;
  mask("mask_v2_mean_g.onnx", 0.5).estimate(grey, points, 0.5f, verdict, score);
  EXPECT_NEAR(score, 128.0 / 255, 1e-6);
  EXPECT_TRUE(verdict);

  // The confidence itself as the threshold: strictly above is a mask. The
  // threshold of the call does nothing.
  const FaceMaskMobileNetV2 at_score = mask("mask_v2_mean_g.onnx", double{score});
  for (const float ignored : {0.1f, 0.9f}) {
    SCOPED_TRACE(ignored);
    bool v = true;
    float s = -1;
    at_score.estimate(grey, points, ignored, v, s);
    EXPECT_FALSE(v);
    EXPECT_EQ(s, score);
  }

  // Two values, one object each: the first is read.
  mask("mask_v2_two.onnx", 0.5).estimate(grey, points, 0.5f, verdict, score);
  EXPECT_NEAR(score, 128.0 / 255, 1e-6);
  EXPECT_TRUE(verdict);

  bool untouched_verdict = true;
  float untouched_score = 3;
  EXPECT_EQ(failureOf([&] {
              mask("mask_v2_mean_g.onnx", 0.5)
                  .estimate(cv::Mat(512, 512, CV_8UC1), points, 0.5f, untouched_verdict,
                            untouched_score);
            }).first,
            0xe83b0012u);
  EXPECT_TRUE(untouched_verdict);
  EXPECT_EQ(untouched_score, 3);
}

TEST_F(FaceMaskV2Files, TheLibraryFolderOfTheModuleSettings) {
  struct Case {
    std::string onnx_dir;
    std::string process_wide;  // a library file, whose folder is kept
    const char* library_path;  // null: absent
    const char* why;
  };
  const std::string folder = lib();
  const std::string kept = folder + "/";
  const Case cases[] = {
      {folder, "", folder.c_str(), "the configured folder"},
      {folder, "/elsewhere/libonnxruntime.so", folder.c_str(), "before the process-wide one"},
      {"", folder + "/libonnxruntime.so", kept.c_str(), "the process-wide folder"},
      {"", "", nullptr, "neither: no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vud::cnn::AdapterONNX::setONNXDllPath(c.process_wide);
    const Context settings = FaceMaskMobileNetV2::moduleSettings("m.onnx", c.onnx_dir, 0.25, true);
    EXPECT_EQ(settings.at("model_path").get<std::string>(), "m.onnx");
    EXPECT_EQ(settings.at("confidence_threshold").get<double>(), 0.25);
    EXPECT_TRUE(settings.at("ONNXRuntime").at("use_cuda").get<bool>());
    EXPECT_EQ(settings.findMember("model_version"), nullptr);
    const Context* path = settings.at("ONNXRuntime").findMember("library_path");
    if (c.library_path == nullptr) {
      EXPECT_EQ(path, nullptr);
    } else {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(path->get<std::string>(), c.library_path);
    }
  }
}

TEST_F(FaceMaskV2Files, OnlyAbsoluteAllowedFoldersAndNoCuda) {
  EXPECT_EQ(
      failureOf([&] { FaceMaskMobileNetV2(model("mask_v2_mean_g.onnx"), "lib", 0.5, false); }),
      std::make_pair(FaceMaskMobileNetV2::kRelativeOnnxDirCode,
                     std::string("Assertion failed (onnx_dir 'lib' is not an absolute "
                                 "folder), error code: 0x2c8e61f5.")));
  const std::string outside = root_ + "/share";
  EXPECT_EQ(
      failureOf([&] { FaceMaskMobileNetV2(model("mask_v2_mean_g.onnx"), outside, 0.5, false); }),
      std::make_pair(0x032ad038u,
                     "Assertion failed (ERROR: onnx_dir " + outside +
                         " is not one of the folders the runtime may be loaded from), error "
                         "code: 0x032ad038."));
  // Built with the allowed folder; CUDA is not there, and the back end says
  // so at construction.
  EXPECT_NO_THROW(FaceMaskMobileNetV2(model("mask_v2_mean_g.onnx"), lib(), 0.5, false));
  const std::string cuda = engine_testing::thrownText(
      [&] { FaceMaskMobileNetV2(model("mask_v2_mean_g.onnx"), lib(), 0.5, true); });
  EXPECT_NE(cuda.find("Cuda"), std::string::npos) << cuda;
}

}  // namespace
}  // namespace vud::faceattributes::face_mask_test
