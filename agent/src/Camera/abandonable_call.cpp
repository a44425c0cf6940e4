#include "Camera/abandonable_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace camera_abandonable {

namespace {

std::atomic<int> running_left_behind{0};

struct Shared {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
};

}  // namespace

int leftBehind() { return running_left_behind.load(); }

Outcome runAbandonable(std::function<void()> call, std::chrono::milliseconds limit,
                       const std::atomic<bool>* interrupted) {
  if (interrupted != nullptr && interrupted->load()) return Outcome::Interrupted;
  if (running_left_behind.load() >= kMaxLeftBehind) return Outcome::Refused;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(call)] {
      try {
        work();
      } catch (...) {
        // Nobody may be waiting for it; the call reports through what it
        // captured.
      }
      std::lock_guard<std::mutex> guard(shared->mutex);
      shared->done = true;
      if (shared->abandoned) running_left_behind.fetch_sub(1);
      shared->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Outcome::Refused;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> guard(shared->mutex);
  Outcome outcome = Outcome::Finished;
  while (!shared->done) {
    if (interrupted != nullptr && interrupted->load()) {
      outcome = Outcome::Interrupted;
      break;
    }
    auto until = std::chrono::steady_clock::now() + kInterruptPoll;
    if (limit.count() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome = Outcome::TimedOut;
        break;
      }
      if (deadline < until) until = deadline;
    }
    shared->done_signal.wait_until(guard, until);
  }
  if (shared->done) return Outcome::Finished;
  shared->abandoned = true;
  running_left_behind.fetch_add(1);
  return outcome;
}

}  // namespace camera_abandonable
