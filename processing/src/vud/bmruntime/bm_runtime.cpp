#include "vud/bmruntime/bm_runtime.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vud/bmruntime/bm_control.h"
#include "vud/bmruntime/model_file.h"
#include "vud/data/context.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace vud::bmruntime {

namespace {

std::atomic<DeviceMode> gDeviceMode{DeviceMode::kPcie};
constexpr std::size_t kCallKinds = 7;
// Per kind of call: calls still to pass, then calls to fail.
struct FailurePlan {
  int passing = 0;
  int failing = 0;
};
std::mutex gFailureMutex;
std::array<FailurePlan, kCallKinds> gFailures{};

// Whether a call of that kind is to fail now (and counts it).
bool failing(Call call) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  FailurePlan& plan = gFailures[static_cast<std::size_t>(call)];
  if (plan.failing == 0) return false;
  if (plan.passing > 0) {
    --plan.passing;
    return false;
  }
  --plan.failing;
  return true;
}

int onnxTypeOf(bm_data_type_t type) {
  switch (type) {
    case BM_FLOAT32: return vud::inference::ort::kFloat;
    case BM_FLOAT16: return vud::inference::ort::kFloat16;
    case BM_INT8: return vud::inference::ort::kInt8;
    case BM_UINT8: return vud::inference::ort::kUint8;
    case BM_INT16: return vud::inference::ort::kInt16;
    case BM_UINT16: return vud::inference::ort::kUint16;
    case BM_INT32: return vud::inference::ort::kInt32;
    case BM_UINT32: return vud::inference::ort::kUint32;
    case BM_BFLOAT16: return vud::inference::ort::kBfloat16;
    default: return vud::inference::ort::kUndefined;
  }
}

bm_shape_t toShape(const std::vector<int>& dims) {
  bm_shape_t shape{};
  shape.num_dims = static_cast<int>(dims.size());
  for (std::size_t i = 0; i < dims.size() && i < BM_MAX_DIMS_NUM; ++i) {
    shape.dims[i] = dims[i];
  }
  return shape;
}

bool sameShape(const bm_shape_t& a, const bm_shape_t& b) {
  if (a.num_dims != b.num_dims) return false;
  for (int i = 0; i < a.num_dims; ++i) {
    if (a.dims[i] != b.dims[i]) return false;
  }
  return true;
}

}  // namespace

void setDeviceMode(DeviceMode mode) { gDeviceMode.store(mode); }

void failNext(Call call, int count, int after) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  gFailures[static_cast<std::size_t>(call)] = FailurePlan{after, count};
}

void resetControl() {
  gDeviceMode.store(DeviceMode::kPcie);
  std::lock_guard<std::mutex> lock(gFailureMutex);
  gFailures.fill(FailurePlan{});
}

