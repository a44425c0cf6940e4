// The processing server: one network model, one inference session per
// accelerator device, and the request path that runs the items of any number
// of modules through client preprocessing, inference in packets and client
// postprocessing. Modules hold it through ProcessingServerWrapper (move-only)
// or share it as std::shared_ptr<vud::inference::ProcessingServer>.
//
// Modes, fixed at construction:
//   - batching: an ExecutionPipe is given; one session per device, several
//     packets per device, a synchroniser and a time-out thread, and the
//     three steps on the pipe's three pools;
//   - single-thread: no pipe; one session (first device) asked for batch 1,
//     and every step on the caller's thread inside submitToProcess;
//   - direct access (the legacy flag): no packets; the module runs the
//     session from legacyAccessToInferSession itself.
//
// Settings:
//   "model_path"   string, required
//   "backend"      "ONNXRuntime" (default) or "Sophgo"
//   "ONNXRuntime" / "Sophgo": map, the starting point of the session
//                  settings of that back-end ("library_path", ...)
//   "key_len"      int64: bytes of the model key, 0 for a plain file; when
//                  absent the key provider is asked with "model_version"
//                  (int64, default 1)
//   "key_data"     const unsigned char*: the key, when "key_len" is not 0
//   "use_cuda", "use_legacy": bool, default false (ONNX Runtime)
//   "batch_size"   int64, default 1; only with a pipe, and 1 unless above 0
//   "device_ids"   array of int64 (an entry of another type means device 0)
//   "device_id"    int64, when "device_ids" is absent or empty; default 0
//   "batch_timeout" int64 ms, default 1000: a partly filled packet closes
//                  once its oldest item has waited this long
//   "packets_per_device" int64, default 2 (with a pipe; else 1)
//
// ONNX Runtime model files are read once, whole, deciphered with the key
// when it is not empty. A file that starts with the bytes E2 DB 34 80 is a
// container: a signed 32-bit little-endian length N, N bytes of ONNX model,
// then data of the module (getModelBuffer gives the whole file). The
// server passes the key to the reader and keeps no copy of it.
//
// Failures of a step (preprocessSingle, getProcessedDataPtr, the session's
// infer, postprocessSingle) are set on the futures of the items they hit
// and leave the server serving. In single-thread mode the exception also
// leaves submitToProcess; in batching mode the pool worker reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/inference_session.h"

namespace vud::utils {
class ExecutionPipe;
class Profiler;
}  // namespace vud::utils

namespace vud::inference {

// What a module implements to be served. The client must outlive every item
// it submitted. In batching mode its operations run on pool threads, several
// at once.
class Client {
 public:
  virtual ~Client();

  // Fills `processed` (empty on entry) with what getProcessedDataPtr needs.
  virtual void preprocessSingle(vud::data::context::v2::Context& input,
                                vud::data::context::v2::Context& processed) = 0;
  // The item's network input: one batch row of the model input (its element
  // type and layout). The server copies it at once.
  virtual const unsigned char* getProcessedDataPtr(vud::data::context::v2::Context& processed) = 0;
  // `output` holds the whole packet's outputs (InferenceSession layout);
  // `processed` also carries "output_shapes" (std::vector<Shape>, batch
  // dimension included) and "output_types" (std::vector<ElementDataType>);
  // `index` is the item's row. Writes the item's results into `input`.
  virtual void postprocessSingle(std::shared_ptr<unsigned char> output,
                                 vud::data::context::v2::Context& input,
                                 vud::data::context::v2::Context& processed,
                                 std::int64_t index) = 0;
};

}  // namespace vud::inference

class ProcessingServerImpl;

class ProcessingServerWrapper {
 public:
  // The key provider writes the key length (0 for a plain file) and a
  // pointer to the key bytes, valid until construction ends, for the model
  // version it is given; it is called at most once, during construction.
  using KeyProvider = std::function<void(long&, unsigned char const*&, int)>;

  // `pipe` and `profiler` may be empty. Any failure propagates; nothing is
  // kept and no thread is left running.
  ProcessingServerWrapper(const vud::data::context::v2::Context& settings,
                          std::shared_ptr<vud::utils::ExecutionPipe> pipe, KeyProvider keyProvider,
                          bool legacy, std::shared_ptr<vud::utils::Profiler> profiler);
  ProcessingServerWrapper(ProcessingServerWrapper&& other) noexcept;
  ProcessingServerWrapper(const ProcessingServerWrapper&) = delete;
  ProcessingServerWrapper& operator=(const ProcessingServerWrapper&) = delete;
  ProcessingServerWrapper& operator=(ProcessingServerWrapper&&) = delete;
  // Completes every accepted item (up to "batch_timeout" plus the work in
  // flight), then releases the sessions. No other thread may call the server
  // once it has begun.
  ~ProcessingServerWrapper();

  // Of the first session; never change after construction.
  const std::vector<vud::inference::Shape>& getInputShapes() const;
  const std::vector<vud::inference::ElementDataType>& getInputTypes() const;
  // The whole model file as read, header included; null for "Sophgo". Lives
  // as long as the server.
  const unsigned char* getModelBuffer() const;
  // Bytes of that buffer; 0 when there is none.
  std::size_t getModelBufferSize() const;

  // The first session, shared; it stays in the server. Throws
  // std::runtime_error in batching mode. The caller runs it one call at a
  // time and must not submit items to the same server meanwhile.
  std::shared_ptr<vud::inference::InferenceSession> legacyAccessToInferSession();

  // Runs `item` through `client`; the future's value is the item after
  // postprocessSingle. Ready on return in single-thread mode. After the
  // destructor began, the item comes back unchanged. Throws
  // std::runtime_error on a direct-access server. Any thread.
  std::shared_ptr<std::future<vud::data::context::v2::Context>> submitToProcess(
      vud::inference::Client& client, vud::data::context::v2::Context item);

  // What construction made of the settings, for logs and tests.
  struct Layout {
    std::vector<std::int64_t> devices;  // one per session, in pool order
    std::size_t packets = 0;
    std::int64_t capacity = 0;  // items per packet
    std::int64_t itemSize = 0;  // bytes of one item's input
  };
  Layout layout() const;

 private:
  std::unique_ptr<ProcessingServerImpl> impl_;
};

namespace vud::inference {

class ProcessingServer : public ProcessingServerWrapper {
 public:
  using ProcessingServerWrapper::ProcessingServerWrapper;
  explicit ProcessingServer(ProcessingServerWrapper&& wrapper)
      : ProcessingServerWrapper(std::move(wrapper)) {}

  // A shared server over the module's static key provider, not for direct
  // access.
  template <typename Module>
  static std::shared_ptr<ProcessingServer> make_shared(
      const vud::data::context::v2::Context& settings,
      std::shared_ptr<vud::utils::ExecutionPipe> pipe,
      std::shared_ptr<vud::utils::Profiler> profiler) {
    return std::make_shared<ProcessingServer>(ProcessingServerWrapper(
        settings, std::move(pipe), &Module::getEncriptionKey, false, std::move(profiler)));
  }
};

}  // namespace vud::inference
