// The engine's fixed pool of worker threads: each call hands exactly one job
// to each thread, waits for all of them, and reports every failure of the
// call together. Template indexes split one search over it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/farray.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::util {

class ParallelWorker {
 public:
  // Returns once every thread is idle. A count below 1 is refused
  // (0x9127a5c4); a pool of 1 starts no thread and runs its job inline. A
  // thread that cannot be started raises the thread library's error after
  // the threads already running have been stopped and joined.
  explicit ParallelWorker(int32_t threads_count);
  // Must not run on one of the pool's threads.
  ~ParallelWorker();
  ParallelWorker(const ParallelWorker&) = delete;
  ParallelWorker& operator=(const ParallelWorker&) = delete;

  // Job i runs on thread i. The list must be as long as the pool
  // (0x999a41c8, before any job runs). Failed jobs are raised together as
  // 0x8c558697 after every job has ended. One caller at a time; jobs must
  // not call back into the pool.
  void work(const std::vector<std::function<void()>>& work);

  // Waits until every thread is idle and raises the failures gathered since
  // the last call. Pools of 2 or more only (0x9b8f4e28).
  void wait_all_done();

  int32_t threads_count() const { return _threads_count; }

 private:
  void thread_loop(int32_t i);
  void record(vud::utils::rassert::Error error);
  // Stops and joins the threads of [0, started).
  void stop_threads(int32_t started);

  int32_t _threads_count;
  std::atomic<bool> _stop{false};
  farray<std::thread> _threads;
  farray<bool> _work_given;
  // Set by a thread as it leaves its loop, so that the destructor can wait
  // for it with a time limit before joining.
  farray<bool> _exited;
  // The caller's jobs while a call runs: it waits for them, so they are
  // not copied.
  const std::vector<std::function<void()>>* _work = nullptr;
  std::mutex _mutex;
  int32_t _done_count = 0;
  std::condition_variable _work_cv;
  std::condition_variable _done_cv;
  std::mutex _errors_mutex;
  std::vector<vud::utils::rassert::Error> _errors;
};

}  // namespace deze::facerec::util
