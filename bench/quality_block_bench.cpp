// The face-image quality block per object, against what it cannot avoid
// (baseline): a face sample made from the frame (which copies it) and the
// five stand-in estimators called directly. The difference is the block's own cost:
// reading the object from the data tree, the frame's engine image, the key
// points and the 29 keys it writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "blocks/engine_blocks.h"
#include "deze/stl_wraps.h"
#include "estimators/estimators.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"
#include "vud/data/context_utils.h"

namespace {

using deze::facerec::apiException;
using deze::facerec::RawSample;
using vud::data::context::v2::Context;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kObjects = 8;

std::string engineRoot() {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  return root ? root : VUD_BENCH_ENGINE_ROOT;
}

// The eyes of face i, 60 pixels apart.
cv::Point2f leftEye(int i) { return {100.f + 140.f * static_cast<float>(i), 300.f}; }
cv::Point2f rightEye(int i) { return leftEye(i) + cv::Point2f(60.f, 0.f); }

std::vector<cv::Point2f> fdaPoints(int i) {
  std::vector<cv::Point2f> points;
  for (int p = 0; p < 21; ++p)
    points.push_back(p == 7    ? leftEye(i)
                     : p == 10 ? rightEye(i)
                               : leftEye(i) + cv::Point2f(30.f + 2.f * (p - 10), 40.f));
  return points;
}

Context proj(cv::Point2f p) {
  return Context{static_cast<double>(p.x) / kWidth, static_cast<double>(p.y) / kHeight};
}

Context frame(const cv::Mat& image) {
  Context data;
  vud::data::cvMatToBsm(data["image"], image, false);
  for (int i = 0; i < kObjects; ++i) {
    Context object;
    object["bbox"] = Context{(leftEye(i).x - 40.0) / kWidth, (leftEye(i).y - 50.0) / kHeight,
                             (rightEye(i).x + 40.0) / kWidth, (leftEye(i).y + 90.0) / kHeight};
    object["confidence"] = 0.9;
    Context& keypoints = object["keypoints"];
    keypoints["fitter_type"] = std::string("fda");
    for (const auto& p : fdaPoints(i)) {
      Context point;
      point["proj"] = proj(p);
      keypoints["points"].push_back(point);
    }
    keypoints["left_eye"]["proj"] = proj(leftEye(i));
    keypoints["right_eye"]["proj"] = proj(rightEye(i));
    object["pose"]["yaw"] = 5.0;
    object["pose"]["pitch"] = 0.0;
    object["pose"]["roll"] = 0.0;
    data["objects"].push_back(object);
  }
  return data;
}

void BM_QualityBlockPerObject(benchmark::State& state) {
  const auto kinds = deze::facerec::standins::installFileKinds();
  Context config;
  config["sdk_path"] = engineRoot();
  config["config_name"] = std::string("quality_block.xml");
  const auto block = deze::facerec::kel::makeQualityBlock(config);
  const cv::Mat image(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 120, 150));
  Context data = frame(image);
  for (auto _ : state) {
    // Each run replaces what the last one wrote.
    (*block)(data);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_QualityBlockPerObject)->Unit(benchmark::kMicrosecond);

class Bytes : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

void BM_SampleAndEstimatorsPerObject(benchmark::State& state) {
  namespace f = deze::facerec;
  const auto kinds = f::standins::installFileKinds();
  const std::string dir = engineRoot() + "/conf/facerec/";
  const auto quality =
      f::QualityEstimator::createQualityEstimator((dir + "quality_block_quality.xml").c_str());
  const auto emotions = f::EmotionsEstimator::createEmotionsEstimator(
      (dir + "quality_block_emotions.xml").c_str(), false);
  std::unique_ptr<f::FaceAttributesEstimator> attributes[3];
  const char* files[3] = {"quality_block_mask.xml", "quality_block_eyes.xml",
                          "quality_block_background.xml"};
  for (int i = 0; i < 3; ++i)
    attributes[i] = f::FaceAttributesEstimator::createFaceAttributesEstimator(
        (dir + files[i]).c_str(), 0, nullptr, nullptr, false);
  const cv::Mat image(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 120, 150));
  std::vector<vud::fitter::VudKeyPoints> points, eyes;
  for (int i = 0; i < kObjects; ++i) {
    points.push_back(vud::fitter::constructFdaKeyPoints(fdaPoints(i), std::vector<float>(21, 1.f)));
    eyes.push_back(vud::fitter::constructEyesKeyPoints(leftEye(i), rightEye(i)));
  }
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      const cv::RotatedRect rect((leftEye(i) + rightEye(i)) / 2 + cv::Point2f(0, 20),
                                 cv::Size2f(140, 140), 0);
      // A fresh engine image, as the block makes per object: the sample
      // copies the frame once.
      const auto engine_image = imaget::ImageT::makeFromMat(image, true, true);
      bool rejected = false;
      const RawSample sample =
          RawSample::makeRawSample(engine_image, points[i], rect, 0, 0, RawSample::Angles{5, 0, 0},
                                   rejected, 0.9f, eyes[i], 0.f);
      apiException* e = nullptr;
      int m[6];
      quality->estimateQuality(sample, m[0], m[1], m[2], m[3], m[4], m[5], &e);
      Bytes records;
      emotions->estimateEmotions(sample, records, &e);
      int verdict = 0, right = 0;
      float score = 0, right_score = 0;
      attributes[0]->estimateMaskedFace(sample, verdict, score, &e);
      attributes[1]->estimateEyesOpenness(sample, verdict, right, score, right_score, &e);
      attributes[2]->estimateBackgroundUniformity(sample, verdict, score, &e);
      benchmark::DoNotOptimize(m);
      benchmark::DoNotOptimize(records);
      benchmark::DoNotOptimize(score);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_SampleAndEstimatorsPerObject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
