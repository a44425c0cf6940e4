// The distance kernels of the template search, one instance per element type
// and feature length SIZE, and the one per-pair distance that the kernels,
// the methods' verification and the search all give: a search distance
// always equals the verification distance of the same two templates.
//
// Distances: float32, the squared Euclidean distance summed over the
// elements in ascending order, one fused multiply-add each, from +0;
// four-bit, the exact integer sum of squared code differences, as a float.
// Every pair is computed by one job in that fixed order, so the results are
// the same bits however the positions are split among jobs; NaN features
// give NaN distances.
//
// Threads: a kernel reads the features and writes only the pairs at row
// positions [begin, end) of each row; jobs with disjoint ranges run at once
// without a lock. No kernel allocates or throws.
#pragma once

#include <cstdint>
#include <utility>

#include "recognizer/template_storage.h"

namespace deze::facerec::cnnrimpl {

// Tests only: off, the float stages keep to the four-float lanes of every
// platform even where the processor has eight-float AVX2 ones (the
// default); either way every pair has the same bits.
void search_kernels_use_wide_lanes(bool use);

// The distance of two features of SIZE elements.
template <typename E, int SIZE>
float distance(const typename E::handle_type* query, const typename E::handle_type* member);

// Pairs: `queries_count` rows of `index_size` (distance, position) pairs.
// For every query and every position i in [begin, end): row position i
// becomes (distance(query, index_features[i]), i).
template <typename E, int SIZE>
void search_first_stage(uint64_t index_size, uint64_t queries_count,
                        const typename E::handle_type* const* query_features,
                        const typename E::handle_type* const* index_features,
                        std::pair<float, unsigned int>* pairs, uint64_t begin, uint64_t end);

// For every query and every row position p in [begin, end): the distance of
// the pair there is replaced by that of the member it names, whose position
// stays. Every named position must be below `index_size`.
template <typename E, int SIZE>
void search_second_stage(uint64_t index_size, uint64_t queries_count,
                         const typename E::handle_type* const* query_features,
                         const typename E::handle_type* const* index_features,
                         std::pair<float, unsigned int>* pairs, uint64_t begin, uint64_t end);

// The instances the methods use, compiled once in search_kernels.cpp; the
// list is kept for the tests and the benchmark.
#define VUD_SEARCH_DISTANCE(E, SIZE)                                            \
  extern template float distance<E, SIZE>(const typename E::handle_type* query, \
                                          const typename E::handle_type* member);
#define VUD_SEARCH_STAGE(stage, E, SIZE)                                                         \
  extern template void stage<E, SIZE>(uint64_t, uint64_t, const typename E::handle_type* const*, \
                                      const typename E::handle_type* const*,                     \
                                      std::pair<float, unsigned int>*, uint64_t, uint64_t);
#define VUD_SEARCH_KERNELS(DISTANCE, STAGE)               \
  DISTANCE(float32_template_type, 32)                     \
  DISTANCE(float32_template_type, 64)                     \
  DISTANCE(float32_template_type, 128)                    \
  DISTANCE(float32_template_type, 512)                    \
  DISTANCE(float32_template_type, 1024)                   \
  DISTANCE(int4_template_type, 32)                        \
  DISTANCE(int4_template_type, 48)                        \
  DISTANCE(int4_template_type, 64)                        \
  DISTANCE(int4_template_type, 512)                       \
  DISTANCE(int4_template_type, 1024)                      \
  STAGE(search_first_stage, float32_template_type, 32)    \
  STAGE(search_first_stage, float32_template_type, 64)    \
  STAGE(search_first_stage, float32_template_type, 128)   \
  STAGE(search_first_stage, float32_template_type, 512)   \
  STAGE(search_first_stage, float32_template_type, 1024)  \
  STAGE(search_first_stage, int4_template_type, 32)       \
  STAGE(search_first_stage, int4_template_type, 48)       \
  STAGE(search_first_stage, int4_template_type, 64)       \
  STAGE(search_first_stage, int4_template_type, 512)      \
  STAGE(search_first_stage, int4_template_type, 1024)     \
  STAGE(search_second_stage, float32_template_type, 512)  \
  STAGE(search_second_stage, float32_template_type, 1024) \
  STAGE(search_second_stage, int4_template_type, 512)     \
  STAGE(search_second_stage, int4_template_type, 1024)
VUD_SEARCH_KERNELS(VUD_SEARCH_DISTANCE, VUD_SEARCH_STAGE)
#undef VUD_SEARCH_DISTANCE
#undef VUD_SEARCH_STAGE

}  // namespace deze::facerec::cnnrimpl
