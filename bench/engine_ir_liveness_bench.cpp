// The infrared estimator "cnn" per face of the astronaut's IR stand-in (her
// grey picture) against its baseline: the FDA fitter's fit of the same face
// plus one bare forward pass of the IR network on a prepared 112 x 112
// input. The difference is the landmark agreement, the two alignments and
// the equalisation. Each also with eight threads on one object: the
// estimator's calls take turns under its lock, the baseline's only where
// the runtime serialises a network.
//
// Files: the test engine root's share/ir_liveness/, share/fitters/ and
// keys.json (build engine_test_root), the fitters' key files and the ULD
// folder's astronaut.png.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fitter_models.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "liveness/ir_liveness_cnn.h"
#include "liveness/ir_liveness_model.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/modules/model_keys.h"

namespace engine_ir_liveness_bench {

using deze::facerec::IRLivenessEstimator;
using deze::facerec::RawSample;
using vud::fitter::CNNFitter;

const std::string kRoot = VUD_BENCH_ENGINE_ROOT;
const cv::RotatedRect kFace({224, 118}, {150, 170}, 0);

// What one call works on: the IR frame, the sample with the landmarks the
// fitter finds in it, the estimator, and the baseline's fitter and network.
struct Setting {
  cv::Mat ir;
  deze::facerec::IRFrame frame;
  std::unique_ptr<RawSample> sample;
  std::unique_ptr<IRLivenessEstimator> estimator;
  std::unique_ptr<CNNFitter> fitter;
  std::unique_ptr<vud::IRLivenessModel> model;
  vud::cnn::Data input;
};

cv::RotatedRect enlarged() {
  cv::RotatedRect wide = kFace;
  wide.size.width *= 1.1f;
  wide.size.height *= 1.1f;
  return wide;
}

const Setting* setting() {
  static const std::unique_ptr<Setting> made = []() -> std::unique_ptr<Setting> {
    const cv::Mat picture =
        cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
    if (picture.empty() || !std::ifstream(kRoot + "/keys.json").good()) return nullptr;
    vud::modules::model_keys::loadFile(kRoot + "/keys.json");
    fitter_models::addKeyBlocks();
    vud::cnn::AdapterONNX::setONNXDllPath(kRoot + "/lib/libonnxruntime.so");

    auto s = std::make_unique<Setting>();
    cv::cvtColor(picture, s->ir, cv::COLOR_BGR2GRAY);
    s->frame.ir_image = s->ir;
    s->fitter = std::make_unique<CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                            kRoot + "/share/fitters/fda.model", false, false);
    const auto landmarks =
        s->fitter
            ->fit_impl(imaget::ImageT::makeFromMat(s->ir.clone(), false, true), enlarged(),
                       vud::fitter::VudKeyPoints(), vud::fitter::IShape::Pose())
            ->getKeyPoints();
    bool rejected = true;
    s->sample = std::make_unique<RawSample>(RawSample::makeRawSample(
        imaget::ImageT::makeFromMat(picture, false, true), landmarks, kFace, 1,
        RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f, vud::fitter::VudKeyPoints(), -1));

    const std::string file =
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
        "<model_path>share/ir_liveness/fake07.bin</model_path>"
        "<ir_liveness_impl>ir_liveness_model</ir_liveness_impl>"
        "<fda_file>share/fitters/fda.model</fda_file>"
        "<avg_kps_dist_threshold>0.02</avg_kps_dist_threshold>"
        "<max_kps_dist_threshold>0.05</max_kps_dist_threshold>"
        "<class_threshold>0.5</class_threshold><num_threads>1</num_threads>\n</opencv_storage>\n";
    const cv::FileStorage storage(file, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const deze::facerec::OverriddenConfig config(storage, 0, nullptr, nullptr);
    s->estimator = std::make_unique<deze::facerec::IRLivenessEstimatorCNN>(
        config, kRoot + "/conf/facerec/../../");

    s->model = std::make_unique<vud::IRLivenessModel>(kRoot + "/share/ir_liveness/fake07.bin",
                                                      "ir_liveness_model",
                                                      vud::cnn::LoadCNNParams(), 0.5f);
    s->input.resize(s->model->network().input_size(), nullptr);
    std::fill_n(s->input.ptr(), s->model->network().input_size().total(), 128.f);
    return s;
  }();
  return made.get();
}

void BM_Estimate(benchmark::State& state) {
  const Setting* s = setting();
  if (!s) return state.SkipWithError("no test root files: build engine_test_root, run setup.sh");
  IRLivenessEstimator::Verdict verdict = IRLivenessEstimator::NOT_COMPUTED;
  for (auto _ : state) {
    verdict = s->estimator->estimate(*s->sample, s->frame);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
  if (verdict != IRLivenessEstimator::FAKE) state.SkipWithError("not the network's verdict");
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_FitAndForward(benchmark::State& state) {
  const Setting* s = setting();
  if (!s) return state.SkipWithError("no test root files: build engine_test_root, run setup.sh");
  size_t points = 0;
  float score = 0;
  for (auto _ : state) {
    const auto image = imaget::ImageT::makeFromMat(s->ir.clone(), false, true);
    points =
        s->fitter
            ->fit_impl(image, enlarged(), vud::fitter::VudKeyPoints(), vud::fitter::IShape::Pose())
            ->getKeyPoints()
            .points.size();
    vud::cnn::Data output;
    s->model->network().forward(s->input, output, nullptr);
    score = output.ptr()[0];
    benchmark::DoNotOptimize(score);
  }
  state.SetItemsProcessed(state.iterations());
  if (points != 21 || score != 0.7f) state.SkipWithError("not the fit and score expected");
}
BENCHMARK(BM_FitAndForward)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace engine_ir_liveness_bench

BENCHMARK_MAIN();
