/*
 * Loads a TensorFlow Lite model and lets callers exchange plain floats with its tensors. The
 * loader builds resolver, model and interpreter in turn, while a reporter gathers the messages of
 * its thread for the text of an allocation failure. After a load _parseStructure must run before
 * tensors can be reached by name; access by index needs only the interpreter. Both routes end in
 * one private method for filling and one for fetching, which choose by storage type. Filling marks
 * the dequantised copies stale, so callers fill, run the interpreter, then fetch.
 */
#include "mask_rcnn/tflite_proxy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "mask_rcnn/ops.h"

namespace vud::processing::utils {

namespace {

// Messages of the load running on this thread; null outside a load.
thread_local std::string* collected = nullptr;

// Writes every message to standard error as the default reporter does, and
// keeps those of a load for its failure text. Shared by every model and
// never freed, since models and interpreters keep it.
class LoadReporter : public tflite::ErrorReporter {
 public:
  using tflite::ErrorReporter::Report;
  int Report(const char* format, va_list args) override {
    if (collected != nullptr) {
      // A va_list can be walked only once. Measuring and writing each take a copy, which leaves
      // `args` unread for the default reporter at the end.
      va_list measure;
      va_copy(measure, args);
      const int length = std::vsnprintf(nullptr, 0, format, measure);
      va_end(measure);
      // A negative length means the format failed and zero means there is no text; neither is
      // collected, but both still go to the default reporter.
      if (length > 0) {
        // The extra byte takes the terminator that vsnprintf writes, and pop_back removes it
        // again.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        text.pop_back();
        if (!collected->empty()) *collected += " : ";
        *collected += text;
      }
    }
    return tflite::DefaultErrorReporter()->Report(format, args);
  }

  static LoadReporter* instance() {
    static LoadReporter* reporter = new LoadReporter;
    return reporter;
  }
};

// Directs this thread's messages into a string for the length of a scope. Restoring the previous
// target lets scopes nest and also works when the load throws. The string must outlive the object,
// and copying is barred because a second destructor would restore the target again.
class Collecting {
 public:
  explicit Collecting(std::string& into) : previous_(collected) { collected = &into; }
  ~Collecting() { collected = previous_; }
  Collecting(const Collecting&) = delete;
  Collecting& operator=(const Collecting&) = delete;

