// RestrictedAccessContainer: one value of type T behind a mutex, reached only
// by running a callable on it under that mutex, so that its users take turns.
// Users that come before the value wait for it; a container can be closed
// ("dropped") once, which releases the value and turns every later access
// into a no-op.
//
// The program holds its one engine service in such a container: the service
// handler creates, fills and drops it; every other user only accesses it.
// Users share one container through std::shared_ptr; any thread may call any
// member. A callable must not call back into the same container (the mutex is
// not recursive).
//
//   auto service = std::make_shared<RestrictedAccessContainer<Handle>>();
//   service->store(handle);                                  // wakes waiters
//   service->access([](const Handle& h) { h->createSomething(); });
//   service->drop();                                         // final
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class RestrictedAccessContainer {
 public:
  // How a timed access ended.
  enum class AccessResult {
    done,      // the callable ran on the value
    dropped,   // the container was dropped; the callable did not run
    timedOut,  // no value came in time; the callable did not run
  };

  // Shared by the container and every access in progress, so an access that
  // began keeps the block alive when the container goes meanwhile.
  struct ControlBlock {
    std::atomic<bool> dropped{false};
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_ptr<T> object;
  };

  RestrictedAccessContainer() : block(std::make_shared<ControlBlock>()) {}
  RestrictedAccessContainer(const RestrictedAccessContainer&) = delete;
  RestrictedAccessContainer& operator=(const RestrictedAccessContainer&) = delete;
  // Drops: waits for a running callable to end first.
  ~RestrictedAccessContainer() { drop(); }

  // Runs f(const T&) under the mutex once a value is there. Waits without
  // limit until a value is stored or the container is dropped; when dropped,
  // returns without running f. An exception of f reaches the caller.
  template <typename F>
  void access(F&& f) const {
    const std::shared_ptr<ControlBlock> keep = block;
    std::unique_lock<std::mutex> lock(keep->mutex);
    keep->condition.wait(lock, [&] { return keep->dropped.load() || keep->object != nullptr; });
    if (keep->dropped.load()) return;
    std::forward<F>(f)(static_cast<const T&>(*keep->object));
  }

  // access with the wait bounded by `timeout`.
  template <typename F, typename Rep, typename Period>
  AccessResult accessFor(std::chrono::duration<Rep, Period> timeout, F&& f) const {
    const std::shared_ptr<ControlBlock> keep = block;
    std::unique_lock<std::mutex> lock(keep->mutex);
    const bool ready = keep->condition.wait_for(
        lock, timeout, [&] { return keep->dropped.load() || keep->object != nullptr; });
    if (keep->dropped.load()) return AccessResult::dropped;
    if (!ready) return AccessResult::timedOut;
    std::forward<F>(f)(static_cast<const T&>(*keep->object));
    return AccessResult::done;
  }

  // Replaces the value with a copy of `value` and wakes every waiter. A
  // dropped container stores nothing.
  void store(const T& value) {
    const std::shared_ptr<ControlBlock> keep = block;
    std::unique_ptr<T> previous;
    {
      std::lock_guard<std::mutex> lock(keep->mutex);
      if (keep->dropped.load()) return;
      previous = std::move(keep->object);
      keep->object = std::make_unique<T>(value);
      // The old value goes under the lock: no user can still be reaching it.
      previous.reset();
    }
    keep->condition.notify_all();
  }

  // Closes the container for good: releases the value (under the lock, after
  // a running callable) and wakes every waiter, who then return without
  // running their callables.
  void drop() {
    const std::shared_ptr<ControlBlock> keep = block;
    if (!keep) return;
    {
      std::lock_guard<std::mutex> lock(keep->mutex);
      keep->dropped.store(true);
      std::unique_ptr<T> taken = std::move(keep->object);
      taken.reset();
    }
    keep->condition.notify_all();
  }

 private:
  std::shared_ptr<ControlBlock> block;
};
