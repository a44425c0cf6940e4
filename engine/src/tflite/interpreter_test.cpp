// The interpreter against ONNX twins of its test models, resizing, threads,
// custom operators, tensor records and the print-out.
#include "tflite/interpreter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tflite/kernel_util.h"
#include "tflite/tflite_test_support.h"

namespace tflite_interpreter_test {

using namespace tflite_testing;
using tflite::kTfLiteOk;

// Fills a float tensor with values in [-3, 3), taking the element count from its bytes. The
// generator is the caller's, so one seed fixes the data of a whole sequence of calls.
void fillRandom(tflite::TfLiteTensor* t, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (size_t i = 0; i < t->bytes / sizeof(float); ++i) t->data.f[i] = value(random);
}

// Each model runs on random input, and its ONNX twin takes the same floats. Float outputs may
// differ slightly between the engines, so they get a tolerance; uint8 outputs must agree exactly.
TEST(TfliteTwins, EachOperatorMatchesItsOnnxTwin) {
  struct Case {
    const char* model;
    const char* why;
  };
  const Case kCases[] = {
      {"conv3x3_same", "CONV_2D 3x3 SAME stride 1"},
      {"conv5x5_same_s2", "CONV_2D 5x5 SAME stride 2: more padding at the bottom and right"},
      {"conv1x1_valid", "CONV_2D 1x1 VALID, 5 output channels (not a lane multiple)"},
      {"conv3x3_dilation2", "CONV_2D with dilation 2"},
      {"conv3x3_relu6", "CONV_2D with fused RELU6, no bias"},
      {"depthwise_m1_s2", "DEPTHWISE_CONV_2D multiplier 1, stride 2 SAME"},
      {"depthwise_m2_s2", "DEPTHWISE_CONV_2D multiplier 2, stride 2 SAME"},
      {"pad_channels", "PAD of channels (0, 4)"},
      {"pad_rows_cols", "PAD of rows and columns"},
      {"maxpool_same", "MAX_POOL_2D SAME"},
      {"avgpool_same", "AVERAGE_POOL_2D SAME: divides by the cells inside"},
      {"fc_bias", "FULLY_CONNECTED with bias"},
      {"fc_nobias", "FULLY_CONNECTED without bias"},
      {"add_equal", "ADD, equal shapes"},
      {"add_channel", "ADD, per channel"},
      {"add_scalar", "ADD, scalar"},
      {"mul_equal", "MUL, equal shapes"},
      {"mul_channel", "MUL, per channel of rank 4"},
      {"mul_scalar", "MUL, rank-0 scalar"},
      {"sub_equal", "SUB, equal shapes"},
      {"sub_channel", "SUB, per channel"},
      {"sub_scalar", "SUB, scalar"},
      {"concat_axis1", "CONCATENATION on axis 1"},
      {"concat_axis3", "CONCATENATION on axis 3"},
      {"reshape_options", "RESHAPE with -1 from the options"},
      {"reshape_tensor", "RESHAPE with -1 from a shape tensor"},
      {"resize_half_pixel", "RESIZE_BILINEAR with half_pixel_centers"},
      {"resize_align_corners", "RESIZE_BILINEAR with align_corners"},
      {"softmax_beta1", "SOFTMAX beta 1"},
      {"softmax_beta05", "SOFTMAX beta 0.5"},
      {"logistic", "LOGISTIC"},
      {"tanh", "TANH"},
      {"relu", "RELU"},
      {"relu6", "RELU6"},
      {"prelu_channels", "PRELU with per-channel slopes"},
      {"dequantize_f16", "DEQUANTIZE from float16, folded at planning"},
      {"dequantize_u8", "DEQUANTIZE from uint8"},
      {"dequantize_i8", "DEQUANTIZE from int8"},
      {"quantize_u8", "QUANTIZE to uint8"},
  };
  // One generator serves all cases, so inserting or moving a case changes the input data of those
  // after it.
  std::mt19937 random(80);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.model) + ": " + c.why);
    Loaded loaded(modelPath(std::string(c.model) + ".tflite"));
    ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
    tflite::TfLiteTensor* input = loaded.interpreter->tensor(loaded.interpreter->inputs()[0]);
    fillRandom(input, random);
    // Copied before Invoke, because an input's arena space may be given to another tensor once the
    // last node reading it has run; the twin would otherwise see overwritten values.
    std::vector<float> planar(input->data.f, input->data.f + input->bytes / sizeof(float));
    ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk) << loaded.reporter.all();
    const tflite::TfLiteTensor* output = loaded.output();
    // runOnnx yields floats, so a uint8 output is fetched from a session directly and compared
    // byte for byte.
    if (output->type == tflite::kTfLiteUInt8) {
      std::vector<char> model = readBytes(modelPath(std::string(c.model) + ".onnx"));
      vud::inference::OnnxRuntimeInferenceSession session(vud::testing::ortSettings(model));
      const auto want = session.infer({planar.data()});
      EXPECT_EQ(std::memcmp(output->data.uint8, want.get(), output->bytes), 0);
      continue;
    }
    const size_t count = output->bytes / sizeof(float);
    const std::vector<float> want =
        runOnnx(modelPath(std::string(c.model) + ".onnx"), planar, count);
    ASSERT_EQ(want.size(), count);
    EXPECT_LE(relativeDifference(output->data.f, want.data(), count), 1e-5);
  }
}

