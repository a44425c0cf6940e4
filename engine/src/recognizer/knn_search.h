// The k-nearest search of a method's template index: for each query the k
// members of smallest distance, in (distance, position) order, with the
// FAR, FRR and score the method's ROC curve gives there. Every stage is one
// pass of the index's own worker, one contiguous range per thread, and each
// pass ends before the next starts. Each row is split over the threads (one
// range on one thread): a range keeps its best pairs as it computes them,
// and the ranges' best are gathered per row. The pair order is total, so
// this keeps exactly the pairs a selection over the whole row keeps, and
// the results are the same bits on any number of threads.
//
// One stage compares the large features of all members. Two stages, for a
// method with a small feature when the caller asks for acceleration and it
// costs fewer element operations: the small features of all members, the
// best candidate_count of each row kept, those scored again on the large
// features.
//
// Threads: one search per index at a time (the recogniser's search entry
// holds the index's busy flag); it writes only the index's search buffers
// and the caller's result arrays. reserveSearchMemory must not overlap a
// search of the same index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "api/template.h"
#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"
#include "recognizer/search_handoff.h"
#include "recognizer/search_kernels.h"
#include "recognizer/search_temp_buffers.h"
#include "util/parallel_worker.h"
#include "vud/utils/int4_distance.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl {

// How a search of k over n members runs.
struct SearchPlan {
  uint64_t candidate_count;  // pairs of each row that the last stage orders
  bool two_stages;
};

// max(n / divisor, per_k * k) candidates, the product saturated and the
// count clamped to n, so that a huge k can neither wrap to a tiny count nor
// pick two stages; two stages when accelerated and small * n + large * C <
// large * n (elements). One stage keeps all n. k must be positive.
SearchPlan planSearch(uint64_t index_size, uint64_t k, bool acceleration, uint64_t feature_size,
                      uint64_t small_feature_size, uint64_t candidates_divisor,
                      uint64_t candidates_per_k);

// The pairs a per-range selection of one row's range [begin, end) keeps so
// far: `count` of them at the range's front, and, once `keep` are known, the
// largest of those as the bound every later pair must stay below.
struct RangeSelection {
  uint64_t count = 0;
  bool bounded = false;
  DistancePair bound{};
};

// Filters `block_size` pairs, their positions raised by `offset`, into the
// kept pairs at `front`, so that afterwards front holds the `keep` (at least
// 1) smallest pairs of all blocks given so far, perhaps with more beside
// them; finishRangeSelection trims them to `keep`. A block inside the row
// must lie at or after front + selection.count.
void selectIntoRange(DistancePair* front, RangeSelection& selection, const DistancePair* block,
                     uint64_t block_size, uint32_t offset, uint64_t keep);
void finishRangeSelection(DistancePair* front, RangeSelection& selection, uint64_t keep);

// Pairs of one block of positions for every query: query q's at pairs +
// q × stride, each position lowered by `offset`.
struct PairBlock {
  const DistancePair* pairs;
  uint64_t stride;
  uint32_t offset;
};

// `pairs` pairs of the calling thread's own, kept for its next calls; valid
// until the thread asks again.
DistancePair* threadScratch(uint64_t pairs);

// Positions [begin, end) of each of `queries_count` rows: `fill(from, to)`
// gives the pairs of [from, to) for every query, a block at a time, and the
// `keep` smallest pairs of each row's range end at the range's front (the
// whole range when it is shorter), in no particular order. Each row's
// selection is the range's own, so jobs over disjoint ranges run at once.
template <typename Fill>
void search_range_select_stage(uint64_t keep, uint64_t index_size, uint64_t queries_count,
                               DistancePair* pairs, uint64_t begin, uint64_t end, Fill fill);

// The largest distance of two features of SIZE elements when distances are
// integers (four-bit codes: at most 15² an element), else 0.
template <typename E, int SIZE>
constexpr uint32_t integerDistanceBound() {
  return E::bitsize == 4 ? static_cast<uint32_t>(SIZE) * 225 : 0;
}

// Integer distances up to this bound are selected by counting: one count
// per value fits in the cache beside the pairs.
constexpr uint32_t kCountedDistanceBound = 16383;

