/*
 * Runs an ONNX model held in memory through the ONNX Runtime C API. The constructor loads it and
 * records names, types and input shapes; infer wraps the caller's buffers as tensors of those
 * shapes, runs the model and packs the outputs into one block. adjust_batch_size only edits the
 * recorded shape, which the next infer picks up. Error statuses turn into exceptions in
 * OrtCheckStatus, and release gives back the API objects both after a failed constructor and in
 * the destructor.
 */
#include "vud/inference/onnxruntime_session.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "vud/utils/rassert.h"

namespace vud::inference {

using vud::data::context::v2::Context;

// Shared by the sessions of the whole process. Constructors take it exclusively and infer takes it
// shared, so runs go on side by side but none overlaps the creation of a session.
std::shared_mutex OnnxRuntimeInferenceSession::global_ort_creation_mutex;

namespace {

constexpr uint32_t kOrtStatusError = 0xa9c6bf42;

// A required setting: a missing key reads as an empty member, which gives
// the Context's own type-mismatch error.
template <typename T>
T requiredSetting(const Context& settings, const std::string& key) {
  if (const Context* member = settings.findMember(key)) return member->get<T>();
  return Context().get<T>();
}

// Releases a type info on every way out of a scope.
struct TypeInfoHolder {
  const OrtApi* api;
  OrtTypeInfo* info = nullptr;
  // The pointer is still null when fetching the type info failed.
  ~TypeInfoHolder() { api->ReleaseTypeInfo(info); }
};

}  // namespace

// Element types outside this list, such as strings or 16-bit floats, end the constructor, so a
// session that exists has only types listed here.
ElementDataType OnnxRuntimeInferenceSession::fromOnnxType(int onnxType) {
  switch (onnxType) {
    case ort::kFloat: return ElementDataType::FLOAT32;
    case ort::kUint8: return ElementDataType::UINT8;
    case ort::kInt8: return ElementDataType::INT8;
    case ort::kUint16: return ElementDataType::UINT16;
    case ort::kInt16: return ElementDataType::INT16;
    case ort::kInt32: return ElementDataType::INT32;
    case ort::kInt64: return ElementDataType::INT64;
    case ort::kBool: return ElementDataType::BOOL;
    case ort::kDouble: return ElementDataType::FLOAT64;
    case ort::kUint32: return ElementDataType::UINT32;
    case ort::kUint64: return ElementDataType::UINT64;
    default: throw std::runtime_error("unsupported ONNXTensorElementDataType");
  }
}

// Covers the same types as fromOnnxType. The 0 is therefore not met for a constructed session,
// whose types have all passed that function.
std::uint64_t OnnxRuntimeInferenceSession::onnxTypeSize(int onnxType) {
  switch (onnxType) {
    case ort::kFloat: case ort::kInt32: case ort::kUint32: return 4;
    case ort::kUint8: case ort::kInt8: case ort::kBool: return 1;
    case ort::kUint16: case ort::kInt16: return 2;
    case ort::kInt64: case ort::kDouble: case ort::kUint64: return 8;
    default: return 0;
  }
}

std::uint64_t OnnxRuntimeInferenceSession::getTypeSize(ElementDataType type) const {
  switch (type) {
    case ElementDataType::FLOAT32: case ElementDataType::INT32: case ElementDataType::UINT32:
      return 4;
    case ElementDataType::FLOAT64: case ElementDataType::INT64: case ElementDataType::UINT64:
      return 8;
    case ElementDataType::BOOL: case ElementDataType::INT8: case ElementDataType::UINT8:
      return 1;
    case ElementDataType::INT16: case ElementDataType::UINT16:
      return 2;
    default:
      throw std::runtime_error("unsupported ElementDataType");
  }
}

void OnnxRuntimeInferenceSession::OrtCheckStatus(OrtStatus* status) const {
  if (status == nullptr) return;
  // The text belongs to the status, so it is copied before the status is released.
  std::string message = api_->GetErrorMessage(status);
  api_->ReleaseStatus(status);
  throw vud::utils::rassert::Error(kOrtStatusError, message);
}

OnnxRuntimeInferenceSession::OnnxRuntimeInferenceSession(const Context& settings) {
  OnnxRuntimeAdapter* adapter = OnnxRuntimeAdapter::GetInstance(settings);
  api_ = adapter->GetApi();
  // api_ and lease_ are set before the try block because release, which its handler calls, uses
  // both.
  lease_ = std::make_unique<OnnxRuntimeAdapter::SessionLease>(adapter);
  // A constructor that throws does not get its destructor run, so the handler has to release what
  // was made so far.
  try {
    const bool trace = settings.get<bool>("enable_trace", false);
    const auto intraThreads = settings.get<std::int64_t>("intra_op_num_threads", 1);
    const auto executionMode = settings.get<std::int64_t>("execution_mode", 0);
    const auto interThreads = settings.get<std::int64_t>("inter_op_num_threads", 1);
    const char* model = requiredSetting<char*>(settings, "model_buffer");
    const auto modelSize = requiredSetting<std::uint64_t>(settings, "model_buffer_size");

    OrtCheckStatus(api_->CreateSessionOptions(&options_));
    OrtCheckStatus(api_->SetIntraOpNumThreads(options_, static_cast<int>(intraThreads)));
    // Mode 0 is sequential execution, where inter-op threads play no part; that setting is read
    // but has no effect then.
    if (executionMode != 0) {
      OrtCheckStatus(api_->SetSessionExecutionMode(options_, static_cast<int>(executionMode)));
      OrtCheckStatus(api_->SetInterOpNumThreads(options_, static_cast<int>(interThreads)));
    }
    if (trace) OrtCheckStatus(api_->EnableProfiling(options_, "profile"));
    OrtCheckStatus(api_->SetSessionGraphOptimizationLevel(options_, ort::kOptimizeAll));
    if (settings.get<bool>("enable_session_log", false)) {
      OrtCheckStatus(api_->SetSessionLogId(options_, "OnnxRuntime"));
      OrtCheckStatus(api_->SetSessionLogVerbosityLevel(options_, 0));
      OrtCheckStatus(api_->SetSessionLogSeverityLevel(options_, ort::kLogVerbose));
    }
    // Run options exist only with this setting. ONNX Runtime takes null run options as its
    // defaults.
    if (settings.get<bool>("enable_run_log", false)) {
      OrtCheckStatus(api_->CreateRunOptions(&runOptions_));
      OrtCheckStatus(api_->RunOptionsSetRunTag(runOptions_, "OnnxRuntime"));
      OrtCheckStatus(api_->RunOptionsSetRunLogSeverityLevel(runOptions_, ort::kLogVerbose));
      OrtCheckStatus(api_->RunOptionsSetRunLogVerbosityLevel(runOptions_, 0));
    }

    // Held to the end of the try block. On an exception it is unlocked before the handler calls
    // release.
    std::unique_lock<std::shared_mutex> creation(global_ort_creation_mutex);
    // The provider has to be added before the session is created, as the session takes its
    // providers from the options. If adding it fails the constructor throws; there is no fallback
    // to the CPU.
    if (requiredSetting<bool>(settings, "use_cuda")) {
      const auto device = settings.get<std::int64_t>("device_id", 0);
      OrtCheckStatus(adapter->SessionOptionsAppendExecutionProvider_CUDA(
          options_, static_cast<int>(device)));
    }
    // The names fetched below are allocated with this allocator and must go back to it, which
    // release does.
    OrtCheckStatus(api_->GetAllocatorWithDefaultOptions(&allocator_));
    OrtCheckStatus(
        api_->CreateSessionFromArray(adapter->GetEnv(), model, modelSize, options_, &session_));

    std::size_t inputCount = 0;
    std::size_t outputCount = 0;
    OrtCheckStatus(api_->SessionGetInputCount(session_, &inputCount));
    OrtCheckStatus(api_->SessionGetOutputCount(session_, &outputCount));

    // The tensor view of one input's or output's type, refusing values of
    // other kinds (sequences, maps), whose buffers we could not describe.
    auto tensorInfo = [this](TypeInfoHolder& type, const char* what, const char* name) {
      int kind = 0;
      OrtCheckStatus(api_->GetOnnxTypeFromTypeInfo(type.info, &kind));
      const OrtTensorTypeAndShapeInfo* info = nullptr;
      // The cast is tried for tensors only, so for other kinds info stays null and the error below
      // names the input or output.
      if (kind == ort::kValueTensor) OrtCheckStatus(api_->CastTypeInfoToTensorInfo(type.info, &info));
      if (info == nullptr) {
        throw std::runtime_error(std::string("OnnxRuntimeInferenceSession: ") + what + " '" +
                                 name + "' is not a tensor");
      }
      return info;
    };

    for (std::size_t i = 0; i < inputCount; ++i) {
      char* name = nullptr;
      OrtCheckStatus(api_->SessionGetInputName(session_, i, allocator_, &name));
      // Stored at once, so that release frees the name even if a later step of this pass throws.
      inputNames_.push_back(name);
      // The tensor info points into the type info, so the holder has to live until the dimensions
      // have been read.
      TypeInfoHolder type{api_};
      OrtCheckStatus(api_->SessionGetInputTypeInfo(session_, i, &type.info));
      const OrtTensorTypeAndShapeInfo* info = tensorInfo(type, "input", name);
      int onnxType = 0;
      OrtCheckStatus(api_->GetTensorElementType(info, &onnxType));
      inputOnnxTypes_.push_back(onnxType);
      inputTypes_.push_back(fromOnnxType(onnxType));
      std::size_t dims = 0;
      OrtCheckStatus(api_->GetDimensionsCount(info, &dims));
      Shape shape(dims);
      OrtCheckStatus(api_->GetDimensions(info, shape.data(), dims));
      // ONNX Runtime reports an open dimension as -1. Only an open batch makes "batch_size"
      // required: {-1, 3, 224, 224} with batch_size 2 becomes {2, 3, 224, 224}, while a fixed
      // batch ignores the setting.
      const bool dynamic = !shape.empty() && shape[0] == -1;
      dynamicBatch_.push_back(dynamic);
      if (dynamic) shape[0] = requiredSetting<std::int64_t>(settings, "batch_size");
      // An open second dimension is pinned to 1 for the life of the session: {-1, -1, 8} with
      // batch_size 4 becomes {4, 1, 8}, or 32 elements.
      if (shape.size() > 1 && shape[1] == -1) shape[1] = 1;
      // Any other open dimension would make the element count describe no
      // real buffer, and the runtime would read past the caller's memory.
      for (std::size_t d = 2; d < shape.size(); ++d) {
        if (shape[d] < 0) {
          throw std::runtime_error("OnnxRuntimeInferenceSession: input '" + std::string(name) +
                                   "' has an open dimension " + std::to_string(d) +
                                   "; only the first two may be open");
        }
      }
      // Kept in step with the shape at the same index, since infer sizes the input tensor from
      // this count and describes it with that shape.
      inputCounts_.push_back(elementCount(shape));
      inputShapes_.push_back(std::move(shape));
    }
    // Only names and types are read for outputs. Their shapes can depend on the run, so infer
    // takes them from the values it gets.
    for (std::size_t i = 0; i < outputCount; ++i) {
      char* name = nullptr;
      OrtCheckStatus(api_->SessionGetOutputName(session_, i, allocator_, &name));
      outputNames_.push_back(name);
      TypeInfoHolder type{api_};
      OrtCheckStatus(api_->SessionGetOutputTypeInfo(session_, i, &type.info));
      const OrtTensorTypeAndShapeInfo* info = tensorInfo(type, "output", name);
      int onnxType = 0;
      OrtCheckStatus(api_->GetTensorElementType(info, &onnxType));
      outputOnnxTypes_.push_back(onnxType);
      outputTypes_.push_back(fromOnnxType(onnxType));
    }
    // Describes the caller's input buffers to infer as host memory, also when the model runs on
    // CUDA.
    OrtCheckStatus(api_->CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault,
                                             &memoryInfo_));
  } catch (...) {
    release();
    throw;
  }
}

