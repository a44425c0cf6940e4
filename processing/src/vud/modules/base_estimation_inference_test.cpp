#include "vud/modules/base_estimation_inference.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/inference/inference_session.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/testing/context_text.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace base_estimation_inference_test {

using vud::data::context::v2::Context;
using vud::testing::pictureData;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;

// The generated models are plain: no key is ever asked for.
struct PlainKeys {
  static void getEncriptionKey(long& /*size*/, const unsigned char*& /*data*/, int /*variant*/) {}
};

// The template with a decoder that writes each output value as "value", and
// a record of every network input it handed over.
template <TypeCrop Crop>
class Probe : public BaseEstimationInference<PlainKeys, Crop> {
 public:
  using Base = BaseEstimationInference<PlainKeys, Crop>;
  explicit Probe(const std::string& model) : Base(plainModelSettings(model)) {}

  void preprocess(Context& work) override {
    Base::preprocess(work);
    const auto& input = work.at("objects@input")
                            .at(0L)
                            .at("input_ptr")
                            .template as<std::shared_ptr<unsigned char>>();
    const auto count = vud::inference::elementCount(this->server().getInputShapes().at(0));
    const auto* values = reinterpret_cast<const float*>(input.get());
    inputs.emplace_back(values, values + count);
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    estimation_detail::writeEstimates(
        work, estimation_detail::firstOutputValues(this->server(), output, 0xcb64809c),
        [](Context& object, float v) { object["value"] = static_cast<double>(v); });
  }

  void swapChannels() { this->swapRB = true; }

  std::vector<std::vector<float>> inputs;
};

// One probe run once per object, as the estimators run their inference.
template <TypeCrop Crop>
class ProbeModule : public BaseEstimationModule {
 public:
  explicit ProbeModule(const std::string& model) : BaseEstimationModule(Context()) {
    auto probe = std::make_unique<Probe<Crop>>(model);
    probe_ = probe.get();
    inference_ = std::move(probe);
  }
  const std::vector<std::vector<float>>& inputs() const { return probe_->inputs; }
  void swapChannels() { probe_->swapChannels(); }

 private:
  Probe<Crop>* probe_;
};

// What OpenCV's own helper makes of the same crop: resized to side x side,
// scaled by 1/255 (8-bit only), then (value - 0.5) / 0.5, planes in the
// crop's channel order; grey crops as three equal planes.
std::vector<float> reference(const cv::Mat& crop, int side, bool swapRB = false) {
  cv::Mat colour = crop;
  if (crop.channels() == 1) cv::cvtColor(crop, colour, cv::COLOR_GRAY2BGR);
  const double scale = crop.depth() == CV_8U ? 1.0 / 255 : 1.0;
  cv::Mat blob = cv::dnn::blobFromImage(colour, scale, cv::Size(side, side), cv::Scalar(), swapRB,
                                        false, CV_32F);
  std::vector<float> values(blob.ptr<float>(), blob.ptr<float>() + blob.total());
  for (float& v : values) v = (v - 0.5f) / 0.5f;
  return values;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  std::size_t worst = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::fabs(actual[i] - expected[i]) > std::fabs(actual[worst] - expected[worst])) worst = i;
  }
  EXPECT_NEAR(actual[worst], expected[worst], 1e-6) << "at element " << worst;
}

cv::Mat noise(int type) {
  cv::Mat picture(160, 200, type);
  cv::RNG rng(59);
  if (CV_MAT_DEPTH(type) == CV_32F) {
    rng.fill(picture, cv::RNG::UNIFORM, 0.0, 1.0);
  } else {
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  }
  return picture;
}

Context point(double x, double y) { return Context{{"proj", Context{x, y}}}; }

Context withBox(const cv::Mat& picture, const std::vector<double>& box) {
  Context data = pictureData(picture);
  Context corners({});
  for (double v : box) corners.push_back(v);
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", corners}});
  return data;
}

// The tree without its picture (a blob leaf has no equality), after
// checking that the picture is there.
Context withoutImage(Context data) {
  EXPECT_TRUE(data.contains("image"));
  if (data.contains("image")) data.erase("image");
  return data;
}

