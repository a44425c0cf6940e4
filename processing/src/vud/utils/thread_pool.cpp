#include "vud/utils/thread_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace vud::utils {

ThreadPool::ThreadPool(std::size_t threads, std::uint64_t maxQueueLength, std::string name)
    : maxQueueLength_(std::max<std::uint64_t>(maxQueueLength, 1)), name_(std::move(name)) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    notEmpty_.notify_all();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::submit(std::function<void()> task) {
  if (workers_.empty()) {
    task();
    return;
  }
  if (!task) throw std::bad_function_call();
  std::unique_lock<std::mutex> lock(mutex_);
  notFull_.wait(lock, [this] { return tasks_.size() < maxQueueLength_; });
  tasks_.push_back(std::move(task));
  lock.unlock();
  notEmpty_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      notEmpty_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    notFull_.notify_one();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "*ThreadPool* %s: task failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "*ThreadPool* %s: task failed with a non-standard exception\n",
                   name_.c_str());
    }
  }
}

ExecutionPipe::ExecutionPipe(std::size_t preprocessThreads, std::size_t inferenceThreads,
                             std::size_t postprocessThreads, std::uint64_t maxQueueLength)
    : postprocess_(std::make_unique<ThreadPool>(postprocessThreads, maxQueueLength, "postprocess")),
      inference_(std::make_unique<ThreadPool>(inferenceThreads, maxQueueLength, "inference")),
      preprocess_(std::make_unique<ThreadPool>(preprocessThreads, maxQueueLength, "preprocess")) {}

}  // namespace vud::utils
