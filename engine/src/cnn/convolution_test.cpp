/*
 * Checks the convolution layer and its direct, transform and DFT kernels against one another and
 * against a plain sum in doubles. A test describes a layer with Layer, draws weights from a seed,
 * and passes them on either as a serialized record through loadModule or, rearranged by tapMajor,
 * straight to a kernel. Fixture tests cover the loaded module: which kernel it picks, what it
 * refuses and when, and whether its outputs agree. The remaining tests build the kernels
 * themselves. Expected values are recomputed from the seed, not read back from the module, so both
 * sides of a comparison need the same one.
 */
#include "cnn/convolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine_test_files.h"
#include "vud/utils/rassert.h"

namespace convolution_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using engine_testing::layerSizeRefusal;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::cnn::Size;
using vud::cnn::meat_simd128::ConvolutionKernel;
using vud::cnn::meat_simd128::CVDFTConvolution;
using vud::cnn::meat_simd128::MFAConvolution;
using vud::cnn::meat_simd128::SpatialConvolution;
using vud::utils::rassert::Error;
namespace bio = vud::utils::binaryio;
namespace direct = vud::cnn::meat_simd128::spatial_convolution;

// The id at the head of a record tells which layout follows: this one has separate row and column
// paddings, the next a single padding. record() picks the id and the fields from the same flag, so
// the two stay in step.
constexpr uint32_t kTwoPaddings = 0x44D7A77Eu;
constexpr uint32_t kOnePadding = 0x4FCCAEA9u;

// The full text of a failed assertion with code 0. The tests compare it whole, so `check` has to
// repeat the asserted expression character for character, spaces and casts included.
std::string assertion(const std::string& check) {
  return "Assertion '" + check + "' failed, error code: 0x00000000.";
}

// Runs f and returns the text of the Error it throws. Without an Error the fixed string comes
// back, so a comparison with the expected text fails and says why. Exceptions of other types pass
// through and fail the test. `code` is written only when an Error is caught, so the caller gives
// it a starting value.
template <class F>
std::string errorOf(F&& f, uint32_t* code = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (code != nullptr) *code = e.code;
    return e.what();
  }
  return "nothing thrown";
}

// A convolution layer's description; the record and the weights follow from it.
struct Layer {
  // Sizes are channels, rows, columns. They are unsigned, while paddings and strides below are
  // signed so that the refusal tests can store zero and negative values in them.
  uint64_t in_c, in_r, in_k;
  uint64_t out_c, out_r, out_k;
  uint64_t kernel;
  int32_t rows_padding = 0, cols_padding = 0;
  int32_t d_row = 1, d_col = 1;
  // The record then carries rows_padding alone. reference() still reads both paddings, so a layer
  // with this flag needs equal values for a comparison to hold.
  bool one_padding = false;

  // A layer whose declared output is what the paddings and strides give.
  static Layer fitting(uint64_t in_c, uint64_t rows, uint64_t cols, uint64_t out_c, uint64_t k,
                       int32_t pad_r, int32_t pad_c, int32_t stride = 1) {
    // The output sides are left at 0 here and filled in below, once paddings and strides are
    // known.
    Layer l{in_c, rows, cols, out_c, 0, 0, k};
    l.rows_padding = pad_r;
    l.cols_padding = pad_c;
    l.d_row = l.d_col = stride;
    // The arithmetic is unsigned, so the padded side must be at least k or the subtraction wraps.
    // The division rounds down: 9 rows, padding 1, k 3, stride 2 give (9 + 2 - 3) / 2 + 1 = 5.
    l.out_r = (rows + 2 * pad_r - k) / stride + 1;
    l.out_k = (cols + 2 * pad_c - k) / stride + 1;
    return l;
  }
};

// Weights in the file's order (oc, ic, kr, kc) and biases, reproducible.
struct Weights {
  // Holds out_c * in_c * kernel * kernel floats; b below holds one float per output channel.
  std::vector<float> w;
  std::vector<float> b;
};

// Weights are drawn first and biases after them from one generator, so the result depends only on
// the seed, the channel counts and the kernel size. Two layers that differ just in padding, stride
// or image size get identical weights.
Weights weightsOf(const Layer& l, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Weights weights;
  weights.w.resize(l.out_c * l.in_c * l.kernel * l.kernel);
  weights.b.resize(l.out_c);
  for (float& v : weights.w) v = value(random);
  for (float& v : weights.b) v = value(random);
  return weights;
}

// Writes the layer in the field order the loader reads: id, input size, output size, paddings,
// strides, weights, biases. Nothing is validated here, which lets the refusal tests serialize
// contradictory layers.
Bytes record(const Layer& l, const Weights& weights) {
  ByteWriter w;
  // Braced lists reject narrowing conversions, so the 64-bit sizes are cast explicitly.
  auto i32 = [](uint64_t v) { return static_cast<int32_t>(v); };
  w.module(l.one_padding ? kOnePadding : kTwoPaddings, {i32(l.in_c), i32(l.in_r), i32(l.in_k)},
           {i32(l.out_c), i32(l.out_r), i32(l.out_k)});
  w.i32(l.rows_padding);
  // The single-padding layout has no such field; writing it anyway would shift the strides and all
  // that follows.
  if (!l.one_padding) w.i32(l.cols_padding);
  w.i32(l.d_row).i32(l.d_col);
  w.tensor({i32(l.out_c), i32(l.in_c), i32(l.kernel), i32(l.kernel)}, weights.w);
  w.tensor({i32(l.out_c)}, weights.b);
  return w.bytes;
}

