// The engine's random-forest face detector, each against its obvious
// baseline in the same run:
// - the search on a 640 × 480 picture with the test pattern drawn at two
//   sizes, upright only and with the seven angles, against OpenCV's
//   CascadeClassifier::detectMultiScale with haarcascade_frontalface_default
//   on the same picture (a public cascade detector); the windows counter is
//   the window and angle pairs the cascade ran on;
// - the verifier on one candidate (the warp into its crop, the network, the
//   points mapped back) against a bare forward of its network on a ready
//   crop.
//
// Files: the detector test files of the build (make_detector_models.py
// --lbf), whose trees were made for the drawn pattern.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "detector/lbf_detector.h"
#include "lbf_pattern.h"

namespace engine_lbf_detector_bench {

using vud::detector::LBFDetector;

const std::string kFolder = std::string(VUD_BENCH_DETECTOR_MODELS) + "/lbf/";

const nlohmann::json& pattern() {
  static const nlohmann::json p =
      engine_testing::loadLbfExpected(kFolder + "expected.json")["pattern"];
  return p;
}

cv::Mat drawnPicture() {
  cv::Mat picture = engine_testing::backgroundPicture(pattern(), 640, 480);
  engine_testing::drawPattern(pattern(), picture, {100, 100}, 66);
  engine_testing::drawPattern(pattern(), picture, {350, 200}, 136);
  return picture;
}

LBFDetector& detector() {
  static LBFDetector* loaded = [] {
    auto* d = new LBFDetector();
    d->load(kFolder + "detector.bin");
    return d;
  }();
  return *loaded;
}

vud::detector::FaceDetector::DetectParams searchParams(bool with_angles) {
  vud::detector::FaceDetector::DetectParams params;
  params.min_size = {20, 20};
  params.with_angles = with_angles;
  return params;
}

void BM_LbfSearch(benchmark::State& state) {
  const auto image = imaget::ImageT::makeFromMat(drawnPicture(), false, false);
  const auto params = searchParams(state.range(0) != 0);
  LBFDetector::SearchStats stats;
  size_t faces = 0;
  for (auto _ : state) {
    stats = {};
    faces = detector().detect(image, params, {}, &stats).size();
    benchmark::DoNotOptimize(faces);
  }
  state.counters["windows"] = static_cast<double>(stats.windows);
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_LbfSearch)->ArgName("with_angles")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HaarCascadeBaseline(benchmark::State& state) {
  cv::CascadeClassifier cascade(VUD_BENCH_FACE_CASCADE);
  if (cascade.empty()) {
    state.SkipWithError("no cascade file");
    return;
  }
  const cv::Mat picture = drawnPicture();
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade.detectMultiScale(picture, faces, 1.2, 3, 0, cv::Size(20, 20));
    benchmark::DoNotOptimize(faces.data());
  }
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_HaarCascadeBaseline)->Unit(benchmark::kMillisecond);

void BM_VerifierRun(benchmark::State& state) {
  const cv::Mat picture = drawnPicture();
  const cv::Rect candidate(350, 200, 136, 136);
  std::vector<cv::Point2f> points;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector().verifier.run(picture, candidate, points, 0.0f));
  }
}
BENCHMARK(BM_VerifierRun)->Unit(benchmark::kMicrosecond);

void BM_VerifierBareForward(benchmark::State& state) {
  const cv::Ptr<vud::cnn::Module> net =
      vud::cnn::loadCNN(kFolder + "verifier6.model", vud::cnn::LoadCNNParams());
  vud::cnn::Data input;
  input.resize(net->input_size(), nullptr);
  for (size_t i = 0; i < net->input_size().total(); ++i) input.ptr()[i] = 128.0f;
  vud::cnn::Data output;
  for (auto _ : state) {
    net->forward(input, output, nullptr);
    benchmark::DoNotOptimize(output.ptr());
  }
}
BENCHMARK(BM_VerifierBareForward)->Unit(benchmark::kMicrosecond);

}  // namespace engine_lbf_detector_bench

BENCHMARK_MAIN();
