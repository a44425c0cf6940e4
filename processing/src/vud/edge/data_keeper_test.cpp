/*
 * Exercises the two keepers, one that spools documents as files in a folder and one that holds
 * them in memory, through their public calls and the files left on disk. Each file test starts on
 * a fresh folder. It pushes small patterned documents, then checks names, sizes and the order in
 * which items come back. A restart is played by destroying one keeper and building another on the
 * same folder, so whatever the second one knows was read from disk. Items leave a keeper in two
 * ways: a pull takes them out at once, while a hand-out lends them with a ticket that must later
 * be settled or given back.
 */
#include "vud/edge/data_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/testing/temp_dir.h"

namespace edge_data_keeper_test {

namespace fs = std::filesystem;
using vud::edge::Bytes;
using vud::edge::FSDataKeeper;
using vud::edge::InRamDataKeeper;

// 1 GiB, far above what any test here writes, so a keeper with this budget never evicts because of
// it.
constexpr uint64_t kLarge = 1u << 30;

// Element i is seed + 13 * i modulo 256, so bytes(3, 1) is 1, 14, 27. Two seeds below 256 differ
// at every position, which lets a test tell an old document from its replacement even when the
// sizes are equal.
Bytes bytes(size_t size, uint8_t seed = 1) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
  return data;
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& data, time_t mtime = 0) {
  // The temporary stream is closed at the end of this statement, before utime() below runs. A
  // stream still open could write later and overwrite the time just set.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (mtime != 0) {
    const utimbuf times{mtime, mtime};
    // A fatal assertion leaves only this helper. The calling test goes on, but is marked as
    // failed.
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
}

// File names in a folder, sub-folders marked with a trailing "/".
std::set<std::string> listing(const fs::path& folder) {
  // A set, because directory_iterator gives entries in no particular order. Only the folder itself
  // is read, not its sub-folders, and a missing folder throws.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  }
  return names;
}

// Empties the keeper through its base class, so it serves both kinds. The loop ends on an empty
// uuid, which is how pullOldest() says that nothing is left; this works because an empty uuid is
// never kept as an item.
std::vector<std::string> drainUuids(vud::edge::LongTermDataKeeper& keeper) {
  std::vector<std::string> uuids;
  for (auto item = keeper.pullOldest(); !item.second.empty(); item = keeper.pullOldest()) {
    uuids.push_back(item.second);
  }
  return uuids;
}

// gtest builds a new fixture object for each test, so no test sees another's spool. The "spool"
// folder is not made here: either the keeper creates it or the test does so first to plant files.
class FSDataKeeperTest : public ::testing::Test {
 protected:
  fs::path spool() const { return fs::path(dir_.path()) / "spool"; }
  // Takes the name as it stands on disk. For a uuid that is not a plain name, pass the result of
  // FSDataKeeper::fileName() instead.
  fs::path file(const std::string& name) const { return spool() / (name + ".ornkeep"); }

  vud::testing::TempDir dir_;
};

// ---------------------------------------------------------------- budget

TEST_F(FSDataKeeperTest, BudgetEvictsTheOldestFilesAtTheEndOfEachPush) {
  // A and B make 800 bytes and fit. C brings 1200, over the limit of 1000, so A goes and 800
  // remain.
  FSDataKeeper keeper(1000, spool().string());
  keeper.push("A", bytes(400, 1));
  keeper.push("B", bytes(400, 2));
  keeper.push("C", bytes(400, 3));

  EXPECT_EQ(listing(spool()), (std::set<std::string>{"B.ornkeep", "C.ornkeep"}));
  EXPECT_EQ(keeper.diskBytes(), 800u);
  EXPECT_EQ(readFile(file("C")), bytes(400, 3));
  EXPECT_EQ(drainUuids(keeper), (std::vector<std::string>{"B", "C"}));
  // Pulling deletes the files as well as the index entries, unlike handing out, which leaves them
  // until they are settled.
  EXPECT_EQ(keeper.diskBytes(), 0u);
  EXPECT_TRUE(listing(spool()).empty());
}

