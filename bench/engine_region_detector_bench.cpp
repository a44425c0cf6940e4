// The engine's two-stage region detector against the bare work of its two
// networks, on the generated networks of the build's model file
// (rfd/rfd-test.bin, enciphered under its test key):
// - MRCNNDetector::detect on a 640 × 480 picture (one bright square on dark
//   grey, the test scene "one");
// - the baseline: the backbone interpreter's Invoke on a prepared input,
//   then the head interpreter's Invoke once per proposal the backbone stage
//   gives for that picture, on a prepared pooled region. The difference is
//   what the detector adds: the input stages, the proposal decoding and
//   suppression, the pooling out of the pyramid and the per-class
//   suppression.
// One interpreter thread throughout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/mrcnn_detector.h"
#include "mask_rcnn/backbone_and_rpn.h"
#include "mask_rcnn/mean_std_normalizer.h"
#include "mask_rcnn/molding_modifier.h"
#include "mask_rcnn/ops.h"
#include "mask_rcnn/tflite_proxy.h"
#include "vud/modules/model_keys.h"

namespace engine_region_detector_bench {

namespace processing = vud::processing;
using vud::detector::MRCNNDetector;

const std::string kDetectorModels = VUD_BENCH_DETECTOR_MODELS;
const std::string kNetworks = VUD_BENCH_MASK_RCNN_MODELS;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark result wrong: %s\n", what);
    std::abort();
  }
}

// The test scene "one": an 80-pixel white square at (240, 160) on grey 40.
cv::Mat scene() {
  cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar::all(40));
  bgr(cv::Rect(240, 160, 80, 80)).setTo(cv::Scalar::all(255));
  return bgr;
}

void BM_MRCNNDetector(benchmark::State& state) {
  const MRCNNDetector detector(kDetectorModels + "/rfd/rfd-test.bin", "rfd-test.bin",
                               vud::cnn::LoadCNNParams());
  const imaget::ImageT::Ptr picture = imaget::ImageT::makeFromMat(scene(), false, true);
  std::vector<MRCNNDetector::Out> results = detector.detect(picture);
  for (auto _ : state) {
    results = detector.detect(picture);
    benchmark::DoNotOptimize(results.data());
  }
  check(results.size() == 1 && results[0].class_id == 1, "one class-1 detection");
  state.counters["detections"] = static_cast<double>(results.size());
}
BENCHMARK(BM_MRCNNDetector)->Unit(benchmark::kMillisecond);

std::unique_ptr<processing::utils::TFLiteProxy> network(const std::string& name) {
  auto proxy = std::make_unique<processing::utils::TFLiteProxy>();
  processing::utils::BufferOrPath source;
  source.path = kNetworks + "/" + name;
  processing::utils::loadTFLiteModel(
      source, proxy->interpreter, proxy->model, proxy->resolver,
      {{"ResizeNearestNeighbor", processing::ops::RegisterResizeNearestNeighbor()}}, 1, false,
      false);
  proxy->_parseStructure();
  return proxy;
}

// The number of proposals the backbone stage gives for the scene.
size_t proposalCount() {
  processing::StageTree tree;
  cv::Mat grey;
  cv::cvtColor(scene(), grey, cv::COLOR_BGR2GRAY);
  tree.put("image", grey);
  processing::MeanStdNormalizer(true)(tree);
  processing::MoldingModifier({256, 256}, processing::Fit,
                              processing::MeanStdNormalizer::RENORMALIZATION_MEAN,
                              processing::MeanStdNormalizer::RENORMALIZATION_STD)(tree);
  processing::utils::BufferOrPath source;
  source.path = kNetworks + "/backbone.tflite";
  processing::BackboneAndRPNTFLite backbone(source, {16, 32, 64, 128}, {1, 4}, 1, 1000, 50, 0.1f, 1,
                                            false, false, false);
  backbone(tree);
  return tree.get<processing::RegionProposals>("firstStageResults").rois.size();
}

void BM_BareInvokes(benchmark::State& state) {
  const size_t proposals = proposalCount();
  check(proposals >= 1, "proposals");
  const auto backbone = network("backbone.tflite");
  const auto head = network("head.tflite");
  // A picture-like input and a pooled region, written once.
  std::vector<float> image(256 * 256 * 3);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 97) / 32.0f - 1.5f;
  backbone->fillTensor("Image", image.data());
  std::vector<float> pooled(7 * 7 * 2);
  for (size_t i = 0; i < pooled.size(); ++i) pooled[i] = static_cast<float>(i % 13) / 16.0f;
  head->fillTensor(head->interpreter->inputs()[0], pooled.data());
  for (auto _ : state) {
    check(backbone->interpreter->Invoke() == tflite::kTfLiteOk, "backbone invoke");
    for (size_t k = 0; k < proposals; ++k)
      check(head->interpreter->Invoke() == tflite::kTfLiteOk, "head invoke");
  }
  state.counters["proposals"] = static_cast<double>(proposals);
}
BENCHMARK(BM_BareInvokes)->Unit(benchmark::kMillisecond);

}  // namespace engine_region_detector_bench

int main(int argc, char** argv) {
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