// A per-range selection of integer distances (0 to a bound), given a block
// at a time in position order: it keeps the `keep` smallest pairs in
// (distance, position) order, the same pairs as selectIntoRange. A distance
// is taken only below a limit, compared sixteen at a time, so that after the
// first few blocks nearly every pair is rejected without being made. With a
// count per value (bounds up to kCountedDistanceBound) the limit is the
// exact keep-th smallest distance so far, and the pairs taken stay at the
// front in position order until finish drops those the limit has passed;
// without, the limit is the bound of the last nth_element trim.
class IntegerSelection {
 public:
  // `counts`: bound + 1 zeros, or null for trims; left zero by finish.
  // `front` has room for every pair given (the range's own row part).
  void start(DistancePair* front, uint64_t keep, uint32_t* counts, uint32_t bound);
  // distances[j] (at most the bound) is that of position offset + j.
  void add(const int32_t* distances, uint64_t count, uint64_t offset);
  // Leaves min(keep, pairs given) pairs at the front and returns their
  // count.
  uint64_t finish();

 private:
  void take(int32_t distance, uint32_t position);

  DistancePair* front_ = nullptr;
  uint64_t keep_ = 0;
  uint64_t room_ = 0;
  uint64_t count_ = 0;
  uint32_t* counts_ = nullptr;
  // Distances below the limit are taken.
  int32_t limit_ = 0;
  bool full_ = false;
  // Counting: pairs held at or below the limit.
  uint64_t at_or_below_ = 0;
};

// Zeroed counts for `selections` selections of distances up to `bound`, the
// calling thread's own; selections leave them zero.
uint32_t* threadCounts(uint64_t selections, uint32_t bound);

// Counted queries per group of selections that share a pass over a range's
// members.
constexpr uint64_t kSelectionGroup = 16;

// search_range_select_stage for four-bit features, the distances going
// straight from each block into the selections: `distances(query, from,
// to, out)` gives the query's distances of members [from, to). The ranges'
// fronts are the same pairs as the generic stage's.
template <typename Distances>
void search_integer_select_stage(uint64_t keep, uint64_t index_size, uint64_t queries_count,
                                 const uint8_t* const* queries, uint32_t bound,
                                 DistancePair* pairs, uint64_t begin, uint64_t end,
                                 Distances distances);

// Pairs each range of `ranges` leaves at its front after a per-range
// selection of `keep`.
uint64_t rangeSelectedCount(uint64_t keep, const WorkRanges& ranges);

// Rows [query_begin, query_end): the fronts that a per-range selection of
// `keep` left in `ranges` moved together to the row's front, in range
// order; when they are more than `select` (if not 0), the `select` smallest
// of them then go to the very front, in no particular order; by counting
// when the distances are integers up to `bound` (not 0).
void search_gather_stage(uint64_t keep, uint64_t select, uint64_t index_size,
                         const WorkRanges& ranges, DistancePair* candidates,
                         uint64_t query_begin, uint64_t query_end, uint32_t bound = 0);

// The `select` smallest of row[0, count) to the row's front, in no
// particular order, when the distances are integers up to `bound`.
void selectCounted(DistancePair* row, uint64_t count, uint64_t select, uint32_t bound);

// Rows [query_begin, query_end): the k smallest of the first `count` pairs
// of each row in order, stored at q * k + j with the curve's FAR, 1 − TAR
// and clamped 1 − usc; slots past `count` get id −1 and nothing else.
// Throws the curve's rassert::Error, the queries before the failing one
// stored.
void search_last_sort_and_store_stage(uint64_t index_size, uint64_t count, uint64_t k,
                                      DistancePair* candidates, const util::ROCCurve& roc_curve,
                                      const Recognizer::SearchResultPtrs& results,
                                      uint64_t query_begin, uint64_t query_end);

// A float distance over a NaN feature is NaN, which has no place in the
// pair order (nth_element and sort would be undefined): positions [begin,
// end) of every row get +infinity instead, after everything else.
void store_nan_as_infinity(uint64_t index_size, uint64_t queries_count, DistancePair* pairs,
                           uint64_t begin, uint64_t end);

