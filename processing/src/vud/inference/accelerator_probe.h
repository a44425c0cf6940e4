// Accelerator availability probes for the agent status: whether ONNX
// Runtime's CUDA execution provider can be used, and whether TensorRT can
// (never, in this system). Each answer is kept for 15 seconds.
//
// The probes are called from the threads of the local HTTP server; the
// caches are atomic, and of callers that find a cache stale at the same
// time only one probes while the others keep the previous answer.
//
// VERBOSE_CUDA_CHECK set to anything but "no" (the empty value included)
// writes the reason of a negative CUDA answer to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace vud::data {

bool checkIsCudaAvailable();
bool checkIsTensorRtAvailable();

// The uncached probes. The CUDA probe asks the CUDA adapter of the legacy
// variant; every failure, thrown or returned, answers false.
bool __checkIsCudaAvailable(bool verbose);
bool __checkIsTensorRtAvailable(bool verbose);

// Whether VERBOSE_CUDA_CHECK asks for the reasons.
bool verboseCudaCheck();

// One probe's answer with the whole second of the clock it was asked at.
class CachedProbe {
 public:
  static constexpr std::uint64_t kFreshSeconds = 15;

  // The cached answer when at most 15 s old, else the answer of
  // probe(), stored together with the time. The time is stored
  // before probing, so a probe that throws keeps the previous answer for
  // the next 15 s.
  bool get(std::uint64_t nowSeconds, const std::function<bool()>& probe);

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::atomic<std::uint64_t> lastProbe_{kNever};
  std::atomic<bool> lastAnswer_{false};
};

// Whole seconds of the steady clock.
std::uint64_t steadySeconds();

}  // namespace vud::data
