/*
 * Plans a k-nearest search, cuts each query's row of (distance, position) pairs down to its best,
 * and stores the ordered results. A range's front is filled either from ready pairs by
 * selectIntoRange and finishRangeSelection, or from integer distances by IntegerSelection.
 * search_gather_stage then closes the gaps between the fronts, and
 * search_last_sort_and_store_stage reads the closed row. The order matters, because gathering
 * assumes each finished range left exactly min(keep, range length) pairs. Scratch pairs and counts
 * are thread_local, so jobs on different threads never share them, but each selection must hand
 * the counts back as zeros.
 */
#include "recognizer/knn_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deze::facerec::cnnrimpl {

namespace {

// checkPairsFit takes the smaller of this and the vector's max_size, so a test can lower the limit
// but not raise it.
std::atomic<uint64_t> pairs_limit_for_tests{0};

// Pairs a range's selection holds past `keep` before it trims them back.
constexpr uint64_t kSelectionSlack = 1024;

// a × b, or the largest value where it would wrap.
uint64_t saturatedProduct(uint64_t a, uint64_t b) {
  // The test divides because a product that had already wrapped could look small; a != 0 guards
  // that division.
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
  // With n = 10000, divisor 100, 2 per k and k = 30, this is max(100, 60) = 100. Sizes 64 and 512
  // then cost 640000 + 51200 elements against 5120000, so two stages win. When the count is
  // clamped to n, the small features are pure extra cost and one stage is chosen.
  const uint64_t candidate_count = std::min(std::max(by_size, by_k), index_size);
  // Element counts: feature sizes are small and n < 2^31, so nothing wraps.
  if (small_feature_size * index_size + feature_size * candidate_count <
      feature_size * index_size) {
    return {candidate_count, true};
  }
  return one_stage;
}

// The buffer only grows and keeps old contents, so callers must write pairs before reading them. A
// growing call moves the storage and leaves earlier pointers dangling.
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
    // Copied before the write below, since a block inside the row may have this very element at
    // front[count]. Writes never overtake reads, as at most one pair is written for each one read.
    const DistancePair pair{block[i].first, block[i].second + offset};
    if (bounded && !(pair < bound)) continue;
    front[count++] = pair;
    if (count == room) {
      // Puts the keep-th smallest pair at index keep - 1 with the smaller ones before it, so that
      // element is the new bound.
      std::nth_element(front, front + (keep - 1), front + count);
      count = keep;
      bound = front[keep - 1];
      bounded = true;
    }
  }
  selection = {count, bounded, bound};
}

// A bounded selection may again hold more than `keep`, from pairs accepted since its last trim. A
// shorter one is left whole.
void finishRangeSelection(DistancePair* front, RangeSelection& selection, uint64_t keep) {
  if (selection.count <= keep) return;
  std::nth_element(front, front + (keep - 1), front + selection.count);
  selection.count = keep;
  selection.bound = front[keep - 1];
  selection.bounded = true;
}

void IntegerSelection::start(DistancePair* front, uint64_t keep, uint32_t* counts,
                             uint32_t bound) {
  front_ = front;
  // At least 1, because the trims index keep_ - 1.
  keep_ = std::max<uint64_t>(keep, 1);
  room_ = keep_ + std::max<uint64_t>(keep_, kSelectionSlack);
  count_ = 0;
  counts_ = counts;
  // One past the bound, so every distance passes until `keep` pairs are held: a bound of 14400
  // starts the limit at 14401.
  limit_ = static_cast<int32_t>(bound) + 1;
  full_ = false;
  at_or_below_ = 0;
}

// Bit j set where distances[j] < limit, for 16 distances.
inline uint32_t belowMask(const int32_t* distances, int32_t limit) {
#if defined(__SSE2__)
  const __m128i bound = _mm_set1_epi32(limit);
  const auto* d = reinterpret_cast<const __m128i*>(distances);
  const __m128i a = _mm_cmplt_epi32(_mm_loadu_si128(d), bound);
  const __m128i b = _mm_cmplt_epi32(_mm_loadu_si128(d + 1), bound);
  const __m128i c = _mm_cmplt_epi32(_mm_loadu_si128(d + 2), bound);
  const __m128i e = _mm_cmplt_epi32(_mm_loadu_si128(d + 3), bound);
  // Each comparison lane is 0 or -1, values that signed saturation preserves, so the packs shrink
  // sixteen lanes to sixteen bytes in order and movemask takes one bit from each. Distances 5, 9,
  // 3 against limit 6 set bits 0 and 2.
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e))));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<uint32_t>(distances[i] < limit) << i;
  return mask;
