#include "vud/modules/detection/detection_modules.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

Context detectorConfig(const std::string& model) {
  return vud::testing::plainModelSettings(model + ".onnx");
}

Context frame(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

// Value of the echoed tensor at plane c, row y, column x.
float at(const std::vector<std::vector<float>>& rows, int side, int c, int y, int x) {
  const std::size_t i = (static_cast<std::size_t>(c) * side + y) * side + x;
  return rows[i / 6][i % 6];
}

TEST(DetectionModules, WorkedExampleThroughTheNetwork) {
  BodyDetectionModule module(detectorConfig("det_worked"));
  Context data = frame(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)));
  module(data);
  ASSERT_EQ(data["objects"].size(), 1u);
  const Context& object = data["objects"][0];
  EXPECT_EQ(object["class"].get<std::string>(), "body");
  EXPECT_EQ(object["id"].get<long>(), 0);
  EXPECT_EQ(object["score"].get<double>(), static_cast<double>(0.9F));
  const double expected[] = {0.45, 0.45, 0.55, 0.55};
  for (long i = 0; i < 4; ++i) EXPECT_NEAR(object["bbox"][i].get<double>(), expected[i], 1e-6) << i;
}

TEST(DetectionModules, LetterboxAndTensorSeenThroughAnEcho) {
  Context config = detectorConfig("det_echo");
  config["raw_output"] = true;
  struct Case {
    int rows, cols, top, bottom, left, right;
  };
  for (const Case& c : {Case{1080, 1920, 140, 140, 0, 0}, Case{100, 100, 232, 233, 232, 233}}) {
    BodyDetectionModule module(config);
    Context data = frame(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(255, 0, 255)));
    module(data);
    const auto& rows = data["body_boxes"].as<std::vector<std::vector<float>>>();
    const float grey = 114.0F / 255.0F;
    EXPECT_NEAR(at(rows, 640, 0, c.top - 1, 320), grey, 1e-6);
    EXPECT_NEAR(at(rows, 640, 0, c.top, 320 ), 1.0F, 1e-6);
    EXPECT_NEAR(at(rows, 640, 1, c.top, 320), 0.0F, 1e-6);
    EXPECT_NEAR(at(rows, 640, 0, 639 - c.bottom, 320), 1.0F, 1e-6);
    EXPECT_NEAR(at(rows, 640, 2, 640 - c.bottom, 320), grey, 1e-6);
    if (c.left > 0) {
      EXPECT_NEAR(at(rows, 640, 0, 320, c.left - 1), grey, 1e-6);
      EXPECT_NEAR(at(rows, 640, 0, 320, c.left), 1.0F, 1e-6);
      EXPECT_NEAR(at(rows, 640, 0, 320, 639 - c.right), 1.0F, 1e-6);
      EXPECT_NEAR(at(rows, 640, 0, 320, 640 - c.right), grey, 1e-6);
    }
  }
}

// The tensor of an 8-bit picture equals, bit for bit, the one OpenCV's own
// steps make: resize, grey border, colour order, scaling, planes.
TEST(DetectionModules, TensorMatchesOpenCvStepByStep) {
  struct Case {
    int rows, cols;
    bool swap;
  };
  cv::RNG random(46);
  for (const Case& c : {Case{1080, 1920, false}, Case{1080, 960, true}, Case{100, 100, false},
                        Case{333, 701, true}, Case{640, 640, false}}) {
    cv::Mat picture(c.rows, c.cols, CV_8UC3);
    random.fill(picture, cv::RNG::UNIFORM, 0, 256);
    Context config = detectorConfig("det_echo");
    config["raw_output"] = true;
    config["bgr_to_rgb"] = c.swap;
    BodyDetectionModule module(config);
    Context data = frame(picture);
    module(data);
    const auto& rows = data["body_boxes"].as<std::vector<std::vector<float>>>();

    const double scale = std::min({640.0 / c.rows, 640.0 / c.cols, 1.75});
    const int w = static_cast<int>(std::round(c.cols * scale));
    const int h = static_cast<int>(std::round(c.rows * scale));
    const float dw = static_cast<float>(640 - w) * 0.5F;
    const float dh = static_cast<float>(640 - h) * 0.5F;
    cv::Mat expected;
    cv::resize(picture, expected, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cv::copyMakeBorder(expected, expected, static_cast<int>(std::round(dh - 0.1F)),
                       static_cast<int>(std::round(dh + 0.1F)), static_cast<int>(std::round(dw - 0.1F)),
                       static_cast<int>(std::round(dw + 0.1F)), cv::BORDER_CONSTANT,
                       cv::Scalar(114, 114, 114, 0));
    if (c.swap) cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
    expected.convertTo(expected, CV_32F, 1.0F / 255.0F);
    std::vector<cv::Mat> planes;
    cv::split(expected, planes);
    int differing = 0;
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) differing += at(rows, 640, p, y, x) != planes[p].at<float>(y, x);
      }
    }
    EXPECT_EQ(differing, 0) << c.rows << "x" << c.cols << (c.swap ? " swapped" : "");
  }
}