// The weights in the layer's tap-major layout, as the kernels take them.
Data tapMajor(const Layer& l, const Weights& weights) {
  Data d;
  d.resize(Size{l.in_c * l.out_c, l.kernel, l.kernel}, nullptr);
  // The tap index t runs over the kernel row by row, t = kr * kernel + kc. The file keeps the taps
  // of one channel pair together, while the kernels want all channel pairs of one tap together.
  // With 8 inputs, 16 outputs and a 3 x 3 kernel, oc 1, ic 2, t 4 moves from (1 * 8 + 2) * 9 + 4 =
  // 94 to (4 * 16 + 1) * 8 + 2 = 522.
  const uint64_t taps = l.kernel * l.kernel;
  for (uint64_t oc = 0; oc < l.out_c; ++oc)
    for (uint64_t ic = 0; ic < l.in_c; ++ic)
      for (uint64_t t = 0; t < taps; ++t)
        d.ptr()[(t * l.out_c + oc) * l.in_c + ic] = weights.w[(oc * l.in_c + ic) * taps + t];
  return d;
}

// Values lie between -2 and 2, and the same size and seed give the same input again.
Data randomInput(Size size, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  Data d;
  d.resize(size, nullptr);
  for (uint64_t i = 0; i < size.total(); ++i) d.ptr()[i] = value(random);
  return d;
}

// The definition, in doubles.
std::vector<double> reference(const Layer& l, const Weights& weights, const Data& input) {
  // Pixels are stored row by row with their channels side by side, in the output as in the input:
  // (y * cols + x) * channels + c.
  std::vector<double> out(l.out_c * l.out_r * l.out_k);
  for (uint64_t oy = 0; oy < l.out_r; ++oy)
    for (uint64_t ox = 0; ox < l.out_k; ++ox)
      for (uint64_t oc = 0; oc < l.out_c; ++oc) {
        double sum = weights.b[oc];
        for (uint64_t kr = 0; kr < l.kernel; ++kr)
          for (uint64_t kc = 0; kc < l.kernel; ++kc) {
            // Signed, because the padding moves the first windows to negative coordinates. With
            // padding 1 and stride 1, output row 0 and kernel row 0 read input row -1.
            const int64_t iy = int64_t(oy) * l.d_row + int64_t(kr) - l.rows_padding;
            const int64_t ix = int64_t(ox) * l.d_col + int64_t(kc) - l.cols_padding;
            // A tap outside the input adds nothing, which is what zero padding means. If all taps
            // are skipped, the sum stays at the bias.
            if (iy < 0 || ix < 0 || iy >= int64_t(l.in_r) || ix >= int64_t(l.in_k)) continue;
            for (uint64_t ic = 0; ic < l.in_c; ++ic) {
              sum += double(input.ptr()[(uint64_t(iy) * l.in_k + uint64_t(ix)) * l.in_c + ic]) *
                     weights.w[((oc * l.in_c + ic) * l.kernel + kr) * l.kernel + kc];
            }
          }
        out[(oy * l.out_k + ox) * l.out_c + oc] = sum;
      }
  return out;
}

// Largest difference relative to the largest magnitude of the expected values.
template <class Expected>
double relativeError(const Data& got, const Expected& expected, size_t n) {
  // Dividing by the overall largest value, not element by element, keeps outputs that nearly
  // cancel to zero from dominating the result. `n` is trusted for both arrays, so callers compare
  // the sizes beforehand.
  double largest = 0;
  double worst = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(double(expected[i])));
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(got.ptr()[i] - double(expected[i])));
  // The floor avoids 0 / 0 when the expected values are all zero.
  return worst / std::max(largest, 1e-30);
}

// m is the side of the output tile, k the side of the kernel; one tile reads a window of m + k - 1
// pixels per side.
struct Pair {
  int m, k;
};

// The float error of the transforms grows with the tile: F(6, 3) and F(4, 5)
// multiply 8 x 8 windows by table entries up to 49 and sum back with entries
// up to 243, which leaves a few 1e-4 of the largest output on random data.
double transformTolerance(int m, int k) { return m + k - 1 == 8 ? 1e-3 : 1e-5; }
// Takes a layer through the real loading path: the record is written to a file in the temporary
// directory and read back by loadModule.
class ConvolutionTest : public engine_testing::TempDirTest {
 protected:
  // The default seed of 7 is what tests pass to weightsOf when they recompute the expected output,
  // so a change here has to be made there too.
  cv::Ptr<Module> load(const Layer& l, bool allow_fast = true, unsigned seed = 7) {
    std::ifstream file(writeFile("layer.bin", record(l, weightsOf(l, seed))), std::ios::binary);
    bio::bifstream stream(file);
    LoadCNNParams params;
    params.allow_fast_convolution = allow_fast;
    return vud::cnn::meat_simd128::loadModule(stream, params);
  }
  // The reference cast throws std::bad_cast if the loaded module is of another type. The returned
  // reference points into the module and is valid only as long as the module lives.
  static const SpatialConvolution& layerOf(const cv::Ptr<Module>& m) {
    return dynamic_cast<const SpatialConvolution&>(*m);
  }
  Data run(const Module& m, const Data& in) {
    Data out;
    m.forward(in, out, &allocator_);
    return out;
  }
  // Shared by the runs of one test, so a later forward meets the pool left by the earlier ones.
  FloatsAllocator allocator_;
};