#endif
}

void IntegerSelection::add(const int32_t* distances, uint64_t count, uint64_t offset) {
  constexpr uint64_t kLanes = 16;
  uint64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    // The limit only falls, so a pair found below it here may be above it
    // by its turn.
    for (uint32_t mask = belowMask(distances + j, limit_); mask != 0;
         mask &= mask - 1) {
      // The lowest set bit goes first, so pairs are taken in ascending position. Ties at the limit
      // are settled by arrival order, which depends on this.
      const uint64_t i = j + static_cast<uint64_t>(__builtin_ctz(mask));
      if (distances[i] < limit_) take(distances[i], static_cast<uint32_t>(offset + i));
    }
  }
  // The last fewer than 16 go singly, because belowMask reads sixteen values.
  for (; j < count; ++j) {
    if (distances[j] < limit_) take(distances[j], static_cast<uint32_t>(offset + j));
  }
}

void IntegerSelection::take(int32_t distance, uint32_t position) {
  // A float holds integers up to 2^24 exactly, so within that range the casts back to an integer
  // lose nothing.
  front_[count_++] = {static_cast<float>(distance), position};
  if (counts_ == nullptr) {
    if (count_ == room_) {
      std::nth_element(front_, front_ + (keep_ - 1), front_ + count_);
      count_ = keep_;
      // Later positions come after the kept pairs: only a smaller distance
      // can pass them.
      limit_ = static_cast<int32_t>(front_[keep_ - 1].first);
      full_ = true;
    }
    return;
  }
  ++counts_[distance];
  if (!full_) {
    if (count_ < keep_) return;
    // Runs once, when the keep-th pair arrives, so the counts sum to `keep` and the walk must end.
    // For keep = 3 and distances 7, 2, 7 the running sum is 1 at 2 and 3 at 7, giving limit 7.
    uint64_t at_or_below = 0;
    uint32_t value = 0;
    for (;; ++value) {
      at_or_below += counts_[value];
      if (at_or_below >= keep_) break;
    }
    limit_ = static_cast<int32_t>(value);
    at_or_below_ = at_or_below;
    full_ = true;
    return;
  }
  // Taken below the limit: lower it while the values under it still hold
  // `keep`. A later pair at the limit would come after all of them.
  ++at_or_below_;
  // Continuing that example, a 4 makes at_or_below_ 4, and 4 - 2 sevens is under 3, so the limit
  // stays 7. A 5 then makes it 5; dropping the sevens leaves 3, the empty 6 is passed, and the
  // limit stops at 5. Value 0 always stops the loop, since nothing lies below it.
  auto value = static_cast<uint32_t>(limit_);
  while (at_or_below_ - counts_[value] >= keep_) at_or_below_ -= counts_[value--];
  limit_ = static_cast<int32_t>(value);
}

uint64_t IntegerSelection::finish() {
  if (counts_ == nullptr) {
    if (count_ > keep_) {
      std::nth_element(front_, front_ + (keep_ - 1), front_ + count_);
      count_ = keep_;
    }
    return count_;
  }
  if (!full_) {
    // Clears only the values that were touched, not all bound + 1.
    for (uint64_t i = 0; i < count_; ++i) counts_[static_cast<uint32_t>(front_[i].first)] = 0;
    return count_;
  }
  // Those below the limit stay, and those at it up to `keep` in all: they
  // came in position order. Without branches, as half the pairs taken go.
  const auto limit = static_cast<uint32_t>(limit_);
  // Must be read before the loop zeroes the counts. After 7, 2, 7, 4 with keep = 3, two pairs lie
  // below limit 7, so one 7 may stay: the first.
  uint64_t at_limit = keep_ - (at_or_below_ - counts_[limit]);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count_; ++i) {
    const DistancePair pair = front_[i];
    const auto distance = static_cast<uint32_t>(pair.first);
    counts_[distance] = 0;
    const bool tie = distance == limit && at_limit > 0;
    // Written unconditionally and kept only if `kept` advances. As kept <= i, no unread pair is
    // lost.
    front_[kept] = pair;
    kept += static_cast<uint64_t>(distance < limit || tie);
    at_limit -= static_cast<uint64_t>(tie);
  }
  count_ = kept;
  return count_;
}

