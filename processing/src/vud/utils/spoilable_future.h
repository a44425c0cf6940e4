// A promise and future that hand a stream of values from one thread to
// another. Unlike std::promise/std::future:
// - one shared state takes any number of values; each replaces the previous;
// - a blocking reader takes each value once, then waits for the next one;
// - when the last promise goes before any value came, the state is spoiled
//   and blocked readers wake with an error instead of waiting for ever;
// - the waitless form never blocks: readers poll status() and read the
//   current value without taking it, so several readers see the same value.
//
//   spoilable_future::promise<Frame> promise;
//   auto future = promise.get_future();
//   std::thread grabber([p = promise] () mutable { p.set_value(grab()); });
//   Frame frame = future.get();  // waits for the grabber's value
//
// Errors are std::runtime_error with the texts "No future state", "Future is
// not ready " + status code, and "Waitless future is not yet ready".
//
// Thread safety: any number of promises and futures on any threads. Each
// promise serialises the calls made through it with its own mutex; lock
// order is the promise's mutex, then the state's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vud::spoilable_future {

// The status codes of a shared state.
enum class future_status : int32_t {
  pending = 0,  // no value yet, a promise alive
  spoiled = 1,  // the last promise went without a value; none will come
  ready = 2,    // a value waits, not taken yet
  taken = 3,    // a blocking reader took the last value
};

namespace details {

template <typename T>
struct future_state {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_ptr<T> value;
  std::atomic<int64_t> promise_count{1};
  // Changed only with `mutex` held; read without it by pollers.
  std::atomic<future_status> status{future_status::pending};
};

// A mutex that a copy or move of its owner does not take along: the copy
// starts with a fresh, unlocked one.
class copyable_movable_mutex_base {
 protected:
  copyable_movable_mutex_base() = default;
  copyable_movable_mutex_base(const copyable_movable_mutex_base&) noexcept {}
  copyable_movable_mutex_base(copyable_movable_mutex_base&&) noexcept {}
  copyable_movable_mutex_base& operator=(const copyable_movable_mutex_base&) = delete;
  copyable_movable_mutex_base& operator=(copyable_movable_mutex_base&&) = delete;
  ~copyable_movable_mutex_base() = default;

  std::mutex& own_mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
};

// Its owner is copyable when `Copyable` is true, move-only otherwise.
template <bool Copyable>
struct enable_default_copyable {};

template <>
struct enable_default_copyable<false> {
  enable_default_copyable() = default;
  enable_default_copyable(const enable_default_copyable&) = delete;
  enable_default_copyable(enable_default_copyable&&) = default;
  enable_default_copyable& operator=(const enable_default_copyable&) = delete;
  enable_default_copyable& operator=(enable_default_copyable&&) = default;
};

// The promise's own mutex as a plain member (the counterpart of
// copyable_movable_mutex_base for promises that stay in one place).
class plain_mutex_holder {
 protected:
  plain_mutex_holder() = default;
  plain_mutex_holder(const plain_mutex_holder&) noexcept {}
  plain_mutex_holder(plain_mutex_holder&&) noexcept {}
  plain_mutex_holder& operator=(const plain_mutex_holder&) = delete;
  plain_mutex_holder& operator=(plain_mutex_holder&&) = delete;
  ~plain_mutex_holder() = default;

  std::mutex& own_mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
};

}  // namespace details

template <typename T, bool CopyableMutex = false, bool Waitless = false, bool Reserved = true>
class future;

