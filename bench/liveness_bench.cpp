// Liveness. One face of the astronaut picture through the liveness pipeline
// (two-scale stage on the real network of the build's test engine root,
// PAD, CB1, CB2: two crops and five network runs) against the same five
// sessions' bare runs on tensors made once (the floor). Then one picture
// through the presentation-attack estimator against its bare session run.
//
// Networks and picture: the folder scripts/setup.sh makes
// (VUD_FACE_MODELS_DIR) and the build's generated test models.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_face.h"
#include "vud/data/context_utils.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/liveness_pad_pipeline.h"
#include "vud/modules/recognition/pad_estimation_module.h"

namespace liveness_bench {

using vud::data::context::v2::Context;

Context keypoints(int width, int height) { return astronaut_face::keypoints(width, height); }

const cv::Mat& picture() { return astronaut_face::picture(VUD_BENCH_FACE_MODELS); }

std::string liveness() {
  return std::string(VUD_BENCH_ENGINE_ROOT) + "/share/processing_block/liveness_estimator/";
}

bool ready() {
  return !picture().empty() && std::ifstream(liveness() + "2d/1/part1.enc").good() &&
         std::ifstream(std::string(VUD_BENCH_ENGINE_ROOT) + "/keys.json").good();
}

Context runtime(Context settings) {
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  return settings;
}

// A plain network's server and the planar floats of `image` resized to
// its input (values as given).
struct Bare {
  explicit Bare(const std::string& path) {
    Context settings;
    settings["model_path"] = path;
    settings["key_len"] = std::int64_t{0};
    server = std::make_unique<ProcessingServerWrapper>(
        runtime(settings), nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
    session = server->legacyAccessToInferSession();
  }
  void fill(const cv::Mat& image) {
    const auto& shape = server->getInputShapes().at(0);
    const int h = static_cast<int>(shape.at(2));
    const int w = static_cast<int>(shape.at(3));
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(resized, CV_32F);
    input.assign(static_cast<std::size_t>(3 * h * w), 0.f);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.emplace_back(h, w, CV_32F, input.data() + c * h * w);
    cv::split(resized, planes);
  }
  std::unique_ptr<ProcessingServerWrapper> server;
  std::shared_ptr<vud::inference::InferenceSession> session;
  std::vector<float> input;
};

void BM_PipelineOneFace(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no liveness network: run scripts/setup.sh");
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_ENGINE_ROOT) + "/keys.json");
  Context settings;
  settings["models_folder_path"] = liveness() + "2d/1/";
  vud::modules::LivenessPadPipeline pipeline(runtime(settings));
  Context face;
  face["class"] = "face";
  face["keypoints"] = keypoints(picture().cols, picture().rows);
  bool written = false;
  for (auto _ : state) {
    Context data;
    vud::data::cvMatToBsm(data["image"], picture(), false);
    data["objects"].push_back(face);
    pipeline(data);
    written = data["objects"][0L]["liveness"].contains("value");
  }
  vud::modules::model_keys::clear();
  if (!written) state.SkipWithError("no liveness written");
}
BENCHMARK(BM_PipelineOneFace)->Unit(benchmark::kMillisecond);

void BM_PipelineBareSessions(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no liveness network: run scripts/setup.sh");
  const std::string models = VUD_BENCH_MODELS;
  Bare scale27(std::string(VUD_BENCH_FACE_MODELS) + "/fr_liveness.onnx");
  Bare scale40(std::string(VUD_BENCH_FACE_MODELS) + "/fr_liveness.onnx");
  Bare pad(models + "/lv_pad_mean.onnx");
  Bare cb1(models + "/lv_cb1.onnx");
  Bare cb2(models + "/lv_cb2.onnx");
  // The crops the two-scale stage cuts (boxes of the face square) and the
  // face region for the PAD network; the classifiers' few floats.
  cv::Mat rgb;
  cv::cvtColor(picture(), rgb, cv::COLOR_BGR2RGB);
  scale27.fill(rgb(cv::Rect(168, 66, 111, 111)));
  scale40.fill(rgb(cv::Rect(142, 40, 163, 163)));
  pad.fill(picture()(cv::Rect(190, 80, 70, 70)));
  cb1.input = {0.1f, 0.2f, 0.3f};
  cb2.input = {0.4f, 0.9f};
  for (Bare* b : {&scale27, &scale40, &pad, &cb1, &cb2}) b->session->infer({b->input.data()});
  for (auto _ : state) {
    for (Bare* b : {&scale27, &scale40, &pad, &cb1, &cb2}) {
      auto out = b->session->infer({b->input.data()});
      benchmark::DoNotOptimize(out.get());
    }
  }
}
BENCHMARK(BM_PipelineBareSessions)->Unit(benchmark::kMillisecond);

void BM_EstimatorOnePicture(benchmark::State& state) {
  Context settings;
  settings["model_path"] = std::string(VUD_BENCH_MODELS) + "/pa_mean.onnx";
  settings["key_len"] = std::int64_t{0};
  settings["confidence_threshold"] = 0.7;
  vud::modules::PadEstimationModule estimator(runtime(settings));
  for (auto _ : state) {
    Context data;
    vud::data::cvMatToBsm(data["image"], picture(), false);
    estimator(data);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_EstimatorOnePicture)->Unit(benchmark::kMicrosecond);

void BM_EstimatorBareSession(benchmark::State& state) {
  Bare bare(std::string(VUD_BENCH_MODELS) + "/pa_mean.onnx");
  bare.fill(picture());
  bare.session->infer({bare.input.data()});
  for (auto _ : state) {
    auto out = bare.session->infer({bare.input.data()});
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_EstimatorBareSession)->Unit(benchmark::kMicrosecond);

}  // namespace liveness_bench

int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
