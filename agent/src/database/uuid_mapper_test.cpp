/*
 * Checks the id map from outside, through its public calls and the bytes of its table files. Each
 * test works in a temporary folder, changes a mapper built on it, and compares the answers with
 * literal ids, counts and exception texts. A restart is played by building a second mapper on the
 * same folder after saveMapping, an older or damaged store by writing the table by hand before the
 * mapper reads it. Two walkers over the slots, one strict and one that allows a UUID without a
 * record, confirm that both directions of the map agree.
 */
#include "database/uuid_mapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vud/testing/temp_dir.h"

namespace uuid_mapper_test {

using vud_db_utils::UuidMapper;
namespace fs = std::filesystem;

const std::string kTime = "1970-01-01T00:00:00.000000+00:00";

// Binary mode keeps the bytes as they are, since whole tables are compared. A file that cannot be
// opened gives an empty text, not an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is written out
// before a mapper built next reads the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string uuid(uint64_t i) { return "uuid-" + std::to_string(i); }

// Every slot agrees with the maps, and size() counts the persons.
void expectConsistent(UuidMapper& mapper) {
  // Each mapper call takes the lock by itself, so the walk sees one state only while no other
  // thread changes the map; the threaded test joins first.
  const auto records = mapper.getUuids();
  uint64_t persons = 0;
  for (uint64_t id = 0; id < mapper.length(); ++id) {
    const std::string slot = mapper.getUuid(id);
    if (slot == "-1") continue;
    ++persons;
    EXPECT_EQ(mapper.getId(slot), id) << slot;
    EXPECT_EQ(records.count(slot), 1u) << slot;
  }
  EXPECT_EQ(mapper.size(), persons);
  // Each slot's UUID was found among the records, so equal counts leave no room for a record whose
  // UUID stands at no slot.
  EXPECT_EQ(records.size(), persons);
}

// As expectConsistent, for a map whose slots may hold a UUID without a
// record (as a table file may).
void expectConsistentIfRecorded(UuidMapper& mapper) {
  const auto records = mapper.getUuids();
  for (uint64_t id = 0; id < mapper.length(); ++id) {
    const std::string slot = mapper.getUuid(id);
    if (slot != "-1") {
      EXPECT_EQ(mapper.getId(slot), id) << slot;
    }
  }
  // The way back: starting from the records catches one whose UUID has lost its slot, which the
  // walk over the slots cannot see.
  for (const auto& [uuid, record] : records) {
    EXPECT_EQ(mapper.getUuid(mapper.getId(uuid)), uuid);
  }
  EXPECT_EQ(mapper.size(), records.size());
}

template <typename F>
void expectThrowText(F&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(UuidMapperTest, IdsAreReusedSmallestFirst) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(mapper.setUuid(uuid(i), "t", kTime, true), i);
  mapper.removeId(1);
  EXPECT_EQ(mapper.getUuid(1), "-1");
  EXPECT_EQ(mapper.setUuid("x", "t", kTime, true), 1u);

  // No slot is free any more, so the id is the table's length, 3.
  EXPECT_EQ(mapper.setUuid(uuid(3), "t", kTime, true), 3u);
  mapper.removeUuid(uuid(3));
  // Freed in the order 3, 1 but given out as 1, 3: the value decides, not the time of freeing.
  // With both taken the next id is the length, 4.
  mapper.removeId(1);
  EXPECT_EQ(mapper.setUuid("p", "t", kTime, true), 1u);
  EXPECT_EQ(mapper.setUuid("q", "t", kTime, true), 3u);
  EXPECT_EQ(mapper.setUuid("r", "t", kTime, true), 4u) << "then the table's length";
  expectConsistent(mapper);

  expectThrowText([&] { mapper.getUuid(5); }, "ID element [5] doesn't exist");
  expectThrowText([&] { mapper.getId("nobody"); }, "UUID element [nobody] wasn't found");
  expectThrowText([&] { mapper.getUuidTemplate("nobody"); }, "UUID sample [nobody] wasn't found");

  // Unknown entries change nothing.
  const auto before = mapper.getUuids();
  mapper.removeId(5);
  mapper.removeId(1000);
  mapper.removeUuid("nobody");
  EXPECT_EQ(mapper.getUuids(), before);
  EXPECT_EQ(mapper.length(), 5u);
}

// A held id is free in the table at once but given again only once released;
// a reload or a purge forgets the hold with the rest.
TEST(UuidMapperTest, HeldIdsAreGivenOnlyOnceReleased) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  for (uint64_t i = 0; i < 4; ++i) mapper.setUuid(uuid(i), "t", kTime, true);
  mapper.removeId(1, true);
  mapper.removeId(2, true);
  EXPECT_EQ(mapper.getUuid(1), "-1");
  // Slots 1 and 2 are free but held, so the next id is the length, 4. idFor only asks, so the
  // setUuid after it still gets that id.
  EXPECT_EQ(mapper.idFor("x"), 4u);
  EXPECT_EQ(mapper.setUuid("x", "t", kTime, true), 4u);
  ASSERT_TRUE(mapper.saveMapping());
  EXPECT_EQ(UuidMapper(dir.path()).getUuid(1), "-1") << "written free";
  // Of the three only 2 is held: 3 is taken by uuid-3, and 99 lies beyond the five slots.
  mapper.releaseHeldIds({2, 3, 99});
  EXPECT_EQ(mapper.setUuid("y", "t", kTime, true), 2u);
  EXPECT_EQ(mapper.setUuid("z", "t", kTime, true), 5u) << "1 is still held";
  EXPECT_EQ(mapper.getUuid(3), uuid(3)) << "releasing a taken id changes nothing";
  expectConsistent(mapper);
  // Saved before the release, the table has slots 1 and 2 free, and "y" and "z" are not in it.
  // With the hold on 1 forgotten too, 1 is the smallest free id.
  mapper.loadMapping();
  EXPECT_EQ(mapper.setUuid("w", "t", kTime, true), 1u) << "the saved table's free id";
}