TEST(DetectionModules, ColourOrderGreyAndElementTypes) {
  Context config = detectorConfig("det_echo");
  config["raw_output"] = true;
  const cv::Mat blue(640, 640, CV_8UC3, cv::Scalar(255, 0, 0));
  const auto firstPlane = [&](ProcessingBlock& module, const cv::Mat& picture) {
    Context data = frame(picture);
    module(data);
    const auto& rows = data["body_boxes"].as<std::vector<std::vector<float>>>();
    return std::vector<float>{at(rows, 640, 0, 5, 5), at(rows, 640, 1, 5, 5), at(rows, 640, 2, 5, 5)};
  };
  BodyDetectionModule plain(config);
  EXPECT_EQ(firstPlane(plain, blue), (std::vector<float>{1, 0, 0}));
  config["bgr_to_rgb"] = true;
  BodyDetectionModule swapped(config);
  EXPECT_EQ(firstPlane(swapped, blue), (std::vector<float>{0, 0, 1}));
  config["bgr_to_rgb"] = false;
  FaceDetectionModule faceV1(config);
  EXPECT_EQ(firstPlane(faceV1, blue), (std::vector<float>{0, 0, 1}));
  config["model_version"] = std::int64_t{2};
  FaceDetectionModule faceV2(config);
  EXPECT_EQ(firstPlane(faceV2, blue), (std::vector<float>{1, 0, 0}));
  const std::vector<float> grey = firstPlane(plain, cv::Mat(640, 640, CV_8UC1, cv::Scalar(51)));
  EXPECT_FLOAT_EQ(grey[0], 0.2F);
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  const std::vector<float> floats = firstPlane(plain, cv::Mat(640, 640, CV_32FC3, cv::Scalar(7.5, -2, 300)));
  EXPECT_EQ(floats, (std::vector<float>{7.5F, -2.0F, 300.0F}));

  Context int8 = detectorConfig("det_echo_int8");
  int8["raw_output"] = true;
  BodyDetectionModule small(int8);
  Context data = frame(cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 128)));
  small(data);
  const auto& rows = data["body_boxes"].as<std::vector<std::vector<float>>>();
  EXPECT_EQ(at(rows, 64, 0, 3, 3), 127.0F);
  EXPECT_EQ(at(rows, 64, 1, 3, 3), 0.0F);
  EXPECT_EQ(at(rows, 64, 2, 3, 3), 64.0F);
}

