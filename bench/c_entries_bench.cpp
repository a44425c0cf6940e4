// The engine's C interface: a sample getter through a filled entry table
// (table slot, entry, implementation function, virtual call) against the
// virtual call on the sample (baseline); and the YUV-to-BGRA entry of a
// 1920 x 1080 NV21 frame into the caller's buffer against cv::cvtColor into
// a preallocated matrix (baseline).
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "deze/dll_handle.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"

namespace {

using deze::facerec::apiException;
using deze::facerec::apiObject;
using deze::facerec::RawSample;
using deze::facerec::RawSampleImpl;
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
