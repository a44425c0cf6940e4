#include "filesystem_utils.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include "vud/utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace utils::filesystem {

namespace fs = boost::filesystem;

namespace {

// One lock object per lock file, open for the life of the process: closing
// any descriptor of a locked file drops the process's lock on it.
struct WorkspaceLocks {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<boost::interprocess::file_lock>> byPath;
  // The folder last locked, as it was then: its path must keep leading to
  // it for a write below it to go ahead.
  std::string lockedPath;
  dev_t lockedDevice = 0;
  ino_t lockedInode = 0;
};

WorkspaceLocks& workspaceLocks() {
  static WorkspaceLocks locks;
  return locks;
}

bool tryLockWorkspace(const fs::path& lockPath) {
  if (!fs::exists(fs::status(lockPath))) std::ofstream(lockPath.string()).close();
  WorkspaceLocks& locks = workspaceLocks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  auto& lock = locks.byPath[lockPath.string()];
  if (!lock) lock = std::make_unique<boost::interprocess::file_lock>(lockPath.string().c_str());
  // Asked again on every call: a forked child finds the parent's object but
  // not its lock.
  if (!lock->try_lock()) return false;
  struct stat folder {};
  const fs::path workspace = lockPath.parent_path();
  if (!workspace.empty() && ::stat(workspace.c_str(), &folder) == 0) {
    locks.lockedPath = workspace.string();
    locks.lockedDevice = folder.st_dev;
    locks.lockedInode = folder.st_ino;
  }
  return true;
}

constexpr const char kPartialTag[] = ".partial-";

[[noreturn]] void failReplacing(const std::string& step, const std::string& path, int error) {
  throw std::system_error(error, std::generic_category(),
                          "cannot " + step + " '" + path + "'");
}

// Closes the descriptor and removes the temporary unless released.
class Temporary {
 public:
  Temporary(int descriptor, std::string path) : fd(descriptor), name(std::move(path)) {}
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int closeNow() {
    const int result = ::close(fd);
    fd = -1;
    return result;
  }
  void release() { name.clear(); }

  int fd;
  std::string name;
};

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  std::ostringstream text;
  text << std::hex << ::getpid() << '-' << seed << '-' << counter.fetch_add(1);
  return text.str();
}

void writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failReplacing("write", path, errno);
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

bool isUnfinishedReplacement(const std::string& filename) {
  return !filename.empty() && filename[0] == '.' && filename.find(kPartialTag) != std::string::npos;
}

namespace {

// The file a write of `path` changes: a link's target, else `path`.
std::string replacedTarget(const std::string& path) {
  struct stat linkStatus {};
  if (::lstat(path.c_str(), &linkStatus) != 0 || !S_ISLNK(linkStatus.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) failReplacing("resolve", path, errno);
  return resolved;
}

// `bytes` in a temporary beside `target`, on the disk and closed; `path`
// names the file in errors.
std::unique_ptr<Temporary> writeBeside(const std::string& target, const std::string& path,
                                       const std::string& bytes) {
  const fs::path file(target);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Made like the file itself would be (0666 under the umask), not 0600 as
  // mkstemp makes it.
  int fd = -1;
  std::string name;
  for (int attempt = 0; fd < 0; ++attempt) {
    name = (folder / ("." + file.filename().string() + kPartialTag + uniqueSuffix())).string();
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) {
      failReplacing("create a temporary beside", path, errno);
    }
  }
  auto temporary = std::make_unique<Temporary>(fd, name);

  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    failReplacing("set the permissions of", path, errno);
  }
  writeAll(fd, bytes.data(), bytes.size(), path);
  // The data must be on the disk before the name points at it, or a power
  // cut could leave the new name on an empty file.
  if (::fsync(fd) != 0) failReplacing("flush", path, errno);
  if (temporary->closeNow() != 0) failReplacing("close", path, errno);
  return temporary;
}

// The bytes of the regular file `path`; none when there is no such file.
std::optional<std::string> bytesOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) failReplacing("read", path, errno != 0 ? errno : EIO);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) failReplacing("read", path, EIO);
  return bytes;
}

std::string folderOf(const std::string& file) {
  const fs::path path(file);
  return path.has_parent_path() ? path.parent_path().string() : std::string(".");
}

