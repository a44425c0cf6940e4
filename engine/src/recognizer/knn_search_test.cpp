// The k-nearest search of the template indexes: the stage plan, the results
// against a plain scan and against the two-stage plan replayed here, the
// stage switch at its edges, the refusals, the ROC values and the reusable
// buffers.
#include "recognizer/knn_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/template.h"
#include "recognizer/buffered_templates_index.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_catalogue.h"
#include "search_gallery.h"
#include "service_entries_test.h"
#include "templates_index_test_access.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::knn_search_test {
namespace {

namespace methods = cnnrimpl::method_catalogue;
using namespace search_gallery;
using cnnrimpl::SearchPlan;
using vud::utils::rassert::Error;
using Pair = std::pair<float, uint32_t>;

using cnnrimpl::IndexOf;
using NineIndex = IndexOf<methods::METHOD9v1000>;
using Nine = methods::METHOD9v1000::Template;

template <typename M>
SearchPlan planOf(uint64_t n, uint64_t k, bool acceleration = true) {
  using T = typename M::Template;
  return cnnrimpl::planSearch(n, k, acceleration, T::FEATURE_SIZE, T::SMALL_FEATURE_SIZE,
                              IndexOf<M>::CANDIDATES_DIVISOR, IndexOf<M>::CANDIDATES_PER_K);
}

TEST(KnnSearchPlan, CandidateCountAndStages) {
  struct Case {
    const char* why;
    SearchPlan plan;
    uint64_t candidates;
    bool two_stages;
  };
  const Case cases[] = {
      {"9.1000, n 1066: 16 C < 15 n fails", planOf<methods::METHOD9v1000>(1066, 1), 1066, false},
      {"9.1000, n 1067", planOf<methods::METHOD9v1000>(1067, 1), 1000, true},
      {"9.1000, n 10^6: n / 200", planOf<methods::METHOD9v1000>(1000000, 1), 5000, true},
      {"9.1000, n 300,000", planOf<methods::METHOD9v1000>(300000, 1), 1500, true},
      {"9.1000, n 10^4, k 10: C = n", planOf<methods::METHOD9v1000>(10000, 10), 10000, false},
      {"1000 k wraps: saturated, clamped to n", planOf<methods::METHOD9v1000>(5000, uint64_t{1} << 62),
       5000, false},
      {"k at the largest", planOf<methods::METHOD9v1000>(5000, ~uint64_t{0}), 5000, false},
      {"no acceleration", planOf<methods::METHOD9v1000>(1000000, 1, false), 1000000, false},
      {"Method_6: no small feature", planOf<methods::METHOD6v1>(1000000, 1), 1000000, false},
      {"6.5, 1024/32: 32 C < 31 n at 1033", planOf<methods::METHOD6v5>(1033, 1), 1000, true},
      {"6.5 at 1032", planOf<methods::METHOD6v5>(1032, 1), 1032, false},
      {"11.30, float 512/64: 8 C < 7 n at 1143", planOf<methods::METHOD11v30>(1143, 1), 1000,
       true},
      {"11.30 at 1142", planOf<methods::METHOD11v30>(1142, 1), 1142, false},
      {"12.50, 512/48: 32 C < 29 n at 1104", planOf<methods::METHOD12v50>(1104, 1), 1000, true},
      {"12.50 at 1103", planOf<methods::METHOD12v50>(1103, 1), 1103, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.plan.candidate_count, c.candidates);
    EXPECT_EQ(c.plan.two_stages, c.two_stages);
  }
}

// Result arrays of q × k slots, filled with sentinels.
struct Results {
  Results(uint64_t queries, int64_t k)
      : ids(queries * k, -7), distances(queries * k, -1.5f), far(queries * k, -2.5f),
        frr(queries * k, -3.5f), score(queries * k, -4.5f) {}
  Recognizer::SearchResultPtrs pointers(bool with_score = true) {
    return {ids.data(), distances.data(), far.data(), frr.data(),
            with_score ? score.data() : nullptr};
  }
  bool operator==(const Results& o) const {
    return ids == o.ids && distances == o.distances && far == o.far && frr == o.frr &&
           score == o.score;
  }
  std::vector<int64_t> ids;
  std::vector<float> distances, far, frr, score;
};

const util::ROCCurve& curveOf(const Recognizer& recognizer) {
  return dynamic_cast<const cnnrimpl::MethodRecognizer<cnnrimpl::MethodId::METHOD9v1000>&>(
             recognizer)
      .rocCurve();
}

std::unique_ptr<TemplatesIndexImpl> indexOf(const Recognizer& recognizer,
                                            const std::vector<const TemplateImpl*>& list,
                                            int threads) {
  return std::unique_ptr<TemplatesIndexImpl>(
      recognizer.createIndex(false, threads, list.size(), list.data()));
}

Results searched(const Recognizer& recognizer, const TemplatesIndexImpl& index,
                 const std::vector<const TemplateImpl*>& queries, int64_t k, bool acceleration) {
  Results results(queries.size(), k);
  recognizer.search(acceleration, queries.size(), queries.data(), index, k, results.pointers());
  return results;
}

// The k nearest pairs of each query: one stage over the full features, or
// the two-stage plan (small distances, the C smallest pairs, full distances
// of those, sorted).
template <typename T>
std::vector<std::vector<Pair>> replayed(const Gallery<T>& gallery,
                                        const std::vector<Features>& queries, uint64_t k,
                                        const SearchPlan& plan) {
  std::vector<std::vector<Pair>> answers;
  const auto full = [&](const Features& q, uint32_t i) {
    return referenceDistance<T, T::FEATURE_SIZE>(q.large, gallery.features[i].large);
  };
  for (const Features& q : queries) {
    std::vector<Pair> row;
    for (uint32_t i = 0; i < gallery.features.size(); ++i) {
      if constexpr (T::SMALL_FEATURE_SIZE > 0) {
        row.emplace_back(plan.two_stages ? referenceDistance<T, T::SMALL_FEATURE_SIZE>(
                                               q.small, gallery.features[i].small)
                                         : full(q, i),
                         i);
      } else {
        row.emplace_back(full(q, i), i);
      }
    }
    if (plan.two_stages) {
      std::nth_element(row.begin(), row.begin() + (plan.candidate_count - 1), row.end());
      row.resize(plan.candidate_count);
      for (Pair& pair : row) pair.first = full(q, pair.second);
    }
    std::sort(row.begin(), row.end());
    row.resize(std::min<std::size_t>(k, row.size()));
    answers.push_back(row);
  }
  return answers;
}

// The answers as the search reports them, ROC values from the curve.
void expectAnswers(const Results& results, const std::vector<std::vector<Pair>>& answers,
                   const util::ROCCurve& curve, int64_t k) {
  for (std::size_t q = 0; q < answers.size(); ++q) {
    for (std::size_t j = 0; j < answers[q].size(); ++j) {
      const std::size_t slot = q * k + j;
      SCOPED_TRACE("query " + std::to_string(q) + ", result " + std::to_string(j));
      ASSERT_EQ(results.ids[slot], answers[q][j].second);
      ASSERT_EQ(results.distances[slot], answers[q][j].first);
      float far = 0, tar = 0, usc = 0;
      curve.get_by_threshold(answers[q][j].first, far, tar, usc);
      ASSERT_EQ(results.far[slot], far);
      ASSERT_EQ(results.frr[slot], 1 - tar);
      ASSERT_EQ(results.score[slot], util::clampRate(1 - usc));
    }
  }
}

// n random templates and 20 near copies of members as queries; k = 5.
template <typename M>
void checkAgainstReplay(const char* configuration_name, int n) {
  using T = typename M::Template;
  constexpr int64_t kK = 5;
  vud::testing::TempDir dir;
  const auto recognizer = matchingRecognizer(dir, configuration_name);
  const Gallery<T> gallery = randomGallery<T>(*recognizer, n, 1234);
  std::mt19937 rng(99);
  std::vector<Features> query_features;
  std::vector<TemplatePtr> query_templates;
  std::vector<const TemplateImpl*> queries;
  for (int q = 0; q < 20; ++q) {
    query_features.push_back(
        nearCopy<T>(gallery.features[static_cast<std::size_t>(q) * 97 % n], rng, 40));
    query_templates.push_back(load(*recognizer, record<T>(query_features.back())));
    queries.push_back(query_templates.back().get());
  }
  const util::ROCCurve& curve =
      dynamic_cast<const cnnrimpl::MethodRecognizer<M::kId>&>(*recognizer).rocCurve();
  const SearchPlan plan = planOf<M>(n, kK);
  ASSERT_TRUE(plan.two_stages);
  const auto exact = replayed(gallery, query_features, kK, SearchPlan{uint64_t(n), false});
  const auto two_stage = replayed(gallery, query_features, kK, plan);

  std::unique_ptr<Results> first_accelerated;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const auto index = indexOf(*recognizer, gallery.pointers(), threads);
    expectAnswers(searched(*recognizer, *index, queries, kK, false), exact, curve, kK);
    Results accelerated = searched(*recognizer, *index, queries, kK, true);
    expectAnswers(accelerated, two_stage, curve, kK);
    if (!first_accelerated) {
      first_accelerated = std::make_unique<Results>(accelerated);
    } else {
      EXPECT_TRUE(accelerated == *first_accelerated) << "the same bits on any thread count";
    }
  }
}

