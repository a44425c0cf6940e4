/*
 * Runs the kernels of each wide level the processor has on seeded random data and compares them
 * with plain loops. A test selects the level first and fetches the kernel table after it, because
 * the table returned depends on the level in use. Where rounding may differ, the reference is
 * summed in double and a tolerance applies; where two paths promise the same bits, the check is
 * exact equality. Several output buffers end in an extra 7 that a store past the end would
 * overwrite. The level is shared by the whole process, so these tests must not overlap on several
 * threads.
 */
#include "simd/wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using vud::simd::Level;

// The wide levels this processor runs, each selected for one scope.
std::vector<Level> wideLevels() {
  // Stays empty on a processor without AVX2; the loops over it then do nothing and those tests
  // pass without running a kernel.
  std::vector<Level> levels;
  for (Level l : {Level::avx2, Level::avx512}) {
    if (static_cast<int>(l) <= static_cast<int>(vud::simd::bestLevel())) levels.push_back(l);
  }
  return levels;
}

struct AtLevel {
  // Initialised before the constructor body runs, so it holds the level from before the switch.
  // Nested scopes therefore unwind in the right order.
  Level before = vud::simd::level();
  explicit AtLevel(Level l) { EXPECT_TRUE(vud::simd::selectLevel(l)); }
  ~AtLevel() { vud::simd::selectLevel(before); }
};

// Values lie in [−1, 1). Callers pass different seeds so that inputs, weights and bias do not
// repeat one another.
std::vector<float> randomValues(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = value(random);
  return v;
}

// The largest absolute error divided by the largest expected magnitude, not a ratio per element: a
// sum that cancels to nearly zero would otherwise fail on ordinary rounding. With want {4, 0.001}
// and got {4, 0.0014} the result is 0.0004 / 4 = 1e-4. The 1e-30 avoids dividing by zero when all
// expected values are zero. got needs at least as many elements as want.
double worstRelative(const std::vector<float>& got, const std::vector<double>& want) {
  double largest = 1e-30, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    largest = std::max(largest, std::abs(want[i]));
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
  }
  return worst / largest;
}

TEST(SimdLevels, SelectionStopsAtTheProcessorsBest) {
  const Level best = vud::simd::bestLevel();
  EXPECT_STREQ(vud::simd::levelName(Level::avx512), "avx512");
  EXPECT_STREQ(vud::simd::levelName(Level::lanes4), "lanes4");
  {
    // The inner scope restores the earlier level before the wide levels are tried.
    AtLevel four(Level::lanes4);
    EXPECT_EQ(vud::simd::wide(), nullptr);
  }
  for (Level l : wideLevels()) {
    AtLevel at(l);
    ASSERT_NE(vud::simd::wide(), nullptr);
    EXPECT_EQ(vud::simd::wide()->level, l);
  }
  // With avx512 as the best there is no higher level to refuse, so the refusal is tested only
  // below it.
  if (best != Level::avx512) {
    const Level now = vud::simd::level();
    EXPECT_FALSE(vud::simd::selectLevel(Level::avx512));
    EXPECT_EQ(vud::simd::level(), now);
  }
}

// The cases below fill these fields by position, so their order matters. The paddings are for the
// top and left, and the output size assumes the same amount at the bottom and right.
struct ConvCase {
  int H, W, C, OC, kh, kw, sh, sw, dh, dw, pad_top, pad_left;
  float lo, hi;
};

// Shapes that reach every branch: taps left, right, above and below the
// input, partial channel vectors, pixel blocks with a remainder, strides,
// dilation, one input channel and the clamp.
const ConvCase kConvCases[] = {
    {9, 11, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1, -1e30f, 1e30f},
    {7, 20, 5, 24, 3, 3, 2, 2, 1, 1, 1, 1, -1e30f, 1e30f},
    {12, 13, 16, 72, 5, 5, 1, 1, 1, 1, 2, 2, -0.5f, 0.5f},
    {10, 10, 1, 8, 3, 3, 1, 1, 2, 2, 2, 2, 0.0f, 6.0f},
    {4, 13, 33, 70, 1, 1, 1, 1, 1, 1, 0, 0, -1e30f, 1e30f},
    {6, 6, 64, 64, 3, 3, 1, 1, 1, 1, 3, 3, -1e30f, 1e30f},
    {5, 9, 12, 3, 2, 4, 1, 3, 1, 1, 0, 2, -1e30f, 1e30f},
};

// Number of window positions along one axis, with padding on both ends. The second case's width
// gives (20 + 2 − 2 − 1) / 2 + 1 = 10, the division rounding down. The dilated case gives (10 + 4
// − 4 − 1) / 1 + 1 = 10.
int side(int in, int k, int s, int d, int pad) { return (in + 2 * pad - (k - 1) * d - 1) / s + 1; }

