#include "filesystem_utils.h"

#include "logger.h"
#include "vud/utils/rassert.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/io/quoted.hpp>
#include <boost/log/core/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include <random>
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
  return lock->try_lock();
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

void replaceFileContents(const std::string& path, const std::string& bytes) {
  // A link stays a link: its target gets the new content.
  std::string target = path;
  struct stat linkStatus {};
  if (::lstat(path.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) failReplacing("resolve", path, errno);
    target = resolved;
  }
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
  Temporary temporary(fd, name);

  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    failReplacing("set the permissions of", path, errno);
  }
  writeAll(fd, bytes.data(), bytes.size(), path);
  // The data must be on the disk before the name points at it, or a power
  // cut could leave the new name on an empty file.
  if (::fsync(fd) != 0) failReplacing("flush", path, errno);
  if (temporary.closeNow() != 0) failReplacing("close", path, errno);
  if (::rename(temporary.name.c_str(), target.c_str()) != 0) failReplacing("replace", path, errno);
  temporary.release();
  // The folder is not synced: a power cut before the kernel writes the
  // rename leaves the old content, which is whole too, and a sync of the
  // folder would double the cost of every write.
}

void replaceFileWithCopy(const fs::path& source, const fs::path& destination) {
  std::ifstream in(source.string(), std::ios::binary);
  if (!in) failReplacing("read", source.string(), errno != 0 ? errno : EIO);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) failReplacing("read", source.string(), EIO);
  replaceFileContents(destination.string(), bytes);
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

void copyFiles(const fs::path& source, const fs::path& destination,
               const std::shared_ptr<Logger>& logger) {
  try {
    RASSERT(fs::is_directory(source), 0x662f2df3);
    RASSERT(fs::is_directory(destination), 0x6bb27acf);
    for (fs::directory_iterator it(source), end; it != end; ++it) {
      const fs::path target = destination / it->path().filename();
      if (fs::is_directory(it->path()))
        copyDir(it->path(), target, logger);
      else
        replaceFileWithCopy(it->path(), target);
    }
  } catch (const std::exception& e) {
    exception_while_copying(source, destination, logger, e.what());
  }
}

void copyDir(const fs::path& source, const fs::path& destination,
             const std::shared_ptr<Logger>& logger) {
  try {
    RASSERT(fs::exists(source), 0xf83b82e4);
    RASSERT(fs::is_directory(source), 0xc49f3efa);
    if (!fs::exists(destination)) RASSERT(fs::create_directory(destination), 0x988b3f2b);
    copyFiles(source, destination, logger);
  } catch (const std::exception& e) {
    exception_while_copying(source, destination, logger, e.what());
  }
}

void moveDir(const fs::path& source, const fs::path& destination,
             const std::shared_ptr<Logger>& logger) {
  try {
    RASSERT(fs::exists(source), 0xa9900af8);
    if (fs::exists(destination)) fs::remove_all(destination);
    RASSERT(fs::create_directory(destination), 0xcf56cdfe);
    copyFiles(source, destination, logger);
  } catch (const std::exception& e) {
    exception_while_copying(source, destination, logger, e.what());
  }
}

void exception_while_copying(const fs::path& source, const fs::path& destination,
                             const std::shared_ptr<Logger>& logger, const std::string& message) {
  std::ostringstream text;
  text << "Error while copying files: from '" << boost::io::quoted(source.string(), '&') << "' to '"
       << boost::io::quoted(destination.string(), '&') << "'. Call terminate";
  if (!message.empty()) text << "\nException message: " << message;
  if (logger) {
    logger->log(text.str(), boost::log::trivial::error);
    // The record must reach the disk before the process dies.
    boost::log::core::get()->flush();
  } else {
    std::cerr << text.str() << std::endl;
  }
  std::terminate();
}

}  // namespace utils::filesystem