TEST(KnnSearch, OneStageIsAScanAndTwoStagesArePlannedSo) {
  checkAgainstReplay<methods::METHOD9v1000>("method9v1000", 20000);
}

TEST(KnnSearch, FloatAndFortyEightCodeMethodsToo) {
  checkAgainstReplay<methods::METHOD6v5>("method6v5", 6000);
  checkAgainstReplay<methods::METHOD12v50>("method12v50", 6000);
}

// Rows of `n` pairs whose distances take only `values` values, so that
// equal distances meet at every range border; split over `threads` ranges,
// each range keeps its best `keep` and the gather brings them together.
TEST(KnnSearchSelection, TheRangesBestGatheredAreTheRowsBest) {
  struct Case {
    uint64_t n;
    uint64_t threads;
    uint64_t keep;
    uint64_t select;
    int values;
    bool in_place;
    const char* why;
  };
  const Case kCases[] = {
      {3, 13, 7, 0, 2, true, "fewer pairs than kept, most ranges empty"},
      {40, 13, 10, 0, 3, false, "ranges shorter than the kept count"},
      {1000, 3, 7, 0, 1, true, "one distance everywhere: positions decide across borders"},
      {1000, 3, 7, 0, 1, false, "the same from blocks elsewhere"},
      {5000, 8, 1, 0, 4, false, "the single best among many ties"},
      {20000, 3, 3000, 3000, 50, true, "more kept than the trim's slack, then selected"},
      {20000, 8, 3000, 3000, 50, false, "ranges shorter than the selection"},
      {3000, 1, 1000, 1000, 20, false, "one range"},
      {70000, 13, 1, 0, 100000, true, "few ties, trims with a tight bound"},
  };
  constexpr uint64_t kRows = 2;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::mt19937 rng(static_cast<uint32_t>(c.n + c.keep));
    std::uniform_int_distribution<int> value(0, c.values - 1);
    std::vector<Pair> source(kRows * c.n);
    for (uint64_t q = 0; q < kRows; ++q) {
      for (uint64_t i = 0; i < c.n; ++i) {
        source[q * c.n + i] = {static_cast<float>(value(rng)), static_cast<uint32_t>(i)};
      }
    }
    cnnrimpl::WorkRanges ranges;
    cnnrimpl::split_ranges(c.n, c.threads, ranges);
    std::vector<Pair> rows(source.size(), Pair{-1.0f, 0});
    std::vector<Pair> scratch;
    for (const auto& [begin, end] : ranges) {
      cnnrimpl::search_range_select_stage(
          c.keep, c.n, kRows, rows.data(), begin, end, [&](uint64_t from, uint64_t to) {
            if (c.in_place) {
              for (uint64_t q = 0; q < kRows; ++q) {
                std::copy(source.begin() + q * c.n + from, source.begin() + q * c.n + to,
                          rows.begin() + q * c.n + from);
              }
              return cnnrimpl::PairBlock{rows.data() + from, c.n, 0};
            }
            // Elsewhere, positions counted from the block's start.
            scratch.clear();
            for (uint64_t q = 0; q < kRows; ++q) {
              for (uint64_t i = from; i < to; ++i) {
                scratch.emplace_back(source[q * c.n + i].first, static_cast<uint32_t>(i - from));
              }
            }
            return cnnrimpl::PairBlock{scratch.data(), to - from, static_cast<uint32_t>(from)};
          });
    }
    cnnrimpl::search_gather_stage(c.keep, c.select, c.n, ranges, rows.data(), 0, kRows);
    const uint64_t count = cnnrimpl::rangeSelectedCount(c.keep, ranges);
    const uint64_t want = std::min(c.select != 0 ? c.select : c.keep, c.n);
    ASSERT_GE(count, want);
    for (uint64_t q = 0; q < kRows; ++q) {
      std::vector<Pair> expected(source.begin() + q * c.n, source.begin() + (q + 1) * c.n);
      std::sort(expected.begin(), expected.end());
      expected.resize(want);
      auto front = rows.begin() + q * c.n;
      std::vector<Pair> got(front, front + (c.select != 0 ? want : count));
      std::sort(got.begin(), got.end());
      got.resize(want);
      EXPECT_EQ(got, expected) << "row " << q;
    }
  }
}

