#include "vud/utils/int4_distance.h"

#include <atomic>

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

// sum m (m - 2p) over one 32-byte step of a member, as 16-bit pair sums.
__attribute__((target("avx2"))) inline __m256i wideStep(const unsigned char* member,
                                                        __m256i twice_low, __m256i twice_high) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i v =
      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(member)), flip);
  const __m256i low = _mm256_and_si256(v, mask);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  return _mm256_add_epi16(_mm256_maddubs_epi16(low, _mm256_sub_epi8(low, twice_low)),
                          _mm256_maddubs_epi16(high, _mm256_sub_epi8(high, twice_high)));
}

// Two sixteen-byte members side by side against the query's doubled
// flipped nibbles: lanes 0-3 the first's four parts of sum m (m - 2p), 4-7
// the second's.
__attribute__((target("avx2"))) inline __m256i inOrderParts(const unsigned char* two,
                                                            __m256i twice_low,
                                                            __m256i twice_high) {
  return _mm256_madd_epi16(wideStep(two, twice_low, twice_high), _mm256_set1_epi16(1));
}

// Sixteen-byte features side by side, eight at a time: with p and m the
// query's and a member's flipped nibbles, sum (p - m)^2 = sum p^2 +
// sum m (m - 2p), two products a byte by maddubs (pair sums within +-900,
// low and high nibbles together within +-1800), as the wide path below.
__attribute__((target("avx2"))) void avx2DistancesInOrder16(const unsigned char* query,
                                                            const unsigned char* members,
                                                            std::size_t count, std::int32_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i q = _mm256_xor_si256(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query))), flip);
  const __m256i q_low = _mm256_and_si256(q, mask);
  const __m256i q_high = _mm256_and_si256(_mm256_srli_epi16(q, 4), mask);
  const __m256i twice_low = _mm256_add_epi8(q_low, q_low);
  const __m256i twice_high = _mm256_add_epi8(q_high, q_high);
  std::int32_t query_squares = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    const int low = (query[k] & 0x0f) ^ 8;
    const int high = (query[k] >> 4) ^ 8;
    query_squares += low * low + high * high;
  }
  const __m256i squares = _mm256_set1_epi32(query_squares);
  // After two rounds of pairwise sums the halves hold members 0, 2, 4, 6
  // and 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const unsigned char* m = members + 16 * j;
    const __m256i h =
        _mm256_hadd_epi32(_mm256_hadd_epi32(inOrderParts(m, twice_low, twice_high),
                                            inOrderParts(m + 32, twice_low, twice_high)),
                          _mm256_hadd_epi32(inOrderParts(m + 64, twice_low, twice_high),
                                            inOrderParts(m + 96, twice_low, twice_high)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                        _mm256_add_epi32(_mm256_permutevar8x32_epi32(h, order), squares));
  }
  for (; j < count; ++j) out[j] = avx2Distance(query, members + 16 * j, 16);
}

// Features of a multiple of 32 bytes, one to four members at a time, the
// query's part made once. With p and m the query's and a member's flipped
// nibbles (code + 8, 0 to 15), sum (p - m)^2 = sum p^2 + sum m (m - 2p):
// maddubs multiplies m (unsigned) by m - 2p (-30 to 15) and adds neighbours,
// so one step takes two products per byte and no table. The 16-bit sums
// stay within +-900 a step; they go to 32 bits every kFlushSteps steps.
constexpr std::size_t kFlushSteps = 32;
// The longest feature whose query part the batch keeps (2048 elements).
constexpr std::size_t kWideMaxBytes = 1024;

struct WideQuery {
  __m256i twice_low[kWideMaxBytes / 32];
  __m256i twice_high[kWideMaxBytes / 32];
  std::int32_t squares = 0;
};

