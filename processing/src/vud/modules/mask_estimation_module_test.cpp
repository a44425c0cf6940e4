/*
 * Checks the mask verdict against models that give a known output, so each expected value follows
 * from the threshold alone. The tests cover a frame without objects, a frame with two objects, and
 * the settings the constructor accepts or refuses. Outputs are compared exactly, as floats widened
 * to double.
 */
#include "vud/modules/mask_estimation_module.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace mask_estimation_module_test {

using vud::data::context::v2::Context;
using vud::testing::pictureData;
using vud::testing::runtimeErrorOf;

Context settings(const std::string& model, const Context& extra = Context()) {
  Context config = vud::testing::plainModelSettings(model);
  // The default `extra` is not an object, so the plain settings pass through unchanged.
  if (extra.isObject()) {
    for (const auto& [key, value] : extra.items()) config[key] = value;
  }
  return config;
}

TEST(MaskEstimationModule, MaskOnlyStrictlyAboveTheThresholdConfidenceAlwaysRaw) {
  struct Case {
    const char* model;
    Context extra;
    bool value;
    float confidence;
    const char* why;
  };
  // Equal and next-float-up outputs pin the comparison as strictly greater. Floats near 0.75 are
  // about 0.00000006 apart, so 0.75000006f is the smallest one above it.
  const Case cases[] = {
      {"attr_0_75.onnx", Context{{"confidence_threshold", 0.75}}, false, 0.75f, "equal"},
      {"attr_above_0_75.onnx", Context{{"confidence_threshold", 0.75}}, true, 0.75000006f,
       "the next float up"},
      {"attr_0_79.onnx", Context{{"confidence_threshold", 0.8}}, false, 0.79f, "below"},
      {"attr_0_4999.onnx", Context(), false, 0.4999f, "default threshold 0.5"},
      {"attr_0_5.onnx", Context(), false, 0.5f, "default threshold, equal"},
      {"attr_0_79.onnx", Context(), true, 0.79f, "default threshold, above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MaskEstimationModule mask(settings(c.model, c.extra));
    Context data = pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)));
    mask(data);
    // The frame has no "objects", so the module makes one new object for the single output value,
    // with id 0 and class "face".
    Context expected({});
    expected.push_back(Context{
        {"id", std::int64_t{0}},
        {"class", "face"},
        {"has_medical_mask", Context{{"value", c.value}, {"confidence", double{c.confidence}}}}});
    EXPECT_EQ(data["objects"], expected) << vud::testing::show(data["objects"]);
  }
}

TEST(MaskEstimationModule, ModelVersionsAndSettingTypes) {
  struct Case {
    std::int64_t version;
    bool built;
  };
  for (const Case& c :
       {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}}) {
    SCOPED_TRACE(c.version);
    const Context config = settings("attr_0_75.onnx", Context{{"model_version", c.version}});
    // An empty text means that nothing was thrown.
    EXPECT_EQ(runtimeErrorOf([&] { MaskEstimationModule mask(config); }),
              c.built ? "" : "not support version");
  }
  EXPECT_EQ(runtimeErrorOf([] {
              // 1L is a whole number of the right size but the wrong type, and the setting is not
              // converted.
              MaskEstimationModule mask(
                  settings("attr_0_75.onnx", Context{{"confidence_threshold", 1L}}));
            }),
            "Context type mismatch: d was requested");
}

TEST(MaskEstimationModule, EachObjectGetsItsOwnEstimate) {
  MaskEstimationModule mask(settings("attr_0_79.onnx"));
  Context data = pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)));
  data["objects"].push_back(Context{{"bbox", Context{0.0, 0.0, 0.5, 0.5}}});
  data["objects"].push_back(Context{{"bbox", Context{0.5, 0.5, 1.0, 1.0}}});
  mask(data);
  for (const Context& object : data["objects"]) {
    EXPECT_TRUE(object["has_medical_mask"]["value"].get<bool>());
    // The literal is a float first: 0.79f widened is about 0.79000002, which differs from the
    // double 0.79.
    EXPECT_EQ(object["has_medical_mask"]["confidence"].get<double>(), double{0.79f});
  }
  // A work key of the run must not reach the caller's tree.
  EXPECT_EQ(data.findMember("objects@current_id"), nullptr);
}

}  // namespace mask_estimation_module_test
}  // namespace vud::modules
