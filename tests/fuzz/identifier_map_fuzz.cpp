// Fuzz target: the face database's identifier map file (".mapping_table"),
// as a store finds it on disk at start-up. Each input is the table's bytes,
// alone in a folder of its own (no backup). After reading it:
//   - a table the check refuses left the map empty;
//   - the map is two-way: every slot's UUID leads back to its id, every
//     record belongs to a slot;
//   - a save writes a table the check accepts and that reads back slot for
//     slot and record for record;
//   - a new UUID takes the smallest free id (or the next one), and the map
//     still saves and reads back;
//   - a UUID that has an id keeps it, with or without a record: set again
//     with reuse it answers that id, without reuse it is refused with
//     nothing changed;
//   - updating an id that holds another UUID drops that UUID both ways;
//   - after each step the map is two-way and saves and reads back.
// A broken rule aborts. Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang)
// it is a libFuzzer program; otherwise corpus_runner.cpp feeds it the files
// of a folder once, as the plain test does with the seed corpus.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "database/uuid_mapper.h"

namespace identifier_map_fuzz {

namespace fs = std::filesystem;
using vud_db_utils::UuidMapper;

[[noreturn]] void fail(const std::string& what, const std::string& table) {
  std::fprintf(stderr, "identifier_map_fuzz: %s\ntable: %s\n", what.c_str(), table.c_str());
  std::abort();
}

// The folder of the run, emptied before every input and removed at exit.
const fs::path& folder() {
  static const fs::path made = [] {
    fs::path path =
        fs::temp_directory_path() / ("identifier-map-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return path;
  }();
  return made;
}

struct Snapshot {
  std::vector<std::string> slots;
  std::map<std::string, UuidMapper::ProfileData> records;
  bool operator==(const Snapshot& other) const {
    return slots == other.slots && records == other.records;
  }
};

Snapshot snapshotOf(UuidMapper& mapper) {
  Snapshot out;
  for (uint64_t id = 0; id < mapper.length(); ++id) out.slots.push_back(mapper.getUuid(id));
  out.records = mapper.getUuids();
  return out;
}

void checkTwoWay(UuidMapper& mapper, const std::string& table) {
  const Snapshot now = snapshotOf(mapper);
  std::set<std::string> uuids;
  for (uint64_t id = 0; id < now.slots.size(); ++id) {
    const std::string& uuid = now.slots[id];
    if (uuid == UuidMapper::kFreeSlot) continue;
    if (!uuids.insert(uuid).second) fail("UUID " + uuid + " stands at two ids", table);
    if (mapper.getId(uuid) != id) fail("UUID " + uuid + " does not lead back to its id", table);
  }
  for (const auto& [uuid, record] : now.records) {
    if (uuids.count(uuid) == 0) fail("record of " + uuid + " without a slot", table);
  }
  if (mapper.size() != now.records.size()) fail("size() does not count the records", table);
}

// Saves, and reads the written table into a second map.
void checkSaveReadsBack(UuidMapper& mapper, const std::string& table) {
  if (!mapper.saveMapping()) fail("the table was not written", table);
  if (!vud_db_utils::checkIsCorrectIdSet(mapper.tablePath())) {
    fail("the written table is refused", table);
  }
  UuidMapper again(folder().string());
  if (!(snapshotOf(again) == snapshotOf(mapper)))
    fail("the written table reads back otherwise", table);
}

void checkOne(const std::string& table) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder())) fs::remove_all(entry.path(), ignored);
  std::ofstream(folder() / ".mapping_table", std::ios::binary) << table;

  const bool valid = vud_db_utils::checkIsCorrectIdSet((folder() / ".mapping_table").string());
  UuidMapper mapper(folder().string());
  if (!valid && (mapper.length() != 0 || mapper.size() != 0)) {
    fail("a refused table was used", table);
  }
  checkTwoWay(mapper, table);
  checkSaveReadsBack(mapper, table);

  // The smallest free id, or a new one at the end.
  const Snapshot before = snapshotOf(mapper);
  uint64_t expected = before.slots.size();
  for (uint64_t id = 0; id < before.slots.size(); ++id) {
    if (before.slots[id] == UuidMapper::kFreeSlot) {
      expected = id;
      break;
    }
  }
  std::string fresh = "fuzz-new";
  while (std::find(before.slots.begin(), before.slots.end(), fresh) != before.slots.end()) {
    fresh += 'x';
  }
  if (mapper.setUuid(fresh, "t", "s", true) != expected) {
    fail("a new UUID did not take the smallest free id", table);
  }
  checkTwoWay(mapper, table);
  checkSaveReadsBack(mapper, table);

  // Every UUID of the table keeps its one id.
  const Snapshot loaded = snapshotOf(mapper);
  for (uint64_t id = 0; id < loaded.slots.size(); ++id) {
    const std::string& uuid = loaded.slots[id];
    if (uuid == UuidMapper::kFreeSlot) continue;
    const Snapshot before = snapshotOf(mapper);
    try {
      mapper.setUuid(uuid, "t2", "s2", false);
      fail("a UUID that has an id was given another", table);
    } catch (const std::invalid_argument& e) {
      if (std::string(e.what()) != "Person UUID duplicate: " + uuid) {
        fail(std::string("refused with another text: ") + e.what(), table);
      }
    }
    if (!(snapshotOf(mapper) == before)) fail("a refused setUuid changed the map", table);
    if (mapper.setUuid(uuid, "t2", "s2", true) != id) {
      fail("UUID " + uuid + " set again did not keep its id", table);
    }
    checkTwoWay(mapper, table);
  }
  checkSaveReadsBack(mapper, table);

  // The fresh UUID's id given to another: the fresh one is gone both ways.
  std::string other = fresh + "y";
  while (std::find(loaded.slots.begin(), loaded.slots.end(), other) != loaded.slots.end()) {
    other += 'y';
  }
  mapper.updateUuid(expected, other, "t3", "s3");
  try {
    mapper.getId(fresh);
    fail("an id given to another UUID still answers for the old one", table);
  } catch (const std::runtime_error&) {
  }
  checkTwoWay(mapper, table);
  checkSaveReadsBack(mapper, table);
}

}  // namespace identifier_map_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  identifier_map_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
