// A process-wide cache of loaded objects and the handle that shares them.
// Each instantiation is one cache: handles made with matching keys share one
// object, loaded by the first of them and kept while any handle lives; with
// the engine's keep switch on it also stays after the last one goes.
//
// Locks: the keep switch's registry lock is taken and released before the
// cache's own; the load itself runs under the cache's lock, so one slow load
// holds up every other handle of the same instantiation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cnn/cache_keep_mechanics.h"
#include "vud/utils/rassert.h"

namespace vud::utils {

// Key must be copyable and comparable with ==; its == may throw to refuse a
// key that must not meet another one in the cache (the cache is then left
// unchanged).
template <typename T, typename Key, std::shared_ptr<T> (*Load)(const Key&)>
class CachedLoader {
 public:
  struct cache_node {
    Key params;
    int32_t users = 0;
    std::shared_ptr<T> object;
  };

  explicit CachedLoader(const Key& key) : _key(key) {
    CacheKeepMechanics::registerCache(static_cast<void*>(&cache), &CachedLoader::cache_prune);
    std::lock_guard<std::mutex> lock(cache_mutex);
    cache_node& node = get_cache_node(_key);
    if (!node.object) {
      RASSERT_NOEXPR(node.users == 0, 0xb256df58);
      // A failed load leaves no entry: the entry's key (a model key's
      // address among them) would otherwise refuse the retry with a mended
      // key for the rest of the process.
      try {
        node.object = Load(node.params);
        RASSERT_NOEXPR(node.object != nullptr, 0x5ed24527);
      } catch (...) {
        cache.erase(cache.begin() + (&node - cache.data()));
        throw;
      }
    } else {
      RASSERT_NOEXPR(node.users >= 0, 0xf3ad8535);
    }
    _object = node.object;
    ++node.users;
  }

  ~CachedLoader() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Only an entry without users is ever removed, and entries are matched
    // by their keys alone, so this finds the entry the handle was counted in.
    cache_node& node = get_cache_node(_key);
    _object.reset();
    --node.users;
    if (node.users <= 0 && !CacheKeepMechanics::keepCacheEnabled()) {
      node.object.reset();
      node.users = 0;
    }
  }

  CachedLoader(const CachedLoader&) = delete;
  CachedLoader& operator=(const CachedLoader&) = delete;

  // No lock: reads the handle's own share.
  T& get() const {
    RASSERT_NOEXPR(_object != nullptr, 0x2af73ec5);
    return *_object;
  }

  // The first entry matching the key, appended empty when none does. Only
  // with cache_mutex held; the reference is valid until the next append.
  static cache_node& get_cache_node(const Key& key) {
    for (cache_node& node : cache)
      if (node.params == key) return node;
    cache.push_back(cache_node{key, 0, nullptr});
    return cache.back();
  }

  // The user count of the entry matching the key, or -1 when none does;
  // for tests and diagnostics.
  static int32_t users(const Key& key) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (const cache_node& node : cache)
      if (node.params == key) return node.users;
    return -1;
  }

  // Drops the object of every entry without users.
  static void cache_prune() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (cache_node& node : cache) {
      RASSERT_NOEXPR(node.users >= 0, 0x140c41a8);
      if (node.users == 0) node.object.reset();
    }
  }

  // The entries in creation order; only a failed load removes one (its own).
  static std::vector<cache_node> cache;
  static std::mutex cache_mutex;

 private:
  Key _key;
  std::shared_ptr<T> _object;
};

template <typename T, typename Key, std::shared_ptr<T> (*Load)(const Key&)>
std::vector<typename CachedLoader<T, Key, Load>::cache_node> CachedLoader<T, Key, Load>::cache;
template <typename T, typename Key, std::shared_ptr<T> (*Load)(const Key&)>
std::mutex CachedLoader<T, Key, Load>::cache_mutex;

}  // namespace vud::utils
