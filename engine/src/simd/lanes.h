// Four-float lanes for the engine's layer kernels: NEON on AArch64, SSE with
// FMA on x86-64. Every operation rounds once, so a kernel that sums in the
// same lane order gives the same bits on both targets.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#else
#error "four-float lanes need AArch64 or x86-64"
#endif

namespace vud::simd {

#if defined(__aarch64__)
using f32x4 = float32x4_t;
inline f32x4 load(const float* p) { return vld1q_f32(p); }
inline void store(float* p, f32x4 v) { vst1q_f32(p, v); }
inline f32x4 splat(float x) { return vdupq_n_f32(x); }
inline f32x4 zero() { return vdupq_n_f32(0.0f); }
inline f32x4 add(f32x4 a, f32x4 b) { return vaddq_f32(a, b); }
inline f32x4 sub(f32x4 a, f32x4 b) { return vsubq_f32(a, b); }
inline f32x4 mul(f32x4 a, f32x4 b) { return vmulq_f32(a, b); }
inline f32x4 max(f32x4 a, f32x4 b) { return vmaxq_f32(a, b); }
inline f32x4 min(f32x4 a, f32x4 b) { return vminq_f32(a, b); }
// a + b × c, rounded once.
inline f32x4 fma(f32x4 a, f32x4 b, f32x4 c) { return vfmaq_f32(a, b, c); }
// Lane i: (lane 0 + lane 1) + (lane 2 + lane 3) of the i-th argument.
inline f32x4 sums(f32x4 a, f32x4 b, f32x4 c, f32x4 d) {
  return vpaddq_f32(vpaddq_f32(a, b), vpaddq_f32(c, d));
}
// Rows a, b, c, d become columns: a = (a0, b0, c0, d0), b = (a1, b1, c1, d1)...
inline void transpose(f32x4& a, f32x4& b, f32x4& c, f32x4& d) {
  const float32x4x2_t ab = vtrnq_f32(a, b);
  const float32x4x2_t cd = vtrnq_f32(c, d);
  a = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
  b = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
  c = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
  d = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
}
#else
using f32x4 = __m128;
inline f32x4 load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, f32x4 v) { _mm_storeu_ps(p, v); }
inline f32x4 splat(float x) { return _mm_set1_ps(x); }
inline f32x4 zero() { return _mm_setzero_ps(); }
inline f32x4 add(f32x4 a, f32x4 b) { return _mm_add_ps(a, b); }
inline f32x4 sub(f32x4 a, f32x4 b) { return _mm_sub_ps(a, b); }
inline f32x4 mul(f32x4 a, f32x4 b) { return _mm_mul_ps(a, b); }
// NaN handling differs from NEON's; the kernels only feed these finite data
// or accept either result.
inline f32x4 max(f32x4 a, f32x4 b) { return _mm_max_ps(a, b); }
inline f32x4 min(f32x4 a, f32x4 b) { return _mm_min_ps(a, b); }
// a + b × c, rounded once.
inline f32x4 fma(f32x4 a, f32x4 b, f32x4 c) { return _mm_fmadd_ps(b, c, a); }
// Lane i: (lane 0 + lane 1) + (lane 2 + lane 3) of the i-th argument.
inline f32x4 sums(f32x4 a, f32x4 b, f32x4 c, f32x4 d) {
  return _mm_hadd_ps(_mm_hadd_ps(a, b), _mm_hadd_ps(c, d));
}
// Rows a, b, c, d become columns: a = (a0, b0, c0, d0), b = (a1, b1, c1, d1)...
inline void transpose(f32x4& a, f32x4& b, f32x4& c, f32x4& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
#endif

}  // namespace vud::simd