// One loaded network: its description in the runtime's records and its
// ONNX Runtime session.
class Network {
 public:
  Network(ModelFile file, const std::string& path) : file_(std::move(file)) {
    using vud::data::context::v2::Context;
    Context settings;
    if (const char* folder = std::getenv("VUD_ACCEL_ONNXRUNTIME_DIR")) {
      if (*folder != '\0') settings["library_path"] = std::string(folder);
    }
    auto* adapter = vud::inference::OnnxRuntimeAdapter::GetInstance(settings);
    api_ = adapter->GetApi();
    lease_ = std::make_unique<vud::inference::OnnxRuntimeAdapter::SessionLease>(adapter);
    OrtSessionOptions* options = nullptr;
    check(api_->CreateSessionOptions(&options), path);
    OrtStatus* status = api_->SetIntraOpNumThreads(options, 1);
    if (status == nullptr) {
      status = api_->CreateSessionFromArray(adapter->GetEnv(), file_.onnx.data(),
                                            file_.onnx.size(), options, &session_);
    }
    api_->ReleaseSessionOptions(options);
    check(status, path);
    check(api_->CreateCpuMemoryInfo(vud::inference::ort::kArenaAllocator,
                                    vud::inference::ort::kMemTypeDefault, &memory_),
          path);
    describe();
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  ~Network() {
    api_->ReleaseMemoryInfo(memory_);
    api_->ReleaseSession(session_);
  }

  const std::string& name() const { return file_.name; }
  const bm_net_info_t* info() const { return &info_; }

  // The stage whose input shapes are those of `inputs`, or -1.
  int stageOf(const bm_tensor_t* inputs) const {
    for (int s = 0; s < info_.stage_num; ++s) {
      bool all = true;
      for (int i = 0; i < info_.input_num && all; ++i) {
        all = sameShape(inputs[i].shape, info_.stages[s].input_shapes[i]);
      }
      if (all) return s;
    }
    return -1;
  }

  // Runs stage `stage` on the inputs' device memory into the outputs'.
  bool run(int stage, const std::vector<bm_tensor_t>& inputs, std::vector<bm_tensor_t*> outputs) {
    std::vector<OrtValue*> in(inputs.size(), nullptr);
    std::vector<OrtValue*> out(outputs.size(), nullptr);
    bool ok = true;
    auto make = [&](const bm_tensor_t& t, OrtValue** value) {
      std::vector<int64_t> dims(t.shape.dims, t.shape.dims + t.shape.num_dims);
      OrtStatus* status = api_->CreateTensorWithDataAsOrtValue(
          memory_, reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.device_mem.addr)),
          bmrt_tensor_bytesize(&t), dims.data(), dims.size(), onnxTypeOf(t.dtype), value);
      if (status != nullptr) report(status);
      return status == nullptr;
    };
    for (std::size_t i = 0; i < inputs.size() && ok; ++i) ok = make(inputs[i], &in[i]);
    for (std::size_t k = 0; k < outputs.size() && ok; ++k) {
      outputs[k]->shape = info_.stages[stage].output_shapes[k];
      ok = make(*outputs[k], &out[k]);
    }
    if (ok) {
      OrtStatus* status = api_->Run(session_, nullptr, inputNames_.data(), in.data(), in.size(),
                                    outputNames_.data(), out.size(), out.data());
      if (status != nullptr) report(status);
      ok = status == nullptr;
    }
    for (OrtValue* v : in) api_->ReleaseValue(v);
    for (OrtValue* v : out) api_->ReleaseValue(v);
    return ok;
  }

 private:
  void check(OrtStatus* status, const std::string& path) {
    if (status == nullptr) return;
    std::string message = api_->GetErrorMessage(status);
    api_->ReleaseStatus(status);
    throw std::runtime_error(path + ": " + message);
  }

  void report(OrtStatus* status) {
    std::cout << "bmruntime: run of " << file_.name << " failed: " << api_->GetErrorMessage(status)
              << std::endl;
    api_->ReleaseStatus(status);
  }

  // The runtime's records over the file's description.
  void describe() {
    for (const auto& t : file_.inputs) {
      inputNames_.push_back(t.name.c_str());
      inputTypes_.push_back(t.dtype);
      inputScales_.push_back(t.scale);
    }
    for (const auto& t : file_.outputs) {
      outputNames_.push_back(t.name.c_str());
      outputTypes_.push_back(t.dtype);
      outputScales_.push_back(t.scale);
    }
    for (const auto& stage : file_.stages) {
      std::vector<bm_shape_t> in;
      std::vector<bm_shape_t> out;
      for (const auto& dims : stage.inputs) in.push_back(toShape(dims));
      for (const auto& dims : stage.outputs) out.push_back(toShape(dims));
      stageInputs_.push_back(std::move(in));
      stageOutputs_.push_back(std::move(out));
    }
    for (std::size_t s = 0; s < file_.stages.size(); ++s) {
      stages_.push_back({stageInputs_[s].data(), stageOutputs_[s].data()});
    }
    info_.name = file_.name.c_str();
    info_.input_num = static_cast<int>(file_.inputs.size());
    info_.input_names = inputNames_.data();
    info_.input_dtypes = inputTypes_.data();
    info_.input_scales = inputScales_.data();
    info_.output_num = static_cast<int>(file_.outputs.size());
    info_.output_names = outputNames_.data();
    info_.output_dtypes = outputTypes_.data();
    info_.output_scales = outputScales_.data();
    info_.stage_num = static_cast<int>(stages_.size());
    info_.stages = stages_.data();
  }

  ModelFile file_;
  const OrtApi* api_ = nullptr;
  std::unique_ptr<vud::inference::OnnxRuntimeAdapter::SessionLease> lease_;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  std::vector<const char*> inputNames_;
  std::vector<bm_data_type_t> inputTypes_;
  std::vector<float> inputScales_;
  std::vector<const char*> outputNames_;
  std::vector<bm_data_type_t> outputTypes_;
  std::vector<float> outputScales_;
  std::vector<std::vector<bm_shape_t>> stageInputs_;
  std::vector<std::vector<bm_shape_t>> stageOutputs_;
  std::vector<bm_stage_info_t> stages_;
  bm_net_info_t info_{};
};

