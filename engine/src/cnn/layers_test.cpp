#include "cnn/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine_test_files.h"
#include "vud/utils/rassert.h"

namespace layers_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::cnn::Size;
using vud::utils::rassert::Error;
namespace bio = vud::utils::binaryio;

constexpr uint32_t kSequential = 0x38EAD45Au;
constexpr uint32_t kDepthConcat = 0x14D791F8u;
constexpr uint32_t kDepthSum1 = 0x01AE43AEu;
constexpr uint32_t kDepthSum2 = 0x298355A2u;
constexpr uint32_t kNarrow = 0x4B26470Eu;
constexpr uint32_t kView = 0x512B4777u;
constexpr uint32_t kPReLU = 0x10B22B34u;
constexpr uint32_t kReLU = 0x186794E0u;
constexpr uint32_t kMulConstant = 0x19F0F2D9u;
constexpr uint32_t kBatchNorm = 0x25A97D5Fu;
constexpr uint32_t kTanh = 0x2B8C6FACu;
constexpr uint32_t kSigmoid = 0x2ED5F164u;
constexpr uint32_t kL2 = 0x2FA78148u;
constexpr uint32_t kL2Stored = 0x4CABED93u;
constexpr uint32_t kCopy = 0x2FF08709u;
constexpr uint32_t kLinearGrouped = 0x3C24FAE6u;
constexpr uint32_t kLinear = 0x51C54823u;

std::string assertion(const std::string& check, uint32_t code = 0) {
  return "Assertion '" + check + "' failed, error code: " + vud::utils::rassert::codeText(code) + ".";
}

// (c, y, x) of a channels-innermost tensor.
float& at(const Data& d, uint64_t c, uint64_t y, uint64_t x) {
  return d.ptr()[(y * d.size().cols + x) * d.size().channels + c];
}

class LayersTest : public engine_testing::TempDirTest {
 protected:
  cv::Ptr<Module> load(const Bytes& bytes) {
    std::ifstream file(writeFile("module.bin", bytes), std::ios::binary);
    bio::bifstream stream(file);
    return vud::cnn::meat_simd128::loadModule(stream, LoadCNNParams());
  }
  // Input values from f(c, y, x).
  template <class F>
  static Data input(Size size, F f) {
    Data d;
    d.resize(size, nullptr);
    for (uint64_t y = 0; y < size.rows; ++y)
      for (uint64_t x = 0; x < size.cols; ++x)
        for (uint64_t c = 0; c < size.channels; ++c) at(d, c, y, x) = f(c, y, x);
    return d;
  }
  Data run(const Module& module, const Data& in) {
    Data out;
    module.forward(in, out, &allocator_);
    return out;
  }
  FloatsAllocator allocator_;
};

TEST_F(LayersTest, ElementWiseLayers) {
  const std::vector<float> values = {-100.0f, -2.0f, -0.5f, 0.0f, 0.25f, 1.5f, 100.0f, 3.0f};
  auto with = [&](uint32_t label, const ByteWriter& rest) {
    ByteWriter w;
    w.module(label, {8, 1, 1}, {8, 1, 1}).raw(rest.bytes);
    return run(*load(w.bytes), input(Size{8, 1, 1}, [&](uint64_t c, auto, auto) { return values[c]; }));
  };
  struct Case {
    uint32_t label;
    ByteWriter rest;
    std::function<float(float, int)> expected;
    const char* why;
  };
  const std::vector<float> slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  const std::vector<float> shifts = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case kCases[] = {
      {kReLU, {}, [](float x, int) { return x > 0 ? x : 0.0f; }, "ReLU"},
      {kPReLU, ByteWriter().tensor({8}, slopes),
       [&](float x, int c) { return std::fma(std::min(x, 0.0f), slopes[c], std::max(x, 0.0f)); },
       "PReLU"},
      {kBatchNorm, ByteWriter().tensor({8}, slopes).tensor({8}, shifts),
       [&](float x, int c) { return std::fma(slopes[c], x, shifts[c]); }, "batch normalisation"},
      {kSigmoid, {}, [](float x, int) { return 1.0f / (std::exp(-x) + 1.0f); }, "Sigmoid"},
      {kTanh, {}, [](float x, int) { return std::tanh(x); }, "Tanh, ±1 at ±100"},
      {kMulConstant, ByteWriter().tensor({1}, {-2.0f}), [](float x, int) { return x * -2.0f; },
       "MulConstant"},
      {kCopy, {}, [](float x, int) { return x; }, "Copy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Data out = with(c.label, c.rest);
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(out.ptr()[i], c.expected(values[i], i), 1e-6f) << "channel " << i;
    }
  }
  // The limits exactly.
  const Data sigmoid = with(kSigmoid, {});
  EXPECT_EQ(sigmoid.ptr()[0], 0.0f);
  EXPECT_EQ(sigmoid.ptr()[6], 1.0f);
  const Data tanh = with(kTanh, {});
  EXPECT_EQ(tanh.ptr()[0], -1.0f);
  EXPECT_EQ(tanh.ptr()[6], 1.0f);
}

