// Counts the process updates the queue hands it, on the publisher's thread,
// and keeps the length of the last one's "processes" list. For benchmarks,
// which are built without the test helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "queue/queue.h"

namespace bench_support {

class UpdateSink : public QueueWorkerBase {
 public:
  UpdateSink(std::weak_ptr<Queue> queue, std::string type)
      : QueueWorkerBase(std::move(queue), "UpdateSink"), accepted{std::move(type)} {}

  void start() override {}
  void pushTask(const Queue::Task& task) override { pushTask(Queue::Task(task)); }
  void pushTask(Queue::Task&& task) override {
    if (!task.at("processes").isArray()) throw std::logic_error("no process list");
    const std::size_t size = task.at("processes").size();
    std::lock_guard<std::mutex> lock(mutex);
    ++arrived;
    lastListed = size;
    changed.notify_all();
  }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  void waitFor(std::int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= count; }))
      throw std::runtime_error("the update did not come");
  }
  std::int64_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return arrived;
  }
  // The number of processes in the latest update.
  std::size_t listed() {
    std::lock_guard<std::mutex> lock(mutex);
    return lastListed;
  }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t arrived = 0;
  std::size_t lastListed = 0;
};

}  // namespace bench_support