// Throws rassert::Error 0x4d1c7a2e when queries_count × index_size pairs
// exceed what a pair vector can hold (`max_size`, or the tests' limit).
void checkPairsFit(uint64_t queries_count, uint64_t index_size, uint64_t max_size);
// Tests lower the limit to reach that refusal without the memory; 0 gives
// the vector's own back. Not for use while searches run.
void setPairsLimitForTests(uint64_t limit);

// The buffers sized for queries_count queries over index_size members
// (rather than grown by the first search): pairs (1.0, 1), null query
// addresses, no tasks or ranges. Throws rassert::Error 0x43231da3 for a
// negative count and 0x4d1c7a2e for too many pairs, changing nothing.
template <typename handle_type>
void reserveSearchBuffers(SearchTempBuffers<handle_type>& buffers, int64_t queries_count,
                          uint64_t index_size, bool small_features);
extern template void reserveSearchBuffers(SearchTempBuffers<float>&, int64_t, uint64_t, bool);
extern template void reserveSearchBuffers(SearchTempBuffers<uint8_t>&, int64_t, uint64_t, bool);

// The checks of the caller's arrays that need no template type: a queries
// array for a positive count, and the four result arrays that are always
// written.
void checkSearchArrays(uint64_t queries_count, const TemplateImpl* const* queries,
                       const Recognizer::SearchResultPtrs& results);

// The search of one index type, a friend of the index.
struct KnnSearch {
  // `index` must be an Index (else 0x610f8926) and every query a template
  // of its method. Failures are thrown as rassert::Error; checks come
  // before anything is written to the result arrays.
  template <typename Index>
  static void run(bool acceleration, uint64_t queries_count, const TemplateImpl* const* queries,
                  const TemplatesIndexImpl& index, int64_t k, const util::ROCCurve& roc_curve,
                  const Recognizer::SearchResultPtrs& results);
};

// Positions per block of a per-range selection: the block's pairs of every
// query, about 128 KB at most, are still in the cache when they are
// selected.
inline uint64_t selectionBlock(uint64_t queries_count) {
  constexpr uint64_t kPairs = 16384;
  return std::clamp<uint64_t>(kPairs / std::max<uint64_t>(queries_count, 1), 256, 2048);
}

template <typename Fill>
void search_range_select_stage(uint64_t keep, uint64_t index_size, uint64_t queries_count,
                               DistancePair* pairs, uint64_t begin, uint64_t end, Fill fill) {
  if (begin >= end || queries_count == 0) return;
  std::vector<RangeSelection> selections(queries_count);
  const uint64_t block_length = selectionBlock(queries_count);
  for (uint64_t from = begin; from < end; from += block_length) {
    const uint64_t to = end - from < block_length ? end : from + block_length;
    const PairBlock block = fill(from, to);
    for (uint64_t q = 0; q < queries_count; ++q) {
      selectIntoRange(pairs + q * index_size + begin, selections[q],
                      block.pairs + q * block.stride, to - from, block.offset, keep);
    }
  }
  for (uint64_t q = 0; q < queries_count; ++q) {
    finishRangeSelection(pairs + q * index_size + begin, selections[q], keep);
  }
}

template <typename Distances>
void search_integer_select_stage(uint64_t keep, uint64_t index_size, uint64_t queries_count,
                                 const uint8_t* const* queries, uint32_t bound,
                                 DistancePair* pairs, uint64_t begin, uint64_t end,
                                 Distances distances) {
  if (begin >= end || queries_count == 0) return;
  // Members per block: their distances for one query stay in the cache.
  constexpr uint64_t kBlock = 1024;
  int32_t block[kBlock];
  thread_local std::vector<IntegerSelection> selections;
  // Counts are a cache's worth per query, so counted queries go by groups,
  // each reading the members again; without counts every query passes over
  // a block while it is in the cache.
  const bool counted = bound <= kCountedDistanceBound;
  const uint64_t group_size = counted ? kSelectionGroup : queries_count;
  if (selections.size() < group_size) selections.resize(group_size);
  for (uint64_t first = 0; first < queries_count; first += group_size) {
    const uint64_t group = std::min(group_size, queries_count - first);
    uint32_t* counts = counted ? threadCounts(group, bound) : nullptr;
    for (uint64_t q = 0; q < group; ++q) {
      selections[q].start(pairs + (first + q) * index_size + begin, keep,
                          counted ? counts + q * (uint64_t{bound} + 1) : nullptr, bound);
    }
    for (uint64_t from = begin; from < end; from += kBlock) {
      const uint64_t to = end - from < kBlock ? end : from + kBlock;
      for (uint64_t q = 0; q < group; ++q) {
        distances(queries[first + q], from, to, block);
        selections[q].add(block, to - from, from);
      }
    }
    for (uint64_t q = 0; q < group; ++q) selections[q].finish();
  }
}

