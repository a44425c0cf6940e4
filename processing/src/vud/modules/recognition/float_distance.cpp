#include "vud/modules/recognition/float_distance.h"

#include <cmath>

#if defined(__x86_64__) && !defined(__FMA__)
#define VUD_FMA_DISPATCH 1
#endif

namespace vud::modules {

namespace {

#ifdef VUD_FMA_DISPATCH
// The same steps as floatDistance with the fused step inline; the library's
// fmaf gives the same bits through a call.
__attribute__((target("fma"))) float fmaInstructionsDistance(const float* a, const float* b,
                                                             std::size_t count) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float d = a[i] - b[i];
    sum = __builtin_fmaf(d, d, sum);
  }
  return sum;
}

bool hasFmaInstructions() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}
#endif

}  // namespace

float floatDistance(const float* a, const float* b, std::size_t count) {
#ifdef VUD_FMA_DISPATCH
  if (hasFmaInstructions()) return fmaInstructionsDistance(a, b, count);
#endif
  // Each step depends on the last: no vector width may regroup the sum.
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float d = a[i] - b[i];
    sum = std::fma(d, d, sum);
  }
  return sum;
}

}  // namespace vud::modules
