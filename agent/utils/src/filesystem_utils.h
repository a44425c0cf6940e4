// The workspace on disk: the one-agent-per-workspace lock, the start-up
// rights check and the copying of directory trees.
//
// The lock and the rights check run on the main thread during start-up. The
// copy functions run on the caller's thread and take no locks: the caller
// keeps others from writing the trees meanwhile.
#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

class Logger;

namespace utils::filesystem {

// Returns once this process holds the exclusive lock on the workspace's
// ".D0UZ.mutex" (created empty when missing). When another process holds it,
// or the lock file cannot be made or opened, writes the refusal to standard
// error and exits the process with code 0. The lock lasts until the process
// ends; asking again for a workspace this process holds returns at once.
void lockAgentWorkspace(const boost::filesystem::path& workspace);

// True when every entry below the workspace has the owner's read and write
// permission bits. Does not descend into entries whose name contains
// "database". Names the first offending entry on standard error. Throws
// boost::filesystem::filesystem_error when the tree cannot be walked.
bool checkWorkspaceReadWriteRights(const boost::filesystem::path& workspace);

// Copies the entries of `source` into the existing directory `destination`,
// recursing into sub-directories and overwriting files of the same name.
void copyFiles(const boost::filesystem::path& source, const boost::filesystem::path& destination,
               const std::shared_ptr<Logger>& logger);

// Like copyFiles, creating `destination` (one level) when missing; merges
// into an existing destination.
void copyDir(const boost::filesystem::path& source, const boost::filesystem::path& destination,
             const std::shared_ptr<Logger>& logger);

// Replaces `destination` by a fresh copy of `source`; the source stays.
void moveDir(const boost::filesystem::path& source, const boost::filesystem::path& destination,
             const std::shared_ptr<Logger>& logger);

// Logs the failed copy at error severity and ends the process: a half-copied
// configuration must not be run with.
[[noreturn]] void exception_while_copying(const boost::filesystem::path& source,
                                          const boost::filesystem::path& destination,
                                          const std::shared_ptr<Logger>& logger,
                                          const std::string& message);

}  // namespace utils::filesystem
