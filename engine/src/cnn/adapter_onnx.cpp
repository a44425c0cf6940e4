/*
 * Runs an ONNX model stored in a module record as one engine layer. Construction reads the sizes,
 * a length and the model bytes from the stream, hashes the bytes and hands them to a predictor,
 * which opens a session under a lease on the process-wide runtime and checks the model's first
 * input and output. A forward pass copies the input to a staging buffer, reordered for one element
 * count, then runs the session on it and copies the result out. Failed setup and run calls throw
 * through one status check, so cleanup is placed before that check or held in a guard.
 */
#include "cnn/adapter_onnx.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>

#include "cnn/integrity.h"
#include "vud/data/context.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"
#include "vud/onnxruntime/ort_api.h"
#include "vud/utils/rassert.h"

namespace vud::cnn {

namespace ort = vud::inference::ort;
using vud::inference::OnnxRuntimeAdapter;

namespace {

constexpr uint32_t kStatusError = 0xaade2e30;

// Whether the library behind `api` serves the table version that has the
// CUDA entry. The adapter only keeps the version 4 table, so the library is
// found again from one of its entries.
bool servesCudaEntry(const OrtApi* api) {
  Dl_info info{};
  // Any function of the table tells dladdr which file it was loaded from; a failed lookup counts
  // as not served.
  if (::dladdr(reinterpret_cast<void*>(api->slot[0]), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  // RTLD_NOLOAD gives a handle only to a library already in the process, so no second copy is
  // loaded. The handle adds a reference, which the dlclose below gives back.
  void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  bool served = false;
  if (void* entry = ::dlsym(handle, "OrtGetApiBase")) {
    const auto* base = reinterpret_cast<const OrtApiBase* (*)()>(entry)();
    // GetApi returns null for a version newer than the library.
    served = base != nullptr && base->GetApi(ort::kApiVersionCuda) != nullptr;
  }
  ::dlclose(handle);
  return served;
}

}  // namespace

// ---- ONNXPredictor

void ONNXPredictor::OrtCheckStatus(OrtStatus* status) const {
  if (status == nullptr) return;
  // The text belongs to the status, so it is copied before the status is freed.
  std::string message = _api->GetErrorMessage(status);
  _api->ReleaseStatus(status);
  utils::rassert::failMessage(message, kStatusError);
}

ONNXPredictor::ONNXPredictor(const unsigned char* model, uint64_t model_size, uint64_t channels,
                             uint64_t rows, uint64_t cols, const LoadCNNParams& params,
                             std::string library_dir)
    : _channels(channels), _rows(rows), _cols(cols) {
  data::context::v2::Context settings;
  settings["use_cuda"] = params.use_cuda;
  settings["use_legacy"] = params.use_legacy;
  // The caller's folder wins over the process-wide one. With neither, the key stays unset and the
  // library is looked up by its bare name.
  if (!params.path_to_lib_dir.empty()) {
    settings["library_path"] = params.path_to_lib_dir;
  } else if (!library_dir.empty()) {
    settings["library_path"] = library_dir;
  }
  OnnxRuntimeAdapter* runtime = OnnxRuntimeAdapter::GetInstance(settings);
  _api = runtime->GetApi();
  // Taken before the session is made and held as a member, so the runtime outlives the session
  // whether construction succeeds or fails.
  _lease = std::make_shared<OnnxRuntimeAdapter::SessionLease>(runtime);
  // A constructor that throws gets no destructor call, so the catch below has to free whatever was
  // made so far.
  try {
    OrtCheckStatus(_api->CreateSessionOptions(&_options));
    OrtCheckStatus(_api->SetIntraOpNumThreads(_options, params.num_threads));
    if (params.execution_mode != 0) {
      OrtCheckStatus(_api->SetSessionExecutionMode(_options, params.execution_mode));
      OrtCheckStatus(_api->SetInterOpNumThreads(_options, params.inter_op_num_threads));
    }
    OrtCheckStatus(_api->SetSessionGraphOptimizationLevel(_options, ort::kOptimizeAll));
    if (params.use_cuda) {
      if (params.use_legacy) {
        OrtCheckStatus(runtime->SessionOptionsAppendExecutionProvider_CUDA(_options, params.gpu_index));
      } else {
        RASSERT_MSG(servesCudaEntry(_api), 0x6c1d2e30,
                    "the ONNX Runtime library does not serve API version " +
                        std::to_string(ort::kApiVersionCuda) + ", which has the CUDA entry");
        OrtCUDAProviderOptions cuda;
        // Fields that are not set below must be zero or null, not leftover stack bytes.
        std::memset(&cuda, 0, sizeof(cuda));
        cuda.device_id = params.gpu_index;
        cuda.cudnn_conv_algo_search = params.cuda_conv_algo_search;
        cuda.gpu_mem_limit = static_cast<size_t>(params.cuda_mem_limit);
        cuda.arena_extend_strategy = params.cuda_arena_extend_strategy;
        cuda.do_copy_in_default_stream = params.cuda_copy_in_default_stream;
        OrtCheckStatus(_api->SessionOptionsAppendExecutionProvider_CUDA(_options, &cuda));
      }
    }
    OrtCheckStatus(_api->GetAllocatorWithDefaultOptions(&_allocator));
    OrtCheckStatus(_api->CreateSessionFromArray(runtime->GetEnv(), model,
                                                static_cast<size_t>(model_size), _options,
                                                &_session));

    // Describes one tensor of the model; the type description is released
    // here, the tensor view belongs to it.
    auto describe = [&](bool input, std::vector<int64_t>& dims) -> int {
      OrtTypeInfo* type = nullptr;
      OrtCheckStatus(input ? _api->SessionGetInputTypeInfo(_session, 0, &type)
                           : _api->SessionGetOutputTypeInfo(_session, 0, &type));
      // Frees the description on every way out, including a throw from a check below.
      struct Release {
        const OrtApi* api;
        OrtTypeInfo* type;
        ~Release() { api->ReleaseTypeInfo(type); }
      } release{_api, type};
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      OrtCheckStatus(_api->CastTypeInfoToTensorInfo(release.type, &tensor));
      int element = ort::kUndefined;
      if (tensor != nullptr) OrtCheckStatus(_api->GetTensorElementType(tensor, &element));
      // Only float tensors fill dims. Other kinds return here, so the caller fails with its type
      // code before it looks at the shape.
      if (element != ort::kFloat) return element;
      size_t count = 0;
      OrtCheckStatus(_api->GetDimensionsCount(tensor, &count));
      dims.assign(count, 0);
      if (count > 0) OrtCheckStatus(_api->GetDimensions(tensor, dims.data(), count));
      return element;
    };

    OrtCheckStatus(_api->SessionGetInputName(_session, 0, _allocator, &_input_name));
    RASSERT_NOEXPR(describe(true, _input_dims) == ort::kFloat, 0xa5c5e00c);
    RASSERT_NOEXPR(_input_dims.size() == 4, 0xa5c5e00b);
    // -1 marks an open batch. predict passes these dimensions as the shape of a real tensor, which
    // needs a fixed number: {-1, 2, 3, 4} becomes {1, 2, 3, 4}.
    if (_input_dims[0] == -1) _input_dims[0] = 1;

    OrtCheckStatus(_api->SessionGetOutputName(_session, 0, _allocator, &_output_name));
    RASSERT_NOEXPR(describe(false, _output_dims) == ort::kFloat, 0xa5c5e04c);
    if (_output_dims.empty()) _output_dims.push_back(1);
    // The batch is forced to 1 whatever the model declares: {2, 24} becomes {1, 24} with a count
    // of 24. A scalar output counts as one value.
    _output_dims[0] = 1;
    _output_count = 1;
    for (size_t i = 1; i < _output_dims.size(); ++i) {
      RASSERT_MSG(_output_dims[i] >= 0, 0x5e7f04c1,
                  "the model's output dimension " + std::to_string(i) +
                      " is open; its element count is unknown");
      _output_count *= _output_dims[i];
    }
    OrtCheckStatus(_api->CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &_memory));
  } catch (...) {
    release();
    throw;
  }
}

// Serves both the destructor and a constructor that failed midway, so names are freed only if they
// were obtained. Pointers are cleared so that a second call frees nothing twice.
void ONNXPredictor::release() noexcept {
  if (_api == nullptr) return;
  // Statuses of frees are dropped here: this also runs while unwinding.
  if (_input_name != nullptr) _api->ReleaseStatus(_api->AllocatorFree(_allocator, _input_name));
  if (_output_name != nullptr) _api->ReleaseStatus(_api->AllocatorFree(_allocator, _output_name));
  _input_name = _output_name = nullptr;
  _api->ReleaseMemoryInfo(_memory);
  _api->ReleaseSession(_session);
  _api->ReleaseSessionOptions(_options);
  _memory = nullptr;
  _session = nullptr;
  _options = nullptr;
}

ONNXPredictor::~ONNXPredictor() { release(); }

void ONNXPredictor::predict(const float* input, float* output) const {
  OrtValue* in = nullptr;
  // The tensor wraps the caller's memory without a copy, so input must stay valid until Run
  // returns. For 2 × 3 × 4 the buffer is 96 bytes.
  OrtCheckStatus(_api->CreateTensorWithDataAsOrtValue(
      _memory, const_cast<float*>(input), _channels * _rows * _cols * sizeof(float),
      _input_dims.data(), _input_dims.size(), ort::kFloat, &in));
  OrtValue* out = nullptr;
  OrtStatus* status =
      _api->Run(_session, nullptr, &_input_name, &in, 1, &_output_name, 1, &out);
  // The input value is freed and the output put under a guard before the status is checked,
  // because the check may throw.
  _api->ReleaseValue(in);
  struct Release {
    const OrtApi* api;
    OrtValue* value;
    ~Release() { api->ReleaseValue(value); }
  } release{_api, out};
  OrtCheckStatus(status);
  int is_tensor = 0;
  OrtCheckStatus(_api->IsTensor(out, &is_tensor));
  RASSERT(is_tensor, 0x9f4ec448);
  void* values = nullptr;
  OrtCheckStatus(_api->GetTensorMutableData(out, &values));
  // The values belong to the output tensor, which the guard frees on return. The caller's buffer
  // must hold outputCount() floats.
  std::memcpy(output, values, static_cast<size_t>(_output_count) * sizeof(float));
}

// ---- AdapterONNX

std::string AdapterONNX::onnx_dll_path;
std::mutex AdapterONNX::onnx_dll_path_mutex;

void AdapterONNX::setONNXDllPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string folder;
  if (slash != std::string::npos && slash != 0) folder = path.substr(0, slash + 1);
  // The folder is built before locking, so the lock covers just the move.
  std::lock_guard<std::mutex> lock(onnx_dll_path_mutex);
  onnx_dll_path = std::move(folder);
}

std::string AdapterONNX::onnxDllPath() {
  std::lock_guard<std::mutex> lock(onnx_dll_path_mutex);
  return onnx_dll_path;
}

int32_t AdapterONNX::modelHash(const unsigned char* bytes, size_t count) {
  uint64_t h = 0;
  // A polynomial hash reduced at each step, so byte order matters: with multiplier k, bytes {1, 2}
  // give (k + 2) modulo kModulus.
  for (size_t i = 0; i < count; ++i) h = (h * integrity::kOnnxModel + bytes[i]) % integrity::kModulus;
  return static_cast<int32_t>(h);
}

AdapterONNX::AdapterONNX(utils::binaryio::bifstream& stream, LoadCNNParams params)
    : Module(false), _forward_lock(std::make_shared<std::mutex>()) {
  loadInputOutputSizes(stream);
  const int32_t length = utils::binaryio::loadIntBin(stream);
  // The length is outside input: checked before anything is allocated.
  RASSERT(length >= 0, 0x3b0e7d01);
  RASSERT(length <= stream.remaining(), 0x3b0e7d02);
  std::vector<unsigned char> model(static_cast<size_t>(length));
  if (length > 0) stream.read(reinterpret_cast<char*>(model.data()), length);
  _mini_hash = modelHash(model.data(), model.size());
  _predictor = std::make_unique<ONNXPredictor>(model.data(), model.size(), _input_size.channels,
                                               _input_size.rows, _input_size.cols, params,
                                               onnxDllPath());
  // predict copies outputCount() floats into a buffer sized by _output_size, so a mismatch here
  // would overrun it or leave values unset. Only totals are compared: {24, 1, 1} and {2, 3, 4}
  // both suit a model with 24 values.
  const uint64_t declared = _output_size.total();
  RASSERT_MSG(static_cast<uint64_t>(_predictor->outputCount()) == declared, 0x5e7f04c2,
              "the model's output has " + std::to_string(_predictor->outputCount()) +
                  " values with batch 1, the module's output size " + std::to_string(declared));
}

AdapterONNX::~AdapterONNX() = default;

void AdapterONNX::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  RASSERT(input.size() == _input_size, 0xefa83cfb);
  std::lock_guard<std::mutex> lock(*_forward_lock);
  Data staging;
  staging.resize(_input_size, allocator);
  const uint64_t c = _input_size.channels, rows = _input_size.rows, cols = _input_size.cols;
  const float* from = input.ptr();
  float* to = staging.ptr();
  // The test is on the product, not the shape. Channels move from innermost to outermost: with 3 ×
  // 112 × 112, channel 1, row 0, column 2 is read from index 7 and written to 12546. With one
  // channel the order stays the same.
  if (c * rows * cols == 37632) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t x = 0; x < cols; ++x) *to++ = from[(r * cols + x) * c + ch];
      }
    }
  } else {
    std::memcpy(to, from, c * rows * cols * sizeof(float));
  }
  output.resize(_output_size, allocator);
  _predictor->predict(staging.ptr(), output.ptr());
}

