// Files below a folder reached without following a link on the way: each
// step of the name is opened from the folder before it, refusing links, so
// nothing a link leads to (outside the folder, or a target yet to be made)
// is read, written, created or removed. The folder itself is taken as it is.
//
// A name is steps separated by "/"; empty steps and "." are skipped, ".."
// is refused. Failures are errno values: ELOOP for a link on the way or at
// the end, EINVAL for a name that is refused or names nothing. Reentrant.
#pragma once

#include <sys/types.h>

#include <string>

namespace folder_file {

// A descriptor of the file `name` below `folder`, opened with `flags`
// (O_NOFOLLOW and O_CLOEXEC are added) and `mode` when it is created; -1
// with errno set when it cannot be. The caller closes it.
int open(const std::string& folder, const std::string& name, int flags, mode_t mode = 0644);

// Replaces the content of the regular file `name` below `folder` (creating
// it, never its folder) by `bytes`, through a hidden temporary beside it
// that is flushed to the disk and renamed over it, so that a reader sees the
// old content or the new, never a part; 0 only once the folder is on the disk
// too, so that the new content outlives a power cut. 0, or -1 with errno
// (EISDIR for anything but a regular file at the name, ELOOP for a link; after
// a failed sync of the folder the new content is in place).
int replace(const std::string& folder, const std::string& name, const std::string& bytes);

// The name of the hidden temporary that `replace` writes first: at most 26
// bytes whatever the name replaced, and one that
// utils::filesystem::isUnfinishedReplacement tells as a leftover.
std::string temporaryName(unsigned pid, unsigned counter);

// Removes the regular file `name` below `folder`: 0, or -1 with errno
// (EISDIR for a folder, ELOOP for a link, ENOENT when there is nothing);
// 0 once the removal is on the disk.
int remove(const std::string& folder, const std::string& name);

}  // namespace folder_file
