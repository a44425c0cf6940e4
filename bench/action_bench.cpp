// Action recognition's per-frame work.
//
// History: the skeleton container's put and get for one frame of N tracked
// persons (a window due for every person at every frame), against a deep
// copy of the frame's objects, the least any stage that keeps them pays.
//
// Heat-map volume: the classifier's 17 x 24 planes of 64 x 64 for one
// window, each Gaussian written within its 3-sigma box into a zero-filled
// volume, against writing the same Gaussians over whole planes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/action/har_container.h"
#include "vud/modules/action/har_posec3d_module.h"

namespace {

using vud::data::context::v2::Context;
using vud::modules::kBodyKeypoints;

Context frameOf(int persons) {
  Context frame;
  frame["camera_frame_data"]["frame_index"] = uint64_t{0};
  frame["image"]["shape"] = Context{Context(720L), Context(1280L), Context(3L)};
  Context& objects = frame["objects"];
  objects = Context({});
  for (int p = 0; p < persons; ++p) {
    const double x = 0.1 + 0.8 * p / (persons + 1);
    Context o;
    o["id"] = static_cast<std::int64_t>(p + 1);
    o["class"] = std::string("body");
    o["bbox"] = Context{x - 0.01, 0.2, x + 0.01, 0.8};
    for (const auto& [name, index] : vud::modules::LABEL_MAP()) {
      o["keypoints"][name]["proj"] = Context{Context(x + 0.001 * index), Context(0.3 + 0.02 * index)};
      o["keypoints"][name]["confidence"] = 0.8;
    }
    objects.push_back(std::move(o));
  }
  return frame;
}

void BM_HistoryPutAndGet(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Context frame = frameOf(persons);
  vud::modules::HarContainer container(24, 2.3, 0.7, 0.3, 0.0, "linear");
  std::uint64_t t = 0;
  std::size_t windows = 0;
  for (auto _ : state) {
    t += 40;
    frame["timestamp_millisec"] = t;
    container.put(frame);
    Context out = container.get();
    if (const Context* list = out.findMember("persons")) windows += list->size();
    benchmark::DoNotOptimize(out);
  }
  // From the second frame on, every person has a window at every frame.
  if (state.iterations() > 1 && windows != static_cast<std::size_t>(persons) * (state.iterations() - 1))
    state.SkipWithError("a window was missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryPutAndGet)->Arg(1)->Arg(10)->Arg(50);

void BM_HistoryBaselineCopyObjects(benchmark::State& state) {
  const Context frame = frameOf(static_cast<int>(state.range(0)));
  std::size_t copied = 0;
  for (auto _ : state) {
    Context objects = frame.at("objects");
    copied += objects.size();
    benchmark::DoNotOptimize(objects);
  }
  if (copied != static_cast<std::size_t>(state.range(0) * state.iterations()))
    state.SkipWithError("lost objects");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryBaselineCopyObjects)->Arg(1)->Arg(10)->Arg(50);

constexpr int kFrames = 24;
constexpr int kSide = 64;
constexpr std::size_t kVolume = std::size_t{kBodyKeypoints} * kFrames * kSide * kSide;

vud::modules::SkeletonWindow windowOf() {
  vud::modules::SkeletonWindow frames(kFrames, vud::modules::Skeleton(kBodyKeypoints));
  for (int t = 0; t < kFrames; ++t)
    for (int k = 0; k < kBodyKeypoints; ++k)
      frames[t][k] = {8.3 + 2.7 * k + 0.1 * t, 5.6 + 3.1 * k, k == 3 ? 0.0 : 0.9};
  return frames;
}

double sumOf(const float* volume) {
  double sum = 0;
  for (std::size_t i = 0; i < kVolume; ++i) sum += volume[i];
  return sum;
}

using Volume = std::unique_ptr<float, void (*)(void*)>;

Volume zeroVolume() {
  auto* memory = static_cast<float*>(std::calloc(kVolume, sizeof(float)));
  if (memory == nullptr) throw std::bad_alloc();
  return Volume(memory, std::free);
}

void BM_HeatMapVolume(benchmark::State& state) {
  const vud::modules::SkeletonWindow frames = windowOf();
  Volume volume = zeroVolume();
  for (auto _ : state) {
    volume = zeroVolume();
    vud::modules::draw_heatmap_volume(frames, kFrames, kSide, kSide, 0.6F, 0.0001F, volume.get());
    benchmark::DoNotOptimize(volume.get());
  }
  state.counters["sum"] = sumOf(volume.get());
}
BENCHMARK(BM_HeatMapVolume);

void BM_HeatMapVolumeBaselineWholePlanes(benchmark::State& state) {
  const vud::modules::SkeletonWindow frames = windowOf();
  const double sigma = 0.6F;
  Volume volume = zeroVolume();
  for (auto _ : state) {
    volume = zeroVolume();
    for (int k = 0; k < kBodyKeypoints; ++k) {
      for (int t = 0; t < kFrames; ++t) {
        const auto [x, y, c] = frames[t][k];
        if (c < 0.0001F) continue;
        float* plane = volume.get() + (std::size_t{static_cast<std::size_t>(k)} * kFrames + t) * kSide * kSide;
        for (int r = 0; r < kSide; ++r)
          for (int col = 0; col < kSide; ++col)
            plane[r * kSide + col] = static_cast<float>(
                std::exp(-((col - x) * (col - x) + (r - y) * (r - y)) * 0.5 / (sigma * sigma)) * c);
      }
    }
    benchmark::DoNotOptimize(volume.get());
  }
  state.counters["sum"] = sumOf(volume.get());
}
BENCHMARK(BM_HeatMapVolumeBaselineWholePlanes);

}  // namespace

BENCHMARK_MAIN();
