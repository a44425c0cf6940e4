/*
 * Keeps byte documents under a uuid until they are fetched, settled or evicted, in memory or as
 * one file each. The disk keeper uses a memory keeper as its queue: it holds the paths of waiting
 * files by age, while a table of entries covers waiting and lent files alike. A push writes the
 * file first and records it afterwards, evicting the oldest waiting files to respect the limits.
 * Handing out takes a name off the queue but leaves file and entry until the item is settled or
 * given back. Construction rebuilds queue and table from the folder.
 */
#include "vud/edge/data_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "vud/utils/atomic_file.h"
#include "vud/utils/disk_space.h"

namespace vud::edge {

namespace fs = std::filesystem;

namespace {

// Dots are refused as well as slashes, so the stem of a spool file is exactly the name it was
// written under.
bool isPlainName(const std::string& uuid) {
  if (uuid.empty() || uuid.size() > FSDataKeeper::kMaxPlainName) return false;
  for (const char c : uuid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("FSDataKeeper: SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

[[noreturn]] void throwErrno(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("FSDataKeeper: cannot " + what + " '" + path +
                           "': " + std::strerror(error));
}

// The whole file, read at its known size; empty when it cannot be read.
Bytes readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  Bytes data;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    data.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file is now shorter than fstat said; the resize below then cuts the unread
      // tail off the buffer.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    data.resize(done);
  }
  ::close(fd);
  return data;
}

}  // namespace

// ---------------------------------------------------------------- interface

LongTermDataKeeper::~LongTermDataKeeper() = default;

void LongTermDataKeeper::push(std::string, Bytes) {}

std::pair<Bytes, std::string> LongTermDataKeeper::pullOldest() { return {}; }

// Ticket 0 marks an item that was taken out, not lent. FSDataKeeper counts its tickets from 1, so
// the two never meet.
LongTermDataKeeper::HandOut LongTermDataKeeper::handOutOldest() {
  auto [data, uuid] = pullOldest();
  return HandOut{std::move(data), std::move(uuid), 0};
}

void LongTermDataKeeper::settle(const std::string&, uint64_t) {}

// ---------------------------------------------------------------- in memory

InRamDataKeeper::InRamDataKeeper(uint64_t byteBudget) : byteBudget_(byteBudget) {}

uint64_t InRamDataKeeper::monotonicMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void InRamDataKeeper::push(std::string uuid, Bytes data) {
  push(std::move(uuid), std::move(data), monotonicMicros());
}

void InRamDataKeeper::push(std::string uuid, Bytes data, uint64_t ageKey) {
  Bytes& held = data_[uuid];
  // For a new uuid the lookup above has just made an empty vector, so nothing is subtracted.
  // Replacing 100 bytes by 30 with 500 held gives 500 - 100 + 30 = 430.
  heldBytes_ -= held.size();
  heldBytes_ += data.size();
  held = std::move(data);
  const auto age = ageByUuid_.find(uuid);
  if (age != ageByUuid_.end()) {
    // The timeline is searched by age and uuid together, so the old pair must go before the age is
    // overwritten; otherwise it would stay behind and point at the item twice.
    timeline_.erase({age->second, uuid});
    age->second = ageKey;
  } else {
    ageByUuid_.emplace(uuid, ageKey);
  }
  // The last use of uuid, hence the move. An item larger than the whole budget does not survive
  // the loop below, which runs until the total fits or nothing is held.
  timeline_.emplace(ageKey, std::move(uuid));
  while (heldBytes_ > byteBudget_ && !data_.empty()) pullOldest();
}

Bytes InRamDataKeeper::pull(const std::string& uuid) {
  const auto it = data_.find(uuid);
  if (it == data_.end()) return {};
  Bytes data = std::move(it->second);
  heldBytes_ -= data.size();
  data_.erase(it);
  const auto age = ageByUuid_.find(uuid);
  if (age != ageByUuid_.end()) {
    timeline_.erase({age->second, uuid});
    ageByUuid_.erase(age);
  }
  return data;
}

std::pair<Bytes, std::string> InRamDataKeeper::pullOldest() {
  if (timeline_.empty()) return {};
  // A copy, because pull() erases the timeline node that this string lives in.
  std::string uuid = timeline_.begin()->second;
  Bytes data = pull(uuid);
  return {std::move(data), std::move(uuid)};
}

// The pointer holds until the item is pulled or evicted, and a push of any uuid may evict it.
const Bytes* InRamDataKeeper::find(const std::string& uuid) const {
  const auto it = data_.find(uuid);
  return it == data_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- on disk

FSDataKeeper::FSDataKeeper(uint64_t byteBudget, std::string folder, RoomProbe room)
    : index_(UINT64_MAX / 2),
      byteBudget_(byteBudget),
      folder_(std::move(folder)),
      room_(room ? std::move(room) : RoomProbe(&vud::utils::roomBeyondReserve)) {
  // The index gets a budget far beyond what its paths can fill, so it does not evict by itself:
  // that would lose a path and leave the file and its entry behind. Files found here may exceed
  // byteBudget_; the next item kept triggers the eviction.
  restoreStateFromPath();
}

// Items pushed and not committed would be lost with their ".part" names.
FSDataKeeper::~FSDataKeeper() { commitDeferred(); }

void FSDataKeeper::setWarningSink(WarningSink sink) { warn_ = std::move(sink); }

void FSDataKeeper::warnDropped(uint64_t count, uint64_t bytes, const std::string& why) const {
  warn("spool '" + folder_ + "': " + std::to_string(count) +
       (count == 1 ? " document (" : " documents (") + std::to_string(bytes) +
       " bytes) dropped: " + why);
}

void FSDataKeeper::warn(const std::string& message) const {
  if (warn_) {
    warn_(message);
  } else {
    std::cerr << "*FSDataKeeper* WARNING " << message << '\n';
  }
}

std::string FSDataKeeper::fileName(const std::string& uuid) {
  // A hash is 64 characters of [0-9a-f] and so a plain name itself: fileName() of a hash returns
  // it unchanged. Items restored under their hash depend on this.
  return isPlainName(uuid) ? uuid : sha256Hex(uuid);
}

std::string FSDataKeeper::pathOf(const std::string& uuid) const {
  return (fs::path(folder_) / (fileName(uuid) + kExtension)).string();
}

// An entry is in index_ exactly while it waits, and in entries_ also while lent, so the difference
// is the lent ones. Code that changes one table must keep this true.
size_t FSDataKeeper::lentCount() const { return entries_.size() - index_.size(); }

uint64_t FSDataKeeper::nextAge() {
  const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // With a last age of 1000, a clock at 900 gives 1001 and a clock at 1500 gives 1500. Ages handed
  // out are therefore distinct, which lets uncommittedByAge_ use the age alone as its key.
  lastAge_ = std::max(wall > 0 ? static_cast<uint64_t>(wall) : 0, lastAge_ + 1);
  return lastAge_;
}

void FSDataKeeper::push(std::string uuid, Bytes data) {
  if (uuid.empty()) return;
  const std::string name = fileName(uuid);
  const std::string path = pathOf(uuid);
  const uint64_t size = data.size();
  // Taken once, before the loop, so a second attempt writes the same age. It is also passed on as
  // the file's modification time, from which a restart reads it back.
  const uint64_t age = nextAge();
  const auto modified = static_cast<int64_t>(age);
  // On disk before it counts as kept: a power cut must not leave an empty
  // or cut file under the item's name.
  for (int attempt = 0;; ++attempt) {
    const uint64_t room = room_(folder_);
    if (room < size) {
      // Checked before evicting, so that older items are not sacrificed in vain. With size 300 and
      // room 100, 200 bytes are missing: 150 waiting cannot supply them and the new item is
      // dropped, 250 can.
      if (waitingBytes() < size - room) {
        warnDropped(1, size, "the newest, which does not fit beside the disk's reserve");
        return;
      }
      evictForBytes(size - room, "the oldest waiting, to keep the disk's reserve free");
    }
    std::string error;
    int code = 0;
    const bool written =
        deferred_ ? vud::utils::writeFileUnsynced(path + kPartExtension, data.data(), data.size(),
                                                  &error, &code, &modified)
                  : vud::utils::writeFileAtomically(path, data.data(), data.size(), &error,
                                                    path + kPartExtension, &code, &modified);
    if (written) break;
    if (attempt == 0 && code == ENOENT && remakeFolder()) continue;
    // The probe may not know the room, or others may have filled the disk since. Trying again
    // makes sense only when the eviction freed something.
    if (attempt == 0 && (code == ENOSPC || code == EDQUOT) &&
        evictForBytes(size, "the oldest waiting, the disk being full") > 0) {
      continue;
    }
    throw std::runtime_error("FSDataKeeper: " + error);
  }

  if (deferred_) {
    const auto held = uncommitted_.find(name);
    // The second write has already replaced the first one's ".part" file. If the old age stayed,
    // commitDeferred() would meet the same name twice and find no file to rename the second time.
    if (held != uncommitted_.end()) uncommittedByAge_.erase(held->second.age);
    uncommitted_[name] = Uncommitted{std::move(uuid), size, age};
    uncommittedByAge_[age] = name;
    return;
  }
  keepWritten(name, std::move(uuid), size, age);
}

void FSDataKeeper::keepWritten(const std::string& name, std::string uuid, uint64_t size,
                               uint64_t age) {
  const auto old = entries_.find(name);
  if (old != entries_.end()) {
    diskBytes_ -= old->second.size;
    // A lent item has already left the index.
    if (!old->second.lent) index_.pull(name);
  }
  Entry& entry = entries_[name];
  // The fresh ticket cuts off whoever still holds the earlier item: if that was lent with ticket 7
  // and this one gets 8, settle() or giveBack() with 7 changes nothing.
  entry = Entry{std::move(uuid), size, ++lastTicket_, false, age};
  index_.push(name, toBytes((fs::path(folder_) / (name + kExtension)).string()), age);
  diskBytes_ += entry.size;

  // The new item is itself waiting by now, so one larger than the budget can be evicted too. Lent
  // items are not evicted and may keep the total above the limit.
  if (diskBytes_ > byteBudget_) {
    evictForBytes(diskBytes_ - byteBudget_, "the oldest waiting, over the spool's limit of " +
                                                std::to_string(byteBudget_) + " bytes");
  }
}

size_t FSDataKeeper::commitDeferred() {
  if (uncommitted_.empty()) return 0;
  std::unordered_map<std::string, Uncommitted> batch;
  batch.swap(uncommitted_);
  std::map<uint64_t, std::string> order;
  order.swap(uncommittedByAge_);
  auto partOf = [this](const std::string& name) {
    return (fs::path(folder_) / (name + kExtension + kPartExtension)).string();
  };
  auto dropAll = [&](const std::string& why) {
    uint64_t bytes = 0;
    for (const auto& [name, item] : batch) {
      bytes += item.size;
      ::unlink(partOf(name).c_str());
    }
    warnDropped(batch.size(), bytes, why);
    return size_t{0};
  };

  // The bytes first: a rename that reached the disk before them would leave
  // an empty or cut file under the item's name.
  if (const int code = vud::utils::syncFileSystem(folder_); code != 0) {
    return dropAll(std::string("they could not be brought to the disk: ") + std::strerror(code));
  }
  size_t kept = 0;
  uint64_t lostCount = 0;
  uint64_t lostBytes = 0;
  int lostCode = 0;
  // Oldest first, so that the evictions keepWritten() makes along the way follow the order in
  // which the items were pushed.
  for (const auto& [age, name] : order) {
    Uncommitted& item = batch.at(name);
    const std::string path = (fs::path(folder_) / (name + kExtension)).string();
    if (std::rename(partOf(name).c_str(), path.c_str()) != 0) {
      // Saved at once, since the unlink below may overwrite errno.
      lostCode = errno;
      ++lostCount;
      lostBytes += item.size;
      ::unlink(partOf(name).c_str());
      continue;
    }
    keepWritten(name, std::move(item.uuid), item.size, item.age);
    ++kept;
  }
  if (lostCount > 0) {
    warnDropped(lostCount, lostBytes,
                std::string("their files could not be renamed: ") + std::strerror(lostCode));
  }
  // A failed sync of the folder leaves the renames to the file system's own
  // commit: the files stand, and a power cut before it keeps the old ones.
  if (const int code = vud::utils::syncFolder(folder_); code != 0) {
    warn("spool '" + folder_ + "': the folder could not be synced: " + std::strerror(code));
  }
  return kept;
}

// Only the bookkeeping: the caller takes care of the file and of the index.
void FSDataKeeper::forget(const std::string& name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  diskBytes_ -= it->second.size;
  entries_.erase(it);
}

uint64_t FSDataKeeper::evictOldest() {
  // The index stores the path as the item's bytes and the file name as its uuid, so the pair comes
  // back as path, then name.
  const auto [path, name] = index_.pullOldest();
  if (name.empty()) return 0;
  const auto it = entries_.find(name);
  const uint64_t size = it != entries_.end() ? it->second.size : 0;
  std::error_code error;
  fs::remove(toText(path), error);
  forget(name);
  return size;
}

uint64_t FSDataKeeper::waitingBytes() const {
  uint64_t bytes = 0;
  for (const auto& [name, entry] : entries_) {
    if (!entry.lent) bytes += entry.size;
  }
  return bytes;
}

uint64_t FSDataKeeper::evictForBytes(uint64_t bytes, const std::string& why) {
  uint64_t freed = 0;
  uint64_t count = 0;
  // Whole items go, so more may be freed than asked: for 200 bytes, items of 150 and 120 free 270.
  // The index size ends the loop, not a result of 0, which an empty file gives as well.
  while (freed < bytes && index_.size() > 0) {
    freed += evictOldest();
    ++count;
  }
  if (count > 0) warnDropped(count, freed, why);
  return freed;
}

void FSDataKeeper::makeFolder() const {
  // Made with its final mode, so that it is never readable by others.
  if (::mkdir(folder_.c_str(), 0700) == 0) {
    // The umask can take bits away from the mode given to mkdir; this sets exactly 0700. A folder
    // that already existed keeps its mode.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  } else if (errno != EEXIST) {
    throw fs::filesystem_error("FSDataKeeper: cannot create the spool folder", fs::path(folder_),
                               std::error_code(errno, std::generic_category()));
  }
}

bool FSDataKeeper::remakeFolder() {
  std::error_code error;
  // When the check itself fails, the folder counts as present, so no waiting item is forgotten on
  // a doubtful answer.
  if (fs::exists(folder_, error) || error) return false;
  makeFolder();
  // Lent items are out in memory and are spooled again when their post
  // fails; the waiting ones had nothing but their files.
  uint64_t count = 0;
  uint64_t bytes = 0;
  for (auto item = index_.pullOldest(); !item.second.empty(); item = index_.pullOldest()) {
    bytes += entries_.at(item.second).size;
    ++count;
    forget(item.second);
  }
  if (count > 0) {
    warnDropped(count, bytes,
                "they went with the spool folder, which was removed and is made again");
  }
  return true;
}

Bytes FSDataKeeper::pull(const std::string& uuid) {
  const std::string name = fileName(uuid);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  // A lent item can be pulled too. Its entry is gone afterwards, so a later settle() with its
  // ticket finds nothing to do.
  if (!it->second.lent) index_.pull(name);
  forget(name);
  return loadAndRemoveFile(pathOf(uuid));
}

std::pair<Bytes, std::string> FSDataKeeper::pullOldest() {
  auto [path, name] = index_.pullOldest();
  if (name.empty()) return {};
  // Copied before forget() erases the entry. The index knows only the file name, which for a
  // hashed uuid is not what the caller pushed.
  std::string uuid = entries_.at(name).uuid;
  forget(name);
  return {loadAndRemoveFile(toText(path)), std::move(uuid)};
}

LongTermDataKeeper::HandOut FSDataKeeper::handOutOldest() {
  while (index_.size() > 0) {
    auto [path, name] = index_.pullOldest();
    Entry& entry = entries_.at(name);
    Bytes data = readFile(toText(path));
    if (data.empty()) {
      // Gone behind the keeper's back, or an empty document: nothing to send.
      std::error_code error;
      fs::remove(toText(path), error);
      forget(name);
      continue;
    }
    // The name has left the index, so the item can be neither evicted nor lent again, while its
    // entry still counts the bytes.
    entry.lent = true;
    return HandOut{std::move(data), entry.uuid, entry.ticket};
  }
  return {};
}

void FSDataKeeper::giveBack(const std::string& uuid, uint64_t ticket) {
  const std::string name = fileName(uuid);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.lent || it->second.ticket != ticket) return;
  const std::string path = pathOf(uuid);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    forget(name);
    return;
  }
  it->second.lent = false;
  // Queued under its old age, not a new one: an item of age 5 goes ahead of those of age 7 and 9
  // again.
  index_.push(name, toBytes(path), it->second.age);
}

void FSDataKeeper::settle(const std::string& uuid, uint64_t ticket) {
  const std::string name = fileName(uuid);
  const auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.lent || it->second.ticket != ticket) return;
  std::error_code error;
  fs::remove(pathOf(uuid), error);
  forget(name);
}

