// One infer of the ONNX Runtime session against the baseline: the same model
// run through the bare C function table, with its input and output tensors
// made once. The difference is the session's own cost per call (tensor
// wrapping, output shapes, the one output allocation and copy, the lock).
//
// Models: a ULD-shaped detector ([1,240,320,3] -> [1,4420,6]) and a small
// convolution ([1,3,8,8] -> [1,4,8,8]), made by the build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/inference/onnxruntime_session.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace inference_bench {

using vud::data::context::v2::Context;
using vud::inference::OnnxRuntimeAdapter;
using vud::inference::OnnxRuntimeInferenceSession;

struct Model {
  const char* file;
  std::vector<int64_t> input;
  std::vector<int64_t> output;
};

const Model kModels[] = {
    {"uld_shaped.onnx", {1, 240, 320, 3}, {1, 4420, 6}},
    {"conv_dynamic.onnx", {1, 3, 8, 8}, {1, 4, 8, 8}},
};

std::vector<char> readModel(const char* file) {
  std::ifstream in(std::string(VUD_BENCH_MODELS) + "/" + file, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("no model ") + file);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Context runtimeSettings() {
  Context settings;
  settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  settings["use_cuda"] = false;
  return settings;
}

std::size_t count(const std::vector<int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

std::vector<float> pattern(std::size_t n) {
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>((i * 7919) % 255) / 255.0f;
  return values;
}

void BM_SessionInfer(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  auto model = readModel(m.file);
  Context settings = runtimeSettings();
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  settings["batch_size"] = std::int64_t{1};
  OnnxRuntimeInferenceSession session(settings);
  auto input = pattern(count(m.input));
  std::shared_ptr<unsigned char> out;
  for (auto _ : state) {
    out = session.infer({input.data()});
    benchmark::DoNotOptimize(out.get());
  }
  if (session.getOutputShapes().at(0) != m.output) state.SkipWithError("wrong output shape");
  state.SetLabel(m.file);
}
BENCHMARK(BM_SessionInfer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BareTable(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  auto model = readModel(m.file);
  OnnxRuntimeAdapter* adapter = OnnxRuntimeAdapter::GetInstance(runtimeSettings());
  const OrtApi* api = adapter->GetApi();
  auto check = [api](OrtStatus* status) {
    if (status == nullptr) return;
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    throw std::runtime_error(message);
  };
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  check(api->CreateSessionOptions(&options));
  check(api->SetIntraOpNumThreads(options, 1));
  check(api->SetSessionGraphOptimizationLevel(options, vud::inference::ort::kOptimizeAll));
  check(api->CreateSessionFromArray(adapter->GetEnv(), model.data(), model.size(), options,
                                    &session));
  check(api->CreateCpuMemoryInfo(vud::inference::ort::kArenaAllocator,
                                 vud::inference::ort::kMemTypeDefault, &memory));
  auto input = pattern(count(m.input));
  std::vector<float> output(count(m.output));
  OrtValue* in = nullptr;
  OrtValue* out = nullptr;
  check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4,
                                            m.input.data(), m.input.size(),
                                            vud::inference::ort::kFloat, &in));
  check(api->CreateTensorWithDataAsOrtValue(memory, output.data(), output.size() * 4,
                                            m.output.data(), m.output.size(),
                                            vud::inference::ort::kFloat, &out));
  const char* inName = "x";
  const char* outName = "y";
  for (auto _ : state) {
    check(api->Run(session, nullptr, &inName, &in, 1, &outName, 1, &out));
    benchmark::DoNotOptimize(output.data());
  }
  api->ReleaseValue(in);
  api->ReleaseValue(out);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  state.SetLabel(m.file);

  // The session gives the same bytes.
  Context settings = runtimeSettings();
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  settings["batch_size"] = std::int64_t{1};
  OnnxRuntimeInferenceSession wrapped(settings);
  auto expected = wrapped.infer({input.data()});
  if (std::memcmp(expected.get(), output.data(), output.size() * 4) != 0) {
    state.SkipWithError("the session and the bare table disagree");
  }
}
BENCHMARK(BM_BareTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace inference_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
