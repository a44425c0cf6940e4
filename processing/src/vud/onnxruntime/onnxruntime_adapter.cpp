#include "vud/onnxruntime/onnxruntime_adapter.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "vud/utils/rassert.h"

// Sanitizer builds keep the library mapped at exit (see the destructor).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VUD_ORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VUD_ORT_SANITIZED 1
#endif
#endif

namespace vud::inference {

using vud::data::context::v2::Context;
namespace rassert = vud::utils::rassert;

std::unique_ptr<OnnxRuntimeAdapter> OnnxRuntimeAdapter::pinstance_;
std::unique_ptr<OnnxRuntimeAdapter> OnnxRuntimeAdapter::pinstance_cuda_;
std::mutex OnnxRuntimeAdapter::mutex_;
std::mutex OnnxRuntimeAdapter::mutex_cuda_;

namespace {

constexpr uint32_t kLoadError = 0x032ad038;

std::string canonicalFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

std::string loaderMessage() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

// The runtime named by "library_path" runs in our process, and the local
// HTTP API can change module settings; so the folder must be one that the
// people who built or started the program chose.
void checkAllowedFolder(const std::string& folder, const std::string& library) {
  const std::string canonical = canonicalFolder(folder);
  if (!canonical.empty()) {
    for (const auto& allowed : OnnxRuntimeAdapter::allowedFolders()) {
      if (allowed == canonical) return;
    }
  }
  const std::string reason = "the folder " + folder +
                             " is not one of the folders the runtime may be loaded from";
  std::cerr << "*OnnxRuntimeAdapter* refused to load " << library << ": " << reason << std::endl;
  rassert::failMessage("ERROR: " + library + " could not be loaded - " + reason, kLoadError);
}

}  // namespace

void OnnxRuntimeAdapter::keepTelemetryOff() {
  // The runtime reads it when an environment is made. Written only when it
  // is not so already: a program that sets it before its threads start
  // never changes the environment under them.
  const char* set = std::getenv(kTelemetrySwitch);
  if (set == nullptr || std::string(set) != "1") ::setenv(kTelemetrySwitch, "1", 1);
}

std::vector<std::string> OnnxRuntimeAdapter::allowedFolders() {
  // The environment is read once: later changes to it do not widen the list.
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> list;
    auto add = [&list](const std::string& folder) {
      if (folder.empty()) return;
      const std::string canonical = canonicalFolder(folder);
      if (!canonical.empty()) list.push_back(canonical);
    };
#ifdef VUD_ONNXRUNTIME_SETUP_DIR
    add(VUD_ONNXRUNTIME_SETUP_DIR);
#endif
    if (const char* extra = std::getenv("VUD_ONNXRUNTIME_DIRS")) {
      std::stringstream items(extra);
      std::string item;
      while (std::getline(items, item, ':')) add(item);
    }
    return list;
  }();
  return folders;
}

OnnxRuntimeAdapter* OnnxRuntimeAdapter::GetInstance(const Context& settings) {
  const bool cuda = settings.get<bool>("use_cuda", false);
  const bool legacy = settings.get<bool>("use_legacy", false);
  std::lock_guard<std::mutex> lock(cuda ? mutex_cuda_ : mutex_);
  std::unique_ptr<OnnxRuntimeAdapter>& instance = cuda ? pinstance_cuda_ : pinstance_;
  if (!instance) {
    std::string file = cuda ? (legacy ? "libonnxruntime_cuda_legacy.so" : "libonnxruntime_cuda.so")
                            : (legacy ? "libonnxruntime_legacy.so" : "libonnxruntime.so");
    std::string path = file;
    if (const Context* folder = settings.findMember("library_path")) {
      const auto& name = folder->as<std::string>();
      path = name + "/" + file;
      checkAllowedFolder(name, path);
    }
    instance = std::make_unique<OnnxRuntimeAdapter>(path, cuda, legacy);
  }
  return instance.get();
}

