// The engine's ULD detector and its utilities, each against its obvious
// baseline in the same run:
// - UldAdapter on 640 × 480 and 1280 × 720 pictures (astronaut.png scaled and
//   padded), with part 1 alone and with all three parts, against the bare
//   forward of the same face networks on a ready input: the difference is
//   what the adapter adds (letterbox, conversion, decoding, suppression);
// - NMS (both types) and NMS_v2 on 1,000 random boxes against
//   cv::dnn::NMSBoxes;
// - a cache hit (a handle on a loaded part) against a cold load of part 1.
//
// Model files: the detector test models of the build (enciphered under the
// test keys of their keys.json). One runtime thread throughout.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/cache_keep_mechanics.h"
#include "detector/detection_utils.h"
#include "detector/uld_detector.h"
#include "vud/modules/model_keys.h"

namespace engine_detector_bench {

using vud::UldAdapter;
using vud::detector::UldCNNDetector;
using vud::detector::utils::BBox;
using vud::detector::utils::FaceInfo;

const std::string kModels = VUD_BENCH_DETECTOR_MODELS;

vud::cnn::LoadCNNParams params() {
  vud::cnn::LoadCNNParams p;
  p.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  p.no_advanced_multithreading = true;  // every adapter here shares the parts
  return p;
}

std::tuple<std::string, std::string, std::string> parts() {
  return {kModels + "/uld/part1.enc", kModels + "/uld/part2.enc", kModels + "/uld/part3.enc"};
}

// Scaled to the height, centred on grey, as a camera frame of that size.
imaget::ImageT::Ptr frame(cv::Size size) {
  const cv::Mat astronaut =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (astronaut.empty()) return nullptr;
  cv::Mat scaled;
  cv::resize(astronaut, scaled, cv::Size(size.height, size.height));
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(128));
  scaled.copyTo(canvas(cv::Rect((size.width - size.height) / 2, 0, size.height, size.height)));
  return imaget::ImageT::makeFromMat(canvas, false, true);
}

const cv::Size kFrames[] = {{640, 480}, {1280, 720}};
// Minimum face sizes in pixels: part 1 alone, all three parts.
const float kMinSizes[] = {200, 40};

void BM_UldAdapter(benchmark::State& state) {
  const cv::Size size = kFrames[state.range(0)];
  const imaget::ImageT::Ptr image = frame(size);
  if (!image) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  // Score 0.75: part 3 also gives a 0.706 elsewhere on the astronaut.
  UldAdapter uld(parts(), {"uld-part1", "uld-part2", "uld-part3"}, params(), 0.5f, 0.2f, 1.0f,
                 0.75f, kMinSizes[state.range(1)], false);
  std::vector<vud::VudFaceDetector::VudObject> faces;
  uld.detect(image, faces);  // the runtime's first run sets up its buffers
  for (auto _ : state) uld.detect(image, faces);
  state.counters["faces"] = static_cast<double>(faces.size());
  if (faces.empty()) state.SkipWithError("no face found");
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) +
                 (state.range(1) == 0 ? " part 1" : " parts 1-3"));
}
BENCHMARK(BM_UldAdapter)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// The face networks of the parts the adapter runs, on inputs made once.
void BM_BareForward(benchmark::State& state) {
  UldAdapter uld(parts(), {"uld-part1", "uld-part2", "uld-part3"}, params(), 0.5f, 0.2f, 1.0f, 0.7f,
                 40, false);
  const int count = state.range(0) == 0 ? 1 : 3;
  vud::cnn::FloatsAllocator pool;
  std::vector<vud::cnn::Data> inputs(count);
  for (int p = 0; p < count; ++p) {
    const vud::cnn::Module& network = uld.part(p + 1).get().faceNetwork();
    inputs[p].resize(network.input_size(), nullptr);
    for (uint64_t i = 0; i < network.input_size().total(); ++i)
      inputs[p].ptr()[i] = static_cast<float>(i % 255) / 128.0f - 1.0f;
  }
  vud::cnn::Data output;
  for (int p = 0; p < count; ++p)
    uld.part(p + 1).get().faceNetwork().forward(inputs[p], output, &pool);
  for (auto _ : state)
    for (int p = 0; p < count; ++p)
      uld.part(p + 1).get().faceNetwork().forward(inputs[p], output, &pool);
  state.SetLabel(count == 1 ? "part 1" : "parts 1-3");
}
BENCHMARK(BM_BareForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 1,000 boxes of 20 to 80 pixels on a 640 × 480 frame, scores 0.5 to 1.
std::vector<FaceInfo> randomBoxes() {
  std::mt19937 random(102);
  std::uniform_real_distribution<float> x(0, 560), y(0, 400), side(20, 80), score(0.5f, 1.0f);
  std::vector<FaceInfo> boxes(1000);
  for (FaceInfo& f : boxes) {
    f.box.x1 = x(random);
    f.box.y1 = y(random);
    f.box.x2 = f.box.x1 + side(random);
    f.box.y2 = f.box.y1 + side(random);
    f.score = score(random);
  }
  return boxes;
}

void BM_Nms(benchmark::State& state) {
  const std::vector<FaceInfo> boxes = randomBoxes();
  std::vector<FaceInfo> input, kept;
  for (auto _ : state) {
    input = boxes;
    kept.clear();
    vud::detector::utils::NMS(input, kept, 0.3f, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
  state.SetLabel(state.range(0) == 1 ? "type 1" : "type 2 (blend)");
}
BENCHMARK(BM_Nms)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

struct Scored {
  float score;
  BBox box;
};

void BM_NmsV2(benchmark::State& state) {
  std::vector<Scored> candidates;
  for (const FaceInfo& f : randomBoxes()) candidates.push_back({f.score, f.box});
  std::vector<Scored> kept;
  for (auto _ : state) {
    kept.clear();
    for (const Scored& c : candidates) vud::detector::utils::NMS_v2(c, 0.3f, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_NmsV2)->Unit(benchmark::kMicrosecond);

void BM_OpenCvNmsBoxes(benchmark::State& state) {
  std::vector<cv::Rect2d> rects;
  std::vector<float> scores;
  for (const FaceInfo& f : randomBoxes()) {
    rects.emplace_back(f.box.x1, f.box.y1, f.box.x2 - f.box.x1, f.box.y2 - f.box.y1);
    scores.push_back(f.score);
  }
  std::vector<int> kept;
  for (auto _ : state) {
    kept.clear();
    cv::dnn::NMSBoxes(rects, scores, 0.0f, 0.3f, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_OpenCvNmsBoxes)->Unit(benchmark::kMicrosecond);

const UldCNNDetector::CachedLoadParams& part1Key() {
  static const UldCNNDetector::CachedLoadParams key{kModels + "/uld/part1.enc", "uld-part1",
                                                    params()};
  return key;
}

void BM_CacheHit(benchmark::State& state) {
  const UldAdapter::Part held(part1Key());
  for (auto _ : state) {
    const UldAdapter::Part handle(part1Key());
    benchmark::DoNotOptimize(&handle.get());
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// Keeping off: each handle reads, deciphers and builds the part, and frees
// it when it goes.
void BM_ColdLoad(benchmark::State& state) {
  vud::utils::CacheKeepMechanics::disableCacheKeep();
  for (auto _ : state) {
    const UldAdapter::Part handle(part1Key());
    benchmark::DoNotOptimize(&handle.get());
  }
}
BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond);

}  // namespace engine_detector_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
