// Data keepers: serialised items that could not be delivered, kept under
// their uuid within a byte budget and handed back oldest first.
//
// FSDataKeeper is the disk spool of the platform link: one file per item in
// a folder, found again by the next keeper over that folder, so that items
// survive a restart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vud::edge {

using Bytes = std::vector<uint8_t>;

// Not safe for concurrent calls: the owner serialises every call.
class LongTermDataKeeper {
 public:
  // An item lent by handOutOldest(): it stays kept until settle() is called
  // with its ticket.
  struct HandOut {
    Bytes data;
    std::string uuid;
    uint64_t ticket = 0;
  };

  virtual ~LongTermDataKeeper();

  // Keeps `data` under `uuid`, replacing what the uuid held; the item
  // becomes the newest.
  virtual void push(std::string uuid, Bytes data);
  // Takes the item out: it is no longer kept. Empty when the uuid is not held.
  virtual Bytes pull(const std::string& uuid) = 0;
  // pull() of the oldest item, with its uuid; both empty when none is held.
  virtual std::pair<Bytes, std::string> pullOldest();

  // Lends the oldest item that is not lent already. A keeper that cannot
  // lend takes the item out, as pullOldest() does.
  virtual HandOut handOutOldest();
  // The lent item is done with (delivered or refused): it is no longer kept.
  // Nothing happens when the uuid was pushed again since it was lent.
  virtual void settle(const std::string& uuid, uint64_t ticket);
};

// Items in memory, evicted oldest first once their bytes exceed the budget.
// The age key of an item pushed without one is the monotonic clock in
// microseconds; items of one age key are ordered by uuid.
class InRamDataKeeper : public LongTermDataKeeper {
 public:
  explicit InRamDataKeeper(uint64_t byteBudget);

  void push(std::string uuid, Bytes data) override;
  void push(std::string uuid, Bytes data, uint64_t ageKey);
  Bytes pull(const std::string& uuid) override;
  std::pair<Bytes, std::string> pullOldest() override;

  const Bytes* find(const std::string& uuid) const;
  size_t size() const { return data_.size(); }
  uint64_t heldBytes() const { return heldBytes_; }

  static uint64_t monotonicMicros();

 private:
  uint64_t byteBudget_;
  std::atomic<uint64_t> heldBytes_{0};
  std::unordered_map<std::string, Bytes> data_;
  std::unordered_map<std::string, uint64_t> ageByUuid_;
  std::set<std::pair<uint64_t, std::string>> timeline_;
};

// One file per item in `folder`: "<name>.ornkeep" holding exactly the item's
// bytes. <name> is the uuid itself when it has 1 to kMaxPlainName characters
// of [A-Za-z0-9_-], else the 64 hex digits of the SHA-256 of the uuid, so
// that no uuid reaches outside the folder. An empty uuid is not kept.
//
// A file is written as "<name>.ornkeep.part" and then renamed; a ".part"
// left over by a crash is removed when the folder is indexed. A folder the
// keeper creates gets mode 0700 and its files 0600: they hold persons' data.
//
// Items are aged by their files' modification times, which the keeper sets
// itself: the wall clock, but always later than every file in the folder,
// so that the order of writing survives a restart and a clock set back.
// Files of earlier runs, those of earlier versions too, are thus handed out
// and evicted before the current run's items, and among themselves in the
// order they were written.
//
// A lent item keeps its file, still counted in the budget and never evicted
// or lent twice, until it is settled, pulled or pushed again; a keeper made
// after a crash finds the file again.
//
// The disk is shared with the settings, the log and the traces: before each
// write the keeper asks its room probe how much the spool may still add, and
// evicts waiting items, oldest first, to stay within it. Every eviction,
// for the budget or for the disk, is told to the warning sink with the
// number and bytes of the items dropped.
//
// Each push is two disk commits (the file's sync, the folder's), which a
// slow disk (an SD card, eMMC) makes a second or more. For an owner that
// must write many items at once, at its stop, deferCommits() holds pushes
// back: each file is written, unsynced, under its ".part" name, and
// commitDeferred() brings them all to the disk with one sync of the file
// system and one of the folder; only then are they kept.
class FSDataKeeper : public LongTermDataKeeper {
 public:
  static constexpr const char* kExtension = ".ornkeep";
  static constexpr const char* kPartExtension = ".part";
  static constexpr size_t kMaxPlainName = 128;
  // Bytes the spool may still add to the file system of `folder`; UINT64_MAX
  // when unknown (the write itself then tells).
  using RoomProbe = std::function<uint64_t(const std::string& folder)>;
  // Gets one line per eviction or loss; called under the owner's
  // serialisation.
  using WarningSink = std::function<void(const std::string& message)>;