TEST(DetectionModules, Refusals) {
  BodyDetectionModule module(detectorConfig("det_echo"));
  Context four = frame(cv::Mat(64, 64, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { module(four); }),
            "the picture has 4 channels, the detector network takes 3");
  BodyDetectionModule small(detectorConfig("det_echo_int8"));
  Context floats = frame(cv::Mat(64, 64, CV_32FC3, cv::Scalar(1, 2, 3)));
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { small(floats); }),
            "a float picture does not fit the detector network's 8-bit input");

  const auto rassertOf = [](ProcessingBlock& block, const cv::Mat& picture) {
    Context data = frame(picture);
    return vud::testing::rassertOf([&] { block(data); });
  };
  EXPECT_EQ(rassertOf(module, cv::Mat(64, 64, CV_16UC3, cv::Scalar(1, 2, 3))),
            std::make_pair(std::uint32_t{0x11113333},
                           std::string("Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.")));
  BodyDetectionModule uint8(detectorConfig("det_uint8_input"));
  EXPECT_EQ(rassertOf(uint8, cv::Mat(64, 64, CV_8UC3)),
            std::make_pair(std::uint32_t{0x261817F5}, std::string("unsupported input type")));
  BodyDetectionModule cols84(detectorConfig("det_cols84"));
  EXPECT_EQ(rassertOf(cols84, cv::Mat(64, 64, CV_8UC3)),
            std::make_pair(std::uint32_t{0x7B64809C},
                           std::string("Assertion failed (unsupported output shape), error code: 0x7b64809c.")));
}

