// The presentation-attack estimator on generated two-output networks, in
// the three configurations the engine's factory makes.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/modules/recognition/pad_estimation_module.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace pad_estimation_test {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

// The field types match the strict reads in the module's constructor: int64 for the version,
// double for the threshold.
struct Config {
  std::int64_t version;
  double threshold;
};
// "2d" 2, "2d_light" 1, "2d_light" 2.
const Config kFactory[] = {{1, 0.7}, {3, 0.56}, {2, 0.42}};

Context settings(const std::string& model, const Config& config) {
  Context s = vud::testing::plainModelSettings(model);
  s["model_version"] = config.version;
  s["confidence_threshold"] = config.threshold;
  return s;
}

// 48 rows by 40 columns, so the picture is not square and has to be resized for the network.
Context picture(int level = 90) {
  return pictureData(cv::Mat(48, 40, CV_8UC3, cv::Scalar::all(level)));
}

// The scores are looked up by label later, so the order of the entries does not matter, but each
// label must be spelled as in class_attack.
Context scores(double none, double replay, double photo, double regions, double mask2d,
               double mask3d) {
  return Context{{"none", none},       {"replay", replay},  {"photo", photo},
                 {"regions", regions}, {"2d_mask", mask2d}, {"3d_mask", mask3d}};
}

void expectLiveness(const Context& got, double confidence, const char* value, const char* attack,
                    const Context& expectedScores) {
  EXPECT_NEAR(got["confidence"].get<double>(), confidence, 1e-12);
  EXPECT_EQ(got["value"].get<std::string>(), value);
  EXPECT_EQ(got["attack_type"].get<std::string>(), attack);
  // The loop below visits the expected labels, so an extra label in the result would be caught by
  // this count alone.
  ASSERT_EQ(got["attack_type_scores"].size(), 6u) << vud::testing::show(got);
  for (const auto& [label, score] : expectedScores.items()) {
    EXPECT_NEAR(got["attack_type_scores"][label].get<double>(), score.get<double>(), 1e-12)
        << label;
  }
}

// The verdicts are the same in all three configurations: 1/6 lies below the lowest threshold,
// 0.42, and 1.0 above the highest, 0.7.
TEST(PadEstimationModule, ScoresAndVerdictsInTheFactoryConfigurations) {
  for (const Config& config : kFactory) {
    SCOPED_TRACE(config.version);
    PadEstimationModule zero(settings("pa_zero.onnx", config));
    Context data = picture();
    zero(data);
    ASSERT_EQ(data["objects"].size(), 1u);
    const Context& object = data["objects"][0L];
    EXPECT_EQ(object["id"].get<std::int64_t>(), 0);
    EXPECT_EQ(object["class"].get<std::string>(), "face");
    // Equal logits give 1/6 for each of six classes and 1/3 for each of three. The merge keeps the
    // smaller for "none" and the larger for "replay" and "photo"; these two tie at 1/3, and the
    // earlier label wins.
    expectLiveness(object["liveness"], 1.0 / 6, "FAKE", "replay",
                   scores(1.0 / 6, 1.0 / 3, 1.0 / 3, 1.0 / 6, 1.0 / 6, 1.0 / 6));
    EXPECT_FALSE(data.contains("objects@input"));

    // Large logits stay finite: the softmax is shifted by the largest.
    PadEstimationModule big(settings("pa_big.onnx", config));
    Context bigData = picture();
    big(bigData);
    expectLiveness(bigData["objects"][0L]["liveness"], 1.0, "REAL", "none",
                   scores(1, 0, 0, 0, 0, 0));
  }
}

// The pair shows both sides of the rounding: 0.5 is exact in single precision, so a confidence of
// 0.5 is not above it and the strict comparison gives "FAKE".
TEST(PadEstimationModule, ThresholdHeldInSinglePrecision) {
  struct Case {
    const char* model;
    double threshold;
    const char* value;
  };
  // 0.7 is held as 0.699999988: a confidence of 0.7 is above it.
  for (const Case& c : {Case{"pa_0_7.onnx", 0.7, "REAL"}, Case{"pa_0_5.onnx", 0.5, "FAKE"}}) {
    SCOPED_TRACE(c.model);
    PadEstimationModule module(settings(c.model, Config{1, c.threshold}));
    Context data = picture();
    module(data);
    EXPECT_NEAR(data["objects"][0L]["liveness"]["confidence"].get<double>(), c.threshold, 1e-14);
    EXPECT_EQ(data["objects"][0L]["liveness"]["value"].get<std::string>(), c.value);
  }
  EXPECT_EQ(runtimeErrorOf([] {
              Context s = vud::testing::plainModelSettings("pa_zero.onnx");
              // An integer is not converted to double: the constructor throws instead of taking 1
              // as 1.0.
              s["confidence_threshold"] = std::int64_t{1};
              PadEstimationModule m(s);
            }),
            "Context type mismatch: d was requested");
}