// Bytes of the files in a folder.
uint64_t folderBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// The warnings a keeper gave.
struct Warnings {
  // One entry for each call of the sink, so the size of this list counts warnings, not dropped
  // documents.
  std::vector<std::string> lines;
  FSDataKeeper::WarningSink sink() {
    // The function holds a pointer to this object, so it may be called only while the object lives
    // and stays where it is.
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// A disk of 350 kB beyond its reserve, of which the spool's files take
// their share: the room the spool has left is what they leave.
TEST_F(FSDataKeeperTest, SpoolStaysWithinTheRoomOfTheDiskAndWarnsOfWhatItEvicts) {
  constexpr uint64_t kDisk = 350'000;
  const fs::path folder = spool();
  // The third argument tells the keeper how much room the disk has left. It is worked out from the
  // real files at each call, so every write and eviction shows at once: with A, B and C stored it
  // returns 50000. The folder is captured by value, so the function does not depend on the local
  // variable.
  FSDataKeeper keeper(kLarge, folder.string(), [folder](const std::string&) {
    const uint64_t used = folderBytes(folder);
    // Both numbers are unsigned, so without the test a spool above 350000 bytes would wrap round
    // to an enormous free space instead of none.
    return used < kDisk ? kDisk - used : 0;
  });
  Warnings warnings;
  keeper.setWarningSink(warnings.sink());
  for (const char* uuid : {"A", "B", "C"}) EXPECT_NO_THROW(keeper.push(uuid, bytes(100'000)));
  EXPECT_TRUE(warnings.lines.empty()) << "300 kB fit";

  // Past the disk's room: the oldest go, each time with one line.
  EXPECT_NO_THROW(keeper.push("D", bytes(100'000)));
  // D made 400 kB and cost A. E would make 500 kB of B, C, D and E; dropping B leaves 400, still
  // too much, so C goes too and 300 remain. Both are told in one line, as the checks on the second
  // warning show.
  EXPECT_NO_THROW(keeper.push("E", bytes(200'000)));
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"D.ornkeep", "E.ornkeep"}));
  EXPECT_EQ(keeper.diskBytes(), 300'000u);
  ASSERT_EQ(warnings.lines.size(), 2u);
  EXPECT_NE(warnings.lines[0].find("1 document (100000 bytes) dropped: the oldest waiting"),
            std::string::npos)
      << warnings.lines[0];
  EXPECT_NE(warnings.lines[1].find("2 documents (200000 bytes) dropped: the oldest waiting"),
            std::string::npos)
      << warnings.lines[1];
  EXPECT_NE(warnings.lines[1].find(spool().string()), std::string::npos) << warnings.lines[1];

  // A document that would not fit even in an empty spool is not written, and
  // costs the others nothing.
  EXPECT_NO_THROW(keeper.push("F", bytes(400'000)));
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"D.ornkeep", "E.ornkeep"}));
  // The refused document is warned of as well, with its own reason, and push() does not throw for
  // it.
  ASSERT_EQ(warnings.lines.size(), 3u);
  EXPECT_NE(warnings.lines[2].find("1 document (400000 bytes) dropped"), std::string::npos)
      << warnings.lines[2];
  EXPECT_NE(warnings.lines[2].find("does not fit"), std::string::npos) << warnings.lines[2];
}

TEST_F(FSDataKeeperTest, EvictionsForTheBudgetAreWarnedOfToo) {
  FSDataKeeper keeper(1000, spool().string());
  Warnings warnings;
  keeper.setWarningSink(warnings.sink());
  keeper.push("A", bytes(400, 1));
  keeper.push("B", bytes(400, 2));
  EXPECT_TRUE(warnings.lines.empty());
  // 800 + 900 is 1700. Without A it is 1300, without B 900, so both must go to get under 1000, and
  // a single warning gives their sum.
  keeper.push("C", bytes(900, 3));
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"C.ornkeep"}));
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("2 documents (800 bytes) dropped: the oldest waiting, over "
                                   "the spool's limit of 1000 bytes"),
            std::string::npos)
      << warnings.lines[0];
}

TEST_F(FSDataKeeperTest, PushingAUuidAgainReplacesItsFileAndMakesItTheNewest) {
  FSDataKeeper keeper(kLarge, spool().string());
  keeper.push("A", bytes(100, 1));
  keeper.push("B", bytes(100, 2));
  keeper.push("A", bytes(300, 3));

  // 100 for B and 300 for the new A. The 100 bytes of the first A must be taken off, or the count
  // would drift upward with each replacement and evict too early.
  EXPECT_EQ(keeper.diskBytes(), 400u);
  EXPECT_EQ(keeper.size(), 2u);
  auto first = keeper.pullOldest();
  EXPECT_EQ(first.second, "B");
  auto second = keeper.pullOldest();
  EXPECT_EQ(second.second, "A");
  EXPECT_EQ(second.first, bytes(300, 3));
}

TEST_F(FSDataKeeperTest, ItemLargerThanTheBudgetIsDeletedAtOnce) {
  FSDataKeeper keeper(100, spool().string());
  // One byte over the budget. The push does not throw; the item is simply not there afterwards,
  // and the byte count is back at zero.
  keeper.push("big", bytes(101));
  EXPECT_TRUE(listing(spool()).empty());
  EXPECT_EQ(keeper.diskBytes(), 0u);
  EXPECT_EQ(keeper.pullOldest(), (std::pair<Bytes, std::string>{}));
}

TEST_F(FSDataKeeperTest, EmptyKeeperAndEmptyUuid) {
  FSDataKeeper keeper(kLarge, spool().string());
  EXPECT_EQ(keeper.pullOldest(), (std::pair<Bytes, std::string>{}));
  // An empty uuid is the mark for "nothing waiting" in a hand-out too, and the loops that drain a
  // keeper rely on it.
  const auto handOut = keeper.handOutOldest();
  EXPECT_TRUE(handOut.uuid.empty());
  EXPECT_TRUE(handOut.data.empty());
  EXPECT_TRUE(keeper.pull("nothing").empty());

  // An empty uuid could not be told from that mark when handed back, so nothing is kept under it:
  // no error, no index entry, no file.
  keeper.push("", bytes(10));
  EXPECT_EQ(keeper.size(), 0u);
  EXPECT_TRUE(listing(spool()).empty());
}

// ---------------------------------------------------------------- restore

TEST_F(FSDataKeeperTest, IndexesOnlySpoolFilesOfTheFolder) {
  fs::create_directory(spool());
  writeFile(file("x"), bytes(1234));
  writeFile(spool() / "notes.txt", bytes(10));
  // Has the right ending, but a blank is not allowed in a plain name. The keeper would store such
  // a uuid under a digest, so it cannot have written this file.
  writeFile(spool() / "not mine.ornkeep", bytes(10));
  fs::create_directory(spool() / "sub.ornkeep");
  // The folder's name ends like an item's, yet neither the folder nor the file inside it may be
  // indexed. Of everything planted here only x counts, hence 1234 bytes.
  writeFile(spool() / "sub.ornkeep" / "inner.ornkeep", bytes(10));

  FSDataKeeper keeper(kLarge, spool().string());
  EXPECT_EQ(keeper.diskBytes(), 1234u);
  EXPECT_EQ(keeper.size(), 1u);
  EXPECT_EQ(keeper.pull("x"), bytes(1234));
  // Pulling x removed its file, while the entries that are not the keeper's own are left
  // untouched.
  EXPECT_EQ(listing(spool()),
            (std::set<std::string>{"notes.txt", "not mine.ornkeep", "sub.ornkeep/"}));
  EXPECT_EQ(keeper.diskBytes(), 0u);
}

// Lends every waiting item and settles none. The loop still ends, since a lent item is not handed
// out again, and the files stay on disk.
std::vector<std::string> handOutUuids(FSDataKeeper& keeper) {
  std::vector<std::string> uuids;
  for (auto item = keeper.handOutOldest(); !item.uuid.empty(); item = keeper.handOutOldest()) {
    uuids.push_back(item.uuid);
  }
  return uuids;
}

// Files of earlier runs, one written before the clock was set back an hour
// and one before it was put three days forward, then two runs of keepers:
// every run's items are newer than all it found, in the order of writing.
TEST_F(FSDataKeeperTest, EarlierRunsAreResentFirstInTheOrderTheyWereWrittenWhateverTheClock) {
  fs::create_directory(spool());
  const time_t now = std::time(nullptr);
  writeFile(file("days"), bytes(10), now - 3 * 24 * 3600);
  writeFile(file("hour"), bytes(10), now - 3600);
  // Dated an hour in the future. By file times alone n1 and n2, written now, would sort before it
  // and give days, hour, n1, n2, ahead. The expected order puts them after it, so a keeper must
  // place its own items behind the newest one it found.
  writeFile(file("ahead"), bytes(10), now + 3600);
  {
    // The inner scope matters: this keeper must be gone before the next one indexes the folder.
    FSDataKeeper keeper(kLarge, spool().string());
    keeper.push("n1", bytes(10));
    keeper.push("n2", bytes(10));
  }  // a restart

  FSDataKeeper keeper(kLarge, spool().string());
  keeper.push("m1", bytes(10));
  EXPECT_EQ(handOutUuids(keeper),
            (std::vector<std::string>{"days", "hour", "ahead", "n1", "n2", "m1"}));
}

TEST_F(FSDataKeeperTest, PushPastTheLimitAfterARestartDropsTheEarlierRunsOldestFirst) {
  {
    FSDataKeeper keeper(kLarge, spool().string());
    for (const char* uuid : {"r1", "r2", "r3"}) keeper.push(uuid, bytes(400));
  }

  // Indexing finds 1200 bytes against a limit of 1000 and leaves them alone. The first push brings
  // 1300 and drops r1, leaving 900; the second brings 1300 again and drops r2, leaving 400 + 100 +
  // 400.
  FSDataKeeper keeper(1000, spool().string());
  EXPECT_EQ(keeper.diskBytes(), 1200u) << "nothing evicted while indexing";
  Warnings warnings;
  keeper.setWarningSink(warnings.sink());
  keeper.push("n1", bytes(100));
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"r2.ornkeep", "r3.ornkeep", "n1.ornkeep"}));
  keeper.push("n2", bytes(400));
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"r3.ornkeep", "n1.ornkeep", "n2.ornkeep"}));
  EXPECT_EQ(keeper.diskBytes(), 900u);
  ASSERT_EQ(warnings.lines.size(), 2u);
  for (const std::string& line : warnings.lines) {
    EXPECT_NE(line.find("1 document (400 bytes) dropped: the oldest waiting"), std::string::npos)
        << line;
  }
}