TEST(TfliteResize, FullyConvolutionalModelFollowsEachNewSize) {
  struct Case {
    int height, width;
  };
  // The last size repeats the first, so a small plan also runs in the arena left by the larger
  // ones, and no shape of an earlier size may linger.
  const Case kCases[] = {{64, 64}, {97, 130}, {200, 150}, {64, 64}};
  Loaded loaded(modelPath("fully_conv.tflite"));
  ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  auto& interpreter = *loaded.interpreter;
  std::mt19937 random(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
    ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, c.height, c.width, 3}),
              kTfLiteOk);
    ASSERT_EQ(interpreter.AllocateTensors(), kTfLiteOk) << loaded.reporter.all();
    const tflite::TfLiteTensor* output = loaded.output();
    ASSERT_EQ(output->dims->size, 4);
    // The expected sizes are a quarter rounded up: 97 gives 100 / 4 = 25, 130 gives 133 / 4 = 33
    // and 64 gives 67 / 4 = 16.
    EXPECT_EQ(output->dims->data[1], (c.height + 3) / 4);
    EXPECT_EQ(output->dims->data[2], (c.width + 3) / 4);
    EXPECT_EQ(output->dims->data[3], 4);
    // The data pointer is read after AllocateTensors, since planning may move a tensor or replace
    // the arena.
    tflite::TfLiteTensor* input = interpreter.tensor(interpreter.inputs()[0]);
    fillRandom(input, random);
    std::vector<float> planar(input->data.f, input->data.f + input->bytes / sizeof(float));
    ASSERT_EQ(interpreter.Invoke(), kTfLiteOk);
    const size_t count = output->bytes / sizeof(float);
    // The twin is looked up by size, so a new entry in kCases needs a model file of that name.
    const std::string twin =
        "fully_conv_" + std::to_string(c.height) + "x" + std::to_string(c.width) + ".onnx";
    const std::vector<float> want = runOnnx(modelPath(twin), planar, count);
    ASSERT_EQ(want.size(), count);
    EXPECT_LE(relativeDifference(output->data.f, want.data(), count), 1e-5);
  }
}

