// BatchedWrites: the person files of one batch of the platform's events,
// brought to the disk by one commit instead of one sync per file.
//
// While a batch is open (on the thread that opened it), a new file is
// written to a temporary beside it and renamed into place at once, so that
// readers see it, but nothing is synced; a folder made for it is not synced
// either. commit() then brings all of it to the disk with one sync of the
// file system. A file that replaces one already there is written whole and
// synced at once (vud_db_utils::writeFileAtomically), since a power cut
// before the commit must leave its old content or the new, never an empty
// file; one whose bytes are already there is not written again. Outside a
// batch every write is synced at once.
//
// The caller keeps the crash safety: nothing that names a file written in a
// batch (the identifier map) may be saved before the commit succeeded.
//
// Owned by the person store; write() and madeFolders() on the thread that
// opened the batch, the rest on any thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vud_db_utils {

class BatchedWrites {
 public:
  // `folder` is a folder on the file system the files are written to.
  explicit BatchedWrites(std::string folder) : folder(std::move(folder)) {}

  // Opens a batch on the calling thread; close() ends it, the writes still
  // waiting for commit().
  void open() { writer.store(std::this_thread::get_id()); }
  void close() { writer.store(std::thread::id()); }
  // Whether the calling thread's writes wait for commit().
  bool deferred() const { return writer.load() == std::this_thread::get_id(); }

  // Replaces (or creates) `path` with `bytes`; the folder must exist. False
  // with `error` set when a step failed; the old file is unchanged then and
  // no temporary is left. A file of a workspace no longer in place is not
  // written.
  bool write(const std::string& path, const std::string& bytes, std::string* error);
  // Folders made by the calling thread wait for the commit too.
  void madeFolders() { pending.store(true); }

  // Brings whatever waits to the disk. False with `error` set when the sync
  // failed (it waits still then).
  bool commit(std::string* error);
  bool waiting() const { return pending.load(); }

 private:
  const std::string folder;
  std::atomic<std::thread::id> writer{};
  std::atomic<bool> pending{false};
};

}  // namespace vud_db_utils