TEST(DetectionModules, FindsADrawnRectangleEndToEnd) {
  struct Case {
    int rows, cols;
    cv::Rect box;
  };
  BodyDetectionModule body(detectorConfig("det_bright6"));
  for (const Case& c : {Case{1080, 1920, {300, 200, 400, 500}}, Case{720, 1280, {0, 10, 33, 700}},
                        Case{100, 100, {40, 60, 20, 10}}}) {
    cv::Mat picture(c.rows, c.cols, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat(c.box.height, c.box.width, CV_8UC3, cv::Scalar(255, 255, 255)).copyTo(picture(c.box));
    Context data = frame(picture);
    body(data);
    ASSERT_EQ(data["objects"].size(), 1u) << c.cols;
    EXPECT_EQ(data["objects"][0]["class"].get<std::string>(), "body");
    const double scale = std::min({640.0 / c.rows, 640.0 / c.cols, 1.75});
    const double expected[] = {static_cast<double>(c.box.x) / c.cols, static_cast<double>(c.box.y) / c.rows,
                               static_cast<double>(c.box.x + c.box.width) / c.cols,
                               static_cast<double>(c.box.y + c.box.height) / c.rows};
    for (long i = 0; i < 4; ++i) {
      const double pixel = 1.0 / scale / (i % 2 == 0 ? c.cols : c.rows);
      EXPECT_NEAR(data["objects"][0]["bbox"][i].get<double>(), expected[i], pixel) << c.cols << " " << i;
    }
  }

  cv::Mat red(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  red(cv::Rect(100, 100, 50, 50)).setTo(cv::Scalar(0, 0, 255));
  Context config = detectorConfig("det_bright6");
  FaceDetectionModule faceV1(config);
  Context data = frame(red);
  faceV1(data);
  EXPECT_EQ(data["objects"].size(), 1u);
  EXPECT_EQ(data["objects"][0]["class"].get<std::string>(), "face");
  config["model_version"] = std::int64_t{2};
  FaceDetectionModule faceV2(config);
  data = frame(red);
  faceV2(data);
  EXPECT_EQ(data["objects"].size(), 0u);

  cv::Mat white(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  white(cv::Rect(500, 300, 80, 60)).setTo(cv::Scalar(255, 255, 255));
  Context objectsConfig = detectorConfig("det_bright85");
  objectsConfig["classes"] = std::vector<std::string>{"car", "dog"};
  ObjectsDetectionModule objects(objectsConfig);
  data = frame(white);
  objects(data);
  ASSERT_EQ(data["objects"].size(), 1u);
  EXPECT_EQ(data["objects"][0]["class"].get<std::string>(), "car");
  BodyDetectionModule bodyOn85(detectorConfig("det_bright85"));
  data = frame(white);
  bodyOn85(data);
  EXPECT_TRUE(data["objects"].isArray() || data["objects"].empty());
  EXPECT_EQ(data["objects"].size(), 0u);
}

// Decoding on a 640x640 picture with no letterbox offset.
Context decode(BaseDetection::DetectionSettings settings, const std::vector<std::vector<float>>& rows) {
  Context processed;
  processed["resize_offset"] = std::tuple<int, int, double>(0, 0, 1.0);
  processed["image_shape"] = Context{640L, 640L, 3L};
  return BaseDetection::decodeRows(settings, "thing", rows, processed);
}

TEST(DetectionDecoding, ThresholdsSuppressionAndClasses) {
  BaseDetection::DetectionSettings s;
  s.confidenceThreshold = 0.5;
  s.iouThreshold = 0.5;
  // Boxes of 100x100; a 50-pixel shift gives IoU 1/3, a 100/3-pixel one 0.5.
  const std::vector<float> base{100, 100, 100, 100};
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<std::string> classes;
  };
  const std::vector<Case> cases = {
      {"below threshold", {{100, 100, 100, 100, 0.49F, 1}}, {}},
      {"equal to threshold", {{100, 100, 100, 100, 0.5F, 1}}, {"thing"}},
      {"overlapping, lower one suppressed", {{100, 100, 100, 100, 0.6F, 1}, {110, 100, 100, 100, 0.9F, 1}}, {"thing"}},
      {"equal scores: first found wins", {{100, 100, 100, 100, 0.7F, 1}, {110, 100, 100, 100, 0.7F, 1}}, {"thing"}},
      {"apart", {{100, 100, 100, 100, 0.7F, 1}, {300, 300, 100, 100, 0.8F, 1}}, {"thing", "thing"}},
      {"seven values: tie is class 0", {{100, 100, 100, 100, 1.0F, 0.8F, 0.8F}}, {"thing"}},
  };
  for (const Case& c : cases) {
    const Context objects = decode(s, c.rows);
    ASSERT_TRUE(objects.isArray() || objects.empty()) << c.name;
    ASSERT_EQ(objects.size(), c.classes.size()) << c.name;
  }
  const Context ties = decode(s, cases[3].rows);
  EXPECT_FLOAT_EQ(static_cast<float>(ties[0]["bbox"][0].get<double>() * 640), 50.0F);

  s.confidenceThreshold = 0;
  EXPECT_EQ(decode(s, {{100, 100, 100, 100, 0, 1}}).size(), 0u);

  // IoU exactly at the threshold keeps both: boxes [0,4]x[0,2] and [2,6]x[0,2]
  // overlap 4 of 12.
  s.iouThreshold = 4.0 / 12.0;
  EXPECT_EQ(decode(s, {{2, 1, 4, 2, 0.9F, 1}, {4, 1, 4, 2, 0.8F, 1}}).size(), 2u);

  // Different classes never suppress each other; an id past the row is skipped.
  s.requestedClasses = {"a", "b", "far", "neg"};
  s.classMapping = {{"a", 0}, {"b", 1}, {"far", 16}, {"neg", -1}};
  std::vector<float> row(21, 0);
  row[0] = row[1] = 100;
  row[2] = row[3] = 50;
  row[4] = 1;
  row[5] = 0.9F;
  row[6] = 0.8F;
  const Context objects = decode(s, {row});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["class"].get<std::string>(), "a");
  EXPECT_EQ(objects[1]["class"].get<std::string>(), "b");
  row.resize(6);  // six values: one class, labelled by the member
  s.classMapping = {{"a", 16}};
  EXPECT_EQ(decode(s, {row})[0]["class"].get<std::string>(), "thing");
}

TEST(DetectionDecoding, DefaultClassMapping) {
  const auto& mapping = BaseDetection::defaultClassMapping();
  EXPECT_EQ(mapping.size(), 80u);
  const std::vector<std::pair<std::string, int>> cases = {
      {"body", 0}, {"car", 2}, {"dog", 16}, {"hot dog", 52}, {"teddy bear", 77}, {"toothbrush", 79}};
  for (const auto& [name, id] : cases) EXPECT_EQ(mapping.at(name), id) << name;
}

}  // namespace
}  // namespace vud::modules
