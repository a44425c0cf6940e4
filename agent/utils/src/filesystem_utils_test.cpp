/*
 * Checks the workspace lock, the rights check and the replacing of files against real folders made
 * fresh for each fixture test. The test process never takes the lock itself: each call that locks
 * runs in a forked child, because a refusal ends the calling process and a lock lasts until its
 * holder ends. What a child did comes back as its exit code and its captured standard error, where
 * code 42 means the body returned and 0 means the lock was refused. The replacement tests run in
 * the test process and compare snapshots of a whole tree, so that a leftover temporary or folder
 * shows as well as wrong content.
 */
#include "filesystem_utils.h"

#include "configuration_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace filesystem_utils_test {

namespace fs = boost::filesystem;

// The result is valid only after the child has been waited for; the defaults stay when no pipe
// could be made, and match neither a refusal (0) nor a normal return (42).
struct ChildResult {
  bool exited = false;  // else killed by a signal
  int code = -1;        // exit code or signal number
  std::string err;      // what the child wrote to standard error
};

// Runs `body` in a forked child with its standard error captured. A body
// that returns ends the child with code 42.
ChildResult runInChild(const std::function<void()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  // Buffered output must go out before the fork, or the child inherits a copy of it and writes it
  // a second time at its own flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // From here the child's standard error is the pipe, so both original descriptors can be
    // closed; descriptor 2 alone keeps the writing end open.
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    body();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test process, and
    // keeps the child from going on with the remaining tests. A body that ends the process itself,
    // as a refused lock does, never gets here, which is how callers tell the two apart.
    _exit(42);
  }
  // The parent must drop its own writing end: read reports end of file only when no writer is
  // left, so the loop below would otherwise never finish.
  close(pipeFds[1]);
  ChildResult result;
  char buffer[512];
  // The pipe is drained before waitpid, since a child that fills it blocks until someone reads;
  // waiting first could leave both processes stuck. The loop ends on 0, end of file, or on an
  // error.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  // The status is decoded by how the child ended: an exit with 42 gives 42, a death by SIGABRT
  // gives that signal's number with exited false. A test therefore checks both fields.
  result.code = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

// A second process that holds the workspace lock until release() or the
// end of the object.
class LockHolder {
 public:
  // Returns only once the child has the lock or has failed to get it, so a test can start its
  // second process without sleeping. Two pipes do the handshake: `ready` carries one byte from the
  // child when it holds the lock, `done` tells the child to end.
  explicit LockHolder(const fs::path& workspace) {
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child has to close its copy of done[1]; with that end still open in itself, its read
      // below would never see the end of file.
      close(ready[0]);
      close(done[1]);
      // A refusal exits the child here, before the byte is sent, and the parent then reads end of
      // file instead of 'y'.
      utils::filesystem::lockAgentWorkspace(workspace);
      const char yes = 'y';
      if (write(ready[1], &yes, 1) != 1) _exit(3);
      char any;
      if (read(done[0], &any, 1) < 0) _exit(4);  // end of file when released
      _exit(0);
    }
    // Closed before the read so that a child that dies without answering gives end of file, and
    // `holding` stays false, rather than a wait without end.
    close(ready[1]);
    close(done[0]);
    char flag = 0;
    holding = read(ready[0], &flag, 1) == 1 && flag == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }

  // Closing the last writing end of `done` wakes the child, which exits and so gives up the lock;
  // waitpid makes sure this has happened before returning. Children forked meanwhile inherit a
  // copy of that end, so they must have ended first, as those of runInChild have. A second call,
  // such as the destructor's after an explicit release, finds pid at -1 and does nothing.
  void release() {
    if (pid <= 0) return;
    close(done[1]);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Tests assert this before relying on the lock; false means that the pipes, the fork or the lock
  // itself failed.
  bool holding = false;

 private:
  int ready[2] = {-1, -1};
  int done[2] = {-1, -1};
  pid_t pid = -1;
};

