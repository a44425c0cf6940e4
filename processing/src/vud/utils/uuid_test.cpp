#include "vud/utils/uuid.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace uuid_test {

const std::regex kVersion4Form(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(GenerateUUIDTest, HasVersion4TextForm) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = vud::utils::generateUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(std::regex_match(id, kVersion4Form)) << id;
  }
}

// Catches bytes left unfilled or a variant fixed to one value: every random
// digit position must change, and all four variant digits must turn up.
TEST(GenerateUUIDTest, RandomDigitsVary) {
  std::vector<std::set<char>> seen(36);
  for (int i = 0; i < 400; ++i) {
    const std::string id = vud::utils::generateUUID();
    for (size_t p = 0; p < id.size(); ++p) seen[p].insert(id[p]);
  }
  for (size_t p = 0; p < seen.size(); ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    if (p == 8 || p == 13 || p == 18 || p == 23) {
      EXPECT_EQ(seen[p], std::set<char>{'-'});
    } else if (p == 14) {
      EXPECT_EQ(seen[p], std::set<char>{'4'});
    } else if (p == 19) {
      EXPECT_EQ(seen[p], (std::set<char>{'8', '9', 'a', 'b'}));
    } else {
      EXPECT_GT(seen[p].size(), 1u);
    }
  }
}

TEST(GenerateUUIDTest, DistinctAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);

  // All threads start drawing together, to make the calls overlap.
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return started; });
      }
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(vud::utils::generateUUID());
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  for (auto& thread : threads) thread.join();

  std::set<std::string> distinct;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_TRUE(std::regex_match(id, kVersion4Form)) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads} * kPerThread);
}

}  // namespace uuid_test