OnnxRuntimeAdapter::OnnxRuntimeAdapter(const std::string& libraryPath, bool /*cuda*/,
                                       bool /*legacy*/) {
  // Symbols at once, and without RTLD_DEEPBIND: deep binding makes the
  // library take the C++ runtime's own copies of data that a program keeps
  // in copy relocations (std::ctype<char>::id among them), and its start-up
  // then fails with std::bad_cast. The runtime exports only its entry
  // points, so its own symbols bind to itself anyway; sanitizers refuse the
  // flag too.
  handle_ = ::dlopen(libraryPath.c_str(), RTLD_NOW);
  RASSERT_MSG(handle_ != nullptr, kLoadError,
              "ERROR: " + libraryPath + " could not be loaded - " + loaderMessage());
  try {
    ::dlerror();
    using GetApiBase = const OrtApiBase* (*)();
    auto getBase = reinterpret_cast<GetApiBase>(::dlsym(handle_, "OrtGetApiBase"));
    RASSERT_MSG(getBase != nullptr, 0x4a7f85d1, loaderMessage());
    const OrtApiBase* base = getBase();
    RASSERT_MSG(base != nullptr, 0x4a7f85d1, "ERROR: OrtGetApiBase gave no table");
    api_ = base->GetApi(ort::kApiVersion);
    RASSERT_MSG(api_ != nullptr, 0xd6d1b198, "ERROR: uninitialized Runtime");
    keepTelemetryOff();
    if (OrtStatus* status = api_->CreateEnv(ort::kLogError, "OnnxRuntime", &env_)) {
      std::string message = api_->GetErrorMessage(status);
      api_->ReleaseStatus(status);
      throw rassert::Error(0x312bca42, message);
    }
  } catch (...) {
    ::dlclose(handle_);
    throw;
  }
}

OnnxRuntimeAdapter::~OnnxRuntimeAdapter() {
  // Closing the runtime under a live session crashes it; an adapter that
  // still serves sessions at program exit leaves both to the system.
  if (sessions_.load() > 0) return;
  if (api_ != nullptr && env_ != nullptr) api_->ReleaseEnv(env_);
#ifndef VUD_ORT_SANITIZED
  // Sanitizer builds keep the library mapped: its own process-wide memory
  // would otherwise look lost to the leak check that runs after us.
  if (handle_ != nullptr) ::dlclose(handle_);
#endif
}

const OrtApi* OnnxRuntimeAdapter::GetApi() const {
  RASSERT_MSG(api_ != nullptr, 0xd6d1b198, "ERROR: uninitialized Runtime");
  return api_;
}

OrtEnv* OnnxRuntimeAdapter::GetEnv() const {
  RASSERT_MSG(env_ != nullptr, 0xb3d16198, "ERROR: uninitialized Ort Environment");
  return env_;
}

OrtStatus* OnnxRuntimeAdapter::SessionOptionsAppendExecutionProvider_CUDA(
    OrtSessionOptions* options, int device) {
  RASSERT_MSG(options != nullptr, 0xd68fb198,
              "ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_CUDA");
  RASSERT_MSG(handle_ != nullptr, 0xdaaab198,
              "ERROR: null handle in SessionOptionsAppendExecutionProvider_CUDA");
  ::dlerror();
  using Append = OrtStatus* (*)(OrtSessionOptions*, int);
  auto append =
      reinterpret_cast<Append>(::dlsym(handle_, "OrtSessionOptionsAppendExecutionProvider_CUDA"));
  RASSERT_MSG(append != nullptr, 0x9384aad1, loaderMessage());
  return append(options, device);
}

OrtStatus* OnnxRuntimeAdapter::SessionOptionsAppendExecutionProvider_Nnapi(
    OrtSessionOptions* options, std::uint32_t flags) {
  RASSERT_MSG(options != nullptr, 0xd1c402dc,
              "ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_Nnapi");
  RASSERT_MSG(handle_ != nullptr, 0xd1c402dc,
              "ERROR: null handle in SessionOptionsAppendExecutionProvider_Nnapi");
  ::dlerror();
  using Append = OrtStatus* (*)(OrtSessionOptions*, std::uint32_t);
  auto append =
      reinterpret_cast<Append>(::dlsym(handle_, "OrtSessionOptionsAppendExecutionProvider_Nnapi"));
  RASSERT_MSG(append != nullptr, 0x278227eb, loaderMessage());
  return append(options, flags);
}

OnnxRuntimeAdapter::SessionLease::SessionLease(OnnxRuntimeAdapter* adapter) : adapter_(adapter) {
  adapter_->sessions_.fetch_add(1);
}

OnnxRuntimeAdapter::SessionLease::~SessionLease() { adapter_->sessions_.fetch_sub(1); }

}  // namespace vud::inference