TEST_F(FSDataKeeperTest, MissingFolderIsCreatedPrivateAndFilesArePrivate) {
  // With a mask of 0 the modes seen are the ones the keeper asks for. Under a mask such as 077 any
  // file would come out private and the test would prove nothing. The mask belongs to the whole
  // process, so it is put back before the checks.
  const mode_t oldMask = ::umask(0);  // the modes must not depend on the umask
  FSDataKeeper keeper(kLarge, spool().string());
  keeper.push("a", bytes(10));
  ::umask(oldMask);

  // Equality, not a test of single bits: exactly 0700 for the folder and 0600 for the file, so any
  // right for group or others fails.
  EXPECT_EQ(fs::status(spool()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file("a")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(FSDataKeeper(kLarge, (fs::path(dir_.path()) / "no" / "spool").string()),
               fs::filesystem_error)
      << "one level only";
}

// ---------------------------------------------------------------- lending

TEST_F(FSDataKeeperTest, LentItemKeepsItsFileUntilSettledAndIsFoundByTheNextKeeper) {
  {
    FSDataKeeper keeper(kLarge, spool().string());
    keeper.push("a", bytes(10, 1));
    keeper.push("b", bytes(20, 2));

    const auto a = keeper.handOutOldest();
    EXPECT_EQ(a.uuid, "a");
    EXPECT_EQ(a.data, bytes(10, 1));
    EXPECT_TRUE(fs::exists(file("a")));
    // Lent items still take up disk, so their 10 + 20 bytes stay in the count.
    EXPECT_EQ(keeper.diskBytes(), 30u);
    EXPECT_EQ(keeper.handOutOldest().uuid, "b") << "never lent twice";
    EXPECT_TRUE(keeper.handOutOldest().uuid.empty());
    EXPECT_EQ(keeper.lentCount(), 2u);
  }  // a crash or a restart with both items lent

  FSDataKeeper keeper(kLarge, spool().string());
  EXPECT_EQ(keeper.size(), 2u);
  const auto first = keeper.handOutOldest();
  const auto second = keeper.handOutOldest();
  // Compared as a set because the order of the two is not the point here, only that both are found
  // again. Being lent is not recorded on disk: the new keeper treats them as waiting.
  EXPECT_EQ((std::set<std::string>{first.uuid, second.uuid}), (std::set<std::string>{"a", "b"}));

  keeper.settle(first.uuid, first.ticket);
  EXPECT_FALSE(fs::exists(file(first.uuid)));
  EXPECT_EQ(keeper.size(), 1u);
  keeper.settle(second.uuid, second.ticket + 1);
  EXPECT_TRUE(fs::exists(file(second.uuid))) << "a wrong ticket settles nothing";
}

// A resend that could not be spooled again frees its slot among those out.
TEST_F(FSDataKeeperTest, GivenBackItemWaitsAgainWhileItsFileIsThere) {
  FSDataKeeper keeper(kLarge, spool().string());
  keeper.push("a", bytes(10, 1));
  keeper.push("b", bytes(10, 2));
  const auto a = keeper.handOutOldest();
  const auto b = keeper.handOutOldest();
  // Removed behind the keeper's back while b is lent, so that giving b back finds no file to wait
  // with.
  fs::remove(file("b"));

  keeper.giveBack("a", a.ticket + 1);
  EXPECT_EQ(keeper.lentCount(), 2u) << "a wrong ticket gives nothing back";
  keeper.giveBack("a", a.ticket);
  keeper.giveBack("b", b.ticket);
  EXPECT_EQ(keeper.lentCount(), 0u);
  EXPECT_EQ(keeper.size(), 1u) << "b's file is gone: b is forgotten";
  // b's 10 bytes leave the count together with its entry.
  EXPECT_EQ(keeper.diskBytes(), 10u);
  const auto again = keeper.handOutOldest();
  EXPECT_EQ(again.uuid, "a");
  EXPECT_EQ(again.data, bytes(10, 1));
}

TEST_F(FSDataKeeperTest, PushingALentItemAgainMakesItWaitingAndItsOldTicketStale) {
  FSDataKeeper keeper(kLarge, spool().string());
  keeper.push("a", bytes(10, 1));
  keeper.push("b", bytes(10, 2));
  const auto lent = keeper.handOutOldest();
  keeper.push("a", bytes(50, 3));  // a newer document under the same uuid

  // The ticket belongs to the first a. If settling went by uuid alone, it would delete the newer
  // document, which has not been sent yet.
  keeper.settle("a", lent.ticket);
  EXPECT_EQ(readFile(file("a")), bytes(50, 3));
  EXPECT_EQ(keeper.diskBytes(), 60u);
  // a was pushed first, but its second push made it the newest, so b comes out before it.
  EXPECT_EQ(keeper.handOutOldest().uuid, "b");
  const auto again = keeper.handOutOldest();
  EXPECT_EQ(again.uuid, "a");
  EXPECT_EQ(again.data, bytes(50, 3));
}

TEST_F(FSDataKeeperTest, EvictionNeverDeletesALentFile) {
  FSDataKeeper keeper(1000, spool().string());
  keeper.push("a", bytes(400));
  const auto lent = keeper.handOutOldest();
  keeper.push("b", bytes(400));
  // 1200 bytes in all. a is the oldest but is lent, so b goes instead and 800 remain.
  keeper.push("c", bytes(400));

  EXPECT_EQ(listing(spool()), (std::set<std::string>{"a.ornkeep", "c.ornkeep"}));
  EXPECT_EQ(keeper.diskBytes(), 800u);
  // Neither c nor d survives: d alone is over the limit, and a may not be touched even though the
  // spool is still too full without it.
  keeper.push("d", bytes(1001));  // nothing left to evict but the lent item and itself
  EXPECT_EQ(listing(spool()), (std::set<std::string>{"a.ornkeep"}));
  EXPECT_EQ(keeper.diskBytes(), 400u);
  keeper.settle(lent.uuid, lent.ticket);
  EXPECT_EQ(keeper.diskBytes(), 0u);
}

// ---------------------------------------------------------------- file names

TEST_F(FSDataKeeperTest, OddUuidsAreNamedByTheirDigestAndStayInTheFolder) {
  struct Case {
    std::string uuid;
    bool plain;
    const char* why;
  };
  // The plain cases may serve as file names unchanged. The others could leave the folder, be too
  // long or be mistaken for another name. The first is the word "empty", not an empty string.
  const Case kCases[] = {
      {"empty", true, "the platform sender's placeholder"},
      {"3f2c9a1e-77d0-4b8e-9d21-5c6b1a0e4f33", true, "a uuid"},
      {std::string(128, 'a'), true, "the longest plain name"},
      {"../x", false, "a parent step"},
      {"a/b", false, "a separator"},
      {"/tmp/abs", false, "an absolute path"},
      {std::string(300, 'a'), false, "longer than a file name may be"},
      {"with space", false, "a blank"},
      {"x.ornkeep", false, "a dot"},
  };
  FSDataKeeper keeper(kLarge, spool().string());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string name = FSDataKeeper::fileName(c.uuid);
    if (c.plain) {
      EXPECT_EQ(name, c.uuid);
    } else {
      // 64 lowercase hex digits whatever the uuid's length, so the 300-character case gets a
      // usable file name too.
      EXPECT_EQ(name.size(), 64u);
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    keeper.push(c.uuid, bytes(5, 1));
    keeper.push(c.uuid, bytes(7, 2));  // the same uuid replaces its own file
    EXPECT_EQ(readFile(file(name)), bytes(7, 2));
  }
  // As many files as cases, so no two uuids share a name.
  EXPECT_EQ(listing(spool()).size(), std::size(kCases));
  EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"spool/"}) << "nothing outside";
  // 7 bytes for each of the nine cases, 63 in all. Counting the replaced 5 bytes too would give
  // 108.
  EXPECT_EQ(keeper.diskBytes(), 7u * std::size(kCases));
  std::vector<std::string> expected;
  for (const Case& c : kCases) expected.push_back(c.uuid);
  EXPECT_EQ(drainUuids(keeper), expected) << "handed back under the uuid given";
}

