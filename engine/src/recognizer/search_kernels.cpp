#include "recognizer/search_kernels.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "simd/lanes.h"
#include "simd/wide.h"
#include "vud/utils/int4_distance.h"

namespace deze::facerec::cnnrimpl {

namespace {

using Pair = std::pair<float, unsigned int>;

// Members per float block: two registers of four lanes, one member per lane,
// so that two fused chains hide each other's latency.
constexpr int kBlock = 8;
// Queries per float block; more would spill the accumulators.
constexpr int kQueries = 2;
// Four-bit members per batch of distances. A lone query shares its batch
// with no other, so it takes longer ones: every batch end stops the
// fetching of members ahead for a moment.
constexpr uint64_t kInt4Block = 256;
constexpr uint64_t kInt4LoneBlock = 2048;

// out[q][j] = distance(queries[q], members[j]) for Q queries and kBlock
// members. Lane j of a register carries member j's own sum alone, element
// by element in ascending order, so every pair gets the bits of the plain
// loop.
template <int SIZE, int Q>
void floatBlock(const float* const* queries, const float* const* members, float (*out)[kBlock]) {
  using namespace vud::simd;
  static_assert(SIZE % 4 == 0, "four elements per step");
  f32x4 acc[Q][2];
  for (auto& row : acc) row[0] = row[1] = zero();
  for (int e = 0; e < SIZE; e += 4) {
    // Columns: lo[k] holds element e + k of members 0 to 3, hi[k] of 4 to 7.
    f32x4 lo[4] = {load(members[0] + e), load(members[1] + e), load(members[2] + e),
                   load(members[3] + e)};
    f32x4 hi[4] = {load(members[4] + e), load(members[5] + e), load(members[6] + e),
                   load(members[7] + e)};
    transpose(lo[0], lo[1], lo[2], lo[3]);
    transpose(hi[0], hi[1], hi[2], hi[3]);
    for (int q = 0; q < Q; ++q) {
      for (int k = 0; k < 4; ++k) {
        const f32x4 x = splat(queries[q][e + k]);
        const f32x4 d0 = sub(x, lo[k]);
        const f32x4 d1 = sub(x, hi[k]);
        acc[q][0] = fma(acc[q][0], d0, d0);
        acc[q][1] = fma(acc[q][1], d1, d1);
      }
    }
  }
  for (int q = 0; q < Q; ++q) {
    store(out[q], acc[q][0]);
    store(out[q] + 4, acc[q][1]);
  }
}

template <int SIZE, int Q>
void floatFirstStage(uint64_t index_size, const float* const* queries,
                     const float* const* index_features, Pair* rows, uint64_t begin, uint64_t end) {
  float out[Q][kBlock];
  uint64_t i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    floatBlock<SIZE, Q>(queries, index_features + i, out);
    for (int q = 0; q < Q; ++q) {
      for (int j = 0; j < kBlock; ++j) {
        rows[q * index_size + i + j] = {out[q][j], static_cast<unsigned int>(i + j)};
      }
    }
  }
  for (; i < end; ++i) {
    for (int q = 0; q < Q; ++q) {
      rows[q * index_size + i] = {
          distance<float32_template_type, SIZE>(queries[q], index_features[i]),
          static_cast<unsigned int>(i)};
    }
  }
}

#if defined(__x86_64__)
// Eight-float AVX2 lanes, used where the processor has them (chosen at run
// time); the four-float lanes above serve the rest.
#define VUD_WIDE __attribute__((target("avx2,fma")))

std::atomic<bool> use_wide_lanes{true};

bool wideLanes() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has && use_wide_lanes.load(std::memory_order_relaxed);
}

// Queries per wide group: one per lane.
constexpr int kLanes = 8;

