// The ULD face detector: one call on a 1080p picture at each network size,
// against the session's infer alone on a ready input (the floor; the rest is
// letterboxing, conversion, decoding and suppression). Then decoding and
// blending suppression of candidate lists, against OpenCV's NMSBoxes
// (hard suppression, no blending) on the same decoded candidates.
//
// Networks and pictures: the folder scripts/setup.sh makes
// (VUD_ULD_MODELS_DIR).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/uld_cnn_detector_inference.h"

namespace uld_detector_bench {

using vud::data::context::v2::Context;
using vud::modules::UldCNNDetectorInference;
using vud::utils::uld::FaceInfo;

const char* const kNetworks[] = {"uld_320x240.onnx", "uld_640x480.onnx", "uld_1280x960.onnx"};

Context settings(const std::string& network) {
  Context s;
  s["model_path"] = std::string(VUD_BENCH_ULD_MODELS) + "/" + network;
  s["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  return s;
}

// The astronaut, stretched to 1920 x 1080.
const cv::Mat& picture() {
  static const cv::Mat image = [] {
    cv::Mat source =
        cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
    cv::Mat big;
    if (!source.empty()) cv::resize(source, big, cv::Size(1920, 1080));
    return big;
  }();
  return image;
}

void BM_DetectorCall(benchmark::State& state) {
  const char* network = kNetworks[state.range(0)];
  if (picture().empty()) return state.SkipWithError("no pictures: run scripts/setup.sh");
  UldCNNDetectorInference detector(settings(network));
  std::size_t faces = 0;
  {
    Context warm;  // the session's first run sets up its buffers
    vud::data::cvMatToBsm(warm["image"], picture(), false);
    detector(warm);
  }
  for (auto _ : state) {
    Context data;
    vud::data::cvMatToBsm(data["image"], picture(), false);
    detector(data);
    faces = data["objects@data"].size();
  }
  state.counters["faces"] = static_cast<double>(faces);
  state.SetLabel(network);
}
BENCHMARK(BM_DetectorCall)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_SessionInferFloor(benchmark::State& state) {
  const char* network = kNetworks[state.range(0)];
  ProcessingServerWrapper server(
      settings(network), nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
  auto session = server.legacyAccessToInferSession();
  const auto& shape = server.getInputShapes().at(0);
  // The 1080p picture as the detector hands it over: letterboxed, (p - 127) / 128.
  std::vector<float> input(vud::inference::elementCount(shape));
  {
    UldCNNDetectorInference letterboxer(settings(network));
    cv::Mat image = picture().clone();
    letterboxer.resizeWithAspectRatio(image, static_cast<int>(shape[2]),
                                      static_cast<int>(shape[1]));
    image.convertTo(image, CV_32F, 1.0 / 128, -127.0 / 128);
    std::copy(image.ptr<float>(), image.ptr<float>() + input.size(), input.begin());
  }
  session->infer({input.data()});  // the first run sets up its buffers
  for (auto _ : state) {
    auto out = session->infer({input.data()});
    benchmark::DoNotOptimize(out.get());
  }
  state.SetLabel(network);
}
BENCHMARK(BM_SessionInferFloor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Network output for the 320 x 240 priors: `candidates` rows above the
// threshold, spread over the priors so that neighbours overlap, small
// offsets; the rest below it.
std::vector<float> outputRows(std::size_t priors, std::size_t candidates) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
  std::uniform_real_distribution<float> score(0.31f, 1.0f);
  std::vector<float> rows(6 * priors, 0.0f);
  for (std::size_t i = 0; i < priors; ++i) rows[6 * i + 1] = 0.05f;
  const std::size_t step = std::max<std::size_t>(1, priors / candidates);
  for (std::size_t n = 0, i = 0; n < candidates && i < priors; ++n, i += step) {
    rows[6 * i + 1] = score(random);
    for (int k = 2; k < 6; ++k) rows[6 * i + k] = offset(random);
  }
  return rows;
}

struct Fixture {
  Fixture() : detector(settings(kNetworks[0])) {}
  UldCNNDetectorInference detector;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_DecodeAndBlend(benchmark::State& state) {
  const auto& detector = fixture().detector;
  const std::vector<float> rows =
      outputRows(detector.priors().size(), static_cast<std::size_t>(state.range(0)));
  std::vector<FaceInfo> candidates;
  std::vector<FaceInfo> kept;
  for (auto _ : state) {
    candidates.clear();
    kept.clear();
    detector.generateBBox(candidates, rows.data());
    vud::utils::uld::NMS(candidates, kept, vud::utils::uld::nmsIouThreshold, 2);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_DecodeAndBlend)->Arg(100)->Arg(1000)->Arg(4420)->Unit(benchmark::kMicrosecond);

// Suppression alone on decoded candidates: ours (blending, type 2) and
// OpenCV's NMSBoxes with the same threshold.
void BM_BlendOnly(benchmark::State& state) {
  const auto& detector = fixture().detector;
  const std::vector<float> rows =
      outputRows(detector.priors().size(), static_cast<std::size_t>(state.range(0)));
  std::vector<FaceInfo> decoded;
  detector.generateBBox(decoded, rows.data());
  std::vector<FaceInfo> candidates;
  std::vector<FaceInfo> kept;
  for (auto _ : state) {
    candidates = decoded;
    kept.clear();
    vud::utils::uld::NMS(candidates, kept, vud::utils::uld::nmsIouThreshold, 2);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_BlendOnly)->Arg(100)->Arg(1000)->Arg(4420)->Unit(benchmark::kMicrosecond);

void BM_OpenCvNmsBoxes(benchmark::State& state) {
  const auto& detector = fixture().detector;
  const std::vector<float> rows =
      outputRows(detector.priors().size(), static_cast<std::size_t>(state.range(0)));
  std::vector<FaceInfo> decoded;
  detector.generateBBox(decoded, rows.data());
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (const FaceInfo& f : decoded) {
    boxes.emplace_back(f.box.x1, f.box.y1, f.box.x2 - f.box.x1, f.box.y2 - f.box.y1);
    scores.push_back(f.score);
  }
  std::vector<int> kept;
  for (auto _ : state) {
    kept.clear();
    cv::dnn::NMSBoxes(boxes, scores, 0.0f, vud::utils::uld::nmsIouThreshold, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_OpenCvNmsBoxes)->Arg(100)->Arg(1000)->Arg(4420)->Unit(benchmark::kMicrosecond);

}  // namespace uld_detector_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
