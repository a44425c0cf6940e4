// A door that test threads wait at until the test opens it, with a count of
// those waiting, so that a test hands work over without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace vud::testing {

class Gate {
 public:
  explicit Gate(std::chrono::seconds bound = std::chrono::seconds(30)) : bound_(bound) {}

  // Waits until the gate is open.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Fails the test when fewer than `count` have reached the gate in time.
  void waitForWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, bound_, [&] { return waiting_ >= count; }));
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace vud::testing
