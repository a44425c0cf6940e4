// The exported interface over Context trees against the same work done
// directly:
// - 100,000 insert-or-get of a key and a put of a long through the entries,
//   against the same operations on a Context (baseline): the difference is
//   the entries' frame, which allocates nothing of its own (allocations per
//   operation are counted); and the frame alone around a read of a long;
// - an NV21 frame into the image form by VUDContext_createFromFrame, against
//   bare cv::cvtColor (NV21 to BGR, then BGR to RGB) into ready matrices
//   (baseline), and against the one conversion the entry makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "allocation_count.h"
#include "capi/vud_c_api.h"
#include "vud/data/context.h"

namespace {

using vud::data::context::v2::Context;

constexpr int kKeys = 100000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) out.push_back("k" + std::to_string(i));
    return out;
  }();
  return made;
}

void countPerOperation(benchmark::State& state, uint64_t allocations) {
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.counters["allocs/op"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kKeys);
}

void BM_InsertLongs_Entries(benchmark::State& state) {
  const auto& names = keys();
  uint64_t allocations = 0;
  for (auto _ : state) {
    VUDException* eh = nullptr;
    HContext root = VUDContext_create(&eh);
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (int i = 0; i < kKeys; ++i)
      VUDContext_putLong(VUDContext_getOrInsertByKey(root, names[i].c_str(), &eh), i, &eh);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (eh != nullptr || VUDContext_getLength(root, &eh) != kKeys)
      state.SkipWithError("wrong tree");
    VUDContext_destroy(root, &eh);
  }
  countPerOperation(state, allocations);
}
BENCHMARK(BM_InsertLongs_Entries)->Unit(benchmark::kMillisecond);

void BM_InsertLongs_Context(benchmark::State& state) {
  const auto& names = keys();
  uint64_t allocations = 0;
  for (auto _ : state) {
    auto* root = new Context();
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    // What the entries do: a key text from the caller's C string.
    for (int i = 0; i < kKeys; ++i) (*root)[std::string(names[i].c_str())] = static_cast<long>(i);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (root->size() != kKeys) state.SkipWithError("wrong tree");
    delete root;
  }
  countPerOperation(state, allocations);
}
BENCHMARK(BM_InsertLongs_Context)->Unit(benchmark::kMillisecond);

// The frame alone: a read of an inline long through its entry, against the
// same read on the Context.
void BM_GetLong_Entries(benchmark::State& state) {
  VUDException* eh = nullptr;
  HContext value = VUDContext_create(&eh);
  VUDContext_putLong(value, 7, &eh);
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    sum += VUDContext_getLong(value, &eh);
  }
  if (eh != nullptr || sum != 7 * int64_t(state.iterations())) state.SkipWithError("wrong sum");
  VUDContext_destroy(value, &eh);
}
BENCHMARK(BM_GetLong_Entries);

void BM_GetLong_Context(benchmark::State& state) {
  auto* value = new Context(7L);
  int64_t sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    sum += value->get<long>();
  }
  if (sum != 7 * int64_t(state.iterations())) state.SkipWithError("wrong sum");
  delete value;
}
BENCHMARK(BM_GetLong_Context);

cv::Mat nv21Frame(int cols, int rows) {
  cv::Mat m(rows * 3 / 2, cols, CV_8UC1);
  cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::blur(m, m, cv::Size(3, 3));
  return m;
}

// Arguments: columns, rows.
void BM_Nv21ToImage_CreateFromFrame(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat frame = nv21Frame(cols, rows);
  for (auto _ : state) {
    VUDException* eh = nullptr;
    HContext image = VUDContext_createFromFrame(frame.data, cols, rows, 5, 0, &eh);
    if (image == nullptr) state.SkipWithError("no image");
    benchmark::DoNotOptimize(image);
    VUDContext_destroy(image, &eh);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(cols) * rows * 3);

  VUDException* eh = nullptr;
  HContext image = VUDContext_createFromFrame(frame.data, cols, rows, 5, 0, &eh);
  HContext blob = VUDContext_getByKey(VUDContext_getByKey(image, "image", &eh), "blob", &eh);
  cv::Mat bgr, rgb;
  cv::cvtColor(frame, bgr, cv::COLOR_YUV2BGR_NV21);
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (cv::norm(cv::Mat(rows, cols, CV_8UC3, VUDContext_getDataPtr(blob, &eh)), rgb, cv::NORM_INF) !=
      0)
    state.SkipWithError("the image differs from OpenCV's conversion");
  VUDContext_destroy(image, &eh);
}
BENCHMARK(BM_Nv21ToImage_CreateFromFrame)->Args({640, 480})->Args({1920, 1080});

void BM_Nv21ToImage_CvtColor(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat frame = nv21Frame(cols, rows);
  cv::Mat bgr(rows, cols, CV_8UC3);
  cv::Mat rgb(rows, cols, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(frame, bgr, cv::COLOR_YUV2BGR_NV21);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    benchmark::DoNotOptimize(rgb.data);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(cols) * rows * 3);
}
BENCHMARK(BM_Nv21ToImage_CvtColor)->Args({640, 480})->Args({1920, 1080});

// The one conversion the entry makes (the same bytes as the two above), into
// a ready matrix: the rest of the entry's time is the blob and the tree.
void BM_Nv21ToImage_CvtColorOnePass(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat frame = nv21Frame(cols, rows);
  cv::Mat rgb(rows, cols, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_NV21);
    benchmark::DoNotOptimize(rgb.data);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(cols) * rows * 3);
}
BENCHMARK(BM_Nv21ToImage_CvtColorOnePass)->Args({640, 480})->Args({1920, 1080});

}  // namespace

BENCHMARK_MAIN();
