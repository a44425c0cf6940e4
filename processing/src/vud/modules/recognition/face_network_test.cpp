// The face template extractor on the real face network (tools/
// make_face_models.py, parts laid out by the build under a test engine root)
// and real photographs: the cut parts against the whole network, and equal
// faces closer than different ones. Skipped when setup.sh has not made the
// networks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/backbone_module.h"
#include "vud/modules/recognition/face_recognizer_module.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/headbone_module.h"
#include "vud/modules/recognition/verification_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

struct Photo {
  const char* file;
  face_test::FivePoints points;  // measured by hand, pixels
};

const Photo kPhotos[] = {
    {"astronaut.png", {{{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}}}},
    {"grace_hopper.jpg", {{{221, 190}, {305, 187}, {266, 243}, {230, 280}, {304, 278}}}},
};

std::string faceModels() {
  const char* dir = std::getenv("VUD_FACE_MODELS");
  return dir == nullptr ? "" : dir;
}

std::string engineRoot() { return vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT"); }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

std::string methodFolder(const std::string& modification) {
  return engineRoot() + "/share/processing_block/face_template_extractor/" + modification + "/1/";
}

// The settings the engine's factory completes for "FACE_TEMPLATE_EXTRACTOR".
Context factorySettings(const std::string& modification) {
  Context settings;
  settings["template_extractor_method"] = modification + "_1";
  settings["model_path"] = methodFolder(modification);
  settings["model_version"] = std::int64_t{1};
  settings["backend"] = "ONNXRuntime";
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

Context stageSettings(const std::string& path, std::int64_t version) {
  Context settings;
  settings["model_path"] = path;
  settings["model_version"] = version;
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

class FaceNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (faceModels().empty() || !exists(faceModels() + "/complete") || !exists(engineRoot() + "/keys.json")) {
      GTEST_SKIP() << "no face template networks: run scripts/setup.sh";
    }
    model_keys::loadFile(engineRoot() + "/keys.json");
  }
  void TearDown() override { model_keys::clear(); }
};

struct Version {
  std::string name;
  cv::Mat picture;
  face_test::FivePoints points;
};

// The photo, mirrored, rotated by 12 degrees about the face, and shrunk to
// half through JPEG of quality 40, each with its key points.
std::vector<Version> versionsOf(const Photo& photo) {
  const cv::Mat picture = cv::imread(faceModels() + "/" + photo.file, cv::IMREAD_COLOR);
  std::vector<Version> out;
  out.push_back({"photo", picture, photo.points});

  cv::Mat mirrored;
  cv::flip(picture, mirrored, 1);
  const auto flip = [&](cv::Point2f p) { return cv::Point2f(static_cast<float>(picture.cols - 1) - p.x, p.y); };
  const auto& p = photo.points;
  out.push_back({"mirrored", mirrored, {{flip(p[1]), flip(p[0]), flip(p[2]), flip(p[4]), flip(p[3])}}});

  const cv::Mat r = cv::getRotationMatrix2D(p[2], 12, 1.0);
  cv::Mat rotated;
  cv::warpAffine(picture, rotated, r, picture.size(), cv::INTER_LINEAR);
  face_test::FivePoints turned;
  for (std::size_t k = 0; k < 5; ++k) {
    turned[k] = cv::Point2f(static_cast<float>(r.at<double>(0, 0) * p[k].x + r.at<double>(0, 1) * p[k].y + r.at<double>(0, 2)),
                            static_cast<float>(r.at<double>(1, 0) * p[k].x + r.at<double>(1, 1) * p[k].y + r.at<double>(1, 2)));
  }
  out.push_back({"rotated", rotated, turned});

  cv::Mat half;
  cv::resize(picture, half, cv::Size(picture.cols / 2, picture.rows / 2), 0, 0, cv::INTER_AREA);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", half, jpeg, {cv::IMWRITE_JPEG_QUALITY, 40});
  face_test::FivePoints halved;
  for (std::size_t k = 0; k < 5; ++k) halved[k] = p[k] * 0.5f;
  out.push_back({"half jpeg", cv::imdecode(jpeg, cv::IMREAD_COLOR), halved});
  return out;
}

TEST_F(FaceNetworkTest, CutPartsGiveTheWholeNetworksFeature) {
  const Photo& photo = kPhotos[0];
  cv::Mat picture = cv::imread(faceModels() + "/" + photo.file, cv::IMREAD_COLOR);
  const Context keypoints = face_test::fdaKeypoints(photo.points, picture.cols, picture.rows);

  BackBoneModule backbone(stageSettings(methodFolder("1000") + "part1.enc", 0));
  HeadBoneModule head(stageSettings(methodFolder("1000") + "part2.enc", 0));
  Context data = vud::testing::pictureData(picture);
  data["keypoints"] = keypoints;
  backbone(data);
  head(data);
  const auto ours = data["output_data"]["template"].get<std::vector<float>>();
  ASSERT_EQ(ours.size(), 512u);

  const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(keypoints, picture, 112);
  cv::Mat crop;
  vud::utils::recognizer_utils::warpAffine(picture, crop, m, cv::Size(112, 112));
  cv::dnn::Net net = cv::dnn::readNetFromONNX(faceModels() + "/fr_whole.onnx");
  net.setInput(cv::dnn::blobFromImage(crop, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F));
  cv::Mat whole = net.forward().reshape(1, 1).clone();
  whole /= cv::norm(whole);
  ASSERT_EQ(whole.total(), 512u);
  float worst = 0;
  for (int k = 0; k < 512; ++k) worst = std::max(worst, std::fabs(ours[static_cast<std::size_t>(k)] - whole.at<float>(0, k)));
  EXPECT_LT(worst, 1e-4f);
}

TEST_F(FaceNetworkTest, SamePersonComesOutCloserThanAnother) {
  FaceRecognizerModule extractor(factorySettings("1000"));
  VerificationModule verification(factorySettings("1000"));
  const std::string key = "face_template_extractor_1000_1";
  std::vector<std::pair<std::string, Context>> templates;
  for (int person = 0; person < 2; ++person) {
    for (const Version& v : versionsOf(kPhotos[person])) {
      Context data = vud::testing::pictureData(v.picture);
      Context face;
      face["class"] = "face";
      face["keypoints"] = face_test::fdaKeypoints(v.points, v.picture.cols, v.picture.rows);
      data["objects"].push_back(face);
      extractor(data);
      templates.emplace_back(std::string(kPhotos[person].file) + " " + v.name, data["objects"][0L]["template"]);
      ASSERT_TRUE(templates.back().second.contains(key));
    }
  }
  double worstSame = -1, bestOther = 1e18, lowestSameScore = 2, highestOtherScore = -1;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (std::size_t j = i + 1; j < templates.size(); ++j) {
      Context request;
      request["template1"] = templates[i].second;
      request["template2"] = templates[j].second;
      verification(request);
      const double d = request["result"]["distance"].get<double>();
      const double far = request["result"]["far"].get<double>();
      const double score = request["result"]["score"].get<double>();
      const bool same = i / 4 == j / 4;
      std::cout << (same ? "same  " : "other ") << templates[i].first << " / " << templates[j].first
                << ": distance " << d << " far " << far << " score " << score << "\n";
      if (same) {
        worstSame = std::max(worstSame, d);
        lowestSameScore = std::min(lowestSameScore, score);
      } else {
        bestOther = std::min(bestOther, d);
        highestOtherScore = std::max(highestOtherScore, score);
      }
    }
  }
  EXPECT_LT(worstSame, bestOther);
  EXPECT_GE(lowestSameScore, highestOtherScore);
}

