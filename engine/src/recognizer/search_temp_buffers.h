// The reusable buffers of the searches on one template index. The index owns
// one set and runs one search at a time, so a search resizes and reuses them
// without a lock; tasks share no written memory.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace deze::facerec {

// handle_type: float for float32 methods, uint8_t for four-bit ones.
template <typename handle_type>
class SearchTempBuffers {
 public:
  SearchTempBuffers() = default;
  SearchTempBuffers(const SearchTempBuffers&) = delete;
  SearchTempBuffers& operator=(const SearchTempBuffers&) = delete;

  // Members go in reverse order of declaration: the query pointers first,
  // then the ranges, the tasks (with their curve copies) and the pairs.
  ~SearchTempBuffers() = default;

  // (distance, index position) pairs ("candidates"): one row of index-size
  // pairs per query, rows in query order.
  std::vector<std::pair<float, uint32_t>> distance_pairs;
  // One task per worker thread of the stage being run.
  std::vector<std::function<void()>> tasks;
  // One [begin, end) range per worker thread.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Start of each query's large feature ("query_features").
  std::vector<const handle_type*> queries_features;
  // Start of each query's small feature ("query_small_features"); empty for
  // methods without one.
  std::vector<const handle_type*> queries_small_features;
};

}  // namespace deze::facerec
