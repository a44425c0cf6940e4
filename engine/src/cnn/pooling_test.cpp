/*
 * Checks the pooling layers from a serialized record to their output values and refusal texts.
 * Each test describes records as Pooling values, whose bytes go to a temporary file that the
 * module loader reads back. The value test fills an input from a function of channel, row and
 * column, runs the layer and compares single cells with results worked out by hand. The refusal
 * test compares whole error texts and separates refusals at load from the one raised only by
 * forward.
 */
#include "cnn/pooling.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_test_files.h"
#include "vud/utils/rassert.h"

namespace pooling_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using engine_testing::layerSizeRefusal;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::cnn::Size;
using vud::utils::rassert::Error;
namespace bio = vud::utils::binaryio;

constexpr uint32_t kMaxPadded = 0x18D87C22u;
constexpr uint32_t kMaxShort = 0x31CB719Du;
constexpr uint32_t kAvgPadded = 0x1BFB1D93u;
constexpr uint32_t kAvgShort = 0x1DEC677Fu;

// The text is compared as a whole, so check has to repeat the runtime's expression character for
// character, spaces included.
std::string assertion(const std::string& check) {
  return "Assertion '" + check + "' failed, error code: 0x00000000.";
}

// The fallback text makes a call that throws nothing fail the comparison readably; an exception of
// another type passes through to the test framework.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "nothing thrown";
}

// A pooling record: window, steps and, for the padded labels, paddings.
struct Pooling {
  uint32_t label;
  // Sizes are channels, rows, columns. The cases initialise this struct by position, so reordering
  // its members would change the records.
  std::vector<int32_t> in, out;
  int32_t rows_padding = 0, cols_padding = 0;
  int32_t kernel_rows = 2, kernel_cols = 2, d_row = 1, d_col = 1;

  Bytes bytes() const {
    ByteWriter w;
    w.module(label, in, out);
    // Paddings set on a record with a short label are not written; the window follows the sizes
    // directly.
    if (label == kMaxPadded || label == kAvgPadded) w.i32(rows_padding).i32(cols_padding);
    w.i32(kernel_rows).i32(kernel_cols).i32(d_row).i32(d_col);
    return w.bytes;
  }
};

// (c, y, x) of a channels-innermost tensor.
float& at(const Data& d, uint64_t c, uint64_t y, uint64_t x) {
  // With 4 channels and 7 columns, (1, 2, 3) lies at (2 * 7 + 3) * 4 + 1 = 69.
  return d.ptr()[(y * d.size().cols + x) * d.size().channels + c];
}

class PoolingTest : public engine_testing::TempDirTest {
 protected:
  cv::Ptr<Module> load(const Pooling& p) {
    std::ifstream file(writeFile("pooling.bin", p.bytes()), std::ios::binary);
    bio::bifstream stream(file);
    return vud::cnn::meat_simd128::loadModule(stream, LoadCNNParams());
  }
  Data run(const Pooling& p, const std::function<float(uint64_t, uint64_t, uint64_t)>& value) {
    const cv::Ptr<Module> m = load(p);
    Data in;
    in.resize(m->input_size(), nullptr);
    for (uint64_t y = 0; y < in.size().rows; ++y)
      for (uint64_t x = 0; x < in.size().cols; ++x)
        for (uint64_t c = 0; c < in.size().channels; ++c) at(in, c, y, x) = value(c, y, x);
    Data out;
    m->forward(in, out, &allocator_);
    return out;
  }
  // A member, so that it outlives the tensors run returns, which were filled by a forward call
  // using it.
  FloatsAllocator allocator_;
};

