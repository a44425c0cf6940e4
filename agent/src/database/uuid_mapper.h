// UuidMapper: the two-way map between the platform's profile UUIDs and the
// face database's dense numeric ids, with a small record per person, kept in
// the text file ".mapping_table" of the store's root folder and its backup
// ".mapping_table~".
//
// Ids of removed persons are reused, smallest first, so the id space stays
// dense: the id picks the person's folder and place in the matcher's lists.
// An id removed with `hold` is free in the table but handed out only once
// released (its folder must be gone first, and that waits for a saved map).
//
// The file, one item per line, each ended by a line feed:
//   N                         the number of slots
//   -1                        a free id, or
//   <uuid>                    a slot whose UUID has no record, or
//   <uuid> <templateId> <time>
//   ...                       (N slot lines in id order)
//   CORRECT
// Texts holding white space or control characters are refused (they would
// shift the words of a line), so every table written reads back as it was.
// A UUID stands at one id at most.
// A table that is not exactly this shape is not used: the backup is read
// instead, and failing that the map starts empty.
//
// Made by the database factory and shared with the person store; every
// public member locks the object for its whole run, so any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vud_db_utils {

// Whether `path` holds a table of the shape above. Never throws.
bool checkIsCorrectIdSet(const std::string& path);

class UuidMapper {
 public:
  struct ProfileData {
    std::string templateId;
    std::string time;
    bool operator==(const ProfileData& other) const {
      return templateId == other.templateId && time == other.time;
    }
  };

  // The text of a free slot.
  static constexpr const char* kFreeSlot = "-1";
  static constexpr size_t kMaxTextBytes = 128;

  // Reads the table under `rootFolder` (see loadMapping).
  explicit UuidMapper(const std::string& rootFolder);

  // Replaces the maps with the table file's content, or the backup's when the
  // table is not valid; when neither is valid the maps stay as they are.
  void loadMapping();
  // Copies a valid table over the backup, then writes the table through a
  // temporary file renamed into place, making the folder when it is gone.
  // Whether the table was written; never throws.
  bool saveMapping() noexcept;

  // Gives `uuid` an id: a new UUID the smallest free id or a new one. A UUID
  // that already has an id (with a record, or without one as an older table
  // may hold it) keeps it: with `reuse` it gets the record (templateId, time)
  // there; without, std::invalid_argument "Person UUID duplicate: " + uuid,
  // nothing changed. Throws std::invalid_argument too for a text that is
  // empty, longer than kMaxTextBytes, holds white space or control
  // characters, or (the UUID) is "-1".
  uint64_t setUuid(const std::string& uuid, const std::string& templateId,
                   const std::string& time, bool reuse);
  // The id setUuid would give `uuid` now; changes nothing.
  uint64_t idFor(const std::string& uuid);
  // Records `uuid` with (templateId, time) at `id`; a free id is taken, and
  // another UUID that stood at the id loses it and its record (its getId
  // throws afterwards). Throws std::out_of_range for an id at or beyond the
  // table's length, std::invalid_argument for an unfit text or "Person UUID
  // duplicate: " + uuid when another id holds it; nothing changes then.
  void updateUuid(uint64_t id, const std::string& uuid, const std::string& templateId,
                  const std::string& time);
  // Frees the id (an id beyond the table changes nothing). A held id is
  // written free but not given to anybody until releaseHeldIds.
  void removeId(uint64_t id, bool hold = false);
  // Makes the held ids among `ids` free to give.
  void releaseHeldIds(const std::vector<uint64_t>& ids);
  // Holds the free ids among `ids` (as removeId with `hold` does).
  void holdFreeIds(const std::vector<uint64_t>& ids);
  // Frees the UUID's id (an unknown UUID changes nothing).
  void removeUuid(const std::string& uuid);

  // The slot's text, "-1" when free; throws std::runtime_error
  // "ID element [id] doesn't exist" beyond the table.
  std::string getUuid(uint64_t id);
  // Throws std::runtime_error "UUID element [uuid] wasn't found".
  uint64_t getId(const std::string& uuid);
  // Throws std::runtime_error "UUID sample [uuid] wasn't found".
  std::string getUuidTemplate(const std::string& uuid);
  std::map<std::string, ProfileData> getUuids() const;
  // The number of persons (UUIDs with a record).
  uint64_t size();
  // The number of slots, free ones included.
  uint64_t length();
  void purgeAllMaps();
  // Writes both sizes to std::clog; whether the table has no free slot.
  bool checkIsMapperValid();

  // For undoing one change. `id` and `record` are set when `uuid` has an id
  // and a record.
  bool findRecord(const std::string& uuid, uint64_t* id, ProfileData* record);
  // Undoes a setUuid that gave `uuid` the new id `id`: frees the id, and
  // shortens the table again when the id is its last slot.
  void releaseNewId(uint64_t id, const std::string& uuid);

  const std::string& tablePath() const { return tablePath_; }
  const std::string& backupPath() const { return backupPath_; }

  // Whether the mapper can store `text`: 1 to kMaxTextBytes bytes without
  // white space or control characters (a UUID must not be "-1" either).
  static bool isFitText(const std::string& text);

 private:
  void freeSlotLocked(uint64_t id, bool hold);

  const std::string tablePath_;
  const std::string backupPath_;
  std::vector<std::string> _idToUuid;
  std::set<uint64_t> _freeIds;
  std::set<uint64_t> _heldIds;
  std::map<std::string, uint64_t> _uuidToId;
  std::map<std::string, ProfileData> _uuidToProfileData;
  mutable std::mutex mutex_;
};

}  // namespace vud_db_utils
