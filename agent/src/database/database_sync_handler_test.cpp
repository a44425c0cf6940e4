// The trash collector and the token mask of the database synchronisation
// node, on its implementation in a temporary workspace.
#include "database/database_sync_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "vud/testing/temp_dir.h"

namespace database_sync_handler_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class TrashRig {
 public:
  TrashRig() {
    impl = std::make_unique<DatabaseSyncHandlerImpl>(logger, paths, std::weak_ptr<Queue>(),
                                                     "db-1", Context());
    impl->running.store(true);
  }
  fs::path trash() const { return paths->trashDir; }
  std::vector<std::string> logged(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& line : capture.matching(part)) found.push_back(line.message);
    return found;
  }

  vud::testing::TempDir workspace;
  vud::testing::TempDir outside;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::unique_ptr<DatabaseSyncHandlerImpl> impl;
};

TEST(DatabaseSyncHandlerTrashTest, EmptiesFilesFirstAndTheEmptiedFolderOnALaterRun) {
  TrashRig rig;
  writeFile(rig.trash() / "database_1" / "a", "1");
  writeFile(rig.trash() / "database_1" / "deeper" / "b", "2");

  // Depth first: the files, then the folder that became empty.
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 2u);
  EXPECT_EQ(rig.logged("dropped 2 elements."),
            std::vector<std::string>{"*DatabaseSyncHandlerImpl* dropped 2 elements."});
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 1u);  // "deeper"
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 1u);  // "database_1"
  EXPECT_TRUE(fs::is_empty(rig.trash()));
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
}

TEST(DatabaseSyncHandlerTrashTest, RemovesLinksWithoutTouchingWhatTheyPointAt) {
  TrashRig rig;
  const fs::path kept = fs::path(rig.outside.path()) / "kept";
  writeFile(kept / "precious", "keep me");
  fs::create_directories(rig.trash());
  fs::create_directory_symlink(kept, rig.trash() / "to_folder");
  fs::create_symlink(kept / "precious", rig.trash() / "to_file");
  fs::create_symlink(rig.trash() / "gone", rig.trash() / "dangling");

  EXPECT_EQ(rig.impl->tryPurgeTrash(), 3u);
  EXPECT_TRUE(fs::is_empty(rig.trash()));
  std::ifstream in(kept / "precious");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(DatabaseSyncHandlerTrashTest, NoTrashFolderOrALinkInItsPlaceIsLeftAlone) {
  TrashRig rig;
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);

  // The trash itself a link: what it points at is not emptied.
  const fs::path elsewhere = fs::path(rig.outside.path()) / "elsewhere";
  writeFile(elsewhere / "file", "x");
  fs::create_directory_symlink(elsewhere, rig.trash());
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "file"));
  EXPECT_TRUE(rig.logged("dropped").empty());
}

TEST(DatabaseSyncHandlerTrashTest, StopsWalkingOnceTheNodeStops) {
  TrashRig rig;
  writeFile(rig.trash() / "a", "1");
  rig.impl->running.store(false);
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
  EXPECT_TRUE(fs::exists(rig.trash() / "a"));
}

}  // namespace database_sync_handler_test
