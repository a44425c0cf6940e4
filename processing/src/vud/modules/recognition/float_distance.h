// The squared Euclidean distance of two float features, fixed to the last
// bit: each difference is taken in single precision and added to the running
// sum with one fused multiply-add, in ascending order from +0. Verification
// and the template search both call it, so a distance found by search equals
// the verified one. Thread-safe; reads exactly `count` floats of each.
#pragma once

#include <cstddef>

namespace vud::modules {

float floatDistance(const float* a, const float* b, std::size_t count);

}  // namespace vud::modules
