#include "recognizer/search_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recognizer/search_handoff.h"
#include "search_kernel_reference.h"
#include "simd/wide.h"
#include "util/parallel_worker.h"

namespace deze::facerec::cnnrimpl::search_kernels_test {

using Pair = std::pair<float, unsigned int>;

// A pair no kernel writes: NaN with a payload, and a position past any index.
Pair canary() {
  float value = 0;
  const uint32_t bits = 0x7fc0dead;
  std::memcpy(&value, &bits, 4);
  return {value, 0xfeedbeefu};
}

bool sameBits(const std::vector<Pair>& a, const std::vector<Pair>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Pair)) == 0;
}

uint32_t bitsOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Every pair's bits, naming the first that differs.
void expectSameBits(const std::vector<Pair>& pairs, const std::vector<Pair>& expected) {
  if (sameBits(pairs, expected)) return;
  ASSERT_EQ(pairs.size(), expected.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    ASSERT_EQ(bitsOf(pairs[k].first), bitsOf(expected[k].first)) << "pair " << k;
    ASSERT_EQ(pairs[k].second, expected[k].second) << "pair " << k;
  }
}

// Features of one element type and length in one buffer: `count` of them,
// handed out by pointer.
template <typename E, int SIZE>
struct Features {
  using handle_type = typename E::handle_type;
  static constexpr int kHandles = E::bitsize == 4 ? SIZE / 2 : SIZE;

  explicit Features(std::size_t count) : values(count * kHandles) {
    for (std::size_t i = 0; i < count; ++i) pointers.push_back(values.data() + i * kHandles);
  }
  handle_type* operator[](std::size_t i) { return values.data() + i * kHandles; }

  // Random codes (all of -8 ... 7), or floats that include signed zeros,
  // subnormals and values whose squares overflow.
  void randomise(std::mt19937& rng) {
    if constexpr (E::bitsize == 4) {
      std::uniform_int_distribution<int> byte(0, 255);
      for (auto& v : values) v = static_cast<handle_type>(byte(rng));
    } else {
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::uniform_int_distribution<int> kind(0, 99);
      const float specials[] = {0.0f, -0.0f, 1e-40f, -3e-42f, 1e30f, -1e30f, 1e-20f};
      for (auto& v : values) {
        const int k = kind(rng);
        v = k < static_cast<int>(std::size(specials)) ? specials[k] : normal(rng);
      }
    }
  }

  std::vector<handle_type> values;
  std::vector<const handle_type*> pointers;
};

// The checks of one kernel instance; SECOND selects the second stage.
template <typename E, int SIZE, bool SECOND>
struct Instance {
  using F = Features<E, SIZE>;
  static void kernel(uint64_t n, uint64_t queries, const F& q, const F& m, Pair* pairs,
                     uint64_t begin, uint64_t end) {
    if constexpr (SECOND) {
      search_second_stage<E, SIZE>(n, queries, q.pointers.data(), m.pointers.data(), pairs, begin,
                                   end);
    } else {
      search_first_stage<E, SIZE>(n, queries, q.pointers.data(), m.pointers.data(), pairs, begin,
                                  end);
    }
  }
  static void referenceStage(uint64_t n, uint64_t queries, const F& q, const F& m, Pair* pairs,
                             uint64_t begin, uint64_t end) {
    if constexpr (SECOND) {
      search_reference::secondStage<E, SIZE>(n, queries, q.pointers.data(), m.pointers.data(),
                                             pairs, begin, end);
    } else {
      search_reference::firstStage<E, SIZE>(n, queries, q.pointers.data(), m.pointers.data(), pairs,
                                            begin, end);
    }
  }
  static float reference(const F& q, std::size_t qi, const F& m, std::size_t mi) {
    return search_reference::distance<E, SIZE>(q.pointers[qi], m.pointers[mi]);
  }
  // Rows whose positions name members in a scrambled order, with distances
  // that the kernel must replace, smaller and larger ones.
  static std::vector<Pair> scrambledRows(uint64_t n, uint64_t queries) {
    std::vector<Pair> pairs(n * queries);
    for (uint64_t k = 0; k < pairs.size(); ++k) {
      const auto position = static_cast<unsigned int>((k * 7 + 3) % n);
      pairs[k] = {k % 2 == 0 ? -1.0f : std::numeric_limits<float>::infinity(), position};
    }
    return pairs;
  }

