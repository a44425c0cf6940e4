// The layer kernels on the widest vectors the processor has. The level is
// chosen once, at the first call, from the processor's features; the
// environment variable VUD_SIMD_LEVEL ("lanes4", "avx2", "avx512") forces a
// lower one. At the four-lane level `wide()` is null and the callers run
// their four-float kernels (simd/lanes.h), which stay the reference and the
// AArch64 path.
//
// Every kernel sums each output element in one fixed order (bias first, then
// taps row by row, channels in order), whatever the blocking or the split
// into rows, so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vud::simd {

enum class Level { lanes4 = 0, avx2 = 1, avx512 = 2 };

// Packed weight rows hold a multiple of this many output channels, zero
// past the last one, at every wide level.
inline constexpr int kPackWidth = 16;
inline int packedChannels(int channels) { return (channels + kPackWidth - 1) / kPackWidth * kPackWidth; }

// A convolution with channels innermost over the output rows of one image.
// Pixel (y, x) of the input is at in + y × in_row + x × in_px, the same for
// the output; the window of output (oy, ox) starts at input
// (oy × sh − pad_top, ox × sw − pad_left), taps dh and dw apart; taps
// outside the input are skipped. Weights: rows of `ocp` floats, one per
// (tap row, tap col, input channel), output channels within the row; bias
// holds ocp floats or is null; results are clamped to [lo, hi].
struct ConvJob {
  const float* in = nullptr;
  int H = 0, W = 0, C = 0;
  std::ptrdiff_t in_row = 0, in_px = 0;
  int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, pad_top = 0, pad_left = 0;
  const float* weights = nullptr;
  int ocp = 0;
  const float* bias = nullptr;
  float* out = nullptr;
  int OW = 0, OC = 0;
  std::ptrdiff_t out_row = 0, out_px = 0;
  float lo = -__builtin_inff(), hi = __builtin_inff();
};

// Depthwise convolution with one filter per channel, channels innermost and
// contiguous (in_px = out_px = C); weights (kh, kw, C), bias C floats or null.
struct DepthwiseJob {
  const float* in = nullptr;
  int H = 0, W = 0, C = 0;
  int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, pad_top = 0, pad_left = 0;
  const float* weights = nullptr;
  const float* bias = nullptr;
  float* out = nullptr;
  int OW = 0;
  float lo = -__builtin_inff(), hi = __builtin_inff();
};

struct Kernels {
  Level level;
  // Output rows [row_begin, row_end) of one image.
  void (*conv)(const ConvJob& job, int row_begin, int row_end);
  void (*depthwise)(const DepthwiseJob& job, int row_begin, int row_end);
  // Σ a[i] × b[i] over n values, in a fixed order for each n.
  float (*dot)(const float* a, const float* b, std::int64_t n);
  // acc[i] = max(acc[i], x[i]) and acc[i] += x[i] over n values.
  void (*maxInto)(float* acc, const float* x, std::int64_t n);
  void (*addInto)(float* acc, const float* x, std::int64_t n);
  // v[i] = min(max(v[i] × scale, lo), hi).
  void (*scaleClamp)(float* v, std::int64_t n, float scale, float lo, float hi);
};

// The level in use and its kernels (null at the four-lane level).
Level level();
const Kernels* wide();
const char* levelName(Level level);
// The widest level this processor runs.
Level bestLevel();
// Switches the level for what is loaded or run afterwards, for benchmarks
// and tests that compare levels in one process; false (and no change) for a
// level the processor lacks. Container convolution layers keep the level
// they were loaded with (their weights are packed for it); the other
// kernels follow the level at each run.
bool selectLevel(Level level);

}  // namespace vud::simd