// Integer distances given a block at a time: each range's selection keeps
// exactly its best pairs in (distance, position) order, in position order
// when counted, and the counted gather brings the row's best together.
TEST(KnnSearchSelection, IntegerDistancesKeepTheRangesBestAndGatherTheRowsBest) {
  struct Case {
    uint64_t n;
    uint64_t ranges;
    uint64_t keep;
    uint32_t values;  // distances spread over [0, values), within the bound
    uint32_t bound;
    uint64_t block;
    bool falling;  // each pair nearer than the last, the limit falls at every one
    const char* why;
  };
  const uint32_t kCounted = cnnrimpl::kCountedDistanceBound;
  const Case kCases[] = {
      {3, 13, 7, 2, 15, 5, false, "fewer pairs than kept, most ranges empty"},
      {40, 13, 10, 3, 15, 16, false, "ranges shorter than the kept count"},
      {1000, 3, 7, 1, 15, 16, false, "one distance everywhere: positions decide across borders"},
      {5000, 8, 1, 4, 7200, 100, false, "the single best among many ties"},
      {20000, 3, 3000, 50, 7200, 1024, false, "more kept than the slack, heavy ties at the limit"},
      {20000, 8, 3000, 60, 7200, 37, false, "blocks not a multiple of the compare width"},
      {30000, 2, 2000, 7201, 7200, 1024, false, "distances up to the bound itself"},
      {30000, 3, 1500, 30000, 7200, 512, true, "the limit falls at every pair"},
      {30000, 3, 100, 7, kCounted + 1, 1024, false, "no counts: trims among heavy ties"},
      {70000, 13, 10, 100000, 115200, 1024, false, "no counts: trims with a tight bound"},
      {30000, 2, 1200, 30000, 115200, 256, true, "no counts: a falling limit trims often"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::mt19937 rng(static_cast<uint32_t>(c.n + c.keep));
    std::uniform_int_distribution<uint32_t> value(0, c.values - 1);
    std::vector<int32_t> distances(c.n);
    for (uint64_t i = 0; i < c.n; ++i) {
      const uint32_t v = c.falling ? static_cast<uint32_t>((c.n - 1 - i) % c.values) : value(rng);
      distances[i] = static_cast<int32_t>(std::min(v, c.bound));
    }
    const bool counted = c.bound <= kCounted;
    cnnrimpl::WorkRanges ranges;
    cnnrimpl::split_ranges(c.n, c.ranges, ranges);
    std::vector<Pair> row(c.n, Pair{-1.0f, 0});
    for (const auto& [begin, end] : ranges) {
      cnnrimpl::IntegerSelection selection;
      selection.start(row.data() + begin, c.keep,
                      counted ? cnnrimpl::threadCounts(1, c.bound) : nullptr, c.bound);
      for (uint64_t from = begin; from < end; from += c.block) {
        const uint64_t to = std::min(end, from + c.block);
        selection.add(distances.data() + from, to - from, from);
      }
      const uint64_t kept = selection.finish();
      std::vector<Pair> expected;
      for (uint64_t i = begin; i < end; ++i) {
        expected.emplace_back(static_cast<float>(distances[i]), static_cast<uint32_t>(i));
      }
      std::sort(expected.begin(), expected.end());
      expected.resize(std::min(c.keep, end - begin));
      ASSERT_EQ(kept, expected.size()) << "range from " << begin;
      std::vector<Pair> got(row.begin() + begin, row.begin() + begin + kept);
      if (counted) {
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Pair& a, const Pair& b) {
          return a.second < b.second;
        })) << "range from " << begin;
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected) << "range from " << begin;
    }
    if (counted) {
      const uint32_t* counts = cnnrimpl::threadCounts(1, c.bound);
      EXPECT_EQ(std::count(counts, counts + c.bound + 1, 0u), c.bound + 1) << "counts left zero";
    }
    cnnrimpl::search_gather_stage(c.keep, c.keep, c.n, ranges, row.data(), 0, 1, c.bound);
    std::vector<Pair> expected;
    for (uint64_t i = 0; i < c.n; ++i) {
      expected.emplace_back(static_cast<float>(distances[i]), static_cast<uint32_t>(i));
    }
    std::sort(expected.begin(), expected.end());
    expected.resize(std::min(c.keep, c.n));
    std::vector<Pair> got(row.begin(), row.begin() + expected.size());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "gathered";
  }
}

