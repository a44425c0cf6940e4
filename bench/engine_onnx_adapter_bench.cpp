// An AdapterONNX forward pass on the ULD 320 × 240 network against the
// baseline: the same model run through the bare C function table with its
// input and output tensors made once. The difference is the adapter's own
// cost per call (staging copy, lock, output value and its copy). One
// runtime thread on both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnn/adapter_onnx.h"
#include "cnn/module.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace engine_onnx_adapter_bench {

using Bytes = std::vector<unsigned char>;

const std::string kModel = std::string(VUD_BENCH_ULD_MODELS) + "/uld_320x240.onnx";

Bytes readModel() {
  std::ifstream in(kModel, std::ios::binary);
  if (!in) throw std::runtime_error("no model " + kModel);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lowest byte first, whatever the machine's own order: 240 is written as F0 00 00 00.
void put(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// One size record: a fixed tag, the number of sizes, which is 3, then the sizes themselves.
void putSizes(Bytes& out, uint32_t a, uint32_t b, uint32_t c) {
  put(out, 0x2F804150u);
  put(out, 3);
  put(out, a);
  put(out, b);
  put(out, c);
}

// A repeatable input without a random generator. The remainders 0..254 map to -1..0.984; i = 1
// gives 7919 % 255 = 14, hence 14 / 128 - 1 = -0.89.
std::vector<float> pattern(size_t n) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>((i * 7919) % 255) / 128.0f - 1.0f;
  return values;
}

vud::cnn::LoadCNNParams params() {
  vud::cnn::LoadCNNParams p;
  p.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  p.num_threads = 1;
  return p;
}

void BM_AdapterForward(benchmark::State& state) {
  const Bytes model = readModel();
  Bytes file;
  // Wraps the plain model in the container that loadCNN reads: a tag, the input sizes 3, 240, 320,
  // the output sizes 6, 1, 4420, the model's length in bytes, then the model. The order of these
  // writes is the file format.
  put(file, 0xD018D278u);
  putSizes(file, 3, 240, 320);
  putSizes(file, 6, 1, 4420);
  put(file, static_cast<uint32_t>(model.size()));
  file.insert(file.end(), model.begin(), model.end());
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/engine_onnx_adapter_bench.model";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before loadCNN opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const cv::Ptr<vud::cnn::Module> net = vud::cnn::loadCNN(path, params());
  // The file is needed only for loading, so it is gone before the timing starts.
  std::remove(path.c_str());
  vud::cnn::FloatsAllocator allocator;
  vud::cnn::Data input;
  // Filled once, outside the loop; the same input and output objects serve all passes, so their
  // setup does not count.
  input.resize({3, 240, 320}, &allocator);
  const auto values = pattern(3 * 240 * 320);
  std::memcpy(input.ptr(), values.data(), values.size() * sizeof(float));
  vud::cnn::Data output;
  for (auto _ : state) {
    net->forward(input, output, &allocator);
    benchmark::DoNotOptimize(output.ptr());
  }
}
BENCHMARK(BM_AdapterForward)->Unit(benchmark::kMicrosecond);

void BM_BareTable(benchmark::State& state) {
  const Bytes model = readModel();
  vud::data::context::v2::Context settings;
  settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  settings["use_cuda"] = false;
  auto* adapter = vud::inference::OnnxRuntimeAdapter::GetInstance(settings);
  const OrtApi* api = adapter->GetApi();
  // A null status means success. The message text belongs to the status, so it is copied into a
  // string before the status is released.
  auto check = [api](OrtStatus* status) {
    if (status == nullptr) return;
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    throw std::runtime_error(message);
  };
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtAllocator* allocator = nullptr;
  check(api->CreateSessionOptions(&options));
  check(api->SetIntraOpNumThreads(options, 1));
  check(api->SetSessionGraphOptimizationLevel(options, vud::inference::ort::kOptimizeAll));
  check(api->CreateSessionFromArray(adapter->GetEnv(), model.data(), model.size(), options,
                                    &session));
  check(api->CreateCpuMemoryInfo(vud::inference::ort::kArenaAllocator,
                                 vud::inference::ort::kMemTypeDefault, &memory));
  check(api->GetAllocatorWithDefaultOptions(&allocator));
  char* inName = nullptr;
  char* outName = nullptr;
  // The runtime allocates both names with this allocator, so they go back through AllocatorFree on
  // the same one after the loop, not through free or delete.
  check(api->SessionGetInputName(session, 0, allocator, &inName));
  check(api->SessionGetOutputName(session, 0, allocator, &outName));
  // The graph's own shapes, with a batch size in front and channels last. The value counts match
  // the adapter's sizes: 230,400 in and 26,520 out.
  const std::vector<int64_t> inShape = {1, 240, 320, 3};
  const std::vector<int64_t> outShape = {1, 4420, 6};
  auto input = pattern(3 * 240 * 320);
  std::vector<float> output(6 * 4420);
  OrtValue* in = nullptr;
  OrtValue* out = nullptr;
  // The tensor wraps the vector's memory without a copy, so the vector must neither be resized nor
  // die before ReleaseValue. The length is in bytes, hence the 4 per float.
  check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4, inShape.data(),
                                            inShape.size(), vud::inference::ort::kFloat, &in));
  check(api->CreateTensorWithDataAsOrtValue(memory, output.data(), output.size() * 4,
                                            outShape.data(), outShape.size(),
                                            vud::inference::ort::kFloat, &out));
  for (auto _ : state) {
    // Since `out` already holds a tensor, Run writes straight into `output` and makes no new
    // value. That leaves the bare cost of the model as the baseline.
    check(api->Run(session, nullptr, &inName, &in, 1, &outName, 1, &out));
    benchmark::DoNotOptimize(output.data());
  }
  // The tensors are released first, while the vectors they point into still exist.
  api->ReleaseValue(in);
  api->ReleaseValue(out);
  check(api->AllocatorFree(allocator, inName));
  check(api->AllocatorFree(allocator, outName));
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
}
BENCHMARK(BM_BareTable)->Unit(benchmark::kMicrosecond);

}  // namespace engine_onnx_adapter_bench

// Written out in place of BENCHMARK_MAIN so that the library folder is in the environment before
// any benchmark runs. The final 1 replaces a value inherited from the shell.
int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