 private:
  std::string* previous_;
};

}  // namespace

void loadTFLiteModel(const BufferOrPath& source, std::unique_ptr<tflite::Interpreter>& interpreter,
                     std::unique_ptr<tflite::FlatBufferModel>& model,
                     std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver>& resolver,
                     const CustomOperators& customs, int threads, bool /*unused*/, bool verbose) {
  // An earlier interpreter uses the model and resolver replaced here.
  interpreter.reset();
  // Always throws, so nothing after a call to it runs. The interpreter goes first because it uses
  // the other two.
  auto fail = [&](const std::string& text) {
    interpreter.reset();
    model.reset();
    resolver.reset();
    throw std::runtime_error(text);
  };
  // For failures whose final text the reporter has not printed. The allocation failure uses plain
  // `fail`, as its messages are already on standard error.
  auto failWithLine = [&](const std::string& text) {
    std::cerr << text << std::endl;
    fail(text);
  };

  resolver = std::make_unique<tflite::ops::builtin::BuiltinOpResolver>();
  // Custom operators must be in the resolver before the interpreter is built, since the builder
  // looks up each operator there.
  for (const auto& [name, registration] : customs)
    resolver->AddCustom(name.c_str(), registration, 1, 1);

  std::string messages;
  // Declared after `messages` and so destroyed before it, which means the thread's pointer never
  // refers to a dead string.
  const Collecting collecting(messages);
  if (verbose) std::clog << "Loading model...";
  model =
      source.buffer != nullptr
          ? tflite::FlatBufferModel::BuildFromBuffer(
                source.buffer, static_cast<size_t>(source.size), LoadReporter::instance())
          : tflite::FlatBufferModel::BuildFromFile(source.path.c_str(), LoadReporter::instance());
  if (verbose) std::clog << "finished" << std::endl;
  if (!model) failWithLine("Failed to mmap model " + source.path);

  if (verbose)
    std::clog << "Resolve operations..."
              << "model is nullptr? " << static_cast<const void*>(model.get()) << "..."
              << "resolver is nullptr? " << static_cast<const void*>(resolver.get()) << "...";
  // The returned status is not kept; a failed build shows as a null interpreter on the next line.
  tflite::InterpreterBuilder(*model, *resolver)(&interpreter);
  if (!interpreter) failWithLine("Failed to construct interpreter");
  if (verbose) std::clog << "finished" << std::endl;

  interpreter->SetNumThreads(threads);
  if (interpreter->AllocateTensors() != tflite::kTfLiteOk)
    fail("Failed to allocate tensors: " + messages);

  if (verbose) {
    std::cout << "=== Pre-invoke Interpreter State ===" << std::endl;
    tflite::PrintInterpreterState(interpreter.get());
    std::fflush(stdout);
  }
}

// A negative dimension counts as 0, since converting it to size_t would give a huge number. A
// tensor without dimensions has one element.
size_t elementCount(const tflite::TfLiteTensor* tensor) {
  size_t count = 1;
  for (int i = 0; i < tensor->dims->size; ++i)
    count *= static_cast<size_t>(std::max(tensor->dims->data[i], 0));
  return count;
}

std::string shapeText(const tflite::TfLiteTensor* tensor) {
  std::string text = "[";
  for (int i = 0; i < tensor->dims->size; ++i)
    text += (i ? ", " : "") + std::to_string(tensor->dims->data[i]);
  return text + "]";
}

// Searches the map that _parseStructure fills, so a proxy that has not been parsed since its load
// has nothing to find.
const tflite::TfLiteTensor* requireTensor(const TFLiteProxy& proxy, const std::string& name,
                                          const std::string& model) {
  const auto found = proxy.tensors.find(name);
  if (found == proxy.tensors.end())
    throw std::runtime_error("Missing tensor " + name + " in " + model);
  return found->second;
}

// Call it again after every load: the stored pointers belong to the interpreter and dangle once it
// is replaced. Without an interpreter both maps end up empty.
void TFLiteProxy::_parseStructure() {
  indices.clear();
  tensors.clear();
  if (!interpreter) return;
  for (size_t i = 0; i < interpreter->tensors_size(); ++i) {
    const tflite::TfLiteTensor* tensor = interpreter->tensor(static_cast<int>(i));
    if (tensor->name == nullptr || *tensor->name == '\0') continue;
    indices[tensor->name] = static_cast<int>(i);
    tensors[tensor->name] = tensor;
  }
}

const tflite::TfLiteTensor* TFLiteProxy::named(const std::string& name, int& index) const {
  const auto found = indices.find(name);
  if (found == indices.end()) throw std::runtime_error("Unknown tensor name " + name);
  index = found->second;
  // _parseStructure gives both maps the same keys, so a name found in `indices` is also present
  // here.
  return tensors.at(name);
}

const tflite::TfLiteTensor* TFLiteProxy::tensorAt(int index) const {
  // One null test covers both a proxy without an interpreter and an index outside its tensors.
  const tflite::TfLiteTensor* tensor = interpreter ? interpreter->tensor(index) : nullptr;
  if (tensor == nullptr)
    throw std::runtime_error("Tensor index " + std::to_string(index) + " out of range");
  return tensor;
}

void TFLiteProxy::fillTensor(const std::string& name, const float* data) {
  int index;
  _fillTensor(named(name, index), data);
}

void TFLiteProxy::fillTensor(int index, const float* data) { _fillTensor(tensorAt(index), data); }

float* TFLiteProxy::fetchTensor(const std::string& name, bool reuse) {
  int index;
  const tflite::TfLiteTensor* tensor = named(name, index);
  return _fetchTensor(tensor, index, reuse);
}

float* TFLiteProxy::fetchTensor(int index, bool reuse) {
  return _fetchTensor(tensorAt(index), index, reuse);
}

// `data` must hold as many floats as the tensor has elements. For uint8 an element is one byte, so
// `bytes` is also the number of floats read. The refusal of other types throws before the copies
// are marked stale, so they stay current.
void TFLiteProxy::_fillTensor(const tflite::TfLiteTensor* tensor, const float* data) {
  switch (tensor->type) {
    case tflite::kTfLiteFloat32:
      std::memcpy(tensor->data.raw, data, tensor->bytes);
      break;
    case tflite::kTfLiteUInt8:
      ops::quantize(tensor->data.uint8, data, static_cast<double>(tensor->params.scale),
                    tensor->params.zero_point, tensor->bytes);
      break;
    default:
      throw std::runtime_error("Invalid tensor dtype in fillTensor. Neither float32 or uint8");
  }
  // The next run changes the outputs.
  for (auto& entry : dequantized) entry.second.upToDate = false;
}

float* TFLiteProxy::_fetchTensor(const tflite::TfLiteTensor* tensor, int index, bool reuse) {
  switch (tensor->type) {
    case tflite::kTfLiteFloat32:
      return tensor->data.f;
    case tflite::kTfLiteUInt8: {
      const auto found = dequantized.find(index);
      // `reuse` matters only for uint8, as float tensors are returned in place. The flag follows
      // fills made through the proxy; bytes changed directly in the tensor go unnoticed.
      if (reuse && found != dequantized.end() && found->second.upToDate)
        return found->second.data.get();
      return _dequantizeTensor(tensor, index);
    }
    default:
      throw std::runtime_error("Not supported tensor dtype(not uint8 or float32). Tensor name is " +
                               std::string(tensor->name != nullptr ? tensor->name : ""));
  }
}

float* TFLiteProxy::_dequantizeTensor(const tflite::TfLiteTensor* tensor, int index) {
  DequantizedTensor& entry = dequantized[index];
  // The array is replaced only when it is too small, so a pointer returned earlier stays valid
  // while the tensor keeps its size, though its contents are overwritten.
  if (entry.count < tensor->bytes) {
    // Memory from new[] needs delete[], which the default deleter of shared_ptr<float> would not
    // use.
    entry.data = std::shared_ptr<float>(new float[tensor->bytes], array_deleter());
    entry.count = tensor->bytes;
  }
  ops::dequantize(tensor->data.uint8, entry.data.get(), tensor->params.scale,
                  tensor->params.zero_point, tensor->bytes);
  entry.upToDate = true;
  return entry.data.get();
}

}  // namespace vud::processing::utils