// Rows r[0] to r[7] become columns: r[k] = (r0[k], r1[k], ..., r7[k]).
VUD_WIDE inline void transpose8(__m256 (&r)[kLanes]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// lanes[e * 8 + l] = element e of query l, for `count` (1 to 8) queries;
// the lanes past them repeat the last query and are never written out.
template <int SIZE>
VUD_WIDE void spreadQueries(const float* const* queries, int count, float* lanes) {
  static_assert(SIZE % kLanes == 0, "eight elements per step");
  const float* rows[kLanes];
  for (int l = 0; l < kLanes; ++l) rows[l] = queries[l < count ? l : count - 1];
  for (int e = 0; e < SIZE; e += kLanes) {
    __m256 r[kLanes];
    for (int l = 0; l < kLanes; ++l) r[l] = _mm256_loadu_ps(rows[l] + e);
    transpose8(r);
    for (int k = 0; k < kLanes; ++k) _mm256_store_ps(lanes + (e + k) * kLanes, r[k]);
  }
}

// out[j][l] = distance(query l, members[j]) for M members: lane l of
// accumulator j carries that pair's sum alone, one fused multiply-add per
// element in ascending order. Eight members keep eight chains in flight.
template <int SIZE, int M>
VUD_WIDE void queryLanesTile(const float* lanes, const float* const* members,
                             float (*out)[kLanes]) {
  __m256 acc[M];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (int e = 0; e < SIZE; ++e) {
    const __m256 q = _mm256_load_ps(lanes + e * kLanes);
    for (int j = 0; j < M; ++j) {
      const __m256 d = _mm256_sub_ps(q, _mm256_broadcast_ss(members[j] + e));
      acc[j] = _mm256_fmadd_ps(d, d, acc[j]);
    }
  }
  for (int j = 0; j < M; ++j) _mm256_storeu_ps(out[j], acc[j]);
}

// Members per tile of one query: two registers of eight, one member per
// lane, so that two fused chains hide each other's latency.
constexpr int kMemberLanes = 2 * kLanes;

// out[j] = distance(query, members[j]) for kMemberLanes members: their
// elements are transposed eight at a time, and lane l of a register carries
// one member's sum alone, element by element in ascending order.
template <int SIZE>
VUD_WIDE void memberLanesTile(const float* query, const float* const* members, float* out) {
  static_assert(SIZE % kLanes == 0, "eight elements per step");
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (int e = 0; e < SIZE; e += kLanes) {
    for (int h = 0; h < 2; ++h) {
      __m256 r[kLanes];
      for (int l = 0; l < kLanes; ++l) r[l] = _mm256_loadu_ps(members[h * kLanes + l] + e);
      transpose8(r);
      for (int k = 0; k < kLanes; ++k) {
        const __m256 d = _mm256_sub_ps(_mm256_broadcast_ss(query + e + k), r[k]);
        acc[h] = _mm256_fmadd_ps(d, d, acc[h]);
      }
    }
  }
  _mm256_storeu_ps(out, acc[0]);
  _mm256_storeu_ps(out + kLanes, acc[1]);
}

// One query's pairs at row positions [begin, end): the members are the
// first stage's own (i) or those the positions name.
template <int SIZE, bool NAMED>
VUD_WIDE void memberLanesRow(const float* query, const float* const* index_features, Pair* row,
                             uint64_t begin, uint64_t end) {
  const float* members[kMemberLanes];
  float out[kMemberLanes];
  uint64_t p = begin;
  for (; p + kMemberLanes <= end; p += kMemberLanes) {
    for (int j = 0; j < kMemberLanes; ++j) {
      members[j] = index_features[NAMED ? row[p + j].second : p + j];
    }
    memberLanesTile<SIZE>(query, members, out);
    for (int j = 0; j < kMemberLanes; ++j) {
      row[p + j] = {out[j], NAMED ? row[p + j].second : static_cast<unsigned int>(p + j)};
    }
  }
  for (; p < end; ++p) {
    const unsigned int position = NAMED ? row[p].second : static_cast<unsigned int>(p);
    row[p] = {distance<float32_template_type, SIZE>(query, index_features[position]), position};
  }
}

#define VUD_WIDEST __attribute__((target("avx512f,avx512dq,avx2,fma")))

// Members per AVX-512 tile: two registers of sixteen, one member per lane.
constexpr int kWideMembers = 32;

// AVX-512 where the engine's level is it, AVX2 below.
bool widestLanes() { return wideLanes() && vud::simd::level() == vud::simd::Level::avx512; }

// out[j] = distance(query, members[j]) for 16 × H members, as
// memberLanesTile but sixteen members to a register: eight elements of
// members j and j + 8 share a row, and an 8 × 8 transpose inside each half
// puts member j in lane j. While it works, the tile's step touches the
// lines of `next`'s members (a tile ahead, or null) in address order, so
// that they come from memory while this tile's chains of fused steps run:
// the processor's own prefetch does not follow sixteen members read a
// piece at a time.
template <int SIZE, int H>
VUD_WIDEST void memberLanesTile512(const float* query, const float* const* members,
                                   const float* const* next, float* out) {
  static_assert(SIZE % kLanes == 0, "eight elements per step");
  constexpr int kLines = SIZE * static_cast<int>(sizeof(float)) / 64;
  // Lines of `next` touched per step, all of them over the tile's steps.
  constexpr int kAhead = 16 * H * kLines / (SIZE / kLanes);
  static_assert(kAhead * (SIZE / kLanes) == 16 * H * kLines, "every line once");
  // The transpose's last step: in each half of the result, the low (or
  // high) four of that half of two rows.
  const __m512i low = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i high =
      _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  __m512 acc[H];
  for (auto& a : acc) a = _mm512_setzero_ps();
  for (int e = 0; e < SIZE; e += kLanes) {
    if (next != nullptr) {
      for (int k = 0; k < kAhead; ++k) {
        const int line = e / kLanes * kAhead + k;
        _mm_prefetch(reinterpret_cast<const char*>(next[line / kLines] + line % kLines * 16),
                     _MM_HINT_T0);
      }
    }
    for (int h = 0; h < H; ++h) {
      const float* const* m = members + 16 * h;
      __m512 r[kLanes];
      for (int l = 0; l < kLanes; ++l) {
        r[l] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(m[l] + e)),
                                  _mm256_loadu_ps(m[l + kLanes] + e), 1);
      }
      const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]), t1 = _mm512_unpackhi_ps(r[0], r[1]);
      const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]), t3 = _mm512_unpackhi_ps(r[2], r[3]);
      const __m512 t4 = _mm512_unpacklo_ps(r[4], r[5]), t5 = _mm512_unpackhi_ps(r[4], r[5]);
      const __m512 t6 = _mm512_unpacklo_ps(r[6], r[7]), t7 = _mm512_unpackhi_ps(r[6], r[7]);
      const __m512 u0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 u1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m512 u2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 u3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      const __m512 u4 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 u5 = _mm512_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
      const __m512 u6 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
      const __m512 u7 = _mm512_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
      const __m512 c[kLanes] = {
          _mm512_permutex2var_ps(u0, low, u4),  _mm512_permutex2var_ps(u1, low, u5),
          _mm512_permutex2var_ps(u2, low, u6),  _mm512_permutex2var_ps(u3, low, u7),
          _mm512_permutex2var_ps(u0, high, u4), _mm512_permutex2var_ps(u1, high, u5),
          _mm512_permutex2var_ps(u2, high, u6), _mm512_permutex2var_ps(u3, high, u7)};
      for (int k = 0; k < kLanes; ++k) {
        const __m512 d = _mm512_sub_ps(_mm512_set1_ps(query[e + k]), c[k]);
        acc[h] = _mm512_fmadd_ps(d, d, acc[h]);
      }
    }
  }
  for (int h = 0; h < H; ++h) _mm512_storeu_ps(out + 16 * h, acc[h]);
}

