// The TensorFlow Lite adapter over generated models (one per packed layout
// and refusal) and the real front face network wrapped by the container tool.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <thread>

#include "cnn/adapter_tflite.h"
#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "cnn/module.h"
#include "engine_test_files.h"
#include "tflite/tflite_test_support.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace adapter_tflite_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using vud::cnn::AdapterTFLite;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Size;
using vud::cnn::tflite_adapter_details::TFLiteInterpretersCache;
using vud::cnn::tflite_common_details::ModelBuffer;
using vud::cnn::tflite_common_details::QuietErrorReporter;
using vud::testing::rassertOf;
using Shapes = std::vector<std::vector<int>>;

constexpr uint32_t kAdapterLabel = 0xFC362E7Fu;

// Exposes the forward pass without the module base's own size check.
class OpenAdapter : public AdapterTFLite {
 public:
  using AdapterTFLite::AdapterTFLite;
  using AdapterTFLite::forward_impl;
};

Bytes tfliteModel(const std::string& name) {
  const std::vector<char> bytes =
      tflite_testing::readBytes(tflite_testing::modelPath(name + ".tflite"));
  return Bytes(bytes.begin(), bytes.end());
}

std::vector<uint32_t> checkWords(const Bytes& model) {
  uint32_t words[4];
  vud::cnn::integrity::tfliteCheckWords(model.data(), model.size(), words);
  return {words[0], words[1], words[2], words[3]};
}

// The adapter's record after its label.
Bytes record(const Size& in, const Size& out, const Bytes& model,
             std::vector<uint32_t> words = {}) {
  if (words.empty()) words = checkWords(model);
  auto dims = [](const Size& s) {
    return std::vector<int32_t>{int32_t(s.channels), int32_t(s.rows), int32_t(s.cols)};
  };
  ByteWriter w;
  w.sizes(dims(in)).sizes(dims(out)).i32(static_cast<int32_t>(model.size())).raw(model);
  for (uint32_t word : words) w.u32(word);
  return w.bytes;
}

// Every case reads what went wrong as "0x...: text".
std::string errorOf(const std::function<void()>& action) {
  auto [code, text] = rassertOf(action);
  return vud::utils::rassert::codeText(code) + ": " + text;
}

std::string expected(uint32_t code, const std::string& text) {
  return vud::utils::rassert::codeText(code) + ": " + text;
}

std::string plain(uint32_t code) {
  return expected(code, "Assertion failed, error code: 0x" +
                            vud::utils::rassert::codeText(code).substr(2) + ".");
}

Data counting(const Size& size, FloatsAllocator* allocator) {
  Data data;
  data.resize(size, allocator);
  for (uint64_t i = 0; i < size.total(); ++i)
    data.ptr()[i] = 0.25f * static_cast<float>(i % 37) - 3.0f;
  return data;
}

// The outputs of a bare interpreter on the same input, in output order.
std::vector<std::vector<float>> bareOutputs(const std::string& name, const Data& input) {
  tflite_testing::Loaded loaded(tflite_testing::modelPath(name + ".tflite"));
  EXPECT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  if (!loaded.interpreter) return {};
  std::copy(input.ptr(), input.ptr() + input.size().total(), loaded.input());
  EXPECT_EQ(loaded.interpreter->Invoke(), tflite::kTfLiteOk);
  std::vector<std::vector<float>> outputs;
  for (size_t k = 0; k < loaded.interpreter->outputs().size(); ++k) {
    const tflite::TfLiteTensor* t = loaded.output(static_cast<int>(k));
    outputs.emplace_back(t->data.f, t->data.f + t->bytes / sizeof(float));
  }
  return outputs;
}

