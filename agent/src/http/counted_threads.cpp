#include "http/counted_threads.h"

#include <thread>
#include <utility>

namespace http_server {

void runCounted(const std::shared_ptr<ThreadCount>& count, std::function<void()> body,
                std::function<void()> countedOut) {
  const auto countOut = [count, countedOut = std::move(countedOut)] {
    {
      std::lock_guard<std::mutex> lock(count->mutex);
      if (countedOut) countedOut();
      --count->running;
    }
    count->ended.notify_all();
  };
  try {
    std::thread([body = std::move(body), countOut]() mutable {
      body();
      // What the body holds goes before its owner may.
      body = nullptr;
      countOut();
    }).detach();
  } catch (...) {
    countOut();
    throw;
  }
}

}  // namespace http_server