// ---------------------------------------------------------------- crashes

TEST_F(FSDataKeeperTest, LeftoverPartFileIsRemovedAndFailedWriteKeepsNothing) {
  fs::create_directory(spool());
  // An item is written under a ".part" name first and renamed when complete, so a file still
  // bearing that ending was cut short and is worth nothing.
  writeFile(spool() / "cut.ornkeep.part", bytes(3));
  FSDataKeeper keeper(kLarge, spool().string());
  EXPECT_EQ(keeper.size(), 0u);
  EXPECT_TRUE(listing(spool()).empty());

  // Something in the way of the temporary file makes the write fail.
  fs::create_directory(spool() / "f.ornkeep.part");
  EXPECT_THROW(keeper.push("f", bytes(10)), std::runtime_error);
  EXPECT_EQ(keeper.size(), 0u);
  EXPECT_EQ(keeper.diskBytes(), 0u);
  EXPECT_FALSE(fs::exists(file("f")));

  keeper.push("g", bytes(10, 1));
  fs::create_directory(spool() / "g.ornkeep.part");
  // The new bytes go to the temporary name, so a failure there never touches the finished file of
  // the earlier push.
  EXPECT_THROW(keeper.push("g", bytes(20, 2)), std::runtime_error);
  EXPECT_EQ(readFile(file("g")), bytes(10, 1)) << "the earlier item stays";
  EXPECT_EQ(keeper.diskBytes(), 10u);
}

