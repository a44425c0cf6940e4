// Compiled with AVX-512 F, BW, DQ and VL (CMakeLists.txt); entered only on
// processors that have them.
#include <immintrin.h>

#include "simd/tile_tables.h"
#include "simd/wide.h"

namespace vud::simd {

namespace {

struct Avx512 {
  using V = __m512;
  static constexpr int L = 16;
  // Four accumulators a row plus four of x in the registers.
  static constexpr int kDotRows = 4;
  static constexpr int kMaxVectors = 4;
  // Accumulators, weights and one broadcast in 32 registers.
  static constexpr int pixelsFor(int vectors) {
    return vectors == 4 ? 6 : vectors == 3 ? 8 : 12;
  }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V zero() { return _mm512_setzero_ps(); }
  static V splat(float x) { return _mm512_set1_ps(x); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static V loadPart(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void storePart(float* p, V v, int n) { _mm512_mask_storeu_ps(p, mask(n), v); }
  static float sum(V v) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    const __m128 g = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 q = _mm_add_ps(g, _mm_movehl_ps(g, g));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
  }
};

#include "simd/wide_kernels.inl"

}  // namespace

const Kernels& avx512Kernels() {
  static constexpr Kernels kernels = kernelsOf<Avx512>(Level::avx512);
  return kernels;
}

}  // namespace vud::simd
