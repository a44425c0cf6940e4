// The network runtime's TensorFlow Lite adapter on the real front face
// network: a forward pass against a bare interpreter's Invoke with the input
// copied in, re-planning for a new size against building a fresh interpreter
// at that size, and two sizes alternating through one allocator as the
// multi-scale detector runs them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cnn/adapter_tflite.h"
#include "cnn/module.h"
#include "tflite/interpreter.h"

namespace {

using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::Size;

// This container goes through loadCNN for the adapter runs, while the baselines read the plain
// .tflite file named below. Both directories are macros the build has to define.
std::string container() {
  return std::string(VUD_BENCH_TFLITE_ADAPTER_MODELS) + "/front_short_range.model";
}
std::string shortRange() {
  return std::string(VUD_BENCH_TFLITE_FACE_MODELS) + "/face_detection_short_range.tflite";
}

// A path that cannot be opened gives an empty vector rather than an error, so a missing file only
// shows up when the model is built from it.
std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixed seed makes each call produce the same sequence. The bare and adapter runs both ask for
// 49152 values, so they get identical numbers, though in differently ordered tensors.
void fill(float* values, size_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (size_t i = 0; i < count; ++i) values[i] = value(random);
}

// Returns an empty pointer after marking the run as skipped, so each caller has to test the result
// and return before touching the network.
cv::Ptr<vud::cnn::Module> loadNetwork(benchmark::State& state) {
  if (!std::ifstream(container()).good()) {
    state.SkipWithError("the front network container is missing; run scripts/setup.sh");
    return {};
  }
  return vud::cnn::loadCNN(container(), vud::cnn::LoadCNNParams());
}

// Baseline of the forward pass: the model's own interpreter.
void BM_BareInvoke(benchmark::State& state) {
  // Declared before the model built over it, so the buffer is destroyed after both model and
  // interpreter.
  const std::vector<char> bytes = readAll(shortRange());
  const tflite::ops::builtin::BuiltinOpResolver resolver;
  const auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  std::unique_ptr<tflite::Interpreter> interpreter;
  // The order of the tests matters: the model is dereferenced only once known to be non-null, and
  // tensors are allocated only on an interpreter that was built.
  if (!model ||
      tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) != tflite::kTfLiteOk ||
      interpreter->AllocateTensors() != tflite::kTfLiteOk) {
    state.SkipWithError("the short-range model does not load");
    return;
  }
  std::vector<float> input(128 * 128 * 3);
  fill(input.data(), input.size());
  for (auto _ : state) {
    // The copy sits inside the timed loop because forward() is handed its input on each pass too.
    std::copy(input.begin(), input.end(), interpreter->tensor(interpreter->inputs()[0])->data.f);
    interpreter->Invoke();
    benchmark::DoNotOptimize(interpreter->tensor(interpreter->outputs()[1])->data.f[0]);
  }
}
BENCHMARK(BM_BareInvoke)->Unit(benchmark::kMicrosecond);

void BM_AdapterForward(benchmark::State& state) {
  const auto network = loadNetwork(state);
  if (!network) return;
  FloatsAllocator allocator;
  Data input, output;
  // Channels come first and there is no batch dimension, unlike the interpreter's {1, side, side,
  // 3}. The total is the same, 3 * 128 * 128 = 49152.
  input.resize({3, 128, 128}, &allocator);
  fill(input.ptr(), input.size().total());
  for (auto _ : state) {
    network->forward(input, output, &allocator);
    benchmark::DoNotOptimize(output.ptr()[15233]);
  }
}
BENCHMARK(BM_AdapterForward)->Unit(benchmark::kMicrosecond);

// Baseline of a re-plan: a fresh interpreter at the new size.
void BM_FreshInterpreterAtNewSize(benchmark::State& state) {
  const std::vector<char> bytes = readAll(shortRange());
  const tflite::ops::builtin::BuiltinOpResolver resolver;
  const auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  if (!model) {
    state.SkipWithError("the short-range model does not load");
    return;
  }
  int side = 256;
  for (auto _ : state) {
    // Scoped to the iteration, so building, planning and destroying the interpreter are all timed;
    // reading and parsing the model are not.
    std::unique_ptr<tflite::Interpreter> interpreter;
    tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1);
    interpreter->ResizeInputTensor(interpreter->inputs()[0], {1, side, side, 3});
    interpreter->AllocateTensors();
    benchmark::DoNotOptimize(interpreter.get());
    side = side == 256 ? 192 : 256;
  }
}
BENCHMARK(BM_FreshInterpreterAtNewSize)->Unit(benchmark::kMicrosecond);

void BM_AdapterResizeInput(benchmark::State& state) {
  const auto network = loadNetwork(state);
  if (!network) return;
  FloatsAllocator allocator;
  std::vector<std::vector<int>> shapes;
  uint64_t side = 256;
  for (auto _ : state) {
    shapes.clear();
    network->resize_input({3, side, side}, shapes, &allocator);
    benchmark::DoNotOptimize(shapes.data());
    // Sides run 256, 192, 256 and so on, so no two neighbouring iterations ask for the same size
    // and a repeated shape cannot make a re-plan look cheap.
    side = side == 256 ? 192 : 256;
  }
}
BENCHMARK(BM_AdapterResizeInput)->Unit(benchmark::kMicrosecond);

// The multi-scale detector's pattern: resize, forward, at two sizes in turn.
void BM_AdapterAlternatingSizes(benchmark::State& state) {
  const auto network = loadNetwork(state);
  if (!network) return;
  // Shared by the three blobs and the network calls, and declared first so that it outlives the
  // blobs.
  FloatsAllocator allocator;
  Data small, large, output;
  small.resize({3, 128, 128}, &allocator);
  large.resize({3, 192, 192}, &allocator);
  fill(small.ptr(), small.size().total());
  fill(large.ptr(), large.size().total());
  std::vector<std::vector<int>> shapes;
  for (auto _ : state) {
    // One iteration covers both sizes, so the reported time is for two resizes and two passes.
    // Ending on the small input means the next iteration's large one is again a change of size.
    for (const Data* input : {&large, &small}) {
      shapes.clear();
      network->resize_input(input->size(), shapes, &allocator);
      network->forward(*input, output, &allocator);
      benchmark::DoNotOptimize(output.ptr()[0]);
    }
  }
}
BENCHMARK(BM_AdapterAlternatingSizes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
