// OnnxRuntimeInferenceSession: an ONNX model run by ONNX Runtime, which the
// adapter loads at run time. Several inputs, inputs with an open batch
// dimension and outputs whose shapes change from call to call are served.
//
// Settings (a map):
//   "use_cuda"             bool, required: add the CUDA execution provider
//   "use_legacy", "library_path": choose the runtime (OnnxRuntimeAdapter)
//   "device_id"            int64, default 0: CUDA device, read with use_cuda
//   "model_buffer"         char*, required: the model bytes, read only while
//                          the constructor runs
//   "model_buffer_size"    uint64, required
//   "batch_size"           int64, required when an input's batch is open
//   "intra_op_num_threads" int64, default 1
//   "execution_mode"       int64, default 0 (the runtime's default); any
//                          other value is set and enables
//   "inter_op_num_threads" int64, default 1
//   "enable_trace", "enable_session_log", "enable_run_log": bool, false
//
// An open first dimension takes "batch_size" and can be changed with
// adjust_batch_size; an open second dimension becomes 1. A model with any
// other open dimension, an input or output that is not a tensor, or an
// element type outside the table of getTypeSize is refused.
//
// Runtime failures throw vud::utils::rassert::Error 0xa9c6bf42 with the
// runtime's own message. Construction of all sessions of the process is
// serialised by global_ort_creation_mutex, and runs hold it shared.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/inference_session.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace vud::inference {

class OnnxRuntimeInferenceSession : public InferenceSession {
 public:
  explicit OnnxRuntimeInferenceSession(const vud::data::context::v2::Context& settings);
  OnnxRuntimeInferenceSession(const OnnxRuntimeInferenceSession&) = delete;
  OnnxRuntimeInferenceSession& operator=(const OnnxRuntimeInferenceSession&) = delete;
  ~OnnxRuntimeInferenceSession() override;

  std::shared_ptr<unsigned char> infer(const std::vector<void*>& inputs) override;
  bool adjust_batch_size(std::uint64_t index, std::int64_t batch) override;

  const std::vector<Shape>& getInputShapes() const override { return inputShapes_; }
  const std::vector<ElementDataType>& getInputTypes() const override { return inputTypes_; }
  const std::vector<Shape>& getOutputShapes() const override { return outputShapes_; }
  const std::vector<ElementDataType>& getOutputTypes() const override { return outputTypes_; }
  const std::vector<bool>& getDynamicBatchEnabled() const override { return dynamicBatch_; }
  std::uint64_t getTypeSize(ElementDataType type) const override;

  // The model's input and output names, in model order.
  const std::vector<char*>& getInputNames() const { return inputNames_; }
  const std::vector<char*>& getOutputNames() const { return outputNames_; }

  // Exclusive while a session is constructed, shared around every run.
  static std::shared_mutex global_ort_creation_mutex;

  // The ElementDataType of an ONNX element type number; std::runtime_error
  // "unsupported ONNXTensorElementDataType" for STRING, FLOAT16 and others.
  static ElementDataType fromOnnxType(int onnxType);
  // Bytes of one element of an ONNX element type number; 0 when unknown.
  static std::uint64_t onnxTypeSize(int onnxType);

 private:
  // Throws for a non-null status, after releasing it.
  void OrtCheckStatus(OrtStatus* status) const;
  void release() noexcept;

  const OrtApi* api_ = nullptr;
  std::unique_ptr<OnnxRuntimeAdapter::SessionLease> lease_;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtAllocator* allocator_ = nullptr;
  OrtMemoryInfo* memoryInfo_ = nullptr;
  OrtRunOptions* runOptions_ = nullptr;

  std::vector<char*> inputNames_;
  std::vector<int> inputOnnxTypes_;
  std::vector<std::uint64_t> inputCounts_;
  std::vector<char*> outputNames_;
  std::vector<int> outputOnnxTypes_;
  std::vector<std::uint64_t> outputCounts_;

  std::vector<Shape> inputShapes_;
  std::vector<ElementDataType> inputTypes_;
  std::vector<Shape> outputShapes_;
  std::vector<ElementDataType> outputTypes_;
  std::vector<bool> dynamicBatch_;
};

}  // namespace vud::inference
