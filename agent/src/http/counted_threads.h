// Detached threads that their owner waits for when it goes: each thread
// counts itself out last, through a count it shares with the owner, so that
// the count outlives the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace http_server {

struct ThreadCount {
  // Also guards what an owner keeps beside the count (a derived struct).
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;

  // Returns once no counted thread runs; `lock` holds `mutex`.
  void waitForNone(std::unique_lock<std::mutex>& lock) {
    ended.wait(lock, [this] { return running == 0; });
  }
};

// Runs `body` on a detached thread that the caller counted in already
// (under `count->mutex`, beside checks of its own); `countedOut`, when given,
// runs under the mutex as the thread counts itself out. When no thread can
// start, the count is taken back the same way and the error rethrown.
void runCounted(const std::shared_ptr<ThreadCount>& count, std::function<void()> body,
                std::function<void()> countedOut = {});

}  // namespace http_server
