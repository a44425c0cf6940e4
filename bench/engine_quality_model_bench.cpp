// The per-factor quality models per face against their networks' floor:
// run_estimate of versions 1, 2 and 3 after load on the astronaut, against
// the bare forward calls of their constant test networks on ready inputs
// (the difference is the measures' cost). And the graph-cut segmentation of
// the 205 x 205 astronaut crop against the Boost Graph Library's
// boykov_kolmogorov_max_flow cutting the same nine graphs.
//
// Files: the test engine root's share/quality_model/ networks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "cnn/module.h"
#include "graph_cut_reference.h"
#include "quality/graph_cut.h"
#include "quality/quality_model_v1.h"
#include "quality/quality_model_v2_v3.h"

namespace engine_quality_model_bench {

const std::string kNetworks = std::string(VUD_BENCH_ENGINE_ROOT) + "/share/quality_model/";

const cv::Mat& picture() {
  static const cv::Mat image =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  return image;
}

std::unique_ptr<vud::QualityModel> model(int version) {
  const vud::cnn::LoadCNNParams params;
  switch (version) {
    case 1:
      return std::make_unique<vud::QualityModelV1>(kNetworks + "c200_0.4.bin",
                                                   kNetworks + "c200_0.7.bin", params);
    case 2:
      return std::make_unique<vud::QualityModelV2>(kNetworks + "c200_0.4.bin", "", 5, params);
    default:
      return std::make_unique<vud::QualityModelV3>(kNetworks + "fne112.bin",
                                                   kNetworks + "destr.bin", 5, params);
  }
}

void BM_RunEstimate(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("no astronaut.png");
  auto m = model(static_cast<int>(state.range(0)));
  std::vector<int> out(6);
  for (auto _ : state) {
    m->load(picture(), engine_testing::astronautFda());
    vud::QualityModel::Contours contours;
    m->run_estimate(out.data(), contours);
    benchmark::DoNotOptimize(out.data());
  }
  if (out[2] < 1) state.SkipWithError("no lighting class");
}
BENCHMARK(BM_RunEstimate)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The forward calls a version makes per face: two 200 x 200 ones for
// versions 1 and 2 (version 2's noise once), and for version 3 one of
// 112 x 112 and one of 90 x 68.
void BM_BareForward(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  const vud::cnn::LoadCNNParams params;
  std::vector<cv::Ptr<vud::cnn::Module>> networks;
  if (version == 3) {
    networks = {vud::cnn::loadCNN(kNetworks + "fne112.bin", params),
                vud::cnn::loadCNN(kNetworks + "destr.bin", params)};
  } else {
    networks = {vud::cnn::loadCNN(kNetworks + "c200_0.4.bin", params)};
    if (version == 1) networks.push_back(vud::cnn::loadCNN(kNetworks + "c200_0.7.bin", params));
  }
  vud::cnn::FloatsAllocator pool;
  std::vector<vud::cnn::Data> inputs(networks.size());
  for (size_t i = 0; i < networks.size(); ++i) {
    inputs[i].resize(networks[i]->input_size(), &pool);
    std::fill_n(inputs[i].ptr(), networks[i]->input_size().total(), 0.25f);
  }
  float sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < networks.size(); ++i) {
      vud::cnn::Data output;
      networks[i]->forward(inputs[i], output, &pool);
      sum += output.ptr()[0];
    }
  }
  if (sum == 0) state.SkipWithError("no output");
}
BENCHMARK(BM_BareForward)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

const engine_testing::SeededCrop& crop() {
  static const engine_testing::SeededCrop made = engine_testing::seededAstronautCrop(picture());
  return made;
}

template <class Segmentator>
void BM_Segment(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("no astronaut.png");
  cv::Mat resmap;
  for (auto _ : state) {
    resmap = cv::Mat::zeros(crop().image.size(), CV_8UC1);
    Segmentator::process(crop().image, crop().cues, resmap, cv::Mat());
    benchmark::DoNotOptimize(resmap.data);
  }
  cv::Mat other = cv::Mat::zeros(crop().image.size(), CV_8UC1);
  vud::graphcut::GridSegmentator::process(crop().image, crop().cues, other, cv::Mat());
  if (cv::countNonZero(resmap == 1) == 0 || cv::countNonZero(resmap != other) != 0) {
    state.SkipWithError("labels differ from the product's, or no face");
  }
}
BENCHMARK_TEMPLATE(BM_Segment, vud::graphcut::GridSegmentator)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Segment, engine_testing::GraphCutReference)->Unit(benchmark::kMillisecond);

}  // namespace engine_quality_model_bench

BENCHMARK_MAIN();