// Covers the conditions for the fast kernel one at a time. Most direct cases differ from a
// qualifying layer in one respect, named in `why`, and m is 0 when the direct kernel is chosen.
TEST_F(ConvolutionTest, KernelIsChosenOnceAtLoad) {
  struct Case {
    Layer layer;
    bool allow_fast;
    ConvolutionKernel kernel;
    int m;
    const char* why;
  };
  // A square output; the input cannot be square as well, since a layer's
  // output is what its window gives.
  const Layer unequal = Layer::fitting(64, 112, 110, 64, 3, 1, 2);
  // The order is in_c, rows, cols, out_c, k, paddings, stride. The tile depends on the output
  // side, not the input side: 8 x 8 without padding gives 8 - 3 + 1 = 6 and qualifies, while 5 x 5
  // with padding 1 gives 5 and does not.
  const Case kCases[] = {
      {Layer::fitting(64, 112, 112, 64, 1, 0, 0), true, ConvolutionKernel::direct, 0, "1 x 1"},
      {Layer::fitting(64, 112, 112, 64, 3, 1, 1, 2), true, ConvolutionKernel::direct, 0,
       "stride 2"},
      {unequal, true, ConvolutionKernel::direct, 0, "unequal paddings"},
      {Layer::fitting(64, 112, 111, 64, 3, 1, 1), true, ConvolutionKernel::direct, 0,
       "non-square input"},
      {Layer::fitting(64, 5, 5, 64, 3, 1, 1), true, ConvolutionKernel::direct, 0, "input 5 x 5"},
      {Layer::fitting(1, 112, 112, 64, 3, 1, 1), true, ConvolutionKernel::direct, 0,
       "one input channel"},
      {Layer::fitting(64, 112, 112, 64, 3, 1, 1), true, ConvolutionKernel::fast, 4, "112 x 112"},
      {Layer::fitting(64, 17, 17, 64, 3, 1, 1), true, ConvolutionKernel::fast, 6, "output 17"},
      {Layer::fitting(64, 30, 30, 64, 3, 1, 1), true, ConvolutionKernel::fast, 6, "output 30"},
      {Layer::fitting(64, 100, 100, 64, 3, 1, 1), true, ConvolutionKernel::direct, 0, "output 100"},
      {Layer::fitting(64, 8, 8, 64, 3, 0, 0), true, ConvolutionKernel::fast, 4, "output 6"},
      {Layer::fitting(64, 10, 10, 64, 5, 0, 0), true, ConvolutionKernel::direct, 0,
       "5 x 5, output 6"},
      {Layer::fitting(64, 7, 7, 64, 5, 2, 2), true, ConvolutionKernel::fast, 4, "5 x 5, output 7"},
      {Layer::fitting(64, 112, 112, 64, 3, 1, 1), false, ConvolutionKernel::direct, 0,
       "fast kernels not allowed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The choice is copied, since the temporary module is gone at the end of this statement.
    const auto choice = layerOf(load(c.layer, c.allow_fast)).kernel();
    EXPECT_EQ(choice.kernel, c.kernel);
    EXPECT_EQ(choice.m, c.m);
  }
  // The table of m over every output side.
  for (int32_t side = 1; side <= 120; ++side) {
    // For k = 3 a side gets tiles of 4 unless one of the two lines below applies: sides 1 to 5 and
    // exactly 100 get none, six listed sides get 6. Sides 99 and 101 therefore expect 4. For k = 5
    // the rule is a plain threshold at 7.
    int expected = 4;
    if (side < 6 || side == 100) expected = 0;
    if (side == 17 || side == 18 || side == 29 || side == 30 || side == 41 || side == 42) expected = 6;
    EXPECT_EQ(vud::cnn::meat_simd128::fastTileSize(3, side), expected) << side;
    EXPECT_EQ(vud::cnn::meat_simd128::fastTileSize(5, side), side >= 7 ? 4 : 0) << side;
  }
}

TEST_F(ConvolutionTest, DirectKernelMatchesTheDefinition) {
  struct Case {
    Layer layer;
    const char* why;
  };
  // Equal paddings on both axes, since the record will hold just one of them. The unequal input
  // sides, 6 and 5, keep the layer on the direct kernel.
  Layer one = Layer::fitting(8, 6, 5, 8, 3, 2, 2);
  one.one_padding = true;
  Layer strided = Layer::fitting(16, 11, 9, 24, 3, 1, 0);
  // fitting() takes one stride for both axes, so the outputs are worked out again for the changed
  // strides: (11 + 2 - 3) / 2 + 1 = 6 rows and (9 - 3) / 3 + 1 = 3 columns.
  strided.d_row = 2;
  strided.d_col = 3;
  strided.out_r = (11 + 2 - 3) / 2 + 1;
  strided.out_k = (9 - 3) / 3 + 1;
  const Case kCases[] = {
      {one, "one padding of 2 serves both axes"},
      {strided, "strides 2 and 3, unequal paddings, 24 outputs in whole steps of three"},
      {Layer::fitting(1, 9, 7, 16, 5, 2, 1), "one input channel"},
      {Layer::fitting(8, 3, 4, 8, 3, 4, 3), "taps wholly outside for the border pixels"},
      {Layer::fitting(32, 5, 5, 8, 1, 0, 0), "1 x 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Ptr<Module> m = load(c.layer);
    // Stops the test if a case drifts to the fast kernel; otherwise the comparison could pass
    // without exercising the direct one.
    ASSERT_EQ(layerOf(m).kernel().kernel, ConvolutionKernel::direct);
    const Data in = randomInput(Size{c.layer.in_c, c.layer.in_r, c.layer.in_k}, 3);
    const Data out = run(*m, in);
    ASSERT_EQ(out.size(), (Size{c.layer.out_c, c.layer.out_r, c.layer.out_k}));
    const std::vector<double> expected = reference(c.layer, weightsOf(c.layer, 7), in);
    EXPECT_LT(relativeError(out, expected, expected.size()), 1e-5);
  }
  // A pixel whose every tap falls outside keeps its bias exactly.
  const Layer outside = Layer::fitting(8, 3, 4, 8, 3, 4, 3);
  // Output pixel (0, 0) reads rows -4 to -2 and columns -3 to -1, all outside the input. Its
  // channels are the first 8 floats, and they are compared for equality because no sum has rounded
  // them.
  const Data out = run(*load(outside), randomInput(Size{8, 3, 4}, 3));
  const Weights weights = weightsOf(outside, 7);
  for (uint64_t oc = 0; oc < 8; ++oc) EXPECT_EQ(out.ptr()[oc], weights.b[oc]);
}

// Each case pins both the message and the moment of refusal. Size, padding and stride faults
// surface at load. Channel counts the direct kernel cannot take surface at the first forward,
// while the fast kernel checks its input channels at load.
TEST_F(ConvolutionTest, RefusalsAtLoadAndAtTheFirstForward) {
  struct Case {
    Layer layer;
    bool at_load;
    std::string text;
    const char* why;
  };
  // The fitting output is 5 x 5, so 4 rows contradict it. In the expected refusal the sizes are
  // the input, the output that follows from the window, and the declared output.
  Layer wrong_output = Layer::fitting(8, 9, 9, 8, 3, 1, 1, 2);
  wrong_output.out_r = 4;
  Layer wrong_fast_output = Layer::fitting(8, 8, 8, 8, 3, 1, 1);
  wrong_fast_output.out_r = wrong_fast_output.out_k = 7;
  Layer zero_row_stride = Layer::fitting(8, 8, 8, 8, 3, 1, 1);
  zero_row_stride.d_row = 0;
  Layer zero_col_stride = zero_row_stride;
  // Restores the row stride taken over from the copy, leaving the column stride as the one fault.
  zero_col_stride.d_row = 1;
  zero_col_stride.d_col = 0;
  // Takes the layer by value, so `base` stays intact. The declared output is not recomputed: after
  // a padding of -1 it disagrees as well, and the expected text shows that the padding check comes
  // before the size check.
  auto changed = [](Layer l, auto&& change) {
    change(l);
    return l;
  };
  const Layer base = Layer::fitting(8, 8, 8, 8, 3, 1, 1);
  // Channel cases depend on the kernel: 3 inputs at stride 2 go to the direct kernel and load, 3
  // inputs at stride 1 qualify for the fast one and are refused at load. 12 inputs pass the test
  // for multiples of 4 and fail the one for 8. The huge padding gives 8 + 2 * 2147483647 - 3 + 1 =
  // 4294967300, beyond 32 bits.
  const Case kCases[] = {
      {Layer::fitting(3, 8, 8, 8, 3, 1, 1, 2), false,
       assertion("(input_channels == 1) || (input_channels % 4 == 0)"), "3 inputs, direct"},
      {Layer::fitting(12, 8, 8, 8, 3, 1, 1, 2), false,
       assertion("(input_channels == 1) || (input_channels % 8 == 0)"), "12 inputs, direct"},
      {Layer::fitting(3, 8, 8, 8, 3, 1, 1), true, assertion("_input_channels % 8 == 0"),
       "3 inputs on a layer that qualifies for the fast kernel"},
      {Layer::fitting(1, 8, 8, 4, 3, 1, 1), false, assertion("output_channels % 8 == 0"),
       "1 input, 4 outputs"},
      {wrong_output, true,
       layerSizeRefusal("", "SpatialConvolution 3x3, stride 2x2, padding 1x1", "8x9x9", "8x5x5",
                        "8x4x5"),
       "a declared output that disagrees, direct"},
      {wrong_fast_output, true,
       layerSizeRefusal("", "SpatialConvolution 3x3, stride 1x1, padding 1x1", "8x8x8", "8x8x8",
                        "8x7x7"),
       "a declared output that disagrees, fast"},
      {zero_row_stride, true, assertion("_d_row > 0"), "row stride 0"},
      {zero_col_stride, true, assertion("_d_col > 0"), "column stride 0"},
      {changed(base, [](Layer& l) { l.rows_padding = -1; }), true, assertion("_rows_padding >= 0"),
       "negative rows padding"},
      {changed(base, [](Layer& l) { l.cols_padding = -2; }), true, assertion("_cols_padding >= 0"),
       "negative cols padding"},
      {changed(base, [](Layer& l) { l.rows_padding = -1, l.one_padding = true; }), true,
       assertion("_rows_padding >= 0"), "negative single padding"},
      {changed(base, [](Layer& l) { l.d_row = -1; }), true, assertion("_d_row > 0"),
       "negative row stride"},
      {changed(base, [](Layer& l) { l.d_col = INT32_MIN; }), true, assertion("_d_col > 0"),
       "negative column stride"},
      {changed(base, [](Layer& l) { l.rows_padding = l.cols_padding = INT32_MAX; }), true,
       layerSizeRefusal("", "SpatialConvolution 3x3, stride 1x1, padding 2147483647x2147483647",
                        "8x8x8", "8x4294967300x4294967300", "8x8x8"),
       "a padding near 2^31 is counted without overflowing"},
      {changed(Layer::fitting(8, 8, 8, 8, 3, 1, 1, 2),
               [](Layer& l) { l.rows_padding = l.cols_padding = INT32_MAX; }),
       true,
       layerSizeRefusal("", "SpatialConvolution 3x3, stride 2x2, padding 2147483647x2147483647",
                        "8x8x8", "8x2147483650x2147483650", "8x4x4"),
       "an output of 2^62 pixels is refused at load, long before it is allocated"},
      {changed(base, [](Layer& l) { l.in_r = 1; }), true,
       layerSizeRefusal("", "SpatialConvolution 3x3, stride 1x1, padding 1x1", "8x1x8", "8x1x8",
                        "8x8x8"),
       "an input that contradicts the declared output"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.at_load) {
      EXPECT_EQ(errorOf([&] { load(c.layer); }), c.text);
      continue;
    }
    // Loading stays outside errorOf, so a refusal that comes too early fails the test instead of
    // being taken for the expected one.
    const cv::Ptr<Module> m = load(c.layer);
    EXPECT_EQ(errorOf([&] { run(*m, randomInput(m->input_size(), 1)); }), c.text);
  }
}

TEST_F(ConvolutionTest, LayersRunTheirKernelWithTheSameResult) {
  // Fast and direct on the same weights, and concurrent-safe reuse of a pool.
  const Layer layers[] = {Layer::fitting(16, 12, 12, 16, 3, 1, 1),
                          Layer::fitting(8, 17, 17, 16, 3, 1, 1),
                          Layer::fitting(16, 9, 9, 8, 5, 2, 2)};
  // The layers cover both tile sizes and both kernel sides. Side 12 uses m = 4 with windows of 6
  // and the tolerance 1e-5; side 17 uses m = 6, and the 5 x 5 kernel m = 4, both with windows of 8
  // and 1e-3.
  for (const Layer& l : layers) {
    const cv::Ptr<Module> fast = load(l, true);
    const cv::Ptr<Module> slow = load(l, false);
    // Without this the two runs could both use the direct kernel and agree trivially.
    ASSERT_EQ(layerOf(fast).kernel().kernel, ConvolutionKernel::fast);
    const Data in = randomInput(fast->input_size(), 5);
    const Data a = run(*fast, in);
    const Data b = run(*slow, in);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_LT(relativeError(a, b.ptr(), a.size().total()),
              transformTolerance(layerOf(fast).kernel().m, int(l.kernel)))
        << layerOf(fast).kernel().m;
    // The hash must not depend on which kernel was chosen.
    EXPECT_EQ(fast->mini_hash(), slow->mini_hash());
  }
}

// The fast transform kernel on its own.

const Pair kPairs[] = {{2, 3}, {4, 3}, {6, 3}, {2, 5}, {4, 5}};

// A small exact fraction, for the tables.
struct Rational {
  // Kept in lowest terms with a positive q, which lets operator== compare the members directly.
  // Zero is 0/1.
  int64_t p = 0, q = 1;
  Rational() = default;
  Rational(int64_t p_, int64_t q_ = 1) : p(p_), q(q_) {
    // The sign moves to p before reducing: 6 over -4 becomes -6 over 4 and then, divided by 2, -3
    // over 2. For p = 0 the gcd is q, which gives 0/1.
    if (q < 0) p = -p, q = -q;
    const int64_t g = std::gcd(p < 0 ? -p : p, q);
    if (g > 1) p /= g, q /= g;
  }
  // The result goes through the constructor and is reduced at once, which keeps the 64-bit members
  // small through the long sums of the table check.
  Rational operator+(const Rational& o) const { return Rational(p * o.q + o.p * q, q * o.q); }
  Rational operator*(const Rational& o) const { return Rational(p * o.p, q * o.q); }
  bool operator==(const Rational& o) const { return p == o.p && q == o.q; }
};

// The fraction a table float stands for: the smallest denominator whose
// nearest float it is.
Rational fractionOf(float f) {
  // For 0.25, q = 1 rounds to 0, q = 2 to 1/2 and q = 3 to 1/3, none of which matches; q = 4 gives
  // 1/4 and stops. Comparing as float lets a rounded entry such as 1/3 be recovered exactly.
  for (int64_t q = 1; q <= 1000; ++q) {
    const auto p = static_cast<int64_t>(std::llround(double(f) * double(q)));
    if (static_cast<float>(double(p) / double(q)) == f) return Rational(p, q);
  }
  // Records a failure but does not end the test, so a value still has to be returned.
  ADD_FAILURE() << f << " is no small fraction";
  return Rational();
}

template <int m, int k>
void expectExactTables(std::mt19937& random) {
  using Tables = MFAConvolution::MFAData<m, k>;
  // The side of the window one tile reads. F(4, 3) has alpha 6, hence tables of 6 x 6, 6 x 3 and 4
  // x 6.
  constexpr int alpha = m + k - 1;
  std::vector<Rational> Bt, G, At;
  for (int i = 0; i < alpha * alpha; ++i) Bt.push_back(fractionOf(Tables::msB_t[i]));
  for (int i = 0; i < alpha * k; ++i) G.push_back(fractionOf(Tables::msG[i]));
  for (int i = 0; i < m * alpha; ++i) At.push_back(fractionOf(Tables::msA_t[i]));
  // Small integers keep the fractions small, and the expected correlation is then an integer.
  std::uniform_int_distribution<int> value(-9, 9);
  for (int trial = 0; trial < 25; ++trial) {
    Rational d[alpha][alpha], g[k][k];
    for (auto& row : d) for (auto& v : row) v = Rational(value(random));
    for (auto& row : g) for (auto& v : row) v = Rational(value(random));
    // U = G g Gᵀ, V = Bᵀ d B, Y = Aᵀ (U ⊙ V) A.
    Rational U[alpha][alpha], V[alpha][alpha], Y[m][m];
    // The one-dimensional tables are applied to rows and columns at once, as products of two
    // entries. U, V and Y start from zero through Rational's default constructor.
    for (int u = 0; u < alpha; ++u)
      for (int v = 0; v < alpha; ++v) {
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j) U[u][v] = U[u][v] + G[u * k + i] * G[v * k + j] * g[i][j];
        for (int a = 0; a < alpha; ++a)
          for (int b = 0; b < alpha; ++b)
            V[u][v] = V[u][v] + Bt[u * alpha + a] * Bt[v * alpha + b] * d[a][b];
      }
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) {
        for (int u = 0; u < alpha; ++u)
          for (int v = 0; v < alpha; ++v)
            Y[p][q] = Y[p][q] + At[p * alpha + u] * At[q * alpha + v] * U[u][v] * V[u][v];
        Rational expected;
        // The kernel is not flipped, so this is a correlation. The indices reach (m - 1) + (k - 1)
        // = alpha - 1, the last row and column of the window.
        for (int i = 0; i < k; ++i)
          for (int j = 0; j < k; ++j) expected = expected + d[p + i][q + j] * g[i][j];
        // Exact equality needs no tolerance, since no float takes part after the tables are read.
        // A failure leaves this helper only, so the remaining pairs are still checked.
        ASSERT_TRUE(Y[p][q] == expected) << "F(" << m << ", " << k << ") at (" << p << ", " << q
                                         << "): " << Y[p][q].p << "/" << Y[p][q].q << " against "
                                         << expected.p;
      }
  }
}

