// The template search's stage kernels as plain loops: one pair at a time,
// the elements in ascending order, nothing but scalar C++. The tests and the
// benchmark compare the product's kernels with these; the product does not
// use them.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

namespace deze::facerec::search_reference {

template <typename E, int SIZE>
float distance(const typename E::handle_type* query, const typename E::handle_type* member) {
  if constexpr (E::bitsize == 4) {
    // Two's complement nibbles, low one first.
    const auto code = [](unsigned char byte, int shift) { return ((byte >> shift & 0xf) ^ 8) - 8; };
    int32_t sum = 0;
    for (int j = 0; j < SIZE / 2; ++j) {
      const int low = code(query[j], 0) - code(member[j], 0);
      const int high = code(query[j], 4) - code(member[j], 4);
      sum += low * low + high * high;
    }
    return static_cast<float>(sum);
  } else {
    float acc = +0.0f;
    for (int e = 0; e < SIZE; ++e) {
      const float d = query[e] - member[e];
      acc = std::fma(d, d, acc);
    }
    return acc;
  }
}

template <typename E, int SIZE>
void firstStage(uint64_t index_size, uint64_t queries_count,
                const typename E::handle_type* const* query_features,
                const typename E::handle_type* const* index_features,
                std::pair<float, unsigned int>* pairs, uint64_t begin, uint64_t end) {
  for (uint64_t q = 0; q < queries_count; ++q) {
    for (uint64_t i = begin; i < end; ++i) {
      pairs[q * index_size + i] = {distance<E, SIZE>(query_features[q], index_features[i]),
                                   static_cast<unsigned int>(i)};
    }
  }
}

template <typename E, int SIZE>
void secondStage(uint64_t index_size, uint64_t queries_count,
                 const typename E::handle_type* const* query_features,
                 const typename E::handle_type* const* index_features,
                 std::pair<float, unsigned int>* pairs, uint64_t begin, uint64_t end) {
  for (uint64_t q = 0; q < queries_count; ++q) {
    for (uint64_t p = begin; p < end; ++p) {
      auto& pair = pairs[q * index_size + p];
      pair.first = distance<E, SIZE>(query_features[q], index_features[pair.second]);
    }
  }
}

}  // namespace deze::facerec::search_reference
