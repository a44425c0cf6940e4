// The TensorFlow Lite interpreter, at each vector level (simd_levels.h),
// against ONNX Runtime running the same networks: the short-range face
// detector (against the BLF front network), one CONV_2D, one
// DEPTHWISE_CONV_2D and one FULLY_CONNECTED graph, each with 1 and 4
// threads, and the cost of re-planning for a new input size. CPU time is the
// whole process's, so the 4-thread rows count their helpers' work; on a
// loaded machine it is the fairer figure, wall time the one that matters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tflite/interpreter.h"
#include "vud/data/context.h"
#include "vud/inference/onnxruntime_session.h"
#include "simd_levels.h"

namespace {

using vud::data::context::v2::Context;

// An unreadable file yields an empty vector, which callers test or leave to the model builder to
// reject.
std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string testModel(const std::string& name) {
  return std::string(VUD_BENCH_TFLITE_MODELS) + "/" + name;
}
std::string shortRange() {
  return std::string(VUD_BENCH_TFLITE_FACE_MODELS) + "/face_detection_short_range.tflite";
}
std::string frontNetwork() {
  return std::string(VUD_BENCH_BLAZEFACE) + "/face_detection_front_128x128_barracuda.onnx";
}

// Owns everything one interpreter needs. Members are destroyed in reverse order, so the
// interpreter goes before the model, and the model before the bytes it was built from; keep the
// declaration order.
struct Tflite {
  std::vector<char> bytes;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::Interpreter> interpreter;

  // Any failure leaves interpreter null, which is the only error signal, so callers check it
  // before using input() or output(). On success the tensors are already allocated and can be
  // filled at once.
  Tflite(const std::string& path, int threads) : bytes(readAll(path)) {
    model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    if (!model ||
        tflite::InterpreterBuilder(*model, resolver)(&interpreter, threads) != tflite::kTfLiteOk ||
        interpreter->AllocateTensors() != tflite::kTfLiteOk)
      interpreter.reset();
  }
  // Looked up afresh on each call, so no tensor pointer is kept across a re-plan.
  tflite::TfLiteTensor* input() { return interpreter->tensor(interpreter->inputs()[0]); }
  const tflite::TfLiteTensor* output() { return interpreter->tensor(interpreter->outputs()[0]); }
};

// The seed is fixed, so equal counts give equal values and both runtimes can be fed the same
// numbers without sharing a vector.
std::vector<float> randomValues(size_t count) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = value(random);
  return values;
}

// The settings carry only a raw pointer and a size, so the caller keeps the vector alive and
// unresized while the session exists. The callers declare it before the session for that reason.
std::unique_ptr<vud::inference::OnnxRuntimeInferenceSession> session(std::vector<char>& model,
                                                                     int threads) {
  Context settings;
  settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  settings["use_cuda"] = false;
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  settings["intra_op_num_threads"] = static_cast<std::int64_t>(threads);
  return std::make_unique<vud::inference::OnnxRuntimeInferenceSession>(settings);
}

// Largest difference relative to the largest magnitude of `want`.
double difference(const float* got, const float* want, size_t count) {
  // With want {2, -4} and got {2, -3.5}, the largest magnitude is 4 and the worst error 0.5,
  // giving 0.125. The 1e-30 floor avoids dividing by zero when want is all zeros.
  double largest = 0, worst = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, double(std::abs(want[i])));
  for (size_t i = 0; i < count; ++i) worst = std::max(worst, double(std::abs(got[i] - want[i])));
  return worst / std::max(largest, 1e-30);
}

// ---- The short-range face detector.

