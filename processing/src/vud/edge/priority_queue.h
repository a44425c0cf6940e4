// The queue of items waiting to leave the system, taken by dispatcher
// threads (dispatcher.h): highest priority first, oldest first within a
// priority.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "vud/utils/thread_released.h"

namespace vud::data {

// Shared by its owner and the dispatchers that serve it; every operation is
// safe from any thread. Once released (a dispatcher of it or the queue itself
// destroyed) no thread takes an item any more: pop() throws ThreadReleased,
// even while items remain, and put() still inserts.
template <typename T>
class PriorityQueue {
 public:
  struct QueueItem {
    T value;
    int32_t priority = 0;
    // Order of put() among the queue's items: first in, first out within a
    // priority whatever the wall clock does.
    uint64_t sequence = 0;
  };

  explicit PriorityQueue(uint32_t capacity) : capacity_(capacity) {}
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  ~PriorityQueue() { release(); }

  // Full at capacity: the lowest-priority, oldest item is dropped first, even
  // when the new item ranks below it. Wakes one waiting thread.
  void put(const T& item, int32_t priority) { put(T(item), priority); }
  void put(T&& item, int32_t priority) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unsafePut(std::move(item), priority);
    }
    available_.notify_one();
  }

  // put() for a caller that holds mutex() and wakes a thread itself.
  void unsafePut(const T& item, int32_t priority) { unsafePut(T(item), priority); }
  void unsafePut(T&& item, int32_t priority) {
    if (capacity_ == 0) {
      ++dropped_;
      return;
    }
    if (items_.size() >= capacity_) {
      items_.erase(items_.begin());
      ++dropped_;
    }
    items_.insert(QueueItem{std::move(item), priority, nextSequence_++});
  }

  // Waits for an item and takes the oldest of the highest priority. The
  // caller owes one finished() for every item it gets. Throws ThreadReleased
  // once the queue is released.
  T pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return released_.load() || !items_.empty(); });
    if (released_) throw ThreadReleased();
    // The oldest of the highest priority: the first of the last priority run.
    const int32_t top = std::prev(items_.end())->priority;
    auto node = items_.extract(items_.lower_bound(Key{top, 0}));
    ++inProgress_;
    return std::move(node.value().value);
  }

  // Takes out the item put() would drop first (the lowest priority, the
  // oldest) without handing it to a dispatcher; empty when none waits.
  std::optional<T> evictLowest() {
    std::optional<T> item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.extract(items_.begin()).value().value));
    }
    idle_.notify_all();
    return item;
  }

  // An item taken by pop() is done with (sent, refused or dropped).
  void finished() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (inProgress_ > 0) --inProgress_;
    }
    idle_.notify_all();
  }

  // Blocks until no item waits and none taken is unfinished, the queue is
  // released, or `stop()` (evaluated under the queue's mutex) turns true.
  // True when the queue went idle.
  template <typename Stop>
  bool waitIdle(Stop stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return released_.load() || isIdle() || stop(); });
    return isIdle();
  }

  // Wakes waitIdle() callers so that they test their stop condition again.
  void wakeIdleWaiters() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    idle_.notify_all();
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    available_.notify_all();
    idle_.notify_all();
  }

  bool released() const { return released_; }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  // Items put() dropped to keep the capacity, so far.
  uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  std::mutex& mutex() { return mutex_; }
  // For the holder of mutex() after unsafePut().
  void notifyOne() { available_.notify_one(); }

 private:
  struct Key {
    int32_t priority;
    uint64_t sequence;
  };
  struct Order {
    using is_transparent = void;
    static Key key(const QueueItem& item) { return Key{item.priority, item.sequence}; }
    static Key key(const Key& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const Key x = key(a);
      const Key y = key(b);
      if (x.priority != y.priority) return x.priority < y.priority;
      return x.sequence < y.sequence;
    }
  };

  bool isIdle() const { return items_.empty() && inProgress_ == 0; }

  const uint32_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable idle_;
  std::multiset<QueueItem, Order> items_;
  size_t inProgress_ = 0;
  uint64_t nextSequence_ = 0;
  uint64_t dropped_ = 0;
  std::atomic<bool> released_{false};
};

}  // namespace vud::data
