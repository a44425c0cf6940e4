#include "cnn/module.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "cnn/layers.h"
#include "engine_test_files.h"
#include "vud/utils/rassert.h"

namespace module_test {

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
constexpr uint32_t kReLU = 0x186794E0u;
constexpr uint32_t kLinear = 0x51C54823u;
constexpr uint32_t kNarrow = 0x4B26470Eu;

std::string assertion(const std::string& check, uint32_t code = 0) {
  return "Assertion '" + check + "' failed, error code: " + vud::utils::rassert::codeText(code) + ".";
}

template <class F>
void expectError(F&& f, uint32_t code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// Tensors and the pool

TEST(DataTest, ZeroCountsAreRefused) {
  Data data;
  expectError([&] { data.resize(Size{1, 1, 0}, nullptr); }, 0, assertion("size.cols > 0"));
  expectError([&] { data.resize(Size{0, 5, 5}, nullptr); }, 0, assertion("size.channels > 0"));
}

TEST(DataTest, BuffersAreAlignedAndShrinkingWithoutAllocatorKeepsThem) {
  Data data;
  data.resize(Size{3, 5, 7}, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data.ptr()) % 32, 0u);
  const float* before = data.ptr();
  data.resize(Size{1, 2, 2}, nullptr);
  EXPECT_EQ(data.ptr(), before);
  EXPECT_EQ(data.buffer()->capacity(), 105u);
  EXPECT_EQ(data.size(), (Size{1, 2, 2}));
}

TEST(DataTest, PoolTakesTheSmallestFittingFreeBuffer) {
  FloatsAllocator allocator;
  std::vector<Data> holders(3);
  holders[0].resize(Size{100, 1, 1}, &allocator);
  holders[1].resize(Size{300, 1, 1}, &allocator);
  holders[2].resize(Size{200, 1, 1}, &allocator);
  ASSERT_EQ(allocator.pool().size(), 3u);
  const auto b100 = allocator.pool()[0].get();
  const auto b200 = allocator.pool()[2].get();
  holders.clear();  // all three free

  Data a;
  a.resize(Size{150, 1, 1}, &allocator);
  EXPECT_EQ(a.buffer().get(), b200);
  // 400 fits no free buffer: the largest smaller one (300) is replaced.
  Data b;
  b.resize(Size{400, 1, 1}, &allocator);
  EXPECT_EQ(allocator.pool().size(), 3u);
  EXPECT_EQ(allocator.pool()[1]->capacity(), 400u);
  EXPECT_EQ(b.buffer(), allocator.pool()[1]);
  Data c;
  c.resize(Size{50, 1, 1}, &allocator);
  EXPECT_EQ(c.buffer().get(), b100);
  // Every buffer busy: a new one is appended.
  Data d;
  d.resize(Size{10, 1, 1}, &allocator);
  EXPECT_EQ(allocator.pool().size(), 4u);
  EXPECT_EQ(d.buffer(), allocator.pool()[3]);
  // Two Data from one allocator never share a buffer.
  EXPECT_NE(c.buffer(), d.buffer());
  // The same count keeps its buffer; another gives it up.
  const float* same = a.ptr();
  a.resize(Size{5, 5, 6}, &allocator);
  EXPECT_EQ(a.ptr(), same);
}

TEST(LoadCNNParamsTest, IdsRiseByOneAndStayDistinctAcrossThreads) {
  LoadCNNParams first;
  LoadCNNParams second;
  EXPECT_EQ(second.id, first.id + 1);
  LoadCNNParams copy = second;
  EXPECT_EQ(copy.id, second.id);

  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(LoadCNNParams().id);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int32_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads} * kEach);
}

// The loader

class LoaderTest : public engine_testing::TempDirTest {
 protected:
  cv::Ptr<Module> loadModule(const Bytes& bytes) {
    std::ifstream file(writeFile("module.bin", bytes), std::ios::binary);
    bio::bifstream stream(file);
    return vud::cnn::meat_simd128::loadModule(stream, LoadCNNParams());
  }
};

// A Sequential (c, 1, 1) around one ReLU.
ByteWriter reluNetwork(int32_t channels) {
  ByteWriter w;
  w.start().module(kSequential, {channels, 1, 1}, {channels, 1, 1}).i32(1);
  w.module(kReLU, {channels, 1, 1}, {channels, 1, 1});
  return w;
}