// A UUID that has an id keeps it, whether it has a record (given by the map
// itself) or not (a table written by an older or hand-edited store): with
// the reuse flag it gets its record at that id, without it the call is
// refused; either way the map stays two-way and saves a table that loads.
TEST(UuidMapperTest, AUuidKeepsItsOneIdWithOrWithoutARecord) {
  struct Case {
    const char* why;
    std::string table;  // empty: "a" given id 0 by setUuid
    bool reuse;
    bool refused;
  };
  const Case kCases[] = {
      {"with a record, reused", "", true, false},
      {"with a record, not reused", "", false, true},
      {"without a record, reused (the platform adds the person)", "2\n-1\na\nCORRECT\n", true,
       false},
      {"without a record, not reused", "2\n-1\na\nCORRECT\n", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::testing::TempDir dir;
    // The table must be there before the mapper is built, because the constructor reads it.
    // setUuid cannot bring about a UUID without a record, as it stores both together.
    if (!c.table.empty()) writeFile(dir.path() + "/.mapping_table", c.table);
    UuidMapper mapper(dir.path());
    if (c.table.empty()) {
      mapper.setUuid("a", "t1", kTime, true);
    } else {
      EXPECT_EQ(mapper.getUuids().count("a"), 0u);
    }
    const uint64_t id = mapper.getId("a");
    const uint64_t length = mapper.length();
    const auto before = mapper.getUuids();

    testing::internal::CaptureStdout();
    if (c.refused) {
      expectThrowText([&] { mapper.setUuid("a", "t2", "s2", c.reuse); },
                      "Person UUID duplicate: a");
      EXPECT_EQ(mapper.getUuids(), before);
    } else {
      EXPECT_EQ(mapper.setUuid("a", "t2", "s2", c.reuse), id);
      EXPECT_EQ(mapper.getUuidTemplate("a"), "t2");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(mapper.getId("a"), id);
    EXPECT_EQ(mapper.length(), length);
    // In the refused case without a record "a" still has none, so the strict check would fail
    // here.
    expectConsistentIfRecorded(mapper);

    // Freeing the UUID frees its one id; the table written loads again.
    mapper.removeUuid("a");
    EXPECT_EQ(mapper.getUuid(id), "-1");
    // Free slots, no UUID in the id map.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mapper.checkIsMapperValid());
    // std::clog goes to standard error, hence that capture. The freed slot still counts: the
    // length is 1 where setUuid gave the id and 2 for the written table.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "UuidMapper::_idToUuid size " +
                                                          std::to_string(length) +
                                                          "\nUuidMapper::_uuidToId size 0\n");
    ASSERT_TRUE(mapper.saveMapping());
    EXPECT_TRUE(vud_db_utils::checkIsCorrectIdSet(mapper.tablePath()));
    UuidMapper again(dir.path());
    EXPECT_EQ(again.length(), length);
    EXPECT_EQ(again.size(), 0u);
  }
}

// updateUuid over an id that holds another UUID: that UUID loses the id in
// both directions, so no lookup leads to an id that holds someone else.
TEST(UuidMapperTest, UpdatingAnIdThatHoldsAnotherUuidDropsThatUuid) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  mapper.setUuid("a", "ta", kTime, true);
  mapper.setUuid("b", "tb", kTime, true);
  mapper.updateUuid(0, "c", "tc", kTime);
  EXPECT_EQ(mapper.getUuid(0), "c");
  EXPECT_EQ(mapper.getId("c"), 0u);
  expectThrowText([&] { mapper.getId("a"); }, "UUID element [a] wasn't found");
  expectThrowText([&] { mapper.getUuidTemplate("a"); }, "UUID sample [a] wasn't found");
  expectConsistent(mapper);
  // "a" is new again: it takes a new id, and "c" keeps its own.
  EXPECT_EQ(mapper.setUuid("a", "ta", kTime, false), 2u);
  EXPECT_EQ(mapper.getId("c"), 0u);
  expectConsistent(mapper);
}

