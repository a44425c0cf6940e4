// The recognition methods' template records and construction. Saving and
// loading one template of METHOD9v1000 (280 bytes) and METHOD6v5 (4232
// bytes) through the engine's C-function streams, against a memcpy of the
// same record into and out of a prepared buffer. Constructing METHOD9v1000
// with processing over the reference part set: cold (every network read and
// deciphered), warm (an object alive, so every load is a cache hit) and cold
// with less memory (no fast convolution kernels).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "api/functional_streams.h"
#include "cnn/adapter_onnx.h"
#include "cnn/cache_keep_mechanics.h"
#include "recognizer/cnn_recognizer.h"
#include "util/overridden_config.h"
#include "vud/modules/model_keys.h"

namespace {

using namespace deze::facerec;
using namespace deze::facerec::cnnrimpl;
namespace keys = vud::modules::model_keys;

const std::string kRoc = "<roc>0 0 0.5 1 100 0.5 0.75 0.5 200 1 1 0</roc>\n";

// A method object from a configuration in memory; `sdk_dir` is empty for
// matching only.
template <typename Method>
std::unique_ptr<Method> make(const std::string& keys, const std::string& sdk_dir,
                             Recognizer::Flags flags) {
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + kRoc + keys + "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const OverriddenConfig config(file, 0, nullptr, nullptr);
  return std::make_unique<Method>(config, sdk_dir, flags);
}

struct Buffer {
  std::vector<char> bytes;
  std::size_t at = 0;
  static void write(void* context, const void* data, size_t size) {
    auto& buffer = *static_cast<Buffer*>(context);
    std::memcpy(buffer.bytes.data() + buffer.at, data, size);
    buffer.at += size;
  }
  static void read(void* context, void* data, size_t size) {
    auto& buffer = *static_cast<Buffer*>(context);
    std::memcpy(data, buffer.bytes.data() + buffer.at, size);
    buffer.at += size;
  }
};

template <typename Method>
std::string record() {
  using T = typename Method::Template;
  std::string bytes(8 + T::LARGE_BYTES + T::SMALL_BYTES, '\x11');
  const uint32_t begin = T::BEGIN_LABEL;
  const uint32_t end = T::END_LABEL;
  std::memcpy(&bytes[0], &begin, 4);
  std::memcpy(&bytes[bytes.size() - 4], &end, 4);
  return bytes;
}

// One save of a loaded template and one load of the saved bytes.
template <typename Method>
void BM_SaveAndLoad(benchmark::State& state) {
  const auto method = make<Method>("", "", {false, true, false, false});
  const std::string bytes = record<Method>();
  Buffer buffer{std::vector<char>(bytes.begin(), bytes.end())};
  FunctionalWrapIStream in(&buffer, &Buffer::read);
  FunctionalWrapOStream out(&buffer, &Buffer::write);
  std::unique_ptr<TemplateImpl> made(method->loadTemplate(in));
  apiException* e = nullptr;
  for (auto _ : state) {
    buffer.at = 0;
    Method::Template::cast(*made).save(out, &e);
    buffer.at = 0;
    made.reset(method->loadTemplate(in));
  }
  if (e != nullptr) state.SkipWithError("a save failed");
  if (std::string(buffer.bytes.begin(), buffer.bytes.end()) != bytes)
    state.SkipWithError("the record changed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * bytes.size()));
}

// The baseline: the same bytes copied out and back.
template <typename Method>
void BM_MemcpyRecord(benchmark::State& state) {
  const std::string bytes = record<Method>();
  std::vector<char> slot(bytes.begin(), bytes.end());
  std::vector<char> buffer(bytes.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), slot.data(), buffer.size());
    benchmark::ClobberMemory();
    std::memcpy(slot.data(), buffer.data(), slot.size());
    benchmark::ClobberMemory();
  }
  if (std::string(slot.begin(), slot.end()) != bytes) state.SkipWithError("the record changed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * bytes.size()));
}

using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
using SixFive = MethodRecognizer<MethodId::METHOD6v5>;
BENCHMARK_TEMPLATE(BM_SaveAndLoad, Nine);
BENCHMARK_TEMPLATE(BM_MemcpyRecord, Nine);
BENCHMARK_TEMPLATE(BM_SaveAndLoad, SixFive);
BENCHMARK_TEMPLATE(BM_MemcpyRecord, SixFive);

std::string models() { return VUD_BENCH_ENGINE_MODELS; }

void setBlock(const std::string& name, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  keys::Block block;
  if (!in.read(reinterpret_cast<char*>(block.data()), block.size()))
    throw std::runtime_error("no key file " + file);
  keys::setBlock(name, block);
}

// ONNX Runtime for the FDA fitter, and the fitter's and the method's
// blocks, set once for the whole run: the cache keeps a key's address.
void loadKeys() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  vud::cnn::AdapterONNX::setONNXDllPath(std::string(VUD_BENCH_ORT_LINKS) + "/libonnxruntime.so");
  setBlock("landmark_fitter[0]", models() + "/fitters/landmark_fitter[0].key");
  for (int part = 1; part <= 3; ++part) {
    const std::string block = "recognizer_part[" +
                              std::to_string(partCheck(MethodId::METHOD9v1000, part).key_index) +
                              "]";
    setBlock(block, models() + "/recognizer/keys/" + block + ".key");
  }
}

std::string nineParts() {
  std::string keys;
  for (int part = 0; part <= 3; ++part) {
    const std::string key = "part" + std::to_string(part);
    keys +=
        "<" + key + ">facerec/method9v1000/part" + std::to_string(part) + ".enc</" + key + ">\n";
  }
  return keys;
}

void constructNine(benchmark::State& state, Recognizer::Flags flags, bool warm) {
  loadKeys();
  vud::utils::CacheKeepMechanics::disableCacheKeep();
  const std::string root = models() + "/recognizer/";
  const std::string keys = nineParts();
  const auto holder = warm ? make<Nine>(keys, root, flags) : nullptr;
  for (auto _ : state) {
    const auto made = make<Nine>(keys, root, flags);
    if (made->lastNn().empty()) state.SkipWithError("no network");
  }
}

void BM_ConstructNineCold(benchmark::State& state) {
  constructNine(state, {true, true, false, false}, false);
}
void BM_ConstructNineWarm(benchmark::State& state) {
  constructNine(state, {true, true, false, false}, true);
}
void BM_ConstructNineLessMemory(benchmark::State& state) {
  constructNine(state, {true, true, false, true}, false);
}
BENCHMARK(BM_ConstructNineCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructNineWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstructNineLessMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
