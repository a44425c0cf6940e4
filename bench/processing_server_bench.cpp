// The processing server's cost per item, on the small convolution of the
// inference tests ([n,3,8,8] -> [n,4,8,8]) run by ONNX Runtime:
//   - single-thread mode: submit to a ready future, against a direct infer
//     on the same session (the difference is the server's overhead);
//   - batching mode (packets of 8, a pipe of three pools, 8 submitting
//     threads), against single-thread mode with the same 8 threads.
//
// The models and the runtime come from a test build (ctest sets the same):
//   VUD_TEST_MODELS=build/ci/processing/testing/inference/models
//   VUD_TEST_ORT_LINKS=build/ci/processing/testing/inference/onnxruntime-links
//   VUD_ONNXRUNTIME_DIRS=$VUD_TEST_ORT_LINKS
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vud/inference/processing_server.h"
#include "vud/utils/thread_pool.h"

namespace {

using vud::data::context::v2::Context;

constexpr std::size_t kItemFloats = 3 * 8 * 8;
constexpr std::size_t kOutputFloats = 4 * 8 * 8;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first of the test inputs, for every item.
const std::vector<float>& itemInput() {
  static const std::vector<float> input = [] {
    auto bytes = readFile(environment("VUD_TEST_MODELS") + "/conv_dynamic.input.bin");
    std::vector<float> row(kItemFloats);
    if (bytes.size() >= kItemFloats * sizeof(float)) std::memcpy(row.data(), bytes.data(), kItemFloats * sizeof(float));
    return row;
  }();
  return input;
}

float rowSum(const unsigned char* row) {
  float values[kOutputFloats];
  std::memcpy(values, row, sizeof values);
  float sum = 0;
  for (float v : values) sum += v;
  return sum;
}

// What the first test input's output sums to.
float expectedSum() {
  static const float sum = [] {
    auto bytes = readFile(environment("VUD_TEST_MODELS") + "/conv_dynamic.expected.bin");
    if (bytes.size() < kOutputFloats * sizeof(float)) return -1.0f;
    return rowSum(reinterpret_cast<const unsigned char*>(bytes.data()));
  }();
  return sum;
}

bool matches(float sum) { return sum > expectedSum() - 1e-3f && sum < expectedSum() + 1e-3f; }

Context serverSettings(std::int64_t batch) {
  Context settings;
  settings["model_path"] = environment("VUD_TEST_MODELS") + "/conv_dynamic.onnx";
  settings["ONNXRuntime"]["library_path"] = environment("VUD_TEST_ORT_LINKS");
  settings["key_len"] = std::int64_t{0};
  settings["batch_size"] = batch;
  settings["batch_timeout"] = std::int64_t{1000};
  return settings;
}

bool ready(benchmark::State& state) {
  if (environment("VUD_TEST_MODELS").empty() || environment("VUD_TEST_ORT_LINKS").empty()) {
    state.SkipWithError("set VUD_TEST_MODELS and VUD_TEST_ORT_LINKS (see the file's comment)");
    return false;
  }
  return true;
}

// Hands the shared input row to the server and checks the item's output.
class BenchClient : public vud::inference::Client {
 public:
  void preprocessSingle(Context&, Context&) override {}
  const unsigned char* getProcessedDataPtr(Context&) override {
    return reinterpret_cast<const unsigned char*>(itemInput().data());
  }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& input, Context&,
                         std::int64_t index) override {
    input["ok"] = matches(rowSum(output.get() + static_cast<std::size_t>(index) * kOutputFloats * sizeof(float)));
  }
};

void BM_DirectInfer(benchmark::State& state) {
  if (!ready(state)) return;
  ProcessingServerWrapper server(serverSettings(1), nullptr, nullptr, false, nullptr);
  auto session = server.legacyAccessToInferSession();
  bool ok = false;
  for (auto _ : state) {
    auto output = session->infer({const_cast<float*>(itemInput().data())});
    ok = matches(rowSum(output.get()));
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("wrong output");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectInfer)->Unit(benchmark::kMicrosecond);

void BM_SingleThreadSubmit(benchmark::State& state) {
  if (!ready(state)) return;
  ProcessingServerWrapper server(serverSettings(1), nullptr, nullptr, false, nullptr);
  BenchClient client;
  bool ok = false;
  for (auto _ : state) {
    Context item;
    item["n"] = std::int64_t{1};
    ok = server.submitToProcess(client, std::move(item))->get().get<bool>("ok", false);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("wrong output");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleThreadSubmit)->Unit(benchmark::kMicrosecond);

// 8 threads submit kPerThread items each and wait for all of them.
constexpr int kSubmitters = 8;
constexpr int kPerThread = 64;

void submitFromThreads(benchmark::State& state, ProcessingServerWrapper& server) {
  BenchClient client;
  std::atomic<int> wrong{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
      threads.emplace_back([&] {
        std::vector<std::shared_ptr<std::future<Context>>> futures;
        futures.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) futures.push_back(server.submitToProcess(client, Context()));
        for (auto& future : futures) {
          if (!future->get().get<bool>("ok", false)) ++wrong;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  if (wrong != 0) state.SkipWithError("items with a wrong result");
  state.SetItemsProcessed(state.iterations() * kSubmitters * kPerThread);
}

void BM_SingleThreadMode8Submitters(benchmark::State& state) {
  if (!ready(state)) return;
  ProcessingServerWrapper server(serverSettings(1), nullptr, nullptr, false, nullptr);
  submitFromThreads(state, server);
}
BENCHMARK(BM_SingleThreadMode8Submitters)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: threads per pool, packets per device (one device).
void BM_BatchingMode8Submitters(benchmark::State& state) {
  if (!ready(state)) return;
  const auto threads = static_cast<std::size_t>(state.range(0));
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(threads, threads, threads, 64);
  Context settings = serverSettings(8);
  settings["packets_per_device"] = static_cast<std::int64_t>(state.range(1));
  ProcessingServerWrapper server(settings, pipe, nullptr, false, nullptr);
  submitFromThreads(state, server);
}
BENCHMARK(BM_BatchingMode8Submitters)
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({2, 8})
    ->Args({4, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