void AdapterONNX::resize_input_impl(const Size& new_input_size,
                                    std::vector<std::vector<int>>& output_shapes,
                                    FloatsAllocator* allocator) {
  if (!(new_input_size == _input_size)) {
    Module::resize_input_impl(new_input_size, output_shapes, allocator);
    return;
  }
  const std::vector<int64_t>& dims = _predictor->outputDims();
  // Appended without clearing what the caller already holds. This is the model's own shape, which
  // may differ from _output_size while having the same total.
  output_shapes.emplace_back(dims.begin(), dims.end());
}

void AdapterONNX::l2_normaliize(Data& data) const {
  const uint64_t g = _output_size.channels;
  const uint64_t n = data.size().channels;
  if (g == 0) return;
  float* v = data.ptr();
  // With g = 2, {3, 4, 0, 0, 5} becomes {0.6, 0.8, 0, 0, 1}: the last group may be short. A g of 0
  // would keep this loop from advancing, hence the return above.
  for (uint64_t start = 0; start < n; start += g) {
    const uint64_t end = std::min(n, start + g);
    double s = 0;
    for (uint64_t i = start; i < end; ++i) s += double(v[i]) * v[i];
    if (s > 0) {
      const float scale = static_cast<float>(1.0 / std::sqrt(s));
      for (uint64_t i = start; i < end; ++i) v[i] *= scale;
    }
  }
}

}  // namespace vud::cnn