// ---------------------------------------------------------------- in memory

// ---------------------------------------------------------------- deferred commits

TEST_F(FSDataKeeperTest, DeferredPushesAreKeptOnlyOnceCommittedAndThenAsAnyOther) {
  {
    FSDataKeeper keeper(kLarge, spool().string());
    keeper.push("old", bytes(5));
    keeper.deferCommits();
    keeper.push("a", bytes(10));
    keeper.push("b", bytes(20));
    keeper.push("a", bytes(30, 2));
    // Two, not three: the second push of a replaces the first within the batch.
    EXPECT_EQ(keeper.uncommittedCount(), 2u);
    EXPECT_EQ(keeper.size(), 1u) << "not kept before the commit";
    EXPECT_EQ(listing(spool()),
              (std::set<std::string>{"old.ornkeep", "a.ornkeep.part", "b.ornkeep.part"}));

    EXPECT_EQ(keeper.commitDeferred(), 2u);
    EXPECT_EQ(keeper.commitDeferred(), 0u);
    EXPECT_EQ(listing(spool()), (std::set<std::string>{"old.ornkeep", "a.ornkeep", "b.ornkeep"}));
    EXPECT_EQ(readFile(file("a")), bytes(30, 2)) << "the later push of the batch";
    // 5 for old, 20 for b and 30 for the later a. The first a's 10 bytes never count.
    EXPECT_EQ(keeper.diskBytes(), 55u);
    // Still deferred: the next one waits for the next commit, or the end.
    keeper.push("c", bytes(7));
    // c is still uncommitted and so not in the size. The next keeper finds it because this one
    // commits what is left when it is destroyed.
    EXPECT_EQ(keeper.size(), 3u);
  }
  FSDataKeeper next(kLarge, spool().string());
  EXPECT_EQ(handOutUuids(next), (std::vector<std::string>{"old", "b", "a", "c"}))
      << "in the order of their pushes, the replaced one at its last";
}