TEST_F(LayersTest, TanhKeepsNaN) {
  ByteWriter w;
  w.module(kTanh, {4, 1, 1}, {4, 1, 1});
  Data in = input(Size{4, 1, 1}, [](uint64_t c, auto, auto) {
    return c == 0 ? std::numeric_limits<float>::quiet_NaN() : c == 1 ? -89.0f : 0.5f;
  });
  const Data out = run(*load(w.bytes), in);
  EXPECT_TRUE(std::isnan(out.ptr()[0]));
  EXPECT_EQ(out.ptr()[1], -1.0f);
}

TEST_F(LayersTest, L2NormalizeGroups) {
  // 512 channels in four groups of 128: group 0 plain, 1 zero, 2 with a NaN.
  ByteWriter w;
  w.module(kL2Stored, {512, 1, 1}, {512, 1, 1}).i32(128);
  Data in = input(Size{512, 1, 1}, [](uint64_t c, auto, auto) {
    if (c >= 128 && c < 256) return 0.0f;
    if (c == 300) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(c % 7) - 3.0f;
  });
  const Data out = run(*load(w.bytes), in);
  for (uint64_t g : {0u, 3u}) {
    double sum = 0;
    for (uint64_t c = g * 128; c < g * 128 + 128; ++c) sum += double(out.ptr()[c]) * out.ptr()[c];
    EXPECT_NEAR(sum, 1.0, 1e-5) << "group " << g;
  }
  for (uint64_t c = 128; c < 384; ++c) {
    if (c == 300) {
      EXPECT_TRUE(std::isnan(out.ptr()[c]));
    } else {
      EXPECT_EQ(out.ptr()[c], in.ptr()[c]) << "channel " << c;
    }
  }
  // Without a stored count the whole vector is one group.
  ByteWriter whole;
  whole.module(kL2, {8, 1, 1}, {8, 1, 1});
  const Data one = run(*load(whole.bytes), input(Size{8, 1, 1}, [](auto, auto, auto) { return 2.0f; }));
  for (int c = 0; c < 8; ++c) EXPECT_NEAR(one.ptr()[c], 1.0f / std::sqrt(8.0f), 1e-7f);
}

// A Sequential that narrows a (n, 1, 1) vector and views the slice as a map.
ByteWriter sliceAsMap(int32_t n, int32_t offset, std::vector<int32_t> map) {
  const int32_t length = map[0] * map[1] * map[2];
  ByteWriter w;
  w.module(kSequential, {n, 1, 1}, map).i32(2);
  w.module(kNarrow, {n, 1, 1}, {length, 1, 1}).i32(offset).i32(length);
  w.module(kView, {length, 1, 1}, map);
  return w;
}