// The rename is an entry of the folder: until the folder is on the disk a
// power cut brings back the old content, so nothing is answered as written
// before it.
void syncFolderOf(const std::string& target, const std::string& path) {
  if (const int error = vud::utils::syncFolder(folderOf(target)); error != 0) {
    failReplacing("sync the folder of", path, error);
  }
}

}  // namespace

std::string resolveWorkspace(const std::string& workspace) {
  if (workspace.empty()) return workspace;
  char resolved[PATH_MAX];
  if (::realpath(workspace.c_str(), resolved) == nullptr) return workspace;
  return resolved;
}

void requireLockedWorkspace(const std::string& path) {
  std::string root;
  dev_t device = 0;
  ino_t inode = 0;
  {
    WorkspaceLocks& locks = workspaceLocks();
    std::lock_guard<std::mutex> guard(locks.mutex);
    root = locks.lockedPath;
    device = locks.lockedDevice;
    inode = locks.lockedInode;
  }
  if (root.empty() || path.compare(0, root.size(), root) != 0 ||
      (path.size() > root.size() && path[root.size()] != '/' && root.back() != '/')) {
    return;
  }
  struct stat folder {};
  if (::stat(root.c_str(), &folder) == 0 && folder.st_dev == device && folder.st_ino == inode) {
    return;
  }
  throw std::system_error(ENODEV, std::generic_category(),
                          "cannot write '" + path + "': the workspace '" + root +
                              "' is no longer the folder this agent locked at its start "
                              "(moved, replaced or its disk detached)");
}

void replaceFileContents(const std::string& path, const std::string& bytes) {
  requireLockedWorkspace(path);
  const std::string target = replacedTarget(path);
  std::unique_ptr<Temporary> temporary = writeBeside(target, path, bytes);
  if (::rename(temporary->name.c_str(), target.c_str()) != 0) failReplacing("replace", path, errno);
  temporary->release();
  syncFolderOf(target, path);
}

std::string ReplacedFiles::undo() {
  std::string failures;
  auto failed = [&failures](const std::string& text) {
    failures += (failures.empty() ? "" : "; ") + text;
  };
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    try {
      if (it->bytes) {
        replaceFileContents(it->target, *it->bytes);
      } else if (::unlink(it->target.c_str()) != 0) {
        if (errno != ENOENT) failReplacing("remove", it->target, errno);
      } else {
        syncFolderOf(it->target, it->target);
      }
    } catch (const std::exception& e) {
      failed(e.what());
    }
  }
  previous.clear();
  for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
    boost::system::error_code ignored;
    // Only when empty: whatever else came into it stays.
    fs::remove(*it, ignored);
  }
  madeFolders.clear();
  return failures;
}

ReplacedFiles replaceFilesTogether(const std::vector<FileContent>& files) {
  ReplacedFiles replaced;
  struct Staged {
    std::string target;
    const FileContent* file;
    std::optional<std::string> before;
    std::unique_ptr<Temporary> temporary;
  };
  std::vector<Staged> staged;
  try {
    for (const FileContent& file : files) requireLockedWorkspace(file.path);
    for (const FileContent& file : files) {
      std::vector<fs::path> missing;
      for (fs::path folder = fs::path(file.path).parent_path();
           !folder.empty() && !fs::exists(fs::symlink_status(folder)); folder = folder.parent_path()) {
        missing.push_back(folder);
      }
      for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        boost::system::error_code error;
        fs::create_directory(*folder, error);
        if (error) failReplacing("make the folder of", file.path, error.value());
        replaced.madeFolders.push_back(folder->string());
      }
      Staged next{replacedTarget(file.path), &file, std::nullopt, nullptr};
      next.before = bytesOf(next.target);
      next.temporary = writeBeside(next.target, file.path, file.bytes);
      staged.push_back(std::move(next));
    }
    for (Staged& one : staged) {
      if (::rename(one.temporary->name.c_str(), one.target.c_str()) != 0) {
        failReplacing("replace", one.file->path, errno);
      }
      one.temporary->release();
      replaced.previous.push_back({one.target, std::move(one.before)});
    }
    // After the last rename: each folder once, and a folder made here is an
    // entry of its parent.
    std::set<std::string> folders;
    for (const Staged& one : staged) folders.insert(folderOf(one.target));
    for (const std::string& made : replaced.madeFolders) folders.insert(folderOf(made));
    for (const std::string& folder : folders) {
      if (const int error = vud::utils::syncFolder(folder); error != 0) {
        failReplacing("sync the folder", folder, error);
      }
    }
  } catch (const std::exception& e) {
    staged.clear();
    const std::string notPutBack = replaced.undo();
    if (notPutBack.empty()) throw;
    throw std::runtime_error(std::string(e.what()) + "; and not put back: " + notPutBack);
  }
  return replaced;
}

