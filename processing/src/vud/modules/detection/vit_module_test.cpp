#include "vud/modules/detection/vit_module.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// The echo backbone: input [1, 3, 32, 48] comes back as the feature map.
Context vitSettings(const std::string& model = "vit_echo.onnx") {
  Context settings;
  settings["model_path"] = vud::testing::modelPath(model);
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  settings["key_len"] = std::int64_t{0};
  return settings;
}

float vitNormalised(float value, int channel) {
  const float mean[] = {123.675f, 116.28f, 103.53f};
  const float deviation[] = {58.395f, 57.12f, 57.375f};
  return (value - mean[channel]) / deviation[channel];
}

TEST(VitModule, ResizesSwapsAndNormalisesIntoTheFeatureMap) {
  VitModule module(vitSettings());
  struct Case {
    bool swap;
    cv::Mat picture;
    float expected[3];
  };
  const Case cases[] = {
      // 8-bit, resized from 64 x 96, channels 0 and 2 swapped.
      {true, cv::Mat(64, 96, CV_8UC3, cv::Scalar(10, 20, 30)),
       {vitNormalised(30, 0), vitNormalised(20, 1), vitNormalised(10, 2)}},
      // Float at the input size, taken as it is: 255 is not scaled first.
      {false, cv::Mat(32, 48, CV_32FC3, cv::Scalar(255, 0, 1)),
       {vitNormalised(255, 0), vitNormalised(0, 1), vitNormalised(1, 2)}},
      {true, cv::Mat(32, 48, CV_32FC3, cv::Scalar(255, 0, 1)),
       {vitNormalised(1, 0), vitNormalised(0, 1), vitNormalised(255, 2)}},
  };
  for (const Case& c : cases) {
    Context data;
    vud::data::cvMatToBsm(data["image"], c.picture, true);
    if (c.swap) data["convert_color"] = true;
    data["feature_map"] = std::string("earlier");
    const cv::Mat before = vud::data::bsmToCvMat(data.at("image"), true);
    module(data);
    const cv::Mat& features = data.at("feature_map").as<cv::Mat>();
    ASSERT_EQ(features.dims, 3);
    EXPECT_EQ(features.size[0], 3);
    EXPECT_EQ(features.size[1], 32);
    EXPECT_EQ(features.size[2], 48);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(features.at<float>(k, 0, 0), c.expected[k]) << k;
      EXPECT_EQ(features.at<float>(k, 31, 47), c.expected[k]) << k;
    }
    EXPECT_EQ(cv::norm(vud::data::bsmToCvMat(data.at("image"), false), before, cv::NORM_INF), 0)
        << "the caller's picture is unchanged";
    EXPECT_FALSE(data.contains("objects@input"));
  }
}

TEST(VitModule, RefusesFourChannelNetworksAndNonBoolSwap) {
  vud::testing::expectThrowText<std::runtime_error>(
      [] { VitModule m(vitSettings("vit_four_channels.onnx")); },
      "the backbone takes 4 input channels; one to three are supported");
  VitModule module(vitSettings());
  Context data;
  vud::data::cvMatToBsm(data["image"], cv::Mat(32, 48, CV_8UC3, cv::Scalar(0)), true);
  data["convert_color"] = 1;
  vud::testing::expectThrowText<std::runtime_error>([&] { module(data); },
                                                    "Context type mismatch: b was requested");
}

}  // namespace
}  // namespace vud::modules