TEST(BaseEstimationInference, CropsByBoxAsOpenCVsBlobOfTheRegion) {
  const cv::Mat picture = noise(CV_8UC3);  // 200 x 160
  struct Case {
    std::vector<double> box;
    cv::Rect region;
    const char* why;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.6, 0.7}, cv::Rect(20, 32, 100, 80), "inside: corners truncated to pixels"},
      {{0.6, 0.7, 0.1, 0.2}, cv::Rect(20, 32, 100, 80), "reversed corners: the same region"},
      {{-0.2, -0.1, 1.3, 0.5}, cv::Rect(0, 0, 200, 80), "beyond 0 and 1: clipped to the image"},
      {{0.333, 0.5, 0.9999, 1.0}, cv::Rect(66, 80, 133, 80), "fractions of pixels cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProbeModule<TypeCrop::BBOX> module("attr_mean_64.onnx");
    Context data = withBox(picture, c.box);
    module(data);
    ASSERT_EQ(module.inputs().size(), 1u);
    expectNear(module.inputs()[0], reference(picture(c.region), 64));
    EXPECT_TRUE(data["objects"][0].contains("value"));
    EXPECT_EQ(data.findMember("objects@input"), nullptr);
    EXPECT_EQ(data.findMember("objects@current_id"), nullptr);
  }
}

TEST(BaseEstimationInference, SwapsRedAndBlueOnlyInTheInput) {
  // A cut of exactly the input's size, in place steps and all: the caller's
  // pixels stay as they were.
  const cv::Mat picture = noise(CV_8UC3);
  ProbeModule<TypeCrop::BBOX> module("attr_mean_64.onnx");
  module.swapChannels();
  Context data = withBox(picture, {0.0, 0.0, 0.32, 0.4});
  module(data);
  ASSERT_EQ(module.inputs().size(), 1u);
  expectNear(module.inputs()[0], reference(picture(cv::Rect(0, 0, 64, 64)), 64, true));
  const cv::Mat after = vud::data::bsmToCvMat(data["image"], false);
  EXPECT_EQ(cv::norm(after, picture, cv::NORM_INF), 0.0);
}

TEST(BaseEstimationInference, CropsTheFaceSquareOfTheKeyPoints) {
  const cv::Mat picture = noise(CV_8UC3);
  Context data = pictureData(picture);
  Context keypoints{
      {"left_eye", point(0.4, 0.4)}, {"right_eye", point(0.6, 0.4)}, {"mouth", point(0.5, 0.6)}};
  data["objects"].push_back(Context{{"class", "face"}, {"keypoints", keypoints}});
  ProbeModule<TypeCrop::KEYPOINTS> module("attr_mean_64.onnx");
  module(data);
  // Eyes at x 80 and 120, y 64; mouth at y 96: 58 to 142 across, 35.2 to
  // 113.6 down, grown to a square of 84 about the same centre.
  ASSERT_EQ(module.inputs().size(), 1u);
  expectNear(module.inputs()[0], reference(picture(cv::Rect(58, 32, 84, 84)), 64));
}