// A runtime object: the networks of the models loaded into it.
struct Runtime {
  bm_handle_t handle;
  std::vector<std::unique_ptr<Network>> networks;
  std::string loadFailure;

  Network* find(const char* name) {
    for (auto& n : networks) {
      if (name != nullptr && n->name() == name) return n.get();
    }
    return nullptr;
  }
};

}  // namespace vud::bmruntime

// A device: its mode and the launches waiting for bm_thread_sync.
struct bm_context {
  int devid = 0;
  vud::bmruntime::DeviceMode mode = vud::bmruntime::DeviceMode::kPcie;
  std::vector<std::function<bool()>> pending;
};

using vud::bmruntime::Call;
using vud::bmruntime::failing;

extern "C" {

bm_status_t bm_dev_request(bm_handle_t* handle, int devid) {
  if (handle == nullptr) return BM_ERR_PARAM;
  if (devid < 0 || failing(Call::kDeviceRequest)) return BM_ERR_FAILURE;
  *handle = new bm_context{devid, vud::bmruntime::gDeviceMode.load(), {}};
  return BM_SUCCESS;
}

void bm_dev_free(bm_handle_t handle) { delete handle; }

bm_status_t bm_get_misc_info(bm_handle_t handle, struct bm_misc_info* info) {
  if (handle == nullptr || info == nullptr) return BM_ERR_PARAM;
  info->pcie_soc_mode = handle->mode == vud::bmruntime::DeviceMode::kSoc ? 1 : 0;
  info->chipid = 0x1684;
  return BM_SUCCESS;
}

bm_device_mem_t bm_mem_null(void) { return bm_device_mem_t{0, 0}; }

bm_status_t bm_malloc_device_byte(bm_handle_t handle, bm_device_mem_t* mem,
                                  unsigned long long size) {
  if (handle == nullptr || mem == nullptr) return BM_ERR_PARAM;
  if (failing(Call::kAllocate)) return BM_ERR_NOMEM;
  if (size > static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return BM_ERR_NOMEM;
  }
  void* block = std::calloc(size == 0 ? 1 : static_cast<std::size_t>(size), 1);
  if (block == nullptr) return BM_ERR_NOMEM;
  mem->addr = reinterpret_cast<std::uintptr_t>(block);
  mem->size = size;
  return BM_SUCCESS;
}

void bm_free_device(bm_handle_t /*handle*/, bm_device_mem_t mem) {
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(mem.addr)));
}

unsigned long long bm_mem_get_device_size(bm_device_mem_t mem) { return mem.size; }

