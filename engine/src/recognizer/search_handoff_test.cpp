/*
 * Checks how search work is cut into ranges, how last-stage tasks carry their arguments through a
 * thread pool, and which element types the search buffers hold. A probe function replaces the real
 * last stage and records its arguments in globals, because a stage is a plain function pointer and
 * can carry no state. The fixture resets those globals, builds tasks over its own curve and
 * arrays, and each test reads the record once the pool's work() has returned or thrown.
 */
#include "recognizer/search_handoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "recognizer/method_catalogue.h"
#include "recognizer/search_temp_buffers.h"
#include "util/parallel_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::search_handoff_test {

using vud::utils::rassert::Error;
using Range = std::pair<uint64_t, uint64_t>;

TEST(SplitRangesTest, OneContiguousRangePerThread) {
  struct Case {
    uint64_t work;
    uint64_t threads;
    std::size_t held_before;  // entries the array held before the call
    WorkRanges expected;
    const char* why;
  };
  // In the first case 10 / 4 is 2 with 2 left over, so the lengths are 3, 3, 2, 2. In the second,
  // 2 / 4 is 0 with 2 left over, which gives 1, 1, 0, 0.
  const Case cases[] = {
      {10, 4, 0, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}, "the first work % threads ranges are longer"},
      {2, 4, 0, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}, "more threads than items: empty ranges last"},
      {0, 3, 0, {{0, 0}, {0, 0}, {0, 0}}, "no work, one empty range per thread"},
      {0, 0, 5, {}, "no threads and no work is no error"},
      {7, 2, 6, {{0, 4}, {4, 7}}, "a longer array is cut to the thread count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The filler 99 occurs in no expected range, so an entry that survives the call makes the
    // comparison fail.
    WorkRanges ranges(c.held_before, Range{99, 99});
    split_ranges(c.work, c.threads, ranges);
    EXPECT_EQ(ranges, c.expected);
  }
}

TEST(SplitRangesTest, WorkWithoutThreadsIsRefusedWithTheArrayEmpty) {
  // Starts with stale entries, so the final check shows that the refused call emptied the array
  // rather than finding it empty.
  WorkRanges ranges(3, Range{1, 2});
  try {
    split_ranges(5, 0, ranges);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x2942746du);
    EXPECT_EQ(e.message, "Assertion 'offset == work_count' failed, error code: 0x2942746d.");
  }
  EXPECT_TRUE(ranges.empty());
}

// What one call of the probe stage received.
struct StageCall {
  uint64_t row_length;
  uint64_t candidates_count;
  uint64_t k;
  DistancePair* distance_pairs;
  // Serves only for comparing addresses. The task copy that owned the curve may be gone by then,
  // so the points are copied into the next field.
  const util::ROCCurve* curve;
  std::vector<util::ROCCurve::roc_point> points;
  const Recognizer::SearchResultPtrs* results_address;
  Recognizer::SearchResultPtrs results;
  Range range;
  std::thread::id thread;
};

// The probe stands where the search's last stage goes; tasks call it on
// several threads at once.
std::mutex probe_mutex;
// Tasks append under probe_mutex. The tests read it without the lock, which relies on work()
// coming back only after its tasks have ended.
std::vector<StageCall> probe_calls;
// The default matches no range's start, so no call fails. Tasks read it without the lock, so set
// it before the pool starts.
uint64_t probe_fails_at = std::numeric_limits<uint64_t>::max();  // a first query

void probeStage(uint64_t row_length, uint64_t candidates_count, uint64_t k,
                DistancePair* distance_pairs, const util::ROCCurve& roc_curve,
                const Recognizer::SearchResultPtrs& results, uint64_t first_query,
                uint64_t end_query) {
  {
    std::lock_guard<std::mutex> lock(probe_mutex);
    probe_calls.push_back({row_length,
                           candidates_count,
                           k,
                           distance_pairs,
                           &roc_curve,
                           roc_curve.roc,
                           &results,
                           results,
                           {first_query, end_query},
                           std::this_thread::get_id()});
  }
  // Throws after the call is recorded, so a failing call still counts in probe_calls.
  if (first_query == probe_fails_at) vud::utils::rassert::failPlain("probe", 0x5ca1ab1e);
}

bool samePoints(const std::vector<util::ROCCurve::roc_point>& a,
                const std::vector<util::ROCCurve::roc_point>& b) {
  // The size test comes first because memcmp reads a.size() points from both arrays.
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(util::ROCCurve::roc_point)) == 0;
}

