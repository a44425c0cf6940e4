// Signed four-bit template codes, packed two to a byte: element 2k in the
// low nibble of byte k, element 2k + 1 in the high one, each in two's
// complement. The quantiser produces -7 ... 7 only; a stored nibble 8 reads
// as -8.
#pragma once

#include <cmath>

namespace vud::utils::int4_codes {

constexpr int kCodeLimit = 7;

// trunc(value * scale + 0.5) with one rounding (fused multiply-add), NaN to
// 0, clamped to -kCodeLimit ... kCodeLimit. The clamp is done in float, so
// that no huge value reaches the integer conversion.
inline int quantise(float value, float scale) {
  const float scaled = std::fma(value, scale, 0.5f);
  if (std::isnan(scaled)) return 0;
  const float code = std::trunc(scaled);
  if (code > kCodeLimit) return kCodeLimit;
  if (code < -kCodeLimit) return -kCodeLimit;
  return static_cast<int>(code);
}

inline unsigned char pack(int low, int high) {
  return static_cast<unsigned char>((low & 0x0f) | ((high & 0x0f) << 4));
}

inline int lowNibble(unsigned char byte) { return ((byte & 0x0f) ^ 8) - 8; }
inline int highNibble(unsigned char byte) { return ((byte >> 4) ^ 8) - 8; }

// Packs 2 * pairs values quantised at `scale`.
inline void quantisePairs(const float* values, unsigned char* codes, unsigned long pairs,
                          float scale) {
  for (unsigned long k = 0; k < pairs; ++k)
    codes[k] = pack(quantise(values[2 * k], scale), quantise(values[2 * k + 1], scale));
}

}  // namespace vud::utils::int4_codes