bm_status_t bm_memcpy_s2d(bm_handle_t handle, bm_device_mem_t dst, void* src) {
  if (handle == nullptr || src == nullptr || dst.addr == 0) return BM_ERR_PARAM;
  if (failing(Call::kCopyToDevice)) return BM_ERR_FAILURE;
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst.addr)), src, dst.size);
  return BM_SUCCESS;
}

bm_status_t bm_memcpy_d2s_partial(bm_handle_t handle, void* dst, bm_device_mem_t src,
                                  unsigned long long size) {
  if (handle == nullptr || dst == nullptr || src.addr == 0 || size > src.size) {
    return BM_ERR_PARAM;
  }
  std::memcpy(dst, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src.addr)), size);
  return BM_SUCCESS;
}

bm_status_t bm_mem_mmap_device_mem(bm_handle_t handle, bm_device_mem_t* mem,
                                   unsigned long long* vaddr) {
  if (handle == nullptr || mem == nullptr || vaddr == nullptr) return BM_ERR_PARAM;
  // Only a SoC shares its memory with the host processor.
  if (handle->mode != vud::bmruntime::DeviceMode::kSoc) return BM_ERR_FAILURE;
  *vaddr = mem->addr;
  return BM_SUCCESS;
}

bm_status_t bm_mem_invalidate_device_mem(bm_handle_t handle, bm_device_mem_t* mem) {
  return handle == nullptr || mem == nullptr ? BM_ERR_PARAM : BM_SUCCESS;
}

bm_status_t bm_mem_unmap_device_mem(bm_handle_t handle, void* vaddr,
                                    unsigned long long /*size*/) {
  return handle == nullptr || vaddr == nullptr ? BM_ERR_PARAM : BM_SUCCESS;
}

bm_status_t bm_thread_sync(bm_handle_t handle) {
  if (handle == nullptr) return BM_ERR_PARAM;
  bool ok = !failing(Call::kSync);
  auto pending = std::move(handle->pending);
  handle->pending.clear();
  for (auto& run : pending) ok = run() && ok;
  return ok ? BM_SUCCESS : BM_ERR_FAILURE;
}

void* bmrt_create(bm_handle_t handle) {
  if (handle == nullptr || failing(Call::kCreate)) return nullptr;
  return new vud::bmruntime::Runtime{handle, {}, {}};
}

void bmrt_destroy(void* p_bmrt) { delete static_cast<vud::bmruntime::Runtime*>(p_bmrt); }

bool bmrt_load_bmodel(void* p_bmrt, const char* path) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  if (runtime == nullptr || path == nullptr) return false;
  runtime->loadFailure.clear();
  if (failing(Call::kLoad)) {
    runtime->loadFailure = "the load was made to fail";
    return false;
  }
  try {
    auto network = std::make_unique<vud::bmruntime::Network>(vud::bmruntime::readModelFile(path),
                                                             path);
    runtime->networks.push_back(std::move(network));
    return true;
  } catch (const std::exception& e) {
    runtime->loadFailure = e.what();
    std::cout << "bmruntime: " << e.what() << std::endl;
    return false;
  }
}

int bmrt_get_network_number(void* p_bmrt) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  return runtime == nullptr ? 0 : static_cast<int>(runtime->networks.size());
}

void bmrt_get_network_names(void* p_bmrt, const char*** names) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  if (names == nullptr) return;
  *names = nullptr;
  if (runtime == nullptr) return;
  auto** list = static_cast<const char**>(
      std::malloc(sizeof(const char*) * (runtime->networks.size() + 1)));
  if (list == nullptr) return;
  for (std::size_t i = 0; i < runtime->networks.size(); ++i) {
    list[i] = runtime->networks[i]->name().c_str();
  }
  *names = list;
}

void* bmrt_get_bm_handle(void* p_bmrt) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  return runtime == nullptr ? nullptr : runtime->handle;
}

