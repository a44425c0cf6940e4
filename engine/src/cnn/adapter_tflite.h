// The module whose whole computation is a TensorFlow Lite model embedded in
// the container. The model is checked and verified once; interpreters are
// built on demand, one per caller's FloatsAllocator, kept in that
// allocator's cache slot. All model outputs are packed into the module's one
// output tensor.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cnn/module.h"
#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace vud::cnn {

namespace tflite_common_details {

// Collects what the interpreter reports instead of printing it; messages
// are joined with " : ". Safe from several threads.
class QuietErrorReporter : public tflite::ErrorReporter {
 public:
  using tflite::ErrorReporter::Report;
  int Report(const char* format, va_list args) override;

  void pushMessage(const char* text);
  std::string popMessages();

 private:
  std::mutex _mutex;
  std::string _messages;
};

// The extra check of a model's bytes: every operator resolves and an
// interpreter can be built.
class Verifier : public tflite::TfLiteVerifier {
 public:
  bool Verify(const char* data, int length, tflite::ErrorReporter* reporter) override;
};

// The verified model over bytes of its own; shared by the adapter and every
// interpreter built from it.
class ModelBuffer {
 public:
  // Throws 0x7ba441d8 with the collected messages when the bytes do not
  // verify.
  explicit ModelBuffer(std::vector<char> bytes);
  ModelBuffer(const ModelBuffer&) = delete;
  ModelBuffer& operator=(const ModelBuffer&) = delete;

  const tflite::FlatBufferModel& getModel() const { return *_model; }
  std::string popErrorMessages() { return _reporter.popMessages(); }

 private:
  QuietErrorReporter _reporter;
  Verifier _verifier;
  std::vector<char> _bytes;
  std::unique_ptr<tflite::FlatBufferModel> _model;
};

}  // namespace tflite_common_details

namespace tflite_adapter_details {

using tflite_common_details::ModelBuffer;

// One interpreter of a model with the output shapes of its current plan.
class ModelInterpreter {
 public:
  // input: channels × rows × cols floats in the runtime's order; output
  // receives the packed outputs of output_size.
  void compute(const Size& input_size, const float* input, const Size& output_size, float* output);
  void computeOutputShapes(std::vector<std::vector<int>>& shapes) const;

  std::vector<std::vector<int>> output_shapes;
  std::shared_ptr<ModelBuffer> buffer;
  std::unique_ptr<tflite::Interpreter> interpreter;
};

class TFLiteInterpretersCache : public ITFLiteInterpretersCache {
 public:
  ~TFLiteInterpretersCache() override = default;

  // The allocator's interpreter of `buffer`, built and cached on first use;
  // without an allocator a fresh one on every call.
  static std::shared_ptr<ModelInterpreter> getInterpreter(
      const std::shared_ptr<ModelBuffer>& buffer, LoadCNNParams params, FloatsAllocator* allocator);

  std::vector<std::pair<std::shared_ptr<ModelBuffer>, std::shared_ptr<ModelInterpreter>>> entries;
};

}  // namespace tflite_adapter_details

namespace adapters_utils {

// Packs the outputs into destination, which holds output_size.total()
// floats: one output as it is, two four-dimensional ones back to back, any
// other set as K counts followed by the outputs.
void CopyOutputsToBuffer(const std::vector<const float*>& outputs,
                         const std::vector<std::vector<int>>& shapes, Size output_size,
                         float* destination);

// The floats of the packed layout that CopyOutputsToBuffer fills for these
// shapes: the sum of the outputs, plus K counts unless K is 1 or both of two
// outputs have four dimensions.
uint64_t packedCount(const std::vector<std::vector<int>>& shapes);

}  // namespace adapters_utils

class AdapterTFLite : public Module {
 public:
  AdapterTFLite(::vud::utils::binaryio::bifstream& stream, LoadCNNParams params);
  ~AdapterTFLite() override;

  // The four check words as read (and verified).
  const uint32_t (&checkWords() const)[4] { return _check_words; }
  // The output shapes of the current input size, as the allocator's
  // interpreter (or a fresh one) has them.
  std::vector<std::vector<int>> outputShapes(FloatsAllocator* allocator) const;

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
  void resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                         FloatsAllocator* allocator) override;

 private:
  std::shared_ptr<std::mutex> _forward_lock;
  std::shared_ptr<tflite_common_details::ModelBuffer> _buffer;
  LoadCNNParams _params;
  std::vector<std::vector<int>> _output_shapes;
  bool _resized = false;
  uint32_t _check_words[4] = {0, 0, 0, 0};
};

}  // namespace vud::cnn
