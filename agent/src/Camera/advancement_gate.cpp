#include "Camera/advancement_gate.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#include "Camera/camera_clock.h"

void AdvancementGate::close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
}

void AdvancementGate::open() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
  }
  condition.notify_all();
}

bool AdvancementGate::isClosed() const {
  std::lock_guard<std::mutex> lock(mutex);
  return closed;
}

void AdvancementGate::pass(const std::atomic<bool>* abort) {
  std::unique_lock<std::mutex> lock(mutex);
  ++waiters;
  condition.wait(lock, [&] { return !closed || (abort != nullptr && abort->load()); });
  --waiters;
}

int AdvancementGate::waiting() const {
  std::lock_guard<std::mutex> lock(mutex);
  return waiters;
}

void AdvancementGate::wake() {
  { std::lock_guard<std::mutex> lock(mutex); }
  condition.notify_all();
}

CameraClock CameraClock::real() {
  CameraClock clock;
  clock.steadyMicros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  clock.systemMicros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  clock.sleepMicros = [](int64_t micros) {
    // nanosleep resumed with the remainder when a signal interrupts it.
    timespec rest{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  };
  return clock;
}
