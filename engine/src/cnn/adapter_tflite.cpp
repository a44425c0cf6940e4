/*
 * Loads a TensorFlow Lite model from a container stream, runs it and packs its outputs into one
 * float tensor. The adapter's constructor checks the bytes and hands them to a ModelBuffer, which
 * every interpreter built from them shares. A forward pass or a resize asks the interpreter cache
 * for the interpreter that belongs to the caller's allocator, building it if needed. The
 * interpreter then copies the input in, invokes the model and passes output pointers and shapes to
 * the packing code. A resize changes the interpreter's plan as well as the sizes and shapes the
 * adapter keeps, and forward passes check their input against that size.
 */
#include "cnn/adapter_tflite.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cnn/cpuflags.h"
#include "cnn/integrity.h"
#include "vud/utils/rassert.h"

namespace vud::cnn {

namespace bio = utils::binaryio;

namespace {

// A model longer than the stream holds, or a negative length, is refused
// before anything is allocated for it.
constexpr uint32_t kNegativeModelLength = 0x4e0f8c21;
constexpr uint32_t kModelBeyondStream = 0x19d7a36b;
// One three-dimensional output smaller than the module's output size: the
// copy would read past the interpreter's tensor.
constexpr uint32_t kOutputOverRead = 0x2f6b8d13;
// Counts and outputs that would not fit the module's output size.
constexpr uint32_t kOutputOverWrite = 0x71c3a5e9;

constexpr uint32_t kCheckWordCodes[4] = {0xe1526d2e, 0xbacf1016, 0x3ab64359, 0x8c529849};

// Gives the outputs in the model's own order. compute() fetches data pointers and shapes through
// separate calls of this function, and they pair up by index only because the order is the same
// each time. A model without outputs, or with one that isn't float32, is refused, which is what
// allows the later reads through data.f.
std::vector<const tflite::TfLiteTensor*> outputTensorList(const tflite::Interpreter& interpreter) {
  std::vector<const tflite::TfLiteTensor*> output_tensors;
  for (const int index : interpreter.outputs()) {
    RASSERT_NOEXPR(index >= 0 && static_cast<size_t>(index) < interpreter.tensors_size(),
                   0xd2964b7f);
    const tflite::TfLiteTensor* tensor = interpreter.tensor(index);
    RASSERT_NOEXPR(tensor != nullptr, 0xd2964b7f);
    RASSERT_NOEXPR(tensor->type == tflite::kTfLiteFloat32, 0x0687428b);
    output_tensors.push_back(tensor);
  }
  RASSERT(output_tensors.size(), 0x6cc003ed);
  return output_tensors;
}

// An empty shape counts as one element, and a zero dimension makes the whole count zero. For {1,
// 4, 5} the result is 20.
int64_t elementCount(const std::vector<int>& shape) {
  int64_t count = 1;
  for (const int dimension : shape) count *= dimension;
  return count;
}

}  // namespace

// ---- QuietErrorReporter, Verifier, ModelBuffer

namespace tflite_common_details {

// Formats in two passes: the first only measures, the second writes into a buffer of that length
// plus one for the terminating zero. Each pass needs its own va_copy, because vsnprintf uses up
// the argument list it is given. The mutex isn't held here; pushMessage takes it, and it can't be
// locked twice by one thread.
int QuietErrorReporter::Report(const char* format, va_list args) {
  va_list measuring;
  va_copy(measuring, args);
  const int n = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (n == 0) {
    pushMessage("0x0b284276");
  } else if (n < 0) {
    // Formatting itself failed: keep the format as it is.
    pushMessage(format);
  } else {
    std::vector<char> text(static_cast<size_t>(n) + 1, '\0');
    va_list writing;
    va_copy(writing, args);
    const int written = std::vsnprintf(text.data(), text.size(), format, writing);
    va_end(writing);
    RASSERT_NOEXPR(written == n, 0xa3780f9e);
    pushMessage(text.data());
  }
  return 0;
}

void QuietErrorReporter::pushMessage(const char* text) {
  const std::lock_guard<std::mutex> lock(_mutex);
  if (!_messages.empty()) _messages += " : ";
  _messages += text;
}

// Taking the messages also empties the store, so the text attached to one failure doesn't turn up
// again in the next.
std::string QuietErrorReporter::popMessages() {
  const std::lock_guard<std::mutex> lock(_mutex);
  std::string messages;
  messages.swap(_messages);
  return messages;
}

// The resolver knows the built-in operators only, so a model that needs a custom one fails here,
// before any interpreter is built. getInterpreter() uses the same kind of resolver and so finds
// the same operators.
bool Verifier::Verify(const char* data, int length, tflite::ErrorReporter* reporter) {
  const tflite::ops::builtin::BuiltinOpResolver resolver;
  return tflite::Verify(data, static_cast<size_t>(length), resolver, reporter);
}

// The flatbuffer model points into _bytes instead of copying them, so the vector must not change
// or move afterwards; that is why the class can't be copied. _model is declared last and is
// therefore destroyed first, while the bytes and the reporter it refers to still exist.
ModelBuffer::ModelBuffer(std::vector<char> bytes) : _bytes(std::move(bytes)) {
  _model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(_bytes.data(), _bytes.size(),
                                                             &_verifier, &_reporter);
  RASSERT_MSG(_model != nullptr, 0x7ba441d8, popErrorMessages());
}

}  // namespace tflite_common_details

// ---- ModelInterpreter and the cache

namespace tflite_adapter_details {

// Appends to shapes without clearing it, so the caller must pass an empty vector; leftover entries
// make the size check at the end fail.
void ModelInterpreter::computeOutputShapes(std::vector<std::vector<int>>& shapes) const {
  const std::vector<const tflite::TfLiteTensor*> output_tensors = outputTensorList(*interpreter);
  std::vector<std::vector<int>>& output_shapes = shapes;
  for (const tflite::TfLiteTensor* tensor : output_tensors) {
    output_shapes.emplace_back(tensor->dims->data, tensor->dims->data + tensor->dims->size);
  }
  RASSERT(output_shapes.size() == output_tensors.size(), 0x3986611e);
}

// Copies input in, runs the model and packs the outputs. The amount copied comes from input_size,
// not from the tensor, so the checks on type and dimensions have to come before the memcpy. The
// caller must keep other threads off this interpreter meanwhile, since input and outputs live in
// its tensors.
void ModelInterpreter::compute(const Size& input_size, const float* input, const Size& output_size,
                               float* output) {
  const std::vector<int>& inputs = interpreter->inputs();
  RASSERT_NOEXPR(inputs.size() == 1, 0x58d94b86);
  const int index = inputs.front();
  RASSERT_NOEXPR(index >= 0 && static_cast<size_t>(index) < interpreter->tensors_size(),
                 0x90290467);
  tflite::TfLiteTensor* tensor = interpreter->tensor(index);
  RASSERT_NOEXPR(tensor != nullptr, 0x90290467);
  RASSERT_NOEXPR(tensor->type == tflite::kTfLiteFloat32, 0x632bf246);
  RASSERT_NOEXPR(tensor->dims->size == 4, 0xffd9475e);
  const int* dims = tensor->dims->data;
  // The sign is tested before the cast, because a negative dimension would turn into a huge
  // unsigned number.
  auto matches = [](int dimension, uint64_t extent) {
    return dimension >= 0 && static_cast<uint64_t>(dimension) == extent;
  };
  RASSERT_MSG(dims[0] == 1, 0xbb2fa65d, "Need 1 channels. Get " + std::to_string(dims[0]));
  RASSERT_MSG(matches(dims[1], input_size.rows), 0x8f8a13dd,
              "Need " + std::to_string(input_size.rows) + " rows. Get " + std::to_string(dims[1]));
  RASSERT_MSG(matches(dims[2], input_size.cols), 0xe3bdc300,
              "Need " + std::to_string(input_size.cols) + " cols. Get " + std::to_string(dims[2]));
  RASSERT_MSG(
      matches(dims[3], input_size.channels), 0x1ef34bd5,
      "Need " + std::to_string(input_size.channels) + " channels. Get " + std::to_string(dims[3]));
  std::memcpy(tensor->data.f, input, input_size.total() * sizeof(float));
  RASSERT_MSG(interpreter->Invoke() == tflite::kTfLiteOk, 0xa264a771, buffer->popErrorMessages());

  // Pointers and shapes are read after Invoke, since an output of dynamic size gets its memory and
  // dimensions only during the run.
  const std::vector<const tflite::TfLiteTensor*> output_tensors = outputTensorList(*interpreter);
  std::vector<const float*> data;
  data.reserve(output_tensors.size());
  for (const tflite::TfLiteTensor* t : output_tensors) data.push_back(t->data.f);
  std::vector<std::vector<int>> shapes;
  computeOutputShapes(shapes);
  adapters_utils::CopyOutputsToBuffer(data, shapes, output_size, output);
}

// Every step that can fail comes before the new entry is stored, so the cache holds only
// interpreters that are built, allocated and have their shapes.
std::shared_ptr<ModelInterpreter> TFLiteInterpretersCache::getInterpreter(
    const std::shared_ptr<ModelBuffer>& buffer, LoadCNNParams params, FloatsAllocator* allocator) {
  std::shared_ptr<TFLiteInterpretersCache> cache;
  if (allocator != nullptr) {
    std::shared_ptr<ITFLiteInterpretersCache>& slot = allocator->tflite_cache();
    if (!slot) slot = std::make_shared<TFLiteInterpretersCache>();
    cache = std::dynamic_pointer_cast<TFLiteInterpretersCache>(slot);
    RASSERT_NOEXPR(cache != nullptr, 0x8dc5a149);
    for (const auto& entry : cache->entries) {
      // Buffers are compared by address, not by content, so two adapters loaded from equal models
      // get separate interpreters. The entry owns its buffer, which keeps that address from being
      // reused while the entry exists.
      if (entry.first == buffer) return entry.second;
    }
  }
  RASSERT_NOEXPR(buffer != nullptr, 0xadf31f2c);
  auto model_interpreter = std::make_shared<ModelInterpreter>();
  model_interpreter->buffer = buffer;
  const tflite::ops::builtin::BuiltinOpResolver resolver;
  const bool built = tflite::InterpreterBuilder(buffer->getModel(), resolver)(
                         &model_interpreter->interpreter, params.num_threads) == tflite::kTfLiteOk;
  RASSERT_MSG(built && model_interpreter->interpreter != nullptr, 0x3b4105aa,
              buffer->popErrorMessages());
  // Tensors must be allocated before the model can be invoked, and the output shapes read below
  // come from this plan.
  RASSERT_MSG(model_interpreter->interpreter->AllocateTensors() == tflite::kTfLiteOk, 0x9797ced3,
              buffer->popErrorMessages());
  model_interpreter->computeOutputShapes(model_interpreter->output_shapes);
  if (cache) cache->entries.emplace_back(buffer, model_interpreter);
  return model_interpreter;
}

}  // namespace tflite_adapter_details

// ---- Packing

namespace adapters_utils {

// Shapes {1, 10} and {1, 4, 5} need 10 + 20 floats and 2 counts, 32 in all; {1, 1, 1, 8} with {1,
// 1, 1, 4} needs just 12.
uint64_t packedCount(const std::vector<std::vector<int>>& shapes) {
  uint64_t sum = 0;
  for (const auto& shape : shapes) sum += static_cast<uint64_t>(elementCount(shape));
  const bool two_four = shapes.size() == 2 && shapes[0].size() == 4 && shapes[1].size() == 4;
  if (shapes.size() == 1 || two_four) return sum;
  return sum + shapes.size();
}

// Picks one of three layouts from the number and rank of the outputs. Each branch checks its sizes
// against output_size before its first copy, because memcpy itself has no bounds.
void CopyOutputsToBuffer(const std::vector<const float*>& outputs,
                         const std::vector<std::vector<int>>& shapes, Size output_size,
                         float* destination) {
  for (const auto& shape : shapes) {
    RASSERT_MSG(!shape.empty() && shape[0] == 1, 0x5de9a5b1, "Batch dimension must be 1");
  }
  const uint64_t c = output_size.channels;
  const uint64_t r = output_size.rows;
  const uint64_t w = output_size.cols;
  const size_t k = outputs.size();
  if (k == 1) {
    const std::vector<int>& shape = shapes.at(0);
    switch (shape.size()) {
      case 2:
        RASSERT_NOEXPR(r == 1, 0x37d4a514);
        RASSERT_NOEXPR(w == 1, 0x3e54408a);
        RASSERT_NOEXPR(static_cast<uint64_t>(shape[1]) == c * r, 0xcf724696);
        break;
      // The last dimension must be 6, but the total only has to cover the module's size: {1, 4420,
      // 6} holds 26520 floats, and a smaller module size takes just the leading ones.
      case 3:
        RASSERT_NOEXPR(shape[2] == 6, 0x8f771228);
        RASSERT_NOEXPR(c * r * w <= static_cast<uint64_t>(elementCount(shape)), kOutputOverRead);
        break;
      // The tensor is rows, columns, channels after the batch, while Size lists channels first,
      // hence the crossed indices.
      case 4:
        RASSERT_NOEXPR(static_cast<uint64_t>(shape[1]) == r, 0x0594279e);
        RASSERT_NOEXPR(static_cast<uint64_t>(shape[2]) == w, 0xc7b58ddd);
        RASSERT_NOEXPR(static_cast<uint64_t>(shape[3]) == c, 0x3cfe46f4);
        break;
      default:
        RASSERT_NOEXPR(false, 0x6bb870cb);
    }
    std::memcpy(destination, outputs[0], c * r * w * sizeof(float));
    return;
  }
  // Two four-dimensional outputs either meet the check below or are refused; they never fall
  // through to the layout with counts. With channel counts 8 and 4 the second output starts at
  // float 8, and the module's size must be exactly 12.
  if (k == 2 && shapes.at(0).size() == 4 && shapes.at(1).size() == 4) {
    const std::vector<int>& a = shapes[0];
    const std::vector<int>& b = shapes[1];
    RASSERT_NOEXPR(a[1] == 1 && a[2] == 1 && b[1] == 1 && b[2] == 1 &&
                       c * r * w == static_cast<uint64_t>(a[3]) + static_cast<uint64_t>(b[3]),
                   0x3db4df1a);
    std::memcpy(destination, outputs[0], static_cast<size_t>(a[3]) * sizeof(float));
    std::memcpy(destination + a[3], outputs[1], static_cast<size_t>(b[3]) * sizeof(float));
    return;
  }
  RASSERT_NOEXPR(packedCount(shapes) <= c * r * w, kOutputOverWrite);
  // The first k floats are the counts, so data starts right after them. Outputs of 10 and 20
  // values give 10 and 20 at indices 0 and 1, the first output at 2 to 11 and the second at 12 to
  // 31. If the module's size is larger, the floats after that stay untouched.
  uint64_t position = k;
  for (size_t i = 0; i < k; ++i) {
    const auto n = static_cast<uint64_t>(elementCount(shapes.at(i)));
    destination[i] = static_cast<float>(n);
    std::memcpy(destination + position, outputs[i], n * sizeof(float));
    position += n;
  }
}

}  // namespace adapters_utils

// ---- AdapterTFLite

using tflite_adapter_details::TFLiteInterpretersCache;

// The stream is read strictly in order: sizes, model length, model bytes, four check words. The
// words are recomputed from the bytes and must match before the model is parsed at all.
AdapterTFLite::AdapterTFLite(bio::bifstream& stream, LoadCNNParams params)
    : Module(false), _forward_lock(std::make_shared<std::mutex>()), _params(std::move(params)) {
  cpuflags::check4TFLite();
  loadInputOutputSizes(stream);
  const int length = bio::loadIntBin(stream);
  RASSERT_MSG(length >= 0, kNegativeModelLength,
              "the embedded model's length is negative: " + std::to_string(length));
  RASSERT_MSG(
      length <= stream.remaining(), kModelBeyondStream,
      "the embedded model's " + std::to_string(length) + " bytes run past the end of the stream");
  std::vector<char> bytes(static_cast<size_t>(length), '\0');
  stream.read(bytes.data(), length);
  uint32_t expected[4];
  integrity::tfliteCheckWords(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              expected);
  for (int k = 0; k < 4; ++k) {
    _check_words[k] = static_cast<uint32_t>(bio::loadIntBin(stream));
    RASSERT_NOEXPR(_check_words[k] == expected[k], kCheckWordCodes[k]);
  }
  // The hash folds in all four words by exclusive or, so it depends on the model's bytes through
  // them. The casts do the work on unsigned values.
  for (const uint32_t word : _check_words) {
    _mini_hash = static_cast<int32_t>(static_cast<uint32_t>(_mini_hash) ^ word);
  }
  // The bytes are moved away here, so anything that needs them, like the check words above, has to
  // run earlier.
  _buffer = std::make_shared<tflite_common_details::ModelBuffer>(std::move(bytes));
}

AdapterTFLite::~AdapterTFLite() = default;

// After a resize the stored shapes are returned and the allocator isn't used. Before one, this
// call may build a whole interpreter, and with a null allocator it does so every time.
std::vector<std::vector<int>> AdapterTFLite::outputShapes(FloatsAllocator* allocator) const {
  if (_resized) return _output_shapes;
  return TFLiteInterpretersCache::getInterpreter(_buffer, _params, allocator)->output_shapes;
}

void AdapterTFLite::forward_impl(const Data& input, Data& output,
                                 FloatsAllocator* allocator) const {
  RASSERT_NOEXPR(input.size() == input_size(), 0x80c65631);
  const auto interpreter = TFLiteInterpretersCache::getInterpreter(_buffer, _params, allocator);
  RASSERT_NOEXPR(interpreter != nullptr, 0x0bebf454);
  output.resize(output_size(), allocator);
  // One lock per adapter covers the input copy, the run and the packing. Without it, two threads
  // sharing an allocator would overwrite each other's input in the same interpreter. Calls with
  // different allocators also wait for each other here.
  const std::lock_guard<std::mutex> lock(*_forward_lock);
  interpreter->compute(input_size(), input.ptr(), output_size(), output.ptr());
}

// For an unchanged size the known shapes are handed back and the interpreter's plan stays as it
// is. Otherwise the interpreter is resized and planned again, and the adapter's own fields change
// only after both steps succeed.
void AdapterTFLite::resize_input_impl(const Size& new_input_size,
                                      std::vector<std::vector<int>>& output_shapes,
                                      FloatsAllocator* allocator) {
  const auto model_interpreter =
      TFLiteInterpretersCache::getInterpreter(_buffer, _params, allocator);
  if (new_input_size == input_size()) {
    output_shapes = _resized ? _output_shapes : model_interpreter->output_shapes;
  } else {
    tflite::Interpreter& interpreter = *model_interpreter->interpreter;
    RASSERT_NOEXPR(interpreter.inputs().size() == 1, 0x6ae56a37);
    // The extents are narrowed to int just below, so larger values are refused here instead of
    // wrapping.
    RASSERT_MSG(new_input_size.rows <= INT32_MAX && new_input_size.cols <= INT32_MAX &&
                    new_input_size.channels <= INT32_MAX,
                0x7d914cfb, "the new input size does not fit the model's dimensions");
    // Batch 1 comes first and channels go last: a size of 3 channels, 240 rows and 320 columns
    // becomes {1, 240, 320, 3}, the order that compute() checks.
    const std::vector<int> dims = {1, static_cast<int>(new_input_size.rows),
                                   static_cast<int>(new_input_size.cols),
                                   static_cast<int>(new_input_size.channels)};
    RASSERT_MSG(
        interpreter.ResizeInputTensor(interpreter.inputs().front(), dims) == tflite::kTfLiteOk,
        0x7d914cfb, _buffer->popErrorMessages());
    // Resizing an input makes the old tensor plan invalid; the new output shapes exist only after
    // this allocation.
    RASSERT_MSG(interpreter.AllocateTensors() == tflite::kTfLiteOk, 0x8ae9aa86,
                _buffer->popErrorMessages());
    output_shapes.clear();
    model_interpreter->computeOutputShapes(output_shapes);
    model_interpreter->output_shapes = output_shapes;
    _output_shapes = output_shapes;
    _resized = true;
    _input_size = new_input_size;
  }
  uint64_t sum = 0;
  for (const auto& shape : output_shapes) sum += static_cast<uint64_t>(elementCount(shape));
  _output_size = Size{sum + output_shapes.size(), 1, 1};
}

}  // namespace vud::cnn