const bm_net_info_t* bmrt_get_network_info(void* p_bmrt, const char* name) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  if (runtime == nullptr) return nullptr;
  auto* network = runtime->find(name);
  return network == nullptr ? nullptr : network->info();
}

uint64_t bmrt_shape_count(const bm_shape_t* shape) {
  if (shape == nullptr) return 0;
  uint64_t count = 1;
  for (int i = 0; i < shape->num_dims; ++i) count *= static_cast<uint64_t>(shape->dims[i]);
  return count;
}

int bmrt_data_type_size(bm_data_type_t type) {
  switch (type) {
    case BM_FLOAT32: case BM_INT32: case BM_UINT32: return 4;
    case BM_FLOAT16: case BM_INT16: case BM_UINT16: case BM_BFLOAT16: return 2;
    case BM_INT8: case BM_UINT8: case BM_INT4: case BM_UINT4: return 1;
    default: return 0;
  }
}

bool bmrt_tensor(bm_tensor_t* tensor, void* p_bmrt, bm_data_type_t dtype, bm_shape_t shape) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  if (tensor == nullptr || runtime == nullptr) return false;
  tensor->dtype = dtype;
  tensor->shape = shape;
  tensor->st_mode = 0;
  std::uint64_t bytes = 0;
  if (!vud::bmruntime::byteSize(shape, dtype, bytes)) return false;
  return bm_malloc_device_byte(runtime->handle, &tensor->device_mem, bytes) == BM_SUCCESS;
}

size_t bmrt_tensor_bytesize(const bm_tensor_t* tensor) {
  if (tensor == nullptr) return 0;
  return bmrt_shape_count(&tensor->shape) * static_cast<size_t>(bmrt_data_type_size(tensor->dtype));
}

bool bmrt_launch_tensor_ex(void* p_bmrt, const char* net_name, const bm_tensor_t* input_tensors,
                           int input_num, bm_tensor_t* output_tensors, int output_num,
                           bool user_mem, bool sync) {
  auto* runtime = static_cast<vud::bmruntime::Runtime*>(p_bmrt);
  if (runtime == nullptr || failing(Call::kLaunch)) return false;
  auto* network = runtime->find(net_name);
  if (network == nullptr || input_tensors == nullptr || output_tensors == nullptr) return false;
  const bm_net_info_t* info = network->info();
  if (input_num != info->input_num || output_num != info->output_num) return false;
  const int stage = network->stageOf(input_tensors);
  if (stage < 0) return false;
  for (int k = 0; k < output_num; ++k) {
    bm_tensor_t& out = output_tensors[k];
    out.dtype = info->output_dtypes[k];
    std::uint64_t needed = 0;
    if (!vud::bmruntime::byteSize(info->stages[stage].output_shapes[k], out.dtype, needed)) {
      return false;
    }
    if (!user_mem) {
      if (bm_malloc_device_byte(runtime->handle, &out.device_mem, needed) != BM_SUCCESS) {
        return false;
      }
    } else if (out.device_mem.addr == 0 || out.device_mem.size < needed) {
      return false;
    }
  }
  std::vector<bm_tensor_t> inputs(input_tensors, input_tensors + input_num);
  std::vector<bm_tensor_t*> outputs;
  for (int k = 0; k < output_num; ++k) outputs.push_back(&output_tensors[k]);
  auto run = [network, stage, inputs, outputs] { return network->run(stage, inputs, outputs); };
  if (sync) return run();
  runtime->handle->pending.push_back(run);
  return true;
}

}  // extern "C"

namespace bmruntime {
size_t ByteSize(bm_data_type_t type) { return static_cast<size_t>(bmrt_data_type_size(type)); }
}  // namespace bmruntime

namespace vud::bmruntime {
const char* loadFailure(void* p_bmrt) {
  auto* runtime = static_cast<Runtime*>(p_bmrt);
  return runtime == nullptr ? "" : runtime->loadFailure.c_str();
}
}  // namespace vud::bmruntime
