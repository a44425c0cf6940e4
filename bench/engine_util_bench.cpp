// The engine's thread pool: one hand-out of empty jobs to 4 threads against
// making and joining 4 threads per call and against the processing library's
// pool. The network loader: making and dropping a loader that hits a cache
// of 50 networks against a std::map lookup of shared pointers under a mutex.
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

#include "util/cnn_loader.h"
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

}  // namespace

BENCHMARK_MAIN();