  // Known distances, through the kernel: the member list holds copies of
  // the query with one change each.
  static void knownDistances() {
    F q(1), m(4);
    std::fill(q.values.begin(), q.values.end(), 0);
    std::fill(m.values.begin(), m.values.end(), 0);
    float expected[4];
    if constexpr (E::bitsize == 4) {
      // Codes 7 in the query: 0x77 per byte.
      std::fill(q.values.begin(), q.values.end(), 0x77);
      std::copy(q.values.begin(), q.values.end(), m.values.begin());
      std::copy(q.values.begin(), q.values.end(), m.values.begin() + F::kHandles);
      std::copy(q.values.begin(), q.values.end(), m.values.begin() + 2 * F::kHandles);
      std::copy(q.values.begin(), q.values.end(), m.values.begin() + 3 * F::kHandles);
      m[1][0] = 0x79;                // first element -7
      m[2][F::kHandles - 1] = 0x87;  // last element -8
      m[3][F::kHandles / 2] = 0x97;  // a middle element -7
      expected[0] = 0;
      expected[1] = 196;
      expected[2] = 225;
      expected[3] = 196;
    } else {
      for (int e = 0; e < SIZE; ++e) {
        q[0][e] = 0.25f * static_cast<float>(e % 9) - 1.0f;
        for (int j = 0; j < 4; ++j) m[j][e] = q[0][e];
        m[1][e] -= 1.0f;
        m[2][e] += 1.0f;
      }
      m[3][SIZE - 1] = q[0][SIZE - 1] + 2.0f;
      expected[0] = 0;
      expected[1] = SIZE;
      expected[2] = SIZE;
      expected[3] = 4;
    }
    std::vector<Pair> pairs(4);
    for (unsigned int j = 0; j < 4; ++j) pairs[j] = {-5.0f, j};
    kernel(4, 1, q, m, pairs.data(), 0, 4);
    for (unsigned int j = 0; j < 4; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(pairs[j], Pair(expected[j], j));
      EXPECT_EQ((distance<E, SIZE>(q.pointers[0], m.pointers[j])), expected[j]);
    }
  }

  // Only [begin, end) of every row changes: first stage writes (distance,
  // i), second stage keeps each position and replaces its distance.
  static void rangesAndPositions() {
    std::mt19937 rng(SIZE + E::bitsize + SECOND);
    const uint64_t n = 21, queries = 3, begin = 5, end = 18;
    F q(queries), m(n);
    q.randomise(rng);
    m.randomise(rng);
    std::vector<Pair> pairs =
        SECOND ? scrambledRows(n, queries) : std::vector<Pair>(n * queries, canary());
    const std::vector<Pair> before = pairs;
    kernel(n, queries, q, m, pairs.data(), begin, end);
    for (uint64_t qi = 0; qi < queries; ++qi) {
      for (uint64_t i = 0; i < n; ++i) {
        const Pair& old = before[qi * n + i];
        const Pair& now = pairs[qi * n + i];
        SCOPED_TRACE("query " + std::to_string(qi) + " position " + std::to_string(i));
        if (i < begin || i >= end) {
          EXPECT_EQ(std::memcmp(&old, &now, sizeof(Pair)), 0) << "outside the range";
          continue;
        }
        const unsigned int position = SECOND ? old.second : static_cast<unsigned int>(i);
        EXPECT_EQ(now.second, position);
        EXPECT_EQ(bitsOf(now.first), bitsOf(reference(q, qi, m, position)));
      }
    }

    // Nothing to do: no query, an empty range, a reversed one.
    const std::pair<const char*, std::function<void()>> idle[] = {
        {"no query", [&] { kernel(n, 0, q, m, pairs.data(), 0, n); }},
        {"empty range", [&] { kernel(n, queries, q, m, pairs.data(), 7, 7); }},
        {"reversed range", [&] { kernel(n, queries, q, m, pairs.data(), 9, 4); }},
    };
    const std::vector<Pair> done = pairs;
    for (const auto& [why, run] : idle) {
      SCOPED_TRACE(why);
      run();
      EXPECT_TRUE(sameBits(pairs, done));
    }
  }

