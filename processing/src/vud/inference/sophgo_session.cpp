/*
 * Loads a bmodel onto a Sophgo device through bmruntime and runs its first network, returning the
 * results as one packed host buffer. The session constructor builds a chain: device handle,
 * runtime with the model, network with its tensor records, then tensor objects that point into
 * those records. Inference copies the input to device memory, launches, waits for the device, and
 * gathers each output through its tensor object. Teardown has to run along that chain backwards,
 * because the later objects borrow raw handles and record pointers from the earlier ones. Failures
 * leave as exceptions, so the caller decides what happens next.
 */
#include "vud/inference/sophgo_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace vud::inference {

using vud::data::context::v2::Context;

// Static, so a single lock spans the sessions of the process. The session constructor holds it
// exclusively from the device request until its last allocation.
std::shared_mutex SophgoInferenceSession::global_sophgo_creation_mutex;

namespace {

std::string sophgoStatusText(bm_status_t status) { return std::to_string(static_cast<int>(status)); }

// Relies on the numeric order of bm_data_type_t, where 0 is FLOAT32 and 7 is UINT32. Types beyond
// that, such as BM_BFLOAT16, print as UNKNOWN although fromBmType accepts them; this affects only
// the log text.
const char* sophgoTypeName(bm_data_type_t type) {
  static const char* const kNames[] = {"FLOAT32", "FLOAT16", "INT8",  "UINT8",
                                       "INT16",   "UINT16",  "INT32", "UINT32"};
  const int t = static_cast<int>(type);
  return t >= 0 && t < 8 ? kNames[t] : "UNKNOWN";
}

// Each dimension is followed by a space, so 1, 3, 640, 640 gives "[ 1 3 640 640 ]". Only the first
// num_dims entries of the fixed dims array are meaningful.
std::string sophgoShapeText(const bm_shape_t& shape) {
  std::string text = "[ ";
  for (int i = 0; i < shape.num_dims; ++i) text += std::to_string(shape.dims[i]) + " ";
  return text + "]";
}

}  // namespace

// The device: requested on construction, released with the object.
class BMNNHandle {
 public:
  explicit BMNNHandle(int device) : device_(device) {
    const bm_status_t status = bm_dev_request(&handle_, device);
    if (status != BM_SUCCESS) {
      throw std::runtime_error("bm_dev_request(" + std::to_string(device) +
                               ") failed, status " + sophgoStatusText(status));
    }
  }
  // Copying is barred because two owners would each free the same device handle.
  BMNNHandle(const BMNNHandle&) = delete;
  BMNNHandle& operator=(const BMNNHandle&) = delete;
  ~BMNNHandle() { bm_dev_free(handle_); }

  bm_handle_t handle() const { return handle_; }
  int device() const { return device_; }

 private:
  bm_handle_t handle_ = nullptr;
  int device_;
};

// The runtime with its loaded model.
class BMNNContext {
 public:
  // Keeps a share of the device handle, since the runtime is created on it. The destructor body
  // destroys the runtime first, and handle_ is dropped only afterwards with the other members.
  BMNNContext(std::shared_ptr<BMNNHandle> handle, const std::string& modelPath)
      : handle_(std::move(handle)) {
    bmrt_ = bmrt_create(handle_->handle());
    // Ending the process here would lose what the agent has not delivered
    // yet; the caller decides.
    if (bmrt_ == nullptr) {
      std::printf("bmrt_create() failed!\n");
      std::fflush(stdout);
      throw std::runtime_error("bmrt_create() failed!");
    }
    if (!bmrt_load_bmodel(bmrt_, modelPath.c_str())) {
      const std::string message = "load bmodel(" + modelPath + ") failed";
      std::printf("%s\n", message.c_str());
      std::fflush(stdout);
      // The reason is read from the runtime, so it has to be fetched before bmrt_destroy. The
      // explicit destroy is needed because a constructor that throws never reaches its own
      // destructor.
      const std::string reason = vud::bmruntime::loadFailure(bmrt_);
      bmrt_destroy(bmrt_);
      throw std::runtime_error(reason.empty() ? message : message + ": " + reason);
    }
    const char** names = nullptr;
    const int count = bmrt_get_network_number(bmrt_);
    bmrt_get_network_names(bmrt_, &names);
    for (int i = 0; i < count && names != nullptr; ++i) names_.emplace_back(names[i]);
    // The array of pointers is allocated by the runtime for the caller to free, while the strings
    // it points to stay with the runtime. names_ holds copies, so it depends on neither.
    std::free(names);
  }
  BMNNContext(const BMNNContext&) = delete;
  BMNNContext& operator=(const BMNNContext&) = delete;
  ~BMNNContext() {
    if (bmrt_ != nullptr) bmrt_destroy(bmrt_);
  }

