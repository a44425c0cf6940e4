// Loading the networks of a keyed six-part method (METHOD7v6's front and its
// two last networks, seven enciphered files of the reference part set)
// through the part loaders: cold (every network read and deciphered) and warm
// (every load a cache hit), against reading the same files with the
// runtime's loadCNN through a keyed stream.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnn/binaryio.h"
#include "cnn/cache_keep_mechanics.h"
#include "recognizer/method_parts.h"
#include "util/cnn_loader.h"
#include "vud/modules/model_keys.h"

namespace {

using namespace deze::facerec::cnnrimpl;
namespace keys = vud::modules::model_keys;

constexpr MethodId kMethod = MethodId::METHOD7v6;
using Parts = MethodParts<kMethod>;
constexpr int kFiles = 7;

std::string partsDir() { return std::string(VUD_BENCH_ENGINE_MODELS) + "/recognizer"; }

std::vector<std::string> paths() {
  std::vector<std::string> out;
  for (int i = 0; i < kFiles; ++i)
    out.push_back(partsDir() + "/facerec/method7v6/part" + std::to_string(i) + ".enc");
  return out;
}

std::string blockName(int part) {
  return "recognizer_part[" + std::to_string(partCheck(kMethod, part).key_index) + "]";
}

// The blocks of the method's seven files, set once for the whole run: the
// cache keeps a key's address and refuses a cached path under another one.
void loadKeys() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  for (int part = 0; part < kFiles; ++part) {
    std::ifstream in(partsDir() + "/keys/" + blockName(part) + ".key", std::ios::binary);
    keys::Block block;
    if (!in.read(reinterpret_cast<char*>(block.data()), block.size()))
      throw std::runtime_error("no key file of part " + std::to_string(part));
    keys::setBlock(blockName(part), block);
  }
}

struct Loaded {
  crop_by_eyes::CnnRunner front;
  cv::Ptr<deze::facerec::util::CNNLoader> last_nn, last_nn_small;
};

Loaded loadMethod(const vud::cnn::LoadCNNParams& params, const std::vector<std::string>& list) {
  return {Parts::Front::load(params, list), load_nn<Parts::LastNn>(params, list),
          load_nn<Parts::LastNnSmall>(params, list)};
}

void check(const Loaded& loaded, benchmark::State& state) {
  if (loaded.front.output_size().channels != 192 ||
      loaded.last_nn->get().output_size().channels != 1024)
    state.SkipWithError("wrong networks");
}

void BM_PartLoadersCold(benchmark::State& state) {
  loadKeys();
  vud::utils::CacheKeepMechanics::disableCacheKeep();
  const vud::cnn::LoadCNNParams params;
  const std::vector<std::string> list = paths();
  for (auto _ : state) {
    // Nothing holds the networks between iterations: each load reads them.
    Loaded loaded = loadMethod(params, list);
    benchmark::DoNotOptimize(loaded.front.cnns.data());
  }
  check(loadMethod(params, list), state);
}
BENCHMARK(BM_PartLoadersCold)->Unit(benchmark::kMicrosecond);

void BM_PartLoadersWarm(benchmark::State& state) {
  loadKeys();
  const vud::cnn::LoadCNNParams params;
  const std::vector<std::string> list = paths();
  const Loaded held = loadMethod(params, list);
  for (auto _ : state) {
    Loaded loaded = loadMethod(params, list);
    benchmark::DoNotOptimize(loaded.front.cnns.data());
  }
  check(held, state);
}
BENCHMARK(BM_PartLoadersWarm)->Unit(benchmark::kMicrosecond);

void BM_LoadCnnKeyedStream(benchmark::State& state) {
  loadKeys();
  const vud::cnn::LoadCNNParams params;
  const std::vector<std::string> list = paths();
  uint64_t channels = 0;
  for (auto _ : state) {
    channels = 0;
    for (int part = 0; part < kFiles; ++part) {
      std::ifstream file(list[part], std::ios::binary);
      vud::utils::binaryio::bifstream stream(file, keys::kBlockSize,
                                             keys::findBlock(blockName(part)));
      const cv::Ptr<vud::cnn::Module> network = vud::cnn::loadCNN(stream, params);
      channels += network->output_size().channels;
    }
  }
  // Five fronts of 32, 1024 and 32.
  if (channels != 5 * 32 + 1024 + 32) state.SkipWithError("wrong networks");
}
BENCHMARK(BM_LoadCnnKeyedStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