TEST(MFAConvolutionTest, TablesReproduceTheCorrelationExactly) {
  std::mt19937 random(11);
  expectExactTables<2, 3>(random);
  expectExactTables<4, 3>(random);
  expectExactTables<6, 3>(random);
  expectExactTables<2, 5>(random);
  expectExactTables<4, 5>(random);
}

// The direct kernel's output for a layer given as Layer and weights.
Data directOutput(const Layer& l, const Weights& weights, const Data& in) {
  // The strides are fixed at 1 in the call below, so the layer must have stride 1. The paddings
  // are cast to unsigned and must not be negative.
  const Data w = tapMajor(l, weights);
  Data out;
  FloatsAllocator allocator;
  direct::spatial_convolution(&allocator, l.in_c, l.out_c, in, uint64_t(l.rows_padding),
                              uint64_t(l.cols_padding), l.kernel, l.kernel, 1, 1, w.ptr(),
                              weights.b, out);
  // The result gets storage of its own, apart from the pool of the local allocator.
  Data copy;
  copy.resize(out.size(), nullptr);
  std::copy(out.ptr(), out.ptr() + out.size().total(), copy.ptr());
  return copy;
}

TEST(MFAConvolutionTest, EveryPairMatchesTheDirectKernel) {
  for (const Pair& pair : kPairs) {
    // No padding and the padding that keeps the image size: 1 for k = 3 and 2 for k = 5. The
    // output sides are then 11, 9 or 7, none a multiple of the tile in use, so each case also ends
    // in partial tiles.
    for (int32_t padding : {0, pair.k / 2}) {
      SCOPED_TRACE("F(" + std::to_string(pair.m) + ", " + std::to_string(pair.k) + "), padding " +
                   std::to_string(padding) + (padding == 1 ? ": first window at (-1, -1)" : ""));
      const Layer l = Layer::fitting(8, 11, 11, 16, uint64_t(pair.k), padding, padding);
      const Weights weights = weightsOf(l, 21);
      const Data in = randomInput(Size{8, 11, 11}, 22);
      // m is given outright, so pairs that the choice at load does not pick are covered as well.
      const MFAConvolution mfa(pair.m, Size{8, 11, 11}, Size{16, l.out_r, l.out_k}, padding,
                               tapMajor(l, weights), weights.b);
      Data out;
      FloatsAllocator allocator;
      mfa.compute(&allocator, in, out);
      const Data expected = directOutput(l, weights, in);
      ASSERT_EQ(out.size(), expected.size());
      EXPECT_LT(relativeError(out, expected.ptr(), out.size().total()),
                transformTolerance(pair.m, pair.k));
    }
  }
}

