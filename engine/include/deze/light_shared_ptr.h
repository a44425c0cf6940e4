// Intrusive, atomically counted handles to the client wrapper's objects.
//
// Every wrapper object lives in one heap block together with its reference
// count (object_with_ref_counter, a base of the object's class); a handle is
// one pointer to that block, so it fits inline in a Context leaf and copies
// with one atomic increment. The last handle to go frees the block.
//
// Threads: handles to one object may be copied and dropped on several
// threads at once (engine callback threads make sample and template handles
// that agent threads drop later); one handle object is a plain value, used
// by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "deze/error.h"

namespace deze {

template <typename T>
class light_shared_ptr;

// The count of a block whose most derived class is T. T is final in effect:
// the block is freed as a T.
template <typename T>
class object_with_ref_counter {
 public:
  object_with_ref_counter(const object_with_ref_counter&) = delete;
  object_with_ref_counter& operator=(const object_with_ref_counter&) = delete;

  void increment_refcounter() noexcept { refcounter_.fetch_add(1, std::memory_order_seq_cst); }
  // The handles now held; a snapshot, for checks and tests.
  int32_t use_count() const noexcept { return refcounter_.load(std::memory_order_seq_cst); }

  // Releases one reference; the last one destroys the object (its own
  // members, then its bases) and frees the block.
  void decrement_refcounter() noexcept {
    if (refcounter_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    delete static_cast<T*>(this);
  }

 protected:
  object_with_ref_counter() = default;
  ~object_with_ref_counter() = default;

 private:
  template <typename>
  friend class light_shared_ptr;

  std::atomic<int32_t> refcounter_{0};
};

template <typename T>
class light_shared_ptr {
 public:
  light_shared_ptr() noexcept = default;
  light_shared_ptr(const light_shared_ptr& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) object_->increment_refcounter();
  }
  light_shared_ptr(light_shared_ptr&& other) noexcept : object_(other.object_) {
    other.object_ = nullptr;
  }
  light_shared_ptr& operator=(light_shared_ptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~light_shared_ptr() {
    if (object_ != nullptr) object_->decrement_refcounter();
  }

  // A new block holding T(args...), with count 1. For the classes derived
  // from ComplexObject the arguments are the entry table handle (one more
  // reference to the table) and the engine object, which is not checked.
  template <typename... Args>
  static light_shared_ptr make(Args&&... args) {
    light_shared_ptr handle;
    handle.object_ = new T(std::forward<Args>(args)...);
    handle.object_->refcounter_.store(1, std::memory_order_seq_cst);
    return handle;
  }

  // Both throw deze::Error on an empty handle.
  T* operator->() const {
    if (object_ == nullptr) {
      throw Error(0xef621abe,
                  "Error: Ptr::operator-> called with NULL pointer stored, error code: "
                  "0xef621abe.");
    }
    return object_;
  }
  T& operator*() const {
    if (object_ == nullptr) {
      throw Error(0xb3fe4d07,
                  "Error: Ptr::operator* called with NULL pointer stored, error code: "
                  "0xb3fe4d07.");
    }
    return *object_;
  }

  T* get() const noexcept { return object_; }
  bool empty() const noexcept { return object_ == nullptr; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept { light_shared_ptr().swap(*this); }
  void swap(light_shared_ptr& other) noexcept { std::swap(object_, other.object_); }

  friend bool operator==(const light_shared_ptr& a, const light_shared_ptr& b) noexcept {
    return a.object_ == b.object_;
  }
  friend bool operator!=(const light_shared_ptr& a, const light_shared_ptr& b) noexcept {
    return a.object_ != b.object_;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace deze