// The four-bit stage that feeds its selections straight from the distance
// batches keeps the pairs of the generic stage over the pairs block by
// block, over more queries than a group.
TEST(KnnSearchSelection, FourBitStageKeepsTheGenericStagesPairs) {
  using E = int4_template_type;
  constexpr int kSize = 32;
  constexpr uint64_t kBytes = kSize / 2, kN = 6000, kQueries = cnnrimpl::kSelectionGroup + 1;
  constexpr uint32_t kBound = cnnrimpl::integerDistanceBound<E, kSize>();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  // Few distinct members, so that distances tie across ranges and blocks.
  std::vector<uint8_t> distinct(40 * kBytes), in_order(kN * kBytes), query_values(kQueries * kBytes);
  for (uint8_t& v : distinct) v = static_cast<uint8_t>(byte(rng));
  for (uint8_t& v : query_values) v = static_cast<uint8_t>(byte(rng));
  for (uint64_t i = 0; i < kN; ++i) {
    std::copy_n(distinct.data() + (i * 7 % 40) * kBytes, kBytes, in_order.data() + i * kBytes);
  }
  std::vector<const uint8_t*> queries;
  for (uint64_t q = 0; q < kQueries; ++q) queries.push_back(query_values.data() + q * kBytes);
  for (uint64_t keep : {1, 10, 700, 5000}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    cnnrimpl::WorkRanges ranges;
    cnnrimpl::split_ranges(kN, 3, ranges);
    std::vector<Pair> want(kN * kQueries), got(kN * kQueries);
    for (const auto& [begin, end] : ranges) {
      cnnrimpl::search_range_select_stage(
          keep, kN, kQueries, want.data(), begin, end, [&](uint64_t from, uint64_t to) {
            return cnnrimpl::firstStageBlockInOrder<E, kSize>(kQueries, queries.data(),
                                                               in_order.data(), from, to);
          });
      cnnrimpl::search_integer_select_stage(
          keep, kN, kQueries, queries.data(), kBound, got.data(), begin, end,
          [&](const uint8_t* query, uint64_t from, uint64_t to, int32_t* out) {
            vud::utils::int4DistancesInOrder(query, in_order.data() + from * kBytes, to - from,
                                             kBytes, out);
          });
      const uint64_t kept = std::min(keep, end - begin);
      for (uint64_t q = 0; q < kQueries; ++q) {
        std::vector<Pair> a(want.begin() + q * kN + begin, want.begin() + q * kN + begin + kept);
        std::vector<Pair> b(got.begin() + q * kN + begin, got.begin() + q * kN + begin + kept);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(b, a) << "query " << q << ", range from " << begin;
      }
    }
  }
}

// Small features side by side give the pairs of the pointer form, bit for
// bit, over ranges that cross the in-order pass's blocks, in the rows and
// in a range's scratch block alike.
template <typename E, int SIZE>
void expectInOrderEqualsPointers() {
  using H = typename E::handle_type;
  constexpr uint64_t kHandles = E::bitsize == 4 ? SIZE / 2 : SIZE;
  constexpr uint64_t kN = 5000, kQueries = 3;
  std::mt19937 rng(SIZE);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<H> in_order(kN * kHandles), query_values(kQueries * kHandles);
  for (auto* values : {&in_order, &query_values}) {
    for (H& v : *values) {
      if constexpr (E::bitsize == 4) {
        v = static_cast<H>(byte(rng));
      } else {
        v = static_cast<H>(byte(rng) - 128) / 16;
      }
    }
  }
  // The pointer form's members in another buffer, in scrambled storage.
  std::vector<H> elsewhere(in_order.size());
  std::vector<const H*> members(kN), queries;
  for (uint64_t i = 0; i < kN; ++i) {
    const uint64_t slot = (i * 7 + 3) % kN;
    std::copy_n(in_order.data() + i * kHandles, kHandles, elsewhere.data() + slot * kHandles);
    members[i] = elsewhere.data() + slot * kHandles;
  }
  for (uint64_t q = 0; q < kQueries; ++q) queries.push_back(query_values.data() + q * kHandles);
  for (const auto& [begin, end] : {std::pair<uint64_t, uint64_t>{0, kN}, {1000, 4500}}) {
    SCOPED_TRACE("range " + std::to_string(begin) + " to " + std::to_string(end));
    std::vector<Pair> want(kN * kQueries, Pair{-1.0f, 7});
    cnnrimpl::search_first_stage<E, SIZE>(kN, kQueries, queries.data(), members.data(),
                                          want.data(), begin, end);
    const auto block = cnnrimpl::firstStageBlockInOrder<E, SIZE>(kQueries, queries.data(),
                                                                 in_order.data(), begin, end);
    ASSERT_EQ(block.offset, begin);
    for (uint64_t q = 0; q < kQueries; ++q) {
      for (uint64_t i = begin; i < end; ++i) {
        const Pair& pair = block.pairs[q * block.stride + i - begin];
        ASSERT_EQ(std::memcmp(&pair.first, &want[q * kN + i].first, sizeof(float)), 0) << i;
        ASSERT_EQ(pair.second + block.offset, i);
      }
    }
  }
}

TEST(KnnSearchInOrder, SmallFeaturesSideBySideGiveThePointerFormsPairs) {
  expectInOrderEqualsPointers<int4_template_type, 32>();
  expectInOrderEqualsPointers<int4_template_type, 48>();
  expectInOrderEqualsPointers<float32_template_type, 64>();
}

