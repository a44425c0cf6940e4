// Helpers of the interpreter's tests: model files, a reporter that keeps
// its messages, and runs of the ONNX twins on ONNX Runtime.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tflite/interpreter.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/testing/test_models.h"

namespace tflite_testing {

inline std::string modelPath(const std::string& name) {
  return std::string(VUD_TFLITE_TEST_MODELS) + "/" + name;
}

inline std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

class KeepingReporter : public tflite::ErrorReporter {
 public:
  using tflite::ErrorReporter::Report;
  int Report(const char* format, va_list args) override {
    char text[2048];
    const int result = std::vsnprintf(text, sizeof text, format, args);
    messages.emplace_back(text);
    return result;
  }
  std::string all() const {
    std::string text;
    for (const auto& m : messages) text += m + "\n";
    return text;
  }
  std::vector<std::string> messages;
};

// A model with its bytes, reporter and resolver, and an interpreter built
// and allocated from them.
struct Loaded {
  std::vector<char> bytes;
  KeepingReporter reporter;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::Interpreter> interpreter;

  explicit Loaded(const std::string& path, int threads = 1) : bytes(readBytes(path)) {
    model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
    if (!model) return;
    if (tflite::InterpreterBuilder(*model, resolver)(&interpreter, threads) != tflite::kTfLiteOk)
      return;
    if (interpreter->AllocateTensors() != tflite::kTfLiteOk) interpreter.reset();
  }

  float* input(int k = 0) {
    return interpreter->tensor(interpreter->inputs()[static_cast<size_t>(k)])->data.f;
  }
  const tflite::TfLiteTensor* output(int k = 0) const {
    return interpreter->tensor(interpreter->outputs()[static_cast<size_t>(k)]);
  }
};

// The float outputs of an ONNX model of fixed shapes on ONNX Runtime,
// concatenated in model order; empty when they are not `output_floats`.
inline std::vector<float> runOnnx(const std::string& path, std::vector<float>& input,
                                  size_t output_floats, int threads = 1) {
  std::vector<char> model = readBytes(path);
  auto settings = vud::testing::ortSettings(model);
  settings["intra_op_num_threads"] = static_cast<int64_t>(threads);
  vud::inference::OnnxRuntimeInferenceSession session(settings);
  const std::shared_ptr<unsigned char> out = session.infer({input.data()});
  size_t declared = 0;
  for (const auto& shape : session.getOutputShapes()) {
    size_t count = 1;
    for (auto d : shape) count *= d > 0 ? static_cast<size_t>(d) : 1;  // an open batch is 1
    declared += count;
  }
  EXPECT_EQ(declared, output_floats) << path;
  if (declared != output_floats) return {};
  const auto* floats = reinterpret_cast<const float*>(out.get());
  return std::vector<float>(floats, floats + output_floats);
}

// Largest difference relative to the largest magnitude of `want`; NaN counts
// as infinite.
inline double relativeDifference(const float* got, const float* want, size_t count) {
  double largest = 0, worst = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, double(std::abs(want[i])));
  for (size_t i = 0; i < count; ++i) {
    const double d = std::abs(double(got[i]) - double(want[i]));
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  }
  return largest > 0 ? worst / largest : worst;
}

}  // namespace tflite_testing
