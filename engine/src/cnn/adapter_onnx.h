// The module whose whole computation is an ONNX model embedded in the
// container. ONNX Runtime is opened at run time through the process-wide
// OnnxRuntimeAdapter; the predictor holds one session of the model and runs
// it on the caller's thread, one forward pass at a time per adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cnn/module.h"

struct OrtApi;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtAllocator;
struct OrtMemoryInfo;

namespace vud::cnn {

// One session of a model with one float input of four dimensions and one
// float output. Failures throw rassert::Error; a failed constructor leaves
// nothing behind.
class ONNXPredictor {
 public:
  ONNXPredictor(const unsigned char* model, uint64_t model_size, uint64_t channels, uint64_t rows,
                uint64_t cols, const LoadCNNParams& params, std::string library_dir);
  ONNXPredictor(const ONNXPredictor&) = delete;
  ONNXPredictor& operator=(const ONNXPredictor&) = delete;
  ~ONNXPredictor();

  // input: channels × rows × cols floats; output receives outputCount().
  void predict(const float* input, float* output) const;

  // The model's output elements with its batch taken as 1.
  int64_t outputCount() const { return _output_count; }
  // The model's output shape, its first dimension set to 1.
  const std::vector<int64_t>& outputDims() const { return _output_dims; }
  const std::vector<int64_t>& inputDims() const { return _input_dims; }

  // Throws 0xaade2e30 with the runtime's message for a non-null status.
  void OrtCheckStatus(OrtStatus* status) const;

 private:
  void release() noexcept;

  uint64_t _channels;
  uint64_t _rows;
  uint64_t _cols;
  const OrtApi* _api = nullptr;
  char* _input_name = nullptr;
  std::vector<int64_t> _input_dims;
  char* _output_name = nullptr;
  std::vector<int64_t> _output_dims;
  int64_t _output_count = 0;
  OrtSession* _session = nullptr;
  OrtSessionOptions* _options = nullptr;
  OrtAllocator* _allocator = nullptr;
  OrtMemoryInfo* _memory = nullptr;
  // Keeps the runtime's environment and library alive while the session is.
  std::shared_ptr<void> _lease;
};

class AdapterONNX : public Module {
 public:
  AdapterONNX(::vud::utils::binaryio::bifstream& stream, LoadCNNParams params);
  ~AdapterONNX() override;

  // Scales the first channels of data to unit length in groups of the
  // output's channel count; all-zero groups stay as they are.
  void l2_normaliize(Data& data) const;

  // Takes the folder of a library file path (with its trailing "/"), or the
  // empty text when the path has no folder or only the root. Read by
  // predictors made afterwards.
  static void setONNXDllPath(const std::string& path);
  // A copy of the folder; safe from any thread.
  static std::string onnxDllPath();

  // The model hash: 0 for no bytes.
  static int32_t modelHash(const unsigned char* bytes, size_t count);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
  // The session is planned for its declared input alone: that size keeps
  // the plan and reports the model's output shape; another size throws
  // 0xea7faae0 as the base does.
  void resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                         FloatsAllocator* allocator) override;

 private:
  std::unique_ptr<ONNXPredictor> _predictor;
  std::shared_ptr<std::mutex> _forward_lock;

  static std::string onnx_dll_path;
  static std::mutex onnx_dll_path_mutex;
};

}  // namespace vud::cnn