// A Method_9.1000 gallery of `n` members that repeat `distinct` random
// templates in turn, and queries that copy the first `queries` of them.
struct Repeating {
  Repeating(const Recognizer& recognizer, int n, int distinct, int queries, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Features> made;
    for (int d = 0; d < distinct; ++d) made.push_back(randomFeatures<Nine>(rng));
    for (int i = 0; i < n; ++i) {
      gallery.add(recognizer, made[static_cast<std::size_t>(i % distinct)]);
    }
    for (int q = 0; q < queries; ++q) {
      query_templates.push_back(load(recognizer, record<Nine>(made[static_cast<std::size_t>(q)])));
      query_features.push_back(made[static_cast<std::size_t>(q)]);
    }
  }
  std::vector<const TemplateImpl*> queries() const {
    std::vector<const TemplateImpl*> list;
    for (const auto& t : query_templates) list.push_back(t.get());
    return list;
  }
  Gallery<Nine> gallery;
  std::vector<Features> query_features;
  std::vector<TemplatePtr> query_templates;
};

// However many threads share a row, the results have the bits of one
// thread, and both equal the plan replayed here.
TEST(KnnSearchThreads, AnyThreadCountGivesTheOneThreadBits) {
  struct Case {
    int n;
    int distinct;
    int queries;
    int64_t k;
    bool acceleration;
    const char* why;
  };
  const Case kCases[] = {
      {3000, 3000, 1, 1, true, "two stages, ranges shorter than the candidates at 8 and 13"},
      {3000, 3000, 1, 10, false, "one stage over random members"},
      {2000, 3, 1, 10, false, "ties: every third member equals the query, across borders"},
      {2000, 3, 1, 1, true, "ties in both stages' distances"},
      {2000, 7, 3, 1, true, "three queries, two stages"},
      {2000, 7, 3, 12, false, "three queries, one stage"},
      {40, 40, 1, 10, false, "ranges shorter than k"},
      {5, 5, 2, 7, true, "fewer members than k, most ranges empty"},
  };
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  const util::ROCCurve& curve = curveOf(*nine);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Repeating setup(*nine, c.n, c.distinct, c.queries, static_cast<uint32_t>(c.n));
    const SearchPlan plan = planOf<methods::METHOD9v1000>(c.n, c.k, c.acceleration);
    const auto answers = replayed(setup.gallery, setup.query_features, c.k, plan);
    std::unique_ptr<Results> one_thread;
    for (int threads : {1, 2, 3, 8, 13}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const auto index = indexOf(*nine, setup.gallery.pointers(), threads);
      const Results results = searched(*nine, *index, setup.queries(), c.k, c.acceleration);
      expectAnswers(results, answers, curve, c.k);
      if (!one_thread) {
        one_thread = std::make_unique<Results>(results);
      } else {
        EXPECT_TRUE(results == *one_thread);
      }
    }
  }
}

// Small codes with `ones` elements at 1 (short distance `ones` from zeros),
// or one element at 3 (distance 9).
std::vector<uint8_t> smallCodes(int ones) {
  std::vector<uint8_t> codes(Nine::SMALL_FEATURE_SIZE / 2, 0);
  if (ones == 9) {
    codes[0] = 0x03;
    return codes;
  }
  for (int e = 0; e < ones; ++e) codes[e / 2] |= static_cast<uint8_t>(1 << (e % 2 == 0 ? 0 : 4));
  return codes;
}

// A gallery where the short features rank the members and the full ones do
// not follow them: members get random full features and the short distance
// their tier says.
struct Tiered {
  Gallery<Nine> gallery;
  std::vector<Features> queries;
  std::vector<TemplatePtr> query_templates;

  void member(const Recognizer& recognizer, std::mt19937& rng, int short_distance) {
    Features f = randomFeatures<Nine>(rng);
    f.small = smallCodes(short_distance);
    gallery.add(recognizer, f);
  }
  // A query with zero short codes whose full feature is the last member's.
  void queryForLast(const Recognizer& recognizer) {
    Features q{gallery.features.back().large, smallCodes(0)};
    query_templates.push_back(load(recognizer, record<Nine>(q)));
    queries.push_back(q);
  }
  std::vector<const TemplateImpl*> queryPointers() const {
    std::vector<const TemplateImpl*> list;
    for (const auto& t : query_templates) list.push_back(t.get());
    return list;
  }
};

TEST(KnnSearchStages, ATargetLastByShortDistanceIsLostOnlyWhenTwoStagesRun) {
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  struct Case {
    int n;
    int64_t k;
    bool found_accelerated;
  };
  for (const Case& c : {Case{1066, 1, true}, Case{1067, 1, false}, Case{10000, 10, true}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", k " + std::to_string(c.k));
    std::mt19937 rng(c.n);
    Tiered tiered;
    // Every other member has short distance 0; the target, last, has the
    // largest.
    for (int i = 0; i + 1 < c.n; ++i) tiered.member(*nine, rng, 0);
    tiered.member(*nine, rng, 9);
    tiered.queryForLast(*nine);
    const auto index = indexOf(*nine, tiered.gallery.pointers(), 3);
    const auto queries = tiered.queryPointers();
    const auto target = static_cast<int64_t>(c.n - 1);
    EXPECT_EQ(searched(*nine, *index, queries, c.k, false).ids[0], target);
    const Results accelerated = searched(*nine, *index, queries, c.k, true);
    EXPECT_EQ(accelerated.ids[0] == target, c.found_accelerated);
  }
}

TEST(KnnSearchStages, AtThreeHundredThousandTheCandidatesEndAt1500) {
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  std::mt19937 rng(300);
  Tiered tiered;
  // 1399 members at short distance 1, target A at 2 (ranked 1400th), 199
  // at 2 behind it, target B at 3 (ranked 1600th), the rest at 9.
  for (int i = 0; i < 1399; ++i) tiered.member(*nine, rng, 1);
  tiered.member(*nine, rng, 2);
  tiered.queryForLast(*nine);
  const int64_t a = 1399;
  for (int i = 0; i < 199; ++i) tiered.member(*nine, rng, 2);
  tiered.member(*nine, rng, 3);
  tiered.queryForLast(*nine);
  const int64_t b = 1599;
  while (tiered.gallery.templates.size() < 300000) tiered.member(*nine, rng, 9);
  const auto index = indexOf(*nine, tiered.gallery.pointers(), 4);
  const auto queries = tiered.queryPointers();
  const Results exact = searched(*nine, *index, queries, 1, false);
  EXPECT_EQ(exact.ids, (std::vector<int64_t>{a, b}));
  const Results accelerated = searched(*nine, *index, queries, 1, true);
  EXPECT_EQ(accelerated.ids[0], a) << "ranked 1400th of 1500 candidates";
  EXPECT_NE(accelerated.ids[1], b) << "ranked 1600th";
}