// Whether the AVX-512 member tiles serve features of SIZE elements: a tile
// and the one fetched ahead must stay in the first-level cache together.
// Longer features go faster through the AVX2 tiles, whose sixteen members
// the processor's own prefetch follows.
template <int SIZE>
constexpr bool kWideTiles = SIZE * sizeof(float) * 2 * kWideMembers <= (std::size_t{32} << 10);

// One query's pairs at row positions [begin, end), row position i for
// member i. Members are fetched ahead up to position `ahead` (at least end),
// below which they must be readable.
template <int SIZE>
VUD_WIDEST void memberLanesRow512(const float* query, const float* const* index_features, Pair* row,
                                  uint64_t begin, uint64_t end, uint64_t ahead) {
  static_assert(kWideTiles<SIZE>, "a tile and the next in the first-level cache");
  float out[kWideMembers];
  const auto put = [&](uint64_t p, int count) {
    for (int j = 0; j < count; ++j) row[p + j] = {out[j], static_cast<unsigned int>(p + j)};
  };
  uint64_t p = begin;
  for (; p + kWideMembers <= end; p += kWideMembers) {
    const float* const* next =
        p + 2 * kWideMembers <= ahead ? index_features + p + kWideMembers : nullptr;
    memberLanesTile512<SIZE, 2>(query, index_features + p, next, out);
    put(p, kWideMembers);
  }
  if (p + 16 <= end) {
    memberLanesTile512<SIZE, 1>(query, index_features + p, nullptr, out);
    put(p, 16);
    p += 16;
  }
  for (; p < end; ++p) {
    row[p] = {distance<float32_template_type, SIZE>(query, index_features[p]),
              static_cast<unsigned int>(p)};
  }
}

