#include "recognizer/knn_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

namespace deze::facerec::cnnrimpl {

namespace {

std::atomic<uint64_t> pairs_limit_for_tests{0};

// Pairs a range's selection holds past `keep` before it trims them back.
constexpr uint64_t kSelectionSlack = 1024;

// a × b, or the largest value where it would wrap.
uint64_t saturatedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

}  // namespace

SearchPlan planSearch(uint64_t index_size, uint64_t k, bool acceleration, uint64_t feature_size,
                      uint64_t small_feature_size, uint64_t candidates_divisor,
                      uint64_t candidates_per_k) {
  const SearchPlan one_stage{index_size, false};
  if (!acceleration || small_feature_size == 0 || candidates_divisor == 0) return one_stage;
  const uint64_t by_size = index_size / candidates_divisor;
  const uint64_t by_k = saturatedProduct(candidates_per_k, k);
  const uint64_t candidate_count = std::min(std::max(by_size, by_k), index_size);
  // Element counts: feature sizes are small and n < 2^31, so nothing wraps.
  if (small_feature_size * index_size + feature_size * candidate_count <
      feature_size * index_size) {
    return {candidate_count, true};
  }
  return one_stage;
}

void search_nth_element_stage(uint64_t candidate_count, uint64_t index_size, uint64_t query_begin,
                              uint64_t query_end, DistancePair* candidates) {
  if (index_size == 0 || candidate_count == 0) return;
  for (uint64_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = candidates + q * index_size;
    std::nth_element(row, row + (candidate_count - 1), row + index_size);
  }
}

bool searchSplitsRows(uint64_t /*queries_count*/, uint64_t threads) {
  // Measured at 10^6 members with 64 queries on 4 threads, split rows were
  // as fast or faster than whole rows too: each range selects from pairs
  // still in the cache, where a whole row's selection reads 8 MB back.
  return threads > 1;
}

DistancePair* threadScratch(uint64_t pairs) {
  thread_local std::vector<DistancePair> scratch;
  if (scratch.size() < pairs) scratch.resize(pairs);
  return scratch.data();
}

void selectIntoRange(DistancePair* front, RangeSelection& selection, const DistancePair* block,
                     uint64_t block_size, uint32_t offset, uint64_t keep) {
  // Room past `keep` before a trim: trims stay rare and the kept pairs in
  // the cache.
  const uint64_t room = keep + std::max<uint64_t>(keep, kSelectionSlack);
  uint64_t count = selection.count;
  bool bounded = selection.bounded;
  DistancePair bound = selection.bound;
  for (uint64_t i = 0; i < block_size; ++i) {
    const DistancePair pair{block[i].first, block[i].second + offset};
    if (bounded && !(pair < bound)) continue;
    front[count++] = pair;
    if (count == room) {
      std::nth_element(front, front + (keep - 1), front + count);
      count = keep;
      bound = front[keep - 1];
      bounded = true;
    }
  }
  selection = {count, bounded, bound};
}

void finishRangeSelection(DistancePair* front, RangeSelection& selection, uint64_t keep) {
  if (selection.count <= keep) return;
  std::nth_element(front, front + (keep - 1), front + selection.count);
  selection.count = keep;
  selection.bound = front[keep - 1];
  selection.bounded = true;
}

uint64_t rangeSelectedCount(uint64_t keep, const WorkRanges& ranges) {
  uint64_t count = 0;
  for (const auto& [begin, end] : ranges) count += std::min(keep, end - begin);
  return count;
}

void search_gather_stage(uint64_t keep, uint64_t select, uint64_t index_size,
                         const WorkRanges& ranges, DistancePair* candidates, uint64_t query_begin,
                         uint64_t query_end) {
  for (uint64_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = candidates + q * index_size;
    uint64_t count = 0;
    for (const auto& [begin, end] : ranges) {
      const uint64_t kept = std::min(keep, end - begin);
      // Ranges go in order and count never passes begin: a move to the left.
      if (count != begin) std::copy(row + begin, row + begin + kept, row + count);
      count += kept;
    }
    if (select != 0 && count > select) {
      std::nth_element(row, row + (select - 1), row + count);
    }
  }
}

void search_last_sort_and_store_stage(uint64_t index_size, uint64_t count, uint64_t k,
                                      DistancePair* candidates, const util::ROCCurve& roc_curve,
                                      const Recognizer::SearchResultPtrs& results,
                                      uint64_t query_begin, uint64_t query_end) {
  for (uint64_t q = query_begin; q < query_end; ++q) {
    DistancePair* row = candidates + q * index_size;
    if (k < count) {
      std::partial_sort(row, row + k, row + count);
    } else {
      std::sort(row, row + count);
    }
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t slot = q * k + j;
      if (j >= count) {
        results.element_ids[slot] = -1;
        continue;
      }
      const auto [distance, position] = row[j];
      float far = 0;
      float tar = 0;
      float usc = 0;
      roc_curve.get_by_threshold(distance, far, tar, usc);
      results.element_ids[slot] = static_cast<int64_t>(position);
      results.distances[slot] = distance;
      results.fars[slot] = far;
      results.frrs[slot] = 1 - tar;
      if (results.scores != nullptr) results.scores[slot] = util::clampRate(1 - usc);
    }
  }
}