TEST(KnnSearchStages, MethodsWithoutSmallFeatureIgnoreAcceleration) {
  using Six = methods::METHOD6v1::Template;
  vud::testing::TempDir dir;
  const auto six = matchingRecognizer(dir, "method6");
  const Gallery<Six> gallery = randomGallery<Six>(*six, 3000, 8);
  const auto all = gallery.pointers();
  const std::vector<const TemplateImpl*> queries(all.begin() + 100, all.begin() + 110);
  const auto index = indexOf(*six, gallery.pointers(), 3);
  EXPECT_TRUE(searched(*six, *index, queries, 20, true) == searched(*six, *index, queries, 20, false));
}

// A Method_9.1000 index over loaded random templates, with its recogniser.
struct NineSetup {
  explicit NineSetup(int n, int threads = 2, const std::string& roc = rocTable())
      : recognizer(matchingRecognizer(dir, "method9v1000", roc)),
        gallery(randomGallery<Nine>(*recognizer, n, 17)),
        index(indexOf(*recognizer, gallery.pointers(), threads)) {}
  const NineIndex& typed() const { return dynamic_cast<const NineIndex&>(*index); }
  Results search(const std::vector<const TemplateImpl*>& queries, int64_t k,
                 bool acceleration = true) const {
    return searched(*recognizer, *index, queries, k, acceleration);
  }
  vud::testing::TempDir dir;
  std::unique_ptr<Recognizer> recognizer;
  Gallery<Nine> gallery;
  std::unique_ptr<TemplatesIndexImpl> index;
};

TEST(KnnSearchResults, EqualDistancesGoToTheEarlierPosition) {
  vud::testing::TempDir dir;
  const auto nine = matchingRecognizer(dir, "method9v1000");
  Gallery<Nine> gallery = randomGallery<Nine>(*nine, 10, 21);
  gallery.templates[7] = load(*nine, record<Nine>(gallery.features[3]));
  const auto query = load(*nine, record<Nine>(gallery.features[3]));
  for (int threads : {1, 2, 8}) {
    const auto index = indexOf(*nine, gallery.pointers(), threads);
    const Results results = searched(*nine, *index, {query.get()}, 2, false);
    EXPECT_EQ(results.ids, (std::vector<int64_t>{3, 7})) << threads << " threads";
  }
}

TEST(KnnSearchResults, MoreResultsThanMembersEndWithMinusOneAndTheCallersValues) {
  NineSetup setup(5, 3);
  const auto queries = std::vector<const TemplateImpl*>{setup.gallery.templates[1].get(),
                                                        setup.gallery.templates[4].get()};
  const Results results = setup.search(queries, 7);
  const Results sentinels(2, 7);
  for (int q = 0; q < 2; ++q) {
    std::vector<int64_t> found(results.ids.begin() + q * 7, results.ids.begin() + q * 7 + 5);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(std::is_sorted(results.distances.begin() + q * 7,
                               results.distances.begin() + q * 7 + 5));
    for (int j = 5; j < 7; ++j) {
      const int slot = q * 7 + j;
      EXPECT_EQ(results.ids[slot], -1);
      EXPECT_EQ(results.distances[slot], sentinels.distances[slot]);
      EXPECT_EQ(results.far[slot], sentinels.far[slot]);
      EXPECT_EQ(results.frr[slot], sentinels.frr[slot]);
      EXPECT_EQ(results.score[slot], sentinels.score[slot]);
    }
  }
}

// What a refused search threw; the arrays must keep their sentinels.
std::pair<uint32_t, std::string> refusal(const std::function<void(Results&)>& search) {
  Results results(2, 3);
  const Results untouched = results;
  std::pair<uint32_t, std::string> got{0, "nothing thrown"};
  try {
    search(results);
  } catch (const Error& e) {
    got = {e.code, e.message};
  }
  EXPECT_TRUE(results == untouched) << "nothing written";
  return got;
}

TEST(KnnSearchResults, RefusalsWriteNothing) {
  NineSetup setup(50);
  const Recognizer& nine = *setup.recognizer;
  const auto three_hundred = matchingRecognizer(setup.dir, "method9v300");
  std::mt19937 rng(1);
  using ThreeHundred = methods::METHOD9v300::Template;
  const auto other = load(*three_hundred, record<ThreeHundred>(randomFeatures<ThreeHundred>(rng)));
  const std::vector<const TemplateImpl*> others{other.get()};
  const auto other_index = indexOf(*three_hundred, others, 1);
  const std::vector<const TemplateImpl*> queries{setup.gallery.templates[0].get(),
                                                 setup.gallery.templates[1].get()};
  const auto run = [&](uint64_t count, const TemplateImpl* const* list,
                       const TemplatesIndexImpl& index, int64_t k) {
    return refusal([&, count, list, k](Results& results) {
      nine.search(true, count, list, index, k, results.pointers());
    });
  };
  EXPECT_EQ(run(0, queries.data(), *setup.index, 3), std::make_pair(0u, std::string("nothing thrown")))
      << "no query is no error";
  EXPECT_EQ(run(2, queries.data(), *setup.index, 0).first, 0x710078b2u);
  EXPECT_EQ(run(2, queries.data(), *setup.index, -1),
            std::make_pair(0x710078b2u, std::string("Assertion 'k > 0' failed, error code: 0x710078b2.")));
  EXPECT_EQ(run(uint64_t{1} << 31, queries.data(), *setup.index, 3),
            std::make_pair(0x23a7991bu, std::string("Assertion 'queries_count < (size_t(1) << 31)' "
                                                    "failed, error code: 0x23a7991b.")));
  EXPECT_EQ(run(1, others.data(), *setup.index, 3).first, 0x2b086de7u) << "a Method_9.300 query";
  EXPECT_EQ(run(2, queries.data(), *other_index, 3),
            std::make_pair(0x610f8926u,
                           std::string("Assertion 'templates_index_ptr' failed (cast error: got "
                                       "wrong TemplatesIndex ), error code: 0x610f8926.")));
  EXPECT_EQ(run(2, nullptr, *setup.index, 3).first, 0x1f6be093u) << "no queries array";
  const TemplateImpl* with_null[] = {queries[0], nullptr};
  EXPECT_EQ(run(2, with_null, *setup.index, 3).first, 0x7e35c1d8u);
  EXPECT_EQ(refusal([&](Results& results) {
              Recognizer::SearchResultPtrs pointers = results.pointers();
              pointers.frrs = nullptr;
              nine.search(true, 2, queries.data(), *setup.index, 3, pointers);
            }).first,
            0xc2a9f416u)
      << "a missing result array";
}

