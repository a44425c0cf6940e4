// The estimator, pose, recognition, liveness and fitter rows of the block
// factory, built under the test engine root and run on their modules' test
// inputs.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "blocks/processing_block.h"
#include "vud/data/context.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/testing/context_text.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::kel::block_rows_test {
namespace {

using vud::data::context::v2::Context;
namespace face_test = vud::modules::face_test;

std::string engineRoot() { return vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT"); }

bool readable(const std::string& path) { return std::ifstream(path).good(); }

void noEntries(deze::import::DllHandle& /*table*/) {}

Context named(const char* unit, const char* modification, int64_t version = 0) {
  Context config;
  config["unit_type"] = std::string(unit);
  if (modification) config["modification"] = std::string(modification);
  if (version) config["version"] = version;
  config["@sdk_path"] = engineRoot();
  config["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return config;
}

ProcessingBlock block(const Context& config) {
  return ProcessingBlock(config, "unused-root", noEntries);
}

Context grey() { return vud::testing::pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90))); }

TEST(KelBlockRows, Estimators) {
  // The generated networks: a constant age of 32.5, a female score of 0.5,
  // a mask score of 0.79, emotion logits with ln 3 on the fourth.
  Context age = grey();
  block(named("AGE_ESTIMATOR", "heavy", 1))(age);
  EXPECT_EQ(age.at("objects")[0L].at("age").get<int64_t>(), 33) << vud::testing::show(age);

  Context gender = grey();
  block(named("GENDER_ESTIMATOR", "light"))(gender);
  EXPECT_EQ(gender.at("objects")[0L].at("gender").get<std::string>(), "FEMALE");

  Context mask = grey();
  block(named("MASK_ESTIMATOR", nullptr))(mask);
  const Context& verdict = mask.at("objects")[0L].at("has_medical_mask");
  EXPECT_TRUE(verdict.at("value").get<bool>());
  EXPECT_EQ(verdict.at("confidence").get<double>(), double{0.79f}) << vud::testing::show(mask);

  Context emotions = grey();
  block(named("EMOTION_ESTIMATOR", nullptr))(emotions);
  const Context& scores = emotions.at("objects")[0L].at("emotions");
  ASSERT_EQ(scores.size(), 7u) << vud::testing::show(emotions);
  for (long k = 0; k < 7; ++k) {
    EXPECT_NEAR(scores[k].at("confidence").get<double>(), k == 3 ? 1.0 / 3 : 1.0 / 9, 1e-6)
        << scores[k].at("emotion").get<std::string>();
  }

  Context quality = grey();
  quality["objects"].push_back(
      Context{{"class", std::string("face")}, {"bbox", Context{0.0, 0.0, 1.0, 1.0}}});
  block(named("QUALITY_ASSESSMENT_ESTIMATOR", "estimation"))(quality);
  EXPECT_EQ(quality.at("objects").size(), 1u);
  EXPECT_TRUE(
      std::isfinite(quality.at("objects")[0L].at("quality").at("total_score").get<double>()));
}

// ---- rows over the processing test engine root's enciphered models

std::string faceModels() {
  const char* dir = std::getenv("VUD_FACE_MODELS");
  return dir == nullptr ? "" : dir;
}

class KelFaceBlockRows : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string keys = vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT") + "/keys.json";
    if (faceModels().empty() || !readable(faceModels() + "/complete") || !readable(keys))
      GTEST_SKIP() << "no face networks: run scripts/setup.sh";
    vud::modules::model_keys::loadFile(keys);
    astronaut_ = cv::imread(faceModels() + "/astronaut.png", cv::IMREAD_COLOR);
    hopper_ = cv::imread(faceModels() + "/grace_hopper.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    ASSERT_FALSE(hopper_.empty());
  }
  void TearDown() override { vud::modules::model_keys::clear(); }

  // The picture with one face given by its five points.
  static Context face(const cv::Mat& picture, const face_test::FivePoints& points) {
    Context data = vud::testing::pictureData(picture);
    Context object;
    object["class"] = std::string("face");
    object["keypoints"] = face_test::fdaKeypoints(points, picture.cols, picture.rows);
    data["objects"].push_back(object);
    return data;
  }

  cv::Mat astronaut_;
  cv::Mat hopper_;
};