TEST(MFAConvolutionTest, PartialLastTilesWriteOnlyTheOutput) {
  // Output 7 with m = 4: two tiles per side, planes of 12, row and column 7
  // of the second tile never written.
  const Layer l = Layer::fitting(8, 7, 7, 8, 3, 1, 1);
  const Weights weights = weightsOf(l, 4);
  const MFAConvolution mfa(4, Size{8, 7, 7}, Size{8, 7, 7}, 1, tapMajor(l, weights), weights.b);
  EXPECT_EQ(mfa.tiles(), 2);
  // Two tiles, each with a window of 4 + 3 - 1 = 6.
  EXPECT_EQ(mfa.tn(), 12);
  // The pool holds two large buffers for the planes and one a pixel row
  // longer than the output, marked: the output takes the marked one.
  FloatsAllocator allocator;
  const size_t output_floats = 8 * 7 * 7;
  // Eight pixels of 8 channels, enough for a full eighth row of an 8-wide tile area: row 7 would
  // begin at 7 * 7 * 8 = 392, the first spare float. A pixel written past the end of the last row
  // would land there too.
  const size_t spare = 8 * 8;
  for (size_t n : {size_t{8 * 12 * 12}, size_t{8 * 12 * 12}, output_floats + spare}) {
    allocator.pool().push_back(std::make_shared<vud::cnn::AlignedFloats>(n));
    std::fill(allocator.pool().back()->ptr(), allocator.pool().back()->ptr() + n, -7.0f);
  }
  const Data in = randomInput(Size{8, 7, 7}, 9);
  Data out;
  mfa.compute(&allocator, in, out);
  // Also a precondition of the next loop: reading past the output's own floats is valid only in
  // this longer buffer.
  ASSERT_EQ(out.buffer(), allocator.pool()[2]);
  for (size_t i = output_floats; i < output_floats + spare; ++i) ASSERT_EQ(out.ptr()[i], -7.0f) << i;
  const Data expected = directOutput(l, weights, in);
  EXPECT_LT(relativeError(out, expected.ptr(), output_floats), 1e-5);
}

