// The keep switch with a small counting cache of the tests' own that follows
// the caches' contract: register before locking itself, read the flag when
// a user count reaches zero, prune unused objects under its own lock.
#include "cnn/cache_keep_mechanics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using vud::utils::CacheKeepMechanics;

struct Model {
  int key;
};

// Registered caches live until exit, so their state is shared with the
// registry's prune operation.
class CountingCache {
 public:
  struct State {
    std::mutex mutex;
    std::map<int, std::pair<std::shared_ptr<Model>, int>> entries;  // object, users
    int loads = 0;
    int prunes = 0;
    std::function<void()> before_prune;
  };

  CountingCache() : _state(std::make_shared<State>()) {}

  std::shared_ptr<Model> acquire(int key) {
    std::shared_ptr<State> state = _state;
    CacheKeepMechanics::registerCache(state.get(), [state] { prune(*state); });
    std::lock_guard<std::mutex> lock(state->mutex);
    auto& entry = state->entries[key];
    if (!entry.first) {
      entry.first = std::make_shared<Model>(Model{key});
      ++state->loads;
    }
    ++entry.second;
    return entry.first;
  }

  void release(int key) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    auto it = _state->entries.find(key);
    if (--it->second.second == 0 && !CacheKeepMechanics::keepCacheEnabled()) {
      _state->entries.erase(it);
    }
  }

  template <class F>
  auto locked(F f) const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return f(*_state);
  }

  int loads() const { return locked([](State& s) { return s.loads; }); }
  int prunes() const { return locked([](State& s) { return s.prunes; }); }
  size_t held() const { return locked([](State& s) { return s.entries.size(); }); }
  State& state() { return *_state; }

 private:
  static void prune(State& state) {
    if (state.before_prune) state.before_prune();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.prunes;
    for (auto it = state.entries.begin(); it != state.entries.end();) {
      if (it->second.second < 0) throw std::logic_error("negative user count");
      it = it->second.second == 0 ? state.entries.erase(it) : std::next(it);
    }
  }
  std::shared_ptr<State> _state;
};

TEST(CacheKeepTest, WithoutKeepingANetworkIsLoadedAgain) {
  CacheKeepMechanics::disableCacheKeep();
  CountingCache cache;
  cache.acquire(1);
  cache.release(1);
  EXPECT_EQ(cache.held(), 0u);
  cache.acquire(1);
  EXPECT_EQ(cache.loads(), 2);
  cache.release(1);
}

TEST(CacheKeepTest, KeepingThenDisabling) {
  CountingCache cache;
  CacheKeepMechanics::enableCacheKeep();
  CacheKeepMechanics::enableCacheKeep();
  EXPECT_TRUE(CacheKeepMechanics::keepCacheEnabled());
  const auto first = cache.acquire(1);
  cache.release(1);
  const auto second = cache.acquire(1);
  EXPECT_EQ(second, first);
  EXPECT_EQ(cache.loads(), 1);
  cache.release(1);

  // Key 2 stays in use through the pruning and goes with its last user.
  cache.acquire(2);
  const int prunes = cache.prunes();
  CacheKeepMechanics::disableCacheKeep();
  EXPECT_FALSE(CacheKeepMechanics::keepCacheEnabled());
  EXPECT_EQ(cache.prunes(), prunes + 1);
  EXPECT_EQ(cache.held(), 1u);
  cache.release(2);
  EXPECT_EQ(cache.held(), 0u);
  cache.acquire(1);
  EXPECT_EQ(cache.loads(), 3);
  cache.release(1);

  CacheKeepMechanics::disableCacheKeep();
  EXPECT_EQ(cache.prunes(), prunes + 2);
}

TEST(CacheKeepTest, DisablingWithNoCacheOnlyClearsTheFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the registry of this one already has caches.
  EXPECT_EXIT(
      {
        const bool empty = CacheKeepMechanics::registered_caches.empty();
        CacheKeepMechanics::enableCacheKeep();
        CacheKeepMechanics::disableCacheKeep();
        const bool ok = empty && !CacheKeepMechanics::keepCacheEnabled() &&
                        CacheKeepMechanics::registered_caches.empty();
        std::cerr << (ok ? "child ok" : "child failed") << std::endl;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "child ok");
}

TEST(CacheKeepTest, ThrowingPruneLeavesTheFlagFalseAndTheLockFree) {
  CountingCache failing;
  failing.acquire(1);
  failing.release(1);
  bool thrown_once = false;
  failing.state().before_prune = [&thrown_once] {
    if (!thrown_once) {
      thrown_once = true;
      throw std::runtime_error("prune failed");
    }
  };
  CacheKeepMechanics::enableCacheKeep();
  EXPECT_THROW(CacheKeepMechanics::disableCacheKeep(), std::runtime_error);
  EXPECT_FALSE(CacheKeepMechanics::keepCacheEnabled());
  // The registry lock is free again: a new cache registers, and the next
  // disable prunes both.
  CountingCache later;
  later.acquire(1);
  CacheKeepMechanics::disableCacheKeep();
  EXPECT_EQ(failing.prunes(), 1);
  EXPECT_EQ(later.prunes(), 1);
  failing.state().before_prune = nullptr;
}

// New caches register and lock themselves while keeping is switched on and
// off; with one lock order nothing can block, and every cache gets pruned.
TEST(CacheKeepTest, RegistrationsRacingWithSwitchingDoNotDeadlock) {
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(done_mutex);
    if (!done_changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      std::cerr << "cache keep stress: deadlock" << std::endl;
      std::abort();
    }
  });

  std::atomic<bool> stop{false};
  std::vector<std::vector<std::unique_ptr<CountingCache>>> made(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load() && made[t].size() < 2000) {
        made[t].push_back(std::make_unique<CountingCache>());
        CountingCache& cache = *made[t].back();
        cache.acquire(t);
        cache.release(t);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        CacheKeepMechanics::enableCacheKeep();
        CacheKeepMechanics::disableCacheKeep();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the stress's length, not an ordering
  stop = true;
  for (auto& thread : threads) thread.join();
  CacheKeepMechanics::disableCacheKeep();
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
  }
  done_changed.notify_one();
  watchdog.join();

  size_t caches = 0;
  for (const auto& list : made) {
    for (const auto& cache : list) {
      ++caches;
      EXPECT_GE(cache->prunes(), 1);
      EXPECT_EQ(cache->held(), 0u);
    }
  }
  EXPECT_GT(caches, 0u);
}

}  // namespace
