// The recognition methods' distance of two templates (VerifyMatchFreeImpl:
// both kind checks and the kernel) for a four-bit 512 method and a float
// 1024 method, against the plain loops they replace (the scalar four-bit
// loop, an unfused float loop) and against memcpy of the bytes they read.
// Counters: pairs (items) and feature bytes read per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "recognizer/cnn_recognizer.h"
#include "vud/utils/int4_distance.h"

namespace verify_match_bench {

using deze::facerec::cnnrimpl::MethodId;
using deze::facerec::cnnrimpl::MethodRecognizer;
using Int4Method = MethodRecognizer<MethodId::METHOD9v1000>;
using FloatMethod = MethodRecognizer<MethodId::METHOD6v5>;

// Two templates of the method on random features.
template <typename Method>
struct Pair {
  using Template = typename Method::Template;
  typename Template::Allocator allocator{Method::chunkSize(), Template::FEATURE_SIZE,
                                         Template::SMALL_FEATURE_SIZE};
  Template first;
  Template second;

  Pair() {
    std::mt19937 rng(7);
    for (Template* t : {&first, &second}) {
      auto slot = allocator.alloc();
      unsigned char* large = allocator.largeFeature(*slot.chunk, slot.index);
      if constexpr (Template::element_type::bitsize == 4) {
        for (std::size_t i = 0; i < Template::LARGE_BYTES; ++i) large[i] = rng() & 0xff;
      } else {
        std::normal_distribution<float> value(0.0f, 0.05f);
        for (int i = 0; i < Template::FEATURE_SIZE; ++i) {
          const float v = value(rng);
          std::memcpy(large + 4 * i, &v, 4);
        }
      }
      t->assign(std::move(slot));
    }
  }
  const unsigned char* a() const { return first.largeFeature(); }
  const unsigned char* b() const { return second.largeFeature(); }
};

template <typename Method>
void count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * Method::Template::LARGE_BYTES);
}

template <typename Method>
void BM_VerifyMatchFree(benchmark::State& state) {
  const Pair<Method> pair;
  const auto distance = &Method::VerifyMatchFreeImpl;
  for (auto _ : state) benchmark::DoNotOptimize(distance(pair.first, pair.second));
  count<Method>(state);
}
BENCHMARK_TEMPLATE(BM_VerifyMatchFree, Int4Method);
BENCHMARK_TEMPLATE(BM_VerifyMatchFree, FloatMethod);

void BM_Int4DistanceScalar(benchmark::State& state) {
  const Pair<Int4Method> pair;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vud::utils::int4DistanceScalar(pair.a(), pair.b(), Int4Method::Template::LARGE_BYTES));
  }
  count<Int4Method>(state);
}
BENCHMARK(BM_Int4DistanceScalar);

void BM_FloatUnfusedLoop(benchmark::State& state) {
  const Pair<FloatMethod> pair;
  const auto* a = reinterpret_cast<const float*>(pair.a());
  const auto* b = reinterpret_cast<const float*>(pair.b());
  for (auto _ : state) {
    float sum = 0;
    for (int i = 0; i < FloatMethod::Template::FEATURE_SIZE; ++i) {
      const float d = a[i] - b[i];
      const float square = d * d;
      sum = sum + square;
    }
    benchmark::DoNotOptimize(sum);
  }
  count<FloatMethod>(state);
}
BENCHMARK(BM_FloatUnfusedLoop);

// Both features copied: the bytes a pair reads, moved as fast as memory goes.
template <typename Method>
void BM_MemcpyFeatures(benchmark::State& state) {
  const Pair<Method> pair;
  constexpr std::size_t bytes = Method::Template::LARGE_BYTES;
  std::vector<unsigned char> out(2 * bytes);
  benchmark::DoNotOptimize(out.data());
  for (auto _ : state) {
    std::memcpy(out.data(), pair.a(), bytes);
    std::memcpy(out.data() + bytes, pair.b(), bytes);
    benchmark::ClobberMemory();
  }
  count<Method>(state);
}
BENCHMARK_TEMPLATE(BM_MemcpyFeatures, Int4Method);
BENCHMARK_TEMPLATE(BM_MemcpyFeatures, FloatMethod);

}  // namespace verify_match_bench

BENCHMARK_MAIN();
