// The process-wide switch behind the engine's model caches. While keeping
// is on, a cached object whose last user leaves stays in its cache for the
// next user; switching it off drops every unused object at once.
//
// What a cache does with it:
//  1. before taking its own lock, it calls registerCache (once is enough;
//     repeated calls with the same identity are ignored);
//  2. when an object's user count reaches zero it reads keepCacheEnabled()
//     and releases the object at once when that is false;
//  3. its prune operation, under its own lock, releases every object with a
//     user count of zero.
// Lock order: the registry lock, then a cache's lock. A cache never asks for
// the registry lock while holding its own, so a registration cannot deadlock
// with disableCacheKeep.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vud::utils {

class CacheKeepMechanics {
 public:
  CacheKeepMechanics() = delete;

  static void enableCacheKeep();
  // Clears the flag, then prunes every registered cache in registration
  // order under the registry lock. An exception of a prune operation ends
  // the call (the lock released, the flag false; later caches are pruned
  // by the next call).
  static void disableCacheKeep();
  static bool keepCacheEnabled() { return keep_cache_enabled.load(); }

  // Takes only the registry lock. Entries live until process exit.
  static void registerCache(void* identity, std::function<void()> prune);

  static std::atomic<bool> keep_cache_enabled;
  static std::vector<std::pair<void*, std::function<void()>>> registered_caches;
  static std::mutex registered_caches_mutex;
};

}  // namespace vud::utils