TEST(SimdWideKernels, ConvolutionMatchesTheSumsInDouble) {
  for (Level level : wideLevels()) {
    AtLevel at(level);
    const vud::simd::Kernels* k = vud::simd::wide();
    for (const ConvCase& c : kConvCases) {
      SCOPED_TRACE(testing::Message() << vud::simd::levelName(level) << " " << c.H << "x" << c.W
                                      << "x" << c.C << " -> " << c.OC << " k" << c.kh << "x"
                                      << c.kw);
      const int OH = side(c.H, c.kh, c.sh, c.dh, c.pad_top);
      const int OW = side(c.W, c.kw, c.sw, c.dw, c.pad_left);
      // Rounds up to whole groups of 16: 3 output channels make rows of 16 floats, 70 make rows of
      // 80.
      const int ocp = vud::simd::packedChannels(c.OC);
      const std::vector<float> in = randomValues(size_t(c.H) * c.W * c.C, 1);
      std::vector<float> w = randomValues(size_t(c.kh) * c.kw * c.C * ocp, 2);
      std::vector<float> bias = randomValues(size_t(ocp), 3);
      // The index modulo ocp is the output channel, so this clears the columns past OC, as the
      // packed format requires.
      for (size_t i = 0; i < w.size(); ++i)
        if (int(i % size_t(ocp)) >= c.OC) w[i] = 0;
      std::vector<double> want(size_t(OH) * OW * c.OC);
      for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox)
          for (int oc = 0; oc < c.OC; ++oc) {
            double s = bias[size_t(oc)];
            for (int ky = 0; ky < c.kh; ++ky)
              for (int kx = 0; kx < c.kw; ++kx) {
                // Position of the tap in the input, negative above or left of it. In the case with
                // padding 3 and a 3 × 3 window, output row 0 covers input rows −3 to −1, so all
                // its taps are skipped and the result is the bias alone.
                const int iy = oy * c.sh - c.pad_top + ky * c.dh;
                const int ix = ox * c.sw - c.pad_left + kx * c.dw;
                if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                // The product of two floats is exact in double, so only the additions round here.
                for (int ic = 0; ic < c.C; ++ic)
                  s += double(in[(size_t(iy) * c.W + ix) * c.C + ic]) *
                       w[((size_t(ky) * c.kw + kx) * c.C + ic) * ocp + oc];
              }
            want[(size_t(oy) * OW + ox) * c.OC + oc] = std::min<double>(std::max<double>(s, c.lo), c.hi);
          }
      vud::simd::ConvJob job;
      job.in = in.data(), job.H = c.H, job.W = c.W, job.C = c.C;
      job.in_px = c.C, job.in_row = std::ptrdiff_t(c.W) * c.C;
      job.kh = c.kh, job.kw = c.kw, job.sh = c.sh, job.sw = c.sw, job.dh = c.dh, job.dw = c.dw;
      job.pad_top = c.pad_top, job.pad_left = c.pad_left;
      job.weights = w.data(), job.ocp = ocp, job.bias = bias.data();
      // Output pixels are OC apart, not ocp. With 3 channels a full-vector store would run into
      // the next pixels, so the kernel has to store a part.
      job.OW = OW, job.OC = c.OC, job.out_px = c.OC, job.out_row = std::ptrdiff_t(OW) * c.OC;
      job.lo = c.lo, job.hi = c.hi;
      // One guard value past the end shows a store beyond the last channel.
      std::vector<float> whole(want.size() + 1, 7.0f), by_rows(want.size() + 1, 7.0f);
      job.out = whole.data();
      k->conv(job, 0, OH);
      job.out = by_rows.data();
      // Runs the rows from last to first, one per call. A row that wrote past its end would damage
      // the row below, which is already finished; going downwards, the later call would overwrite
      // the damage and hide it.
      for (int r = OH - 1; r >= 0; --r) k->conv(job, r, r + 1);
      EXPECT_EQ(whole.back(), 7.0f);
      whole.pop_back();
      by_rows.pop_back();
      // The double sums allow for float rounding, but the two ways of splitting the rows must
      // agree exactly.
      EXPECT_LT(worstRelative(whole, want), 1e-4);
      EXPECT_EQ(whole, by_rows);
    }
  }
}