// Members per span of the wide first stages: a quarter of a megabyte, which
// stays in the cache while every query passes over it.
constexpr uint64_t spanOf(int size) {
  return size <= 128 ? 512 : (uint64_t{1} << 18) / (static_cast<uint64_t>(size) * sizeof(float));
}

// The first stage of `count` queries, eight per group with one query per
// lane. Members go by spans that stay in the cache while every group passes
// over them; a group is spread into lanes once per span, or once in all when
// it is the only one.
template <int SIZE>
VUD_WIDE void queryLanesFirstStage(uint64_t index_size, uint64_t count, const float* const* queries,
                                   const float* const* index_features, Pair* pairs, uint64_t begin,
                                   uint64_t end) {
  constexpr uint64_t kSpan = spanOf(SIZE);
  alignas(32) float lanes[SIZE * kLanes];
  float out[kLanes][kLanes];
  uint64_t spread = count;
  for (uint64_t from = begin; from < end; from += kSpan) {
    const uint64_t to = end - from < kSpan ? end : from + kSpan;
    for (uint64_t g = 0; g < count; g += kLanes) {
      const int live = count - g < kLanes ? static_cast<int>(count - g) : kLanes;
      if (spread != g) {
        spreadQueries<SIZE>(queries + g, live, lanes);
        spread = g;
      }
      Pair* rows = pairs + g * index_size;
      uint64_t i = from;
      for (; i < to; i += kLanes) {
        const int members = to - i < kLanes ? static_cast<int>(to - i) : kLanes;
        if (members == kLanes) {
          queryLanesTile<SIZE, kLanes>(lanes, index_features + i, out);
        } else {
          for (int j = 0; j < members; ++j) {
            queryLanesTile<SIZE, 1>(lanes, index_features + i + j, out + j);
          }
        }
        for (int l = 0; l < live; ++l) {
          for (int j = 0; j < members; ++j) {
            rows[l * index_size + i + j] = {out[j][l], static_cast<unsigned int>(i + j)};
          }
        }
      }
    }
  }
}

// Queries [first, count) one at a time, members in lanes, by the same spans.
template <int SIZE>
VUD_WIDE void memberLanesFirstStage(uint64_t index_size, uint64_t first, uint64_t count,
                                    const float* const* queries, const float* const* index_features,
                                    Pair* pairs, uint64_t begin, uint64_t end) {
  const bool widest = kWideTiles<SIZE> && widestLanes();
  for (uint64_t from = begin; first < count && from < end; from += spanOf(SIZE)) {
    const uint64_t to = end - from < spanOf(SIZE) ? end : from + spanOf(SIZE);
    for (uint64_t q = first; q < count; ++q) {
      Pair* row = pairs + q * index_size;
      if (!widest) {
        memberLanesRow<SIZE, false>(queries[q], index_features, row, from, to);
      } else if constexpr (kWideTiles<SIZE>) {
        memberLanesRow512<SIZE>(queries[q], index_features, row, from, to, end);
      }
    }
  }
}
#undef VUD_WIDEST
#undef VUD_WIDE
#endif

}  // namespace

void search_kernels_use_wide_lanes([[maybe_unused]] bool use) {
#if defined(__x86_64__)
  use_wide_lanes.store(use, std::memory_order_relaxed);
#endif
}

template <typename E, int SIZE>
float distance(const typename E::handle_type* query, const typename E::handle_type* member) {
  if constexpr (E::bitsize == 4) {
    return static_cast<float>(vud::utils::int4Distance(query, member, SIZE / 2));
  } else {
    float acc = 0.0f;
    for (int e = 0; e < SIZE; ++e) {
      const float d = query[e] - member[e];
      acc = std::fma(d, d, acc);
    }
    return acc;
  }
}