// The steps build on each other: the accepted resize clears the plan, the rejected ones leave the
// graph's shapes as they were, and the last one passes the resize but fails in prepare.
TEST(TfliteResize, InvokeRefusedUntilReplanned) {
  Loaded loaded(modelPath("fully_conv.tflite"));
  ASSERT_NE(loaded.interpreter, nullptr);
  auto& interpreter = *loaded.interpreter;
  ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 32, 32, 3}), kTfLiteOk);
  EXPECT_NE(interpreter.Invoke(), kTfLiteOk);
  EXPECT_NE(loaded.reporter.all().find("AllocateTensors"), std::string::npos)
      << loaded.reporter.all();
  // Only inputs may be resized, and channels must still fit the filters.
  EXPECT_NE(interpreter.ResizeInputTensor(interpreter.outputs()[0], {1, 8, 8, 4}), kTfLiteOk);
  // A dimension of 0 is turned down by the shape check. No node is current at that point, so the
  // message names the tensor and no operator.
  EXPECT_NE(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 0, 8, 3}), kTfLiteOk);
  EXPECT_EQ(loaded.reporter.messages.back(), "tensor 0 (input): an empty or too large shape");
  // The resize itself accepts 5 channels, as it looks at the extents and the total size alone; the
  // mismatch with the filters shows up when AllocateTensors runs the convolution's prepare.
  ASSERT_EQ(interpreter.ResizeInputTensor(interpreter.inputs()[0], {1, 32, 32, 5}), kTfLiteOk);
  EXPECT_NE(interpreter.AllocateTensors(), kTfLiteOk);
  EXPECT_NE(loaded.reporter.messages.back().find("CONV_2D"), std::string::npos)
      << loaded.reporter.all();
}