TEST_F(LoaderTest, ContainerIsReadAndTheStreamGoesOnAfterIt) {
  ByteWriter w = reluNetwork(8);
  w.end();
  const Bytes tail(100, 0xA5);
  w.raw(tail);
  std::ifstream file(writeFile("net.bin", w.bytes), std::ios::binary);
  bio::bifstream stream(file);
  cv::Ptr<Module> network = vud::cnn::loadCNN(stream, LoadCNNParams());
  EXPECT_EQ(network->input_size(), (Size{8, 1, 1}));
  std::vector<char> rest(100);
  stream.read(rest.data(), 100);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), tail);

  // By path, a container that ends exactly at the end of the file.
  ByteWriter exact = reluNetwork(4);
  exact.end();
  EXPECT_NE(vud::cnn::loadCNN(writeFile("exact.bin", exact.bytes), LoadCNNParams()), nullptr);
}

TEST_F(LoaderTest, ContainerRefusals) {
  struct Case {
    Bytes bytes;
    uint32_t code;
    std::string text;
    const char* why;
  };
  ByteWriter no_end = reluNetwork(4);
  ByteWriter wrong_end = reluNetwork(4);
  wrong_end.i32(0);
  const Case kCases[] = {
      {no_end.bytes, 0, assertion("file.good()"), "the file ends where the end label belongs"},
      {wrong_end.bytes, 0, assertion("loadIntBin(stream) == (int32_t) labels::network_end"),
       "another value in place of the end label"},
      {ByteWriter().i32(1).bytes, 0, assertion("start_label == (int32_t) labels::network_start"),
       "no start label"},
      {ByteWriter().start().i32(5).bytes, 0,
       assertion("loadIntBin(stream) == (int32_t) labels::sequential"), "no sequential label"},
      {ByteWriter().start().module(kSequential, {4, 1, 1}, {4, 1, 1}).i32(-1).bytes, 0,
       assertion("count > 0"), "negative child count"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string where = writeFile("bad.bin", c.bytes);
    expectError([&] { vud::cnn::loadCNN(where, LoadCNNParams()); }, c.code,
                engine_testing::modelFileRefusal(where, c.text));
  }
}

TEST_F(LoaderTest, MissingFileNamesPathAndSystemError) {
  const std::string where = path("absent.bin");
  const std::string text =
      "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
      where + ". System error description: " + std::strerror(ENOENT) +
      ". \"\") Error code: 0x23192bcf.";
  expectError([&] { vud::cnn::loadCNN(where, LoadCNNParams()); }, 0x23192bcf, text);
}

TEST_F(LoaderTest, ModuleRefusals) {
  struct Case {
    Bytes bytes;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const std::string gpu =
      "Assertion 'false' failed (This Ruzode build does not support running the model on GPU. "
      "Disable the `with_cuda` parameter in the configuration file or use the Ruzode build with "
      "GPU support.), error code: 0x78121b36.";
  const Case kCases[] = {
      {ByteWriter().u32(0x98B51E3Bu).bytes, 0x78121b36, gpu, "a network for a GPU"},
      {ByteWriter().u32(0x12345678u).bytes, 0xd4b263ee,
       "Error 'wrong cnn module label', error code: 0xd4b263ee.", "unknown label"},
      {ByteWriter().u32(kReLU).u32(0x2F804150u).i32(0).bytes, 0, assertion("dim > 0"),
       "size record of count 0"},
      {ByteWriter().u32(kReLU).u32(0x2F804150u).i32(2).i32(3).i32(-1).bytes, 0,
       assertion("sizes[i] > 0"), "negative size"},
      {ByteWriter().u32(kReLU).u32(0x2F804150u).i32(1 << 30).i32(3).bytes, 0,
       assertion("dim <= stream.remaining() / 4"), "count beyond the file"},
      {ByteWriter().u32(kReLU).i32(7).bytes, 0,
       assertion("loadIntBin(stream) == (int32_t) labels::torch_long_storage"), "no size label"},
      {ByteWriter().module(kReLU, {1, 2, 3, 4}, {1, 2, 3}).bytes, 0,
       assertion("input_sizes.size() == 3"), "four input sizes"},
      {ByteWriter().module(kReLU, {2, 3, 4}, {4, 3, 2}).bytes, 0xf130f602,
       assertion("_input_size == _output_size", 0xf130f602), "in-place sizes differ"},
      {ByteWriter().module(kReLU, {65536, 65536, 1}, {65536, 65536, 1}).bytes, 0,
       assertion("total <= 2147483647"), "2^32 elements"},
      {ByteWriter().module(kReLU, {2097152, 2097152, 2097152}, {1, 1, 1}).bytes, 0,
       assertion("total <= 2147483647"), "a product beyond 64 bits"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    expectError([&] { loadModule(c.bytes); }, c.code, c.text);
  }
}

TEST_F(LoaderTest, SizeAndTensorRecords) {
  ByteWriter w;
  w.sizes({3, 112, 112}).tensor({2, 3}, {1, 2, 3, 4, 5, 6}).i32(77);
  w.u32(0x4966937Du).i32(2).i32(65536).i32(65536).raw(Bytes(16));
  std::ifstream file(writeFile("records.bin", w.bytes), std::ios::binary);
  bio::bifstream stream(file);
  std::vector<uint64_t> sizes;
  vud::cnn::loadLongStorage(stream, sizes);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 112, 112}));
  std::vector<float> values;
  vud::cnn::loadTensor(stream, sizes, values);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bio::loadIntBin(stream), 77);  // exactly six floats were taken
  values.clear();
  values.shrink_to_fit();
  expectError([&] { vud::cnn::loadTensor(stream, sizes, values); }, 0,
              assertion("total <= 2147483647"));
  EXPECT_EQ(values.capacity(), 0u);
}