TEST_F(KelFaceBlockRows, TemplatesIndexSearchAndVerification) {
  ProcessingBlock extractor = block(named("FACE_TEMPLATE_EXTRACTOR", "1000"));
  const auto templateOf = [&](const cv::Mat& picture, const face_test::FivePoints& points) {
    Context data = face(picture, points);
    extractor(data);
    return data.at("objects")[0L].at("template");
  };
  const face_test::FivePoints& a = face_test::kPhotos[0].points;
  const face_test::FivePoints& h = face_test::kPhotos[1].points;
  cv::Mat mirrored;
  cv::flip(astronaut_, mirrored, 1);
  const auto flip = [&](cv::Point2f p) {
    return cv::Point2f(static_cast<float>(astronaut_.cols - 1) - p.x, p.y);
  };
  const face_test::FivePoints mirroredPoints = {
      {flip(a[1]), flip(a[0]), flip(a[2]), flip(a[4]), flip(a[3])}};

  const Context astronaut = templateOf(astronaut_, a);
  const Context hopper = templateOf(hopper_, h);
  const Context query = templateOf(mirrored, mirroredPoints);
  ASSERT_TRUE(astronaut.contains("face_template_extractor_1000_1"))
      << vud::testing::show(astronaut);

  ProcessingBlock verification = block(named("VERIFICATION_MODULE", "1000"));
  const auto distance = [&](const Context& one, const Context& two) {
    Context request;
    request["template1"] = one;
    request["template2"] = two;
    verification(request);
    return request.at("result").at("distance").get<double>();
  };
  EXPECT_LT(distance(astronaut, query), distance(hopper, query));

  ProcessingBlock index = block(named("TEMPLATE_INDEX", "1000"));
  Context enrol;
  enrol["templates"].push_back(hopper);
  enrol["templates"].push_back(astronaut);
  index(enrol);
  ProcessingBlock matcher = block(named("MATCHER_MODULE", "1000"));
  Context request;
  request["template_index"] = enrol.at("template_index");
  Context q;
  q["template"] = query;
  request["queries"].push_back(q);
  request["knn"] = int64_t{1};
  matcher(request);
  ASSERT_EQ(request.at("results").size(), 1u);
  EXPECT_EQ(request.at("results")[0L].at("index").get<int64_t>(), 1);
}

TEST_F(KelFaceBlockRows, LivenessPipelineAndEstimators) {
  if (!readable(engineRoot() + "/share/processing_block/liveness_estimator/2d/1/part1.enc"))
    GTEST_SKIP() << "no liveness networks: run scripts/setup.sh";
  Context data = face(astronaut_, face_test::kPhotos[0].points);
  block(named("LIVENESS_ESTIMATOR", "2d", 1))(data);
  const Context& liveness = data.at("objects")[0L].at("liveness");
  const double confidence = liveness.at("confidence").get<double>();
  ASSERT_TRUE(std::isfinite(confidence));
  EXPECT_EQ(liveness.at("value").get<std::string>(), confidence >= 0.8 ? "REAL" : "FAKE");

  // The three estimator files hold one network, each opened with the key
  // block of the variant the factory chose.
  Context first;
  for (const auto& [modification, version] :
       {std::pair<const char*, int64_t>{"2d", 2}, {"2d_light", 1}, {"2d_light", 2}}) {
    SCOPED_TRACE(std::string(modification) + " " + std::to_string(version));
    Context picture = face(astronaut_, face_test::kPhotos[0].points);
    block(named("LIVENESS_ESTIMATOR", modification, version))(picture);
    const Context& result = picture.at("objects")[0L].at("liveness");
    EXPECT_EQ(result.at("attack_type_scores").size(), 6u);
    if (first.empty()) first = result.at("attack_type_scores");
    EXPECT_TRUE(result.at("attack_type_scores") == first);
  }
}

TEST_F(KelFaceBlockRows, MeshFitterAndPatternDetector) {
  if (!readable(engineRoot() + "/share/processing_block/face_fitter/mesh/1.enc"))
    GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  Context data = vud::testing::pictureData(astronaut_);
  const double x1 = 175.0 / 512, y1 = 60.0 / 512, x2 = 275.0 / 512, y2 = 175.0 / 512;
  data["objects"].push_back(
      Context{{"class", std::string("face")}, {"bbox", Context{x1, y1, x2, y2}}});
  block(named("FACE_FITTER", "mesh"))(data);
  const Context& points = data.at("objects")[0L].at("keypoints").at("points");
  ASSERT_GT(points.size(), 0u);

  // The pattern detector loads the same file by its own path (with the
  // doubled slash) and takes frames one by one.
  ProcessingBlock pattern = block(named("PATTERN_DETECTOR", nullptr));
  Context frame = face(astronaut_, face_test::kPhotos[0].points);
  EXPECT_NO_THROW(pattern(frame));
}

TEST(KelBlockRows, PoseOfTheGeneratedScene) {
  cv::Mat scene(480, 640, CV_8UC3, cv::Scalar::all(0));
  cv::rectangle(scene, cv::Point(200, 100), cv::Point(300, 400), cv::Scalar::all(255), cv::FILLED);
  Context data = vud::testing::pictureData(scene);
  data["objects"].push_back(
      Context{{"class", std::string("body")},
              {"id", int64_t{1}},
              {"bbox", Context{180.0 / 640, 80.0 / 480, 320.0 / 640, 420.0 / 480}}});
  block(named("HUMAN_POSE_ESTIMATOR", nullptr))(data);
  const Context& body = data.at("objects")[0L];
  const Context& keypoints = body.at("keypoints");
  ASSERT_EQ(keypoints.size(), 17u) << vud::testing::show(body);
  // The network puts the points at fixed fractions of the bright rectangle.
  for (const auto& [name, point] : keypoints.items()) {
    const cv::Point2d at(point.at("proj")[0L].get<double>() * 640,
                         point.at("proj")[1L].get<double>() * 480);
    EXPECT_TRUE(cv::Rect2d(196, 96, 108, 308).contains(at)) << name << " " << at;
  }
}

}  // namespace
}  // namespace deze::facerec::kel::block_rows_test