TEST(KnnSearchResults, ANaNFeatureSortsLastWithTheLastPointsValues) {
  using Six = methods::METHOD6v1::Template;
  vud::testing::TempDir dir;
  const auto six = matchingRecognizer(dir, "method6");
  std::mt19937 rng(4);
  Gallery<Six> gallery;
  for (int i = 0; i < 6; ++i) {
    Features f = randomFeatures<Six>(rng);
    if (i == 1 || i == 4) Elements<Six>::set(f.large, 17, std::numeric_limits<float>::quiet_NaN());
    gallery.add(*six, f);
  }
  const auto query = load(*six, record<Six>(gallery.features[0]));
  const util::ROCCurve& curve =
      dynamic_cast<const cnnrimpl::MethodRecognizer<cnnrimpl::MethodId::METHOD6v1>&>(*six)
          .rocCurve();
  for (int threads : {1, 3}) {
    const auto index = indexOf(*six, gallery.pointers(), threads);
    const Results results = searched(*six, *index, {query.get()}, 6, false);
    EXPECT_EQ(results.ids[0], 0);
    EXPECT_EQ((std::vector<int64_t>(results.ids.begin() + 4, results.ids.end())),
              (std::vector<int64_t>{1, 4}))
        << "after every number, then by position";
    for (int j : {4, 5}) {
      EXPECT_EQ(results.distances[j], std::numeric_limits<float>::infinity());
      EXPECT_EQ(results.far[j], curve.roc.back().far_v);
      EXPECT_EQ(results.frr[j], 1 - curve.roc.back().tar_v);
      EXPECT_EQ(results.score[j], util::clampRate(1 - curve.roc.back().usc_v));
    }
  }
}

TEST(KnnSearchRoc, EndPointsNullScoreAndValuesOutsideZeroToOne) {
  // far from -0.5 to 1.5, tar from 1.5 to -0.5, usc from 2 to -1.
  std::string roc = "<roc>";
  for (int i = 0; i <= 10; ++i) {
    roc += std::to_string(10000 + i * 2000) + " " + std::to_string(-0.5 + i * 0.2) + " " +
           std::to_string(1.5 - i * 0.2) + " " + std::to_string(2 - i * 0.3) + " ";
  }
  roc += "</roc>";
  NineSetup setup(3, 2, roc);
  const util::ROCCurve& curve = curveOf(*setup.recognizer);
  Gallery<Nine>& gallery = setup.gallery;
  // Members: the query itself (distance 0, below the first threshold), its
  // opposite (every code pushed to 7 or -7 across zero, far beyond the
  // last), and one in between (250 codes negated).
  Features near = gallery.features[0];
  Features opposite = gallery.features[0];
  for (int e = 0; e < Nine::FEATURE_SIZE; ++e) {
    const float code = Elements<Nine>::get(near.large, e);
    Elements<Nine>::set(near.large, e, e < 250 ? -code : code);
    Elements<Nine>::set(opposite.large, e, Elements<Nine>::get(opposite.large, e) < 0 ? 7.0f : -7.0f);
  }
  std::vector<const TemplateImpl*> list{gallery.templates[0].get()};
  const auto opposite_t = load(*setup.recognizer, record<Nine>(opposite));
  const auto near_t = load(*setup.recognizer, record<Nine>(near));
  list.push_back(opposite_t.get());
  list.push_back(near_t.get());
  const auto index = indexOf(*setup.recognizer, list, 2);
  const std::vector<const TemplateImpl*> queries{list[0]};

  Results with_score(1, 3);
  setup.recognizer->search(false, 1, queries.data(), *index, 3, with_score.pointers());
  Results without_score(1, 3);
  setup.recognizer->search(false, 1, queries.data(), *index, 3, without_score.pointers(false));
  ASSERT_EQ(with_score.ids, (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(with_score.distances[0], 0.0f);
  EXPECT_GT(with_score.distances[2], curve.max_threshold);
  EXPECT_GT(with_score.distances[1], curve.min_threshold);
  EXPECT_LT(with_score.distances[1], curve.max_threshold);
  const auto& first = curve.roc.front();
  const auto& last = curve.roc.back();
  EXPECT_EQ(with_score.far[0], first.far_v);
  EXPECT_EQ(with_score.frr[0], 1 - first.tar_v);
  EXPECT_EQ(with_score.far[2], last.far_v);
  EXPECT_EQ(with_score.frr[2], 1 - last.tar_v);
  EXPECT_LT(with_score.far[0], 0.0f) << "FAR and FRR are not clamped";
  EXPECT_GT(with_score.frr[2], 1.0f);
  EXPECT_EQ(with_score.score[0], 0.0f) << "1 - 2 clamped";
  EXPECT_EQ(with_score.score[2], 1.0f) << "1 + 1 clamped";
  float far = 0, tar = 0, usc = 0;
  curve.get_by_threshold(with_score.distances[1], far, tar, usc);
  EXPECT_EQ(with_score.far[1], far);
  EXPECT_EQ(with_score.frr[1], 1 - tar);
  EXPECT_EQ(with_score.score[1], util::clampRate(1 - usc));

  EXPECT_EQ(without_score.ids, with_score.ids);
  EXPECT_EQ(without_score.distances, with_score.distances);
  EXPECT_EQ(without_score.far, with_score.far);
  EXPECT_EQ(without_score.frr, with_score.frr);
  EXPECT_EQ(without_score.score, Results(1, 3).score) << "no score written";
}

TEST(KnnSearchRoc, AFailingCurveCheckIsGatheredOverThreads) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    NineSetup setup(20, threads);
    util::ROCCurve broken(curveOf(*setup.recognizer));
    broken.inv_threshold_step = -1;  // any inside distance gives a negative segment
    const auto all = setup.gallery.pointers();
    const std::vector<const TemplateImpl*> queries(all.begin(), all.begin() + 4);
    Results results(4, 2);
    try {
      cnnrimpl::KnnSearch::run<NineIndex>(false, 4, queries.data(), *setup.index, 2, broken,
                                          results.pointers());
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
      if (threads == 1) {
        EXPECT_EQ(e.code, 0x66694a8bu);
        EXPECT_EQ(e.message, "Assertion 'i >= 0' failed, error code: 0x66694a8b.");
      } else {
        EXPECT_EQ(e.code, 0x8c558697u);
        std::size_t named = 0;
        for (std::size_t at = e.message.find("0x66694a8b"); at != std::string::npos;
             at = e.message.find("0x66694a8b", at + 1)) {
          ++named;
        }
        EXPECT_EQ(named, 2u * 4) << e.message;  // code and message text, once per job
      }
    }
  }
}

