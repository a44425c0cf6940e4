// Copying and dropping the client wrapper's handles, as the face pipeline
// does when it passes samples and templates between threads: each iteration
// copies and releases a handle to each of 64 shared engine samples, on 1
// and on 8 threads at once (all threads on the same objects, so on the same
// counts), against std::shared_ptr copies of the same objects.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "deze/raw_sample.h"

namespace handle_bench {

constexpr int kObjects = 64;

std::atomic<int> released{0};

void countRelease(void* /*object*/) { ++released; }

// A stand-in engine object per sample; the engine's release only counts.
int engineObjects[kObjects];

std::vector<deze::light_shared_ptr<deze::RawSample>> lightHandles;
std::vector<std::shared_ptr<deze::light_shared_ptr<deze::RawSample>>> sharedHandles;

void BM_LightSharedPtrCopy(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto table = deze::light_shared_ptr<deze::import::DllHandle>::make();
    table->apiObject_destructor = &countRelease;
    released = 0;
    for (int& object : engineObjects) {
      lightHandles.push_back(deze::light_shared_ptr<deze::RawSample>::make(table, &object));
    }
  }
  for (auto _ : state) {
    for (const auto& handle : lightHandles) {
      deze::light_shared_ptr<deze::RawSample> copy = handle;
      benchmark::DoNotOptimize(copy.get());
    }
  }
  if (state.thread_index() == 0) {
    lightHandles.clear();
    if (released != kObjects) state.SkipWithError("each engine object released once");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LightSharedPtrCopy)->Threads(1)->Threads(8)->UseRealTime();

// The same objects behind std::shared_ptr: a copy and a release each.
void BM_StdSharedPtrCopy(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto table = deze::light_shared_ptr<deze::import::DllHandle>::make();
    table->apiObject_destructor = &countRelease;
    released = 0;
    for (int& object : engineObjects) {
      sharedHandles.push_back(std::make_shared<deze::light_shared_ptr<deze::RawSample>>(
          deze::light_shared_ptr<deze::RawSample>::make(table, &object)));
    }
  }
  for (auto _ : state) {
    for (const auto& handle : sharedHandles) {
      std::shared_ptr<deze::light_shared_ptr<deze::RawSample>> copy = handle;
      benchmark::DoNotOptimize(copy.get());
    }
  }
  if (state.thread_index() == 0) {
    for (const auto& handle : sharedHandles) {
      if (handle.use_count() != 1) state.SkipWithError("a copy was not released");
    }
    sharedHandles.clear();
    if (released != kObjects) state.SkipWithError("each engine object released once");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_StdSharedPtrCopy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace handle_bench

BENCHMARK_MAIN();
