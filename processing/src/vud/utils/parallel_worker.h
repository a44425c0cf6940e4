// A fixed pool of threads that runs one batch of tasks at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vud/utils/rassert.h"

namespace vud::utils::parallel_worker {

// Runs a batch of exactly one task per thread and blocks the caller until the
// whole batch is done; the failures of a batch come back as one
// rassert::Error (code 0x8c558697) that lists them all, and the pool stays
// usable. A pool of one thread starts no thread: its task runs on the caller's
// thread and its exception reaches the caller unchanged.
//
// Owned by one user (the 1:N matcher). `work` is for one caller at a time;
// the destructor must not run while a `work` call is in progress.
class ParallelWorker {
 public:
  explicit ParallelWorker(int threads_count);
  ~ParallelWorker();

  ParallelWorker(const ParallelWorker&) = delete;
  ParallelWorker& operator=(const ParallelWorker&) = delete;

  // Task i runs on thread i; `work.size()` must equal the thread count.
  void work(const std::vector<std::function<void()>>& work);

  // Waits until every thread is idle, then throws the gathered errors, if
  // any. Only meaningful for pools of two or more threads.
  void wait_all_done();

 private:
  void ThreadFunc(int index);
  void stopThreads();

  int _threads_count;
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
  std::vector<bool> _has_work;
  std::vector<std::function<void()>> _work;
  std::mutex _work_mutex;
  int _done_count = 0;
  std::condition_variable _work_cv;
  std::condition_variable _done_cv;
  std::mutex _errors_mutex;
  std::vector<rassert::Error> _errors;
};

}  // namespace vud::utils::parallel_worker
