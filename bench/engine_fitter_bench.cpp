// The CNN landmark fitter per face on the astronaut picture (crop warp,
// colour conversion, network, decoding) against the baseline: a bare
// Module::forward of the same container on an input prepared once (for the
// mesh the same face's crop: the network's time depends on its values). The
// difference is the fitter's own cost per face. The FDA model is the
// generated network, the mesh the real face mesh; one runtime thread. Also
// the head-angle search of the FDA decoding, per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "fitter_models.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"

namespace engine_fitter_bench {

using vud::fitter::CNNFitter;
using vud::fitter::IFitter;

// The astronaut's face box in the 512 × 512 picture.
const cv::Rect kFace(179, 63, 90, 110);

using fitter_models::kModels;
using fitter_models::readFile;

IFitter::ImagePtr astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return imaget::ImageT::makeFromMat(picture, false, false);
}

std::unique_ptr<CNNFitter> fitter(IFitter::FITTER_ID id, const char* file) {
  fitter_models::prepare();
  return std::make_unique<CNNFitter>(id, kModels + "/" + file, false, false);
}

void fitPerFace(benchmark::State& state, IFitter::FITTER_ID id, const char* file) {
  const auto cnn = fitter(id, file);
  const IFitter::ImagePtr image = astronaut();
  IFitter::ShapePtr shape;
  for (auto _ : state) {
    shape = cnn->fit(image, 1.0f, kFace, vud::fitter::VudKeyPoints());
    benchmark::DoNotOptimize(shape.get());
  }
  const float face = shape->getKeyPoints().face_visibility_score;
  if (id == IFitter::FITTER_MESH && face < 0.9f) state.SkipWithError("the mesh missed the face");
  state.counters["face_visibility"] = face;
}

// The input: the astronaut's face crop the model script wrote for the mesh;
// a pattern of crop-like values for the FDA network.
void networkAlone(benchmark::State& state, IFitter::FITTER_ID id, const char* file) {
  const auto cnn = fitter(id, file);
  vud::cnn::Data input, output;
  input.resize(cnn->network().input_size(), nullptr);
  const uint64_t count = input.size().total();
  if (id == IFitter::FITTER_MESH) {
    const std::string crop = readFile(kModels + "/mesh_crop.input.bin");
    if (crop.size() != count * sizeof(float)) throw std::runtime_error("bad mesh crop");
    std::memcpy(input.ptr(), crop.data(), crop.size());
  } else {
    for (uint64_t i = 0; i < count; ++i) {
      input.ptr()[i] = static_cast<float>((i * 7919) % 255) / 255.0f;
    }
  }
  for (auto _ : state) {
    cnn->network().forward(input, output, nullptr);
    benchmark::DoNotOptimize(output.ptr());
  }
  if (output.size().total() != cnn->network().output_size().total()) {
    state.SkipWithError("wrong output size");
  }
}

void BM_MeshFit(benchmark::State& state) { fitPerFace(state, IFitter::FITTER_MESH, "mesh.model"); }
BENCHMARK(BM_MeshFit)->Unit(benchmark::kMillisecond);

void BM_MeshNetworkAlone(benchmark::State& state) {
  networkAlone(state, IFitter::FITTER_MESH, "mesh.model");
}
BENCHMARK(BM_MeshNetworkAlone)->Unit(benchmark::kMillisecond);

void BM_FdaFit(benchmark::State& state) { fitPerFace(state, IFitter::FITTER_FDA, "fda.model"); }
BENCHMARK(BM_FdaFit)->Unit(benchmark::kMicrosecond);

void BM_FdaNetworkAlone(benchmark::State& state) {
  networkAlone(state, IFitter::FITTER_FDA, "fda.model");
}
BENCHMARK(BM_FdaNetworkAlone)->Unit(benchmark::kMicrosecond);

// A head turned by yaw 20, pitch -10 and roll 15 degrees, in the network's
// axes.
void BM_Directions2Angles(benchmark::State& state) {
  const float a = 20 * 0.0174533f, b = -10 * 0.0174533f, c = 15 * 0.0174533f;
  const cv::Point3f top(std::cos(b) * std::sin(c), std::sin(b), std::cos(b) * std::cos(c));
  const cv::Point3f front(std::sin(a) * std::cos(c) + std::cos(a) * std::sin(b) * std::sin(c),
                          -std::cos(a) * std::cos(b),
                          std::cos(a) * std::sin(b) * std::cos(c) - std::sin(a) * std::sin(c));
  float yaw = 0, pitch = 0, roll = 0;
  cv::Point3f top_out, front_out;
  for (auto _ : state) {
    CNNFitter::directions2angles(top, front, yaw, pitch, roll, top_out, front_out);
    benchmark::DoNotOptimize(yaw);
  }
  if (std::abs(yaw - a) > 0.01f || std::abs(pitch - b) > 0.01f || std::abs(roll - c) > 0.01f) {
    state.SkipWithError("wrong angles");
  }
}
BENCHMARK(BM_Directions2Angles)->Unit(benchmark::kNanosecond);

}  // namespace engine_fitter_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
