// Replacing a file's content so that a reader, or a start after a crash or a
// power cut, finds the old content or the new one, never an empty or cut
// file under the final name. Used by the disk spool of the platform link and
// by the face database. Stateless; any thread (two writers of one file
// leave one of the two contents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vud::utils {

// Replaces (or creates) `path` with the `size` bytes at `data`: the bytes go
// to a temporary file of mode 0600 in the same folder and reach the disk
// (fsync), the temporary is renamed over `path`, and the folder reaches the
// disk too, so that the rename outlives a power cut. `temporary` names the
// temporary file (replaced when there, never followed when it is a link);
// empty for a fresh unique name beside `path`. The folder must exist.
//
// False when a step failed; `error` (when given) then says which step and
// why, `errorNumber` (when given) holds the errno of it, so that a caller
// can tell a full disk from a missing folder; no temporary is left, and,
// but for a failure of the folder's sync, the old file is unchanged (the new
// content is in place then). Never throws except std::bad_alloc.
//
// `modifiedNanos` (when given) becomes the file's modification time, in
// nanoseconds since 1970, set before the rename so that the file never
// carries another; a file system that refuses it keeps the time of the write.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                         std::string* error = nullptr, const std::string& temporary = {},
                         int* errorNumber = nullptr, const std::int64_t* modifiedNanos = nullptr);

// For many files at once (a stop that spools what is left): the bytes go to
// `temporary` (mode 0600, replaced when there, never followed when it is a
// link) without waiting for the disk. The caller then brings the whole
// batch to the disk with one syncFileSystem(), renames each temporary over
// its final name and syncs the folder once: a power cut still leaves the old
// content or the new one under each final name, at two disk commits for the
// batch instead of two per file. False when a step failed, as
// writeFileAtomically tells it; no temporary is left then.
bool writeFileUnsynced(const std::string& temporary, const void* data, std::size_t size,
                       std::string* error = nullptr, int* errorNumber = nullptr,
                       const std::int64_t* modifiedNanos = nullptr);

// Brings every file written on the file system of `path` to the disk
// (syncfs). 0 when done, else the errno of the open or the sync. Never
// throws.
int syncFileSystem(const std::string& path);

// Brings the entries of `folder` (renames, new and removed names in it) to
// the disk. 0 when done, or when the file system cannot sync a folder;
// else the errno of the open or the sync. Never throws.
int syncFolder(const std::string& folder);

}  // namespace vud::utils