TEST(SimdWideKernels, DepthwiseDotAndPoolingSteps) {
  for (Level level : wideLevels()) {
    AtLevel at(level);
    const vud::simd::Kernels* k = vud::simd::wide();
    // At 8 and 16 lanes these give less than a vector (3), one channel past whole vectors (17),
    // whole vectors only (32) and a longer run with 6 left over (70).
    for (int C : {3, 17, 32, 70}) {
      SCOPED_TRACE(testing::Message() << vud::simd::levelName(level) << " channels " << C);
      const int H = 9, W = 8, kh = 3, kw = 3, s = 2, pad = 1;
      // Stride 2 gives (9 + 2 − 2 − 1) / 2 + 1 = 5 rows and (8 + 2 − 2 − 1) / 2 + 1 = 4 columns.
      const int OH = side(H, kh, s, 1, pad), OW = side(W, kw, s, 1, pad);
      const std::vector<float> in = randomValues(size_t(H) * W * C, 4);
      const std::vector<float> w = randomValues(size_t(kh) * kw * C, 5);
      const std::vector<float> bias = randomValues(size_t(C), 6);
      std::vector<double> want(size_t(OH) * OW * C);
      for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox)
          for (int c = 0; c < C; ++c) {
            double sum = bias[size_t(c)];
            for (int ky = 0; ky < kh; ++ky)
              for (int kx = 0; kx < kw; ++kx) {
                const int iy = oy * s - pad + ky, ix = ox * s - pad + kx;
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                sum += double(in[(size_t(iy) * W + ix) * C + c]) * w[(size_t(ky) * kw + kx) * C + c];
              }
            // Matches job.lo = 0; job.hi keeps its default of infinity, so there is no upper bound
            // to apply.
            want[(size_t(oy) * OW + ox) * C + c] = std::max(sum, 0.0);
          }
      vud::simd::DepthwiseJob job;
      job.in = in.data(), job.H = H, job.W = W, job.C = C, job.kh = kh, job.kw = kw;
      job.sh = job.sw = s, job.pad_top = job.pad_left = pad;
      job.weights = w.data(), job.bias = bias.data(), job.OW = OW, job.lo = 0.0f;
      std::vector<float> out(want.size() + 1, 7.0f);
      job.out = out.data();
      k->depthwise(job, 0, OH);
      EXPECT_EQ(out.back(), 7.0f);
      out.pop_back();
      EXPECT_LT(worstRelative(out, want), 1e-5);
    }
    // Lengths around one 16-lane vector, and the empty product, which must come out as zero
    // without reading either array. The tolerance is absolute, since a single sum may cancel to
    // near zero.
    for (int n : {0, 1, 15, 16, 17, 64, 100}) {
      const std::vector<float> a = randomValues(size_t(n), 7), b = randomValues(size_t(n), 8);
      double want = 0;
      for (int i = 0; i < n; ++i) want += double(a[size_t(i)]) * b[size_t(i)];
      EXPECT_NEAR(k->dot(a.data(), b.data(), n), want, 1e-5) << n;
    }
    // Several rows a pass, each row the same bits as its own dot: row
    // counts past and short of a pass, a stride wider than a row.
    for (int n : {0, 5, 64, 100, 2048}) {
      for (int rows : {1, 3, 4, 9}) {
        SCOPED_TRACE(testing::Message() << "dotRows n " << n << " rows " << rows);
        // With n = 5 the second row starts at w[8]; w[5] to w[7] hold random values that would
        // change a sum if the kernel read them.
        const std::ptrdiff_t stride = n + 3;
        const std::vector<float> w = randomValues(size_t(stride) * rows, 10);
        const std::vector<float> x = randomValues(size_t(n), 11);
        std::vector<float> y(size_t(rows) + 1, 7.0f);
        k->dotRows(w.data(), stride, x.data(), n, y.data(), rows);
        EXPECT_EQ(y.back(), 7.0f);
        for (int r = 0; r < rows; ++r)
          EXPECT_EQ(y[size_t(r)], k->dot(w.data() + r * stride, x.data(), n)) << r;
      }
    }
    // A whole window in one call: the same bits as the steps cell by cell,
    // with channels that fill whole vectors and a part left over.
    for (int C : {4, 37, 64}) {
      for (bool max : {true, false}) {
        SCOPED_TRACE(testing::Message() << "poolWindow channels " << C << " max " << max);
        const int rows = 2, cols = 3, W = 5;
        const std::vector<float> map = randomValues(size_t(rows) * W * C, 14);
        vud::simd::PoolJob job;
        // The window starts one pixel in and spans 3 of the 5 columns, so columns 0 and 4 hold
        // values that must not reach the result.
        job.in = map.data() + C, job.rows = rows, job.cols = cols;
        job.row_step = std::ptrdiff_t(W) * C, job.px_step = C, job.C = C;
        // For max, the start lies below all inputs, so the first cell replaces it. For the sum it
        // is zero.
        job.max = max, job.scaled = true, job.start = max ? -1e9f : 0.0f;
        // One sixth turns the sum of the 2 × 3 cells into their mean, which can pass either clamp
        // bound.
        job.scale = 1.0f / 6, job.lo = -0.2f, job.hi = 0.3f;
        std::vector<float> got(size_t(C) + 1, 7.0f), want(size_t(C), job.start);
        job.out = got.data();
        k->poolWindow(job);
        // Cells are visited row by row, as the kernel promises; float addition depends on order,
        // so another walk could break the exact comparison.
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < cols; ++x)
            (max ? k->maxInto : k->addInto)(want.data(), job.in + y * job.row_step + x * C, C);
        k->scaleClamp(want.data(), C, job.scale, job.lo, job.hi);
        EXPECT_EQ(got.back(), 7.0f);
        got.pop_back();
        EXPECT_EQ(got, want);
      }
    }
    // 37 leaves 5 values after whole vectors of either 8 or 16 lanes, so the tail is exercised at
    // both levels.
    const int n = 37;
    const std::vector<float> x = randomValues(n, 9);
    std::vector<float> mx(n, 0.25f), sum(n, 0.25f);
    k->maxInto(mx.data(), x.data(), n);
    k->addInto(sum.data(), x.data(), n);
    k->scaleClamp(sum.data(), n, 0.5f, -0.3f, 0.4f);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(mx[size_t(i)], std::max(0.25f, x[size_t(i)])) << i;
      // Before the clamp the values span about −0.375 to 0.625, so both bounds can take effect.
      // Equality holds because each step rounds once, in the same order as the kernel.
      EXPECT_EQ(sum[size_t(i)], std::min(std::max((0.25f + x[size_t(i)]) * 0.5f, -0.3f), 0.4f)) << i;
    }
  }
}

