// SophgoInferenceSession: a compiled single-input network on the Sophgo
// BM1684 accelerator, through the accelerator runtime's calls
// (vud/bmruntime/bm_runtime.h). Device memory for the input and every
// output is allocated once; each call copies the input to the device,
// launches the network, waits for it and gathers the outputs, each in its
// own element type, into one host buffer.
//
// Settings (a map):
//   "model_path" string, required: the compiled model file
//   "batch_size" int64, required: wished batch; clamped to the model's
//                largest and printed, it does not change what runs
//   "device_id"  int64, default 0
//
// The batch is that of the model's first stage. Progress (the network's
// description, the mode, the batch line) goes to standard output.
// Construction failures throw std::runtime_error; a refused launch throws
// cv::Exception and leaves the session usable.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "vud/bmruntime/bm_runtime.h"
#include "vud/data/context.h"
#include "vud/inference/inference_session.h"

namespace vud::inference {

class BMNNContext;
class BMNNNetwork;
class BMNNTensor;

class SophgoInferenceSession : public InferenceSession {
 public:
  explicit SophgoInferenceSession(const vud::data::context::v2::Context& settings);
  SophgoInferenceSession(const SophgoInferenceSession&) = delete;
  SophgoInferenceSession& operator=(const SophgoInferenceSession&) = delete;
  ~SophgoInferenceSession() override;

  // Only the first pointer is read.
  std::shared_ptr<unsigned char> infer(const std::vector<void*>& inputs) override;
  // True for 0 < batch < the largest batch, recorded without effect on
  // infer; the index is not looked at.
  bool adjust_batch_size(std::uint64_t index, std::int64_t batch) override;

  const std::vector<Shape>& getInputShapes() const override { return inputShapes_; }
  const std::vector<ElementDataType>& getInputTypes() const override { return inputTypes_; }
  const std::vector<Shape>& getOutputShapes() const override { return outputShapes_; }
  const std::vector<ElementDataType>& getOutputTypes() const override { return outputTypes_; }
  const std::vector<bool>& getDynamicBatchEnabled() const override { return dynamicBatch_; }
  std::uint64_t getTypeSize(ElementDataType type) const override;

  // The batch size after clamping, or the last one adjust_batch_size took.
  std::int64_t batchSize() const { return batchSize_; }

  static std::shared_mutex global_sophgo_creation_mutex;

  // The ElementDataType of a runtime element type; std::runtime_error
  // "unsupported bm_data_type_t" outside 0-10.
  static ElementDataType fromBmType(int bmType);

 private:
  std::shared_ptr<BMNNContext> context_;
  std::shared_ptr<BMNNNetwork> network_;
  std::shared_ptr<BMNNTensor> input_;
  bm_tensor_t inputDevice_{};
  std::uint64_t totalOutputSize_ = 0;
  std::vector<std::shared_ptr<BMNNTensor>> outputs_;
  std::vector<std::uint64_t> outputSizes_;
  std::int64_t maxBatch_ = -1;
  std::int64_t batchSize_ = 0;

  std::vector<Shape> inputShapes_;
  std::vector<ElementDataType> inputTypes_;
  std::vector<ElementDataType> outputTypes_;
  std::vector<Shape> outputShapes_;
  std::vector<bool> dynamicBatch_;
};

}  // namespace vud::inference
