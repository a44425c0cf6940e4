#include "database/batched_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vud/testing/temp_dir.h"

namespace batched_writes_test {

using vud_db_utils::BatchedWrites;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

size_t entriesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.exists() ? 1 : 0;
  return n;
}

// In a batch a new file is in place at once and waits for the commit; one
// already there is replaced whole, or left alone when it holds the bytes.
TEST(BatchedWritesTest, ABatchsNewFilesWaitForItsCommit) {
  vud::testing::TempDir dir;
  const std::string folder = dir.path();
  BatchedWrites writes(folder);
  std::string error;

  ASSERT_TRUE(writes.write(folder + "/outside", "a", &error)) << error;
  EXPECT_FALSE(writes.waiting()) << "outside a batch every write is synced at once";

  writes.open();
  ASSERT_TRUE(writes.write(folder + "/new", "fresh", &error)) << error;
  EXPECT_EQ(readFile(folder + "/new"), "fresh");
  EXPECT_TRUE(writes.waiting());
  const ino_t outside = inodeOf(folder + "/outside");
  ASSERT_TRUE(writes.write(folder + "/outside", "a", &error)) << error;
  EXPECT_EQ(inodeOf(folder + "/outside"), outside) << "the same bytes are not written again";
  ASSERT_TRUE(writes.write(folder + "/outside", "b", &error)) << error;
  EXPECT_NE(inodeOf(folder + "/outside"), outside);
  EXPECT_EQ(readFile(folder + "/outside"), "b");
  // Another thread's writes do not wait for this batch.
  std::thread([&] { EXPECT_FALSE(writes.deferred()); }).join();
  writes.close();
  EXPECT_FALSE(writes.deferred());
  EXPECT_TRUE(writes.waiting()) << "closing commits nothing";

  ASSERT_TRUE(writes.commit(&error)) << error;
  EXPECT_FALSE(writes.waiting());
  EXPECT_EQ(entriesIn(folder), 2u) << "no temporary left";
}

TEST(BatchedWritesTest, FailuresLeaveNothingAndNameThePath) {
  vud::testing::TempDir dir;
  const std::string folder = dir.path();
  BatchedWrites writes(folder);
  writes.open();
  std::string error;
  EXPECT_FALSE(writes.write(folder + "/gone/file", "x", &error));
  EXPECT_NE(error.find(folder + "/gone/file"), std::string::npos) << error;
  fs::create_directory(folder + "/taken");
  EXPECT_FALSE(writes.write(folder + "/taken", "x", &error)) << "a folder in the file's place";
  EXPECT_EQ(entriesIn(folder), 1u);

  // A folder removed after the batch: the commit syncs the file system
  // through its parent.
  BatchedWrites removed(folder + "/taken");
  ASSERT_TRUE(removed.write(folder + "/taken/f", "x", &error));
  removed.open();
  ASSERT_TRUE(removed.write(folder + "/taken/g", "y", &error)) << error;
  fs::remove_all(folder + "/taken");
  EXPECT_TRUE(removed.commit(&error)) << error;
}

}  // namespace batched_writes_test
