// The engine kernels' vector level as a benchmark argument: 0 the four-float
// lanes, 1 AVX2, 2 AVX-512. Selected before the benchmark loads its network,
// which keeps the level it was loaded with.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "simd/wide.h"

inline bool selectBenchLevel(benchmark::State& state, int64_t arg) {
  const auto level = static_cast<vud::simd::Level>(arg);
  if (!vud::simd::selectLevel(level)) {
    state.SkipWithError("this processor lacks the level");
    return false;
  }
  return true;
}

inline std::string benchLevelName(int64_t arg) {
  return vud::simd::levelName(static_cast<vud::simd::Level>(arg));
}
