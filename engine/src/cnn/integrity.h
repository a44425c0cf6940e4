// The integrity constants of the engine's model data, shared by every reader
// and writer: the float-array digest, the mini_hash folds of module sizes and
// layers, the ONNX model hash, the TensorFlow Lite check words and the region
// detector's block digest.
//
// Chosen values: every fold works modulo the prime 2147483647 (2^31 - 1), so
// a result fits a non-negative int32; every multiplier is odd. Digest bytes
// count unsigned. Arithmetic is unsigned 64-bit, never signed overflow.
//
// Frozen: the engine's model users store expected mini_hash values made with
// these numbers. Changing any of them breaks those checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vud::cnn::integrity {

constexpr uint64_t kModulus = 2147483647u;

// Float-array digest: d = (d × kDigestMultiplier + byte) mod kModulus.
constexpr uint64_t kDigestMultiplier = 257u;

namespace detail {

// x mod (2^31 - 1) for any 64-bit x, by folding the high bits onto the low.
inline uint64_t reduce(uint64_t x) {
  x = (x & kModulus) + (x >> 31);
  x = (x & kModulus) + (x >> 31);
  return x >= kModulus ? x - kModulus : x;
}

}  // namespace detail

inline int32_t digestBytes(const unsigned char* bytes, size_t count, uint64_t start = 0) {
  // Four bytes per step: d × 257^4 stays below 2^64 for d below the modulus.
  constexpr uint64_t m2 = kDigestMultiplier * kDigestMultiplier;
  constexpr uint64_t m3 = m2 * kDigestMultiplier;
  constexpr uint64_t m4 = m3 * kDigestMultiplier;
  uint64_t d = detail::reduce(start);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    d = detail::reduce(d * m4 + bytes[i] * m3 + bytes[i + 1] * m2 +
                       bytes[i + 2] * kDigestMultiplier + bytes[i + 3]);
  }
  for (; i < count; ++i) d = detail::reduce(d * kDigestMultiplier + bytes[i]);
  return static_cast<int32_t>(d);
}

// The six size values (input channels, rows, cols, output channels, rows,
// cols) weigh in with one multiplier each; the mixed value then joins the
// module's hash as h = (h × kSizesFold + mixed) mod kModulus.
constexpr uint64_t kSizeMultipliers[6] = {31u, 37u, 41u, 43u, 47u, 53u};
constexpr uint64_t kSizesFold = 1000003u;

// A value folded into a module's hash: h = (h × multiplier + value) mod
// kModulus, the value taken modulo kModulus first (a negative int32 as its
// unsigned 32-bit pattern).
inline int32_t fold(int32_t hash, uint64_t multiplier, uint64_t value) {
  const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(hash)) % kModulus;
  return static_cast<int32_t>((h * multiplier + value % kModulus) % kModulus);
}

inline int32_t foldSizes(int32_t hash, const uint64_t (&values)[6]) {
  uint64_t mixed = 0;
  for (int i = 0; i < 6; ++i)
    mixed = (mixed + (values[i] % kModulus) * kSizeMultipliers[i]) % kModulus;
  return fold(hash, kSizesFold, mixed);
}

// Per layer: the multiplier with which each tensor digest or child hash
// joins the layer's hash.
constexpr uint64_t kPReluWeights = 7919u;
constexpr uint64_t kBatchNormWeights = 7927u;
constexpr uint64_t kBatchNormBias = 7933u;
constexpr uint64_t kLinearWeights = 7937u;
constexpr uint64_t kLinearBias = 7949u;
constexpr uint64_t kSequentialChild = 7951u;
constexpr uint64_t kDepthConcatChild = 7963u;
constexpr uint64_t kConvolutionWeights = 7993u;
constexpr uint64_t kConvolutionBias = 8009u;

// The ONNX adapter's model hash: the digest of the embedded model's bytes,
// folded into the module's hash with this multiplier.
constexpr uint64_t kOnnxModel = 8011u;

// Four 32-bit lanes over bytes taken as signed 8-bit values: lane k starts
// at 0 and runs lane = lane × multipliers[k] + byte × weights[k], wrapping
// at 32 bits.
inline void laneDigest(const unsigned char* bytes, size_t count, const uint32_t (&multipliers)[4],
                       const uint32_t (&weights)[4], uint32_t (&lanes)[4]) {
  uint32_t w[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < count; ++i) {
    const auto b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    for (int k = 0; k < 4; ++k) w[k] = w[k] * multipliers[k] + b * weights[k];
  }
  for (int k = 0; k < 4; ++k) lanes[k] = w[k];
}

// The TensorFlow Lite adapter's four check words over its embedded model.
constexpr uint32_t kTfliteCheckP[4] = {0x2c9277b5u, 0x6b43a9b5u, 0x3d4d51cbu, 0x7a63f2e1u};
constexpr uint32_t kTfliteCheckQ[4] = {0x1f3d5b79u, 0x4cf5ad43u, 0x0b8a3f27u, 0x5e2b19d3u};

inline void tfliteCheckWords(const unsigned char* bytes, size_t count, uint32_t (&words)[4]) {
  laneDigest(bytes, count, kTfliteCheckP, kTfliteCheckQ, words);
}

// The region detector's model file: the digest stored after each network
// block, lanes 0 to 3 (make_detector_models.py writes it with these values).
constexpr uint32_t kRegionBlockMultipliers[4] = {0x6c8e9cf5u, 0x3a1f5c27u, 0x9b04d6e3u,
                                                 0x4f7a2b19u};
constexpr uint32_t kRegionBlockWeights[4] = {0x2d35c3a7u, 0x71b8e40bu, 0x0e96f5d1u, 0x5c4a1b63u};

inline void regionBlockDigest(const unsigned char* bytes, size_t count, uint32_t (&lanes)[4]) {
  laneDigest(bytes, count, kRegionBlockMultipliers, kRegionBlockWeights, lanes);
}

}  // namespace vud::cnn::integrity