TEST(TfliteThreads, OneTwoAndFourThreadsGiveIdenticalOutputs) {
  // Small models run on the caller's thread; the two large ones are split.
  for (const char* name :
       {"conv3x3_same.tflite", "depthwise_m2_s2.tflite", "fc_bias.tflite", "fully_conv.tflite",
        "bench_conv3_64_56.tflite", "bench_depthwise3_112.tflite"}) {
    SCOPED_TRACE(name);
    std::vector<std::vector<float>> results;
    // Each count gets a fresh interpreter and a generator with the same seed, so the thread count
    // is the only setting that differs between runs.
    for (int threads : {1, 2, 4}) {
      Loaded loaded(modelPath(name), threads);
      ASSERT_NE(loaded.interpreter, nullptr);
      std::mt19937 random(3);
      fillRandom(loaded.interpreter->tensor(loaded.interpreter->inputs()[0]), random);
      ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
      const auto* out = loaded.output();
      results.emplace_back(out->data.f, out->data.f + out->bytes / sizeof(float));
    }
    // Compared exactly, without a tolerance: splitting the work must not change the arithmetic
    // done for an index.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

// ---- A custom operator: out = 2 x + bias[channel], bias of one value per
// channel.

int prepare_calls = 0;
// The counters are globals because the operator is made of plain functions; a test zeroes those it
// checks after the build.
int invoke_calls = 0;

// Requires two inputs, the first of rank 4, and one bias value per channel; a failed check reports
// and returns an error. It does not resize the output, which keeps the shape it already has.
tflite::TfLiteStatus timesTwoPrepare(tflite::TfLiteContext* context, tflite::TfLiteNode* node) {
  ++prepare_calls;
  TF_LITE_ENSURE_EQ(context, tflite::NumInputs(node), 2);
  const tflite::TfLiteTensor* input = tflite::GetInput(context, node, 0);
  const tflite::TfLiteTensor* bias = tflite::GetInput(context, node, 1);
  TF_LITE_ENSURE_EQ(context, tflite::NumDimensions(input), 4);
  TF_LITE_ENSURE_EQ(context, tflite::SizeOfDimension(input, 3), tflite::SizeOfDimension(bias, 0));
  return tflite::kTfLiteOk;
}

tflite::TfLiteStatus timesTwoInvoke(tflite::TfLiteContext* context, tflite::TfLiteNode* node) {
  ++invoke_calls;
  const tflite::TfLiteTensor* input = tflite::GetInput(context, node, 0);
  const tflite::TfLiteTensor* bias = tflite::GetInput(context, node, 1);
  tflite::TfLiteTensor* output = tflite::GetOutput(context, node, 0);
  const int channels = tflite::SizeOfDimension(input, 3);
  // Channels are the innermost dimension, so i modulo channels is the channel: with 2 channels,
  // element 5 takes bias 1.
  for (size_t i = 0; i < input->bytes / sizeof(float); ++i)
    output->data.f[i] = 2.0f * input->data.f[i] + bias->data.f[i % static_cast<size_t>(channels)];
  return tflite::kTfLiteOk;
}

// The operator keeps no state, so it has no init or free. Code, name and version stay zero or null
// here because AddCustom sets them in its own copy.
tflite::TfLiteRegistration timesTwoRegistration() {
  return {nullptr, nullptr, timesTwoPrepare, timesTwoInvoke, 0, nullptr, 0};
}

TEST(TfliteCustom, RegisteredOperatorRunsInItsNodesPlace) {
  const std::vector<char> bytes = readBytes(modelPath("custom_op.tflite"));
  KeepingReporter reporter;
  auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
  ASSERT_NE(model, nullptr);
  // Declared before the interpreter and so destroyed after it: the custom_name of a registration
  // found here points into this resolver's map.
  tflite::ops::builtin::BuiltinOpResolver resolver;
  const tflite::TfLiteRegistration registration = timesTwoRegistration();
  resolver.AddCustom("TimesTwoAndAdd", &registration, 1, 1);
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 2), kTfLiteOk)
      << reporter.all();
  // Zeroed after the build, so the counts cover AllocateTensors alone. One prepare and no invoke
  // are expected, because planning invokes nothing but constant dequantisation.
  prepare_calls = invoke_calls = 0;
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk) << reporter.all();
  EXPECT_EQ(prepare_calls, 1);
  EXPECT_EQ(invoke_calls, 0);

  float* input = interpreter->tensor(interpreter->inputs()[0])->data.f;
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Kept apart from the tensor, because the expected values are computed after Invoke, which may
  // have reused the input's space.
  std::vector<float> x(32);
  for (float& v : x) v = value(random);
  std::copy(x.begin(), x.end(), input);
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);
  EXPECT_EQ(invoke_calls, 1);
  // ADD(x, x), the custom operator, then RELU.
  const float bias[2] = {0.5f, -0.25f};
  const tflite::TfLiteTensor* output = interpreter->tensor(interpreter->outputs()[0]);
  // Worked through for even i, whose bias is 0.5: x = 0.25 gives 2 * 0.5 + 0.5 = 1.5, while x =
  // -0.25 gives -0.5, which RELU turns into 0.
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_FLOAT_EQ(output->data.f[i], std::max(0.0f, 2.0f * (x[i] + x[i]) + bias[i % 2])) << i;
}

TEST(TfliteCustom, PrepareFailureAndMissingRegistration) {
  // The prepare's check fails on a model of 3 channels and 2 bias values.
  {
    const std::vector<char> bytes = readBytes(modelPath("custom_op_bad_shape.tflite"));
    KeepingReporter reporter;
    auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
    ASSERT_NE(model, nullptr);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    const tflite::TfLiteRegistration registration = timesTwoRegistration();
    resolver.AddCustom("TimesTwoAndAdd", &registration, 1, 1);
    std::unique_ptr<tflite::Interpreter> interpreter;
    // The build succeeds despite the mismatch, since the builder's pass skips the prepare of
    // custom operators.
    ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1), kTfLiteOk)
        << reporter.all();
    invoke_calls = 0;
    EXPECT_NE(interpreter->AllocateTensors(), kTfLiteOk);
    ASSERT_EQ(reporter.messages.size(), 1u) << reporter.all();
    const std::string& message = reporter.messages[0];
    EXPECT_NE(message.find("interpreter_test.cpp:"), std::string::npos) << message;
    EXPECT_NE(
        message.find(
            " tflite::SizeOfDimension(input, 3) != tflite::SizeOfDimension(bias, 0) (3 != 2)"),
        std::string::npos)
        << message;
    // The failed AllocateTensors left planned unset, so Invoke returns before reaching any node
    // and the counter stays 0.
    EXPECT_NE(interpreter->Invoke(), kTfLiteOk);
    EXPECT_EQ(invoke_calls, 0);
  }
  // Without the registration the build fails naming the operator.
  {
    const std::vector<char> bytes = readBytes(modelPath("custom_op.tflite"));
    KeepingReporter reporter;
    auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
    ASSERT_NE(model, nullptr);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    EXPECT_NE(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1), kTfLiteOk);
    EXPECT_EQ(interpreter, nullptr);
    // The whole text is compared, so an additional report would fail the test too.
    EXPECT_EQ(reporter.all(), "Custom operator \"TimesTwoAndAdd\" (version 1) is not registered\n");
    EXPECT_FALSE(tflite::Verify(bytes.data(), bytes.size(), resolver, &reporter));
  }
}