Bytes FSDataKeeper::loadAndRemoveFile(const std::string& path) {
  Bytes data = readFile(path);
  std::error_code error;
  fs::remove(path, error);
  return data;
}

// Names already in entries_ are skipped, so a repeated call adds only new files. Every ".part"
// file is deleted, so call it only while no deferred item awaits its commit.
void FSDataKeeper::restoreStateFromPath() {
  const fs::path folder(folder_);
  if (!fs::exists(folder)) makeFolder();
  const std::string partSuffix = std::string(kExtension) + kPartExtension;
  for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
    if (item.is_directory()) continue;
    const std::string file = item.path().filename().string();
    if (file.size() > partSuffix.size() &&
        file.compare(file.size() - partSuffix.size(), partSuffix.size(), partSuffix) == 0) {
      // A write that a crash cut short.
      std::error_code error;
      fs::remove(item.path(), error);
      continue;
    }
    if (item.path().extension() != kExtension || !item.is_regular_file()) continue;
    const std::string name = item.path().stem().string();
    // The keeper names every file it writes plainly; another name was put
    // here by someone else and would not be found again under its uuid.
    if (!isPlainName(name) || entries_.count(name) != 0) continue;
    struct stat info {};
    if (::stat(item.path().c_str(), &info) != 0) throwErrno("read", item.path().string(), errno);
    // Files of one age (or a file system's coarse times) go by name.
    const int64_t modified =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // Nanoseconds: 2 s and 5 ns give 2000000005. A time at or before 1970 becomes 0, the oldest
    // age.
    const uint64_t age = modified > 0 ? static_cast<uint64_t>(modified) : 0;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // The original uuid of a hashed name is not stored, so the item is handed out under its hash,
    // and settling it under that hash reaches the same file.
    entries_[name] = Entry{name, size, ++lastTicket_, false, age};
    index_.push(name, toBytes(item.path().string()), age);
    // Lifts the floor for nextAge(), so that new items sort after every file found here even when
    // the clock is behind them.
    lastAge_ = std::max(lastAge_, age);
    diskBytes_ += size;
  }
}

}  // namespace vud::edge
