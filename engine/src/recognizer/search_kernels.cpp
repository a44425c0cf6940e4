#include "recognizer/search_kernels.h"

#include <cmath>
#include <cstddef>

#include "simd/lanes.h"
#include "vud/utils/int4_distance.h"

namespace deze::facerec::cnnrimpl {

namespace {

using Pair = std::pair<float, unsigned int>;

// Members per float block: two registers of four lanes, one member per lane,
// so that two fused chains hide each other's latency.
constexpr int kBlock = 8;
// Queries per float block; more would spill the accumulators.
constexpr int kQueries = 2;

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

}  // namespace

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
    // Each member is read once for all queries.
    for (uint64_t i = begin; i < end; ++i) {
      const auto* member = index_features[i];
      for (uint64_t q = 0; q < queries_count; ++q) {
        pairs[q * index_size + i] = {distance<E, SIZE>(query_features[q], member),
                                     static_cast<unsigned int>(i)};
      }
    }
  } else {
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
    if constexpr (E::bitsize == 32) {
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
