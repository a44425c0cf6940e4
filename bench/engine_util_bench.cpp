// The engine's thread pool: one hand-out of empty jobs to 4 threads against
// making and joining 4 threads per call and against the processing library's
// pool. The network loader: making and dropping a loader that hits a cache
// of 50 networks against a std::map lookup of shared pointers under a mutex.
// The configuration reader: a number read through OverriddenConfig with 0,
// 10 and 100 overridden values of other names (all scanned before the file
// answers) against reading it from the cv::FileStorage directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "util/cnn_loader.h"
#include "util/overridden_config.h"
#include "util/parallel_worker.h"
#include "vud/utils/parallel_worker.h"

namespace {

constexpr int kThreads = 4;
constexpr int kEntries = 50;

std::vector<std::function<void()>> emptyJobs() {
  return std::vector<std::function<void()>>(kThreads, [] { benchmark::ClobberMemory(); });
}

void BM_EnginePoolWork(benchmark::State& state) {
  deze::facerec::util::ParallelWorker pool(kThreads);
  const auto jobs = emptyJobs();
  for (auto _ : state) pool.work(jobs);
}
BENCHMARK(BM_EnginePoolWork)->UseRealTime();

void BM_ThreadsPerCall(benchmark::State& state) {
  const auto jobs = emptyJobs();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const auto& job : jobs) threads.emplace_back(job);
    for (auto& thread : threads) thread.join();
  }
}
BENCHMARK(BM_ThreadsPerCall)->UseRealTime();

void BM_ProcessingPoolWork(benchmark::State& state) {
  vud::utils::parallel_worker::ParallelWorker pool(kThreads);
  const auto jobs = emptyJobs();
  for (auto _ : state) pool.work(jobs);
}
BENCHMARK(BM_ProcessingPoolWork)->UseRealTime();

// 50 copies of a small network under their own paths, each held by one
// loader so that every lookup is a hit.
class CachedNetworks {
 public:
  CachedNetworks() {
    std::string pattern = (std::filesystem::temp_directory_path() / "util-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    _dir = pattern;
    params.no_advanced_multithreading = true;
    for (int i = 0; i < kEntries; ++i) {
      paths.push_back((_dir / ("net" + std::to_string(i) + ".model")).string());
      std::filesystem::copy_file(std::string(VUD_BENCH_ENGINE_MODELS) + "/util/plain.model",
                                 paths.back());
      holders.push_back(std::make_unique<deze::facerec::util::CNNLoader>(paths.back(), params, 0,
                                                                          nullptr));
    }
  }
  ~CachedNetworks() { std::filesystem::remove_all(_dir); }

  vud::cnn::LoadCNNParams params;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<deze::facerec::util::CNNLoader>> holders;

 private:
  std::filesystem::path _dir;
};

CachedNetworks& networks() {
  static CachedNetworks instance;
  return instance;
}

// Arg: the entry looked up (0 is the first one the walk reaches).
void BM_LoaderCacheHit(benchmark::State& state) {
  CachedNetworks& cached = networks();
  const std::string& path = cached.paths[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    deze::facerec::util::CNNLoader loader(path, cached.params, 0, nullptr);
    benchmark::DoNotOptimize(&loader.get());
  }
}
BENCHMARK(BM_LoaderCacheHit)->Arg(0)->Arg(kEntries / 2)->Arg(kEntries - 1);

void BM_LockedMapHit(benchmark::State& state) {
  CachedNetworks& cached = networks();
  std::map<std::string, std::shared_ptr<vud::cnn::Module>> map;
  for (size_t i = 0; i < cached.paths.size(); ++i)
    map.emplace(cached.paths[i],
                std::shared_ptr<vud::cnn::Module>(&cached.holders[i]->get(), [](vud::cnn::Module*) {}));
  std::mutex mutex;
  const std::string& path = cached.paths[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    std::shared_ptr<vud::cnn::Module> share;
    {
      std::lock_guard<std::mutex> lock(mutex);
      share = map.find(path)->second;
    }
    benchmark::DoNotOptimize(share.get());
  }
}
BENCHMARK(BM_LockedMapHit)->Arg(0)->Arg(kEntries / 2)->Arg(kEntries - 1);

// A capturer-sized file: a dozen keys, the one read among them.
const cv::FileStorage& configFile() {
  static const cv::FileStorage file(
      "%YAML:1.0\ncapturer_impl_name: manual_capturer\nmin_size: 60\nmax_size: 1000\n"
      "min_neighbors: 3\nscale_factor: 1.2\nlbf_threshold: 0.995\nconfidence_threshold: 0.7\n"
      "iou_threshold: 0.2\nversion: 1\nuse_cuda: 0\nmodification: uld\nfitter_type: fda\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  return file;
}

void BM_OverriddenGetDouble(benchmark::State& state) {
  std::vector<std::string> names;
  std::vector<double> values;
  for (int i = 0; i < state.range(0); ++i) {
    names.push_back("overridden_parameter_" + std::to_string(i));
    values.push_back(i);
  }
  std::vector<const char*> keys;
  for (const std::string& name : names) keys.push_back(name.c_str());
  const deze::facerec::OverriddenConfig config(configFile(), static_cast<int>(keys.size()),
                                               keys.data(), values.data());
  const std::string key = "confidence_threshold";
  double read = 0;
  for (auto _ : state) {
    read = config.getDouble(key);
    benchmark::DoNotOptimize(read);
  }
  if (read != 0.7) state.SkipWithError("wrong value read");
}
BENCHMARK(BM_OverriddenGetDouble)->Arg(0)->Arg(10)->Arg(100);

void BM_FileStorageReadBaseline(benchmark::State& state) {
  const cv::FileStorage& file = configFile();
  const std::string key = "confidence_threshold";
  double read = 0;
  for (auto _ : state) {
    read = static_cast<double>(file[key]);
    benchmark::DoNotOptimize(read);
  }
  if (read != 0.7) state.SkipWithError("wrong value read");
}
BENCHMARK(BM_FileStorageReadBaseline);

}  // namespace

BENCHMARK_MAIN();
