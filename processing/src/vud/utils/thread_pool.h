// A fixed set of worker threads fed through a bounded task queue, and the
// three pools a processing server dispatches its steps to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vud::utils {

// Workers take tasks in the order they were submitted. A task that throws
// is reported on standard error ("*ThreadPool* <name>: task failed: ...")
// and the worker goes on with the next one.
//
// Owned by whoever built it (usually through an ExecutionPipe shared with
// its users); submit may be called from any thread. The destructor runs
// every task still queued, then joins the workers; it must not run on one of
// the pool's own workers.
class ThreadPool {
 public:
  // A pool of 0 threads runs each task on the submitting thread. The queue
  // holds at most `maxQueueLength` waiting tasks (at least 1).
  ThreadPool(std::size_t threads, std::uint64_t maxQueueLength, std::string name = "pool");
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`, blocking while the queue is full. Without workers the task
  // runs now and its exception reaches the caller (std::bad_function_call
  // for an empty task). With workers an empty task is refused with
  // std::bad_function_call; the queue is left unchanged when submit throws.
  void submit(std::function<void()> task);

  std::size_t threadCount() const { return workers_.size(); }

 private:
  void work();

  std::vector<std::thread> workers_;
  std::deque<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  bool stopping_ = false;  // set by the destructor; submit does not read it
  std::uint64_t maxQueueLength_;
  std::string name_;
};

// The pools of one processing pipeline: preprocessing, inference and
// postprocessing, in that order. Shared by the servers that use it, through
// std::shared_ptr; it must outlive none of its users' work (a server holds a
// reference until its own destruction has finished its work).
class ExecutionPipe {
 public:
  ExecutionPipe(std::size_t preprocessThreads, std::size_t inferenceThreads,
                std::size_t postprocessThreads, std::uint64_t maxQueueLength);

  ThreadPool& preprocessPool() { return *preprocess_; }
  ThreadPool& inferencePool() { return *inference_; }
  ThreadPool& postprocessPool() { return *postprocess_; }

 private:
  // Destroyed in reverse: postprocessing drains last, after the pools that
  // feed it.
  std::unique_ptr<ThreadPool> postprocess_;
  std::unique_ptr<ThreadPool> inference_;
  std::unique_ptr<ThreadPool> preprocess_;
};

}  // namespace vud::utils
