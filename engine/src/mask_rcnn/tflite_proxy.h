// One loaded TensorFlow Lite model of the region detector's stages, read and
// written as plain floats whether a tensor holds floats or quantised bytes,
// and the loader that fills it.
//
// A proxy belongs to one stage and is used by one thread at a time; writing
// inputs, running the interpreter and reading outputs form one sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tflite/interpreter.h"
#include "tflite/model.h"

namespace vud::processing::utils {

// Where a model comes from: the bytes when `buffer` is set (not copied: they
// must outlive the model and start 4-byte aligned), else the file at `path`.
struct BufferOrPath {
  const char* buffer = nullptr;
  uint64_t size = 0;
  std::string path;
};

using CustomOperators = std::vector<std::pair<std::string, const tflite::TfLiteRegistration*>>;

class TFLiteProxy {
 public:
  struct array_deleter {
    void operator()(const float* p) const { delete[] p; }
  };
  struct DequantizedTensor {
    std::shared_ptr<float> data;
    bool upToDate = false;
    size_t count = 0;  // floats in `data`
  };

  // Filled by loadTFLiteModel; destroyed interpreter first, model last.
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver> resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  // By tensor index: unnamed tensors and tensors sharing a name stay apart.
  std::map<int, DequantizedTensor> dequantized;
  std::map<std::string, const tflite::TfLiteTensor*> tensors;
  std::map<std::string, int> indices;

  // Indexes the interpreter's named tensors; of two with one name the later
  // index wins.
  void _parseStructure();

  // Writes a float32 input from as many floats as it holds, a uint8 one
  // quantised with its own scale and zero point. Unknown names and indices
  // and other types are refused before anything is written.
  void fillTensor(const std::string& name, const float* data);
  void fillTensor(int index, const float* data);

  // A float32 tensor's own data (valid until its tensors are allocated
  // again); a uint8 tensor dequantised into the one array the proxy keeps
  // for it, not dequantised again when `reuse` is set and no input was
  // written since. Refusals as for fillTensor.
  float* fetchTensor(const std::string& name, bool reuse);
  float* fetchTensor(int index, bool reuse);

 private:
  const tflite::TfLiteTensor* named(const std::string& name, int& index) const;
  const tflite::TfLiteTensor* tensorAt(int index) const;
  void _fillTensor(const tflite::TfLiteTensor* tensor, const float* data);
  float* _fetchTensor(const tflite::TfLiteTensor* tensor, int index, bool reuse);
  float* _dequantizeTensor(const tflite::TfLiteTensor* tensor, int index);
};

// A tensor's element count (its dimensions' product) and its shape as text,
// "[1, 7, 7, 256]".
size_t elementCount(const tflite::TfLiteTensor* tensor);
std::string shapeText(const tflite::TfLiteTensor* tensor);

// The proxy's tensor of that name; std::runtime_error "Missing tensor " +
// name + " in " + model when it has none.
const tflite::TfLiteTensor* requireTensor(const TFLiteProxy& proxy, const std::string& name,
                                          const std::string& model);

// Builds resolver (with `customs`, version 1 each), model and interpreter,
// and allocates the tensors. On failure the reasons are on standard error,
// all three owners are left empty and std::runtime_error is thrown with the
// reason. `unused` is kept for the callers that pass it; `verbose` writes
// progress to std::clog and the interpreter's state to standard output.
void loadTFLiteModel(const BufferOrPath& source, std::unique_ptr<tflite::Interpreter>& interpreter,
                     std::unique_ptr<tflite::FlatBufferModel>& model,
                     std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver>& resolver,
                     const CustomOperators& customs, int threads, bool unused, bool verbose);

}  // namespace vud::processing::utils
