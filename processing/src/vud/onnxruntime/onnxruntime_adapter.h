// OnnxRuntimeAdapter: the process-wide loader of one ONNX Runtime shared
// library. ONNX Runtime is not linked into the program; the adapter opens
// the library at run time, takes its C function table (version 4) and
// creates the one environment that every ONNX Runtime user of its kind
// shares (the inference session, the engine's model adapter, the CUDA
// probe).
//
// A process has at most two adapters, one per kind: the CUDA build and the
// plain build. The first GetInstance of a kind decides which file it loads:
//
//   use_cuda  use_legacy  file
//   false     false       libonnxruntime.so
//   false     true        libonnxruntime_legacy.so
//   true      false       libonnxruntime_cuda.so
//   true      true        libonnxruntime_cuda_legacy.so
//
// "library_path" names the folder of that file; it must be one of the
// folders the runtime may be loaded from (the folder the build was set up
// with, plus those listed in VUD_ONNXRUNTIME_DIRS, separated by ':', read at
// the first use). Without it the bare file name goes to the system's library
// search.
//
// The runtime's telemetry would keep a device identifier and an event
// database under the user's home (~/.cache/Microsoft/...) and a session file
// in the temporary folder: every adapter switches it off through the
// runtime's environment variable ORT_DISABLE_TELEMETRY=1 before it makes its
// environment, so the runtime writes nothing of its own.
//
// Adapters live until program exit. Sessions hold a SessionLease while they
// exist, so that the environment and the library outlive every session: at
// exit an adapter with sessions left keeps both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/onnxruntime/ort_api.h"

namespace vud::inference {

class OnnxRuntimeAdapter {
 public:
  // The adapter of the kind the settings choose ("use_cuda", "use_legacy",
  // both bool, false when absent; "library_path", string), created on the
  // first request of that kind and returned unchanged afterwards, whatever
  // the other keys say then. Safe from any thread. Failures (exceptions of
  // the constructor, a "library_path" outside the allowed folders) leave the
  // kind without an adapter, so the next request tries again.
  static OnnxRuntimeAdapter* GetInstance(const vud::data::context::v2::Context& settings);

  // Opens `libraryPath` and creates the environment. Throws
  // vud::utils::rassert::Error: 0x032ad038 the library cannot be loaded,
  // 0x4a7f85d1 it has no "OrtGetApiBase", 0x312bca42 the environment cannot
  // be created (the runtime's message as the whole text).
  OnnxRuntimeAdapter(const std::string& libraryPath, bool cuda, bool legacy);
  OnnxRuntimeAdapter(const OnnxRuntimeAdapter&) = delete;
  OnnxRuntimeAdapter& operator=(const OnnxRuntimeAdapter&) = delete;
  ~OnnxRuntimeAdapter();

  // The function table; throws 0xd6d1b198 when there is none.
  const OrtApi* GetApi() const;
  // The shared environment; throws 0xb3d16198 when there is none.
  OrtEnv* GetEnv() const;

  // Calls the library's exported provider functions of the same names and
  // returns their status (null on success; the caller releases it). Throw
  // vud::utils::rassert::Error for null options, a missing library handle or
  // a function the library does not export (the loader's message).
  OrtStatus* SessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* options, int device);
  OrtStatus* SessionOptionsAppendExecutionProvider_Nnapi(OrtSessionOptions* options,
                                                        std::uint32_t flags);

  // Keeps the library and the environment of an adapter alive at program
  // exit while it exists. Sessions hold one for their lifetime.
  class SessionLease {
   public:
    explicit SessionLease(OnnxRuntimeAdapter* adapter);
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;
    ~SessionLease();

   private:
    OnnxRuntimeAdapter* adapter_;
  };

  // Sessions currently holding a lease.
  int liveSessions() const { return sessions_.load(); }

  // The canonical folders the runtime may be loaded from.
  static std::vector<std::string> allowedFolders();

  // Sets ORT_DISABLE_TELEMETRY to "1" unless it is so already. Programs call
  // it before their threads start (setenv is not safe beside a getenv of
  // another thread); every adapter calls it before it makes its environment.
  static void keepTelemetryOff();
  static constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

 private:
  void* handle_ = nullptr;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  std::atomic<int> sessions_{0};

  static std::unique_ptr<OnnxRuntimeAdapter> pinstance_;
  static std::unique_ptr<OnnxRuntimeAdapter> pinstance_cuda_;
  static std::mutex mutex_;
  static std::mutex mutex_cuda_;
};

}  // namespace vud::inference
