#include "vud/modules/detection/blf_detection_module.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

Context blfSettings(const std::string& file) {
  return vud::testing::plainModelSettings(file);
}

std::string facePhoto(const std::string& name) {
  return vud::testing::testEnvironment("VUD_ULD_MODELS") + "/" + name;
}

Context blfFrame(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

std::vector<double> scoresOf(const Context& data) {
  std::vector<double> scores;
  const Context& objects = data.at("objects");
  EXPECT_TRUE(objects.isArray() || objects.empty());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& face = objects[static_cast<long>(i)];
    EXPECT_EQ(face.at("id").get<std::int64_t>(), static_cast<std::int64_t>(i));
    EXPECT_EQ(face.at("class").get<std::string>(), "face");
    EXPECT_EQ(face.at("confidence").get<double>(), face.at("score").get<double>());
    scores.push_back(std::round(face.at("score").get<double>() * 100) / 100);
  }
  return scores;
}

TEST(BLFDetectionModule, DecodesAndSuppressesTheNetworkOutputInAnchorOrder) {
  // Six candidates in anchor order: 0.8, 0.6, 0.8 (over the first), 0.65,
  // exactly 0.5, and 0.9 over the 0.6 and the 0.65, which barely overlap.
  struct Case {
    double iou;
    std::vector<double> scores;
  };
  for (const Case& c : {Case{0.3, {0.8, 0.9}}, Case{-1, {0.8, 0.6, 0.8, 0.65, 0.9}}}) {
    Context settings = blfSettings("blf_cases.model");
    settings["confidence_threshold"] = 0.5;
    settings["iou_threshold"] = c.iou;
    BLFDetectionModule module(settings);
    Context data = blfFrame(cv::Mat(128, 128, CV_8UC3, cv::Scalar(30, 60, 90)));
    data["objects"].push_back(std::string("earlier"));
    module(data);
    EXPECT_EQ(scoresOf(data), c.scores) << c.iou;
    EXPECT_FALSE(data.contains("objects@input"));
  }
  // The face box from the key points of the 0.9 candidate (centre (0.68,
  // 0.3), 0.2 across), in fractions of a picture twice the input size.
  Context settings = blfSettings("blf_cases.model");
  settings["confidence_threshold"] = 0.85;
  BLFDetectionModule module(settings);
  Context data = blfFrame(cv::Mat(256, 256, CV_8UC3, cv::Scalar(0)));
  module(data);
  ASSERT_EQ(scoresOf(data), (std::vector<double>{0.9}));
  const double d1 = 0.3 * 0.2 * 256, d2 = 0.9 * 0.2 * 256;
  const double d3 = std::hypot(0.45 * 0.2 * 256, 0.05 * 0.2 * 256);
  const double left = std::min((0.68 - 0.04) * 256 - 0.25 * d2, (0.68 + 0.09) * 256);
  const double top = (0.3 - 0.02) * 256 - 0.75 * d1;
  const std::vector<double> expected = {left / 256, top / 256, (left + std::max(d2, d3)) / 256,
                                        (top + 2.15 * d1) / 256};
  for (long k = 0; k < 4; ++k) {
    EXPECT_NEAR(data.at("objects")[0].at("bbox")[k].get<double>(), expected[k], 1e-5) << k;
  }
  // Nothing above the threshold: an empty array.
  Context strict = blfSettings("blf_cases.model");
  strict["confidence_threshold"] = 0.95;
  BLFDetectionModule none(strict);
  data = blfFrame(cv::Mat(128, 128, CV_8UC3, cv::Scalar(0)));
  none(data);
  EXPECT_TRUE(data.at("objects").isArray());
  EXPECT_EQ(data.at("objects").size(), 0u);
}

TEST(BLFDetectionModule, RefusesModelsWithoutAMatchingAnchorTable) {
  using vud::testing::runtimeErrorOf;
  EXPECT_EQ(runtimeErrorOf([] { BLFDetectionModule m(blfSettings("blf_plain.onnx")); }),
            "the face detector's model file carries no anchor table");
  // 12 + L + 16 x 6 bytes promised, five anchors there.
  EXPECT_NE(runtimeErrorOf([] { BLFDetectionModule m(blfSettings("blf_short_table.model")); })
                .find("its anchor table needs"),
            std::string::npos);
  Context accelerator;
  accelerator["backend"] = std::string("Sophgo");
  accelerator["model_path"] = vud::testing::modelPath("blf_cases.accmodel");
  EXPECT_EQ(runtimeErrorOf([&] { BLFDetectionModule m(accelerator); }),
            "the face detector reads its anchors from the model file, which this back-end does "
            "not keep");
  // Five anchors for six candidates: refused before any decoding.
  BLFDetectionModule mismatch(blfSettings("blf_count_mismatch.model"));
  Context data = blfFrame(cv::Mat(128, 128, CV_8UC3, cv::Scalar(0)));
  EXPECT_EQ(runtimeErrorOf([&] { mismatch(data); }),
            "the face detector's network gives 6 candidates, its anchor table has 5");
}

TEST(BLFDetectionModule, ChecksPictureAndSettingTypes) {
  BLFDetectionModule module(blfSettings("blf_cases.model"));
  Context data = blfFrame(cv::Mat(128, 128, CV_16UC3, cv::Scalar(0)));
  const auto [code, text] = vud::testing::rassertOf([&] { module(data); });
  EXPECT_EQ(code, 0x11113333u);
  EXPECT_EQ(text, "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
  Context settings = blfSettings("blf_cases.model");
  settings["confidence_threshold"] = 1;
  vud::testing::expectThrowText<std::runtime_error>([&] { BLFDetectionModule m(settings); },
                                                    "Context type mismatch: d was requested");
}

// The real networks on the photo: the front one on a crop around the face,
// the back one on the whole photo.
TEST(BLFDetectionModule, RealNetworksFindTheFaceOfThePhoto) {
  const cv::Mat photo = cv::imread(facePhoto("astronaut.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Rect> cascade = vud::testing::cascadeFaces(photo);
  ASSERT_EQ(cascade.size(), 1u);
  const cv::Rect reference = cascade[0];
  const int side = reference.width * 2;
  const cv::Rect around =
      cv::Rect(reference.x + reference.width / 2 - side / 2, reference.y + reference.height / 2 - side / 2,
               side, side) &
      cv::Rect(0, 0, photo.cols, photo.rows);
  struct Case {
    const char* model;
    cv::Mat picture;
    cv::Rect reference;
  };
  for (const Case& c : {Case{"blf_front.model", photo(around).clone(), reference - around.tl()},
                        Case{"blf_back.model", photo, reference}}) {
    if (!std::ifstream(vud::testing::modelPath(c.model))) GTEST_SKIP() << "no BLF networks: run scripts/setup.sh";
    BLFDetectionModule module(blfSettings(c.model));
    Context data = blfFrame(c.picture);
    module(data);
    const Context& faces = data.at("objects");
    ASSERT_EQ(faces.size(), 1u) << c.model;
    EXPECT_TRUE(vud::testing::sameFace(faces[0].at("bbox"), c.picture, c.reference)) << c.model;
    EXPECT_GT(faces[0].at("score").get<double>(), 0.67) << c.model;
  }
}

}  // namespace
}  // namespace vud::modules
