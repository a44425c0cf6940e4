// Compiled with -mavx2 -mfma (CMakeLists.txt); entered only on processors
// that have both.
#include <immintrin.h>

#include "simd/tile_tables.h"
#include "simd/wide.h"

namespace vud::simd {

namespace {

struct Avx2 {
  using V = __m256;
  static constexpr int L = 8;
  // Four accumulators a row plus four of x in the registers.
  static constexpr int kDotRows = 2;
  // Two vectors of 8 lanes cover the 16 channels of kPackWidth. At that width six pixels take 12
  // accumulators, 2 weights and 1 broadcast: 15 registers.
  static constexpr int kMaxVectors = 2;
  // Accumulators, weights and one broadcast in 16 registers.
  static constexpr int pixelsFor(int vectors) { return vectors == 2 ? 6 : 12; }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V zero() { return _mm256_setzero_ps(); }
  static V splat(float x) { return _mm256_set1_ps(x); }
  // Computes a × b + c, so the addend comes last, unlike fma in simd/lanes.h, where it comes
  // first.
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  // Selects the first n lanes, n from 0 to 8, by sliding a window over the table: n = 3 loads from
  // index 5, three set lanes and then five clear ones.
  static __m256i mask(int n) {
    static const int bits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - n));
  }
  // Lanes from n on become zero and their memory is not read.
  static V loadPart(const float* p, int n) { return _mm256_maskload_ps(p, mask(n)); }
  static void storePart(float* p, V v, int n) { _mm256_maskstore_ps(p, mask(n), v); }
  // Adds lanes in a fixed order: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)). Another order
  // could change the last bits.
  static float sum(V v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
  }
};

#include "simd/wide_kernels.inl"

}  // namespace

const Kernels& avx2Kernels() {
  static constexpr Kernels kernels = kernelsOf<Avx2>(Level::avx2);
  return kernels;
}

}  // namespace vud::simd