TEST_F(PoolingTest, WindowsStepsAndPaddings) {
  // Max 2 x 2, steps 2, on 7 x 7: 3 x 3, the last row and column unused.
  Pooling max{kMaxShort, {4, 7, 7}, {4, 3, 3}};
  max.d_row = max.d_col = 2;
  const Data m = run(max, [](uint64_t c, uint64_t y, uint64_t x) { return float(y * 7 + x + c); });
  // Values grow with row and column, so each maximum sits in the window's last cell: output (2, 2)
  // covers rows and columns 4 and 5 and gives 5 * 7 + 5 + c = 40 + c.
  for (uint64_t y = 0; y < 3; ++y)
    for (uint64_t x = 0; x < 3; ++x)
      for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(at(m, c, y, x), float((2 * y + 1) * 7 + 2 * x + 1 + c));

  // Average 3 x 3, steps 1, padding 1 on ones: the divisor is the whole window.
  Pooling avg{kAvgPadded, {4, 4, 4}, {4, 4, 4}, 1, 1, 3, 3};
  const Data a = run(avg, [](auto, auto, auto) { return 1.0f; });
  const float ninth = 1.0f / 9.0f;
  // A corner window covers 2 x 2 real cells, an edge window 2 x 3 and an inner one all 9; the rest
  // are padding zeros.
  const float expected[4][4] = {{4 * ninth, 6 * ninth, 6 * ninth, 4 * ninth},
                                {6 * ninth, 9 * ninth, 9 * ninth, 6 * ninth},
                                {6 * ninth, 9 * ninth, 9 * ninth, 6 * ninth},
                                {4 * ninth, 6 * ninth, 6 * ninth, 4 * ninth}};
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 4; ++x)
      for (uint64_t c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(at(a, c, y, x), expected[y][x]) << y << x;

  // Windows wholly in the padding: the maximum's start value, the average's zero.
  for (uint32_t label : {kMaxPadded, kAvgPadded}) {
    for (uint64_t channels : {3u, 8u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels");
      // Padding 2 on both sides gives 2 + 4 - 2 + 1 = 5 rows and columns. Output (0, 0) covers
      // input rows -2 and -1, all padding, while (2, 2) covers rows 0 and 1, all real cells.
      Pooling p{label, {int32_t(channels), 2, 2}, {int32_t(channels), 5, 5}, 2, 2};
      const Data out = run(p, [](auto, auto, auto) { return 5.0f; });
      for (uint64_t c = 0; c < channels; ++c) {
        EXPECT_EQ(at(out, c, 0, 0), label == kMaxPadded ? -1e9f : 0.0f);
        EXPECT_EQ(at(out, c, 2, 2), 5.0f);
      }
    }
  }
  // Three channels take the one-by-one path.
  Pooling three{kMaxShort, {3, 4, 4}, {3, 2, 2}};
  three.d_row = three.d_col = 2;
  // Values fall along rows and columns here, so the maximum is the window's first cell: output (1,
  // 1) starts at (2, 2), which holds c - 10. Being negative, it also shows that the maximum does
  // not start at 0.
  const Data t = run(three, [](uint64_t c, uint64_t y, uint64_t x) { return float(c) - float(y * 4 + x); });
  for (uint64_t c = 0; c < 3; ++c) EXPECT_EQ(at(t, c, 1, 1), float(c) - 10.0f);
}

TEST_F(PoolingTest, Refusals) {
  struct Case {
    Pooling pooling;
    bool at_load;
    std::string text;
    const char* why;
  };
  auto with = [](Pooling p, auto&& change) {
    change(p);
    return p;
  };
  const Pooling base{kAvgPadded, {4, 6, 6}, {4, 6, 6}, 1, 1, 3, 3};
  const Case kCases[] = {
      {Pooling{kMaxShort, {6, 4, 4}, {6, 3, 3}}, false,
       assertion("(channels < 4) || (channels % 4 == 0)"), "six channels"},
      {Pooling{kMaxPadded, {4, 2, 2}, {4, 2, 2}, 1, 1, 3, 3}, true,
       layerSizeRefusal("", "SpatialMaxPooling 3x3, stride 1x1, padding 1x1", "4x2x2", "4x0x0",
                        "4x2x2"),
       "a window beyond the map, padding not counted"},
      {Pooling{kAvgShort, {4, 7, 7}, {4, 7, 1}, 0, 0, 1, 9}, true,
       layerSizeRefusal("", "SpatialAveragePooling 1x9, stride 1x1, padding 0x0", "4x7x7", "4x7x0",
                        "4x7x1"),
       "a window wider than the map"},
      {with(Pooling{kMaxShort, {4, 7, 7}, {4, 4, 4}}, [](Pooling& p) { p.d_row = p.d_col = 2; }),
       true,
       layerSizeRefusal("", "SpatialMaxPooling 2x2, stride 2x2, padding 0x0", "4x7x7", "4x3x3",
                        "4x4x4"),
       "a declared output that disagrees"},
      {Pooling{kMaxShort, {4, 7, 7}, {8, 6, 6}}, true,
       assertion("input_size().channels == output_size().channels"), "channels change"},
      {with(base, [](Pooling& p) { p.kernel_rows = 0; }), true, assertion("_kernel_rows > 0"),
       "zero window"},
      {with(base, [](Pooling& p) { p.d_col = 0; }), true, assertion("_d_col > 0"), "zero step"},
      {with(base, [](Pooling& p) { p.rows_padding = -1; }), true, assertion("_rows_padding >= 0"),
       "negative rows padding"},
      {with(base, [](Pooling& p) { p.cols_padding = INT32_MIN; }), true,
       assertion("_cols_padding >= 0"), "negative cols padding"},
      {with(base, [](Pooling& p) { p.kernel_cols = -3; }), true, assertion("_kernel_cols > 0"),
       "negative window"},
      {with(base, [](Pooling& p) { p.d_row = -1; }), true, assertion("_d_row > 0"),
       "negative step"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.at_load) {
      EXPECT_EQ(errorOf([&] { load(c.pooling); }), c.text);
    } else {
      EXPECT_EQ(errorOf([&] { run(c.pooling, [](auto, auto, auto) { return 1.0f; }); }), c.text);
    }
  }
  // A huge padding the declared output cannot hold is refused at load, long
  // before an allocation of 2^62 floats.
  Pooling huge{kMaxPadded, {4, 2, 2}, {4, 2, 2}, 0x7fffffff, 0x7fffffff, 1, 1};
  // 2 + 2 * 2147483647 - 1 + 1 = 2^32, one more than 32 bits can hold, so the text also shows that
  // the size is computed in 64 bits.
  EXPECT_EQ(errorOf([&] { load(huge); }),
            layerSizeRefusal("", "SpatialMaxPooling 1x1, stride 1x1, padding 2147483647x2147483647",
                             "4x2x2", "4x4294967296x4294967296", "4x2x2"));
}

}  // namespace pooling_test