TEST_F(FSDataKeeperTest, ABatchCutShortBeforeItsCommitLeavesNothingUnderAnItemsName) {
  Warnings warnings;
  FSDataKeeper keeper(kLarge, spool().string());
  keeper.setWarningSink(warnings.sink());
  keeper.deferCommits();
  keeper.push("x", bytes(10));
  // The next start after a crash here.
  FSDataKeeper after(kLarge, spool().string());
  // Both keepers are alive on one folder here. The second takes the first one's ".part" file for a
  // leftover and deletes it, so the first has nothing to rename when it commits.
  EXPECT_EQ(after.size(), 0u);
  EXPECT_TRUE(listing(spool()).empty());
  // The batch whose files went is told, not kept.
  EXPECT_EQ(keeper.commitDeferred(), 0u);
  EXPECT_EQ(keeper.size(), 0u);
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("1 document (10 bytes) dropped: their files could not be "
                                   "renamed"),
            std::string::npos)
      << warnings.lines[0];
}

TEST(InRamDataKeeperTest, ItemsOfOneAgeKeyAreBothHandedOutAndBothEvicted) {
  InRamDataKeeper keeper(kLarge);
  // The third argument is the age key, given here so that two items tie. Ordering by the key alone
  // would let one hide the other; both must stay reachable. The tie comes out as p, q, though q
  // was pushed first.
  keeper.push("q", bytes(100), 5);
  keeper.push("p", bytes(100), 5);
  EXPECT_EQ(keeper.heldBytes(), 200u);
  EXPECT_EQ(drainUuids(keeper), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(keeper.heldBytes(), 0u);

  InRamDataKeeper small(150);
  small.push("q", bytes(100), 5);
  small.push("p", bytes(100), 5);
  // Two times 100 is over 150, so one of the tied items goes. Which one is left open.
  EXPECT_EQ(small.size(), 1u);
  // The key 6 is newer than 5, so the survivor of the tie is evicted and r stays.
  small.push("r", bytes(100), 6);
  EXPECT_EQ(small.size(), 1u);
  EXPECT_NE(small.find("r"), nullptr);
  EXPECT_EQ(small.heldBytes(), 100u);
}

TEST(InRamDataKeeperTest, PushReplacesPullTakesOutAndTheBudgetEvictsOldest) {
  InRamDataKeeper keeper(250);
  keeper.push("a", bytes(100, 1));
  keeper.push("b", bytes(100, 2));
  keeper.push("a", bytes(50, 3));
  EXPECT_EQ(keeper.heldBytes(), 150u);
  keeper.push("c", bytes(150, 4));  // 300: b, the oldest now, goes
  // find() only looks, and returns null for an item that is not held; pull() takes the item out,
  // so a second pull of the same uuid is empty.
  EXPECT_EQ(keeper.find("b"), nullptr);
  EXPECT_EQ(keeper.pull("a"), bytes(50, 3));
  EXPECT_TRUE(keeper.pull("a").empty());
  // After b went, a and c held 50 + 150; pulling a leaves c's 150.
  EXPECT_EQ(keeper.heldBytes(), 150u);
}

}  // namespace edge_data_keeper_test
