// The cache template over a type of the tests' own, whose load counts its
// calls and can be told to fail.
#include "util/cached_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace cached_loader_test {

struct Thing;
// `lock` stands for a model key: one name asked with another lock is
// refused, as the network cache refuses a path asked with another key.
struct ThingKey {
  std::string name;
  int flavour = 0;
  int lock = 0;
  bool operator==(const ThingKey& other) const {
    if (name == other.name && lock != other.lock) RERROR(0x5c0ffee5, "another lock");
    return name == other.name && flavour == other.flavour;
  }
};

int loads = 0;                  // guarded by the cache's mutex, as loads run under it
std::set<std::string> failing;  // names whose load throws
std::set<std::string> absent;   // names whose load returns nothing
std::atomic<int> destroyed{0};

std::shared_ptr<Thing> loadThing(const ThingKey& key);
using ThingLoader = vud::utils::CachedLoader<Thing, ThingKey, &loadThing>;

// A handle whose object is being destroyed asks it for its object.
const ThingLoader* probe = nullptr;
uint32_t probe_code = 0;

struct Thing {
  explicit Thing(std::string n) : name(std::move(n)) {}
  ~Thing() {
    ++destroyed;
    if (probe == nullptr) return;
    try {
      probe->get();
    } catch (const vud::utils::rassert::Error& e) {
      probe_code = e.code;
    }
    probe = nullptr;
  }
  std::string name;
};

std::shared_ptr<Thing> loadThing(const ThingKey& key) {
  ++loads;
  if (failing.count(key.name)) throw std::runtime_error("cannot load " + key.name);
  if (absent.count(key.name)) return nullptr;
  return std::make_shared<Thing>(key.name);
}

const ThingLoader::cache_node* entryOf(const ThingKey& key) {
  std::lock_guard<std::mutex> lock(ThingLoader::cache_mutex);
  for (const auto& node : ThingLoader::cache)
    if (node.params == key) return &node;
  return nullptr;
}

class CachedLoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    loads = 0;
    destroyed = 0;
    vud::utils::CacheKeepMechanics::disableCacheKeep();
  }
  void TearDown() override { vud::utils::CacheKeepMechanics::disableCacheKeep(); }
};

TEST_F(CachedLoaderTest, MatchingHandlesShareOneObjectWhileAnyLives) {
  auto a = std::make_unique<ThingLoader>(ThingKey{"share"});
  auto b = std::make_unique<ThingLoader>(ThingKey{"share"});
  ThingLoader other(ThingKey{"share", 1});
  EXPECT_EQ(&a->get(), &b->get());
  EXPECT_NE(&a->get(), &other.get());
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(entryOf({"share"})->users, 2);

  a.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(b->get().name, "share");
  b.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(entryOf({"share"})->users, 0);
  EXPECT_EQ(entryOf({"share"})->object, nullptr);

  ThingLoader again(ThingKey{"share"});
  EXPECT_EQ(loads, 3);
}

TEST_F(CachedLoaderTest, KeepingHoldsIdleObjectsUntilSwitchedOff) {
  vud::utils::CacheKeepMechanics::enableCacheKeep();
  const Thing* first;
  {
    ThingLoader a(ThingKey{"kept"});
    first = &a.get();
  }
  EXPECT_EQ(destroyed, 0);
  {
    ThingLoader b(ThingKey{"kept"});
    EXPECT_EQ(&b.get(), first);
    EXPECT_EQ(loads, 1);
    // Switching off frees only objects nobody uses.
    vud::utils::CacheKeepMechanics::disableCacheKeep();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);

  vud::utils::CacheKeepMechanics::enableCacheKeep();
  { ThingLoader c(ThingKey{"kept"}); }
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(destroyed, 1);
  vud::utils::CacheKeepMechanics::disableCacheKeep();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(entryOf({"kept"})->object, nullptr);
}

TEST_F(CachedLoaderTest, FailedLoadLeavesNoEntryAndIsRetried) {
  failing.insert("flaky");
  EXPECT_THROW(ThingLoader(ThingKey{"flaky"}), std::runtime_error);
  EXPECT_EQ(entryOf({"flaky"}), nullptr);

  failing.erase("flaky");
  ThingLoader now(ThingKey{"flaky"});
  EXPECT_EQ(now.get().name, "flaky");
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(entryOf({"flaky"})->users, 1);

  absent.insert("nothing");
  try {
    ThingLoader none(ThingKey{"nothing"});
    ADD_FAILURE();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x5ed24527u);
    EXPECT_EQ(e.message, "Assertion failed, error code: 0x5ed24527.");
  }
  EXPECT_EQ(entryOf({"nothing"}), nullptr);
}

TEST_F(CachedLoaderTest, ALoadThatFailedUnderOneLockIsRetriedUnderAnother) {
  // A model read with a wrong key, then with the mended one.
  failing.insert("keyed");
  EXPECT_THROW(ThingLoader(ThingKey{"keyed", 0, 1}), std::runtime_error);
  failing.erase("keyed");
  ThingLoader mended(ThingKey{"keyed", 0, 2});
  EXPECT_EQ(mended.get().name, "keyed");

  // A loaded entry still refuses another lock, and the refusal changes
  // nothing.
  try {
    ThingLoader other(ThingKey{"keyed", 0, 3});
    ADD_FAILURE();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x5c0ffee5u);
  }
  EXPECT_EQ(entryOf({"keyed", 0, 2})->users, 1);
  EXPECT_EQ(loads, 2);
}

TEST_F(CachedLoaderTest, HandleWithoutObjectRefusesGet) {
  // The object goes while its last handle is being destroyed; the handle
  // has given up its share by then.
  auto handle = std::make_unique<ThingLoader>(ThingKey{"probe"});
  probe = handle.get();
  handle.reset();
  EXPECT_EQ(probe_code, 0x2af73ec5u);
}

}  // namespace cached_loader_test