void BM_ShortRangeTflite(benchmark::State& state) {
  // The level is chosen before the interpreter is built, so planning and passes both happen under
  // it. A false result ends the run before anything is loaded.
  if (!selectBenchLevel(state, state.range(1))) return;
  Tflite net(shortRange(), static_cast<int>(state.range(0)));
  if (!net.interpreter)
    return state.SkipWithError("the short-range model is missing (scripts/setup.sh)");
  const std::vector<float> input = randomValues(128 * 128 * 3);
  // Filled once before the loop, so only Invoke and one output read are timed.
  std::copy(input.begin(), input.end(), net.input()->data.f);
  for (auto _ : state) {
    net.interpreter->Invoke();
    benchmark::DoNotOptimize(net.output()->data.f[0]);
  }
  state.SetLabel("interpreter, " + std::to_string(state.range(0)) + " threads, " +
                 benchLevelName(state.range(1)));
}
// Two thread counts times three levels make six runs: range(0) is the thread count, range(1) the
// level. Wall time decides how many iterations are run.
BENCHMARK(BM_ShortRangeTflite)
    ->ArgsProduct({{1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_ShortRangeOnnxRuntime(benchmark::State& state) {
  std::vector<char> model = readAll(frontNetwork());
  if (model.empty())
    return state.SkipWithError("the BLF front network is missing (scripts/setup.sh)");
  auto ort = session(model, static_cast<int>(state.range(0)));
  std::vector<float> input = randomValues(128 * 128 * 3);
  // The returned result is a temporary, so releasing it is part of the timed iteration.
  for (auto _ : state) benchmark::DoNotOptimize(ort->infer({input.data()}));
  state.SetLabel("ONNX Runtime (BLF front network), " + std::to_string(state.range(0)) +
                 " threads");
}
BENCHMARK(BM_ShortRangeOnnxRuntime)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// ---- One-operator graphs on one and four threads.

const char* kLayers[] = {"bench_conv3_64_56", "bench_depthwise3_112", "bench_fc_2048_512"};
// Float counts matched by index to kLayers, so the two arrays must change together. infer()
// receives a pointer without a length, so too small an entry would let the runtime read past the
// vector.
const size_t kLayerInputs[] = {56 * 56 * 64, 112 * 112 * 32, 2048};

void BM_LayerTflite(benchmark::State& state) {
  const std::string name = kLayers[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  if (!selectBenchLevel(state, state.range(2))) return;
  Tflite net(testModel(name + ".tflite"), threads);
  if (!net.interpreter) return state.SkipWithError("the test models are missing");
  // The count comes from the tensor itself: 8192 bytes, for example, means 2048 floats. This
  // relies on the input being a float tensor.
  std::vector<float> input = randomValues(net.input()->bytes / sizeof(float));
  std::copy(input.begin(), input.end(), net.input()->data.f);
  for (auto _ : state) {
    net.interpreter->Invoke();
    benchmark::DoNotOptimize(net.output()->data.f[0]);
  }
  // The twin's result, checked after the loop.
  std::vector<char> model = readAll(testModel(name + ".onnx"));
  // One thread is enough whatever the row's own thread count, since this session only supplies
  // reference values and is not timed.
  auto ort = session(model, 1);
  // The very buffer the interpreter was given goes in unchanged, so the ONNX twin has to take its
  // elements in the same order.
  const auto want = ort->infer({input.data()});
  const double error = difference(net.output()->data.f, reinterpret_cast<const float*>(want.get()),
                                  net.output()->bytes / sizeof(float));
  // Reporting an error after the loop still marks the whole row as failed, so a fast but wrong
  // kernel does not pass as a valid timing.
  if (error > 1e-5) state.SkipWithError("the result differs from ONNX Runtime's");
  state.counters["rel_error"] = error;
  state.SetLabel(name + " interpreter, " + std::to_string(threads) + " threads, " +
                 benchLevelName(state.range(2)));
}
BENCHMARK(BM_LayerTflite)
    ->ArgsProduct({{0, 1, 2}, {1, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_LayerOnnxRuntime(benchmark::State& state) {
  const std::string name = kLayers[state.range(0)];
  std::vector<char> model = readAll(testModel(name + ".onnx"));
  if (model.empty()) return state.SkipWithError("the test models are missing");
  auto ort = session(model, static_cast<int>(state.range(1)));
  std::vector<float> input = randomValues(kLayerInputs[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(ort->infer({input.data()}));
  state.SetLabel(name + " ONNX Runtime, " + std::to_string(state.range(1)) + " threads");
}
// There is no level argument here, because the vector levels apply to the interpreter; each of
// these six rows compares with three of its rows.
BENCHMARK(BM_LayerOnnxRuntime)
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// ---- Re-planning: ResizeInputTensor and AllocateTensors for a new size.

void BM_ShortRangeReplan(benchmark::State& state) {
  Tflite net(shortRange(), 1);
  if (!net.interpreter)
    return state.SkipWithError("the short-range model is missing (scripts/setup.sh)");
  // Neighbouring sides differ, also at the wrap from 160 back to 128, so from the second iteration
  // on each resize changes the shape.
  const int sides[] = {128, 192, 256, 160};
  size_t k = 0;
  for (auto _ : state) {
    const int side = sides[k++ % 4];
    // Resizing only sets the new shape; AllocateTensors then plans memory for it, so the two are
    // timed as a pair. Nothing is invoked, so the input needs no values.
    net.interpreter->ResizeInputTensor(net.interpreter->inputs()[0], {1, side, side, 3});
    if (net.interpreter->AllocateTensors() != tflite::kTfLiteOk)
      return state.SkipWithError("re-planning failed");
  }
  state.SetLabel("short-range model, a new side per iteration");
}
BENCHMARK(BM_ShortRangeReplan)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that the library directory is in the environment
// before any benchmark opens a session. The last argument of setenv replaces a value already set
// by the user.
int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
