/*
 * Drives writeFileAtomically against real files in a temporary folder, then looks at what is left
 * on disk: the content, the mode and the entries of the folder. Calls go through write(), which
 * leaves errorNumber and modifiedNanos at their defaults. Success is tried with both kinds of
 * temporary, failure once at the open of the temporary and once at the rename.
 */
#include "vud/utils/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vud/testing/temp_dir.h"

namespace atomic_file_test {

namespace fs = std::filesystem;
using vud::utils::writeFileAtomically;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write(const std::string& path, const std::string& bytes, std::string* error = nullptr,
           const std::string& temporary = {}) {
  return writeFileAtomically(path, bytes.data(), bytes.size(), error, temporary);
}

TEST(WriteFileAtomically, ReplacesTheContentAndLeavesOnlyTheFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "a named temporary" : "a fresh temporary");
    vud::testing::TempDir dir;
    const std::string path = dir.file("doc.bson");
    const std::string temporary = named ? path + ".part" : std::string();
    std::string error;
    ASSERT_TRUE(write(path, "first", &error, temporary)) << error;
    ASSERT_TRUE(write(path, "second, longer", &error, temporary)) << error;
    EXPECT_EQ(contentOf(path), "second, longer");
    // With size 0 the write loop does not run, yet the rename still puts an empty file over the
    // longer one.
    ASSERT_TRUE(write(path, "", &error, temporary)) << error;
    EXPECT_EQ(contentOf(path), "");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      ++entries;
      // A leftover temporary would show up here under its own, longer name.
      EXPECT_EQ(entry.path().filename(), "doc.bson");
    }
    EXPECT_EQ(entries, 1u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(WriteFileAtomically, AFailedWriteNamesThePathAndKeepsTheOldContent) {
  vud::testing::TempDir dir;
  const std::string path = dir.file("doc.bson");
  ASSERT_TRUE(write(path, "old"));

  // A temporary name that is a link is not followed: what it points to
  // stays as it was.
  const std::string target = dir.file("elsewhere");
  ASSERT_TRUE(write(target, "untouched"));
  const std::string link = dir.file("doc.bson.part");
  fs::create_symlink(target, link);
  std::string error;
  // The open fails on O_NOFOLLOW before `path` is touched, hence "cannot make". That return comes
  // before the unlink, so the link itself stays and is counted at the end.
  EXPECT_FALSE(write(path, "new", &error, link));
  EXPECT_EQ(error.rfind("cannot make " + link + ": ", 0), 0u) << error;
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_EQ(contentOf(target), "untouched");

  // A target that cannot be replaced: a folder stands under its name.
  const std::string folder = dir.file("folder");
  fs::create_directory(folder);
  error.clear();
  // Here the temporary is made and filled; only renaming a file over a folder fails, so the
  // message is "cannot write" and the temporary is unlinked.
  EXPECT_FALSE(write(folder, "new", &error));
  EXPECT_EQ(error.rfind("cannot write " + folder + ": ", 0), 0u) << error;
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 4u) << "doc.bson, elsewhere, the link, the folder: no temporary left";
}

}  // namespace atomic_file_test