// Gives each test its own folder `dir` with an empty workspace `ws` inside. Things that must lie
// outside the workspace, such as link targets, go directly into `dir`.
class FilesystemUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hexadecimal digit, so test processes running side by side do not
    // share a folder.
    dir = fs::temp_directory_path() / fs::unique_path("fsutils-%%%%-%%%%-%%%%");
    ws = dir / "ws";
    fs::create_directories(ws);
  }
  void TearDown() override {
    // Only the bits of `dir` itself are restored here; a test that takes write permission from a
    // folder further down gives it back itself, as its entries could not be removed otherwise.
    fs::permissions(dir, fs::owner_all);
    fs::remove_all(dir);
  }

  static void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file.string(), std::ios::binary) << text;
  }
  static std::string readFile(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Relative path -> contents ("<dir>" for directories) of a whole tree.
  static std::map<std::string, std::string> treeOf(const fs::path& root) {
    // The iterator lists a link to a folder but does not descend into it.
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      const std::string relative = fs::relative(it->path(), root).string();
      tree[relative] = fs::is_directory(it->path()) ? "<dir>" : readFile(it->path());
    }
    return tree;
  }
  // The exact text of a refusal, with the workspace named as the caller gave it.
  static std::string refusal(const fs::path& workspace) {
    return "Only one instance of TALO Agent can be run in a single workspace\n\t" +
           workspace.string() +
           "\nOr TALO Agent has insufficient rights to change or create files in workspace.\n";
  }

  fs::path dir;
  fs::path ws;
};

// Writes below the locked workspace go ahead only while its path leads to
// the folder locked. In a child: the lock is the process's own.
TEST_F(FilesystemUtilsTest, WritesBelowAWorkspaceNoLongerInPlaceAreRefused) {
  fs::create_directories(ws / "config");
  fs::create_directories(dir / "ws2");
  // The lock compares by the path it was given, and the temporary folder may itself lie behind a
  // link, so the cases are built from the same resolved text that is locked.
  const std::string root = utils::filesystem::resolveWorkspace(ws.string());
  const ChildResult child = runInChild([&] {
    utils::filesystem::lockAgentWorkspace(root);
    struct Case {
      std::string path;
      bool refused;
      const char* why;
    };
    const std::vector<Case> inPlace = {
        {root + "/config/log_params.json", false, "below the workspace"},
        {root, false, "the workspace itself"},
        {(dir / "ws2/config/x.json").string(), false, "beside it: not the agent's"},
    };
    // The workspace moved away and an empty folder in its place, as a
    // detached disk leaves its mount point.
    const std::vector<Case> moved = {
        {root + "/config/log_params.json", true, "below the workspace"},
        {root + "2/config/x.json", false, "a name that only starts alike"},
        {(dir / "elsewhere.json").string(), false, "outside it"},
    };
    // Mismatches are written to standard error instead of being reported by EXPECT, because a
    // failure recorded in the child would be lost with it. The parent then requires that text to
    // be empty.
    auto check = [](const std::vector<Case>& cases) {
      for (const Case& c : cases) {
        try {
          utils::filesystem::requireLockedWorkspace(c.path);
          if (c.refused) std::cerr << "not refused: " << c.why << "\n";
        } catch (const std::system_error& e) {
          // An exception counts as right only when a refusal was expected and both the code and
          // the message are those of a displaced workspace; another error, such as a missing
          // folder, is reported.
          if (!c.refused || e.code().value() != ENODEV ||
              std::string(e.what()).find("is no longer the folder this agent locked") ==
                  std::string::npos) {
            std::cerr << c.why << ": " << e.what() << "\n";
          }
        }
      }
    };
    check(inPlace);
    // The locked folder is moved, not deleted, so it keeps its inode and the folder made next at
    // the same path is certain to have a different one.
    fs::rename(root, root + ".away");
    fs::create_directories(root);
    check(moved);
    try {
      // This call makes missing folders, so without the refusal it would create "config" in the
      // empty folder and succeed. The check for emptiness afterwards shows that not even the
      // folder was made.
      utils::filesystem::replaceFilesTogether({{root + "/config/log_params.json", "{}"}});
      std::cerr << "written beneath\n";
    } catch (const std::system_error&) {
    }
    if (!fs::is_empty(root)) std::cerr << "the folder in its place was written\n";
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 42);
  EXPECT_EQ(child.err, "");
}

TEST_F(FilesystemUtilsTest, ALinkedWorkspaceResolvesToItsTarget) {
  fs::create_symlink(ws, dir / "current");
  const std::string resolved = utils::filesystem::resolveWorkspace((dir / "current").string());
  // The expected value is canonical too, since the path of the temporary folder may contain links
  // of its own.
  EXPECT_EQ(resolved, fs::canonical(ws).string());
  EXPECT_EQ(utils::filesystem::resolveWorkspace(""), "") << "the current folder stays as given";
  EXPECT_EQ(utils::filesystem::resolveWorkspace((dir / "missing").string()),
            (dir / "missing").string())
      << "a missing one is refused by the lock, naming it as given";
}

TEST_F(FilesystemUtilsTest, SecondProcessIsRefused) {
  // The holder has to be another process, because asking again within the holding process returns
  // at once.
  LockHolder first(ws);
  ASSERT_TRUE(first.holding);
  const fs::path lockFile = ws / ".D0UZ.mutex";
  EXPECT_TRUE(fs::is_regular_file(lockFile));
  EXPECT_EQ(fs::file_size(lockFile), 0u);

  const ChildResult second = runInChild([&] { utils::filesystem::lockAgentWorkspace(ws); });
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.code, 0);
  // A sanitizer's leak report of the child may follow the refusal.
  EXPECT_THAT(second.err, ::testing::StartsWith(refusal(ws)));

  // Once the first agent has gone, the workspace can be taken again.
  first.release();
  // The same call now returns and gives 42, although the lock file is still there: what refuses a
  // start is the lock held on the file, not its existence.
  const ChildResult third = runInChild([&] { utils::filesystem::lockAgentWorkspace(ws); });
  EXPECT_TRUE(third.exited);
  EXPECT_EQ(third.code, 42) << third.err;
  EXPECT_EQ(third.err, "");
  EXPECT_TRUE(fs::exists(lockFile)) << "the lock file is never removed";
  EXPECT_EQ(fs::file_size(lockFile), 0u);
}