  void* bmrt() const { return bmrt_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::shared_ptr<BMNNHandle> handle_;
  void* bmrt_ = nullptr;
  std::vector<std::string> names_;
};

// One network of the model with its tensor records. Holds the device handle
// and the runtime without owning them: released before its context.
class BMNNNetwork {
 public:
  // Prepares the records for launching: input records get type and stage 0 shape but no memory,
  // output records also get device memory owned here. The name must be one the runtime knows,
  // otherwise it throws before anything is allocated.
  BMNNNetwork(void* bmrt, const std::string& name) : bmrt_(bmrt) {
    handle_ = static_cast<bm_handle_t>(bmrt_get_bm_handle(bmrt));
    info_ = bmrt_get_network_info(bmrt, name.c_str());
    if (info_ == nullptr) throw std::runtime_error("no network " + name + " in the model");
    for (int s = 0; s < info_->stage_num; ++s) {
      // The batch is taken as the first dimension of input 0, and the largest over the stages
      // wins. Stages compiled for batches 1 and 4 give 4.
      maxBatch_ = std::max(maxBatch_, info_->stages[s].input_shapes[0].dims[0]);
    }
    inputs_ = new bm_tensor_t[info_->input_num]{};
    // The braces zero the records. release() depends on this when a later allocation fails, as it
    // also walks the records that were not reached yet.
    outputs_ = new bm_tensor_t[info_->output_num]{};
    for (int i = 0; i < info_->input_num; ++i) {
      inputs_[i].dtype = info_->input_dtypes[i];
      inputs_[i].shape = info_->stages[0].input_shapes[i];
      inputs_[i].st_mode = 0;
      // Stays null here; the session allocates the input memory and puts it into this record at
      // the end of its constructor.
      inputs_[i].device_mem = bm_mem_null();
    }
    for (int i = 0; i < info_->output_num; ++i) {
      outputs_[i].dtype = info_->output_dtypes[i];
      outputs_[i].shape = info_->stages[0].output_shapes[i];
      outputs_[i].st_mode = 0;
      // The buffer is sized for the largest stage, so one allocation serves them all. For FLOAT32
      // outputs of 1x84x8400 and 4x84x8400, the second counts: 2,822,400 elements times 4 bytes
      // gives 11,289,600 bytes.
      std::uint64_t largest = 0;
      for (int s = 0; s < info_->stage_num; ++s) {
        largest = std::max<std::uint64_t>(largest,
                                          bmrt_shape_count(&info_->stages[s].output_shapes[i]));
      }
      const std::uint64_t bytes = ::bmruntime::ByteSize(outputs_[i].dtype) * largest;
      const bm_status_t status = bm_malloc_device_byte(handle_, &outputs_[i].device_mem, bytes);
      if (status != BM_SUCCESS) {
        // Marks the failed record as empty so that release() skips it and frees only the outputs
        // allocated before it. The destructor will not run after this throw, hence the direct
        // call.
        outputs_[i].device_mem = bm_mem_null();
        release();
        throw std::runtime_error("bm_malloc_device_byte(" + std::to_string(bytes) +
                                 ") failed for output " + info_->output_names[i] +
                                 ", status " + sophgoStatusText(status));
      }
    }
    bm_misc_info misc{};
    // Decides how the tensors reach device memory: by mapping on SoC, by copying on PCIe. A failed
    // query counts as PCIe.
    soc_ = bm_get_misc_info(handle_, &misc) == BM_SUCCESS && misc.pcie_soc_mode == 1;
    std::printf("*** Run in %s mode ***\n", soc_ ? "SOC" : "PCIE");
    showInfo();
  }
  BMNNNetwork(const BMNNNetwork&) = delete;
  BMNNNetwork& operator=(const BMNNNetwork&) = delete;
  ~BMNNNetwork() { release(); }

