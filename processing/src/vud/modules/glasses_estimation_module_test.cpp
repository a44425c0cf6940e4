#include "vud/modules/glasses_estimation_module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/inference/inference_session.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/glasses_estimation_inference.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace glasses_estimation_module_test {

using vud::data::context::v2::Context;
using vud::testing::pictureData;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

constexpr int kSide = 32;  // of the generated glasses networks

Context settings(const std::string& model, const Context& extra = Context()) {
  Context config = plainModelSettings(model);
  if (extra.isObject()) {
    for (const auto& [key, value] : extra.items()) config[key] = value;
  }
  return config;
}

TEST(GlassesEstimationModule, GlassesOnlyStrictlyAboveTheThreshold) {
  struct Case {
    const char* model;
    Context extra;
    bool glasses;
    float confidence;
  };
  const Case cases[] = {
      {"glasses_0_992.onnx", Context(), false, 0.992f},
      {"glasses_0_993.onnx", Context(), true, 0.993f},
      {"glasses_0_993.onnx", Context{{"glasses_threshold", 0.995}}, false, 0.993f},
      {"glasses_0_992.onnx", Context{{"glasses_threshold", 0.5}}, true, 0.992f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    GlassesEstimationModule glasses(settings(c.model, c.extra));
    Context data = pictureData(cv::Mat(48, 40, CV_8UC3, cv::Scalar(10, 90, 200)));
    glasses(data);
    Context expected({});
    expected.push_back(Context{{"id", std::int64_t{0}},
                               {"class", "face"},
                               {"has_glasses", c.glasses},
                               {"glasses_confidence", double{c.confidence}}});
    EXPECT_EQ(data["objects"], expected) << vud::testing::show(data["objects"]);
  }
  EXPECT_EQ(runtimeErrorOf([] {
              GlassesEstimationModule glasses(
                  settings("glasses_0_992.onnx", Context{{"glasses_threshold", 1L}}));
            }),
            "Context type mismatch: d was requested");
}

// The estimator's own inference, with a record of every network input.
struct PlainKeys {
  static void getEncriptionKey(long& /*size*/, const unsigned char*& /*data*/, int /*variant*/) {}
};

class Probe : public GlassesEstimationInference<PlainKeys, TypeCrop::BBOX> {
 public:
  using Base = GlassesEstimationInference<PlainKeys, TypeCrop::BBOX>;
  explicit Probe(const std::string& model) : Base(plainModelSettings(model)) {}

  void preprocess(Context& work) override {
    Base::preprocess(work);
    const auto& input =
        work.at("objects@input").at(0L).at("input_ptr").as<std::shared_ptr<unsigned char>>();
    const auto count = vud::inference::elementCount(this->server().getInputShapes().at(0));
    const auto* values = reinterpret_cast<const float*>(input.get());
    inputs.emplace_back(values, values + count);
  }

  std::vector<std::vector<float>> inputs;
};

TEST(GlassesEstimationModule, NetworkSeesThreeStandardisedGreyPlanes) {
  // A crop of exactly S x S (no resizing): left half black, right half
  // white, in colour and in grey; and a uniform crop, which has no spread.
  cv::Mat halves(kSide, kSide, CV_8UC3, cv::Scalar::all(0));
  halves.colRange(kSide / 2, kSide).setTo(cv::Scalar::all(255));
  cv::Mat greyHalves;
  cv::extractChannel(halves, greyHalves, 0);
  struct Case {
    const char* why;
    cv::Mat picture;
    float left;
    float right;
  };
  const Case cases[] = {
      {"colour halves", halves, -1, 1},
      {"grey halves", greyHalves, -1, 1},
      {"uniform", cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar(30, 120, 77)), 0, 0},
      {"uniform float", cv::Mat(kSide, kSide, CV_32FC1, cv::Scalar(0.3)), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Probe probe("glasses_0_992.onnx");
    Context data = pictureData(c.picture);
    probe(data);
    ASSERT_EQ(probe.inputs.size(), 1u);
    const std::vector<float>& input = probe.inputs[0];
    ASSERT_EQ(input.size(), 3u * kSide * kSide);
    int wrong = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      const int column = static_cast<int>(i % kSide);
      if (input[i] != (column < kSide / 2 ? c.left : c.right)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "first values " << input[0] << ", " << input[kSide - 1];
    EXPECT_EQ(data["objects"][0]["glasses_confidence"].get<double>(), double{0.992f});
  }
}

TEST(GlassesEstimationModule, OnlyThreeChannelNetworksAndOneOrThreeChannelFrames) {
  const auto channelsError = std::make_pair(
      std::uint32_t{0x11561384},
      std::string("Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: "
                  "0x11561384."));
  // Planar [1, 3, 112, 112]: shape[3] is 112 channels.
  GlassesEstimationModule planar(settings("glasses_planar.onnx"));
  Context data = pictureData(cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar::all(9)));
  EXPECT_EQ(rassertOf([&] { planar(data); }), channelsError);

  GlassesEstimationModule glasses(settings("glasses_0_992.onnx"));
  Context four = pictureData(cv::Mat(kSide, kSide, CV_8UC4, cv::Scalar::all(9)));
  EXPECT_EQ(rassertOf([&] { glasses(four); }), channelsError);
  EXPECT_EQ(four.findMember("objects"), nullptr);
}

TEST(GlassesEstimationModule, EachObjectGetsItsEstimateAndAnEmptyListNone) {
  GlassesEstimationModule glasses(settings("glasses_0_993.onnx"));
  Context data = pictureData(cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(120)));
  data["objects"] = Context({});
  glasses(data);
  EXPECT_EQ(data["objects"], Context({}));
  for (int i = 0; i < 2; ++i) {
    data["objects"].push_back(Context{{"class", "face"}, {"bbox", Context{0.1, 0.2, 0.5, 0.6}}});
  }
  glasses(data);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(data["objects"][i]["has_glasses"].get<bool>()) << i;
  }
  EXPECT_EQ(data.findMember("objects@current_id"), nullptr);
}

}  // namespace glasses_estimation_module_test
}  // namespace vud::modules