TEST(BaseEstimationInference, WholeImageWithoutObjectsNothingForAnEmptyList) {
  const cv::Mat picture = noise(CV_8UC3);
  ProbeModule<TypeCrop::BBOX> module("attr_mean_64.onnx");
  Context data = pictureData(picture);
  module(data);
  ASSERT_EQ(module.inputs().size(), 1u);
  expectNear(module.inputs()[0], reference(picture, 64));
  ASSERT_EQ(data["objects"].size(), 1u) << vud::testing::show(data);
  const Context& object = data["objects"][0];
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(object["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(object["class"].get<std::string>(), "face");
  EXPECT_TRUE(object.contains("value"));

  Context empty = pictureData(picture);
  empty["objects"] = Context({});
  const Context before = empty;
  module(empty);
  EXPECT_EQ(module.inputs().size(), 1u) << "no run for an empty list";
  EXPECT_EQ(withoutImage(empty), withoutImage(before));
}

TEST(BaseEstimationInference, ImageTypes) {
  // Grey as three equal planes; float pictures are not scaled.
  for (int type : {CV_8UC1, CV_32FC3, CV_32FC1}) {
    SCOPED_TRACE(type);
    const cv::Mat picture = noise(type);
    ProbeModule<TypeCrop::BBOX> module("attr_mean_64.onnx");
    Context data = withBox(picture, {0.1, 0.2, 0.6, 0.7});
    module(data);
    ASSERT_EQ(module.inputs().size(), 1u);
    expectNear(module.inputs()[0], reference(picture(cv::Rect(20, 32, 100, 80)), 64));
  }

  struct Refusal {
    int type;
    const char* model;
    std::uint32_t code;
    std::string text;
    const char* why;
  };
  const std::string channels = "Need 1 or 3 channels image (Gray or RGB)";
  const Refusal refusals[] = {
      {CV_8UC4, "attr_mean_64.onnx", 0x11561384,
       "Assertion failed (" + channels + "), error code: 0x11561384.", "four channels"},
      {CV_8UC2, "attr_mean_64.onnx", 0x11561384,
       "Assertion failed (" + channels + "), error code: 0x11561384.", "two channels"},
      {CV_8UC3, "attr_four_channels.onnx", 0x11561384,
       "Assertion failed (" + channels + "), error code: 0x11561384.", "a four-plane model"},
      {CV_16UC3, "attr_mean_64.onnx", 0x7a11d233,
       "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233.",
       "16-bit"},
      {CV_8UC3, "attr_batch2.onnx", 0xcb64809c,
       "Assertion failed (batch output not supported yet), error code: 0xcb64809c.",
       "an output of two rows"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    ProbeModule<TypeCrop::BBOX> module(r.model);
    Context data = withBox(cv::Mat(160, 200, r.type, cv::Scalar::all(9)), {0.1, 0.2, 0.6, 0.7});
    const Context before = data;
    EXPECT_EQ(rassertOf([&] { module(data); }), std::make_pair(r.code, r.text));
    EXPECT_EQ(withoutImage(data), withoutImage(before)) << "the caller keeps its tree";
  }
}

TEST(BaseEstimationInference, NonSquareModelGetsASquareInput) {
  // [1, 3, 32, 48]: the input is 32 x 32 as the template makes it; the
  // network's further columns read zeros, never past the buffer.
  const cv::Mat picture = noise(CV_8UC3);
  ProbeModule<TypeCrop::BBOX> module("attr_wide.onnx");
  Context data = withBox(picture, {0.1, 0.2, 0.6, 0.7});
  module(data);
  ASSERT_EQ(module.inputs().size(), 1u);
  const std::vector<float>& input = module.inputs()[0];
  ASSERT_EQ(input.size(), 3u * 32 * 48);
  const std::size_t square = 3u * 32 * 32;
  expectNear(std::vector<float>(input.begin(), input.begin() + square),
             reference(picture(cv::Rect(20, 32, 100, 80)), 32));
  EXPECT_EQ(std::vector<float>(input.begin() + square, input.end()),
            std::vector<float>(input.size() - square, 0.0f));
  EXPECT_TRUE(data["objects"][0].contains("value"));
}

TEST(BaseEstimationInference, SeveralValuesPerObject) {
  // Output [1, 3] = 10, 20, 30.
  const cv::Mat picture = noise(CV_8UC3);
  ProbeModule<TypeCrop::BBOX> module("attr_three.onnx");
  Context data = withBox(picture, {0.1, 0.2, 0.6, 0.7});
  module(data);
  EXPECT_EQ(data["objects"][0]["value"].get<double>(), 30.0) << "the last value stands";

  Context whole = pictureData(picture);
  module(whole);
  ASSERT_EQ(whole["objects"].size(), 3u);
  for (std::int64_t k = 0; k < 3; ++k) {
    const Context& object = whole["objects"][k];
    EXPECT_EQ(object["id"].get<std::int64_t>(), k);
    EXPECT_EQ(object["class"].get<std::string>(), "face");
    EXPECT_EQ(object["value"].get<double>(), 10.0 * static_cast<double>(k + 1));
  }
}

TEST(BaseEstimationInference, MissingInputsFailWithTheTreesErrors) {
  ProbeModule<TypeCrop::BBOX> box("attr_mean_64.onnx");
  ProbeModule<TypeCrop::KEYPOINTS> face("attr_mean_64.onnx");
  const cv::Mat picture = noise(CV_8UC3);
  Context keypoints{{"left_eye", point(0.4, 0.4)},
                    {"right_eye", point(0.6, 0.4)},
                    {"mouth", Context{{"proj", Context{0.5f, 0.6f}}}}};
  Context floatPoints = pictureData(picture);
  floatPoints["objects"].push_back(Context{{"keypoints", keypoints}});
  Context noBox = pictureData(picture);
  noBox["objects"].push_back(Context{{"class", "face"}});
  struct Case {
    std::function<void(Context&)> run;
    Context data;
    const char* why;
  };
  const Case cases[] = {
      {std::ref(box), withBox(picture, {0.1, 0.2, 0.6, 0.7}), "no image"},
      {std::ref(box), noBox, "an object without bbox"},
      {std::ref(face), withBox(picture, {0.1, 0.2, 0.6, 0.7}), "an object without key points"},
      {std::ref(face), floatPoints, "a key point of floats"},
      {std::ref(box), withBox(picture, {0.3, 0.2, 0.3, 0.7}), "a box without width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = c.data;
    const bool noImage = std::string(c.why) == "no image";
    if (noImage) data.erase("image");
    Context before = data;
    EXPECT_THROW(c.run(data), std::exception);
    if (noImage) {
      EXPECT_EQ(data, before);
    } else {
      EXPECT_EQ(withoutImage(data), withoutImage(before));
    }
  }
}

}  // namespace base_estimation_inference_test
}  // namespace vud::modules