// Records the thread on which it, or any copy of it, is destroyed.
class DestructionWitness {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
  };
  explicit DestructionWitness(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // Declaring the copy constructor leaves the class without a move constructor, so moving a task
  // copies its witness. That keeps log_ non-null in each witness, as the destructor needs.
  DestructionWitness(const DestructionWitness&) = default;
  ~DestructionWitness() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->threads.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Log> log_;
};

class LastStageTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a test, so calls or a failure setting from an earlier one must be
    // cleared here.
    probe_calls.clear();
    probe_fails_at = std::numeric_limits<uint64_t>::max();
    for (int i = 0; i < 3; ++i) {
      util::ROCCurve::roc_point point;
      // The values are exact binary fractions and differ by point: point 2 has threshold 2, far
      // 0.5, tar 0.75 and usc 0.5.
      point.threshold = static_cast<float>(i);
      point.far_v = 0.25f * static_cast<float>(i);
      point.tar_v = 0.5f + 0.125f * static_cast<float>(i);
      point.usc_v = 1.0f - 0.25f * static_cast<float>(i);
      point.d_far_d_threshold = 0.25f;
      curve_.roc.push_back(point);
    }
    curve_.custom_score_function = "1 - far";
  }

  // The tasks of one last stage over 10 queries, as the search builds them.
  void buildTasks(SearchTempBuffers<unsigned char>& buffers, uint64_t threads) {
    // One row of 7 pairs for each of 10 queries. It is sized before the tasks are built because
    // they keep its data() pointer, which a later reallocation would invalidate.
    buffers.distance_pairs.assign(10 * 7, DistancePair{1.0f, 1});
    split_ranges(10, threads, buffers.ranges);
    buffers.tasks.clear();
    for (const Range& range : buffers.ranges) {
      // Row length 7, candidate count 5 and k 3 all differ, so swapped arguments would show in the
      // record.
      buffers.tasks.push_back(makeLastStageTask(&probeStage, 7, 5, 3, buffers.distance_pairs.data(),
                                                curve_, results_, range));
    }
  }

  util::ROCCurve curve_;
  // Room for 10 queries with 3 results each. The probe only passes the pointers on and writes
  // nothing here.
  int64_t ids_[30] = {};
  float floats_[4][30] = {};
  const Recognizer::SearchResultPtrs results_{ids_, floats_[0], floats_[1], floats_[2], floats_[3]};
};

