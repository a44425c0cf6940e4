// The workspace on disk: the one-agent-per-workspace lock, the start-up
// rights check, the copying of directory trees and the safe replacement of a
// file's content.
//
// The lock and the rights check run on the main thread during start-up. The
// copy functions run on the caller's thread and take no locks: the caller
// keeps others from writing the trees meanwhile.
#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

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
// "database". Names the first offending entry on standard error. A link to
// nothing is named on standard error and passed over, unless it is one of
// `used` (workspaceEntriesInUse) or leads to one: then it offends. Throws
// boost::filesystem::filesystem_error when the tree cannot be walked.
bool checkWorkspaceReadWriteRights(const boost::filesystem::path& workspace,
                                   const std::vector<std::string>& used = {});

// The folders and files of `workspace` that the agent opens itself, as its
// ConfigurationPath names them.
std::vector<std::string> workspaceEntriesInUse(const std::string& workspace);

// Copies the entries of `source` into the existing directory `destination`,
// recursing into sub-directories and replacing files of the same name with
// replaceFileWithCopy, so that a hard stop never leaves a document half
// copied.
void copyFiles(const boost::filesystem::path& source, const boost::filesystem::path& destination,
               const std::shared_ptr<Logger>& logger);

// Like copyFiles, creating `destination` (one level) when missing; merges
// into an existing destination.
void copyDir(const boost::filesystem::path& source, const boost::filesystem::path& destination,
             const std::shared_ptr<Logger>& logger);

// Replaces `destination` by a fresh copy of `source`; the source stays.
void moveDir(const boost::filesystem::path& source, const boost::filesystem::path& destination,
             const std::shared_ptr<Logger>& logger);

// Replaces the content of `path` (created when missing) with `bytes` so that
// a reader, or a start after a hard stop or a power cut, finds the old
// content or the new one and never a part: the bytes go to a temporary file
// in the same folder, reach the disk (fsync), and the temporary is renamed
// over the file. A link is followed: its target is replaced. The file keeps its
// permission bits. Throws std::system_error naming the path when a step
// fails; the old content then stays and no temporary is left. Safe to call
// from several threads for different files; two writers of one file leave
// one of the two contents.
void replaceFileContents(const std::string& path, const std::string& bytes);

// replaceFileContents with the bytes of `source`.
void replaceFileWithCopy(const boost::filesystem::path& source,
                         const boost::filesystem::path& destination);

// Whether a file name is that of a temporary of replaceFileContents, left
// behind when the process died before the rename. Such a file never holds
// the content of the file it was meant for.
bool isUnfinishedReplacement(const std::string& filename);

// Logs the failed copy at error severity and ends the process: a half-copied
// configuration must not be run with.
[[noreturn]] void exception_while_copying(const boost::filesystem::path& source,
                                          const boost::filesystem::path& destination,
                                          const std::shared_ptr<Logger>& logger,
                                          const std::string& message);

}  // namespace utils::filesystem