__attribute__((target("avx2"))) void prepareWideQuery(const unsigned char* query, std::size_t bytes,
                                                      WideQuery& q) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x88));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (std::size_t s = 0; s < bytes / 32; ++s) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 32 * s)), flip);
    const __m256i low = _mm256_and_si256(v, mask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
    q.twice_low[s] = _mm256_add_epi8(low, low);
    q.twice_high[s] = _mm256_add_epi8(high, high);
  }
  std::int32_t squares = 0;
  for (std::size_t k = 0; k < bytes; ++k) {
    const int low = (query[k] & 0x0f) ^ 8;
    const int high = (query[k] >> 4) ^ 8;
    squares += low * low + high * high;
  }
  q.squares = squares;
}

// M members' sums m (m - 2p) as eight 32-bit parts each.
template <int M>
__attribute__((target("avx2"))) inline void wideMembers(const unsigned char* const* members,
                                                        std::size_t bytes, const WideQuery& q,
                                                        __m256i (&parts)[M]) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (auto& p : parts) p = _mm256_setzero_si256();
  const std::size_t steps = bytes / 32;
  for (std::size_t first = 0; first < steps; first += kFlushSteps) {
    const std::size_t last = steps - first < kFlushSteps ? steps : first + kFlushSteps;
    __m256i acc[M];
    for (auto& a : acc) a = _mm256_setzero_si256();
    // Step by step over the M members: their lines are asked for together,
    // which is what scattered members need.
    for (std::size_t s = first; s < last; ++s) {
      for (int j = 0; j < M; ++j) {
        acc[j] = _mm256_add_epi16(acc[j],
                                  wideStep(members[j] + 32 * s, q.twice_low[s], q.twice_high[s]));
      }
    }
    for (int j = 0; j < M; ++j)
      parts[j] = _mm256_add_epi32(parts[j], _mm256_madd_epi16(acc[j], ones));
  }
}

// Members ahead of the four being summed whose lines are asked for: the
// processor's own prefetch finds neither members scattered over the index
// (the second stage's candidates) nor, in time, four members side by side
// read a step at a time.
constexpr std::size_t kPrefetchAhead = 8;

inline void prefetchAhead(const unsigned char* const* members, std::size_t j, std::size_t count,
                          std::size_t bytes) {
  if (j + kPrefetchAhead + 4 > count) return;
  for (std::size_t a = 0; a < 4; ++a) {
    const unsigned char* ahead = members[j + kPrefetchAhead + a];
    for (std::size_t line = 0; line < bytes; line += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
    }
  }
}

__attribute__((target("avx2"))) void avx2DistancesWide(const unsigned char* query,
                                                       const unsigned char* const* members,
                                                       std::size_t count, std::size_t bytes,
                                                       std::int32_t* out) {
  WideQuery q;
  prepareWideQuery(query, bytes, q);
  const __m128i squares = _mm_set1_epi32(q.squares);
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    prefetchAhead(members, j, count, bytes);
    __m256i parts[4];
    wideMembers<4>(members + j, bytes, q, parts);
    // [0 | 0], [1 | 1], ... → per half the four members' half-sums, then the
    // halves added.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(parts[0], parts[1]),
                                        _mm256_hadd_epi32(parts[2], parts[3]));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_add_epi32(sums, squares));
  }
  for (; j < count; ++j) {
    __m256i parts[1];
    wideMembers<1>(members + j, bytes, q, parts);
    __m128i s =
        _mm_add_epi32(_mm256_castsi256_si128(parts[0]), _mm256_extracti128_si256(parts[0], 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    out[j] = _mm_cvtsi128_si32(s) + q.squares;
  }
}

#define VUD_VNNI512 __attribute__((target("avx2,avx512f,avx512bw,avx512vnni")))

std::atomic<bool> use_vnni512{true};

// The same sums 64 bytes a step: vpdpbusd takes m (m - 2p) into 32-bit
// lanes directly, so a step is eight instructions and no flush is needed.
struct Vnni512Query {
  __m512i twice_low[kWideMaxBytes / 64];
  __m512i twice_high[kWideMaxBytes / 64];
  std::int32_t squares = 0;
};

VUD_VNNI512 inline __m512i vnniStep(__m512i acc, const unsigned char* member, __m512i twice_low,
                                    __m512i twice_high) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x88));
  const __m512i mask = _mm512_set1_epi8(0x0f);
  const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(member), flip);
  const __m512i low = _mm512_and_si512(v, mask);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
  acc = _mm512_dpbusd_epi32(acc, low, _mm512_sub_epi8(low, twice_low));
  return _mm512_dpbusd_epi32(acc, high, _mm512_sub_epi8(high, twice_high));
}

