// The workspace on disk: the one-agent-per-workspace lock, the start-up
// rights check and the safe replacement of files' contents, one at a time or
// several together.
//
// The lock and the rights check run on the main thread during start-up. The
// replacing functions run on the caller's thread and take no locks: the
// caller keeps others from writing the files meanwhile.
#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>
#include <vector>

namespace utils::filesystem {

// Returns once this process holds the exclusive lock on the workspace's
// ".D0UZ.mutex" (created empty when missing). When another process holds it,
// or the lock file cannot be made or opened, writes the refusal to standard
// error and exits the process with code 0. The lock lasts until the process
// ends; asking again for a workspace this process holds returns at once.
void lockAgentWorkspace(const boost::filesystem::path& workspace);

// The workspace's folder with every link resolved (realpath), so that a link
// moved later leads elsewhere but the agent stays on the folder it locked;
// `workspace` as given when empty or when it cannot be resolved.
std::string resolveWorkspace(const std::string& workspace);

// Throws std::system_error (ENODEV) naming `path` and the workspace when
// `path` lies below the workspace this process locked last
// (lockAgentWorkspace, by the path it was given) and that path no longer
// leads to the folder locked (another device or inode: moved, replaced, or
// its disk detached so that the empty folder beneath the mount point shows).
// Returns for any other path, and when no workspace is locked. Any thread.
void requireLockedWorkspace(const std::string& path);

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

// Replaces the content of `path` (created when missing) with `bytes` so that
// a reader, or a start after a hard stop or a power cut, finds the old
// content or the new one and never a part: the bytes go to a temporary file
// in the same folder, reach the disk (fsync), the temporary is renamed over
// the file and the folder reaches the disk too: on return the new content
// outlives a power cut. A link is followed: its target is replaced. The file
// keeps its permission bits. Throws std::system_error naming the path when a
// step fails; the old content then stays (but for a failed sync of the
// folder: the new content is in place then, not known to be on the disk)
// and no temporary is left. A path of a workspace no longer in place is
// refused before anything is written (requireLockedWorkspace). Safe to call
// from several threads for different files; two writers of one file leave
// one of the two contents.
void replaceFileContents(const std::string& path, const std::string& bytes);

// Whether a file name is that of a temporary of replaceFileContents, left
// behind when the process died before the rename. Such a file never holds
// the content of the file it was meant for.
bool isUnfinishedReplacement(const std::string& filename);

// A file's path and the bytes it is to hold.
struct FileContent {
  std::string path;
  std::string bytes;
};

// What replaceFilesTogether changed, to put back.
class ReplacedFiles {
 public:
  // Puts every file back as it was found (a file that was not there is
  // removed, and the folders made for it when they are empty again).
  // Returns what could not be put back, "" when all was.
  std::string undo();

 private:
  friend ReplacedFiles replaceFilesTogether(const std::vector<FileContent>& files);
  struct Previous {
    std::string target;
    std::optional<std::string> bytes;  // none: the file was not there
  };
  std::vector<Previous> previous;
  std::vector<std::string> madeFolders;
};

// Gives every file of `files` its bytes (creating it, and missing folders,
// when missing) so that either all of them change or none does: every new
// content reaches the disk beside its file before the first file is
// replaced, and when a replacement fails those made before it are put
// back. Each file is replaced as replaceFileContents does, and on return
// every folder of a renamed or made file is on the disk. Throws
// std::system_error naming the file and the reason; the files are then as
// they were and no temporary is left (a put-back that fails too is named in
// a std::runtime_error). A hard stop while the names are switched can leave
// some files changed and the others not.
ReplacedFiles replaceFilesTogether(const std::vector<FileContent>& files);

// The files below `source`, by their paths below `destination`, with their
// bytes; ordered by path. Throws std::system_error naming what cannot be
// read.
std::vector<FileContent> treeContents(const boost::filesystem::path& source,
                                      const boost::filesystem::path& destination);

}  // namespace utils::filesystem