// The first-stage pairs of members [from, to) for every query, in the
// calling thread's scratch rather than the rows: only the pairs a range
// keeps reach those. NaN distances become +infinity.
template <typename E, int SIZE>
PairBlock firstStageBlock(uint64_t queries_count, const typename E::handle_type* const* queries,
                          const typename E::handle_type* const* members, uint64_t from,
                          uint64_t to) {
  const uint64_t length = to - from;
  DistancePair* scratch = threadScratch(queries_count * length);
  search_first_stage<E, SIZE>(length, queries_count, queries, members + from, scratch, 0, length);
  if constexpr (E::bitsize == 32) store_nan_as_infinity(length, queries_count, scratch, 0, length);
  return {scratch, length, static_cast<uint32_t>(from)};
}

// Members of SIZE elements side by side from `in_order`: the addresses of
// [from, to) in the calling thread's own list, valid until it asks again.
template <typename E, int SIZE>
const typename E::handle_type* const* inOrderMembers(const typename E::handle_type* in_order,
                                                     uint64_t from, uint64_t to) {
  using handle_type = typename E::handle_type;
  constexpr uint64_t kHandles = E::bitsize == 4 ? SIZE / 2 : SIZE;
  thread_local std::vector<const handle_type*> members;
  if (members.size() < to - from) members.resize(to - from);
  for (uint64_t i = from; i < to; ++i) members[i - from] = in_order + i * kHandles;
  return members.data();
}

// firstStageBlock over members side by side.
template <typename E, int SIZE>
PairBlock firstStageBlockInOrder(uint64_t queries_count,
                                 const typename E::handle_type* const* queries,
                                 const typename E::handle_type* in_order, uint64_t from,
                                 uint64_t to) {
  const uint64_t length = to - from;
  const auto* members = inOrderMembers<E, SIZE>(in_order, from, to);
  DistancePair* scratch = threadScratch(queries_count * length);
  search_first_stage<E, SIZE>(length, queries_count, queries, members, scratch, 0, length);
  if constexpr (E::bitsize == 32) store_nan_as_infinity(length, queries_count, scratch, 0, length);
  return {scratch, length, static_cast<uint32_t>(from)};
}