class AdapterTfliteTest : public engine_testing::TempDirTest {
 protected:
  std::unique_ptr<OpenAdapter> load(const Bytes& bytes, LoadCNNParams params = LoadCNNParams()) {
    const std::string where = writeFile("adapter-" + std::to_string(++files_), bytes);
    std::ifstream file(where, std::ios::binary);
    vud::utils::binaryio::bifstream stream(file);
    return std::make_unique<OpenAdapter>(stream, params);
  }
  std::unique_ptr<OpenAdapter> load(const std::string& model, const Size& in, const Size& out) {
    return load(record(in, out, tfliteModel(model)));
  }
  // A whole container: a Sequential of the one adapter.
  cv::Ptr<vud::cnn::Module> loadNetwork(const std::string& model, const Size& in, const Size& out) {
    ByteWriter w;
    auto dims = [](const Size& s) {
      return std::vector<int32_t>{int32_t(s.channels), int32_t(s.rows), int32_t(s.cols)};
    };
    w.start().module(0x38EAD45Au, dims(in), dims(out)).i32(1).u32(kAdapterLabel);
    w.raw(record(in, out, tfliteModel(model))).end();
    return vud::cnn::loadCNN(writeFile("network-" + std::to_string(++files_), w.bytes),
                             LoadCNNParams());
  }

  int files_ = 0;
};

TEST_F(AdapterTfliteTest, CheckWordsEachRefuseWithTheirCodeAndFoldIntoTheHash) {
  const Bytes model = tfliteModel("adapter_out4d");
  const Size in{8, 3, 4};
  const uint32_t codes[4] = {0xe1526d2e, 0xbacf1016, 0x3ab64359, 0x8c529849};
  for (int k = 0; k < 4; ++k) {
    std::vector<uint32_t> words = checkWords(model);
    words[static_cast<size_t>(k)] ^= 0x100u;
    EXPECT_EQ(errorOf([&] { load(record(in, in, model, words)); }), plain(codes[k]))
        << "word " << k + 1;
  }
  const auto adapter = load(record(in, in, model));
  const std::vector<uint32_t> words = checkWords(model);
  const uint64_t sizes[6] = {8, 3, 4, 8, 3, 4};
  const auto base = static_cast<uint32_t>(vud::cnn::integrity::foldSizes(0, sizes));
  EXPECT_EQ(static_cast<uint32_t>(adapter->mini_hash()),
            base ^ words[0] ^ words[1] ^ words[2] ^ words[3]);
  EXPECT_NE(words[0], words[1]);
}

// A length read from the file must never size an allocation on its own.
TEST_F(AdapterTfliteTest, ModelLengthIsRefusedWhenNegativeOrBeyondTheStream) {
  const Bytes model = tfliteModel("adapter_out4d");
  for (const int32_t length : {-1, static_cast<int32_t>(0x80000000u), 0x7fffffff,
                               static_cast<int32_t>(model.size()) + 17}) {
    ByteWriter w;
    w.sizes({8, 3, 4}).sizes({8, 3, 4}).i32(length).raw(model);
    const uint32_t code = length < 0 ? 0x4e0f8c21 : 0x19d7a36b;
    EXPECT_EQ(rassertOf([&] { load(w.bytes); }).first, code) << length;
  }
}