TEST(KnnSearchBuffers, ReservingSizesTheBuffersAheadOfASearch) {
  NineSetup setup(100000, 4);
  const NineIndex& index = setup.typed();
  auto& buffers = TemplatesIndexTestAccess::buffers(index);
  apiException* e = nullptr;
  index.reserveSearchMemory(5, &e);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(buffers.distance_pairs.size(), 500000u);
  EXPECT_EQ(buffers.queries_small_features.size(), 5u);
  const auto* kept = buffers.distance_pairs.data();

  index.reserveSearchMemory(-1, &e);
  EXPECT_EQ(engine_testing::takeError(static_cast<apiObject*>(e)).first, 0x43231da3u);
  e = nullptr;
  EXPECT_EQ(buffers.distance_pairs.size(), 500000u) << "a refusal changes nothing";
  EXPECT_EQ(buffers.distance_pairs.data(), kept);

  index.reserveSearchMemory(0, &e);
  EXPECT_TRUE(buffers.distance_pairs.empty());
  EXPECT_TRUE(buffers.queries_features.empty());
  EXPECT_TRUE(buffers.queries_small_features.empty());
  EXPECT_TRUE(buffers.tasks.empty());
  EXPECT_TRUE(buffers.ranges.empty());

  index.reserveSearchMemory(64, &e);
  const auto* reserved = buffers.distance_pairs.data();
  const std::size_t capacity = buffers.distance_pairs.capacity();
  std::vector<const TemplateImpl*> queries;
  for (int q = 0; q < 65; ++q) queries.push_back(setup.gallery.templates[q * 1000].get());
  const Results sixty_four =
      setup.search(std::vector<const TemplateImpl*>(queries.begin(), queries.begin() + 64), 1);
  EXPECT_EQ(buffers.distance_pairs.data(), reserved) << "no reallocation";
  EXPECT_EQ(buffers.distance_pairs.capacity(), capacity);
  const Results sixty_five = setup.search(queries, 1);
  EXPECT_GT(buffers.distance_pairs.capacity(), capacity) << "more queries grow it";
  for (int q = 0; q < 65; ++q) EXPECT_EQ(sixty_five.ids[q], q * 1000);
  EXPECT_EQ(sixty_four.ids, std::vector<int64_t>(sixty_five.ids.begin(), sixty_five.ids.begin() + 64));
}

TEST(KnnSearchBuffers, TooManyPairsAreRefusedAndTheIndexSearchesOn) {
  NineSetup setup(100, 2);
  const NineIndex& index = setup.typed();
  auto& buffers = TemplatesIndexTestAccess::buffers(index);
  const auto all = setup.gallery.pointers();
  const std::vector<const TemplateImpl*> queries(all.begin(), all.begin() + 3);
  const Results before = setup.search(queries, 2);
  const auto* pairs = buffers.distance_pairs.data();
  const std::size_t pairs_size = buffers.distance_pairs.size();
  const auto features = buffers.queries_features;

  cnnrimpl::setPairsLimitForTests(299);
  const auto refused = refusal([&](Results& results) {
    setup.recognizer->search(true, 3, queries.data(), *setup.index, 2, results.pointers());
  });
  apiException* e = nullptr;
  index.reserveSearchMemory(3, &e);
  cnnrimpl::setPairsLimitForTests(0);
  EXPECT_EQ(refused, std::make_pair(0x4d1c7a2eu, std::string("Error 'search buffer of 3 × 100 "
                                                             "pairs is too large', error code: "
                                                             "0x4d1c7a2e.")));
  EXPECT_EQ(engine_testing::takeError(static_cast<apiObject*>(e)).first, 0x4d1c7a2eu)
      << "reserving is refused alike";
  EXPECT_EQ(buffers.distance_pairs.data(), pairs) << "buffers unchanged";
  EXPECT_EQ(buffers.distance_pairs.size(), pairs_size);
  EXPECT_EQ(buffers.queries_features, features);
  EXPECT_TRUE(setup.search(queries, 2) == before) << "the next search works";
}

}  // namespace
}  // namespace deze::facerec::knn_search_test