// The writing side. `CopyableMutex`: set on promises that travel inside task
// trees (the mutex comes from copyable_movable_mutex_base). `Waitless`: see
// the file comment. `Reserved`: set in every use; nothing depends on it.
// Copies share the state and count as further promises; a move hands the
// state over and leaves the source without state.
template <typename T, bool CopyableMutex = false, bool Waitless = false, bool Reserved = true>
class promise : private std::conditional_t<CopyableMutex, details::copyable_movable_mutex_base,
                                           details::plain_mutex_holder> {
  using state_type = details::future_state<T>;

 public:
  promise() = default;

  promise(const promise& other) : promise() {
    std::lock_guard<std::mutex> lock(other.own_mutex());
    if (other.state_) {
      other.state_->promise_count.fetch_add(1);
      state_ = other.state_;
    }
  }

  promise(promise&& other) noexcept : promise() {
    std::lock_guard<std::mutex> lock(other.own_mutex());
    state_ = std::move(other.state_);
  }

  promise& operator=(const promise&) = delete;
  promise& operator=(promise&&) = delete;

  ~promise() { release(); }

  // The state, made on first need (count 1, pending). The caller holds the
  // promise's mutex.
  std::shared_ptr<state_type> getStateWithConstruction() {
    if (!state_) state_ = std::make_shared<state_type>();
    return state_;
  }

  future<T, CopyableMutex, Waitless, Reserved> get_future() {
    std::lock_guard<std::mutex> lock(this->own_mutex());
    return future<T, CopyableMutex, Waitless, Reserved>(getStateWithConstruction());
  }

  // Replaces the state's value, whatever the status, and makes it ready.
  void set_value(T value) {
    std::lock_guard<std::mutex> lock(this->own_mutex());
    const std::shared_ptr<state_type> state = getStateWithConstruction();
    std::unique_ptr<T> fresh = std::make_unique<T>(std::move(value));
    std::unique_ptr<T> old;
    {
      std::lock_guard<std::mutex> stateLock(state->mutex);
      old = std::exchange(state->value, std::move(fresh));
      state->status.store(future_status::ready);
    }
    // Woken readers find the state's mutex free.
    if constexpr (!Waitless) state->condition.notify_all();
  }

  // Drops a value set so far and makes the state pending again; nothing
  // without state.
  void discard_value() {
    std::lock_guard<std::mutex> lock(this->own_mutex());
    if (!state_) return;
    std::unique_ptr<T> old;
    std::lock_guard<std::mutex> stateLock(state_->mutex);
    old = std::move(state_->value);
    state_->status.store(future_status::pending);
  }

 private:
  void release() {
    std::lock_guard<std::mutex> lock(this->own_mutex());
    if (!state_) return;
    {
      std::lock_guard<std::mutex> stateLock(state_->mutex);
      if (state_->promise_count.fetch_sub(1) == 1 &&
          state_->status.load() == future_status::pending) {
        state_->status.store(future_status::spoiled);
      }
      // Every promise leaving wakes the readers, so that they can look again.
      if constexpr (!Waitless) state_->condition.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<state_type> state_;
};

// The reading side, blocking form: move-only; get() takes each value once.
template <typename T, bool CopyableMutex, bool Reserved>
class future<T, CopyableMutex, false, Reserved> {
  using state_type = details::future_state<T>;

 public:
  future() = default;
  explicit future(std::shared_ptr<state_type> state) : state_(std::move(state)) {}
  future(const future&) = delete;
  future& operator=(const future&) = delete;
  future(future&&) noexcept = default;
  future& operator=(future&&) noexcept = default;

  bool valid() const { return state_ != nullptr; }

  // Throws "No future state" without state.
  future_status status() const { return checkedState().status.load(); }

  // Blocks until a value comes, then takes it. Throws "Future is not ready 1"
  // when none can come any more: the state is spoiled, or its last value was
  // taken and no promise is left.
  T get() {
    state_type& state = checkedState();
    std::unique_lock<std::mutex> lock(state.mutex);
    waitLocked(state, lock);
    const future_status current = state.status.load();
    if (current != future_status::ready) {
      throw std::runtime_error("Future is not ready " +
                               std::to_string(static_cast<int32_t>(current)));
    }
    state.status.store(future_status::taken);
    return std::move(*state.value);
  }

  // Blocks until the status is ready or spoiled; takes nothing.
  void wait() {
    state_type& state = checkedState();
    std::unique_lock<std::mutex> lock(state.mutex);
    waitLocked(state, lock);
  }

  // wait(), at most `timeout`: false when the time ran out first.
  template <typename Rep, typename Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    state_type& state = checkedState();
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return waitLocked(state, lock, &deadline);
  }

 private:
  state_type& checkedState() const {
    if (!state_) throw std::runtime_error("No future state");
    return *state_;
  }

  // False when `deadline` (none: no limit) passed first.
  static bool waitLocked(state_type& state, std::unique_lock<std::mutex>& lock,
                         const std::chrono::steady_clock::time_point* deadline = nullptr) {
    for (;;) {
      const future_status current = state.status.load();
      if (current == future_status::ready || current == future_status::spoiled) return true;
      if (current == future_status::taken && state.promise_count.load() == 0) {
        // Nothing can wake this reader any more.
        state.status.store(future_status::spoiled);
        return true;
      }
      if (deadline == nullptr) {
        state.condition.wait(lock);
      } else if (state.condition.wait_until(lock, *deadline) == std::cv_status::timeout) {
        const future_status last = state.status.load();
        return last == future_status::ready || last == future_status::spoiled;
      }
    }
  }

  std::shared_ptr<state_type> state_;
};

// The reading side, waitless form: copyable; every copy reads the same state,
// and get() leaves the value in place.
template <typename T, bool CopyableMutex, bool Reserved>
class future<T, CopyableMutex, true, Reserved> : private details::enable_default_copyable<true> {
  using state_type = details::future_state<T>;

 public:
  future() = default;
  explicit future(std::shared_ptr<state_type> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Throws "No future state" without state.
  future_status status() const { return checkedState().status.load(); }

  // A copy of the current value; throws "Waitless future is not yet ready"
  // unless the status is ready.
  T get() const {
    state_type& state = checkedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.status.load() != future_status::ready) {
      throw std::runtime_error("Waitless future is not yet ready");
    }
    return *state.value;
  }

 private:
  state_type& checkedState() const {
    if (!state_) throw std::runtime_error("No future state");
    return *state_;
  }

  std::shared_ptr<state_type> state_;
};

}  // namespace vud::spoilable_future