// Selections may use the vector with different bounds, hence different strides, only because all
// of it is zero between uses. selectCounted borrows it too, so it must not run between a counted
// selection's start and finish on the same thread.
uint32_t* threadCounts(uint64_t selections, uint32_t bound) {
  thread_local std::vector<uint32_t> counts;
  const uint64_t size = selections * (uint64_t{bound} + 1);
  if (counts.size() < size) counts.resize(size, 0);
  return counts.data();
}

void selectCounted(DistancePair* row, uint64_t count, uint64_t select, uint32_t bound) {
  if (count <= select || select == 0) return;
  uint32_t* counts = threadCounts(1, bound);
  for (uint64_t i = 0; i < count; ++i) ++counts[static_cast<uint32_t>(row[i].first)];
  uint64_t below = 0;
  // Becomes the select-th smallest distance; count > select ensures it is reached within the
  // bound. For select = 3 and distances 4, 9, 4, 9, 9 it stops at 9 with below = 2.
  uint32_t limit = 0;
  while (below + counts[limit] < select) below += counts[limit++];
  std::fill(counts, counts + uint64_t{bound} + 1, 0);
  // Those below the limit to the front in order; those at it behind them,
  // and of those the first `select - below` by position.
  thread_local std::vector<DistancePair> at_limit;
  at_limit.clear();
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto distance = static_cast<uint32_t>(row[i].first);
    if (distance < limit) {
      row[kept++] = row[i];
    } else if (distance == limit) {
      at_limit.push_back(row[i]);
    }
  }
  // At least 1, as fewer than `select` pairs lie below the limit, and at most at_limit.size(). The
  // distances there are equal, so nth_element orders by position alone.
  const uint64_t wanted = select - kept;
  if (at_limit.size() > wanted) {
    std::nth_element(at_limit.begin(), at_limit.begin() + (wanted - 1), at_limit.end());
  }
  std::copy(at_limit.begin(), at_limit.begin() + wanted, row + kept);
}

uint64_t rangeSelectedCount(uint64_t keep, const WorkRanges& ranges) {
  uint64_t count = 0;
  // Ranges of 4 and 25 with keep = 10 give 4 + 10 = 14; an empty range adds nothing.
  for (const auto& [begin, end] : ranges) count += std::min(keep, end - begin);
  return count;
}

void search_gather_stage(uint64_t keep, uint64_t select, uint64_t index_size,
                         const WorkRanges& ranges, DistancePair* candidates, uint64_t query_begin,
                         uint64_t query_end, uint32_t bound) {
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
      if (bound != 0 && bound <= kCountedDistanceBound) {
        selectCounted(row, count, select, bound);
      } else {
        std::nth_element(row, row + (select - 1), row + count);
      }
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
      // The other arrays keep what they held in this slot, so a reader must test the id first.
      if (j >= count) {
        results.element_ids[slot] = -1;
        continue;
      }
      const auto [distance, position] = row[j];
      float far = 0;
      float tar = 0;
      float usc = 0;
      // Called before the slot is written, so a throw leaves this slot untouched.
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
      // The position stays, so several infinities still have a definite order.
      if (std::isnan(row[i].first)) row[i].first = std::numeric_limits<float>::infinity();
    }
  }
}

void checkPairsFit(uint64_t queries_count, uint64_t index_size, uint64_t max_size) {
  const uint64_t limit = pairs_limit_for_tests.load();
  const uint64_t most = limit != 0 ? std::min(limit, max_size) : max_size;
  // Division avoids a wrapping product: with most = 100 and 3 queries, 33 members pass (99 pairs)
  // and 34 are refused (102).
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
  // Cleared first, so that growing moves no old pairs and resize gives every element the fill
  // value, not just new ones.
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

// The body lives here and the header declares these two instantiations extern, so another handle
// type needs a line in both places.
template void reserveSearchBuffers(SearchTempBuffers<float>&, int64_t, uint64_t, bool);
template void reserveSearchBuffers(SearchTempBuffers<uint8_t>&, int64_t, uint64_t, bool);

void checkSearchArrays(uint64_t queries_count, const TemplateImpl* const* queries,
                       const Recognizer::SearchResultPtrs& results) {
  if (queries_count == 0) return;
  RASSERT(queries, 0x1f6be093);
  // `scores` is left out because it is optional: the store stage skips it when null.
  if (!(results.element_ids && results.distances && results.fars && results.frrs)) {
    vud::utils::rassert::failPlain(
        "results.element_ids && results.distances && results.fars && results.frrs", 0xc2a9f416);
  }
}

}  // namespace deze::facerec::cnnrimpl