  // Indexes the folder's spool files; creates the folder (one level) when it
  // is missing. Throws std::filesystem::filesystem_error when the folder
  // cannot be made or listed. Without a probe, the free space beyond the
  // disk's reserve (vud::utils::roomBeyondReserve).
  FSDataKeeper(uint64_t byteBudget, std::string folder, RoomProbe room = {});
  ~FSDataKeeper() override;

  // Without one, warnings go to standard error.
  void setWarningSink(WarningSink sink);

  // Evicts waiting items (oldest first) to make room on the disk; an item
  // that would not fit even then is dropped alone, with a warning. A folder
  // gone since is made again (its waiting items went with it), and a write
  // that finds the disk full evicts as much as the item's size: either way
  // the write is tried once more. Throws std::runtime_error when the file
  // still cannot be written; nothing is kept then, and an earlier item of
  // the uuid stays as it was.
  void push(std::string uuid, Bytes data) override;
  Bytes pull(const std::string& uuid) override;
  std::pair<Bytes, std::string> pullOldest() override;
  HandOut handOutOldest() override;
  void settle(const std::string& uuid, uint64_t ticket) override;
  // The lent item could not be spooled again: it waits again in its place
  // when its file is still there, else it is forgotten.
  void giveBack(const std::string& uuid, uint64_t ticket);

  // From now on push() writes without waiting for the disk; the items are
  // kept once commitDeferred() has brought them there. Final.
  void deferCommits() { deferred_ = true; }
  bool defersCommits() const { return deferred_; }
  // Brings the items pushed since the last commit to the disk and keeps
  // them. An item whose file cannot reach the disk is dropped with a
  // warning. The number kept. Never throws but std::bad_alloc.
  size_t commitDeferred();
  // Items pushed and not yet committed.
  size_t uncommittedCount() const { return uncommitted_.size(); }

  // The file name without the extension that keeps `uuid`.
  static std::string fileName(const std::string& uuid);
  std::string pathOf(const std::string& uuid) const;

  // Reads the whole file and deletes it; empty when it cannot be read.
  Bytes loadAndRemoveFile(const std::string& path);
  void restoreStateFromPath();

  const std::string& folder() const { return folder_; }
  // Items kept, lent ones included.
  size_t size() const { return entries_.size(); }
  size_t lentCount() const;
  uint64_t diskBytes() const { return diskBytes_; }

 private:
  struct Entry {
    std::string uuid;
    uint64_t size = 0;
    uint64_t ticket = 0;
    bool lent = false;
    // The file's modification time, nanoseconds since 1970: its age.
    uint64_t age = 0;
  };

  // An item written under its ".part" name, waiting for commitDeferred().
  struct Uncommitted {
    std::string uuid;
    uint64_t size = 0;
    uint64_t age = 0;
  };

  // Keeps the item whose file now stands under its final name.
  void keepWritten(const std::string& name, std::string uuid, uint64_t size, uint64_t age);

  // The age of a file written now: later than every one before.
  uint64_t nextAge();

  // Removes the oldest waiting item's file; its size, 0 when none waits.
  uint64_t evictOldest();
  // Evicts waiting items until `bytes` are freed or none waits; warns with
  // `why` when it evicted any. The bytes freed.
  uint64_t evictForBytes(uint64_t bytes, const std::string& why);
  uint64_t waitingBytes() const;
  void warnDropped(uint64_t count, uint64_t bytes, const std::string& why) const;
  void warn(const std::string& message) const;
  void forget(const std::string& name);
  // Makes the folder, owner-only, when it is missing; throws when it cannot.
  void makeFolder() const;
  // The folder was removed behind the keeper: made again, the waiting items
  // forgotten. False when it was there.
  bool remakeFolder();

  // Items waiting to be handed out: file name -> path, by age.
  InRamDataKeeper index_;
  // Every item kept, waiting or lent, by file name.
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<uint64_t> diskBytes_{0};
  uint64_t byteBudget_;
  std::string folder_;
  RoomProbe room_;
  WarningSink warn_;
  uint64_t lastTicket_ = 0;
  uint64_t lastAge_ = 0;
  bool deferred_ = false;
  // Items pushed since the last commit, by file name, and their names by age.
  std::unordered_map<std::string, Uncommitted> uncommitted_;
  std::map<uint64_t, std::string> uncommittedByAge_;
};

}  // namespace vud::edge