// The wide transforms take the four-lane ones' steps in the same order.
// With one non-zero input channel (the last, which falls in a partial
// vector at 16 lanes) the product stage is exact at every level too, so
// the whole layer must give the same bits at the four-lane level and at
// each wide one.
TEST(MFAConvolutionTest, WideTransformsGiveTheFourLaneBits) {
  using vud::simd::Level;
  std::vector<Level> wide;
  // Relies on the levels being numbered in rising order, so those up to the best one are usable on
  // this processor.
  for (Level l : {Level::avx2, Level::avx512})
    if (static_cast<int>(l) <= static_cast<int>(vud::simd::bestLevel())) wide.push_back(l);
  if (wide.empty()) GTEST_SKIP() << "this processor has no wide level";
  for (const Pair& pair : kPairs) {
    for (int32_t padding : {0, pair.k / 2}) {
      // With 16 lanes, 8 channels fill half a vector, and 24 fill one vector and half of another.
      for (uint64_t channels : {uint64_t{8}, uint64_t{24}}) {
        SCOPED_TRACE("F(" + std::to_string(pair.m) + ", " + std::to_string(pair.k) +
                     "), padding " + std::to_string(padding) + ", " + std::to_string(channels) +
                     " channels");
        const Layer l = Layer::fitting(channels, 13, 13, channels, uint64_t(pair.k), padding,
                                       padding);
        const Weights weights = weightsOf(l, 31);
        Data in = randomInput(Size{channels, 13, 13}, 32);
        // Channels lie side by side within a pixel, so i % channels is the channel; all but the
        // last are cleared.
        for (uint64_t i = 0; i < in.size().total(); ++i)
          if (i % channels != channels - 1) in.ptr()[i] = 0.0f;
        // Builds the kernel with the given level selected, then puts the former level back before
        // compute. Weights and input are the same in each call, leaving the level as the one
        // difference.
        auto bitsAt = [&](Level level) {
          const Level before = vud::simd::level();
          vud::simd::selectLevel(level);
          const MFAConvolution mfa(pair.m, in.size(), Size{channels, l.out_r, l.out_k}, padding,
                                   tapMajor(l, weights), weights.b);
          vud::simd::selectLevel(before);
          Data out;
          FloatsAllocator allocator;
          mfa.compute(&allocator, in, out);
          // Comparing bit patterns is stricter than comparing floats, for which 0.0 and -0.0 are
          // equal.
          std::vector<uint32_t> bits(out.size().total());
          std::memcpy(bits.data(), out.ptr(), bits.size() * sizeof(float));
          return bits;
        };
        const std::vector<uint32_t> four = bitsAt(Level::lanes4);
        for (Level level : wide) EXPECT_EQ(bitsAt(level), four) << vud::simd::levelName(level);
      }
    }
  }
}

