#include "util/parallel_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vud/testing/child_process.h"

namespace parallel_worker_test {

using deze::facerec::farray;
using deze::facerec::util::ParallelWorker;
using vud::utils::rassert::Error;
using Jobs = std::vector<std::function<void()>>;

// The code and text of the rassert::Error that `action` throws.
std::pair<uint32_t, std::string> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return {e.code, e.message};
  }
  return {0, "nothing thrown"};
}

std::string aggregate(const std::string& listed, int failures, int threads) {
  return "Error 'Exceptions (" + std::to_string(failures) + ") in " + std::to_string(threads) +
         " threads: " + listed + "', error code: 0x8c558697.";
}

TEST(ParallelWorkerTest, RefusesWrongSizesAndCallsBeforeAnyJobRuns) {
  EXPECT_EQ(errorOf([] { ParallelWorker pool(0); }),
            std::make_pair(0x9127a5c4u,
                           std::string("Assertion '_threads_count > 0' failed, error code: 0x9127a5c4.")));
  ParallelWorker pool(4);
  std::atomic<int> ran{0};
  for (size_t count : {3u, 5u}) {
    const auto [code, text] = errorOf([&] { pool.work(Jobs(count, [&] { ++ran; })); });
    EXPECT_EQ(code, 0x999a41c8u);
    EXPECT_EQ(text, "Assertion 'work.size() == _threads_count' failed, error code: 0x999a41c8.");
  }
  EXPECT_EQ(ran, 0);
  pool.work(Jobs(4, [&] { ++ran; }));
  EXPECT_EQ(ran, 4);
}

TEST(ParallelWorkerTest, PoolOfOneRunsInlineAndPassesFailuresUnchanged) {
  ParallelWorker pool(1);
  std::thread::id ran_on;
  pool.work({[&] { ran_on = std::this_thread::get_id(); }});
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  EXPECT_EQ(errorOf([&] { pool.work({[] { throw Error(7, "seven"); }}); }),
            std::make_pair(7u, std::string("seven")));
  EXPECT_THROW(pool.work({[] { throw std::runtime_error("x"); }}), std::runtime_error);
  EXPECT_THROW(pool.work({std::function<void()>()}), std::bad_function_call);
  EXPECT_EQ(errorOf([&] { pool.wait_all_done(); }),
            std::make_pair(0x9b8f4e28u,
                           std::string("Assertion '_threads_count > 1' failed, error code: 0x9b8f4e28.")));
}

TEST(ParallelWorkerTest, GathersEveryFailureAfterAllJobsEndedThenStartsClean) {
  ParallelWorker pool(4);
  std::atomic<int> finished{0};
  const auto [code, text] = errorOf([&] {
    pool.work({[&] { ++finished; },
               [&] {
                 ++finished;
                 throw Error(0x11, "first");
               },
               [&] { ++finished; },
               [&] {
                 ++finished;
                 throw Error(0xabc00, "second");
               }});
  });
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(code, 0x8c558697u);
  // Listed in the order recorded, which depends on the threads.
  const std::string a = "0: 0x11 'first' 1: 0xabc00 'second' ";
  const std::string b = "0: 0xabc00 'second' 1: 0x11 'first' ";
  EXPECT_TRUE(text == aggregate(a, 2, 4) || text == aggregate(b, 2, 4)) << text;

  pool.work(Jobs(4, [&] { ++finished; }));
  EXPECT_EQ(finished, 8);
}

TEST(ParallelWorkerTest, ConvertsForeignFailures) {
  const std::string empty_call = std::bad_function_call().what();
  struct Case {
    std::function<void()> job;
    std::string listed;
  } cases[] = {
      {[] { throw std::runtime_error("x"); }, "0: 0xd27a763e 'std::exception: 'x'' "},
      {[] { throw 42; }, "0: 0x91f326ed 'exception ...' "},
      {std::function<void()>(), "0: 0xd27a763e 'std::exception: '" + empty_call + "'' "},
  };
  ParallelWorker pool(3);
  for (const Case& c : cases) {
    const auto [code, text] = errorOf([&] { pool.work({[] {}, c.job, [] {}}); });
    EXPECT_EQ(code, 0x8c558697u);
    EXPECT_EQ(text, aggregate(c.listed, 1, 3));
  }
}