TEST_F(LoaderTest, ModuleBaseChecksAndDefaults) {
  cv::Ptr<Module> relu = loadModule(ByteWriter().module(kReLU, {4, 1, 2}, {4, 1, 2}).bytes);
  // In place through forward: the input stays, the output holds the result.
  Data input;
  input.resize(Size{4, 1, 2}, nullptr);
  for (int i = 0; i < 8; ++i) input.ptr()[i] = i % 2 ? -0.5f : 0.25f;
  Data output;
  FloatsAllocator allocator;
  relu->forward(input, output, &allocator);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(input.ptr()[i], i % 2 ? -0.5f : 0.25f);
    EXPECT_EQ(output.ptr()[i], i % 2 ? 0.0f : 0.25f);
  }
  Data wrong;
  wrong.resize(Size{4, 2, 1}, nullptr);
  expectError([&] { relu->forward(wrong, output, nullptr); }, 0, assertion("input.size() == _input_size"));

  // A module that is not in place, with equal sizes.
  cv::Ptr<Module> narrow =
      loadModule(ByteWriter().module(kNarrow, {8, 1, 1}, {8, 1, 1}).i32(0).i32(8).bytes);
  Data io;
  io.resize(Size{8, 1, 1}, nullptr);
  expectError([&] { narrow->inplace_forward(io); }, 0, assertion("_inplace"));

  // resize_input: a Sequential of two children, and one around a child that
  // cannot be re-planned (its sizes stay).
  ByteWriter two;
  two.module(kSequential, {4, 1, 1}, {4, 1, 1}).i32(2);
  two.module(kReLU, {4, 1, 1}, {4, 1, 1}).module(kReLU, {4, 1, 1}, {4, 1, 1});
  cv::Ptr<Module> pair = loadModule(two.bytes);
  std::vector<std::vector<int>> shapes;
  expectError([&] { pair->resize_input(Size{8, 1, 1}, shapes, nullptr); }, 0x11c38060,
              assertion("_modules.size() == 1", 0x11c38060));
  ByteWriter one;
  one.module(kSequential, {4, 1, 1}, {4, 1, 1}).i32(1).module(kReLU, {4, 1, 1}, {4, 1, 1});
  cv::Ptr<Module> single = loadModule(one.bytes);
  expectError([&] { single->resize_input(Size{8, 1, 1}, shapes, nullptr); }, 0xea7faae0,
              "Error 'resize_input_impl not implemented', error code: 0xea7faae0.");
  EXPECT_EQ(single->input_size(), (Size{4, 1, 1}));
  EXPECT_EQ(single->output_size(), (Size{4, 1, 1}));
}

TEST_F(LoaderTest, MiniHashFollowsSizesAndWeights) {
  auto linear = [&](float weight) {
    ByteWriter w;
    w.module(kLinear, {4, 1, 1}, {1, 1, 1}).i32(4).i32(1);
    w.tensor({1, 4}, {1, 2, 3, weight}).tensor({1}, {0.5f});
    return loadModule(w.bytes)->mini_hash();
  };
  EXPECT_EQ(linear(4), linear(4));
  EXPECT_NE(linear(4), linear(5));
  EXPECT_GE(linear(4), 0);
  const int32_t relu4 = loadModule(ByteWriter().module(kReLU, {4, 1, 1}, {4, 1, 1}).bytes)->mini_hash();
  const int32_t relu8 = loadModule(ByteWriter().module(kReLU, {8, 1, 1}, {8, 1, 1}).bytes)->mini_hash();
  EXPECT_NE(relu4, relu8);
}

}  // namespace module_test