std::vector<FileContent> treeContents(const fs::path& source, const fs::path& destination) {
  std::vector<FileContent> files;
  boost::system::error_code error;
  fs::recursive_directory_iterator it(source, error), end;
  if (error) failReplacing("read the folder", source.string(), error.value());
  for (; it != end; it.increment(error)) {
    if (error) failReplacing("read the folder", source.string(), error.value());
    // A temporary left by a hard stop is no file of the tree.
    if (fs::is_directory(it->path()) || isUnfinishedReplacement(it->path().filename().string())) {
      continue;
    }
    const fs::path relative = it->path().lexically_relative(source);
    std::optional<std::string> bytes = bytesOf(it->path().string());
    if (!bytes) failReplacing("read", it->path().string(), EINVAL);
    files.push_back({(destination / relative).string(), std::move(*bytes)});
  }
  if (error) failReplacing("read the folder", source.string(), error.value());
  // In the same order every time: a failure names the same file.
  std::sort(files.begin(), files.end(),
            [](const FileContent& a, const FileContent& b) { return a.path < b.path; });
  return files;
}

void lockAgentWorkspace(const fs::path& workspace) {
  const fs::path lockPath = workspace / ".D0UZ.mutex";
  try {
    if (tryLockWorkspace(lockPath)) return;
  } catch (...) {
    // Refused below, like a lock held by another agent.
  }
  std::cerr << "Only one instance of TALO Agent can be run in a single workspace\n\t"
            << workspace.string()
            << "\nOr TALO Agent has insufficient rights to change or create files in workspace.\n";
  std::cerr.flush();
  std::exit(0);
}

std::vector<std::string> workspaceEntriesInUse(const std::string& workspace) {
  std::vector<std::string> entries;
  for (const char* name :
       {"/config", "/database", "/storage", "/log", "/tasks", "/config.default", "/modelzoo",
        "/.Trash", "/uad_templates", "/modules_settings", "/config/run_params.json",
        "/config/log_params.json", "/config/templates_history_config.json",
        "/config/drawing_params.json", "/config/ext_bins_config.json"}) {
    entries.push_back(workspace + name);
  }
  return entries;
}

bool checkWorkspaceReadWriteRights(const fs::path& workspace,
                                   const std::vector<std::string>& used) {
  constexpr auto kOwnerReadWrite = fs::owner_read | fs::owner_write;
  // Whether the agent opens `entry`, or something through it.
  auto isUsed = [&](const fs::path& entry) {
    const std::string name = entry.lexically_normal().string();
    for (const std::string& path : used) {
      const std::string wanted = fs::path(path).lexically_normal().string();
      if (wanted == name ||
          (wanted.size() > name.size() && wanted.compare(0, name.size(), name) == 0 &&
           wanted[name.size()] == '/')) {
        return true;
      }
    }
    return false;
  };
  for (fs::recursive_directory_iterator it(workspace), end; it != end; ++it) {
    const fs::path& entry = it->path();
    // Face databases are large and managed by their own code.
    if (entry.filename().string().find("database") != std::string::npos)
      it.disable_recursion_pending();
    if (fs::is_symlink(fs::symlink_status(entry)) && !fs::exists(fs::status(entry))) {
      const std::string target = fs::read_symlink(entry).string();
      if (isUsed(entry)) {
        std::cerr << entry.string() << " is a link to the missing '" << target
                  << "', which the agent needs" << std::endl;
        return false;
      }
      std::cerr << entry.string() << " is a link to the missing '" << target << "', passed over"
                << std::endl;
      continue;
    }
    if ((fs::status(entry).permissions() & kOwnerReadWrite) != kOwnerReadWrite) {
      std::cerr << entry.string() << " permission denied" << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace utils::filesystem