// Complex sums over channels for blocks of outputs and the outputs left
// over, with channel counts that fill whole vectors and that leave a part.
TEST(SimdWideKernels, SpectrumProductsMatchTheSumsInDouble) {
  for (Level level : wideLevels()) {
    AtLevel at(level);
    const vud::simd::Kernels* k = vud::simd::wide();
    for (int C : {1, 8, 20, 64}) {
      for (int outputs : {1, 6}) {
        SCOPED_TRACE(testing::Message() << vud::simd::levelName(level) << " channels " << C
                                        << " outputs " << outputs);
        const int64_t bins = 13;
        const std::vector<float> x = randomValues(size_t(2 * bins * C), 12);
        std::vector<std::vector<float>> kernels, products;
        std::vector<const float*> kernel_ptrs;
        std::vector<float*> product_ptrs;
        for (int o = 0; o < outputs; ++o) {
          kernels.push_back(randomValues(size_t(2 * bins * C), 13 + unsigned(o)));
          products.emplace_back(size_t(2 * bins) + 1, 7.0f);
        }
        for (int o = 0; o < outputs; ++o) {
          kernel_ptrs.push_back(kernels[size_t(o)].data());
          product_ptrs.push_back(products[size_t(o)].data());
        }
        // The job only points at these arrays and buffers, so they have to stay alive and in place
        // until the call returns.
        vud::simd::SpectrumJob job;
        job.x = x.data(), job.C = C, job.bins = bins;
        job.kernels = kernel_ptrs.data(), job.products = product_ptrs.data(), job.outputs = outputs;
        k->spectrumProducts(job);
        for (int o = 0; o < outputs; ++o) {
          const std::vector<float>& kd = kernels[size_t(o)];
          std::vector<double> want(size_t(2 * bins));
          for (int64_t b = 0; b < bins; ++b)
            for (int c = 0; c < C; ++c) {
              // Each bin has a row of C real parts followed by a row of C imaginary parts: with C
              // = 8, bin 1 has its real parts from index 16 and its imaginary parts from 24.
              const double xr = x[size_t(2 * b * C + c)], xi = x[size_t((2 * b + 1) * C + c)];
              const double kr = kd[size_t(2 * b * C + c)], ki = kd[size_t((2 * b + 1) * C + c)];
              // An ordinary complex product, with neither factor conjugated: (1 + 2i)(3 + 4i) adds
              // 3 − 8 = −5 to the real part and 4 + 6 = 10 to the imaginary one.
              want[size_t(2 * b)] += xr * kr - xi * ki;
              want[size_t(2 * b + 1)] += xr * ki + xi * kr;
            }
          std::vector<float>& got = products[size_t(o)];
          EXPECT_EQ(got.back(), 7.0f) << o;
          got.pop_back();
          EXPECT_LT(worstRelative(got, want), 1e-5) << o;
        }
      }
    }
  }
}

}  // namespace