TEST_F(LayersTest, DepthConcatCentresSmallerMapsAndJoinsEqualOnes) {
  auto ramp = [](uint64_t c, auto, auto) { return static_cast<float>(c) + 1.0f; };
  {
    // (16, 8, 8) and (8, 6, 6): the second is centred, zero in the outer ring.
    ByteWriter w;
    w.module(kDepthConcat, {1312, 1, 1}, {24, 8, 8}).i32(2);
    w.raw(sliceAsMap(1312, 0, {16, 8, 8}).bytes).raw(sliceAsMap(1312, 1024, {8, 6, 6}).bytes);
    const Data in = input(Size{1312, 1, 1}, ramp);
    const Data out = run(*load(w.bytes), in);
    for (uint64_t y = 0; y < 8; ++y) {
      for (uint64_t x = 0; x < 8; ++x) {
        for (uint64_t c = 0; c < 16; ++c) ASSERT_EQ(at(out, c, y, x), in.ptr()[c * 64 + y * 8 + x]);
        const bool inside = y >= 1 && y <= 6 && x >= 1 && x <= 6;
        for (uint64_t c = 0; c < 8; ++c) {
          const float expected = inside ? in.ptr()[1024 + c * 36 + (y - 1) * 6 + (x - 1)] : 0.0f;
          ASSERT_EQ(at(out, 16 + c, y, x), expected) << c << " " << y << " " << x;
        }
      }
    }
  }
  {
    // (6, 8, 8) and (2, 8, 8): the centring path, equal to plain joining.
    ByteWriter w;
    w.module(kDepthConcat, {512, 1, 1}, {8, 8, 8}).i32(2);
    w.raw(sliceAsMap(512, 0, {6, 8, 8}).bytes).raw(sliceAsMap(512, 384, {2, 8, 8}).bytes);
    const Data in = input(Size{512, 1, 1}, ramp);
    const Data out = run(*load(w.bytes), in);
    for (uint64_t y = 0; y < 8; ++y) {
      for (uint64_t x = 0; x < 8; ++x) {
        for (uint64_t c = 0; c < 6; ++c) ASSERT_EQ(at(out, c, y, x), in.ptr()[c * 64 + y * 8 + x]);
        for (uint64_t c = 0; c < 2; ++c) {
          ASSERT_EQ(at(out, 6 + c, y, x), in.ptr()[384 + c * 64 + y * 8 + x]);
        }
      }
    }
  }
}

TEST_F(LayersTest, DepthSumNarrowAndView) {
  auto code = [](uint64_t c, uint64_t y, uint64_t x) { return float(c + 100 * y + 10000 * x); };
  const Data in = input(Size{16, 2, 3}, code);
  {
    // Version 2: k 3, sum 4, copy 4 on 16 channels.
    ByteWriter w;
    w.module(kDepthSum2, {16, 2, 3}, {8, 2, 3}).i32(3).i32(4).i32(4);
    const Data out = run(*load(w.bytes), in);
    for (uint64_t y = 0; y < 2; ++y)
      for (uint64_t x = 0; x < 3; ++x) {
        for (uint64_t c = 0; c < 4; ++c) {
          EXPECT_EQ(at(out, c, y, x), code(c, y, x) + code(c + 4, y, x) + code(c + 8, y, x));
        }
        for (uint64_t c = 4; c < 8; ++c) EXPECT_EQ(at(out, c, y, x), code(c + 8, y, x));
      }
  }
  {
    // Version 1: four groups of 4 summed.
    ByteWriter w;
    w.module(kDepthSum1, {16, 2, 3}, {4, 2, 3}).i32(4);
    const Data out = run(*load(w.bytes), in);
    EXPECT_EQ(at(out, 1, 1, 2), code(1, 1, 2) + code(5, 1, 2) + code(9, 1, 2) + code(13, 1, 2));
  }
  {
    // Narrow 4, 8: channels 4 to 11.
    ByteWriter w;
    w.module(kNarrow, {16, 2, 3}, {8, 2, 3}).i32(4).i32(8);
    const Data out = run(*load(w.bytes), in);
    for (uint64_t y = 0; y < 2; ++y)
      for (uint64_t x = 0; x < 3; ++x)
        for (uint64_t c = 0; c < 8; ++c) EXPECT_EQ(at(out, c, y, x), code(c + 4, y, x));
  }
  {
    // View (2, 2, 3) to (12, 1, 1): channel 0's six elements row by row, then channel 1's.
    ByteWriter w;
    w.module(kView, {2, 2, 3}, {12, 1, 1});
    const Data small = input(Size{2, 2, 3}, code);
    const Data out = run(*load(w.bytes), small);
    std::vector<float> got(out.ptr(), out.ptr() + 12);
    std::vector<float> expected;
    for (uint64_t c = 0; c < 2; ++c)
      for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 3; ++x) expected.push_back(code(c, y, x));
    EXPECT_EQ(got, expected);
  }
}