TEST_F(LastStageTaskTest, EachTaskRunsOnceWithItsRangeAndItsOwnCurve) {
  // Lives outside the block so that it can be read after the pool and the buffers have been
  // destroyed.
  const auto log = std::make_shared<DestructionWitness::Log>();
  {
    SearchTempBuffers<unsigned char> buffers;
    buildTasks(buffers, 4);
    // The pool copies what it is given: every copy of a task must go on
    // the calling thread, where the buffers live.
    for (auto& task : buffers.tasks) task = [task, witness = DestructionWitness(log)] { task(); };
    // Declared after the buffers and therefore destroyed before them, while the tasks' pair array
    // still exists.
    util::ParallelWorker pool(4);
    pool.work(buffers.tasks);

    ASSERT_EQ(probe_calls.size(), 4u);
    // Tasks may finish in any order, so sets are compared; the size of a set then gives the number
    // of distinct values.
    std::set<Range> ranges;
    std::set<const util::ROCCurve*> curves;
    std::set<std::thread::id> threads;
    for (const StageCall& call : probe_calls) {
      SCOPED_TRACE(std::to_string(call.range.first) + " to " + std::to_string(call.range.second));
      ranges.insert(call.range);
      curves.insert(call.curve);
      threads.insert(call.thread);
      EXPECT_EQ(call.row_length, 7u);
      EXPECT_EQ(call.candidates_count, 5u);
      EXPECT_EQ(call.k, 3u);
      EXPECT_EQ(call.distance_pairs, buffers.distance_pairs.data());
      // A different address with equal points shows that the stage received a copy and not the
      // fixture's curve.
      EXPECT_NE(call.curve, &curve_);
      EXPECT_TRUE(samePoints(call.points, curve_.roc));
      EXPECT_NE(call.results_address, &results_);
      // The record is a copy, but its pointers must still lead to the fixture's arrays, where the
      // caller expects the results.
      EXPECT_EQ(call.results.element_ids, ids_);
      EXPECT_EQ(call.results.distances, floats_[0]);
      EXPECT_EQ(call.results.fars, floats_[1]);
      EXPECT_EQ(call.results.frrs, floats_[2]);
      EXPECT_EQ(call.results.scores, floats_[3]);
      EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(ranges, (std::set<Range>{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
    EXPECT_EQ(curves.size(), 4u) << "a curve copy per task";
    EXPECT_EQ(threads.size(), 4u) << "a thread per task";
  }
  // Without this check an empty log would pass the loop below. It is a lower bound because copying
  // tasks around adds further destructions.
  ASSERT_GE(log->threads.size(), 4u);
  for (const std::thread::id& thread : log->threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(LastStageTaskTest, AFailingStageLeavesThePoolAsItsPoolReportsIt) {
  struct Case {
    uint64_t threads;
    uint64_t fails_at;  // first query of the failing task
    uint32_t code;
    std::string text;
    const char* why;
  };
  const std::string probe_text = "Assertion 'probe' failed, error code: 0x5ca1ab1e.";
  // The failing query must start a range, or nothing throws. Four threads start at 0, 3, 6 and 8,
  // so 3 picks the second task; one thread has the single range 0 to 10.
  const Case cases[] = {
      {4, 3, 0x8c558697,
       "Error 'Exceptions (1) in 4 threads: 0: 0x5ca1ab1e '" + probe_text +
           "' ', error code: 0x8c558697.",
       "gathered by a pool of four"},
      {1, 0, 0x5ca1ab1e, probe_text, "unchanged through a pool of one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // SetUp runs once per test and not once per case, so the record is cleared here as well.
    probe_calls.clear();
    probe_fails_at = c.fails_at;
    SearchTempBuffers<unsigned char> buffers;
    buildTasks(buffers, c.threads);
    util::ParallelWorker pool(static_cast<int32_t>(c.threads));
    try {
      pool.work(buffers.tasks);
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.text);
    }
    // The failing call is among those counted, so four threads must give 4 calls even though one
    // threw.
    EXPECT_EQ(probe_calls.size(), c.threads) << "the other tasks ran to their end";
  }
}

TEST(SearchTempBuffersTest, EachMethodGetsPointersToItsElementType) {
  namespace methods = method_catalogue;
  using Int4Buffers = SearchTempBuffers<methods::METHOD9v1000::Template::element_type::handle_type>;
  using FloatBuffers = SearchTempBuffers<methods::METHOD6v1::Template::element_type::handle_type>;
  // These checks run at compile time: a wrong pointer type stops the build instead of failing the
  // test.
  static_assert(
      std::is_same_v<decltype(Int4Buffers::queries_features)::value_type, const unsigned char*>);
  static_assert(std::is_same_v<decltype(Int4Buffers::queries_small_features)::value_type,
                               const unsigned char*>);
  static_assert(std::is_same_v<decltype(FloatBuffers::queries_features)::value_type, const float*>);

  Int4Buffers int4;
  FloatBuffers floats;
  for (const bool empty : {int4.distance_pairs.empty(), int4.tasks.empty(), int4.ranges.empty(),
                           int4.queries_features.empty(), int4.queries_small_features.empty(),
                           floats.distance_pairs.empty(), floats.queries_small_features.empty()}) {
    EXPECT_TRUE(empty);
  }

  // Sized as a search of 3 queries over 5 templates on 2 threads sizes
  // them; the method without a small feature leaves its list alone.
  const auto size = [](auto& buffers, int small_feature_size) {
    buffers.distance_pairs.resize(3 * 5);
    // Gives the ranges 0 to 3 and 3 to 5, one for each of the two tasks.
    split_ranges(5, 2, buffers.ranges);
    buffers.tasks.resize(2);
    buffers.queries_features.resize(3);
    // The size is passed as an ordinary argument, so one generic lambda serves both buffer types.
    if (small_feature_size > 0) buffers.queries_small_features.resize(3);
  };
  size(int4, methods::METHOD9v1000::Template::SMALL_FEATURE_SIZE);
  size(floats, methods::METHOD6v1::Template::SMALL_FEATURE_SIZE);
  EXPECT_EQ(int4.distance_pairs.size(), 15u);
  EXPECT_EQ(int4.queries_small_features.size(), 3u);
  EXPECT_EQ(floats.distance_pairs.size(), 15u);
  // The list is still empty because the size passed for this method is not positive, so the resize
  // was skipped.
  EXPECT_TRUE(floats.queries_small_features.empty());
}

}  // namespace deze::facerec::cnnrimpl::search_handoff_test