  void showInfo() const {
    const std::string hashes(24, '#');
    std::printf("\n%s\n", hashes.c_str());
    std::printf("NetName: %s\n", info_->name);
    for (int s = 0; s < info_->stage_num; ++s) {
      std::printf("---- stage %d ----\n", s);
      for (int i = 0; i < info_->input_num; ++i) {
        std::printf("  Input %d) '%s' shape=%s dtype=%s scale=%g\n", i, info_->input_names[i],
                    sophgoShapeText(info_->stages[s].input_shapes[i]).c_str(),
                    sophgoTypeName(info_->input_dtypes[i]), info_->input_scales[i]);
      }
      for (int i = 0; i < info_->output_num; ++i) {
        std::printf("  Output %d) '%s' shape=%s dtype=%s scale=%g\n", i, info_->output_names[i],
                    sophgoShapeText(info_->stages[s].output_shapes[i]).c_str(),
                    sophgoTypeName(info_->output_dtypes[i]), info_->output_scales[i]);
      }
    }
    std::printf("%s\n\n", hashes.c_str());
  }

  bm_handle_t handle() const { return handle_; }
  void* bmrt() const { return bmrt_; }
  const bm_net_info_t* info() const { return info_; }
  bm_tensor_t* inputs() { return inputs_; }
  bm_tensor_t* outputs() { return outputs_; }
  bool soc() const { return soc_; }
  int maxBatch() const { return maxBatch_; }

 private:
  // Shared by the destructor and the failure path of the constructor. Only output memory is freed:
  // the input record merely refers to memory owned by the session, and freeing it here too would
  // release it twice.
  void release() {
    delete[] inputs_;
    inputs_ = nullptr;
    if (outputs_ != nullptr) {
      for (int i = 0; i < info_->output_num; ++i) {
        // Size 0 marks a record that never received memory.
        if (bm_mem_get_device_size(outputs_[i].device_mem) != 0) {
          bm_free_device(handle_, outputs_[i].device_mem);
        }
      }
    }
    delete[] outputs_;
    outputs_ = nullptr;
  }

  void* bmrt_;
  bm_handle_t handle_ = nullptr;
  const bm_net_info_t* info_ = nullptr;
  bm_tensor_t* inputs_ = nullptr;
  bm_tensor_t* outputs_ = nullptr;
  bool soc_ = false;
  int maxBatch_ = -1;
};

// One input or output and its host view.
class BMNNTensor {
 public:
  // Stores the record pointer without owning it. The record must outlive this object, since both
  // reading and unmapping take the device memory from it.
  BMNNTensor(bm_handle_t handle, const char* name, float scale, bm_tensor_t* record, bool soc)
      : handle_(handle), name_(name), scale_(scale), record_(record), soc_(soc) {}
  BMNNTensor(const BMNNTensor&) = delete;
  BMNNTensor& operator=(const BMNNTensor&) = delete;
  virtual ~BMNNTensor() {
    if (mapped_ != nullptr) {
      bm_mem_unmap_device_mem(handle_, mapped_, bm_mem_get_device_size(record_->device_mem));
    }
  }