TEST_F(AdapterTfliteTest, OutputsArePackedInTheLayoutTheDetectorsDecode) {
  struct Case {
    const char* model;
    Size in, out;
    bool counts;
  };
  const Case cases[] = {{"adapter_out2d", {3, 2, 2}, {12, 1, 1}, false},
                        {"adapter_out3d", {3, 5, 2}, {30, 1, 1}, false},
                        {"adapter_out4d", {8, 3, 4}, {8, 3, 4}, false},
                        {"adapter_two4d", {4, 2, 2}, {20, 1, 1}, false},
                        {"adapter_three", {4, 1, 1}, {38, 1, 1}, true},
                        {"adapter_resizable", {3, 2, 2}, {26, 1, 1}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    FloatsAllocator allocator;
    const auto adapter = load(c.model, c.in, c.out);
    const Data input = counting(c.in, &allocator);
    Data output;
    adapter->forward(input, output, &allocator);
    std::vector<float> want;
    const auto outputs = bareOutputs(c.model, input);
    if (c.counts) {
      for (const auto& o : outputs) want.push_back(static_cast<float>(o.size()));
    }
    for (const auto& o : outputs) want.insert(want.end(), o.begin(), o.end());
    ASSERT_EQ(want.size(), c.out.total());
    EXPECT_EQ(std::vector<float>(output.ptr(), output.ptr() + c.out.total()), want);
  }
  // Three outputs of 10, 20 and 5 values: the counts, then each at 3, 13, 33.
  FloatsAllocator allocator;
  const auto three = load("adapter_three", {4, 1, 1}, {38, 1, 1});
  const Data input = counting({4, 1, 1}, &allocator);
  Data output;
  three->forward(input, output, &allocator);
  const auto outputs = bareOutputs("adapter_three", input);
  EXPECT_EQ(std::vector<float>(output.ptr(), output.ptr() + 3), (std::vector<float>{10, 20, 5}));
  EXPECT_EQ(output.ptr()[3], outputs[0][0]);
  EXPECT_EQ(output.ptr()[13], outputs[1][0]);
  EXPECT_EQ(output.ptr()[33], outputs[2][0]);
  EXPECT_EQ(output.ptr()[37], outputs[2][4]);
}

TEST_F(AdapterTfliteTest, OutputsThatDoNotFitTheModuleAreRefused) {
  struct Case {
    const char* model;
    Size in, out;
    std::string want;
  };
  const std::string batch = "Assertion failed (Batch dimension must be 1), error code: 0x5de9a5b1.";
  const Case cases[] = {
      {"adapter_batch2", {3, 2, 2}, {12, 1, 1}, expected(0x5de9a5b1, batch)},
      {"adapter_out2d", {3, 2, 2}, {6, 2, 1}, plain(0x37d4a514)},
      {"adapter_out2d", {3, 2, 2}, {6, 1, 2}, plain(0x3e54408a)},
      {"adapter_out2d", {3, 2, 2}, {11, 1, 1}, plain(0xcf724696)},
      {"adapter_out3d_not6", {3, 5, 2}, {30, 1, 1}, plain(0x8f771228)},
      {"adapter_out4d", {8, 3, 4}, {8, 4, 3}, plain(0x0594279e)},
      {"adapter_out4d", {8, 3, 4}, {8, 3, 5}, plain(0xc7b58ddd)},
      {"adapter_out4d", {8, 3, 4}, {7, 3, 4}, plain(0x3cfe46f4)},
      {"adapter_out5d", {3, 2, 2}, {12, 1, 1}, plain(0x6bb870cb)},
      {"adapter_two4d", {4, 2, 2}, {21, 1, 1}, plain(0x3db4df1a)},
      // One output of three dimensions larger than the tensor: no over-read.
      {"adapter_out3d", {3, 5, 2}, {31, 1, 1}, plain(0x2f6b8d13)},
      // Counts and outputs beyond the module's output: no over-write.
      {"adapter_three", {4, 1, 1}, {37, 1, 1}, plain(0x71c3a5e9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.out.total()));
    FloatsAllocator allocator;
    const auto adapter = load(c.model, c.in, c.out);
    const Data input = counting(c.in, &allocator);
    Data output;
    EXPECT_EQ(errorOf([&] { adapter->forward(input, output, &allocator); }), c.want);
  }
}

TEST_F(AdapterTfliteTest, AfterAResizeLayoutsWithoutCountsAreRefusedAtTheNextForward) {
  struct Case {
    const char* model;
    Size in, out, resized;
    uint32_t code;
  };
  const Case cases[] = {
      {"adapter_out2d", {3, 2, 2}, {12, 1, 1}, {3, 4, 4}, 0xcf724696},
      {"adapter_out4d", {8, 3, 4}, {8, 3, 4}, {8, 4, 4}, 0x0594279e},
      {"adapter_two4d", {4, 2, 2}, {20, 1, 1}, {4, 4, 4}, 0x3db4df1a},
      // The output size now exceeds the tensor by one.
      {"adapter_out3d", {3, 5, 2}, {30, 1, 1}, {3, 4, 4}, 0x2f6b8d13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    FloatsAllocator allocator;
    const auto adapter = load(c.model, c.in, c.out);
    Shapes shapes;
    adapter->resize_input(c.resized, shapes, &allocator);
    uint64_t values = shapes.size();
    for (const auto& shape : shapes) {
      uint64_t n = 1;
      for (int d : shape) n *= static_cast<uint64_t>(d);
      values += n;
    }
    EXPECT_EQ(adapter->output_size(), (Size{values, 1, 1}));
    const Data input = counting(c.resized, &allocator);
    Data output;
    EXPECT_EQ(errorOf([&] { adapter->forward(input, output, &allocator); }), plain(c.code));
  }
}

TEST_F(AdapterTfliteTest, InterpretersAreKeptOnePerAllocator) {
  const Size in{3, 2, 2};
  const auto adapter = load("adapter_resizable", in, {26, 1, 1});
  FloatsAllocator first, second;
  auto entries = [](FloatsAllocator & a) -> const auto& {
    return std::dynamic_pointer_cast<TFLiteInterpretersCache>(a.tflite_cache())->entries;
  };
  Data input = counting(in, nullptr), output;
  adapter->forward(input, output, &first);
  const auto interpreter = entries(first).at(0).second;
  adapter->forward(input, output, &first);
  ASSERT_EQ(entries(first).size(), 1u);
  EXPECT_EQ(entries(first)[0].second, interpreter);
  adapter->forward(input, output, &second);
  ASSERT_EQ(entries(second).size(), 1u);
  EXPECT_NE(entries(second)[0].second, interpreter);
  adapter->forward(input, output, nullptr);  // a fresh interpreter, used once

  const auto tflite = tfliteModel("adapter_resizable");
  const auto buffer =
      std::make_shared<ModelBuffer>(std::vector<char>(tflite.begin(), tflite.end()));
  EXPECT_NE(TFLiteInterpretersCache::getInterpreter(buffer, LoadCNNParams(), nullptr),
            TFLiteInterpretersCache::getInterpreter(buffer, LoadCNNParams(), nullptr));

  struct OtherCache : vud::cnn::ITFLiteInterpretersCache {};
  FloatsAllocator other;
  other.tflite_cache() = std::make_shared<OtherCache>();
  EXPECT_EQ(errorOf([&] { adapter->forward(input, output, &other); }), plain(0x8dc5a149));
  EXPECT_EQ(
      errorOf([&] { TFLiteInterpretersCache::getInterpreter(nullptr, LoadCNNParams(), &first); }),
      plain(0xadf31f2c));
}

TEST_F(AdapterTfliteTest, ResizeReplansTheOneInterpreterOfTheAllocatorPassed) {
  const Size in{3, 2, 2}, bigger{3, 4, 4};
  const Shapes own = {{1, 12}, {1, 4, 3}}, big = {{1, 48}, {1, 16, 3}};
  {
    const auto adapter = load("adapter_resizable", in, {26, 1, 1});
    FloatsAllocator a, b;
    Shapes shapes;
    adapter->resize_input(in, shapes, &a);
    EXPECT_EQ(shapes, own);
    EXPECT_EQ(adapter->output_size(), (Size{26, 1, 1}));
    for (int twice = 0; twice < 2; ++twice) {
      shapes.clear();
      adapter->resize_input(bigger, shapes, &a);
      EXPECT_EQ(shapes, big);
    }
    EXPECT_EQ(adapter->output_size(), (Size{98, 1, 1}));
    const Data input = counting(bigger, nullptr);
    Data output;
    adapter->forward(input, output, &a);
    EXPECT_EQ(output.ptr()[0], 48.0f);
    EXPECT_EQ(output.ptr()[1], 48.0f);
    EXPECT_EQ(output.ptr()[2 + 48 + 47], input.ptr()[47]);
    // b's interpreter keeps the model's own size.
    EXPECT_EQ(
        errorOf([&] { adapter->forward(input, output, &b); }),
        expected(0x8f8a13dd, "Assertion failed (Need 4 rows. Get 2), error code: 0x8f8a13dd."));
  }
  {
    const auto adapter = load("adapter_resizable", in, {26, 1, 1});
    Shapes shapes;
    adapter->resize_input(bigger, shapes, nullptr);
    EXPECT_EQ(shapes, big);
    const Data input = counting(bigger, nullptr);
    Data output;
    EXPECT_EQ(rassertOf([&] { adapter->forward(input, output, nullptr); }).first, 0x8f8a13ddu);
  }
  {
    const auto adapter = load("adapter_fixed_reshape", in, {12, 1, 1});
    FloatsAllocator a;
    Shapes shapes;
    const auto [code, text] = rassertOf([&] { adapter->resize_input(bigger, shapes, &a); });
    EXPECT_EQ(code, 0x8ae9aa86u);
    EXPECT_EQ(text.rfind("Assertion failed (", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Assertion failed (), error code: 0x8ae9aa86.").size())
        << text;
    EXPECT_EQ(adapter->input_size(), in);
  }
  {
    const auto network = loadNetwork("adapter_two_shapes", {4, 1, 1}, {20, 1, 1});
    FloatsAllocator a;
    Shapes shapes;
    network->resize_input({4, 1, 1}, shapes, &a);
    EXPECT_EQ(shapes, (Shapes{{1, 10}, {1, 4, 2}}));
    EXPECT_EQ(network->output_size(), (Size{20, 1, 1}));
  }
}

TEST_F(AdapterTfliteTest, ComputeRefusesInputsItCannotFeed) {
  const auto need = [](uint32_t code, const std::string& text) {
    return expected(code, "Assertion failed (" + text + "), error code: 0x" +
                              vud::utils::rassert::codeText(code).substr(2) + ".");
  };
  struct Case {
    const char* model;
    Size in, out;
    std::string want;
  };
  const Case cases[] = {
      {"adapter_two_inputs", {3, 2, 2}, {3, 2, 2}, plain(0x58d94b86)},
      {"adapter_int_input", {3, 2, 2}, {4, 1, 1}, plain(0x632bf246)},
      {"adapter_3d_input", {3, 4, 1}, {3, 1, 4}, plain(0xffd9475e)},
      {"adapter_batch_input", {3, 2, 2}, {24, 1, 1}, need(0xbb2fa65d, "Need 1 channels. Get 2")},
      {"adapter_out4d", {8, 2, 4}, {8, 3, 4}, need(0x8f8a13dd, "Need 2 rows. Get 3")},
      {"adapter_out4d", {8, 3, 5}, {8, 3, 4}, need(0xe3bdc300, "Need 5 cols. Get 4")},
      {"adapter_out4d", {4, 3, 4}, {8, 3, 4}, need(0x1ef34bd5, "Need 4 channels. Get 8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto adapter = load(c.model, c.in, c.out);
    const Data input = counting(c.in, nullptr);
    Data output;
    EXPECT_EQ(errorOf([&] { adapter->forward(input, output, nullptr); }), c.want);
  }
  const auto adapter = load("adapter_out4d", {8, 3, 4}, {8, 3, 4});
  const Data wrong = counting({8, 4, 3}, nullptr);
  Data output;
  EXPECT_EQ(errorOf([&] { adapter->forward_impl(wrong, output, nullptr); }), plain(0x80c65631));
}

TEST_F(AdapterTfliteTest, ModelsThatDoNotVerifyAreRefusedWithTheCollectedMessages) {
  Bytes broken = tfliteModel("adapter_out4d");
  // The root offset now points beyond the bytes.
  broken[0] = 0xff;
  broken[1] = 0xff;
  Bytes custom = tfliteModel("custom_op");
  for (const Bytes* model : {&broken, &custom}) {
    const auto [code, text] = rassertOf([&] { load(record({8, 3, 4}, {8, 3, 4}, *model)); });
    EXPECT_EQ(code, 0x7ba441d8u);
    EXPECT_EQ(text.rfind("Assertion failed (", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Assertion failed (), error code: 0x7ba441d8.").size())
        << text;
  }
}

TEST(QuietErrorReporterTest, CollectsReportsJoinedAndHandsThemOver) {
  QuietErrorReporter reporter;
  reporter.Report("%s", "");
  EXPECT_EQ(reporter.popMessages(), "0x0b284276");
  EXPECT_EQ(reporter.popMessages(), "");
  reporter.Report("tensor %d has %s", 3, "no data");
  reporter.Report("node %d failed", 7);
  EXPECT_EQ(reporter.popMessages(), "tensor 3 has no data : node 7 failed");
  reporter.pushMessage("again");
  EXPECT_EQ(reporter.popMessages(), "again");
  // A wide character the C locale cannot convert makes the formatting fail:
  // the format is kept as it is.
  reporter.Report("bad %ls", L"\u00e9");
  EXPECT_EQ(reporter.popMessages(), "bad %ls");
}

TEST_F(AdapterTfliteTest, ThreadsWithTheirOwnAllocatorsShareOneAdapter) {
  const Size in{8, 16, 16}, out{16, 16, 16};
  const auto adapter = load("conv3x3_same", in, out);
  const Data input = counting(in, nullptr);
  const std::vector<float> want = bareOutputs("conv3x3_same", input).at(0);
  std::vector<int> right(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FloatsAllocator allocator;
      Data output;
      for (int i = 0; i < 100; ++i) {
        adapter->forward(input, output, &allocator);
        right[static_cast<size_t>(t)] += std::equal(want.begin(), want.end(), output.ptr());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, (std::vector<int>{100, 100, 100, 100}));
}

// Runs the container tool; returns its exit status with its standard output.
int runTool(const std::string& arguments, const std::string& out_file, std::string* out) {
  const char* program = std::getenv("VUD_ENGINE_MODEL_WRITE");
  EXPECT_NE(program, nullptr);
  const std::string command = std::string(program != nullptr ? program : "false") + " " +
                              arguments + " >'" + out_file + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out_file);
  *out = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AdapterTfliteTest, ToolWrapsModelsWithTheirSizesAndDescribesThem) {
  struct Case {
    const char* model;
    std::string extra;
    Size in, out;
    const char* shapes;
  };
  const Case cases[] = {
      {"adapter_out4d", "", {8, 3, 4}, {8, 3, 4}, "output shapes [1, 3, 4, 8]\n"},
      {"adapter_three",
       ", \"input\": [4, 1, 1], \"output\": [38, 1, 1]",
       {4, 1, 1},
       {38, 1, 1},
       "output shapes [1, 10] [1, 20] [1, 5]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string json = writeFile(std::string(c.model) + ".json", [&] {
      const std::string text = "{\"network\": {\"class\": \"AdapterTFLite\", \"model\": \"" +
                               tflite_testing::modelPath(std::string(c.model) + ".tflite") + "\"" +
                               c.extra + "}}";
      return Bytes(text.begin(), text.end());
    }());
    const std::string model = path(std::string(c.model) + ".model");
    std::string out;
    ASSERT_EQ(runTool("'" + json + "' '" + model + "'", path("out"), &out), 0) << out;
    const auto network = vud::cnn::loadCNN(model, LoadCNNParams());
    EXPECT_EQ(network->input_size(), c.in);
    EXPECT_EQ(network->output_size(), c.out);
    ASSERT_EQ(runTool("--describe '" + model + "'", path("out"), &out), 0) << out;
    const auto* adapter = dynamic_cast<const AdapterTFLite*>(
        static_cast<const vud::cnn::meat_simd128::Sequential&>(*network).modules().at(0).get());
    ASSERT_NE(adapter, nullptr);
    char words[64];
    std::snprintf(words, sizeof words, "check words 0x%08x 0x%08x 0x%08x 0x%08x ",
                  adapter->checkWords()[0], adapter->checkWords()[1], adapter->checkWords()[2],
                  adapter->checkWords()[3]);
    EXPECT_NE(out.find(std::string("\n  AdapterTFLite ")), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(words) + c.shapes), std::string::npos) << out;
  }
  // A declared output that does not hold the packed values leaves no file.
  const std::string text = "{\"network\": {\"class\": \"AdapterTFLite\", \"model\": \"" +
                           tflite_testing::modelPath("adapter_three.tflite") +
                           "\", \"output\": [35, 1, 1]}}";
  const std::string json = writeFile("wrong.json", Bytes(text.begin(), text.end()));
  std::string out;
  EXPECT_EQ(runTool("'" + json + "' '" + path("wrong.model") + "'", path("out"), &out), 1);
  EXPECT_NE(out.find("the packed outputs 38"), std::string::npos) << out;
  EXPECT_FALSE(tflite_testing::exists(path("wrong.model")));
}

// ---- The real front face network, wrapped by the container tool.

std::string frontContainer() {
  return std::string(VUD_TFLITE_ADAPTER_MODELS) + "/front_short_range.model";
}

// The face of astronaut.png, cut square and scaled to side x side, RGB in
// [-1, 1].
std::vector<float> astronautCrop(int side) {
  const cv::Mat image =
      cv::imread(std::string(VUD_TFLITE_PICTURES) + "/astronaut.png", cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty());
  if (image.empty()) return std::vector<float>(static_cast<size_t>(side) * side * 3);
  cv::Mat resized, rgb, scaled;
  cv::resize(image(cv::Rect(125, 25, 200, 200)), resized, cv::Size(side, side), 0, 0,
             cv::INTER_AREA);
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(scaled, CV_32FC3, 1.0 / 127.5, -1.0);
  return std::vector<float>(scaled.ptr<float>(),
                            scaled.ptr<float>() + static_cast<size_t>(side) * side * 3);
}

class AdapterTfliteFrontNetwork : public testing::Test {
 protected:
  void SetUp() override {
    if (!tflite_testing::exists(frontContainer()))
      GTEST_SKIP() << "the front face network is missing; run scripts/setup.sh";
    network_ = vud::cnn::loadCNN(frontContainer(), LoadCNNParams());
  }
  cv::Ptr<vud::cnn::Module> network_;
};

TEST_F(AdapterTfliteFrontNetwork, RunsAsTheInterpreterAndTheOnnxFrontNetworkDo) {
  ASSERT_EQ(network_->output_size(), (Size{15234, 1, 1}));
  FloatsAllocator allocator;
  Data input;
  input.resize({3, 128, 128}, &allocator);
  const std::vector<float> crop = astronautCrop(128);
  std::copy(crop.begin(), crop.end(), input.ptr());
  Data output;
  network_->forward(input, output, &allocator);
  const float* packed = output.ptr();
  EXPECT_EQ(packed[0], 14336.0f);
  EXPECT_EQ(packed[1], 896.0f);

  tflite_testing::Loaded bare(std::string(VUD_TFLITE_FACE_MODELS) +
                              "/face_detection_short_range.tflite");
  ASSERT_NE(bare.interpreter, nullptr);
  std::copy(crop.begin(), crop.end(), bare.input());
  ASSERT_EQ(bare.interpreter->Invoke(), tflite::kTfLiteOk);
  EXPECT_TRUE(std::equal(packed + 2, packed + 2 + 14336, bare.output(0)->data.f));
  EXPECT_TRUE(std::equal(packed + 14338, packed + 15234, bare.output(1)->data.f));

  const std::string onnx =
      std::string(VUD_TFLITE_BLAZEFACE) + "/face_detection_front_128x128_barracuda.onnx";
  if (tflite_testing::exists(onnx)) {
    std::vector<float> in = crop;
    const std::vector<float> want = tflite_testing::runOnnx(onnx, in, 896 * 17);
    ASSERT_EQ(want.size(), 896u * 17);
    EXPECT_LE(tflite_testing::relativeDifference(packed + 14338, want.data(), 896), 1e-4);
    EXPECT_LE(tflite_testing::relativeDifference(packed + 2, want.data() + 896, 14336), 1e-4);
  }
}

TEST_F(AdapterTfliteFrontNetwork, ResizesAsTheFaceDetectorsAskIt) {
  FloatsAllocator allocator;
  Shapes shapes;
  network_->resize_input({3, 128, 128}, shapes, &allocator);
  EXPECT_EQ(shapes, (Shapes{{1, 896, 16}, {1, 896, 1}}));
  EXPECT_EQ(network_->output_size(), (Size{15234, 1, 1}));

  shapes.clear();
  network_->resize_input({3, 256, 256}, shapes, &allocator);
  EXPECT_EQ(shapes, (Shapes{{1, 3584, 16}, {1, 3584, 1}}));
  EXPECT_EQ(network_->output_size(), (Size{60930, 1, 1}));
  Data input;
  input.resize({3, 256, 256}, &allocator);
  const std::vector<float> crop = astronautCrop(256);
  std::copy(crop.begin(), crop.end(), input.ptr());
  Data output;
  network_->forward(input, output, &allocator);
  EXPECT_EQ(output.size(), (Size{60930, 1, 1}));
  EXPECT_EQ(output.ptr()[0], 57344.0f);
  EXPECT_EQ(output.ptr()[1], 3584.0f);
}

}  // namespace adapter_tflite_test
