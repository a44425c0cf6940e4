// The ONNX adapter over the real runtime library (the links folder) and
// small generated models; the runtime's kinds are made once per process, so
// cases that need another library or no folder run in a fresh process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "cnn/adapter_onnx.h"
#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "engine_test_files.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rc4.h"

namespace {

using engine_testing::ByteWriter;
using engine_testing::Bytes;
using vud::cnn::AdapterONNX;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::cnn::Size;
using vud::testing::rassertOf;
namespace bio = vud::utils::binaryio;

constexpr uint32_t kAdapterLabel = 0xD018D278u;

// With the variable unset the path starts at "/onnx/".
std::string onnxModel(const std::string& name) {
  const char* folder = std::getenv("VUD_ENGINE_TEST_MODELS");
  return std::string(folder != nullptr ? folder : "") + "/onnx/" + name + ".onnx";
}

// A file that cannot be opened gives no bytes and no error here; the test then fails later, when
// the runtime refuses an empty model.
Bytes modelBytes(const std::string& name) {
  std::ifstream in(onnxModel(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One adapter record: label, sizes, model length and bytes.
ByteWriter& adapterRecord(ByteWriter& w, const std::vector<int32_t>& in,
                          const std::vector<int32_t>& out, const Bytes& model) {
  // The length comes straight before the bytes, the order in which the adapter's constructor reads
  // them.
  w.module(kAdapterLabel, in, out).i32(static_cast<int32_t>(model.size())).raw(model);
  return w;
}

LoadCNNParams linksParams() {
  LoadCNNParams params;
  params.path_to_lib_dir = vud::testing::onnxRuntimeLinks();
  return params;
}

// A ramp with a distinct value per element for any non-zero scale, so a misplaced element shows.
// With scale 1, size {2, 3, 4} runs from -7 to 16 and so covers both signs.
Data counting(const Size& size, FloatsAllocator* allocator, float scale = 1.0f) {
  Data data;
  data.resize(size, allocator);
  for (uint64_t i = 0; i < size.total(); ++i) data.ptr()[i] = scale * static_cast<float>(i) - 7.0f;
  return data;
}

// The error's code and text as "0x...: text".
std::string errorOf(const std::function<void()>& action) {
  auto [code, text] = rassertOf(action);
  return vud::utils::rassert::codeText(code) + ": " + text;
}

// Runs body in a fresh process of this program; body answers "" when all
// went as expected.
void inFreshProcess(const std::function<std::string()>& body) {
  // The threadsafe style starts the test program again and runs this test up to the EXPECT_EXIT.
  // Statements before the call therefore run in the child too, while nothing the body changes
  // reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure;
        try {
          // Failures travel as text: an expectation that fails inside the child would not be
          // counted by the parent. An escaping exception is turned into text as well, and the
          // parent shows it when the exit code or the message does not match.
          failure = body();
        } catch (const std::exception& e) {
          failure = std::string("unexpected exception: ") + e.what();
        }
        std::cerr << (failure.empty() ? "child ok" : failure) << std::endl;
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "child ok");
}

// Returns the empty text on a match, so a body of inFreshProcess can return the result directly.
// The code must be equal; the text need only contain part.
std::string expectError(const std::function<void()>& action, uint32_t code,
                        const std::string& part) {
  auto [got, text] = rassertOf(action);
  if (got == code && text.find(part) != std::string::npos) return "";
  return "got " + vud::utils::rassert::codeText(got) + " \"" + text + "\"";
}

class AdapterOnnxTest : public engine_testing::TempDirTest {
 protected:
  // The file is named after the model, which lets a test work out the path that a refusal must
  // mention.
  cv::Ptr<Module> loadAdapter(const std::string& model, const std::vector<int32_t>& in,
                              const std::vector<int32_t>& out,
                              const LoadCNNParams& params = linksParams()) {
    ByteWriter w;
    adapterRecord(w, in, out, modelBytes(model));
    // The file holds a single adapter record with no container around it, so the module returned
    // is the adapter itself.
    return vud::cnn::loadCNN(writeFile(model + ".model", w.bytes), params);
  }
};

TEST_F(AdapterOnnxTest, WholeFileIsOneAdapterThatHandsItsInputThrough) {
  // The declared output {24, 1, 1} differs in shape from the model's {1, 2, 3, 4}; loading accepts
  // it because both have 24 elements.
  const cv::Ptr<Module> net = loadAdapter("through_small", {2, 3, 4}, {24, 1, 1});
  ASSERT_NE(dynamic_cast<AdapterONNX*>(net.get()), nullptr);
  const Bytes model = modelBytes("through_small");
  EXPECT_EQ(net->mini_hash(), AdapterONNX::modelHash(model.data(), model.size()));
  FloatsAllocator allocator;
  const Data input = counting({2, 3, 4}, &allocator);
  Data output;
  net->forward(input, output, &allocator);
  ASSERT_EQ(output.size(), (Size{24, 1, 1}));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(output.ptr()[i], input.ptr()[i]) << i;

  // Re-planning for the declared input keeps the session; another size is
  // refused as by a module that cannot re-plan.
  std::vector<std::vector<int>> shapes;
  net->resize_input({2, 3, 4}, shapes, &allocator);
  // The reported shape is the model's, batch included, while output_size() keeps the size declared
  // in the record.
  EXPECT_EQ(shapes, (std::vector<std::vector<int>>{{1, 2, 3, 4}}));
  EXPECT_EQ(net->output_size(), (Size{24, 1, 1}));
  shapes.clear();
  EXPECT_EQ(errorOf([&] { net->resize_input({2, 3, 5}, shapes, &allocator); }),
            "0xea7faae0: Error 'resize_input_impl not implemented', error code: 0xea7faae0.");
}

// Inputs of 3 × 112 × 112 floats go to the model planar, others as stored
// (channels innermost); the models hand their input through.
TEST_F(AdapterOnnxTest, InputStagingOrder) {
  struct Case {
    const char* model;
    Size size;
    bool planar;
  };
  // 3 · 112 · 112 and 1 · 192 · 196 are both 37632, the product that selects reordering; 3 · 112 ·
  // 111 is 37296 and is copied as stored. For the single channel, planar and stored order are the
  // same.
  for (const Case& c : {Case{"through_3_112_112", {3, 112, 112}, true},
                        Case{"through_1_192_196", {1, 192, 196}, true},
                        Case{"through_3_112_111", {3, 112, 111}, false}}) {
    SCOPED_TRACE(c.model);
    const auto s = c.size;
    const std::vector<int32_t> dims = {int32_t(s.channels), int32_t(s.rows), int32_t(s.cols)};
    const cv::Ptr<Module> net = loadAdapter(c.model, dims, dims);
    FloatsAllocator allocator;
    const Data input = counting(s, &allocator, 0.5f);
    Data output;
    net->forward(input, output, &allocator);
    // Mismatches are counted and checked once, so a wrong layout gives one failure instead of
    // thousands.
    uint64_t mismatches = 0;
    uint64_t i = 0;
    for (uint64_t ch = 0; ch < s.channels; ++ch) {
      for (uint64_t r = 0; r < s.rows; ++r) {
        for (uint64_t x = 0; x < s.cols; ++x, ++i) {
          // The loops run channel first, so i is the planar index, while stored is the index with
          // channels innermost. For 3 × 112 × 112, channel 1, row 0, column 2 has i = 12546 and
          // stored = 7.
          const uint64_t stored = (r * s.cols + x) * s.channels + ch;
          const uint64_t at = c.planar ? i : stored;
          if (output.ptr()[at] != input.ptr()[stored]) ++mismatches;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST_F(AdapterOnnxTest, AdapterBetweenEngineLayersAndInsideAKeyedContainer) {
  const Bytes model = modelBytes("through_small");
  ByteWriter w;
  // The count 3 covers the records that follow: a layer, the adapter and a layer with the
  // one-element tensor 2.
  w.start().module(0x38EAD45Au, {2, 3, 4}, {2, 3, 4}).i32(3);
  w.module(0x186794E0u, {2, 3, 4}, {2, 3, 4});
  // The same model is declared as {2, 3, 4} here, not {24, 1, 1}, so that its output fits the next
  // layer.
  adapterRecord(w, {2, 3, 4}, {2, 3, 4}, model);
  w.module(0x19F0F2D9u, {2, 3, 4}, {2, 3, 4}).tensor({1}, {2.0f});
  w.end();
  const Bytes key = {'k', 'e', 'y', 0x01, 0xfe};
  Bytes keyed = w.bytes;
  // RC4 combines data with a key stream by exclusive or, so applying it once enciphers the plain
  // bytes. The whole file is covered from its first byte, and the model inside the adapter record
  // has to be deciphered in step with the records around it.
  vud::utils::Rc4KeyStream(key.data(), key.size()).apply(keyed.data(), keyed.data(), keyed.size());

  FloatsAllocator allocator;
  const Data input = counting({2, 3, 4}, &allocator);
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "keyed" : "plain");
    std::ifstream file(writeFile("net.model", enciphered ? keyed : w.bytes), std::ios::binary);
    std::unique_ptr<bio::bifstream> stream =
        enciphered ? std::make_unique<bio::bifstream>(file, key.size(), key.data())
                   : std::make_unique<bio::bifstream>(file);
    const cv::Ptr<Module> net = vud::cnn::loadCNN(*stream, linksParams());
    Data output;
    net->forward(input, output, &allocator);
    for (int i = 0; i < 24; ++i) {
      // The layers around the adapter make negatives 0 and double the rest: the first input, -7,
      // gives 0 and the last, 16, gives 32.
      EXPECT_EQ(output.ptr()[i], 2.0f * std::max(0.0f, input.ptr()[i])) << i;
    }
  }
}

TEST_F(AdapterOnnxTest, ModelDescriptions) {
  FloatsAllocator allocator;
  // An open batch runs as 1; an output batch of 2 still counts one batch.
  for (const char* model : {"through_batch_open", "output_batch2"}) {
    SCOPED_TRACE(model);
    // Both models load against a declared total of 24 only because the adapter takes the batch as
    // 1.
    const cv::Ptr<Module> net = loadAdapter(model, {2, 3, 4}, {24, 1, 1});
    const Data input = counting({2, 3, 4}, &allocator);
    Data output;
    net->forward(input, output, &allocator);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(output.ptr()[i], input.ptr()[i]) << i;
  }
  struct Refused {
    const char* model;
    std::vector<int32_t> out;
    std::string error;
  };
  for (const Refused& r : std::vector<Refused>{
           {"input_3d", {24, 1, 1}, "0xa5c5e00b: Assertion failed, error code: 0xa5c5e00b."},
           {"input_5d", {24, 1, 1}, "0xa5c5e00b: Assertion failed, error code: 0xa5c5e00b."},
           {"input_int", {24, 1, 1}, "0xa5c5e00c: Assertion failed, error code: 0xa5c5e00c."},
           {"output_int", {24, 1, 1}, "0xa5c5e04c: Assertion failed, error code: 0xa5c5e04c."},
           {"through_small", {25, 1, 1},
            "0x5e7f04c2: Assertion failed (the model's output has 24 values with batch 1, the module's output size 25), "
            "error code: 0x5e7f04c2."},
           {"output_open", {24, 1, 1},
            "0x5e7f04c1: Assertion failed (the model's output dimension 1 "
            "is open; its element count is unknown), error code: 0x5e7f04c1."}}) {
    SCOPED_TRACE(r.model);
    // The code, then the refusal naming the file.
    const std::size_t text = r.error.find(": ") + 2;
    // The code takes 10 characters and ": " two more, so the text to be wrapped starts at offset
    // 12. The path must match the name under which loadAdapter writes the file.
    EXPECT_EQ(errorOf([&] { loadAdapter(r.model, {2, 3, 4}, r.out); }),
              r.error.substr(0, text) + engine_testing::modelFileRefusal(
                                            path(std::string(r.model) + ".model"),
                                            r.error.substr(text)));
  }
}

TEST_F(AdapterOnnxTest, RuntimeErrorsAndLengths) {
  // A second input is only missed when the model runs.
  const cv::Ptr<Module> two = loadAdapter("two_inputs", {2, 3, 4}, {24, 1, 1});
  FloatsAllocator allocator;
  const Data input = counting({2, 3, 4}, &allocator);
  Data output;
  // The predictor's constructor looks at input 0 alone, so loading succeeds and the first Run
  // reports the failure as a status.
  auto [code, text] = rassertOf([&] { two->forward(input, output, &allocator); });
  EXPECT_EQ(code, 0xaade2e30u);
  EXPECT_THAT(text, ::testing::StartsWith("Assertion failed ("));
  EXPECT_THAT(text, ::testing::HasSubstr("z"));

  // Zero bytes reach the runtime, which refuses them.
  EXPECT_EQ(AdapterONNX::modelHash(nullptr, 0), 0);
  ByteWriter empty;
  // A length of 0 passes both length checks, so the refusal carries the code for runtime statuses,
  // not one of the length codes.
  adapterRecord(empty, {2, 3, 4}, {24, 1, 1}, {});
  auto [empty_code, empty_text] =
      rassertOf([&] { vud::cnn::loadCNN(writeFile("empty.model", empty.bytes), linksParams()); });
  EXPECT_EQ(empty_code, 0xaade2e30u);
  EXPECT_THAT(empty_text, ::testing::EndsWith("), error code: 0xaade2e30."));

  // Lengths that cannot be right are refused before anything is allocated.
  for (const int32_t length : {-1, int32_t(0x7fffffff), 100}) {
    SCOPED_TRACE(length);
    ByteWriter w;
    // 99 bytes follow the length, so 100 is too long by just one, which tests the boundary; -1 has
    // to fail on its sign first.
    w.module(kAdapterLabel, {2, 3, 4}, {24, 1, 1}).i32(length).raw(Bytes(99, 0));
    EXPECT_THAT(errorOf([&] { vud::cnn::loadCNN(writeFile("bad.model", w.bytes), linksParams()); }),
                ::testing::StartsWith(length < 0 ? "0x3b0e7d01" : "0x3b0e7d02"));
  }
}

// Exposes the adapter's own pass, whose size check the module base's
// forward otherwise runs first.
struct ExposedAdapter : AdapterONNX {
  using AdapterONNX::AdapterONNX;
  using AdapterONNX::forward_impl;
};

TEST_F(AdapterOnnxTest, WrongInputSizeLeavesTheAdapterUsable) {
  ByteWriter w;
  adapterRecord(w, {2, 3, 4}, {24, 1, 1}, modelBytes("through_small"));
  std::ifstream file(writeFile("adapter.model", w.bytes), std::ios::binary);
  bio::bifstream stream(file);
  // The adapter's constructor expects the stream just past the label, so the label is read here
  // before the adapter is built.
  ASSERT_EQ(static_cast<uint32_t>(bio::loadIntBin(stream)), kAdapterLabel);
  ExposedAdapter adapter(stream, linksParams());
  FloatsAllocator allocator;
  // Same 24 elements as the declared {2, 3, 4}, so only a comparison of each dimension can refuse
  // it.
  const Data wrong = counting({4, 3, 2}, &allocator);
  Data output;
  EXPECT_EQ(errorOf([&] { adapter.forward_impl(wrong, output, &allocator); }),
            "0xefa83cfb: Assertion 'input.size() == _input_size' failed, error code: 0xefa83cfb.");
  const Data right = counting({2, 3, 4}, &allocator);
  // The refused call threw before taking the forward lock, so this pass does not block.
  adapter.forward_impl(right, output, &allocator);
  EXPECT_EQ(output.ptr()[23], right.ptr()[23]);
}

TEST(AdapterOnnxHashTest, ModelHash) {
  Bytes a = {1, 2, 3, 250, 0, 9};
  Bytes b = a;
  EXPECT_EQ(AdapterONNX::modelHash(a.data(), a.size()), AdapterONNX::modelHash(b.data(), b.size()));
  // 250 becomes 251. Two bytes follow it, so the hash shifts by the square of the multiplier,
  // modulo kModulus.
  b[3] ^= 1;
  EXPECT_NE(AdapterONNX::modelHash(a.data(), a.size()), AdapterONNX::modelHash(b.data(), b.size()));
  EXPECT_EQ(AdapterONNX::modelHash(a.data(), 0), 0);
}

TEST(AdapterOnnxPathTest, SetOnnxDllPathKeepsTheFolder) {
  // The folder is shared by the whole process, so it is saved here and put back at the end for
  // later tests.
  const std::string before = AdapterONNX::onnxDllPath();
  for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/engine/lib/libengine.so", "/opt/engine/lib/"},
           {"libengine.so", ""},
           {"/libengine.so", ""},
           {"lib/libengine.so", "lib/"}}) {
    AdapterONNX::setONNXDllPath(path);
    EXPECT_EQ(AdapterONNX::onnxDllPath(), folder) << path;
  }
  // The setter drops everything after the last slash, so a dummy file name is added: "/a/" goes in
  // as "/a/x" and is kept as "/a/".
  AdapterONNX::setONNXDllPath(before.empty() ? "" : before + "x");
}

TEST_F(AdapterOnnxTest, LibraryFolderChoices) {
  ByteWriter w;
  adapterRecord(w, {2, 3, 4}, {24, 1, 1}, modelBytes("through_small"));
  const std::string file = writeFile("small.model", w.bytes);
  const std::string links = vud::testing::onnxRuntimeLinks();

  // Neither folder set: the bare name, through the system's search.
  const char* old = std::getenv("LD_LIBRARY_PATH");
  // Copied because the pointer from getenv may no longer be valid once setenv replaces the
  // variable.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("LD_LIBRARY_PATH", links.c_str(), 1);
  // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so the change takes effect in
  // the new process, not in this one.
  inFreshProcess([&]() -> std::string {
    // A folder already set would be used instead of the bare name, and the case would pass without
    // testing the search.
    if (!AdapterONNX::onnxDllPath().empty()) return "a folder is set";
    cv::Ptr<Module> net = vud::cnn::loadCNN(file, LoadCNNParams());
    return net->output_size() == Size{24, 1, 1} ? "" : "wrong sizes";
  });
  // Put back before the next cases, so that they cannot find the library through the system's
  // search.
  if (old != nullptr) {
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }

  // The folder of setONNXDllPath is used, and it must be an allowed one.
  inFreshProcess([&]() -> std::string {
    // Only the folder part is used, so no libengine.so has to exist there.
    AdapterONNX::setONNXDllPath(links + "/libengine.so");
    cv::Ptr<Module> net = vud::cnn::loadCNN(file, LoadCNNParams());
    return net->output_size() == Size{24, 1, 1} ? "" : "wrong sizes";
  });
  // The test's own temporary folder, where this test has written just the model file.
  const std::string outside = dir_.string();
  inFreshProcess([&]() -> std::string {
    LoadCNNParams params;
    // Goes through the parameter instead of setONNXDllPath, so both ways of naming a folder are
    // covered.
    params.path_to_lib_dir = outside;
    return expectError([&] { vud::cnn::loadCNN(file, params); }, 0x032ad038, "could not be loaded");
  });
}

TEST_F(AdapterOnnxTest, CudaErrorPaths) {
  ByteWriter w;
  adapterRecord(w, {2, 3, 4}, {24, 1, 1}, modelBytes("through_small"));
  const std::string file = writeFile("small.model", w.bytes);
#if defined(__x86_64__)
  // The CPU-only library under the CUDA name has the entry but no provider.
  inFreshProcess([&]() -> std::string {
    LoadCNNParams params = linksParams();
    params.use_cuda = true;
    // This is the code for runtime statuses, so the check for the API version has passed and the
    // failure comes from adding the provider.
    return expectError([&] { vud::cnn::loadCNN(file, params); }, 0xaade2e30,
                       "Failed to load shared library");
  });
#endif
  // The legacy way needs the exported function, which this library lacks.
  const std::string noCuda = vud::testing::testEnvironment("VUD_TEST_ORT_NO_CUDA");
  // Needs its own process, since it loads another library than the case above.
  inFreshProcess([&]() -> std::string {
    LoadCNNParams params;
    params.path_to_lib_dir = noCuda;
    params.use_cuda = true;
    params.use_legacy = true;
    // The missing symbol is reported with the runtime adapter's own code, not as a status of the
    // runtime.
    return expectError([&] { vud::cnn::loadCNN(file, params); }, 0x9384aad1,
                       "undefined symbol: OrtSessionOptionsAppendExecutionProvider_CUDA");
  });
}

TEST_F(AdapterOnnxTest, OneAdapterServesEightThreads) {
  // This size is not reordered, so each output must equal its input byte for byte and memcmp is
  // enough.
  const cv::Ptr<Module> net = loadAdapter("through_3_112_111", {3, 112, 111}, {3, 112, 111});
  // One element per thread, so counting needs no lock; the vector is read only after all threads
  // have joined.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own allocator; the module is the one thing they share.
      FloatsAllocator allocator;
      for (int round = 0; round < 100; ++round) {
        // The scale is unique to a thread and round, 205 for thread 2 in round 5, so a result
        // mixed up with another thread's pass would differ from this input.
        const Data input = counting({3, 112, 111}, &allocator, float(t * 100 + round));
        Data output;
        net->forward(input, output, &allocator);
        if (std::memcmp(output.ptr(), input.ptr(), 3 * 112 * 111 * sizeof(float)) != 0) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
