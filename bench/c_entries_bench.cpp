// The engine's C interface: a sample getter, a callback record's slot read
// and a template index's size through a filled entry table (table slot,
// entry, implementation function, the object's operation) against the
// operation called on the object (baseline), the last two with their heap
// allocations per call; and the YUV-to-BGRA entry of a 1920 x 1080 NV21
// frame into the caller's buffer against cv::cvtColor into a preallocated
// matrix (baseline).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "allocation_count.h"
#include "api/struct_storage.h"
#include "api/template.h"
#include "deze/dll_handle.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"

namespace {

using deze::facerec::apiException;
using deze::facerec::apiObject;
using deze::facerec::RawSample;
using deze::facerec::RawSampleImpl;
using deze::facerec::StructStorage;
using deze::facerec::TemplatesIndex;
using Access = deze::facerec::RawSampleTestAccess;

RawSample& sample() {
  static RawSample s = [] {
    RawSample r;
    Access::image(r) =
        imaget::ImageT::makeFromMat(cv::Mat(480, 640, CV_8UC3, cv::Scalar(9)), false, true);
    Access::rrect(r) = cv::RotatedRect({320.5f, 245.25f}, {101, 130}, 12);
    Access::id(r) = 42;
    return r;
  }();
  return s;
}

deze::import::DllHandle& table() {
  static auto t = [] {
    auto made = deze::light_shared_ptr<deze::import::DllHandle>::make();
    deze::import::fillEntryTable(*made);
    return made;
  }();
  return *t;
}

void BM_GetIdThroughTable(benchmark::State& state) {
  auto& t = table();
  void* h = static_cast<apiObject*>(&sample());
  void* e = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(t.RawSample_getID(h, &e));
}
BENCHMARK(BM_GetIdThroughTable);

void BM_GetIdVirtual(benchmark::State& state) {
  const RawSampleImpl* s = &sample();
  benchmark::DoNotOptimize(s);
  apiException* e = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(s->getID(&e));
}
BENCHMARK(BM_GetIdVirtual);

void BM_GetRectangleThroughTable(benchmark::State& state) {
  auto& t = table();
  void* h = static_cast<apiObject*>(&sample());
  void* e = nullptr;
  int x = 0, y = 0, w = 0, hh = 0;
  for (auto _ : state) {
    t.RawSample_getRectangle(h, &x, &y, &w, &hh, &e);
    benchmark::DoNotOptimize(x + y + w + hh);
  }
}
BENCHMARK(BM_GetRectangleThroughTable);

void BM_GetRectangleVirtual(benchmark::State& state) {
  const RawSampleImpl* s = &sample();
  benchmark::DoNotOptimize(s);
  apiException* e = nullptr;
  int x = 0, y = 0, w = 0, hh = 0;
  for (auto _ : state) {
    s->getRectangle(x, y, w, hh, &e);
    benchmark::DoNotOptimize(x + y + w + hh);
  }
}
BENCHMARK(BM_GetRectangleVirtual);

// Heap allocations per iteration of the timed loop.
template <typename Loop>
void countAllocations(benchmark::State& state, Loop&& loop) {
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  loop();
  state.counters["allocs/call"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
      static_cast<double>(state.iterations());
}

const StructStorage& record() {
  static const StructStorage r = [] {
    StructStorage::Slots slots{};
    slots[46].integer = 46;
    return StructStorage(slots);
  }();
  return r;
}

void BM_RecordGetInt64ThroughTable(benchmark::State& state) {
  auto& t = table();
  const void* h = static_cast<const apiObject*>(&record());
  void* e = nullptr;
  int64_t sum = 0;
  countAllocations(state, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(sum += t.StructStorage_get_int64(h, 46, &e));
  });
  if (e != nullptr || sum != 46 * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("wrong slot");
}
BENCHMARK(BM_RecordGetInt64ThroughTable);

void BM_RecordGetInt64Direct(benchmark::State& state) {
  const StructStorage* r = &record();
  benchmark::DoNotOptimize(r);
  int64_t sum = 0;
  countAllocations(state, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(sum += r->getInt64(46));
  });
  if (sum != 46 * static_cast<int64_t>(state.iterations())) state.SkipWithError("wrong slot");
}
BENCHMARK(BM_RecordGetInt64Direct);

// An index of 1000 templates that answers its size only.
class SizedIndex : public TemplatesIndex {
 public:
  SizedIndex() : TemplatesIndex("bench", 1, false, 1000) {}
  using TemplatesIndex::size;

 private:
  std::string getMethodName() const override { return "bench"; }
  int64_t size() const override { return 1000; }
  deze::facerec::Template* at(uint64_t) const override { return nullptr; }
  void reserveSearchMemory(int64_t) const override {}
};

void BM_IndexSizeThroughTable(benchmark::State& state) {
  auto& t = table();
  SizedIndex index;
  void* h = static_cast<apiObject*>(&index);
  void* e = nullptr;
  int64_t sum = 0;
  countAllocations(state, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(sum += t.TemplatesIndex_size(h, &e));
  });
  if (e != nullptr || sum != 1000 * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("wrong size");
}
BENCHMARK(BM_IndexSizeThroughTable);

void BM_IndexSizeDirect(benchmark::State& state) {
  SizedIndex index;
  const TemplatesIndex* i = &index;
  benchmark::DoNotOptimize(i);
  apiException* e = nullptr;
  int64_t sum = 0;
  countAllocations(state, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(sum += i->size(&e));
  });
  if (e != nullptr || sum != 1000 * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("wrong size");
}
BENCHMARK(BM_IndexSizeDirect);

std::vector<unsigned char> frame() {
  std::vector<unsigned char> nv21(1920 * 1080 * 3 / 2);
  for (size_t i = 0; i < nv21.size(); ++i) nv21[i] = static_cast<unsigned char>(i * 7 + i / 1920);
  return nv21;
}

void BM_ConvertYUV2ARGBEntry(benchmark::State& state) {
  auto& t = table();
  const auto nv21 = frame();
  std::vector<unsigned char> out(1920 * 1080 * 4);
  void* e = nullptr;
  for (auto _ : state) {
    t.RawImage_convertYUV2ARGB(nv21.data(), 1920, 1080, 3, 0, -1, -1, -1, -1, 0, out.data(), &e);
    benchmark::DoNotOptimize(out.data());
  }
  if (e) state.SkipWithError("conversion failed");
}
BENCHMARK(BM_ConvertYUV2ARGBEntry)->Unit(benchmark::kMillisecond);

void BM_ConvertYUV2BGRAOpenCV(benchmark::State& state) {
  auto nv21 = frame();
  const cv::Mat source(1080 * 3 / 2, 1920, CV_8UC1, nv21.data());
  cv::Mat out(1080, 1920, CV_8UC4);
  for (auto _ : state) {
    cv::cvtColor(source, out, cv::COLOR_YUV2BGRA_NV21);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_ConvertYUV2BGRAOpenCV)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