TEST(TfliteRecords, QuantisedOutputAndInputWrittenInPlace) {
  Loaded loaded(modelPath("quantize_u8.tflite"));
  ASSERT_NE(loaded.interpreter, nullptr) << loaded.reporter.all();
  const tflite::TfLiteTensor* output = loaded.output();
  EXPECT_STREQ(output->name, "quantized");
  EXPECT_EQ(output->type, tflite::kTfLiteUInt8);
  ASSERT_EQ(output->dims->size, 4);
  EXPECT_EQ(std::vector<int>(output->dims->data, output->dims->data + 4),
            (std::vector<int>{1, 17, 19, 8}));
  EXPECT_EQ(output->bytes, 17u * 19 * 8);
  EXPECT_FLOAT_EQ(output->params.scale, 0.025f);
  EXPECT_EQ(output->params.zero_point, 120);

  // q = round(x / 0.025) + 120, saturated.
  float* input = loaded.input();
  // The steps run from -150 to 149, so with the zero point of 120 the results would span -30 to
  // 269 and pass both limits: i = 0 gives 0, i = 150 gives 120 and i = 299 gives 255.
  for (size_t i = 0; i < output->bytes; ++i)
    input[i] = static_cast<float>(static_cast<int>(i % 300) - 150) * 0.025f;
  ASSERT_EQ(loaded.interpreter->Invoke(), kTfLiteOk);
  for (size_t i = 0; i < output->bytes; ++i)
    ASSERT_EQ(output->data.uint8[i], std::clamp(static_cast<int>(i % 300) - 150 + 120, 0, 255))
        << i;
}

TEST(TflitePrint, ListsTensorsAndNodes) {
  Loaded loaded(modelPath("concat_axis3.tflite"));
  ASSERT_NE(loaded.interpreter, nullptr);
  char* text = nullptr;
  size_t size = 0;
  // open_memstream brings text and size up to date when the stream is flushed or closed, so both
  // are read after fclose; the buffer then belongs to the caller, who frees it after copying.
  FILE* out = open_memstream(&text, &size);
  tflite::PrintInterpreterState(loaded.interpreter.get(), out);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("Interpreter has 3 tensors and 1 nodes"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Tensor   0 input"), std::string::npos) << printed;
  EXPECT_NE(printed.find("kTfLiteFloat32"), std::string::npos) << printed;
  EXPECT_NE(printed.find("shape [1, 17, 19, 11]"), std::string::npos) << printed;
  // 17 * 19 * 11 floats of 4 bytes make 14212; the column is padded on the left, so the digits
  // directly precede the word.
  EXPECT_NE(printed.find(std::to_string(17 * 19 * 11 * 4) + " bytes"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Node   0 Operator CONCATENATION (version 1)"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Inputs: [0, 1]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Outputs: [2]"), std::string::npos) << printed;
}

}  // namespace tflite_interpreter_test