TEST(UuidMapperTest, UnfitTextsAndBadIdsAreRefusedWithNothingChanged) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  mapper.setUuid("a", "t", kTime, true);
  mapper.setUuid("b", "t", kTime, true);
  const auto before = mapper.getUuids();

  struct Case {
    std::string uuid, templateId, time;
    const char* why;
  };
  const Case kCases[] = {
      {"x y", "t", kTime, "blank in the UUID"},
      {"x\nCORRECT", "t", kTime, "line feed forging a line"},
      {"x", "t\tu", kTime, "tab in the template id"},
      {"x", "t", "1970 x", "blank in the time"},
      {"", "t", kTime, "empty UUID"},
      {"x", "", kTime, "empty template id"},
      {std::string(129, 'u'), "t", kTime, "129 bytes"},
      {"x\x01", "t", kTime, "control character"},
      {"-1", "t", kTime, "the free-slot text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // With fit texts both calls would go through, setUuid as a new UUID and updateUuid on the
    // existing id 0, so the text alone brings the refusal.
    EXPECT_THROW(mapper.setUuid(c.uuid, c.templateId, c.time, true), std::invalid_argument);
    EXPECT_THROW(mapper.updateUuid(0, c.uuid, c.templateId, c.time), std::invalid_argument);
  }
  // The limit is inclusive. Getting id 2 also shows that the eighteen refused calls took no slot.
  EXPECT_EQ(mapper.setUuid(std::string(128, 'u'), "t", kTime, true), 2u) << "128 bytes fit";
  mapper.removeId(2);

  // Removing id 2 freed the slot but kept it, so the length is 3 and id 3 is the first out of
  // range. The call after it fails because "a" stands at 0.
  EXPECT_THROW(mapper.updateUuid(3, "c", "t", kTime), std::out_of_range);
  expectThrowText([&] { mapper.updateUuid(1, "a", "t", kTime); }, "Person UUID duplicate: a");
  EXPECT_EQ(mapper.getUuids(), before);
  EXPECT_EQ(mapper.length(), 3u);

  // A proper update re-records the slot.
  mapper.updateUuid(1, "b", "t9", "s9");
  EXPECT_EQ(mapper.getUuidTemplate("b"), "t9");
  expectConsistent(mapper);
}

