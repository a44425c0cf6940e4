// Dispatchers: one thread each that takes items from a PriorityQueue, turns
// them into bytes with a serialiser and hands the bytes to a send function.
//
//   auto queue = std::make_shared<PriorityQueue<Doc>>(1000);
//   BaseDispatcher<Doc, std::function<std::string(const Doc&)>> dispatcher(
//       queue, toJson, "https://host/hook",
//       [](const void* data, size_t size, const std::string& address) { ... });
//   queue->put(doc, 0);
//
// Several dispatchers may share a queue; they then send in parallel.
// Destroying any one of them releases the queue and so ends the threads of
// all of them; items still queued are never sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "vud/edge/priority_queue.h"
#include "vud/utils/thread_released.h"

namespace vud::data {

// F: a callable from T (as a reference) to a contiguous byte buffer
// (std::vector<uint8_t>, std::string). It is given the dispatcher's own copy
// of the item, which lives until the send returns, so an owner's serialiser
// may keep what it derives in the item for the send.
//
// A serialiser or send function that throws costs only its item: the thread
// writes one line to standard error and serves the next item.
template <typename T, typename F>
class BaseDispatcher {
 public:
  using Queue = PriorityQueue<T>;
  // Bytes, their count and the dispatcher's address. The bytes live until
  // the call returns.
  using SendFunction = std::function<void(const void*, size_t, const std::string&)>;
  // The same, with the item the bytes were made of.
  using ItemSendFunction = std::function<void(const void*, size_t, const std::string&, T&)>;

  BaseDispatcher(std::shared_ptr<Queue> queue, F serializer, const std::string& address,
                 SendFunction send)
      : BaseDispatcher(std::move(queue), std::move(serializer), address,
                       withoutItem(std::move(send)), true) {}
  BaseDispatcher(std::shared_ptr<Queue> queue, F serializer, const std::string& address,
                 ItemSendFunction send)
      : BaseDispatcher(std::move(queue), std::move(serializer), address, std::move(send), true) {}

  BaseDispatcher(const BaseDispatcher&) = delete;
  BaseDispatcher& operator=(const BaseDispatcher&) = delete;

  // Releases the queue and joins the thread; a send in progress completes
  // first.
  virtual ~BaseDispatcher() { BaseDispatcher::stop(); }

  // Serialises and sends one item; runs on the dispatcher's thread.
  virtual void postData(T& item) {
    auto bytes = serializer_(item);
    send(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), item);
  }

  // Blocks until the queue holds no item and no dispatcher of it is still
  // busy with one, or the queue is released. Returns at once when that is
  // already so. Calls are serialised by flushMutex().
  virtual void lockingFlush() {
    std::lock_guard<std::mutex> lock(flushMutex_);
    if (queue_->waitIdle([] { return true; })) return;
    flushing_ = true;
    queue_->waitIdle([this] { return !flushing_.load(); });
    flushing_ = false;
  }

  bool isFlushing() const { return flushing_; }
  // Held through a flush: an owner locks and unlocks it to wait one out.
  std::mutex& flushMutex() { return flushMutex_; }
  const std::string& address() const { return address_; }

  // Releases the queue (ending the threads of every dispatcher of it) and
  // joins this dispatcher's thread. Idempotent; not from the thread itself.
  // A derived destructor calls it first, so that the thread has ended
  // before the derived part is gone.
  virtual void stop() {
    stop_ = true;
    queue_->release();
    if (thread_.joinable()) thread_.join();
  }

  static void threadRoutine(BaseDispatcher* self) {
    while (!self->stop_) {
      std::optional<T> item;
      try {
        item.emplace(self->queue_->pop());
      } catch (const ThreadReleased&) {
        return;
      }
      try {
        self->postData(*item);
      } catch (const std::exception& e) {
        std::cerr << "*BaseDispatcher* " << self->address_ << ": item dropped: " << e.what()
                  << '\n';
      } catch (...) {
        std::cerr << "*BaseDispatcher* " << self->address_ << ": item dropped\n";
      }
      item.reset();
      self->queue_->finished();
    }
  }

 protected:
  // For a derived class: its constructor calls start() once it is complete,
  // since the thread calls postData() through the virtual table.
  BaseDispatcher(std::shared_ptr<Queue> queue, F serializer, const std::string& address,
                 ItemSendFunction send, bool startNow)
      : serializer_(std::move(serializer)),
        address_(address),
        queue_(std::move(queue)),
        send_(std::move(send)) {
    if (!queue_) throw std::invalid_argument("BaseDispatcher: no queue");
    if (startNow) start();
  }

