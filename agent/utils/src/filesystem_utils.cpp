#include "filesystem_utils.h"

#include "logger.h"
#include "vud/utils/rassert.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/io/quoted.hpp>
#include <boost/log/core/core.hpp>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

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

}  // namespace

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

bool checkWorkspaceReadWriteRights(const fs::path& workspace) {
  constexpr auto kOwnerReadWrite = fs::owner_read | fs::owner_write;
  for (fs::recursive_directory_iterator it(workspace), end; it != end; ++it) {
    const fs::path& entry = it->path();
    // Face databases are large and managed by their own code.
    if (entry.filename().string().find("database") != std::string::npos)
      it.disable_recursion_pending();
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
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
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