TEST(UuidMapperTest, TableFiles) {
  struct Case {
    std::string table;  // "" : no file
    std::string backup;
    uint64_t length;    // slots loaded
    uint64_t persons;
    const char* why;
  };
  // Two slots with one person, so a case that falls back to this table (length 2, size 1) is told
  // apart from one that starts empty (0 and 0).
  const std::string good = "2\na t " + kTime + "\n-1\nCORRECT\n";
  const Case kCases[] = {
      {"2\n-1\n-1\nCORRECT\n", "", 2, 0, "two free ids"},
      {"2\n-1\n-1\n", "", 0, 0, "no CORRECT and no backup"},
      {"2\na t " + kTime + "\n-1", good, 2, 1, "cut table: the backup"},
      {"2\na t " + kTime + "\n-", good, 2, 1, "cut in the middle of a line"},
      {"3\n-1\n-1\nCORRECT\n", "", 0, 0, "fewer slot lines than the count"},
      {"1\n-1\n-1\nCORRECT\n", "", 0, 0, "more slot lines than the count"},
      {"1\n-1\nCORRECT\nx\n", "", 0, 0, "a line after CORRECT"},
      {"2\na t\n-1\nCORRECT\n", "", 0, 0, "two words"},
      {"2\na t  s\n-1\nCORRECT\n", "", 0, 0, "an empty word"},
      {"x\nCORRECT\n", "", 0, 0, "no count"},
      {"", "1\nb u " + kTime + "\nCORRECT\n", 1, 1, "no table: the backup"},
      {"2\nu1\nu2 t s\nCORRECT\n", "", 2, 1, "a UUID alone swallows nothing"},
      {"2\nsame t1 2026\nsame t2 2025\nCORRECT\n", "1\nb u " + kTime + "\nCORRECT\n", 1, 1,
       "one UUID at two ids: the backup"},
      {"2\nsame t1 2026\nsame t2 2025\nCORRECT\n", "", 0, 0, "one UUID at two ids, no backup"},
      {"3\nsame\n-1\nsame t s\nCORRECT\n", "", 0, 0, "once alone, once with a record"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::testing::TempDir dir;
    if (!c.table.empty()) writeFile(dir.file(".mapping_table"), c.table);
    if (!c.backup.empty()) writeFile(dir.file(".mapping_table~"), c.backup);
    UuidMapper mapper(dir.path());
    // A refused table is not loaded in part: for "3\n-1\n-1\nCORRECT\n" the two well-formed slot
    // lines are dropped with the rest, and the length is 0.
    EXPECT_EQ(mapper.length(), c.length);
    EXPECT_EQ(mapper.size(), c.persons);
  }

  // The counts in the loop cannot tell which UUID got the record. Here u1, alone on its line,
  // keeps id 0 and must not take the next line as its own record.
  vud::testing::TempDir dir;
  writeFile(dir.file(".mapping_table"), "2\nu1\nu2 t s\nCORRECT\n");
  UuidMapper mapper(dir.path());
  EXPECT_EQ(mapper.getUuid(0), "u1");
  EXPECT_EQ(mapper.getId("u1"), 0u);
  EXPECT_EQ(mapper.getUuidTemplate("u2"), "t");
  EXPECT_EQ(mapper.getId("u2"), 1u);

  // Two free ids from the file: the next two ids are 0 and 1.
  writeFile(dir.file(".mapping_table"), "2\n-1\n-1\nCORRECT\n");
  mapper.loadMapping();
  EXPECT_EQ(mapper.setUuid("a", "t", kTime, true), 0u);
  EXPECT_EQ(mapper.setUuid("b", "t", kTime, true), 1u);
}

TEST(UuidMapperTest, SaveAfterPurgeKeepsTheOldTableAsBackup) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  mapper.setUuid("a", "t", kTime, true);
  ASSERT_TRUE(mapper.saveMapping());
  const std::string first = readFile(mapper.tablePath());
  EXPECT_EQ(first, "1\na t " + kTime + "\nCORRECT\n");
  EXPECT_FALSE(fs::exists(mapper.backupPath())) << "no valid table before: no backup";

  mapper.purgeAllMaps();
  EXPECT_EQ(mapper.size(), 0u);
  EXPECT_EQ(readFile(mapper.tablePath()), first) << "files stay until the next save";
  ASSERT_TRUE(mapper.saveMapping());
  EXPECT_EQ(readFile(mapper.tablePath()), "0\nCORRECT\n");
  EXPECT_EQ(readFile(mapper.backupPath()), first);
  EXPECT_TRUE(vud_db_utils::checkIsCorrectIdSet(mapper.tablePath()));

  // A table that cannot be written is reported; nothing is left beside it.
  fs::remove(mapper.tablePath());
  // A folder under the table's name stands in the way: the temporary file cannot be renamed over
  // it, and it is no valid table to copy over the backup.
  fs::create_directory(mapper.tablePath());
  EXPECT_FALSE(mapper.saveMapping());
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "the table (a folder here) and the backup";
}