template <typename E, int SIZE>
void search_first_stage(uint64_t index_size, uint64_t queries_count,
                        const typename E::handle_type* const* query_features,
                        const typename E::handle_type* const* index_features, Pair* pairs,
                        uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  if constexpr (E::bitsize == 4) {
    // Blocks of members go through every query while they are in the cache.
    int32_t sums[kInt4LoneBlock];
    const uint64_t block = queries_count == 1 ? kInt4LoneBlock : kInt4Block;
    for (uint64_t from = begin; from < end; from += block) {
      const uint64_t count = end - from < block ? end - from : block;
      for (uint64_t q = 0; q < queries_count; ++q) {
        vud::utils::int4Distances(query_features[q], index_features + from, count, SIZE / 2, sums);
        Pair* row = pairs + q * index_size + from;
        for (uint64_t j = 0; j < count; ++j) {
          row[j] = {static_cast<float>(sums[j]), static_cast<unsigned int>(from + j)};
        }
      }
    }
  } else {
#if defined(__x86_64__)
    if (wideLanes()) {
      // Queries in lanes, eight to a group; a last group of fewer than four
      // goes one query at a time with members in lanes.
      const uint64_t grouped =
          queries_count % kLanes >= 4 ? queries_count : queries_count - queries_count % kLanes;
      if (grouped > 0) {
        queryLanesFirstStage<SIZE>(index_size, grouped, query_features, index_features, pairs,
                                   begin, end);
      }
      memberLanesFirstStage<SIZE>(index_size, grouped, queries_count, query_features,
                                  index_features, pairs, begin, end);
      return;
    }
#endif
    // Blocks of members go through every pair of queries while they are in
    // the cache.
    constexpr uint64_t kSpan = 64;
    for (uint64_t from = begin; from < end; from += kSpan) {
      const uint64_t to = end - from < kSpan ? end : from + kSpan;
      uint64_t q = 0;
      for (; q + kQueries <= queries_count; q += kQueries) {
        floatFirstStage<SIZE, kQueries>(index_size, query_features + q, index_features,
                                        pairs + q * index_size, from, to);
      }
      if (q < queries_count) {
        floatFirstStage<SIZE, 1>(index_size, query_features + q, index_features,
                                 pairs + q * index_size, from, to);
      }
    }
  }
}

template <typename E, int SIZE>
void search_second_stage(uint64_t index_size, uint64_t queries_count,
                         const typename E::handle_type* const* query_features,
                         const typename E::handle_type* const* index_features, Pair* pairs,
                         uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  for (uint64_t q = 0; q < queries_count; ++q) {
    const auto* query = query_features[q];
    Pair* row = pairs + q * index_size;
    uint64_t p = begin;
#if defined(__x86_64__)
    if constexpr (E::bitsize == 32) {
      if (wideLanes()) {
        memberLanesRow<SIZE, true>(query, index_features, row, begin, end);
        continue;
      }
    }
#endif
    if constexpr (E::bitsize == 4) {
      const unsigned char* members[kInt4Block];
      int32_t sums[kInt4Block];
      for (; p < end; p += kInt4Block) {
        const uint64_t count = end - p < kInt4Block ? end - p : kInt4Block;
        for (uint64_t j = 0; j < count; ++j) members[j] = index_features[row[p + j].second];
        vud::utils::int4Distances(query, members, count, SIZE / 2, sums);
        for (uint64_t j = 0; j < count; ++j) row[p + j].first = static_cast<float>(sums[j]);
      }
    } else {
      const float* members[kBlock];
      float out[1][kBlock];
      for (; p + kBlock <= end; p += kBlock) {
        for (int j = 0; j < kBlock; ++j) members[j] = index_features[row[p + j].second];
        floatBlock<SIZE, 1>(&query, members, out);
        for (int j = 0; j < kBlock; ++j) row[p + j].first = out[0][j];
      }
    }
    for (; p < end; ++p) row[p].first = distance<E, SIZE>(query, index_features[row[p].second]);
  }
}

#define VUD_SEARCH_DISTANCE(E, SIZE)                                     \
  template float distance<E, SIZE>(const typename E::handle_type* query, \
                                   const typename E::handle_type* member);
#define VUD_SEARCH_STAGE(stage, E, SIZE)                                                  \
  template void stage<E, SIZE>(uint64_t, uint64_t, const typename E::handle_type* const*, \
                               const typename E::handle_type* const*,                     \
                               std::pair<float, unsigned int>*, uint64_t, uint64_t);
VUD_SEARCH_KERNELS(VUD_SEARCH_DISTANCE, VUD_SEARCH_STAGE)
#undef VUD_SEARCH_DISTANCE
#undef VUD_SEARCH_STAGE

}  // namespace deze::facerec::cnnrimpl
