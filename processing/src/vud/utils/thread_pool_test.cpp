#include "vud/utils/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vud::utils {
namespace {

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(ThreadPool, SubmitWaitsWhileTheQueueIsFull) {
  Gate started;
  Gate release;
  std::vector<int> order;
  std::mutex orderMutex;
  auto record = [&](int n) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(n);
  };
  {
    ThreadPool pool(1, 1);
    pool.submit([&] {
      started.open();
      release.pass();
      record(1);
    });
    started.pass();           // the worker holds task 1
    pool.submit([&] { record(2); });  // fills the queue
    bool releasedBeforeReturn = false;
    std::thread submitter([&] {
      pool.submit([&] { record(3); });
      releasedBeforeReturn = release.isOpen();
    });
    release.open();
    submitter.join();
    EXPECT_TRUE(releasedBeforeReturn) << "the third submit waited for room";
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << "in order, and the destructor ran what was queued";
}

TEST(ThreadPool, AThrowingTaskIsReportedAndTheWorkerGoesOn) {
  std::atomic<int> done{0};
  ::testing::internal::CaptureStderr();
  {
    ThreadPool pool(1, 4, "checks");
    pool.submit([] { throw std::runtime_error("bad item"); });
    pool.submit([] { throw 7; });
    pool.submit([&] { ++done; });
  }
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done, 1);
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* checks: task failed: bad item\n"));
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* checks: task failed with a non-standard exception\n"));
}

TEST(ThreadPool, WithoutWorkersTasksRunOnTheCaller) {
  ThreadPool pool(0, 1);
  std::thread::id ranOn;
  pool.submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_THROW(pool.submit([] { throw std::runtime_error("to the caller"); }), std::runtime_error);
  EXPECT_THROW(pool.submit(nullptr), std::bad_function_call);
  ThreadPool workers(1, 1);
  EXPECT_THROW(workers.submit(nullptr), std::bad_function_call) << "refused, not queued";
}

TEST(ExecutionPipe, HasThreePools) {
  ExecutionPipe pipe(2, 1, 0, 8);
  EXPECT_EQ(pipe.preprocessPool().threadCount(), 2u);
  EXPECT_EQ(pipe.inferencePool().threadCount(), 1u);
  EXPECT_EQ(pipe.postprocessPool().threadCount(), 0u);
}

}  // namespace
}  // namespace vud::utils
