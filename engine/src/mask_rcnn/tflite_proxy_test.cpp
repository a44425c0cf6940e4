// The runner: loading from a buffer or a file, writing and reading tensors
// of each storage type, the dequantised copies and their reuse, and the
// refusals.
#include "mask_rcnn/tflite_proxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "mask_rcnn/mask_rcnn_test_support.h"
#include "mask_rcnn/processing_utils.h"

namespace mask_rcnn_proxy_test {

using namespace mask_rcnn_testing;
using vud::processing::utils::BufferOrPath;
using vud::processing::utils::loadTFLiteModel;
using vud::processing::utils::TFLiteProxy;

// The runner model's tensors (see the generator).
constexpr int kFloatIn = 0, kU8In = 1, kIntIn = 2, kFirstTwin = 3, kUnnamed = 4, kU8Out = 6,
              kLaterTwin = 7;

TEST(MaskRcnnProxy, FloatInputIsCopiedByItsByteSizeAndReadInPlace) {
  auto proxy = loadProxy("runner.tflite");
  const tflite::TfLiteTensor* input = proxy->tensors.at("float_in");
  ASSERT_EQ(input->bytes, 24 * sizeof(float));
  // Exactly as many floats as the tensor holds: the sanitizer reports a read
  // past them.
  std::unique_ptr<float[]> source(new float[24]);
  // Runs from -3 to 8.5, so the RELU in the model has both negative values to cut off and positive
  // ones to pass.
  for (int i = 0; i < 24; ++i) source[i] = 0.5f * static_cast<float>(i) - 3.0f;
  tflite::TfLiteTensor* u8_in = proxy->interpreter->tensor(kU8In);
  // A marker in another input, so that a fill reaching beyond its own tensor would show.
  std::memset(u8_in->data.raw, 0xab, u8_in->bytes);

  proxy->fillTensor("float_in", source.get());
  EXPECT_EQ(std::memcmp(input->data.f, source.get(), input->bytes), 0);
  for (size_t i = 0; i < u8_in->bytes; ++i) ASSERT_EQ(u8_in->data.uint8[i], 0xab) << i;
  // Equal pointers prove that no copy is made, with `reuse` set or not.
  EXPECT_EQ(proxy->fetchTensor("float_in", true), input->data.f);
  EXPECT_EQ(proxy->fetchTensor(kFloatIn, false), input->data.f);

  // Written by index alike; the output (RELU of 2x) is read in place.
  source[0] = 7.0f;
  // The first value changed from -3 to 7, so an output of 14 there can come only from this second
  // write.
  proxy->fillTensor(kFloatIn, source.get());
  ASSERT_EQ(proxy->interpreter->Invoke(), tflite::kTfLiteOk);
  const float* output = proxy->fetchTensor("float_out", true);
  EXPECT_EQ(output, proxy->tensors.at("float_out")->data.f);
  for (int i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(output[i], std::max(0.0f, 2 * source[i])) << i;
}

TEST(MaskRcnnProxy, ByteInputIsStoredQuantisedWithItsScaleAndZeroPoint) {
  auto proxy = loadProxy("runner.tflite");
  const tflite::TfLiteTensor* input = proxy->tensors.at("u8_in");
  ASSERT_EQ(input->bytes, 12u);
  // q = floor(x / 0.5 + 10 + 0.5), saturated.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Worked through: 1.2 gives 12.9 and stores 12, while 1.25 gives exactly 13. 122.2 gives 254.9
  // and stores 254; 200 gives 410.5 and is cut to 255. NaN is stored as 0.
  const float values[12] = {-5.0f, 0.0f,   1.2f,   1.25f, 200.0f, nan,
                            -5.2f, 122.5f, 122.2f, 3.0f,  -4.75f, 0.3f};
  const uint8_t stored[12] = {0, 10, 12, 13, 255, 0, 0, 255, 254, 16, 1, 11};
  // Exactly twelve floats on the heap, so that a read beyond the tensor's element count can be
  // detected.
  std::unique_ptr<float[]> source(new float[12]);
  std::copy(values, values + 12, source.get());
  proxy->fillTensor("u8_in", source.get());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(input->data.uint8[i], stored[i]) << values[i];
}

TEST(MaskRcnnProxy, ByteOutputIsDequantisedAgainOnlyWhenStaleOrAsked) {
  auto proxy = loadProxy("runner.tflite");
  std::vector<float> zeros(24, 0.0f);
  proxy->fillTensor("float_in", zeros.data());
  ASSERT_EQ(proxy->interpreter->Invoke(), tflite::kTfLiteOk);
  tflite::TfLiteTensor* output = proxy->interpreter->tensor(kU8Out);
  ASSERT_STREQ(output->name, "u8_out");
  // Written straight into the tensor to have a known result whatever the model computed: (104 -
  // 100) * 0.25 = 1.
  output->data.uint8[0] = 104;  // (q - 100) * 0.25

  const float* first = proxy->fetchTensor("u8_out", true);
  EXPECT_FLOAT_EQ(first[0], 1.0f);
  // Reused: a change of the bytes does not show, by name or by index.
  output->data.uint8[0] = 200;
  // The proxy is not told about direct writes, so the old copy is expected back. Name and index
  // share it because copies are kept by index.
  EXPECT_EQ(proxy->fetchTensor("u8_out", true), first);
  EXPECT_EQ(proxy->fetchTensor(kU8Out, true), first);
  EXPECT_FLOAT_EQ(first[0], 1.0f);

  // A refused write leaves the copy current; a written input makes it stale.
  std::vector<float> ints(4, 1.0f);
  // The type is refused before any copy is marked stale, which is why the next fetch still shows 1
  // and not the changed byte.
  EXPECT_THROW(proxy->fillTensor("int_in", ints.data()), std::runtime_error);
  EXPECT_FLOAT_EQ(proxy->fetchTensor("u8_out", true)[0], 1.0f);
  // Writing any input makes every copy stale, even without a run. The byte is still 200, so the
  // refilled value is (200 - 100) * 0.25 = 25.
  proxy->fillTensor("float_in", zeros.data());
  const float* fresh = proxy->fetchTensor("u8_out", true);
  EXPECT_EQ(fresh, first);  // the one array of the tensor, refilled
  EXPECT_FLOAT_EQ(fresh[0], 25.0f);

  // Without reuse every fetch dequantises.
  for (uint8_t q : {120, 140, 99}) {
    output->data.uint8[0] = q;
    // The expected values are 5, 10 and -0.25. The last lies below the zero point, so the
    // subtraction must be signed.
    EXPECT_FLOAT_EQ(proxy->fetchTensor("u8_out", false)[0], 0.25f * (q - 100)) << int{q};
  }
}

TEST(MaskRcnnProxy, TensorsOfOtherTypesAreRefused) {
  auto proxy = loadProxy("runner.tflite");
  tflite::TfLiteTensor* ints = proxy->interpreter->tensor(kIntIn);
  ASSERT_EQ(ints->type, tflite::kTfLiteInt32);
  // A sentinel; finding it unchanged at the end shows that the refused fills wrote nothing.
  ints->data.i32[0] = 77;
  std::vector<float> source(4, 1.0f);
  const std::string fill = "Invalid tensor dtype in fillTensor. Neither float32 or uint8";
  // The message takes its name from the tensor itself, so a fetch by index names it as well.
  const std::string fetch =
      "Not supported tensor dtype(not uint8 or float32). Tensor name is int_in";
  EXPECT_EQ(runtimeError([&] { proxy->fillTensor("int_in", source.data()); }), fill);
  EXPECT_EQ(runtimeError([&] { proxy->fillTensor(kIntIn, source.data()); }), fill);
  EXPECT_EQ(runtimeError([&] { proxy->fetchTensor("int_in", true); }), fetch);
  EXPECT_EQ(runtimeError([&] { proxy->fetchTensor(kIntIn, false); }), fetch);
  EXPECT_EQ(ints->data.i32[0], 77);
}

TEST(MaskRcnnProxy, UnknownNamesAndIndicesAreRefused) {
  auto proxy = loadProxy("runner.tflite");
  // Never loaded, so it has no interpreter; the access by index must report an error and not
  // follow a null pointer.
  TFLiteProxy empty;
  std::vector<float> source(24, 1.0f);
  struct Case {
    const char* why;
    std::function<void()> call;
    std::string message;
  };
  // The model has 8 tensors, so index 8 is the first one outside. The unnamed tensor exists but is
  // left out of the name map, so it can be reached only by index.
  const Case kCases[] = {
      {"fill by a name not in the model", [&] { proxy->fillTensor("nope", source.data()); },
       "Unknown tensor name nope"},
      {"fetch by a name not in the model", [&] { proxy->fetchTensor("nope", true); },
       "Unknown tensor name nope"},
      {"an unnamed tensor has no name to ask by", [&] { proxy->fetchTensor("", true); },
       "Unknown tensor name "},
      {"fill past the tensors", [&] { proxy->fillTensor(8, source.data()); },
       "Tensor index 8 out of range"},
      {"fetch past the tensors", [&] { proxy->fetchTensor(99, false); },
       "Tensor index 99 out of range"},
      {"a negative index", [&] { proxy->fetchTensor(-1, false); }, "Tensor index -1 out of range"},
      {"a proxy not loaded", [&] { empty.fetchTensor(0, false); }, "Tensor index 0 out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(runtimeError(c.call), c.message);
  }
}

TEST(MaskRcnnProxy, StructureIndexesNamedTensorsTheLaterTwinWinning) {
  auto proxy = loadProxy("runner.tflite");
  std::set<std::string> names;
  for (const auto& [name, index] : proxy->indices) {
    names.insert(name);
    // The two maps are filled side by side; this checks that each name leads to the same tensor
    // through either.
    EXPECT_EQ(proxy->tensors.at(name), proxy->interpreter->tensor(index)) << name;
  }
  // Eight tensors give six names: the twins share one entry and the unnamed tensor has none.
  EXPECT_EQ(names,
            (std::set<std::string>{"float_in", "float_out", "int_in", "twin", "u8_in", "u8_out"}));
  EXPECT_EQ(proxy->tensors.size(), names.size());
  EXPECT_EQ(proxy->indices.at("twin"), kLaterTwin);
  EXPECT_STREQ(proxy->interpreter->tensor(kUnnamed)->name, "");

  using vud::processing::utils::namesToIds;
  const tflite::Interpreter& interpreter = *proxy->interpreter;
  EXPECT_TRUE(namesToIds(interpreter, {}).empty());
  EXPECT_EQ(namesToIds(interpreter, {kFirstTwin, kLaterTwin}),
            (std::map<std::string, int>{{"twin", kLaterTwin}}));
  // Here the order of the requested ids decides, not the tensor index: with the list reversed the
  // first twin is the one that stays.
  EXPECT_EQ(namesToIds(interpreter, {kLaterTwin, kFirstTwin, kU8Out}),
            (std::map<std::string, int>{{"twin", kFirstTwin}, {"u8_out", kU8Out}}));
  // The valid id in front does not help: one bad id fails the whole call and no partial map is
  // returned.
  EXPECT_EQ(runtimeError([&] {
              namesToIds(interpreter, {kFloatIn, 8});
            }),
            "Tensor index 8 out of range");
  EXPECT_EQ(runtimeError([&] { namesToIds(interpreter, {kUnnamed}); }),
            "Tensor index 4 has no name");
}

// ---- Loading.

struct Owners {
  std::unique_ptr<tflite::Interpreter> interpreter;
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver> resolver;

  // Fixes the thread count at 2, which the load test reads back, and passes true for the parameter
  // the loader ignores.
  void load(const BufferOrPath& source, const vud::processing::utils::CustomOperators& customs,
            bool verbose = false) {
    loadTFLiteModel(source, interpreter, model, resolver, customs, 2, true, verbose);
  }
  // True only when all three are null, the state the loader promises after a failure.
  bool empty() const { return !interpreter && !model && !resolver; }
};

TEST(MaskRcnnLoad, FromBufferAndPathQuietOrVerbose) {
  // The model reads these bytes in place, so they are declared outside the loop and outlive the
  // owners made in each pass.
  const std::vector<char> bytes = readBytes(modelPath("runner.tflite"));
  ASSERT_FALSE(bytes.empty());
  const BufferOrPath buffer = fromBuffer(bytes);
  struct Case {
    const char* why;
    BufferOrPath source;
    bool verbose;
  };
  const Case kCases[] = {
      {"buffer, quiet", buffer, false},
      {"buffer, verbose", buffer, true},
      {"file, quiet", fromPath("runner.tflite"), false},
      {"file, verbose", fromPath("runner.tflite"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Owners owners;
    ClogCapture clog;
    testing::internal::CaptureStdout();
    owners.load(c.source, {}, c.verbose);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(owners.interpreter, nullptr);
    EXPECT_EQ(owners.interpreter->num_threads(), 2);
    if (c.source.buffer != nullptr) {
      // The same address shows that the buffer was used directly and not copied.
      EXPECT_EQ(owners.model->bytes(), bytes.data());
    }

    if (!c.verbose) {
      // A quiet load must write nothing to either stream.
      EXPECT_EQ(clog.text(), "");
      EXPECT_EQ(out, "");
      continue;
    }
    const std::string log = clog.text();
    // The printed pointers differ from run to run, so only the fixed text around them is compared.
    EXPECT_EQ(log.rfind("Loading model...finished\nResolve operations...model is nullptr? ", 0), 0u)
        << log;
    EXPECT_NE(log.find("...resolver is nullptr? "), std::string::npos) << log;
    // The expected ending is 12 characters long: three dots, eight letters and the newline.
    EXPECT_EQ(log.substr(log.size() - 12), "...finished\n") << log;
    // The heading goes through std::cout and the state comes from the interpreter's own printer;
    // finding them in this order shows that both reached standard output in sequence.
    EXPECT_EQ(out.rfind("=== Pre-invoke Interpreter State ===\nInterpreter has 8 tensors and 5 "
                        "nodes\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("u8_out"), std::string::npos) << out;
  }
}

TEST(MaskRcnnLoad, CustomOperatorMustBeRegisteredBeforeTheBuild) {
  Owners owners;
  testing::internal::CaptureStderr();
  // The model uses a custom operator and the list of customs is empty, so the file itself loads
  // and the build is what fails.
  const std::string refusal =
      runtimeError([&] { owners.load(fromPath("resize_nn_float.tflite"), {}); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refusal, "Failed to construct interpreter");
  // The cause is reported first, while the interpreter is being built; the loader's own line
  // follows. Only that line becomes the exception's text.
  EXPECT_EQ(err,
            "Custom operator \"ResizeNearestNeighbor\" (version 1) is not registered\n"
            "Failed to construct interpreter\n");
  EXPECT_TRUE(owners.empty());

  // The owners emptied by the failure are used again, which shows that a failed load leaves
  // nothing in the way of the next one.
  owners.load(fromPath("resize_nn_float.tflite"), resizeOperator());
  ASSERT_NE(owners.interpreter, nullptr);
  EXPECT_STREQ(owners.interpreter->OperatorName(0), "ResizeNearestNeighbor");
  // The loader registers custom operators for version 1 only, so the node must have been matched
  // with that version.
  EXPECT_EQ(owners.interpreter->node_and_registration(0)->second.version, 1);
}

TEST(MaskRcnnLoad, WhatIsNotAModelFailsWithItsPathAndEmptiesTheOwners) {
  const std::vector<char> garbage(256, 'x');
  const BufferOrPath buffer = fromBuffer(garbage);
  struct Case {
    const char* why;
    BufferOrPath source;
    std::string message;
  };
  // The cases cover a file that exists but is no model, a file that cannot be opened, and bytes in
  // memory. All three end at the same null check in the loader.
  const Case kCases[] = {
      {"a JSON file", fromPath("runner.json"), "Failed to mmap model " + modelPath("runner.json")},
      {"a missing file", fromPath("missing.tflite"),
       "Failed to mmap model " + modelPath("missing.tflite")},
      {"bytes that are no model", buffer, "Failed to mmap model "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Owners owners;
    // Without this first load the owners would be empty from the start, and the final check would
    // prove nothing.
    owners.load(fromPath("runner.tflite"), {});  // a model loaded earlier goes
    // Capturing starts after the good load, so only the output of the failing one is examined.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtimeError([&] { owners.load(c.source, resizeOperator()); }), c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    // The model reader may print lines of its own first, so only the end is compared: the message
    // and one newline.
    EXPECT_EQ(err.substr(err.size() - c.message.size() - 1), c.message + "\n") << err;
    EXPECT_TRUE(owners.empty());
  }
}

}  // namespace mask_rcnn_proxy_test