template <typename Index>
void KnnSearch::run(bool acceleration, uint64_t queries_count, const TemplateImpl* const* queries,
                    const TemplatesIndexImpl& index_object, int64_t k,
                    const util::ROCCurve& roc_curve, const Recognizer::SearchResultPtrs& results) {
  using vud::utils::rassert::failPlain;
  using Template = typename Index::template_type;
  using E = typename Template::element_type;
  using handle_type = typename E::handle_type;
  constexpr int kLarge = Template::FEATURE_SIZE;
  constexpr int kSmall = Template::SMALL_FEATURE_SIZE;

  RASSERT(k > 0, 0x710078b2);
  if (!(queries_count < (uint64_t{1} << 31))) {
    failPlain("queries_count < (size_t(1) << 31)", 0x23a7991b);
  }
  checkSearchArrays(queries_count, queries, results);
  std::vector<const Template*> query_templates(queries_count);
  for (uint64_t q = 0; q < queries_count; ++q) {
    if (queries[q] == nullptr) failPlain("queries[q]", 0x7e35c1d8);
    query_templates[q] = &Template::cast(*queries[q]);
  }
  const auto* index = dynamic_cast<const Index*>(&index_object);
  if (index == nullptr) {
    vud::utils::rassert::failHint("templates_index_ptr", "cast error: got wrong TemplatesIndex", "",
                                  0x610f8926);
  }
  const auto index_size = static_cast<uint64_t>(index->size());
  if (!(index_size > 0)) failPlain("index_size > 0", 0x5f56457c);
  util::ParallelWorker& worker = index->worker;
  const auto threads = static_cast<uint64_t>(worker.threads_count());
  auto& buffers = index->search_buffers;
  // Before any buffer changes, so that a refusal leaves them as they were.
  checkPairsFit(queries_count, index_size, buffers.distance_pairs.max_size());

  buffers.queries_features.resize(queries_count);
  for (uint64_t q = 0; q < queries_count; ++q) {
    buffers.queries_features[q] =
        reinterpret_cast<const handle_type*>(query_templates[q]->largeFeature());
  }
  if constexpr (kSmall > 0) {
    buffers.queries_small_features.resize(queries_count);
    for (uint64_t q = 0; q < queries_count; ++q) {
      buffers.queries_small_features[q] =
          reinterpret_cast<const handle_type*>(query_templates[q]->smallFeature());
    }
  }
  if (index->index_features.size() != index_size) {
    failPlain("index_features.size() == index_size", 0xb0da2cda);
  }
  if (!((index->index_small_features.empty() && kSmall == 0) ||
        index->index_small_features.size() == index_size)) {
    failPlain(
        "(index_small_features.empty() && (Template::SMALL_FEATURE_SIZE == 0)) || "
        "(index_small_features.size() == index_size)",
        0x57ef087b);
  }

  buffers.distance_pairs.resize(queries_count * index_size);
  buffers.tasks.resize(threads);
  buffers.ranges.resize(threads);
  DistancePair* pairs = buffers.distance_pairs.data();
  // One pass: `job(begin, end)` on each thread's share of `work_count`.
  const auto pass = [&](uint64_t work_count, auto job) {
    split_ranges(work_count, threads, buffers.ranges);
    for (uint64_t t = 0; t < threads; ++t) {
      buffers.tasks[t] = [job, range = buffers.ranges[t]] { job(range.first, range.second); };
    }
    worker.work(buffers.tasks);
  };
  const auto guarded = [&](uint64_t begin, uint64_t end) {
    if constexpr (E::bitsize == 32) {
      store_nan_as_infinity(index_size, queries_count, pairs, begin, end);
    }
  };
  const handle_type* const* query_large = buffers.queries_features.data();
  const handle_type* const* member_large = index->index_features.data();

  const SearchPlan plan =
      planSearch(index_size, static_cast<uint64_t>(k), acceleration, kLarge, kSmall,
                 Index::CANDIDATES_DIVISOR, Index::CANDIDATES_PER_K);
  const auto k_count = static_cast<uint64_t>(k);
  // Every row split over the threads, one thread too: each keeps its
  // range's best pairs as it computes them, and the ranges' best are
  // gathered per row. The pair order is total, so the gathered best are
  // exactly the row's best and every result has the bits of whole-row
  // passes. Measured at 10^6 members on one thread, 64 queries with two
  // stages took 132 ms against 656 ms for whole rows (which write and
  // select 8 MB of pairs a row), one query 3.0 against 6.9 ms.
  WorkRanges selected;
  const auto gather = [&](uint64_t keep, uint64_t select, uint32_t bound) {
    selected = buffers.ranges;
    if (queries_count == 1) {
      search_gather_stage(keep, select, index_size, selected, pairs, 0, 1, bound);
      return;
    }
    pass(queries_count, [=, &selected](uint64_t begin, uint64_t end) {
      search_gather_stage(keep, select, index_size, selected, pairs, begin, end, bound);
    });
  };
  // With one query, the thread that ends the last pass also orders and
  // stores the k best: one wake-up of every thread fewer.
  const bool store_in_pass = queries_count == 1;
  std::atomic<uint64_t> ended{0};
  std::function<void()> store;
  const auto last_pass = [&](uint64_t work_count, auto job) {
    if (!store_in_pass) {
      pass(work_count, job);
      return;
    }
    split_ranges(work_count, threads, buffers.ranges);
    store = makeLastStageTask(&search_last_sort_and_store_stage, index_size,
                              rangeSelectedCount(k_count, buffers.ranges), k, pairs, roc_curve,
                              results, {0, 1});
    for (uint64_t t = 0; t < threads; ++t) {
      buffers.tasks[t] = [job, range = buffers.ranges[t], ranges = &buffers.ranges,
                          ended = &ended, store = &store, threads, k_count, index_size, pairs] {
        job(range.first, range.second);
        // The last to end sees every range's pairs.
        if (ended->fetch_add(1, std::memory_order_acq_rel) + 1 != threads) return;
        search_gather_stage(k_count, 0, index_size, *ranges, pairs, 0, 1);
        (*store)();
      };
    }
    worker.work(buffers.tasks);
  };
  bool first_stage_done = false;
  if constexpr (kSmall > 0) {
    if (plan.two_stages) {
      const handle_type* const* query_small = buffers.queries_small_features.data();
      const handle_type* member_small = index->small_features_in_order.data();
      const uint64_t candidate_count = plan.candidate_count;
      constexpr uint32_t kBound = integerDistanceBound<E, kSmall>();
      if constexpr (kBound != 0) {
        pass(index_size, [=](uint64_t begin, uint64_t end) {
          search_integer_select_stage(
              candidate_count, index_size, queries_count, query_small, kBound, pairs, begin, end,
              [=](const uint8_t* query, uint64_t from, uint64_t to, int32_t* out) {
                vud::utils::int4DistancesInOrder(query, member_small + from * (kSmall / 2),
                                                 to - from, kSmall / 2, out);
              });
        });
      } else {
        pass(index_size, [=](uint64_t begin, uint64_t end) {
          search_range_select_stage(candidate_count, index_size, queries_count, pairs, begin,
                                    end, [=](uint64_t from, uint64_t to) {
                                      return firstStageBlockInOrder<E, kSmall>(
                                          queries_count, query_small, member_small, from, to);
                                    });
        });
      }
      gather(candidate_count, candidate_count, kBound);
      last_pass(candidate_count, [=](uint64_t begin, uint64_t end) {
        search_range_select_stage(k_count, index_size, queries_count, pairs, begin, end,
                                  [=](uint64_t from, uint64_t to) {
                                    search_second_stage<E, kLarge>(index_size, queries_count,
                                                                   query_large, member_large,
                                                                   pairs, from, to);
                                    guarded(from, to);
                                    return PairBlock{pairs + from, index_size, 0};
                                  });
      });
      first_stage_done = true;
    }
  }
  if (!first_stage_done) {
    if constexpr (E::bitsize == 4) {
      last_pass(index_size, [=](uint64_t begin, uint64_t end) {
        search_integer_select_stage(
            k_count, index_size, queries_count, query_large, integerDistanceBound<E, kLarge>(),
            pairs, begin, end,
            [=](const uint8_t* query, uint64_t from, uint64_t to, int32_t* out) {
              vud::utils::int4Distances(query, member_large + from, to - from, kLarge / 2, out);
            });
      });
    } else {
      last_pass(index_size, [=](uint64_t begin, uint64_t end) {
        search_range_select_stage(k_count, index_size, queries_count, pairs, begin, end,
                                  [=](uint64_t from, uint64_t to) {
                                    return firstStageBlock<E, kLarge>(queries_count, query_large,
                                                                      member_large, from, to);
                                  });
      });
    }
  }
  if (store_in_pass) return;
  // The last stage orders the k best of what each range kept, gathered.
  selected = buffers.ranges;
  const uint64_t count = rangeSelectedCount(k_count, selected);
  split_ranges(queries_count, threads, buffers.ranges);
  for (uint64_t t = 0; t < threads; ++t) {
    const auto range = buffers.ranges[t];
    buffers.tasks[t] = [store = makeLastStageTask(&search_last_sort_and_store_stage, index_size,
                                                  count, k, pairs, roc_curve, results, range),
                        k_count, index_size, pairs, range, selected] {
      search_gather_stage(k_count, 0, index_size, selected, pairs, range.first, range.second);
      store();
    };
  }
  worker.work(buffers.tasks);
}

}  // namespace deze::facerec::cnnrimpl