TEST_F(FilesystemUtilsTest, LockingTwiceInOneProcessReturns) {
  const ChildResult child = runInChild([&] {
    utils::filesystem::lockAgentWorkspace(ws);
    utils::filesystem::lockAgentWorkspace(ws);
  });
  // 42 shows that the second call returned; a refusal would have ended the child with 0.
  EXPECT_EQ(child.code, 42) << child.err;
  EXPECT_TRUE(child.exited);
}

TEST_F(FilesystemUtilsTest, UnusableWorkspaceIsRefused) {
  struct Case {
    fs::path workspace;
    const char* why;
  };
  writeFile(dir / "plain-file", "x");
  const Case kCases[] = {
      {dir / "missing", "workspace does not exist"},
      {dir / "plain-file", "workspace is a file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const ChildResult child =
        runInChild([&] { utils::filesystem::lockAgentWorkspace(c.workspace); });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 0);
    EXPECT_THAT(child.err, ::testing::StartsWith(refusal(c.workspace)));
  }
  // The refusal must not create the workspace it was asked for.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Each case builds a small tree, narrows its modes and expects either silence or exactly one line
// naming the offender. The check goes by the permission bits, so the outcome is the same when the
// tests run as root.
TEST_F(FilesystemUtilsTest, RightsCheck) {
  struct Entry {
    std::string path;  // relative; a trailing "/" makes a directory
    fs::perms mode;
  };
  struct Case {
    std::vector<Entry> entries;
    std::string offender;  // empty when the check passes
    const char* why;
  };
  const auto rw = fs::owner_read | fs::owner_write;
  const auto rwx = fs::owner_all;
  // Parents stand before their contents in each list; creating the entries, and setting and
  // restoring their modes, all rely on that order.
  const Case kCases[] = {
      {{{"config/", rwx}, {"config/a.json", rw | fs::group_read}}, "", "owner can read and write"},
      {{{"config/", rwx}, {"config/a.json", fs::owner_read | fs::group_read | fs::others_read}},
       "config/a.json",
       "read-only file"},
      {{{"x", fs::owner_write}}, "x", "write-only file"},
      {{{"locked/", fs::owner_read | fs::owner_exe}}, "locked", "read-only directory itself"},
      {{{"database_backup/", rwx}, {"database_backup/t.bin", fs::no_perms}},
       "",
       "contents of a database folder are not examined"},
      {{{"mydatabase/", fs::owner_read | fs::owner_exe}}, "mydatabase", "its own bits still count"},
      {{{"Database/", rwx}, {"Database/t.bin", fs::no_perms}},
       "Database/t.bin",
       "the name test is case-sensitive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const fs::path root = dir / "rights";
    fs::create_directory(root);
    for (const auto& e : c.entries) {
      if (e.path.back() == '/')
        fs::create_directory(root / e.path);
      else
        writeFile(root / e.path, "data");
    }
    // Modes last, innermost first, so that making the tree is not refused.
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it)
      fs::permissions(root / it->path, it->mode);

    testing::internal::CaptureStderr();
    const bool ok = utils::filesystem::checkWorkspaceReadWriteRights(root);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.offender.empty());
    // The whole output is compared, so a second message would fail too. For the read-only file it
    // is the path of config/a.json below the root, followed by " permission denied".
    EXPECT_EQ(err, c.offender.empty() ? "" : (root / c.offender).string() + " permission denied\n");
    // Full rights come back outermost first, so that each folder can be entered before its
    // contents are touched and the tree can be removed for the next case.
    for (const auto& e : c.entries) fs::permissions(root / e.path, rwx);
    fs::remove_all(root);
  }
}

