/*
 * Checks the pool from outside: which thread runs a task, when a batch counts as done, and the
 * exact codes and texts of its errors. Most tests build a pool, hand it a batch of small lambdas
 * that write to per-task slots, and compare the slots once the call has returned. Errors are
 * caught by a helper that returns them as values, so that code and message can be compared
 * directly.
 */
#include "vud/utils/parallel_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vud/utils/rassert.h"

namespace parallel_worker_test {

using vud::utils::parallel_worker::ParallelWorker;
using vud::utils::rassert::Error;
using Batch = std::vector<std::function<void()>>;

// Runs `action` and returns the rassert::Error it throws.
template <typename Action>
Error errorOf(Action&& action) {
  // Only rassert::Error is caught; an exception of another type passes through and fails the test.
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  // Returned instead of failing here: code 0 matches none of the codes the tests expect, and the
  // text shows up in the failure output.
  return Error(0, "<nothing thrown>");
}

// Lets `count` tasks wait for each other; tells whether all of them arrived
// within a generous bound, so a pool that runs tasks one after another fails
// the test instead of hanging it.
class Rendezvous {
 public:
  // Good for one meeting only: a further arrival would take the count below 0, and its wait would
  // run out the full bound.
  explicit Rendezvous(int count) : _left(count) {}
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(_mutex);
    // With a count of 4 the arrivals leave 3, 2, 1 and 0; the last one wakes the others and finds
    // its own condition already met, so it does not sleep.
    if (--_left == 0) _all_here.notify_all();
    return _all_here.wait_for(lock, std::chrono::seconds(30), [this] { return _left == 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _all_here;
  int _left;
};

// The negative counts matter as well as 0: converted to size_t before the check, -1 would ask for
// a huge vector instead of giving this error.
TEST(ParallelWorkerTest, RefusesFewerThanOneThread) {
  for (const int count : {0, -1, -100}) {
    SCOPED_TRACE(count);
    const Error e = errorOf([count] { ParallelWorker pool(count); });
    EXPECT_EQ(e.code, 0x9127a5c4u);
    EXPECT_STREQ(e.what(), "Assertion '_threads_count > 0' failed, error code: 0x9127a5c4.");
  }
}

TEST(ParallelWorkerTest, PoolOfOneRunsOnTheCallersThread) {
  ParallelWorker pool(1);
  // A default id stands for no thread, so the comparison below also fails if the task never ran.
  std::thread::id ran_on;
  pool.work({[&ran_on] { ran_on = std::this_thread::get_id(); }});
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  try {
    pool.work({[] { throw std::logic_error("raw"); }});
    FAIL() << "nothing thrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "raw") << "not wrapped";
  }

  // A pool of one has no threads to count themselves idle, so waiting is refused rather than left
  // to block forever.
  const Error e = errorOf([&pool] { pool.wait_all_done(); });
  EXPECT_EQ(e.code, 0x9b8f4e28u);
  EXPECT_STREQ(e.what(), "Assertion '_threads_count > 1' failed, error code: 0x9b8f4e28.");
}

// The size is checked before the branch for a pool of one, so that pool refuses a wrong batch with
// the same error as the larger ones.
TEST(ParallelWorkerTest, RefusesBatchOfAnotherSize) {
  struct Case {
    int threads;
    size_t tasks;
    const char* why;
  };
  const Case kCases[] = {
      {3, 2, "too few tasks"},
      {3, 4, "too many tasks"},
      {1, 0, "empty batch on a pool of one"},
      {1, 2, "two tasks on a pool of one"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ParallelWorker pool(c.threads);
    // One plain counter is enough, although pool threads could reach it, because a refused batch
    // must run no task.
    int ran = 0;
    const Batch batch(c.tasks, [&ran] { ++ran; });
    const Error e = errorOf([&] { pool.work(batch); });
    EXPECT_EQ(e.code, 0x999a41c8u);
    EXPECT_STREQ(e.what(), "Assertion 'work.size() == _threads_count' failed, error code: 0x999a41c8.");
    EXPECT_EQ(ran, 0);
  }
}

// The tasks wait for each other, so they can all report success only if four threads hold one task
// each at the same moment.
TEST(ParallelWorkerTest, RunsOneTaskPerThreadAtOnce) {
  constexpr int kThreads = 4;
  ParallelWorker pool(kThreads);
  Rendezvous rendezvous(kThreads);
  std::vector<std::thread::id> ran_on(kThreads);
  // Ints rather than bools: the elements of a vector<bool> may share a byte, and writes to them
  // from different threads would be a data race.
  std::vector<int> met(kThreads, 0);
  Batch batch;
  for (int i = 0; i < kThreads; ++i) {
    batch.push_back([&, i] {
      ran_on[i] = std::this_thread::get_id();
      met[i] = rendezvous.arriveAndWait() ? 1 : 0;
    });
  }
  pool.work(batch);

  EXPECT_EQ(met, std::vector<int>(kThreads, 1)) << "all tasks were running together";
  const std::set<std::thread::id> threads(ran_on.begin(), ran_on.end());
  EXPECT_EQ(threads.size(), size_t{kThreads});
  // The caller only waits; in a pool of two or more it runs no task itself.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ParallelWorkerTest, ReturnsOnlyWhenTheBatchIsDone) {
  constexpr int kThreads = 3;
  constexpr int kBatches = 200;
  ParallelWorker pool(kThreads);
  // Plain ints: work() returning must make every task's writes visible.
  std::vector<int> runs(kThreads, 0);
  Batch batch;
  // Task i touches only element i, so the tasks need no lock between them.
  for (int i = 0; i < kThreads; ++i) batch.push_back([&runs, i] { ++runs[i]; });
  for (int b = 0; b < kBatches; ++b) {
    pool.work(batch);
    // After batch b each slot must read b + 1: a lower number means an early return or a lost
    // task, a higher one a task run twice.
    ASSERT_EQ(runs, std::vector<int>(kThreads, b + 1)) << "batch " << b;
  }
}

// Three batches run in turn, sound, failing and sound again, so each slot should read 1, 2 and
// then 3.
TEST(ParallelWorkerTest, GathersFailuresAndStaysUsable) {
  constexpr int kThreads = 4;
  ParallelWorker pool(kThreads);
  std::vector<int> ran(kThreads, 0);
  Batch fine;
  for (int i = 0; i < kThreads; ++i) fine.push_back([&ran, i] { ++ran[i]; });
  pool.work(fine);

  Batch failing = fine;
  // It counts before it throws, so slot 2 keeps step with the others.
  failing[2] = [&ran] {
    ++ran[2];
    throw std::runtime_error("x");
  };
  const Error e = errorOf([&] { pool.work(failing); });
  EXPECT_EQ(e.code, 0x8c558697u);
  // The 0 before the code is the failure's place in the list, not its thread: the task that threw
  // was number 2.
  EXPECT_STREQ(e.what(),
               "Error 'Exceptions (1) in 4 threads: 0: 0xd27a763e 'std::exception: 'x'' ', "
               "error code: 0x8c558697.");
  EXPECT_EQ(ran, std::vector<int>(kThreads, 2)) << "the other tasks ran too";

  EXPECT_NO_THROW(pool.work(fine)) << "no error is left behind";
  EXPECT_EQ(ran, std::vector<int>(kThreads, 3));
}

TEST(ParallelWorkerTest, ListsEachKindOfFailure) {
  struct Case {
    std::function<void()> task;
    std::string listed;
    const char* why;
  };
  const Case kCases[] = {
      {[] { RERROR(0x07656a9c, "No buffer"); },
       "0: 0x7656a9c 'Error 'No buffer', error code: 0x07656a9c.' ",
       "an rassert::Error keeps its own code, written without leading zeros"},
      {[] { throw std::out_of_range("map::at"); }, "0: 0xd27a763e 'std::exception: 'map::at'' ",
       "a standard exception"},
      {[] { throw 7; }, "0: 0x91f326ed 'exception ...' ", "anything else"},
      {std::function<void()>(),
       std::string("0: 0xd27a763e 'std::exception: '") + std::bad_function_call().what() + "'' ",
       "an empty task"},
  };
  // One pool serves all the cases, so an error left over from one would turn the next one's "(1)"
  // into "(2)".
  ParallelWorker pool(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Error e = errorOf([&] { pool.work({[] {}, c.task}); });
    EXPECT_EQ(e.code, 0x8c558697u);
    EXPECT_EQ(e.message,
              "Error 'Exceptions (1) in 2 threads: " + c.listed + "', error code: 0x8c558697.");
  }
}

// Tasks 1 and 3 fail with different kinds of exception, and both must appear in the one error.
TEST(ParallelWorkerTest, ListsSeveralFailuresInRecordingOrder) {
  ParallelWorker pool(4);
  const Error e = errorOf([&] {
    pool.work({[] {}, [] { throw std::runtime_error("boom"); }, [] {}, [] { throw 1; }});
  });
  const std::string boom = "0xd27a763e 'std::exception: 'boom''";
  const std::string other = "0x91f326ed 'exception ...'";
  const std::string head = "Error 'Exceptions (2) in 4 threads: ";
  const std::string tail = "', error code: 0x8c558697.";
  // The order depends on which thread recorded first.
  const std::set<std::string> either{head + "0: " + boom + " 1: " + other + " " + tail,
                                     head + "0: " + other + " 1: " + boom + " " + tail};
  EXPECT_EQ(either.count(e.message), 1u) << e.message;
}

// Both pools are destroyed before the captured output is read. The second never gets a batch, yet
// its threads are already asleep when the constructor returns, so they too leave without printing.
TEST(ParallelWorkerTest, DestroyingAnIdlePoolIsSilent) {
  testing::internal::CaptureStdout();
  {
    ParallelWorker pool(4);
    pool.work(Batch(4, [] {}));
  }
  { ParallelWorker never_used(3); }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace parallel_worker_test
