// The model caches under load: threads that make and drop handles at random
// while others turn the keep switch on and off.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "cnn/cache_keep_mechanics.h"

namespace engine_testing {

// `workers` threads each hold up to `most` handles, making one with
// `make` (given the thread's random source) or dropping one at random, while
// `togglers` threads flip the keep switch, for `duration`; then the switch is
// off. Returns how many handles were made. A run that has not ended two
// minutes later is a deadlock: the binary aborts, so the suite cannot hang.
inline int churnUnderKeepSwitch(int workers, size_t most, int togglers,
                                std::chrono::seconds duration,
                                const std::function<std::shared_ptr<void>(std::mt19937&)>& make) {
  using vud::utils::CacheKeepMechanics;
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  auto body = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        std::vector<std::shared_ptr<void>> held;
        while (!stop) {
          if (held.size() < most && random() % 2 == 0) {
            held.push_back(make(random));
            ++made;
          } else if (!held.empty()) {
            held.erase(held.begin() + static_cast<long>(random() % held.size()));
          }
        }
      });
    for (int t = 0; t < togglers; ++t)
      threads.emplace_back([&] {
        while (!stop) {
          CacheKeepMechanics::enableCacheKeep();
          std::this_thread::yield();
          CacheKeepMechanics::disableCacheKeep();
        }
      });
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : threads) thread.join();
  });
  if (body.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
  CacheKeepMechanics::disableCacheKeep();
  return made;
}

}  // namespace engine_testing