TEST(ParallelWorkerTest, IdlePoolStopsWithinAFewJoinPeriods) {
  auto pool = std::make_unique<ParallelWorker>(8);
  const auto start = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(ParallelWorkerTest, FixedArrayChecksIndexes) {
  farray<int> values(3);
  values[2] = 5;
  EXPECT_EQ(values[2], 5);
  for (int i : {-1, 3})
    EXPECT_EQ(errorOf([&] { values[i] = 1; }),
              std::make_pair(0x9b61637fu,
                             std::string("Assertion 'i >= 0 && i < n' failed, error code: 0x9b61637f.")));
}

TEST(ParallelWorkerTest, ManyCallsKeepEachJobOnItsThread) {
  constexpr int threads = 6;
  ParallelWorker pool(threads);
  std::vector<std::thread::id> owner(threads);
  Jobs learn;
  for (int i = 0; i < threads; ++i) learn.push_back([&owner, i] { owner[i] = std::this_thread::get_id(); });
  pool.work(learn);
  for (int i = 0; i < threads; ++i) {
    EXPECT_NE(owner[i], std::this_thread::get_id());
    for (int j = 0; j < i; ++j) EXPECT_NE(owner[i], owner[j]);
  }

  std::mt19937 random(85);
  std::atomic<int> misplaced{0};
  for (int call = 0; call < 2000; ++call) {
    int failing = 0;
    Jobs jobs;
    for (int i = 0; i < threads; ++i) {
      const bool fail = random() % 4 == 0;
      failing += fail;
      jobs.push_back([&owner, &misplaced, i, fail] {
        if (owner[i] != std::this_thread::get_id()) ++misplaced;
        if (fail) throw Error(static_cast<uint32_t>(i), "job");
      });
    }
    const auto [code, text] = errorOf([&] { pool.work(jobs); });
    if (failing == 0) {
      ASSERT_EQ(code, 0u) << text;
    } else {
      ASSERT_EQ(code, 0x8c558697u);
      ASSERT_EQ(text.rfind("Error 'Exceptions (" + std::to_string(failing) + ") in 6 threads: ", 0), 0u)
          << text;
    }
  }
  EXPECT_EQ(misplaced, 0);
}

int threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

void expectResourceError(int started_before) {
  try {
    ParallelWorker pool(4);
    FAIL() << "the pool was made";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again) << e.what();
  }
  // The threads that did start were stopped and joined, not left running.
  EXPECT_EQ(threadsOfThisProcess(), started_before);
}

// Runs only inside the child the next test starts, in one of two ways: no
// thread can be made at all, or only two can.
TEST(ParallelWorkerTest, StartFailureChild) {
  const char* mode = std::getenv("ENGINE_POOL_START_FAILURE_CHILD");
  if (mode == nullptr) GTEST_SKIP();
  // A sanitizer may start a helper thread of its own with the first thread.
  std::thread([] {}).join();
  const int before = threadsOfThisProcess();
  if (std::string(mode) == "stack") {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Larger than any process's address space.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{1} << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
    pthread_attr_destroy(&attr);
  } else {
    // A user of its own with room for two more threads: the third fails.
    if (getuid() != 0) GTEST_SKIP() << "needs to change its user";
    const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
    ASSERT_EQ(setgid(user), 0);
    ASSERT_EQ(setuid(user), 0);
    const rlim_t limit = static_cast<rlim_t>(before + 2);
    const rlimit threads{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &threads), 0);
  }
  expectResourceError(before);
}

TEST(ParallelWorkerTest, ThreadStartFailureLeavesTheConstructorCleanly) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* mode : {"stack", "threads"}) {
    SCOPED_TRACE(mode);
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("pool-child-" + std::to_string(getpid()) + ".log"))
                                .string();
    setenv("ENGINE_POOL_START_FAILURE_CHILD", mode, 1);
    vud::testing::ChildProcess child({self, "--gtest_filter=ParallelWorkerTest.StartFailureChild"},
                                     log);
    unsetenv("ENGINE_POOL_START_FAILURE_CHILD");
    // A watchdog: a child whose pool left threads behind may never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = !child.running();
    if (!ended) child.stop();
    const int status = child.wait();
    EXPECT_TRUE(ended) << "the child did not end";
    std::ifstream in(log);
    const std::string output{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(log);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
}

}  // namespace parallel_worker_test