  // The tensor's elements as the device holds them, in the record's own
  // type: copied (PCIe) or read through a mapping (SoC). Valid until the
  // next read or the tensor's end.
  const unsigned char* get_raw_data() {
    const auto bytes = bmrt_tensor_bytesize(record_);
    if (soc_) {
      // The mapping is made on the first read and kept until the destructor, so later reads return
      // the same address.
      if (mapped_ == nullptr) {
        unsigned long long address = 0;
        check(bm_mem_mmap_device_mem(handle_, &record_->device_mem, &address), "bm_mem_mmap_device_mem");
        mapped_ = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
      }
      // Needed on every read, not just the first: the CPU cache may still hold bytes from the
      // previous inference, which would otherwise be returned in place of the new results.
      check(bm_mem_invalidate_device_mem(handle_, &record_->device_mem),
            "bm_mem_invalidate_device_mem");
      return static_cast<const unsigned char*>(mapped_);
    }
    // Resizing may move the storage, which is why a pointer from an earlier read cannot be kept.
    host_.resize(bytes);
    check(bm_memcpy_d2s_partial(handle_, host_.data(), record_->device_mem, bytes),
          "bm_memcpy_d2s_partial");
    return host_.data();
  }

  const std::string& name() const { return name_; }
  float scale() const { return scale_; }

 private:
  void check(bm_status_t status, const char* call) const {
    if (status != BM_SUCCESS) {
      throw std::runtime_error(std::string(call) + "() failed for " + name_ + ", status " +
                               sophgoStatusText(status));
    }
  }