OnnxRuntimeInferenceSession::~OnnxRuntimeInferenceSession() { release(); }

// Works on a partly built session too, where some pointers are still null. Clearing the lists and
// pointers leaves a second call nothing to free twice, and the lease goes last, after the final
// call through api_.
void OnnxRuntimeInferenceSession::release() noexcept {
  // AllocatorFree returns a status of its own. It is released unread, because nothing may be
  // thrown from here.
  for (char* name : inputNames_) api_->ReleaseStatus(api_->AllocatorFree(allocator_, name));
  for (char* name : outputNames_) api_->ReleaseStatus(api_->AllocatorFree(allocator_, name));
  inputNames_.clear();
  outputNames_.clear();
  api_->ReleaseMemoryInfo(memoryInfo_);
  api_->ReleaseSession(session_);
  api_->ReleaseSessionOptions(options_);
  api_->ReleaseRunOptions(runOptions_);
  memoryInfo_ = nullptr;
  session_ = nullptr;
  options_ = nullptr;
  runOptions_ = nullptr;
  lease_.reset();
}

std::shared_ptr<unsigned char> OnnxRuntimeInferenceSession::infer(
    const std::vector<void*>& inputs) {
  // The loop below indexes the recorded shapes by the caller's inputs, so one input too many would
  // read past their end.
  if (inputs.size() != inputNames_.size()) {
    throw std::runtime_error("OnnxRuntimeInferenceSession: " + std::to_string(inputs.size()) +
                             " inputs given, the model has " +
                             std::to_string(inputNames_.size()));
  }
  // Values made here are released on every way out, the caller's buffers
  // are only viewed.
  struct Values {
    const OrtApi* api;
    std::vector<OrtValue*> items;
    ~Values() {
      for (OrtValue* v : items) api->ReleaseValue(v);
    }
  };
  Values in{api_, std::vector<OrtValue*>(inputs.size(), nullptr)};
  // A null output entry asks ONNX Runtime to allocate that output itself, which suits shapes that
  // are not known before the run.
  Values out{api_, std::vector<OrtValue*>(outputNames_.size(), nullptr)};
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const Shape& shape = inputShapes_[j];
    // Makes a view and copies nothing, so each buffer must hold the full byte count for the
    // current shape: {2, 3} of 32-bit floats needs 24 bytes.
    OrtCheckStatus(api_->CreateTensorWithDataAsOrtValue(
        memoryInfo_, inputs[j], onnxTypeSize(inputOnnxTypes_[j]) * inputCounts_[j], shape.data(),
        shape.size(), inputOnnxTypes_[j], &in.items[j]));
  }
  // Kept outside the block so that the lock is held for the run alone and is gone before the
  // status is checked and outputs are copied.
  OrtStatus* status = nullptr;
  {
    std::shared_lock<std::shared_mutex> running(global_ort_creation_mutex);
    status = api_->Run(session_, runOptions_, inputNames_.data(), in.items.data(),
                       in.items.size(), outputNames_.data(), outputNames_.size(),
                       out.items.data());
  }
  OrtCheckStatus(status);

  std::vector<Shape> shapes;
  std::vector<std::uint64_t> counts;
  std::uint64_t total = 0;
  // This first pass only measures, because the single block can be allocated only once the sizes
  // of all outputs are known.
  for (std::size_t k = 0; k < out.items.size(); ++k) {
    int isTensor = 0;
    OrtCheckStatus(api_->IsTensor(out.items[k], &isTensor));
    Shape shape;
    if (isTensor != 0) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      OrtCheckStatus(api_->GetTensorTypeAndShape(out.items[k], &info));
      std::size_t dims = 0;
      // The status is checked after the shape info has been released, since a throw before that
      // would leak it.
      OrtStatus* s = api_->GetDimensionsCount(info, &dims);
      if (s == nullptr) {
        shape.resize(dims);
        s = api_->GetDimensions(info, shape.data(), dims);
      }
      api_->ReleaseTensorTypeAndShapeInfo(info);
      OrtCheckStatus(s);
    }
    // A tensor without dimensions is a scalar and counts 1, so a value that is no tensor needs its
    // explicit 0 although its shape is empty as well.
    counts.push_back(isTensor != 0 ? elementCount(shape) : 0);
    // Outputs of {2, 3} 32-bit floats and {2} 64-bit integers add 24 and 16 bytes: the block has
    // 40, and the second output starts at 24.
    total += counts.back() * onnxTypeSize(outputOnnxTypes_[k]);
    shapes.push_back(std::move(shape));
  }
  auto buffer = allocateOutputBuffer(total);
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < out.items.size(); ++k) {
    const std::uint64_t bytes = counts[k] * onnxTypeSize(outputOnnxTypes_[k]);
    // An empty output takes no room, so the next one starts at the same offset.
    if (bytes == 0) continue;
    void* data = nullptr;
    OrtCheckStatus(api_->GetTensorMutableData(out.items[k], &data));
    // The data belongs to the output value, which is released when this method returns, hence the
    // copy.
    std::memcpy(buffer.get() + offset, data, bytes);
    offset += bytes;
  }
  // Stored only after every copy has succeeded, so a call that throws leaves the shapes of the
  // previous one in place.
  outputShapes_ = std::move(shapes);
  outputCounts_ = std::move(counts);
  return buffer;
}

bool OnnxRuntimeInferenceSession::adjust_batch_size(std::uint64_t index, std::int64_t batch) {
  // A fixed batch is refused even when the requested size equals the one it has.
  if (index >= inputShapes_.size() || !dynamicBatch_[index]) return false;
  Shape& shape = inputShapes_[index];
  if (shape[0] != batch) {
    shape[0] = batch;
    // Without this the next infer would describe the new shape with the old byte count. {2, 3, 8}
    // set to batch 5 goes from 48 to 120 elements, and the caller's next buffer has to match.
    inputCounts_[index] = elementCount(shape);
  }
  return true;
}

}  // namespace vud::inference