  // Random features: every pair has the reference's bits, and any split of
  // the positions among the jobs of a real pool gives the same array.
  static void splitsAndReference() {
    std::mt19937 rng(SIZE * 3 + E::bitsize + SECOND);
    const uint64_t n = 10007, queries = 5;
    F q(queries), m(n);
    q.randomise(rng);
    m.randomise(rng);
    // The second stage works on the first c row positions.
    const uint64_t work = SECOND ? 1001 : n;
    const std::vector<Pair> start =
        SECOND ? scrambledRows(n, queries) : std::vector<Pair>(n * queries, canary());

    std::vector<Pair> expected = start;
    referenceStage(n, queries, q, m, expected.data(), 0, work);
    for (const int jobs : {1, 2, 3, 4, 7, 8}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs");
      util::ParallelWorker worker(jobs);
      WorkRanges ranges;
      split_ranges(work, static_cast<uint64_t>(jobs), ranges);
      std::vector<Pair> pairs = start;
      std::vector<std::function<void()>> tasks;
      for (const auto& [begin, end] : ranges) {
        tasks.emplace_back(
            [&, begin = begin, end = end] { kernel(n, queries, q, m, pairs.data(), begin, end); });
      }
      worker.work(tasks);
      expectSameBits(pairs, expected);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Query counts around the groups the kernels take them in (a part group,
  // one or more whole ones, whole ones and a rest), over more members than
  // one of their blocks: every pair has the reference's bits.
  static void queryCounts() {
    std::mt19937 rng(SIZE * 5 + E::bitsize + SECOND);
    const uint64_t n = 600, begin = 5, end = 590;
    F q(20), m(n);
    q.randomise(rng);
    m.randomise(rng);
    for (const uint64_t queries : {1, 3, 4, 8, 9, 12, 13, 20}) {
      SCOPED_TRACE(std::to_string(queries) + " queries");
      std::vector<Pair> pairs =
          SECOND ? scrambledRows(n, queries) : std::vector<Pair>(n * queries, canary());
      std::vector<Pair> expected = pairs;
      referenceStage(n, queries, q, m, expected.data(), begin, end);
      kernel(n, queries, q, m, pairs.data(), begin, end);
      expectSameBits(pairs, expected);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

struct Row {
  const char* name;
  void (*known)();
  void (*ranges)();
  void (*splits)();
  void (*query_counts)();
};

#define VUD_NO_ROW(E, SIZE)
#define VUD_ROW(stage, E, SIZE)                                                               \
  {#stage "<" #E ", " #SIZE ">",                                                              \
   &Instance<E, SIZE, std::string_view(#stage) == "search_second_stage">::knownDistances,     \
   &Instance<E, SIZE, std::string_view(#stage) == "search_second_stage">::rangesAndPositions, \
   &Instance<E, SIZE, std::string_view(#stage) == "search_second_stage">::splitsAndReference, \
   &Instance<E, SIZE, std::string_view(#stage) == "search_second_stage">::queryCounts},
const Row kInstances[] = {VUD_SEARCH_KERNELS(VUD_NO_ROW, VUD_ROW)};
#undef VUD_ROW
#undef VUD_NO_ROW

TEST(SearchKernels, FourteenInstances) { EXPECT_EQ(std::size(kInstances), 14u); }

TEST(SearchKernels, KnownDistances) {
  for (const Row& row : kInstances) {
    SCOPED_TRACE(row.name);
    row.known();
  }
}

TEST(SearchKernels, OnlyTheRangeOfEveryRowIsWritten) {
  for (const Row& row : kInstances) {
    SCOPED_TRACE(row.name);
    row.ranges();
  }
}

TEST(SearchKernels, EveryPairHasTheReferenceBitsWhateverTheSplit) {
  for (const Row& row : kInstances) {
    SCOPED_TRACE(row.name);
    row.splits();
  }
}

TEST(SearchKernels, EveryQueryCountHasTheReferenceBits) {
  for (const Row& row : kInstances) {
    SCOPED_TRACE(row.name);
    row.query_counts();
  }
}

// The four-float lanes of every platform, also where eight-float ones
// serve: the same bits.
TEST(SearchKernels, NarrowLanesGiveTheSameBits) {
  struct Narrow {
    Narrow() { search_kernels_use_wide_lanes(false); }
    ~Narrow() { search_kernels_use_wide_lanes(true); }
  } narrow;
  for (const Row& row : kInstances) {
    SCOPED_TRACE(row.name);
    row.known();
    row.ranges();
    row.query_counts();
  }
}

// The float stages' forms: four lanes by the tests' switch, the wider ones
// by the engine's level, which the processor may lack.
struct Form {
  const char* name;
  bool wide;
  vud::simd::Level level;
};
const Form kForms[] = {
    {"four-float lanes", false, vud::simd::Level::lanes4},
    {"AVX2", true, vud::simd::Level::avx2},
    {"AVX-512", true, vud::simd::Level::avx512},
};

// One form for the life of the scope; `ok` is false where the processor
// lacks it.
struct InForm {
  explicit InForm(const Form& form) : before(vud::simd::level()) {
    ok = form.level == vud::simd::Level::lanes4 || vud::simd::selectLevel(form.level);
    search_kernels_use_wide_lanes(form.wide);
  }
  ~InForm() {
    search_kernels_use_wide_lanes(true);
    vud::simd::selectLevel(before);
  }
  vud::simd::Level before;
  bool ok = false;
};

TEST(SearchKernels, EveryWideLevelGivesTheSameBits) {
  for (const Form& form : kForms) {
    if (!form.wide) continue;
    SCOPED_TRACE(form.name);
    InForm in(form);
    if (!in.ok) continue;
    for (const Row& row : kInstances) {
      SCOPED_TRACE(row.name);
      row.known();
      row.ranges();
      row.query_counts();
    }
  }
}

// One query over ranges whose lengths fall around the member tiles of every
// form (8, 16 and 32 members, a tail pair at a time), ending at the last
// member: every pair has the reference's bits, and no member pointer past
// the last is read (the array ends there).
template <int SIZE, bool SECOND>
void tileEdges() {
  using F = Features<float32_template_type, SIZE>;
  const uint64_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 97, 130};
  const uint64_t begin = 3;
  std::mt19937 rng(SIZE * 7 + SECOND);
  for (const uint64_t length : kLengths) {
    SCOPED_TRACE(std::to_string(length) + " members");
    const uint64_t n = begin + length;
    F q(1), m(n);
    q.randomise(rng);
    m.randomise(rng);
    std::unique_ptr<const float*[]> members(new const float*[n]);
    std::copy(m.pointers.begin(), m.pointers.end(), members.get());
    std::vector<Pair> pairs =
        SECOND ? Instance<float32_template_type, SIZE, SECOND>::scrambledRows(n, 1)
               : std::vector<Pair>(n, canary());
    std::vector<Pair> expected = pairs;
    if constexpr (SECOND) {
      search_reference::secondStage<float32_template_type, SIZE>(
          n, 1, q.pointers.data(), members.get(), expected.data(), begin, n);
      search_second_stage<float32_template_type, SIZE>(n, 1, q.pointers.data(), members.get(),
                                                       pairs.data(), begin, n);
    } else {
      search_reference::firstStage<float32_template_type, SIZE>(
          n, 1, q.pointers.data(), members.get(), expected.data(), begin, n);
      search_first_stage<float32_template_type, SIZE>(n, 1, q.pointers.data(), members.get(),
                                                      pairs.data(), begin, n);
    }
    expectSameBits(pairs, expected);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Values the random features do not hold, one at a time in a member or in
// the query: the reference's bits, or NaN where it gives NaN.
template <int SIZE, bool SECOND>
void extremeValues() {
  using F = Features<float32_template_type, SIZE>;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    bool in_query;
    const char* why;
  };
  const Case kCases[] = {
      {kInf, false, "an infinite member element: an infinite distance"},
      {-kInf, false, "a negative infinite member element"},
      {std::numeric_limits<float>::quiet_NaN(), false, "a NaN member element"},
      {std::numeric_limits<float>::max(), false, "the largest float: its square overflows"},
      {-std::numeric_limits<float>::max(), false, "the most negative float"},
      {std::numeric_limits<float>::denorm_min(), false, "the smallest subnormal"},
      {kInf, true,
       "an infinite query element: infinite everywhere, NaN against the infinite member"},
      {std::numeric_limits<float>::quiet_NaN(), true, "a NaN query element: NaN everywhere"},
  };
  const uint64_t n = 53;
  std::mt19937 rng(SIZE * 11 + SECOND);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    F q(1), m(n);
    q.randomise(rng);
    m.randomise(rng);
    if (c.in_query) {
      q[0][SIZE / 3] = c.value;
      m[17][SIZE / 3] = kInf;
    } else {
      // Members at both ends of a tile and inside one, elements first and last.
      m[0][0] = c.value;
      m[31][SIZE - 1] = c.value;
      m[40][SIZE / 2] = c.value;
    }
    std::vector<Pair> pairs =
        SECOND ? Instance<float32_template_type, SIZE, SECOND>::scrambledRows(n, 1)
               : std::vector<Pair>(n, canary());
    Instance<float32_template_type, SIZE, SECOND>::kernel(n, 1, q, m, pairs.data(), 0, n);
    for (uint64_t p = 0; p < n; ++p) {
      const float expected = search_reference::distance<float32_template_type, SIZE>(
          q.pointers[0], m.pointers[pairs[p].second]);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(pairs[p].first)) << "position " << p;
      } else {
        EXPECT_EQ(bitsOf(pairs[p].first), bitsOf(expected)) << "position " << p;
      }
    }
  }
}

TEST(SearchKernels, TileEdgesAndExtremeValuesInEveryForm) {
  const std::pair<const char*, void (*)()> kChecks[] = {
      {"tile edges, first stage 32", &tileEdges<32, false>},
      {"tile edges, first stage 128", &tileEdges<128, false>},
      {"tile edges, first stage 1024", &tileEdges<1024, false>},
      {"tile edges, second stage 512", &tileEdges<512, true>},
      {"extreme values, first stage 128", &extremeValues<128, false>},
      {"extreme values, first stage 1024", &extremeValues<1024, false>},
      {"extreme values, second stage 512", &extremeValues<512, true>},
  };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    InForm in(form);
    if (!in.ok) continue;
    for (const auto& [why, check] : kChecks) {
      SCOPED_TRACE(why);
      check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// One query over a range longer than the batches the kernels take members
// in, split among jobs or not: every pair has the reference's bits.
template <typename E, int SIZE>
void oneQueryLongRange() {
  std::mt19937 rng(SIZE * 13 + E::bitsize);
  const uint64_t n = 2 * 2048 + 300, begin = 7;
  Features<E, SIZE> q(1), m(n);
  q.randomise(rng);
  m.randomise(rng);
  std::vector<Pair> expected(n, canary());
  search_reference::firstStage<E, SIZE>(n, 1, q.pointers.data(), m.pointers.data(), expected.data(),
                                        begin, n);
  for (const int jobs : {1, 3}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    WorkRanges ranges;
    split_ranges(n - begin, static_cast<uint64_t>(jobs), ranges);
    std::vector<Pair> pairs(n, canary());
    for (const auto& [from, to] : ranges) {
      search_first_stage<E, SIZE>(n, 1, q.pointers.data(), m.pointers.data(), pairs.data(),
                                  begin + from, begin + to);
    }
    expectSameBits(pairs, expected);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SearchKernels, OneQueryOverManyBatchesHasTheReferenceBits) {
  const std::pair<const char*, void (*)()> kInstancesChecked[] = {
      {"int4 32", &oneQueryLongRange<int4_template_type, 32>},
      {"int4 48", &oneQueryLongRange<int4_template_type, 48>},
      {"int4 512", &oneQueryLongRange<int4_template_type, 512>},
      {"float 128", &oneQueryLongRange<float32_template_type, 128>},
  };
  for (const auto& [why, check] : kInstancesChecked) {
    SCOPED_TRACE(why);
    check();
  }
}

// The two-stage search without its driver: first stage on the small
// features, the C smallest (distance, position) pairs of each row moved to
// its front, second stage on the large features over [0, C).
template <typename E, int SMALL, int LARGE>
void twoStages() {
  std::mt19937 rng(SMALL + LARGE);
  const uint64_t n = 3001, queries = 4, c = 200;
  Features<E, SMALL> q_small(queries), m_small(n);
  Features<E, LARGE> q_large(queries), m_large(n);
  for (auto* f : {&q_small, &m_small}) f->randomise(rng);
  for (auto* f : {&q_large, &m_large}) f->randomise(rng);

  std::vector<Pair> pairs(n * queries, canary());
  util::ParallelWorker worker(3);
  const auto run = [&](uint64_t work, auto kernel) {
    WorkRanges ranges;
    split_ranges(work, 3, ranges);
    std::vector<std::function<void()>> tasks;
    for (const auto& [begin, end] : ranges) {
      tasks.emplace_back([&, begin = begin, end = end] { kernel(begin, end); });
    }
    worker.work(tasks);
  };
  run(n, [&](uint64_t begin, uint64_t end) {
    search_first_stage<E, SMALL>(n, queries, q_small.pointers.data(), m_small.pointers.data(),
                                 pairs.data(), begin, end);
  });
  for (uint64_t qi = 0; qi < queries; ++qi) {
    Pair* row = pairs.data() + qi * n;
    std::nth_element(row, row + c, row + n);
  }
  std::vector<std::vector<unsigned int>> chosen(queries);
  for (uint64_t qi = 0; qi < queries; ++qi) {
    for (uint64_t p = 0; p < c; ++p) chosen[qi].push_back(pairs[qi * n + p].second);
  }
  run(c, [&](uint64_t begin, uint64_t end) {
    search_second_stage<E, LARGE>(n, queries, q_large.pointers.data(), m_large.pointers.data(),
                                  pairs.data(), begin, end);
  });
  for (uint64_t qi = 0; qi < queries; ++qi) {
    for (uint64_t p = 0; p < c; ++p) {
      const Pair& pair = pairs[qi * n + p];
      ASSERT_EQ(pair.second, chosen[qi][p]);
      ASSERT_EQ(bitsOf(pair.first), bitsOf(search_reference::distance<E, LARGE>(
                                        q_large.pointers[qi], m_large.pointers[pair.second])))
          << "query " << qi << " candidate " << p;
    }
  }
}

TEST(SearchKernels, TwoStagesGiveTheFullDistanceOfEveryCandidate) {
  const std::pair<const char*, void (*)()> geometries[] = {
      {"int4 32 then 512", &twoStages<int4_template_type, 32, 512>},
      {"int4 48 then 512", &twoStages<int4_template_type, 48, 512>},
      {"float 32 then 1024", &twoStages<float32_template_type, 32, 1024>},
      {"float 64 then 512", &twoStages<float32_template_type, 64, 512>},
  };
  for (const auto& [why, check] : geometries) {
    SCOPED_TRACE(why);
    check();
  }
}

}  // namespace deze::facerec::cnnrimpl::search_kernels_test