  bm_handle_t handle_;
  std::string name_;
  float scale_;
  bm_tensor_t* record_;
  bool soc_;
  std::vector<unsigned char> host_;
  void* mapped_ = nullptr;
};

// Accepts the same eleven types as getTypeSize below; a type added to one switch needs its
// counterpart in the other. An unlisted type throws, which makes session construction fail for a
// model that uses it.
ElementDataType SophgoInferenceSession::fromBmType(int bmType) {
  switch (bmType) {
    case BM_FLOAT32: return ElementDataType::FLOAT32;
    case BM_FLOAT16: return ElementDataType::FLOAT16;
    case BM_INT8: return ElementDataType::INT8;
    case BM_UINT8: return ElementDataType::UINT8;
    case BM_INT16: return ElementDataType::INT16;
    case BM_UINT16: return ElementDataType::UINT16;
    case BM_INT32: return ElementDataType::INT32;
    case BM_UINT32: return ElementDataType::UINT32;
    case BM_BFLOAT16: return ElementDataType::BFLOAT16;
    case BM_INT4: return ElementDataType::INT4;
    case BM_UINT4: return ElementDataType::UINT4;
    default: throw std::runtime_error("unsupported bm_data_type_t");
  }
}

// Translates back to the runtime's own type so that sizes come from bmruntime, the same source the
// constructor uses for outputSizes_.
std::uint64_t SophgoInferenceSession::getTypeSize(ElementDataType type) const {
  bm_data_type_t bmType;
  switch (type) {
    case ElementDataType::FLOAT16: bmType = BM_FLOAT16; break;
    case ElementDataType::FLOAT32: bmType = BM_FLOAT32; break;
    case ElementDataType::INT4: bmType = BM_INT4; break;
    case ElementDataType::UINT4: bmType = BM_UINT4; break;
    case ElementDataType::INT8: bmType = BM_INT8; break;
    case ElementDataType::UINT8: bmType = BM_UINT8; break;
    case ElementDataType::INT16: bmType = BM_INT16; break;
    case ElementDataType::UINT16: bmType = BM_UINT16; break;
    case ElementDataType::INT32: bmType = BM_INT32; break;
    case ElementDataType::UINT32: bmType = BM_UINT32; break;
    case ElementDataType::BFLOAT16: bmType = BM_BFLOAT16; break;
    default: throw std::runtime_error("unsupported ElementDataType");
  }
  return static_cast<std::uint64_t>(bmrt_data_type_size(bmType));
}

// The settings are read before the lock is taken, so a missing model path fails without touching
// the device. device_id falls back to 0.
SophgoInferenceSession::SophgoInferenceSession(const Context& settings) {
  const auto device = settings.get<std::int64_t>("device_id", 0);
  const auto& modelPath = settings.at("model_path").as<std::string>();
  const Context* batch = settings.findMember("batch_size");
  batchSize_ = batch != nullptr ? batch->get<std::int64_t>() : Context().get<std::int64_t>();

  std::unique_lock<std::shared_mutex> creation(global_sophgo_creation_mutex);
  auto handle = std::make_shared<BMNNHandle>(static_cast<int>(device));
  context_ = std::make_shared<BMNNContext>(handle, modelPath);
  // Guards the names()[0] below, which would read past an empty vector. Further networks in the
  // model are not used.
  if (context_->names().empty()) {
    throw std::runtime_error("load bmodel(" + modelPath + ") failed: no network in it");
  }
  network_ = std::make_shared<BMNNNetwork>(context_->bmrt(), context_->names()[0]);
  const bm_net_info_t* info = network_->info();

  maxBatch_ = network_->maxBatch();
  // Prints the batch as requested, before the cap, and leaves the line open; the input size
  // printed further down completes it. The error path for several inputs closes it with its own
  // newline.
  std::printf("SophgoInferenceSession(): maxBatch = %" PRId64 "; desiredBatchSize = %" PRId64,
              maxBatch_, batchSize_);
  // A request above the largest compiled stage is lowered silently: 8 with a maximum of 4 becomes
  // 4.
  if (batchSize_ > maxBatch_) batchSize_ = maxBatch_;
  if (info->input_num != 1) {
    std::printf("\n");
    std::fflush(stdout);
    throw std::runtime_error("Only single input models are supported now!");
  }

  // Points into the network's array, so the device memory assigned to this record at the end of
  // the constructor is also what the launch sees.
  bm_tensor_t* inputRecord = &network_->inputs()[0];
  inputRecord->shape = info->stages[0].input_shapes[0];
  input_ = std::make_shared<BMNNTensor>(network_->handle(), info->input_names[0],
                                        info->input_scales[0], inputRecord, network_->soc());
  inputShapes_.emplace_back(inputRecord->shape.dims,
                            inputRecord->shape.dims + inputRecord->shape.num_dims);
  inputTypes_.push_back(fromBmType(inputRecord->dtype));
  dynamicBatch_.push_back(false);

  for (int k = 0; k < info->output_num; ++k) {
    network_->outputs()[k].shape = info->stages[0].output_shapes[k];
  }
  for (int k = 0; k < info->output_num; ++k) {
    bm_tensor_t* record = &network_->outputs()[k];
    outputs_.push_back(std::make_shared<BMNNTensor>(network_->handle(), info->output_names[k],
                                                    info->output_scales[k], record,
                                                    network_->soc()));
    outputShapes_.emplace_back(record->shape.dims, record->shape.dims + record->shape.num_dims);
    outputTypes_.push_back(fromBmType(record->dtype));
    outputSizes_.push_back(static_cast<std::uint64_t>(bmrt_data_type_size(record->dtype)) *
                           elementCount(outputShapes_.back()));
    // All outputs go into one buffer, so their sum must fit in 64 bits. The builtin reports a
    // wrapped sum, which would otherwise lead to an allocation too small for the copies in
    // infer().
    if (__builtin_add_overflow(totalOutputSize_, outputSizes_.back(), &totalOutputSize_)) {
      throw std::runtime_error("the outputs of " + std::string(info->name) +
                               " together do not fit in one buffer (at output " +
                               info->output_names[k] + ")");
    }
  }
  std::printf("; total input size: %" PRIu64 "\n",
              bmrt_shape_count(&inputRecord->shape) *
                  static_cast<std::uint64_t>(bmrt_data_type_size(inputRecord->dtype)));
  std::fflush(stdout);

  // Allocates device memory for exactly the stage 0 input shape. inputDevice_ is the owner, and
  // the record below receives only a copy of the memory descriptor.
  if (!bmrt_tensor(&inputDevice_, context_->bmrt(), inputRecord->dtype, inputRecord->shape)) {
    throw std::runtime_error("bmrt_tensor() failed for input " + input_->name());
  }
  inputRecord->device_mem = inputDevice_.device_mem;
}

// The order matters. Tensors go first because unmapping needs the records and their device memory;
// the input memory is freed while the network can still supply the handle; the network then frees
// the outputs before the context ends the runtime and drops its share of the device.
SophgoInferenceSession::~SophgoInferenceSession() {
  outputs_.clear();
  input_.reset();
  if (bm_mem_get_device_size(inputDevice_.device_mem) != 0) {
    bm_free_device(network_->handle(), inputDevice_.device_mem);
  }
  network_.reset();
  context_.reset();
}

// Reads only inputs[0] and copies as many bytes as the input device memory holds, so the caller's
// buffer must cover the full stage 0 input shape, whatever batchSize_ says.
std::shared_ptr<unsigned char> SophgoInferenceSession::infer(const std::vector<void*>& inputs) {
  if (inputs.empty() || inputs[0] == nullptr) {
    throw std::runtime_error("SophgoInferenceSession: no input given");
  }
  const bm_status_t copied = bm_memcpy_s2d(network_->handle(), inputDevice_.device_mem, inputs[0]);
  if (copied != BM_SUCCESS) {
    throw std::runtime_error("bm_memcpy_s2d() failed for input " + input_->name() + ", status " +
                             sophgoStatusText(copied));
  }
  const bm_net_info_t* info = network_->info();
  // Tells the runtime to write into the memory allocated by the network instead of allocating its
  // own. Checking the first output is enough, since the network constructor either allocates for
  // all outputs or throws.
  const bool userMem = bm_mem_get_device_size(network_->outputs()[0].device_mem) != 0;
  const bool ret = bmrt_launch_tensor_ex(network_->bmrt(), info->name, network_->inputs(),
                                         info->input_num, network_->outputs(), info->output_num,
                                         userMem, false);
  if (!ret) {
    std::printf("bm_launch_tensor() failed=\n");
    std::fflush(stdout);
    // Throws cv::Exception, so nothing below runs after a failed launch. Other failures in this
    // method are std::runtime_error; both can be caught as std::exception.
    cv::error(cv::Error::StsAssert, "ret == 0", "infer", __FILE__, 187);
  }
  // The launch returns before the device has finished. Without this wait, the reads below could
  // pick up incomplete or old results.
  const bm_status_t synced = bm_thread_sync(network_->handle());
  if (synced != BM_SUCCESS) {
    throw std::runtime_error("bm_thread_sync() failed, status " + sophgoStatusText(synced));
  }
  auto buffer = allocateOutputBuffer(totalOutputSize_);
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    // Outputs are packed in model order without padding. With sizes 100 and 40, they start at
    // offsets 0 and 100 and fill the 140 bytes of the buffer, so a caller finds each one by
    // summing the sizes before it.
    std::memcpy(buffer.get() + offset, outputs_[k]->get_raw_data(), outputSizes_[k]);
    offset += outputSizes_[k];
  }
  return buffer;
}

// The index plays no part, as there is a single input. Acceptance changes only the stored
// batchSize_: shapes, device memory and output sizes stay as the constructor set them. A refused
// value, such as 0 or a negative one, leaves everything as it was.
bool SophgoInferenceSession::adjust_batch_size(std::uint64_t /*index*/, std::int64_t batch) {
  if (batch > 0 && batch < maxBatch_) {
    batchSize_ = batch;
    return true;
  }
  return false;
}

}  // namespace vud::inference
