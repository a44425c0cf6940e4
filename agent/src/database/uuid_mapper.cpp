#include "database/uuid_mapper.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "database/atomic_file.h"
#include "filesystem_utils.h"

namespace vud_db_utils {

namespace {

const char* const kCorrect = "CORRECT";

struct Slot {
  std::string uuid;
  bool hasRecord = false;
  UuidMapper::ProfileData record;
};

bool readWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = std::move(all).str();
  return !in.bad();
}

bool isFitWord(std::string_view word) {
  if (word.empty() || word.size() > UuidMapper::kMaxTextBytes) return false;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Splits a slot line into its words (exactly one blank between them).
bool splitSlot(std::string_view line, Slot* slot) {
  std::string_view words[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    if (count == 3) return false;
    const size_t blank = line.find(' ', start);
    words[count++] = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
    if (!isFitWord(words[count - 1])) return false;
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (count == 2) return false;
  slot->uuid.assign(words[0]);
  if (count == 1) return true;
  if (slot->uuid == UuidMapper::kFreeSlot) return false;
  slot->hasRecord = true;
  slot->record = {std::string(words[1]), std::string(words[2])};
  return true;
}

// The slots of a table text; false unless the text is exactly a count N,
// N slot lines and "CORRECT", each line ended by a line feed, and no UUID
// stands at two ids (the two-way map could not hold it). Without `slots`
// only checks, keeping no copy of the table's texts (a large map is
// checked at every save).
bool parseTable(const std::string& text, std::vector<Slot>* slots) {
  if (text.empty() || text.back() != '\n') return false;
  size_t position = 0;
  const std::string_view all(text);
  auto nextLine = [&](std::string_view* line) {
    if (position >= all.size()) return false;
    const size_t end = all.find('\n', position);
    *line = all.substr(position, end - position);
    position = end + 1;
    return true;
  };
  std::string_view line;
  if (!nextLine(&line) || line.empty() || line.size() > 19) return false;
  uint64_t count = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + static_cast<uint64_t>(c - '0');
  }
  if (slots != nullptr) slots->clear();
  std::unordered_set<std::string_view> seen;
  Slot scratch;
  for (uint64_t i = 0; i < count; ++i) {
    Slot fresh;
    Slot& slot = slots != nullptr ? fresh : scratch;
    slot.hasRecord = false;
    if (!nextLine(&line) || !splitSlot(line, &slot)) return false;
    const std::string_view uuid = line.substr(0, slot.uuid.size());
    if (slot.uuid != UuidMapper::kFreeSlot && !seen.insert(uuid).second) return false;
    if (slots != nullptr) slots->push_back(std::move(slot));
  }
  return nextLine(&line) && line == kCorrect && position == text.size();
}

}  // namespace

bool checkIsCorrectIdSet(const std::string& path) {
  try {
    std::string text;
    return readWhole(path, &text) && parseTable(text, nullptr);
  } catch (...) {
    return false;
  }
}

bool UuidMapper::isFitText(const std::string& text) { return isFitWord(text); }

namespace {

void requireFit(const std::string& text, const char* what) {
  if (!UuidMapper::isFitText(text) || (what[0] == 'U' && text == UuidMapper::kFreeSlot)) {
    throw std::invalid_argument(std::string("UuidMapper: unfit ") + what +
                                ": 1 to 128 bytes without white space or control characters");
  }
}

}  // namespace

UuidMapper::UuidMapper(const std::string& rootFolder)
    : tablePath_(rootFolder + "/.mapping_table"),
      backupPath_(rootFolder + "/.mapping_table~") {
  loadMapping();
}

void UuidMapper::loadMapping() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Slot> slots;
  std::string text;
  const bool loaded = (readWhole(tablePath_, &text) && parseTable(text, &slots)) ||
                      (readWhole(backupPath_, &text) && parseTable(text, &slots));
  if (!loaded) return;
  _idToUuid.clear();
  _freeIds.clear();
  _heldIds.clear();
  _uuidToId.clear();
  _uuidToProfileData.clear();
  _idToUuid.reserve(slots.size());
  for (uint64_t id = 0; id < slots.size(); ++id) {
    Slot& slot = slots[id];
    if (slot.uuid == kFreeSlot) {
      _freeIds.insert(id);
    } else {
      _uuidToId.emplace(slot.uuid, id);
      if (slot.hasRecord) _uuidToProfileData.emplace(slot.uuid, std::move(slot.record));
    }
    _idToUuid.push_back(std::move(slot.uuid));
  }
}

bool UuidMapper::saveMapping() noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string old;
    if (readWhole(tablePath_, &old) && parseTable(old, nullptr)) {
      // A failed copy only costs the backup; the table is still written.
      writeFileAtomically(backupPath_, old);
    }
    // About as long as the old one: one allocation, and the old one gone first.
    const size_t expected = old.size() + 4096;
    std::string().swap(old);
    std::string text;
    text.reserve(expected);
    text += std::to_string(_idToUuid.size()) + "\n";
    for (const auto& uuid : _idToUuid) {
      text += uuid;
      const auto record = _uuidToProfileData.find(uuid);
      if (record != _uuidToProfileData.end()) {
        text += ' ';
        text += record->second.templateId;
        text += ' ';
        text += record->second.time;
      }
      text += '\n';
    }
    text += kCorrect;
    text += '\n';
    // A purge may have taken the folder away with the table; a workspace no
    // longer in place gets no folder made.
    utils::filesystem::requireLockedWorkspace(tablePath_);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(tablePath_).parent_path(), ignored);
    return writeFileAtomically(tablePath_, text);
  } catch (...) {
    return false;
  }
}