TEST(MFAConvolutionTest, RefusesUnsupportedPairsAfterTheOtherChecks) {
  const Layer l = Layer::fitting(8, 10, 10, 8, 3, 1, 1);
  const Layer l5 = Layer::fitting(8, 10, 10, 8, 5, 2, 2);
  const Weights w = weightsOf(l, 1);
  const Weights w5 = weightsOf(l5, 1);
  const std::string unsupported = "Error 'unsupported MFA params', error code: 0xd8fe01b1.";
  // Starts at 0 so that the later check shows the code really came from the caught error.
  uint32_t code = 0;
  EXPECT_EQ(errorOf([&] { MFAConvolution(8, Size{8, 10, 10}, Size{8, 10, 10}, 1, tapMajor(l, w), w.b); },
                    &code),
            unsupported);
  EXPECT_EQ(code, 0xd8fe01b1u);
  // k is not an argument but comes from the shape of the weights. Both 6 and 5 occur in supported
  // pairs, so it is the combination that is refused.
  EXPECT_EQ(errorOf([&] { MFAConvolution(6, Size{8, 10, 10}, Size{8, 10, 10}, 2, tapMajor(l5, w5), w5.b); }),
            unsupported);
  // Other faults come first.
  Layer twelve = Layer::fitting(12, 10, 10, 8, 3, 1, 1);
  const Weights w12 = weightsOf(twelve, 1);
  // Both the channel count and m = 8 are unacceptable here; the text shows that the channels are
  // reported first. The next case does the same with a non-square input.
  EXPECT_EQ(errorOf([&] {
              MFAConvolution(8, Size{12, 10, 10}, Size{8, 10, 10}, 1, tapMajor(twelve, w12), w12.b);
            }),
            assertion("_input_channels % 8 == 0"));
  EXPECT_EQ(errorOf([&] { MFAConvolution(8, Size{8, 10, 9}, Size{8, 10, 10}, 1, tapMajor(l, w), w.b); }),
            assertion("input_size.cols == (size_t) _input_n"));
  EXPECT_EQ(errorOf([&] { MFAConvolution(4, Size{8, 10, 10}, Size{8, 10, 10}, -1, tapMajor(l, w), w.b); }),
            assertion("_padding >= 0"));
  EXPECT_EQ(errorOf([&] { MFAConvolution(4, Size{8, 10, 10}, Size{8, 10, 10}, 1, tapMajor(l, w), {}); }),
            assertion("_kernels_bias.size() == (size_t) _output_channels"));
  const MFAConvolution mfa(4, Size{8, 10, 10}, Size{8, 10, 10}, 1, tapMajor(l, w), w.b);
  Data out;
  // The allocator is null because the size check is expected to throw first.
  EXPECT_EQ(errorOf([&] { mfa.compute(nullptr, randomInput(Size{8, 9, 10}, 1), out); }),
            assertion("input.size().rows == (size_t) _input_n"));
}