void store_nan_as_infinity(uint64_t index_size, uint64_t queries_count, DistancePair* pairs,
                           uint64_t begin, uint64_t end) {
  for (uint64_t q = 0; q < queries_count; ++q) {
    DistancePair* row = pairs + q * index_size;
    for (uint64_t i = begin; i < end; ++i) {
      if (std::isnan(row[i].first)) row[i].first = std::numeric_limits<float>::infinity();
    }
  }
}

void checkPairsFit(uint64_t queries_count, uint64_t index_size, uint64_t max_size) {
  const uint64_t limit = pairs_limit_for_tests.load();
  const uint64_t most = limit != 0 ? std::min(limit, max_size) : max_size;
  if (queries_count != 0 && index_size > most / queries_count) {
    RERROR(0x4d1c7a2e, "search buffer of " + std::to_string(queries_count) + " × " +
                           std::to_string(index_size) + " pairs is too large");
  }
}

void setPairsLimitForTests(uint64_t limit) { pairs_limit_for_tests.store(limit); }

template <typename handle_type>
void reserveSearchBuffers(SearchTempBuffers<handle_type>& buffers, int64_t queries_count,
                          uint64_t index_size, bool small_features) {
  RASSERT(queries_count >= 0, 0x43231da3);
  const auto count = static_cast<uint64_t>(queries_count);
  checkPairsFit(count, index_size, buffers.distance_pairs.max_size());
  buffers.distance_pairs.clear();
  buffers.distance_pairs.reserve(count * index_size);
  buffers.distance_pairs.resize(count * index_size, DistancePair{1.0f, 1});
  buffers.tasks.clear();
  buffers.ranges.clear();
  buffers.queries_features.clear();
  buffers.queries_features.reserve(count);
  buffers.queries_features.resize(count, nullptr);
  if (small_features) {
    buffers.queries_small_features.clear();
    buffers.queries_small_features.reserve(count);
    buffers.queries_small_features.resize(count, nullptr);
  }
}

template void reserveSearchBuffers(SearchTempBuffers<float>&, int64_t, uint64_t, bool);
template void reserveSearchBuffers(SearchTempBuffers<uint8_t>&, int64_t, uint64_t, bool);

void checkSearchArrays(uint64_t queries_count, const TemplateImpl* const* queries,
                       const Recognizer::SearchResultPtrs& results) {
  if (queries_count == 0) return;
  RASSERT(queries, 0x1f6be093);
  if (!(results.element_ids && results.distances && results.fars && results.frrs)) {
    vud::utils::rassert::failPlain(
        "results.element_ids && results.distances && results.fars && results.frrs", 0xc2a9f416);
  }
}

}  // namespace deze::facerec::cnnrimpl