TEST(UuidMapperTest, TenThousandSlotsRoundTrip) {
  vud::testing::TempDir dir;
  std::vector<std::string> slots;
  {
    UuidMapper mapper(dir.path());
    for (uint64_t i = 0; i < 10000; ++i) {
      mapper.setUuid(uuid(i), "tpl-" + std::to_string(i), kTime, true);
    }
    for (uint64_t i = 0; i < 10000; i += 7) mapper.removeId(i);
    ASSERT_TRUE(mapper.saveMapping());
  }
  // Slot 0 holds a UUID without record, written as the UUID alone (as an
  // older store wrote it); id 1 is free.
  std::string table = readFile(dir.file(".mapping_table"));
  const std::string first = "10000\n-1\n" + uuid(1) + " tpl-1 " + kTime + "\n";
  ASSERT_EQ(table.compare(0, first.size(), first), 0);
  // There are still two slot lines after the count, so the table keeps its shape; uuid-1 moves to
  // slot 0 and loses its record.
  table.replace(0, first.size(), "10000\n" + uuid(1) + "\n-1\n");
  writeFile(dir.file(".mapping_table"), table);
  {
    UuidMapper mapper(dir.path());
    // Loading and saving in turn puts the edited table through the mapper, so the one built below
    // reads the mapper's own writing of a UUID alone.
    ASSERT_TRUE(mapper.saveMapping());
    for (uint64_t id = 0; id < mapper.length(); ++id) slots.push_back(mapper.getUuid(id));
  }
  ASSERT_TRUE(vud_db_utils::checkIsCorrectIdSet(dir.file(".mapping_table")));
  UuidMapper loaded(dir.path());
  ASSERT_EQ(loaded.length(), slots.size());
  for (uint64_t id = 0; id < slots.size(); ++id) ASSERT_EQ(loaded.getUuid(id), slots[id]) << id;
  EXPECT_EQ(loaded.getUuidTemplate(uuid(2)), "tpl-2");
  EXPECT_EQ(loaded.getId(uuid(1)), 0u);
  EXPECT_THROW(loaded.getUuidTemplate(uuid(1)), std::runtime_error);
  const std::string before = readFile(dir.file(".mapping_table"));
  // Slot 0 is taken by uuid-1, so 1 comes before the next free id, 7. Removing it again restores
  // the slots as read, and the saved bytes must match.
  EXPECT_EQ(loaded.setUuid("new", "t", kTime, true), 1u) << "id 1 was freed";
  loaded.removeId(1);
  ASSERT_TRUE(loaded.saveMapping());
  EXPECT_EQ(readFile(dir.file(".mapping_table")), before) << "written as it was read";
}

TEST(UuidMapperTest, FourThreadsKeepTheInvariants) {
  vud::testing::TempDir dir;
  UuidMapper mapper(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; it keeps the
    // threads' UUIDs apart, as in "2-17".
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const uint64_t id =
            mapper.setUuid(std::to_string(t) + "-" + std::to_string(i), "t", kTime, true);
        // The id is still this thread's: a taken id is given to nobody else, and the other threads
        // free only ids they got themselves.
        if (i % 3 == 0) mapper.removeId(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  expectConsistent(mapper);
  // Of 300 turns, 100 have i % 3 == 0 and are freed again, so each thread leaves 200 persons, 800
  // together, whatever the order in which the threads ran.
  EXPECT_EQ(mapper.size(), 4u * 200u);
  ASSERT_TRUE(mapper.saveMapping());
  UuidMapper loaded(dir.path());
  EXPECT_EQ(loaded.getUuids(), mapper.getUuids());
}

}  // namespace uuid_mapper_test