TEST_F(FilesystemUtilsTest, RightsCheckDoesNotFollowDirectoryLinks) {
  fs::create_directory(dir / "outside");
  writeFile(dir / "outside" / "ro.txt", "x");
  // This file would offend if the walk went through the link, so the first expectation holds only
  // when the linked folder is not entered.
  fs::permissions(dir / "outside" / "ro.txt", fs::owner_read);
  fs::create_directory_symlink(dir / "outside", ws / "link");
  EXPECT_TRUE(utils::filesystem::checkWorkspaceReadWriteRights(ws));
  // Now the linked folder itself lacks the owner's write bit. The link is still not entered, but
  // it is judged by its target's bits, and the check fails.
  fs::permissions(dir / "outside", fs::owner_read | fs::owner_exe);
  EXPECT_FALSE(utils::filesystem::checkWorkspaceReadWriteRights(ws))
      << "the link's own status follows it";
  fs::permissions(dir / "outside", fs::owner_all);
}

// All cases use the same kind of broken link; only its place differs, and with it whether the
// entries in use make it an offence.
TEST_F(FilesystemUtilsTest, RightsCheckPassesOverLinksToNothingTheAgentDoesNotOpen) {
  struct Case {
    const char* link;
    bool ok;
    const char* why;
  };
  const Case kCases[] = {
      {"old_clip.mp4", true, "a stray link: named and passed over"},
      {"config/extra.json", true, "a stray link inside a folder the agent opens"},
      {"config/log_params.json", false, "a file the agent reads"},
      {"modules_settings", false, "a folder the agent reads"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const fs::path root = dir / "links";
    // "config" is a real folder in each case so that links can be put inside it, while
    // "modules_settings" is left out so that the link can take its place.
    fs::create_directories(root / "config");
    fs::create_symlink(dir / "nowhere", root / c.link);
    testing::internal::CaptureStderr();
    const bool ok = utils::filesystem::checkWorkspaceReadWriteRights(
        root, utils::filesystem::workspaceEntriesInUse(root.string()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    // The start of the message is shared, and the ending tells whether the link was passed over or
    // made the check fail. A link that is passed over must still be named.
    const std::string named =
        (root / c.link).string() + " is a link to the missing '" + (dir / "nowhere").string() + "'";
    EXPECT_EQ(err, named + (c.ok ? ", passed over\n" : ", which the agent needs\n"));
    fs::remove_all(root);
  }
}

// Ties the list to ConfigurationPath: renaming one of these entries there without the list
// following makes this fail. Only presence is tested, so further entries in the list are accepted.
TEST_F(FilesystemUtilsTest, TheEntriesInUseAreThoseTheWorkspaceNames) {
  const ConfigurationPath paths(ws.string());
  const std::vector<std::string> used = utils::filesystem::workspaceEntriesInUse(ws.string());
  for (const std::string& name :
       {paths.configDir, paths.databaseDir, paths.storageDir, paths.logDir, paths.tasksDir,
        paths.defaultConfigDir, paths.modelzooDir, paths.trashDir, paths.uadTemplatesDir,
        paths.modulesSettingsDir, paths.runParamsFile, paths.logParamsFile,
        paths.templatesHistoryConfigFile, paths.drawingParamsFile, paths.extBinsConfigFile}) {
    EXPECT_NE(std::find(used.begin(), used.end(), name), used.end()) << name;
  }
}

TEST_F(FilesystemUtilsTest, RightsCheckOfMissingWorkspaceThrows) {
  try {
    utils::filesystem::checkWorkspaceReadWriteRights(dir / "missing");
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    // Both the reason and the path are checked, so an error raised for some other entry does not
    // pass.
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), dir / "missing");
  }
}

// --- Replacing several files together ----------------------------------------------

TEST_F(FilesystemUtilsTest, ATreeReplacedTogetherMergesIntoTheDestinationAndUndoes) {
  // The two trees overlap in part: a.json exists in both, VUD exists in both with different files,
  // and VUD/deep only in the source. That covers a replaced file, a new file in an old folder and
  // a new file in a new folder.
  const fs::path src = dir / "config.default", dst = dir / "config";
  fs::create_directories(src / "VUD" / "deep");
  writeFile(src / "a.json", "new a");
  writeFile(src / "VUD" / "b.json", "new b");
  writeFile(src / "VUD" / "deep" / "c.json", "c");
  // What a hard stop left in the source is no file of it.
  writeFile(src / ".a.json.partial-1-2-3", "cut");
  fs::create_directories(dst / "VUD");
  writeFile(dst / "a.json", "old a that is longer");
  writeFile(dst / "extra.json", "extra");
  writeFile(dst / "VUD" / "own.json", "own");
  const auto before = treeOf(dst);

  utils::filesystem::ReplacedFiles replaced =
      utils::filesystem::replaceFilesTogether(utils::filesystem::treeContents(src, dst));
  // A merge, not a mirror: extra.json and VUD/own.json have no counterpart in the source and stay.
  const std::map<std::string, std::string> expected = {
      {"a.json", "new a"},      {"extra.json", "extra"}, {"VUD", "<dir>"},
      {"VUD/b.json", "new b"},  {"VUD/own.json", "own"}, {"VUD/deep", "<dir>"},
      {"VUD/deep/c.json", "c"},
  };
  EXPECT_EQ(treeOf(dst), expected);
  // Undoing gives a.json its longer old text, removes VUD/b.json and VUD/deep/c.json, then
  // VUD/deep, which was made for the call. VUD stays, as it was there before.
  EXPECT_EQ(replaced.undo(), "");
  EXPECT_EQ(treeOf(dst), before) << "new files and the folders made for them go again";
}

// Whatever step fails, at whichever file, every file is as it was and no
// temporary or new folder stays.
TEST_F(FilesystemUtilsTest, AFailureAtAnyFileLeavesEveryFileAsItWas) {
  writeFile(ws / "a.json", "old a");
  writeFile(ws / "in-the-way", "a file where a folder is wanted");
  // A rename cannot put a file over a folder, so folder.json fails only at the replacing step,
  // after its temporary has been written beside it.
  fs::create_directories(ws / "folder.json" / "inside");
  const auto before = treeOf(ws);
  struct Case {
    std::vector<std::string> files;
    std::string says;
    const char* why;
  };
  // The cases fail at different stages. In the first, no temporary can be made below a plain file,
  // so a.json is untouched, but the folders new/deeper must go again. In the second, a.json and
  // b.json are already replaced when folder.json fails, so "old a" is put back and b.json is
  // removed with its folders. In the third nothing was replaced yet, and only temporaries have to
  // go.
  const Case kCases[] = {
      {{"a.json", "new/deeper/b.json", "in-the-way/c.json"},
       "cannot create a temporary beside '" + (ws / "in-the-way/c.json").string() +
           "': Not a directory",
       "the last file cannot be written: nothing is replaced"},
      {{"a.json", "new/deeper/b.json", "folder.json"},
       "cannot replace '" + (ws / "folder.json").string() + "': Is a directory",
       "the last file cannot be replaced: the others are put back"},
      {{"folder.json", "a.json"},
       "cannot replace '" + (ws / "folder.json").string() + "': Is a directory",
       "the first file cannot be replaced: none is"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<utils::filesystem::FileContent> files;
    for (const std::string& name : c.files) files.push_back({(ws / name).string(), "new"});
    try {
      utils::filesystem::replaceFilesTogether(files);
      // ADD_FAILURE lets the case go on to the comparison of the tree, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
    EXPECT_EQ(treeOf(ws), before);
  }
}

// --- Replacing a file's content -----------------------------------------------------

TEST_F(FilesystemUtilsTest, ReplacingLeavesTheNewContentAndNothingElse) {
  struct Case {
    const char* before;  // null: no file beforehand
    std::string text;
    const char* why;
  };
  // The last text is given its length, 9, because it holds a zero byte: built from the literal
  // alone the string would end after "bin". It also shows that "\r\n" is not translated.
  const Case kCases[] = {
      {nullptr, "{}\n", "creates a missing file"},
      {"a much longer old content\n", "short", "nothing of the longer old content stays"},
      {"old", "", "the empty text leaves an empty file"},
      {nullptr, std::string("bin\0ary\r\n", 9), "bytes are written as they are"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const fs::path file = ws / "doc.json";
    // The cases share one path, so the previous result is removed first; a null `before` then
    // really means that no file is there.
    fs::remove(file);
    if (c.before != nullptr) writeFile(file, c.before);
    utils::filesystem::replaceFileContents(file.string(), c.text);
    EXPECT_EQ(readFile(file), c.text);
    EXPECT_EQ(treeOf(ws), (std::map<std::string, std::string>{{"doc.json", c.text}}))
        << "a temporary was left";
  }
}

TEST_F(FilesystemUtilsTest, ReplacingKeepsPermissionsAndLinks) {
  const fs::path file = ws / "doc.json";
  writeFile(file, "old");
  // The new content arrives as another file renamed over this one, which would bring its own mode
  // along; the group's read bit shows that the old mode is carried over.
  fs::permissions(file, fs::owner_read | fs::owner_write | fs::group_read);
  utils::filesystem::replaceFileContents(file.string(), "new");
  EXPECT_EQ(fs::status(file).permissions(), fs::owner_read | fs::owner_write | fs::group_read);

  // A document linked from elsewhere: the target changes, the link stays.
  fs::create_directory(dir / "shared");
  writeFile(dir / "shared/target.json", "old");
  fs::create_symlink(dir / "shared/target.json", ws / "linked.json");
  // Renaming onto the link's own path would turn the link into a plain file and leave the target
  // old, so the link has to be resolved first.
  utils::filesystem::replaceFileContents((ws / "linked.json").string(), "through the link");
  EXPECT_TRUE(fs::is_symlink(ws / "linked.json"));
  EXPECT_EQ(readFile(dir / "shared/target.json"), "through the link");
  // One entry in the target's folder means that no temporary was left beside the target either.
  EXPECT_EQ(treeOf(dir / "shared").size(), 1u);
}

TEST_F(FilesystemUtilsTest, AFailedReplacementThrowsAndKeepsTheOldContent) {
  const fs::path file = ws / "doc.json";
  writeFile(file, "old");
  // A folder in the file's place, and a missing folder.
  fs::create_directory(ws / "folder");
  EXPECT_THROW(utils::filesystem::replaceFileContents((ws / "folder").string(), "x"),
               std::system_error);
  // Unlike replaceFilesTogether, the single replacement does not make missing folders.
  EXPECT_THROW(utils::filesystem::replaceFileContents((ws / "no/such.json").string(), "x"),
               std::system_error);
  EXPECT_EQ(treeOf(ws), (std::map<std::string, std::string>{{"doc.json", "old"},
                                                             {"folder", "<dir>"}}));

  // No new file can be made in a folder without write permission.
  fs::permissions(ws, fs::owner_read | fs::owner_exe);
  // Root may write despite the mode, so the expected failure would not come; the test stops here
  // instead.
  if (::access(ws.c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: permissions do not bind";
  try {
    utils::filesystem::replaceFileContents(file.string(), "new");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    // The message must name the file the caller asked for, not merely the temporary that could not
    // be created.
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  // Write permission has to return before the fixture can empty the folder.
  fs::permissions(ws, fs::owner_all);
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(treeOf(ws).size(), 2u);
}

// Needs no folder, as the decision is made from the name alone. The false cases matter as much as
// the true one: treeContents leaves out unfinished files, so a document mistaken for one would be
// missing from a copied tree.
TEST(UnfinishedReplacementTest, RecognisesOnlyTheTemporariesOfAReplacement) {
  struct Case {
    const char* name;
    bool unfinished;
    const char* why;
  };
  const Case kCases[] = {
      {".system.json.partial-1a2b-3c-0", true, "the form the writer makes"},
      {"system.json", false, "a document"},
      {"system.partial-json", false, "not hidden"},
      {".hidden.json", false, "hidden, but no temporary"},
      {"", false, "no name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utils::filesystem::isUnfinishedReplacement(c.name), c.unfinished);
  }
}

}  // namespace filesystem_utils_test
