// The engine runtime's convolution kernels and pooling layers, at each vector
// level (simd_levels.h), against ONNX Runtime on one thread running the same
// layer as a one-node graph: 3 × 3, 64 -> 64 on 56 × 56 and 112 × 112, 5 × 5
// on 28 × 28, 1 × 1 on 56 × 56, each on the direct kernel, the fast
// transform kernel with m = 4 and m = 6 and the DFT kernel; max pooling
// 2 × 2 and 3 × 3, average pooling 3 × 3; the fully connected `Linear`
// 2048 -> 512. The fast kernel also runs as four streams at once beside four
// one-thread sessions. Each result is checked against ONNX Runtime's after
// the loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cnn/convolution.h"
#include "cnn/layers.h"
#include "cnn/module.h"
#include "vud/data/context.h"
#include "vud/inference/onnxruntime_session.h"
#include "simd_levels.h"

namespace {

namespace cnn = vud::cnn;
namespace layers = vud::cnn::meat_simd128;
using vud::data::context::v2::Context;

std::string modelFile(const std::string& name) {
  return std::string(VUD_BENCH_ENGINE_MODELS) + "/" + name;
}

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> readFloats(const std::string& path) {
  const std::vector<char> bytes = readAll(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// One network of the bench set with its input in both layouts and ONNX
// Runtime's output, channels innermost.
struct Fixture {
  cv::Ptr<cnn::Module> network;
  std::vector<float> planar;
  cnn::Data input;
  std::vector<float> expected;

  explicit Fixture(const std::string& name) {
    network = cnn::loadCNN(modelFile(name + ".model"), cnn::LoadCNNParams());
    const cnn::Size in = network->input_size();
    const cnn::Size out = network->output_size();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    planar.resize(in.total());
    for (float& v : planar) v = value(random);
    input.resize(in, nullptr);
    for (uint64_t c = 0; c < in.channels; ++c)
      for (uint64_t p = 0; p < in.rows * in.cols; ++p)
        input.ptr()[p * in.channels + c] = planar[c * in.rows * in.cols + p];
    std::vector<char> model = readAll(modelFile(name + ".onnx"));
    auto session = makeSession(model);
    const std::shared_ptr<unsigned char> result = session->infer({planar.data()});
    const auto* y = reinterpret_cast<const float*>(result.get());
    expected.resize(out.total());
    for (uint64_t c = 0; c < out.channels; ++c)
      for (uint64_t p = 0; p < out.rows * out.cols; ++p)
        expected[p * out.channels + c] = y[c * out.rows * out.cols + p];
  }

  static std::unique_ptr<vud::inference::OnnxRuntimeInferenceSession> makeSession(
      std::vector<char>& model) {
    Context settings;
    settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
    settings["use_cuda"] = false;
    settings["model_buffer"] = model.data();
    settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
    settings["intra_op_num_threads"] = std::int64_t{1};
    return std::make_unique<vud::inference::OnnxRuntimeInferenceSession>(settings);
  }

  // Largest difference relative to the largest expected magnitude.
  double error(const cnn::Data& output) const {
    double largest = 0;
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, double(std::abs(expected[i])));
      worst = std::max(worst, double(std::abs(output.ptr()[i] - expected[i])));
    }
    return worst / std::max(largest, 1e-30);
  }
};

const char* kConvolutions[] = {"bench_conv3_56", "bench_conv3_112", "bench_conv5_28",
                               "bench_conv1_56"};
const char* kPoolings[] = {"bench_maxpool2_112", "bench_maxpool3_112", "bench_avgpool3_56"};

// Multiply-adds of a convolution, counted as two operations each.
double gigaFlops(const cnn::Module& m, uint64_t kernel_side) {
  const cnn::Size& in = m.input_size();
  const cnn::Size& out = m.output_size();
  return 2.0 * double(in.channels) * double(out.channels) * double(kernel_side * kernel_side) *
         double(out.rows * out.cols) / 1e9;
}

uint64_t kernelSide(const std::string& name) {
  return name.find("conv3") != std::string::npos ? 3 : name.find("conv5") != std::string::npos ? 5 : 1;
}

// The weights in the layer's tap-major layout, from the twin's files.
cnn::Data tapMajor(const std::string& name, const cnn::Module& m, uint64_t k) {
  const std::vector<float> w = readFloats(modelFile(name + ".1.f32"));
  const uint64_t inputs = m.input_size().channels;
  const uint64_t outputs = m.output_size().channels;
  cnn::Data d;
  d.resize(cnn::Size{inputs * outputs, k, k}, nullptr);
  for (uint64_t oc = 0; oc < outputs; ++oc)
    for (uint64_t ic = 0; ic < inputs; ++ic)
      for (uint64_t t = 0; t < k * k; ++t)
        d.ptr()[(t * outputs + oc) * inputs + ic] = w[(oc * inputs + ic) * k * k + t];
  return d;
}

// ONNX Runtime on one thread over the network's twin, timed by `state`.
void runOnnxRuntime(benchmark::State& state, const Fixture& fixture, const std::string& name) {
  std::vector<char> model = readAll(modelFile(name + ".onnx"));
  auto session = Fixture::makeSession(model);
  std::vector<float> planar = fixture.planar;
  std::shared_ptr<unsigned char> out = session->infer({planar.data()});
  for (auto _ : state) {
    out = session->infer({planar.data()});
    benchmark::DoNotOptimize(out.get());
  }
}

enum Kernel { kDirect, kFast4, kFast6, kDft };

void BM_Convolution(benchmark::State& state) {
  const std::string name = kConvolutions[state.range(0)];
  const auto kernel = static_cast<Kernel>(state.range(1));
  if (!selectBenchLevel(state, state.range(2))) return;
  const uint64_t k = kernelSide(name);
  const Fixture fixture(name);
  const cnn::Module& net = *fixture.network;
  cnn::LoadCNNParams direct_only;
  direct_only.allow_fast_convolution = false;
  const cv::Ptr<cnn::Module> direct = cnn::loadCNN(modelFile(name + ".model"), direct_only);
  const std::vector<float> bias = readFloats(modelFile(name + ".2.f32"));
  // The direct kernel and F(4, k) run as the loader chose them; the layer
  // never picks m = 6 for these sides, nor the DFT kernel, so those two are
  // built from the same weights.
  const cv::Ptr<cnn::Module>& layer_owner = kernel == kFast4 ? fixture.network : direct;
  const cnn::Module& layer = *dynamic_cast<const layers::Sequential&>(*layer_owner).modules()[0];
  const layers::KernelChoice choice = dynamic_cast<const layers::SpatialConvolution&>(layer).kernel();
  std::unique_ptr<layers::MFAConvolution> mfa;
  std::unique_ptr<layers::CVDFTConvolution> dft;
  std::string label = std::string(layers::kernelName(choice.kernel)) + " m " + std::to_string(choice.m);
  if (kernel == kFast6) {
    mfa = std::make_unique<layers::MFAConvolution>(6, net.input_size(), net.output_size(),
                                                   static_cast<int>(k / 2), tapMajor(name, net, k), bias);
    label = "fast m 6, built";
  } else if (kernel == kDft) {
    dft = std::make_unique<layers::CVDFTConvolution>(net.input_size(), tapMajor(name, net, k), bias);
    label = "dft N " + std::to_string(dft->dft_size()) + ", built";
  } else if (choice.m != (kernel == kFast4 ? 4 : 0)) {
    return state.SkipWithError("the layer chose another kernel");
  }
  cnn::Data output;
  cnn::FloatsAllocator allocator;
  auto once = [&] {
    if (mfa) {
      mfa->compute(&allocator, fixture.input, output);
    } else if (dft) {
      dft->compute(fixture.input, output, &allocator);
    } else {
      layer_owner->forward(fixture.input, output, &allocator);
    }
  };
  once();
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(output.ptr());
  }
  const double error = fixture.error(output);
  // The fast kernel's 8 x 8 tiles leave a few 1e-4 of float error.
  if (!(error < 2e-3)) state.SkipWithError("differs from ONNX Runtime");
  state.counters["GFLOP/s"] =
      benchmark::Counter(gigaFlops(net, k), benchmark::Counter::kIsIterationInvariantRate);
  // Averaged, not summed, over the four-stream rows' threads.
  state.counters["rel.error"] = benchmark::Counter(error, benchmark::Counter::kAvgThreads);
  state.SetLabel(name + " " + label + ", " + benchLevelName(state.range(2)));
}
// Every kernel that serves a shape, at every level: no fast kernel for
// 1 x 1, no F(6, 5).
BENCHMARK(BM_Convolution)
    ->ArgsProduct({{0, 1}, {kDirect, kFast4, kFast6}, {0, 1, 2}})
    ->ArgsProduct({{2}, {kDirect, kFast4}, {0, 1, 2}})
    ->ArgsProduct({{3}, {kDirect}, {0, 1, 2}})
    ->ArgsProduct({{0, 1, 2, 3}, {kDft}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
// The runtime has no thread setting of its own: four streams at once, one
// layer each, as four cameras load it.
BENCHMARK(BM_Convolution)
    ->ArgsProduct({{0}, {kFast4, kFast6}, {0, 1, 2}})
    ->Threads(4)
    ->Unit(benchmark::kMillisecond);

void BM_ConvolutionOnnxRuntime(benchmark::State& state) {
  const std::string name = kConvolutions[state.range(0)];
  const Fixture fixture(name);
  runOnnxRuntime(state, fixture, name);
  state.counters["GFLOP/s"] = benchmark::Counter(gigaFlops(*fixture.network, kernelSide(name)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(name + " ONNX Runtime, one thread");
}
BENCHMARK(BM_ConvolutionOnnxRuntime)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvolutionOnnxRuntime)->Arg(0)->Threads(4)->Unit(benchmark::kMillisecond);

// The whole network, timed by `state`; its error against ONNX Runtime's.
double runNetwork(benchmark::State& state, const Fixture& fixture) {
  cnn::Data output;
  cnn::FloatsAllocator allocator;
  fixture.network->forward(fixture.input, output, &allocator);
  for (auto _ : state) {
    fixture.network->forward(fixture.input, output, &allocator);
    benchmark::DoNotOptimize(output.ptr());
  }
  return fixture.error(output);
}

void BM_Pooling(benchmark::State& state) {
  const std::string name = kPoolings[state.range(0)];
  if (!selectBenchLevel(state, state.range(1))) return;
  const Fixture fixture(name);
  if (!(runNetwork(state, fixture) < 1e-6)) state.SkipWithError("differs from ONNX Runtime");
  state.SetBytesProcessed(state.iterations() * int64_t(fixture.network->input_size().total()) * 4);
  state.SetLabel(name + " runtime, " + benchLevelName(state.range(1)));
}
BENCHMARK(BM_Pooling)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

void BM_PoolingOnnxRuntime(benchmark::State& state) {
  const std::string name = kPoolings[state.range(0)];
  const Fixture fixture(name);
  runOnnxRuntime(state, fixture, name);
  state.SetBytesProcessed(state.iterations() * int64_t(fixture.network->input_size().total()) * 4);
  state.SetLabel(name + " ONNX Runtime, one thread");
}
BENCHMARK(BM_PoolingOnnxRuntime)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

const char kLinear[] = "bench_linear_2048_512";
constexpr double kLinearGigaFlops = 2.0 * 2048 * 512 / 1e9;

void BM_Linear(benchmark::State& state) {
  if (!selectBenchLevel(state, state.range(0))) return;
  const Fixture fixture(kLinear);
  const double error = runNetwork(state, fixture);
  if (!(error < 1e-5)) state.SkipWithError("differs from ONNX Runtime");
  state.counters["GFLOP/s"] =
      benchmark::Counter(kLinearGigaFlops, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rel.error"] = error;
  state.SetLabel(std::string(kLinear) + " runtime, " + benchLevelName(state.range(0)));
}
BENCHMARK(BM_Linear)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LinearOnnxRuntime(benchmark::State& state) {
  const Fixture fixture(kLinear);
  runOnnxRuntime(state, fixture, std::string(kLinear));
  state.counters["GFLOP/s"] =
      benchmark::Counter(kLinearGigaFlops, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(kLinear) + " ONNX Runtime, one thread");
}
BENCHMARK(BM_LinearOnnxRuntime)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