// The DFT kernel.

TEST(CVDFTConvolutionTest, HalfSpectraUnpackAndPackBack) {
  // Even, odd and smallest sides, since the number of purely real bins in a packed spectrum
  // depends on the parity of n.
  for (int32_t n : {8, 7, 2, 1, 15}) {
    SCOPED_TRACE(n);
    std::vector<float> plane(size_t(n * n));
    // Distinct values starting at 1 make a swapped entry visible, and one that is not written back
    // too, because `back` starts as zeros.
    std::iota(plane.begin(), plane.end(), 1.0f);
    std::vector<float> unpacked(2 * size_t(CVDFTConvolution::complexCount(n)), -1.0f);
    const int32_t count = CVDFTConvolution::unpack(plane.data(), n, unpacked.data(), 1);
    EXPECT_EQ(count, 2 * CVDFTConvolution::complexCount(n));
    std::vector<float> back(plane.size(), 0.0f);
    EXPECT_EQ(CVDFTConvolution::pack(unpacked.data(), 1, n, back.data()), count);
    EXPECT_EQ(back, plane);
  }
  // A real 8 x 8 plane has four purely real bins, a 7 x 7 plane only one. Each takes one float
  // packed and two unpacked: 64 + 4 = 68 and 49 + 1 = 50.
  EXPECT_EQ(CVDFTConvolution::complexCount(8) * 2, 68);
  EXPECT_EQ(CVDFTConvolution::complexCount(7) * 2, 50);
}

TEST(CVDFTConvolutionTest, MatchesTheDirectKernel) {
  struct Case {
    uint64_t in_c, out_c, k, n;
    const char* why;
  };
  const Case kCases[] = {
      {16, 8, 3, 20, "16 -> 8, 3 x 3 over 20 x 20 (N 24)"},
      {1, 8, 5, 11, "one input channel, 5 x 5 over 11 x 11 (odd N 15)"},
      {8, 16, 3, 6, "8 -> 16 over 6 x 6 (N 8)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The constructor used below takes no padding, and its output has the size of the input. For
    // odd k, k / 2 gives the reference the same size.
    const int32_t pad = int32_t(c.k / 2);
    const Layer l = Layer::fitting(c.in_c, c.n, c.n, c.out_c, c.k, pad, pad);
    const Weights weights = weightsOf(l, 31);
    const CVDFTConvolution dft(Size{c.in_c, c.n, c.n}, tapMajor(l, weights), weights.b);
    // A transform shorter than n + k - 1 would wrap the far edge around onto the near one. The
    // cases need 22, 15 and 8 and use 24, 15 and 8.
    EXPECT_GE(dft.dft_size(), int32_t(c.n + c.k - 1));
    const Data in = randomInput(Size{c.in_c, c.n, c.n}, 32);
    Data out;
    FloatsAllocator allocator;
    dft.compute(in, out, &allocator);
    const std::vector<double> expected = reference(l, weights, in);
    ASSERT_EQ(out.size(), (Size{c.out_c, c.n, c.n}));
    // The first bound is absolute, against the sum in doubles; the comparison with the direct
    // kernel below is relative to its largest output.
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(out.ptr()[i] - expected[i]));
    EXPECT_LT(worst, 1e-3);
    if (c.in_c % 8 == 0) {
      const Data direct_out = directOutput(l, weights, in);
      EXPECT_LT(relativeError(out, direct_out.ptr(), expected.size()), 1e-4);
    }
  }
  // The producer takes odd square kernels only: the crop centres them.
  const Layer even = Layer::fitting(8, 6, 6, 8, 2, 1, 1);
  const Weights weights = weightsOf(even, 1);
  EXPECT_EQ(errorOf([&] { CVDFTConvolution(Size{8, 6, 6}, tapMajor(even, weights), weights.b); }),
            assertion("kernels_buffer.size().rows % 2 == 1"));
}

TEST(CVDFTConvolutionTest, ACountThatDoesNotMatchNIsReportedAndRefused) {
  // A transform side of 8 unpacks to 68 floats, but a count of 30 complex values stands for 60.
  // The matching count would be 34.
  const CVDFTConvolution dft(8, 8, 6, 3, 8, 30, {}, std::vector<float>(8, 0.0f));
  // Capturing starts before the call and is read after it, as the numbers are printed before the
  // error is thrown. The text must match exactly, line breaks included.
  testing::internal::CaptureStdout();
  const std::string text = errorOf([&] {
    Data out;
    FloatsAllocator allocator;
    dft.compute(randomInput(Size{8, 6, 6}, 1), out, &allocator);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n N: 8 out_i: 68 count: 30\n");
  EXPECT_EQ(text, assertion("out_i == count * 2"));
  EXPECT_EQ(errorOf([&] {
              Data out;
              dft.compute(randomInput(Size{8, 6, 5}, 1), out, nullptr);
            }),
            assertion("input.size().cols == (size_t) _n"));
}

}  // namespace convolution_test