// One module serves all the runs here, so equal results also show that nothing is carried over
// from one picture to the next.
TEST(PadEstimationModule, TheWholePictureForTheOneObject) {
  PadEstimationModule module(settings("pa_mean.onnx", kFactory[0]));
  // The box marks a bright corner, which is not what is classified.
  cv::Mat frame(48, 40, CV_8UC3, cv::Scalar::all(60));
  frame(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar::all(250));
  Context whole = pictureData(frame);
  module(whole);

  Context boxed = pictureData(frame);
  Context object;
  // As fractions of the 40 by 48 picture this box ends at x = 10 and y = 9.6, which is about the
  // bright patch. If the module cropped to it, the scores would differ from those of the run
  // without objects.
  object["bbox"] = Context{0.0, 0.0, 0.25, 0.2};
  // A leftover key shows whether the new result replaces the old one or is merged into it.
  object["liveness"]["old"] = "gone";
  boxed["objects"].push_back(object);
  module(boxed);
  EXPECT_EQ(boxed["objects"][0L]["liveness"], whole["objects"][0L]["liveness"]);
  EXPECT_FALSE(boxed["objects"][0L]["liveness"].contains("old"));
  EXPECT_FALSE(boxed.contains("objects@current_id"));

  // A grey picture is judged like its colour twin.
  Context grey = pictureData(cv::Mat(48, 40, CV_8UC1, cv::Scalar(77)));
  Context twin = pictureData(cv::Mat(48, 40, CV_8UC3, cv::Scalar::all(77)));
  module(grey);
  module(twin);
  EXPECT_EQ(grey["objects"][0L]["liveness"], twin["objects"][0L]["liveness"]);
  // Without this check a network that ignores its input would pass the equalities above.
  EXPECT_NE(grey["objects"][0L]["liveness"], whole["objects"][0L]["liveness"])
      << "the picture matters";
}

TEST(PadEstimationModule, FailuresLeaveTheCallersData) {
  PadEstimationModule module(settings("pa_zero.onnx", kFactory[0]));
  const std::pair<std::uint32_t, std::string> count(
      0xd590b2aa,
      "Assertion failed (The number of objects to process should be one), error code: 0xd590b2aa.");
  // The counts on either side of the one that is accepted. With 0 the "objects" key is present but
  // empty, which must be refused and not treated like a missing key.
  for (int objects : {0, 2}) {
    SCOPED_TRACE(objects);
    Context data = picture();
    data["objects"] = Context({});
    for (int i = 0; i < objects; ++i) data["objects"].push_back(Context{{"id", std::int64_t{i}}});
    const Context before = data["objects"];
    EXPECT_EQ(rassertOf([&] { module(data); }), count);
    EXPECT_EQ(data["objects"], before);
    EXPECT_FALSE(data.contains("objects@current_id"));
  }
  // A failure inside the run: the object keeps its earlier result.
  Context four = pictureData(cv::Mat(48, 40, CV_8UC4, cv::Scalar::all(9)));
  four["objects"].push_back(Context{{"id", std::int64_t{3}}});
  four["objects"][0L]["liveness"]["value"] = "REAL";
  const Context before = four["objects"];
  // This code differs from the object count's 0xd590b2aa, which proves that the run itself refused
  // the picture.
  EXPECT_EQ(rassertOf([&] { module(four); }).first, 0x11561384u);
  EXPECT_TRUE(four.contains("image"));
  EXPECT_EQ(four["objects"], before);
  EXPECT_FALSE(four.contains("objects@current_id"));
  EXPECT_FALSE(four.contains("objects@input"));
}

// Each case breaks one half of the requirement: a missing second output, and a first output with 5
// values where 6 are needed. The refusal comes from the constructor, before there is any picture.
TEST(PadEstimationModule, RefusesNetworksWithTooFewOutputs) {
  struct Case {
    const char* model;
    const char* outputs;
  };
  for (const Case& c :
       {Case{"pa_one_output.onnx", "[1, 6]"}, Case{"pa_five.onnx", "[1, 5], [1, 3]"}}) {
    SCOPED_TRACE(c.model);
    // The message lists each output shape in order, joined by a comma, so it shows which output is
    // too small.
    EXPECT_EQ(runtimeErrorOf([&] { PadEstimationModule m(settings(c.model, kFactory[0])); }),
              std::string("presentation-attack estimator: the model ") + modelPath(c.model) +
                  " gives the outputs " + c.outputs +
                  "; it needs [1, N] with N >= 6 and a second output of at least 3 values");
  }
}

}  // namespace pad_estimation_test
}  // namespace vud::modules
