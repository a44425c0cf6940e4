/*
 * Holds the keep flag and the list of prune operations; the mutex guards the list, while the
 * atomic flag can be read without it.
 */
#include "cnn/cache_keep_mechanics.h"

namespace vud::utils {

std::atomic<bool> CacheKeepMechanics::keep_cache_enabled{false};
std::vector<std::pair<void*, std::function<void()>>> CacheKeepMechanics::registered_caches;
std::mutex CacheKeepMechanics::registered_caches_mutex;

void CacheKeepMechanics::enableCacheKeep() { keep_cache_enabled.store(true); }

void CacheKeepMechanics::disableCacheKeep() {
  std::lock_guard<std::mutex> lock(registered_caches_mutex);
  // Cleared before pruning, so an object released after its cache was pruned sees false and goes
  // at once.
  keep_cache_enabled.store(false);
  for (const auto& entry : registered_caches) entry.second();
}

void CacheKeepMechanics::registerCache(void* identity, std::function<void()> prune) {
  std::lock_guard<std::mutex> lock(registered_caches_mutex);
  for (const auto& entry : registered_caches) {
    if (entry.first == identity) return;
  }
  registered_caches.emplace_back(identity, std::move(prune));
}

}  // namespace vud::utils
