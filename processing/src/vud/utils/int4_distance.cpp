#include "vud/utils/int4_distance.h"

#include "vud/utils/int4_codes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace vud::utils {

namespace {

using vud::utils::int4_codes::highNibble;
using vud::utils::int4_codes::lowNibble;

#if defined(__SSE2__)
// Sign-extends the nibbles held in 0..15 per byte: (v ^ 8) - 8.
inline __m128i signedNibbles(__m128i v) {
  const __m128i eight = _mm_set1_epi8(8);
  return _mm_sub_epi8(_mm_xor_si128(v, eight), eight);
}

// Sum of squares of 16 signed bytes (each within -15..15) as four 32-bit
// lanes.
inline __m128i squares(__m128i d) {
  const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(d, d), 8);
  const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(d, d), 8);
  return _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high));
}
#endif

#if defined(__x86_64__)
// Chosen at run time where the processor has it. Flipping bit 3 of both
// nibbles turns each code c into c + 8, so the difference of two flipped
// nibbles is the difference of the codes (-15 to 15); its square (at most
// 225) is looked up by absolute value as one byte and summed eight bytes at
// a time. Exact, like the other paths.
__attribute__((target("avx2"))) std::int32_t avx2Distance(const unsigned char* a,
                                                          const unsigned char* b,
                                                          std::size_t bytes) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i squares =
      _mm256_setr_epi8(0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                       static_cast<char>(169), static_cast<char>(196), static_cast<char>(225), 0, 1,
                       4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                       static_cast<char>(169), static_cast<char>(196), static_cast<char>(225));
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  std::size_t k = 0;
  for (; k + 32 <= bytes; k += 32) {
    const __m256i va =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)), flip);
    const __m256i vb =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)), flip);
    const __m256i dl = _mm256_sub_epi8(_mm256_and_si256(va, mask), _mm256_and_si256(vb, mask));
    const __m256i dh = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(va, 4), mask),
                                       _mm256_and_si256(_mm256_srli_epi16(vb, 4), mask));
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(_mm256_shuffle_epi8(squares, _mm256_abs_epi8(dl)), zero));
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(_mm256_shuffle_epi8(squares, _mm256_abs_epi8(dh)), zero));
  }
  __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (k + 16 <= bytes) {
    const __m128i va = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                     _mm256_castsi256_si128(flip));
    const __m128i vb = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)),
                                     _mm256_castsi256_si128(flip));
    const __m128i m = _mm256_castsi256_si128(mask);
    const __m128i table = _mm256_castsi256_si128(squares);
    const __m128i dl = _mm_sub_epi8(_mm_and_si128(va, m), _mm_and_si128(vb, m));
    const __m128i dh = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(va, 4), m),
                                    _mm_and_si128(_mm_srli_epi16(vb, 4), m));
    sum = _mm_add_epi64(
        sum, _mm_sad_epu8(_mm_shuffle_epi8(table, _mm_abs_epi8(dl)), _mm_setzero_si128()));
    sum = _mm_add_epi64(
        sum, _mm_sad_epu8(_mm_shuffle_epi8(table, _mm_abs_epi8(dh)), _mm_setzero_si128()));
    k += 16;
  }
  sum = _mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum));
  return static_cast<std::int32_t>(_mm_cvtsi128_si64(sum)) +
         int4DistanceScalar(a + k, b + k, bytes - k);
}

// The squares of two sixteen-byte features against the query's flipped
// nibbles: four 64-bit halves, two of two[0]'s sum (low 128 bits), two of
// two[1]'s (high).
__attribute__((target("avx2"))) inline __m256i halfSums(const unsigned char* const* two,
                                                        __m256i q_low, __m256i q_high,
                                                        __m256i squares) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i m = _mm256_xor_si256(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(two[1]),
                                                         reinterpret_cast<const __m128i*>(two[0])),
                                     flip);
  const __m256i dl = _mm256_sub_epi8(q_low, _mm256_and_si256(m, mask));
  const __m256i dh = _mm256_sub_epi8(q_high, _mm256_and_si256(_mm256_srli_epi16(m, 4), mask));
  return _mm256_add_epi64(_mm256_sad_epu8(_mm256_shuffle_epi8(squares, _mm256_abs_epi8(dl)), zero),
                          _mm256_sad_epu8(_mm256_shuffle_epi8(squares, _mm256_abs_epi8(dh)), zero));
}