// The eight sums of each 128-bit half pair of `v`, as one 256-bit register.
VUD_VNNI512 inline __m256i foldHalves(__m512i v) {
  const __m512i high = _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(3, 2, 3, 2));
  return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_castsi512_si256(high));
}

VUD_VNNI512 inline std::int32_t sumOf(__m512i v) {
  const __m256i folded = foldHalves(v);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(folded), _mm256_extracti128_si256(folded, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

VUD_VNNI512 void vnni512DistancesWide(const unsigned char* query,
                                      const unsigned char* const* members, std::size_t count,
                                      std::size_t bytes, std::int32_t* out) {
  Vnni512Query q;
  {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x88));
    const __m512i mask = _mm512_set1_epi8(0x0f);
    for (std::size_t s = 0; s < bytes / 64; ++s) {
      const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(query + 64 * s), flip);
      const __m512i low = _mm512_and_si512(v, mask);
      const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
      q.twice_low[s] = _mm512_add_epi8(low, low);
      q.twice_high[s] = _mm512_add_epi8(high, high);
    }
    for (std::size_t k = 0; k < bytes; ++k) {
      const int low = (query[k] & 0x0f) ^ 8;
      const int high = (query[k] >> 4) ^ 8;
      q.squares += low * low + high * high;
    }
  }
  const std::size_t steps = bytes / 64;
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    prefetchAhead(members, j, count, bytes);
    __m512i acc[4];
    for (auto& a : acc) a = _mm512_setzero_si512();
    for (std::size_t s = 0; s < steps; ++s) {
      for (int m = 0; m < 4; ++m) {
        acc[m] = vnniStep(acc[m], members[j + m] + 64 * s, q.twice_low[s], q.twice_high[s]);
      }
    }
    // As the AVX2 form: per half the four members' half-sums, then the
    // halves added.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(foldHalves(acc[0]), foldHalves(acc[1])),
                                        _mm256_hadd_epi32(foldHalves(acc[2]), foldHalves(acc[3])));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     _mm_add_epi32(sums, _mm_set1_epi32(q.squares)));
  }
  for (; j < count; ++j) {
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t s = 0; s < steps; ++s) {
      acc = vnniStep(acc, members[j] + 64 * s, q.twice_low[s], q.twice_high[s]);
    }
    out[j] = sumOf(acc) + q.squares;
  }
}

bool hasVnni512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return has && use_vnni512.load(std::memory_order_relaxed);
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void int4DistancesUseVnni512([[maybe_unused]] bool use) {
#if defined(__x86_64__)
  use_vnni512.store(use, std::memory_order_relaxed);
#endif
}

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
    } else if (bytes % 64 == 0 && bytes <= kWideMaxBytes && hasVnni512()) {
      vnni512DistancesWide(query, members, count, bytes, out);
    } else if (bytes % 32 == 0 && bytes <= kWideMaxBytes) {
      avx2DistancesWide(query, members, count, bytes, out);
    } else {
      for (std::size_t j = 0; j < count; ++j) out[j] = avx2Distance(query, members[j], bytes);
    }
    return;
  }
#endif
  for (std::size_t j = 0; j < count; ++j) out[j] = int4Distance(query, members[j], bytes);
}

void int4DistancesInOrder(const unsigned char* query, const unsigned char* members,
                          std::size_t count, std::size_t bytes, std::int32_t* out) {
#if defined(__x86_64__)
  if (bytes == 16 && hasAvx2()) {
    avx2DistancesInOrder16(query, members, count, out);
    return;
  }
#endif
  constexpr std::size_t kBatch = 256;
  const unsigned char* addresses[kBatch];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t batch = count - first < kBatch ? count - first : kBatch;
    for (std::size_t j = 0; j < batch; ++j) addresses[j] = members + (first + j) * bytes;
    int4Distances(query, addresses, batch, bytes, out + first);
  }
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