  void start() { thread_ = std::thread(&BaseDispatcher::threadRoutine, this); }

  void send(const void* data, size_t size, T& item) { send_(data, size, address_, item); }

  F serializer_;
  const std::string address_;
  std::shared_ptr<Queue> queue_;
  std::atomic<bool> flushing_{false};

 private:
  static ItemSendFunction withoutItem(SendFunction send) {
    if (!send) return nullptr;
    return [send = std::move(send)](const void* data, size_t size, const std::string& address, T&) {
      send(data, size, address);
    };
  }

  std::atomic<bool> stop_{false};
  ItemSendFunction send_;
  std::mutex flushMutex_;
  std::thread thread_;
};

// A dispatcher that keeps its sends under a byte rate: before each send it
// pauses (1 + kOverhead) × size ÷ rate seconds. The pause does not count the
// send itself, so the achieved rate stays below the limit.
//
// A flush does not wait for pauses that would carry it past its time-out:
// when a pause would end after the time-out, the flush ends before the pause
// begins, and the paused item is still sent after it. Destroying the
// dispatcher during a pause drops the paused item.
template <typename T, typename F>
class LimitedDispatcher : public BaseDispatcher<T, F> {
  using Base = BaseDispatcher<T, F>;

 public:
  static constexpr double kOverhead = 0.05;

  // `rateLimit` in bytes per second, above 0 (std::invalid_argument else).
  LimitedDispatcher(std::shared_ptr<typename Base::Queue> queue, F serializer,
                    const std::string& address, int32_t rateLimit, typename Base::SendFunction send)
      : Base(std::move(queue), std::move(serializer), address, withoutItem(std::move(send)), false),
        rateLimit_(checkedRate(rateLimit)) {
    Base::start();
  }

  ~LimitedDispatcher() override { LimitedDispatcher::stop(); }

  // Ends a pause in progress; its item is dropped.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(pacingMutex_);
      pacingStop_ = true;
    }
    pacing_.notify_all();
    Base::stop();
  }

  // The pause before sending `bytes` at `rateLimit` bytes per second.
  static std::chrono::milliseconds pauseFor(size_t bytes, int32_t rateLimit) {
    const double ms =
        (1.0 + kOverhead) * static_cast<double>(bytes) / static_cast<double>(rateLimit) * 1000.0;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
  }

  // How long a flush may wait for pauses; unbounded by default.
  void setFlushTimeout(std::chrono::milliseconds timeout) { flushTimeoutMs_ = timeout.count(); }

  void lockingFlush() override {
    flushStartNs_ = std::chrono::steady_clock::now().time_since_epoch().count();
    Base::lockingFlush();
  }

  void postData(T& item) override {
    auto bytes = this->serializer_(item);
    const size_t size = std::size(bytes) * sizeof(*std::data(bytes));
    const std::chrono::milliseconds pause = pauseFor(size, rateLimit_);
    const auto now = std::chrono::steady_clock::now();
    if (this->flushing_) {
      const int64_t elapsedMs = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(
                 now.time_since_epoch() - std::chrono::steady_clock::duration(flushStartNs_))
                 .count());
      if (pause.count() > flushTimeoutMs_ - elapsedMs) {
        this->flushing_ = false;
        this->queue_->wakeIdleWaiters();
      }
    }
    {
      std::unique_lock<std::mutex> lock(pacingMutex_);
      pacing_.wait_until(lock, now + pause, [this] { return pacingStop_.load(); });
    }
    if (pacingStop_) return;
    this->send(std::data(bytes), size, item);
  }

 private:
  static int32_t checkedRate(int32_t rate) {
    if (rate <= 0) throw std::invalid_argument("LimitedDispatcher: the rate limit must be above 0");
    return rate;
  }
  static typename Base::ItemSendFunction withoutItem(typename Base::SendFunction send) {
    if (!send) return nullptr;
    return [send = std::move(send)](const void* data, size_t size, const std::string& address, T&) {
      send(data, size, address);
    };
  }

  const int32_t rateLimit_;
  std::mutex pacingMutex_;
  std::condition_variable pacing_;
  std::atomic<bool> pacingStop_{false};
  std::atomic<int64_t> flushStartNs_{0};
  std::atomic<int64_t> flushTimeoutMs_{INT64_MAX};
};

}  // namespace vud::data
