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

// The fast convolution F(m, k)'s transforms (simd/tile_tables.h) over a
// square grid of `tiles` × `tiles` tiles, C channels innermost, C a multiple
// of 8. The plane holds α × α values per tile (α = m + k − 1), tile (ti, tj)
// at rows ti × α and columns tj × α of its tiles × α columns. Each value is
// the four-lane kernel's: zero, then one fused step per non-zero table entry
// in table order, so the results are the same bits at every level.
struct TileJob {
  int m = 0, k = 0, tiles = 0, C = 0;
  // The map's side: the input's for tileInput, the output's for tileOutput.
  int n = 0;
  // tileInput: tile (ti, tj) reads the window from (ti × m − padding,
  // tj × m − padding), zero outside the map.
  int padding = 0;
  // tileOutput: C floats added first, or null; pixels past the map are
  // not written.
  const float* bias = nullptr;
  const float* in = nullptr;
  float* out = nullptr;
};

// The spectra products of the DFT convolution: for each output o and bin
// b, products[o][2b] and [2b + 1] get the real and imaginary part of
// Σ_c x(b, c) × kernels[o](b, c) over the C channels. Spectra hold 2 × bins
// rows of C floats, (bin, real or imaginary, channel) with the channel
// innermost.
struct SpectrumJob {
  const float* x = nullptr;
  int C = 0;
  std::int64_t bins = 0;
  const float* const* kernels = nullptr;
  float* const* products = nullptr;
  int outputs = 0;
};

// One pooling window, C channels innermost: out[c] = start, then max or
// sum with each cell of the rows × cols rectangle at in (row by row); with
// `scaled`, then min(max(out[c] × scale, lo), hi). The same bits as
// maxInto or addInto cell by cell and scaleClamp after them.
struct PoolJob {
  const float* in = nullptr;
  int rows = 0, cols = 0;
  std::ptrdiff_t row_step = 0, px_step = 0;
  int C = 0;
  bool max = false, scaled = false;
  float start = 0.0f, scale = 1.0f, lo = -__builtin_inff(), hi = __builtin_inff();
  float* out = nullptr;
};

struct Kernels {
  Level level;
  // Output rows [row_begin, row_end) of one image.
  void (*conv)(const ConvJob& job, int row_begin, int row_end);
  void (*depthwise)(const DepthwiseJob& job, int row_begin, int row_end);
  // Σ a[i] × b[i] over n values, in a fixed order for each n.
  float (*dot)(const float* a, const float* b, std::int64_t n);
  // y[r] = dot(w + r × stride, x, n) for r < rows, the same bits as dot,
  // several rows a pass so that each load of x serves them all.
  void (*dotRows)(const float* w, std::ptrdiff_t stride, const float* x, std::int64_t n, float* y,
                  std::int64_t rows);
  // acc[i] = max(acc[i], x[i]) and acc[i] += x[i] over n values.
  void (*maxInto)(float* acc, const float* x, std::int64_t n);
  void (*addInto)(float* acc, const float* x, std::int64_t n);
  // v[i] = min(max(v[i] × scale, lo), hi).
  void (*scaleClamp)(float* v, std::int64_t n, float scale, float lo, float hi);
  // The whole window with the running values in registers.
  void (*poolWindow)(const PoolJob& job);
  // Map to plane (Bᵀ d B) and plane to map (Aᵀ M A); false, with nothing
  // written, for a pair without tables.
  bool (*tileInput)(const TileJob& job);
  bool (*tileOutput)(const TileJob& job);
  void (*spectrumProducts)(const SpectrumJob& job);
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