TEST_F(LayersTest, LinearForms) {
  struct Case {
    uint32_t label;
    int32_t in_channels, out_channels, input_n, output_n;
    const char* why;
  };
  const Case kCases[] = {
      {kLinear, 512, 128, 512, 128, "plain, lanes"},
      {kLinearGrouped, 12, 6, 4, 2, "grouped, the same matrix per group"},
      {kLinear, 6, 5, 6, 5, "the scalar chain, and a last block of one output"},
      {kLinear, 8, 5, 8, 5, "lanes with a last block of one output"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<float> weights(size_t(c.input_n) * c.output_n);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(float(i)) * 0.1f;
    std::vector<float> bias(size_t(c.output_n));
    for (size_t o = 0; o < bias.size(); ++o) bias[o] = 0.5f - float(o);
    ByteWriter w;
    w.module(c.label, {c.in_channels, 1, 1}, {c.out_channels, 1, 1}).i32(c.input_n).i32(c.output_n);
    w.tensor({c.output_n, c.input_n}, weights).tensor({c.output_n}, bias);
    const Data in = input(Size{uint64_t(c.in_channels), 1, 1},
                          [](uint64_t ch, auto, auto) { return std::cos(float(ch)); });
    const Data out = run(*load(w.bytes), in);
    double largest = 0;
    std::vector<double> expected(size_t(c.out_channels));
    for (int g = 0; g * c.output_n < c.out_channels; ++g) {
      for (int o = 0; o < c.output_n; ++o) {
        double y = bias[size_t(o)];
        for (int i = 0; i < c.input_n; ++i) {
          y += double(weights[size_t(o * c.input_n + i)]) * in.ptr()[g * c.input_n + i];
        }
        expected[size_t(g * c.output_n + o)] = y;
        largest = std::max(largest, std::abs(y));
      }
    }
    for (int o = 0; o < c.out_channels; ++o) {
      EXPECT_NEAR(out.ptr()[o], expected[size_t(o)], 1e-5 * largest) << "output " << o;
    }
  }
}

TEST_F(LayersTest, RefusalsAtLoad) {
  struct Case {
    ByteWriter bytes;
    uint32_t code;
    std::string text;
    const char* why;
  };
  ByteWriter mismatch;
  mismatch.module(kSequential, {4, 1, 1}, {4, 1, 1}).i32(2);
  mismatch.module(kReLU, {4, 1, 1}, {4, 1, 1}).module(kReLU, {8, 1, 1}, {8, 1, 1});
  const Case kCases[] = {
      {ByteWriter().module(kMulConstant, {4, 1, 1}, {4, 1, 1}).tensor({1, 1}, {2.0f}), 0,
       assertion("w_sizes.size() == 1"), "a constant of two dimensions"},
      {ByteWriter().module(kL2, {4, 2, 1}, {4, 2, 1}), 0, assertion("input_size().rows == 1"),
       "L2Normalize over rows"},
      {ByteWriter().module(kL2Stored, {8, 1, 1}, {8, 1, 1}).i32(0), 0,
       assertion("input_size().channels % _n == 0"), "a zero group"},
      {mismatch, 0,
       assertion("_modules.empty() || module->input_size() == _modules.back()->output_size()"),
       "children that do not chain"},
      {ByteWriter().module(kNarrow, {16, 1, 1}, {8, 1, 1}).i32(2).i32(8), 0xb1733925,
       assertion("_offset % 4 == 0", 0xb1733925), "an unaligned offset"},
      {ByteWriter().module(kNarrow, {16, 1, 1}, {8, 1, 1}).i32(-4).i32(8), 0,
       assertion("_offset >= 0"), "a negative offset"},
      {ByteWriter().module(kLinear, {4, 2, 1}, {2, 1, 1}), 0, assertion("input_size().rows == 1"),
       "Linear on a map"},
      {ByteWriter().module(kLinearGrouped, {8, 1, 1}, {4, 1, 1}).i32(0).i32(2), 0,
       assertion("input_size().channels % _input_n == 0"), "a zero group width"},
      {ByteWriter().module(kView, {2, 2, 3}, {13, 1, 1}), 0,
       assertion("input_size().total() == output_size().total()"), "totals differ"},
      {ByteWriter().module(kDepthSum2, {16, 1, 1}, {8, 1, 1}).i32(2).i32(1073741824).i32(8), 0,
       assertion("input_size().channels == size_t(_sum_l * _k + _copy_l)"),
       "a product that wraps in 32 bits"},
      {ByteWriter().module(kDepthConcat, {4, 1, 1}, {4, 1, 1}).i32(-3), 0, assertion("count > 0"),
       "a negative child count"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    try {
      load(c.bytes.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST_F(LayersTest, PerChannelLayersNeedChannelsInFours) {
  const ByteWriter kRecords[] = {
      ByteWriter().module(kPReLU, {6, 1, 1}, {6, 1, 1}).tensor({6}, std::vector<float>(6, 0.1f)),
      ByteWriter().module(kBatchNorm, {6, 1, 1}, {6, 1, 1}).tensor({6}, std::vector<float>(6, 1))
          .tensor({6}, std::vector<float>(6, 0)),
  };
  for (const auto& record : kRecords) {
    cv::Ptr<Module> module = load(record.bytes);
    const Data in = input(Size{6, 1, 1}, [](auto, auto, auto) { return 1.0f; });
    try {
      run(*module, in);
      ADD_FAILURE() << "ran";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), assertion("_channels % 4 == 0"));
    }
  }
}

TEST_F(LayersTest, WarmNetworkTakesNoNewBuffers) {
  // BN, PReLU, DepthConcat, Linear: after one run the pool holds every
  // buffer the next runs need.
  ByteWriter w;
  w.module(kSequential, {16, 1, 1}, {4, 1, 1}).i32(3);
  w.module(kBatchNorm, {16, 1, 1}, {16, 1, 1}).tensor({16}, std::vector<float>(16, 2))
      .tensor({16}, std::vector<float>(16, -1));
  w.module(kDepthConcat, {16, 1, 1}, {32, 1, 1}).i32(2);
  w.module(kNarrow, {16, 1, 1}, {16, 1, 1}).i32(0).i32(16);
  w.module(kNarrow, {16, 1, 1}, {16, 1, 1}).i32(0).i32(16);
  w.module(kLinear, {32, 1, 1}, {4, 1, 1}).i32(32).i32(4)
      .tensor({4, 32}, std::vector<float>(128, 0.5f)).tensor({4}, std::vector<float>(4, 0));
  cv::Ptr<Module> network = load(w.bytes);
  const Data in = input(Size{16, 1, 1}, [](uint64_t c, auto, auto) { return float(c); });
  Data out;
  network->forward(in, out, &allocator_);
  auto buffers = [&] {
    std::vector<const void*> seen;
    for (const auto& buffer : allocator_.pool()) seen.push_back(buffer.get());
    return seen;
  };
  const auto warm = buffers();
  for (int i = 0; i < 3; ++i) network->forward(in, out, &allocator_);
  EXPECT_EQ(buffers(), warm);
  // 0.5 × Σ (2c − 1) over the 16 channels, twice.
  EXPECT_FLOAT_EQ(out.ptr()[0], 224.0f);
}

}  // namespace layers_test

#include "cnn/cpuflags.h"

namespace layers_test {

TEST(CpuFlagsTest, FixedRecordOfFourteenFlags) {
  const vud::cpuflags::Flags flags;
  static_assert(sizeof(flags) == 14, "fourteen one-byte flags");
  const auto* bytes = reinterpret_cast<const bool*>(&flags);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(bytes[i], i == 1) << "flag " << i;
  vud::cpuflags::check4TFLite();
}

}  // namespace layers_test