TEST_F(FaceNetworkTest, PartsOfTheEngineRoot) {
  // Every method builds from its folder and writes its own length.
  const std::pair<const char*, std::size_t> methods[] = {{"1000", 296}, {"100", 280}, {"50", 288}, {"30", 280}};
  const Photo& photo = kPhotos[1];
  const cv::Mat picture = cv::imread(faceModels() + "/" + photo.file, cv::IMREAD_COLOR);
  for (const auto& [modification, length] : methods) {
    FaceRecognizerModule extractor(factorySettings(modification));
    Context data = vud::testing::pictureData(picture);
    Context face;
    face["class"] = "face";
    face["keypoints"] = face_test::fdaKeypoints(photo.points, picture.cols, picture.rows);
    data["objects"].push_back(face);
    extractor(data);
    const Context& form = data["objects"][0L]["template"][std::string("face_template_extractor_") + modification + "_1"];
    EXPECT_EQ(static_cast<std::size_t>(form.at("shape")[0L].get<std::int64_t>()), length) << modification;
  }
  // A part whose key block is not in the table: the server reads the
  // enciphered bytes as they are and the runtime refuses them.
  model_keys::clear();
  std::string error = "nothing thrown";
  try {
    FaceRecognizerModule m(factorySettings("1000"));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Failed to load model because protobuf parsing failed.");
}

}  // namespace
}  // namespace vud::modules
