// Drives the detection-based tracker's worker from a test: a tick clock the
// test moves itself, and a gate on the worker's steps that counts them and
// can hold a search until the test releases it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "detector/detection_based_tracker.h"

namespace engine_testing {

// Thread-safe. Ticks are milliseconds; the clock starts above zero, where
// the worker counts a hand-over as made.
class HeldClock {
 public:
  cv2::DetectionBasedTracker::Clock clock() {
    return {[this] { return ticks_.load(); }, [] { return 1000.0; }};
  }
  void advanceMs(int64_t ms) { ticks_ += ms; }

 private:
  std::atomic<int64_t> ticks_{1000};
};

class WorkerGate {
 public:
  using Step = cv2::DetectionBasedTracker::WorkerStep;

  // The worker's hook; the gate must outlive the tracker.
  std::function<void(Step)> hook() {
    return [this](Step step) { onStep(step); };
  }
  cv2::DetectionBasedTracker::Seams seams(HeldClock& clock) { return {clock.clock(), hook()}; }

  // While held, a finished search waits before its result is kept.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Wait until `count` searches have finished (Detected) or been kept
  // (Stored); false when that does not happen within a minute.
  bool waitDetected(int count) { return waitFor(detected_, count); }
  bool waitStored(int count) { return waitFor(stored_, count); }
  int stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }

 private:
  void onStep(Step step) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++(step == Step::Detected ? detected_ : stored_);
    changed_.notify_all();
    if (step == Step::Detected) changed_.wait(lock, [this] { return !held_; });
  }
  bool waitFor(const int& counter, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return counter >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int detected_ = 0;
  int stored_ = 0;
};

}  // namespace engine_testing