uint64_t UuidMapper::setUuid(const std::string& uuid, const std::string& templateId,
                             const std::string& time, bool reuse) {
  requireFit(uuid, "UUID");
  requireFit(templateId, "template id");
  requireFit(time, "time");
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = _uuidToId.find(uuid);
  if (known != _uuidToId.end()) {
    // A UUID keeps the one id it has, with or without a record: a second id
    // would leave the first one behind in the reverse map.
    if (!reuse) throw std::invalid_argument("Person UUID duplicate: " + uuid);
    _uuidToProfileData[uuid] = ProfileData{templateId, time};
    return known->second;
  }
  uint64_t id;
  if (!_freeIds.empty()) {
    id = *_freeIds.begin();
    _freeIds.erase(_freeIds.begin());
    _idToUuid[id] = uuid;
  } else {
    id = _idToUuid.size();
    _idToUuid.push_back(uuid);
  }
  _uuidToId.emplace(uuid, id);
  _uuidToProfileData[uuid] = ProfileData{templateId, time};
  return id;
}

uint64_t UuidMapper::idFor(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = _uuidToId.find(uuid);
  if (known != _uuidToId.end()) return known->second;
  return _freeIds.empty() ? _idToUuid.size() : *_freeIds.begin();
}

void UuidMapper::updateUuid(uint64_t id, const std::string& uuid, const std::string& templateId,
                            const std::string& time) {
  requireFit(uuid, "UUID");
  requireFit(templateId, "template id");
  requireFit(time, "time");
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= _idToUuid.size()) {
    throw std::out_of_range("ID element [" + std::to_string(id) + "] doesn't exist");
  }
  const auto known = _uuidToId.find(uuid);
  if (known != _uuidToId.end() && known->second != id) {
    throw std::invalid_argument("Person UUID duplicate: " + uuid);
  }
  if (known == _uuidToId.end()) _uuidToId.emplace(uuid, id);
  // Another UUID at the id loses its place in both directions.
  const std::string& old = _idToUuid[id];
  if (old != uuid && old != kFreeSlot) _uuidToId.erase(old);
  _uuidToProfileData.erase(old);
  _uuidToProfileData[uuid] = ProfileData{templateId, time};
  if (_idToUuid[id] == kFreeSlot) {
    _freeIds.erase(id);
    _heldIds.erase(id);
  }
  _idToUuid[id] = uuid;
}

void UuidMapper::freeSlotLocked(uint64_t id, bool hold) {
  const std::string uuid = _idToUuid[id];
  _uuidToProfileData.erase(uuid);
  const auto known = _uuidToId.find(uuid);
  if (known == _uuidToId.end()) return;
  _uuidToId.erase(known);
  _idToUuid[id] = kFreeSlot;
  (hold ? _heldIds : _freeIds).insert(id);
}

void UuidMapper::removeId(uint64_t id, bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id < _idToUuid.size()) freeSlotLocked(id, hold);
}

void UuidMapper::releaseHeldIds(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const uint64_t id : ids) {
    if (_heldIds.erase(id) > 0) _freeIds.insert(id);
  }
}

void UuidMapper::holdFreeIds(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const uint64_t id : ids) {
    if (_freeIds.erase(id) > 0) _heldIds.insert(id);
  }
}

void UuidMapper::removeUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  _uuidToProfileData.erase(uuid);
  const auto known = _uuidToId.find(uuid);
  if (known == _uuidToId.end()) return;
  const uint64_t id = known->second;
  _uuidToId.erase(known);
  _idToUuid[id] = kFreeSlot;
  _freeIds.insert(id);
}

std::string UuidMapper::getUuid(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= _idToUuid.size()) {
    throw std::runtime_error("ID element [" + std::to_string(id) + "] doesn't exist");
  }
  return _idToUuid[id];
}

uint64_t UuidMapper::getId(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = _uuidToId.find(uuid);
  if (known == _uuidToId.end()) {
    throw std::runtime_error("UUID element [" + uuid + "] wasn't found");
  }
  return known->second;
}

std::string UuidMapper::getUuidTemplate(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto record = _uuidToProfileData.find(uuid);
  if (record == _uuidToProfileData.end()) {
    throw std::runtime_error("UUID sample [" + uuid + "] wasn't found");
  }
  return record->second.templateId;
}

std::map<std::string, UuidMapper::ProfileData> UuidMapper::getUuids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _uuidToProfileData;
}

uint64_t UuidMapper::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return _uuidToProfileData.size();
}

uint64_t UuidMapper::length() {
  std::lock_guard<std::mutex> lock(mutex_);
  return _idToUuid.size();
}

void UuidMapper::purgeAllMaps() {
  std::lock_guard<std::mutex> lock(mutex_);
  _idToUuid.clear();
  _freeIds.clear();
  _heldIds.clear();
  _uuidToId.clear();
  _uuidToProfileData.clear();
}

bool UuidMapper::checkIsMapperValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::clog << "UuidMapper::_idToUuid size " << _idToUuid.size() << "\n";
  std::clog << "UuidMapper::_uuidToId size " << _uuidToId.size() << "\n";
  return _idToUuid.size() == _uuidToId.size();
}

bool UuidMapper::findRecord(const std::string& uuid, uint64_t* id, ProfileData* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = _uuidToId.find(uuid);
  const auto data = _uuidToProfileData.find(uuid);
  if (known == _uuidToId.end() || data == _uuidToProfileData.end()) return false;
  *id = known->second;
  *record = data->second;
  return true;
}

void UuidMapper::releaseNewId(uint64_t id, const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= _idToUuid.size() || _idToUuid[id] != uuid) return;
  freeSlotLocked(id, false);
  if (id + 1 == _idToUuid.size() && _idToUuid[id] == kFreeSlot) {
    _freeIds.erase(id);
    _idToUuid.pop_back();
  }
}

}  // namespace vud_db_utils