// Sixteen-byte features, two to a register and eight at a time: the query's
// flipped nibbles are made once, and the eight sums leave in one register.
__attribute__((target("avx2"))) void avx2Distances16(const unsigned char* query,
                                                     const unsigned char* const* members,
                                                     std::size_t count, std::int32_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i squares =
      _mm256_setr_epi8(0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                       static_cast<char>(169), static_cast<char>(196), static_cast<char>(225), 0, 1,
                       4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                       static_cast<char>(169), static_cast<char>(196), static_cast<char>(225));
  const __m256i q = _mm256_xor_si256(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query))), flip);
  const __m256i q_low = _mm256_and_si256(q, mask);
  const __m256i q_high = _mm256_and_si256(_mm256_srli_epi16(q, 4), mask);
  // Each half is below 2^32: two of them share a 64-bit lane, then the
  // halves of each member are added and the eight sums put in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i t =
        _mm256_or_si256(halfSums(members + j, q_low, q_high, squares),
                        _mm256_slli_epi64(halfSums(members + j + 2, q_low, q_high, squares), 32));
    __m256i u =
        _mm256_or_si256(halfSums(members + j + 4, q_low, q_high, squares),
                        _mm256_slli_epi64(halfSums(members + j + 6, q_low, q_high, squares), 32));
    t = _mm256_add_epi32(t, _mm256_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2)));
    u = _mm256_add_epi32(u, _mm256_shuffle_epi32(u, _MM_SHUFFLE(1, 0, 3, 2)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                        _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(t, u), order));
  }
  for (; j < count; ++j) out[j] = avx2Distance(query, members[j], 16);
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::int32_t int4DistanceScalar(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
  std::int32_t sum = 0;
  for (std::size_t k = 0; k < bytes; ++k) {
    const int dl = lowNibble(a[k]) - lowNibble(b[k]);
    const int dh = highNibble(a[k]) - highNibble(b[k]);
    sum += dl * dl + dh * dh;
  }
  return sum;
}

void int4Distances(const unsigned char* query, const unsigned char* const* members,
                   std::size_t count, std::size_t bytes, std::int32_t* out) {
#if defined(__x86_64__)
  if (hasAvx2()) {
    if (bytes == 16) {
      avx2Distances16(query, members, count, out);
    } else {
      for (std::size_t j = 0; j < count; ++j) out[j] = avx2Distance(query, members[j], bytes);
    }
    return;
  }
#endif
  for (std::size_t j = 0; j < count; ++j) out[j] = int4Distance(query, members[j], bytes);
}

std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
#if defined(__x86_64__)
  if (hasAvx2()) return avx2Distance(a, b, bytes);
#endif
  std::size_t k = 0;
  std::int32_t sum = 0;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi8(0x0f);
  __m128i acc = _mm_setzero_si128();
  for (; k + 16 <= bytes; k += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    const __m128i dl = _mm_sub_epi8(signedNibbles(_mm_and_si128(va, mask)),
                                    signedNibbles(_mm_and_si128(vb, mask)));
    const __m128i dh = _mm_sub_epi8(signedNibbles(_mm_and_si128(_mm_srli_epi16(va, 4), mask)),
                                    signedNibbles(_mm_and_si128(_mm_srli_epi16(vb, 4), mask)));
    acc = _mm_add_epi32(acc, _mm_add_epi32(squares(dl), squares(dh)));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  sum = _mm_cvtsi128_si32(acc);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  int32x4_t acc = vdupq_n_s32(0);
  for (; k + 16 <= bytes; k += 16) {
    const int8x16_t va = vreinterpretq_s8_u8(vld1q_u8(a + k));
    const int8x16_t vb = vreinterpretq_s8_u8(vld1q_u8(b + k));
    // Shifting left then arithmetically right sign-extends the low nibble.
    const int8x16_t dl =
        vsubq_s8(vshrq_n_s8(vshlq_n_s8(va, 4), 4), vshrq_n_s8(vshlq_n_s8(vb, 4), 4));
    const int8x16_t dh = vsubq_s8(vshrq_n_s8(va, 4), vshrq_n_s8(vb, 4));
    int16x8_t sq = vmull_s8(vget_low_s8(dl), vget_low_s8(dl));
    sq = vmlal_s8(sq, vget_high_s8(dl), vget_high_s8(dl));
    acc = vpadalq_s16(acc, sq);
    sq = vmull_s8(vget_low_s8(dh), vget_low_s8(dh));
    sq = vmlal_s8(sq, vget_high_s8(dh), vget_high_s8(dh));
    acc = vpadalq_s16(acc, sq);
  }
  sum = vaddvq_s32(acc);
#endif
  return sum + int4DistanceScalar(a + k, b + k, bytes - k);
}

}  // namespace vud::utils
