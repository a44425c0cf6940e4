/*
 * Answers whether CUDA and TensorRT can be used, each through a static cache of its own that is
 * shared by the calling threads. The CUDA probe goes as far as adding the CUDA provider to
 * throwaway session options and loads no model.
 */
#include "vud/inference/accelerator_probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "vud/data/context.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"

namespace vud::data {

bool CachedProbe::get(std::uint64_t nowSeconds, const std::function<bool()>& probe) {
  std::uint64_t last = lastProbe_.load();
  // kNever needs its own test because the unsigned difference wraps: at second 5 it would be 6,
  // which looks fresh. A failed exchange reloads last, so a thread that lost the race sees the new
  // time and leaves the loop, while a spurious failure tries again.
  while (last == kNever || nowSeconds - last > kFreshSeconds) {
    // Whoever moves the time on probes; the others answer from the cache.
    if (lastProbe_.compare_exchange_weak(last, nowSeconds)) {
      const bool answer = probe();
      // Until this store other callers read the previous answer, which is false before the first
      // probe has ended.
      lastAnswer_.store(answer);
      return answer;
    }
  }
  return lastAnswer_.load();
}

std::uint64_t steadySeconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

bool verboseCudaCheck() {
  const char* value = std::getenv("VERBOSE_CUDA_CHECK");
  // The comparison is exact, so "No" and "0" turn the reasons on.
  return value != nullptr && std::strcmp(value, "no") != 0;
}

bool checkIsCudaAvailable() {
  static CachedProbe cache;
  return cache.get(steadySeconds(), [] { return __checkIsCudaAvailable(verboseCudaCheck()); });
}

bool checkIsTensorRtAvailable() {
  static CachedProbe cache;
  return cache.get(steadySeconds(),
                   [] { return __checkIsTensorRtAvailable(verboseCudaCheck()); });
}

bool __checkIsTensorRtAvailable(bool /*verbose*/) { return false; }

bool __checkIsCudaAvailable(bool verbose) {
  auto tell = [verbose](const char* reason) {
    if (verbose) std::cerr << reason << "\n" << std::flush;
  };
  context::v2::Context settings;
  settings["use_cuda"] = true;
  settings["use_legacy"] = true;
  // Every failure, also those after the adapter exists (no table, no CUDA
  // function in the library), means "not available": the status route that
  // asks has nothing to do with an exception.
  try {
    auto* adapter = vud::inference::OnnxRuntimeAdapter::GetInstance(settings);
    if (adapter == nullptr) return false;
    const OrtApi* api = adapter->GetApi();
    OrtSessionOptions* options = nullptr;
    // A non-null status is an error that has to be released here, and its message belongs to it,
    // so the message is told first.
    if (OrtStatus* status = api->CreateSessionOptions(&options)) {
      tell(api->GetErrorMessage(status));
      api->ReleaseStatus(status);
      return false;
    }
    OrtStatus* status = nullptr;
    // The append can throw as well as return a status. The options are released here because the
    // outer handler cannot reach them.
    try {
      status = adapter->SessionOptionsAppendExecutionProvider_CUDA(options, 0);
    } catch (...) {
      api->ReleaseSessionOptions(options);
      throw;
    }
    const bool available = status == nullptr;
    if (!available) tell(api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    api->ReleaseSessionOptions(options);
    return available;
  } catch (const std::exception& e) {
    tell(e.what());
    return false;
  }
}

}  // namespace vud::data
