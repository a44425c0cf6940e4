/*
 * Runs the logger against real files in a temporary folder and checks what ends up on disk, on
 * standard output and on standard error. A test writes a parameters document, builds a logger from
 * it, logs, and then reads the files back. Destroying the logger is usually part of the check,
 * because closing writes a last trace record "~Logger" and brings the newest file back from
 * "rotated" to the log directory. Byte counts matter in the rotation tests, so their records have
 * a fixed length. The later tests delete or replace the log directory under a running logger, or
 * run two loggers in one process.
 */
#include "logger.h"

#include "vud/data/context.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace logger_test {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;

// Compared in full with the captured output, so the space before the first inner line feed and the
// final line feed count. The values repeat the defaults in LogParams; a changed default needs a
// change in the printed notice and here.
const char kDefaultsNotice[] =
    "**Logger** cannot get the json: log_params. Use only:\n auto_flush=yes \nsev_level=TRACE "
    "\nmax_files_count=5\nrotation_size=524288\n";

// Gives each test its own folder tree. The parameters are read when a logger is constructed, so
// writeParams() comes before makeLogger(). Both loggers of a test that calls makeLogger() twice
// use the same paths, which is how a restart is played.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::unique_path("logger-%%%%-%%%%-%%%%");
    // Only "config" is made here. The log directory is left out on purpose of the checks:
    // updateSettings() has to create it together with "rotated".
    fs::create_directories(dir / "config");
    params = (dir / "config" / "log_params.json").string();
    logDir = (dir / "log").string();
  }
  // A logger held by a local of the test body is already destroyed here, so its closing file moves
  // are over before the tree goes.
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // logger reads it.
  void writeParams(const std::string& json) { std::ofstream(params) << json; }
  std::unique_ptr<Logger> makeLogger() { return std::make_unique<Logger>(params, logDir); }

  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // comparison and not as an exception.
  static std::string readFile(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lists one level only and includes folders, which is why "rotated" appears among the expected
  // names of the log directory. Throws when the folder is missing.
  static std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
      names.insert(it->path().filename().string());
    return names;
  }
  // Text after "] " of each line: severity and message.
  static std::vector<std::string> recordsOf(const fs::path& file) {
    std::vector<std::string> records;
    for (const auto& line : linesOf(file)) {
      // The time stamp holds no bracket, so the first " [" is where the severity starts:
      // "2024-Jan-05 10:00:00.123456 [info]: t" becomes "[info]: t". A line without it is kept
      // whole, so that a malformed line fails the comparison visibly.
      const auto at = line.find(" [");
      records.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    return records;
  }

  fs::path dir;
  std::string params;
  std::string logDir;
};

TEST_F(LoggerTest, LineFormatAndTimeStamp) {
  writeParams("{\"sev_level\": \"TRACE\"}");
  auto logger = makeLogger();
  // The precise clock the stamp is read from: time() reads a coarse one
  // that can still show the last second after the line is stamped.
  const auto wallSeconds = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  const std::time_t before = wallSeconds();
  logger->log("*ReconfigurationHandlerImpl* runtime reconfiguration event",
              boost::log::trivial::info);
  const std::time_t after = wallSeconds();
  // Closing adds the "~Logger" line and moves the file back out of "rotated"; both are needed for
  // the two lines expected below.
  logger.reset();

  const auto lines = linesOf(fs::path(logDir) / "logfile_0.log");
  ASSERT_EQ(lines.size(), 2u);
  // Group 1 stops before the fraction, so the stamp is cut to whole seconds just as `before` and
  // `after` are. A record stamped 10:00:00.95 after a `before` taken at 10:00:00.90 compares as
  // equal.
  const std::regex format(
      R"(^(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})\.\d{6} )"
      R"(\[info\]: \*ReconfigurationHandlerImpl\* runtime reconfiguration event$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, format)) << lines[0];
  // Local wall-clock time.
  std::tm stamp{};
  std::istringstream(match[1].str()) >> std::get_time(&stamp, "%Y-%b-%d %H:%M:%S");
  // Lets mktime() find out whether daylight saving time applies. The zero from the initialisation
  // would mean standard time and put summer stamps an hour off.
  stamp.tm_isdst = -1;
  const std::time_t written = std::mktime(&stamp);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\S+ \S+ \[trace\]: ~Logger$)")))
      << "the last line of an orderly run";
}

TEST_F(LoggerTest, MissingOrEmptySettingsUseDefaults) {
  struct Case {
    const char* document;  // null: no file
    const char* why;
  };
  const Case kCases[] = {
      {nullptr, "no log_params.json"},
      {"", "empty file"},
      {"{}", "empty object"},
      {"[]", "empty array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove(params);
    // Without this the next case would append to the file of the case before it.
    fs::remove_all(logDir);
    if (c.document) writeParams(c.document);
    testing::internal::CaptureStdout();
    auto logger = makeLogger();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kDefaultsNotice);
    EXPECT_TRUE(fs::is_directory(fs::path(logDir) / "rotated"));
    logger->log("t", boost::log::trivial::trace);
    logger->log("f", boost::log::trivial::fatal);
    logger.reset();
    EXPECT_EQ(recordsOf(fs::path(logDir) / "logfile_0.log"),
              (std::vector<std::string>{"[trace]: t", "[fatal]: f", "[trace]: ~Logger"}));
  }
}

// The closing "~Logger" record is a trace record, so it passes the filter at TRACE only.
TEST_F(LoggerTest, SeverityFilter) {
  struct Case {
    const char* level;
    std::vector<std::string> kept;
  };
  const Case kCases[] = {
      {"TRACE",
       {"[trace]: 0", "[debug]: 1", "[info]: 2", "[warning]: 3", "[error]: 4", "[fatal]: 5",
        "[trace]: ~Logger"}},
      {"DEBUG", {"[debug]: 1", "[info]: 2", "[warning]: 3", "[error]: 4", "[fatal]: 5"}},
      {"INFO", {"[info]: 2", "[warning]: 3", "[error]: 4", "[fatal]: 5"}},
      {"WARNING", {"[warning]: 3", "[error]: 4", "[fatal]: 5"}},
      {"ERROR", {"[error]: 4", "[fatal]: 5"}},
      {"FATAL", {"[fatal]: 5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    fs::remove_all(logDir);
    writeParams(std::string("{\"sev_level\": \"") + c.level + "\"}");
    auto logger = makeLogger();
    // Relies on the Boost severities running from trace = 0 to fatal = 5; each message is the
    // number of its own level.
    for (int level = 0; level <= 5; ++level)
      logger->log(std::to_string(level), static_cast<severity_level>(level));
    logger.reset();
    EXPECT_EQ(recordsOf(fs::path(logDir) / "logfile_0.log"), c.kept);
  }
}

TEST_F(LoggerTest, BadSettingsFailConstruction) {
  struct Case {
    const char* document;
    const char* text;  // null: any text
    const char* why;
  };
  // The level is compared exactly, so lower case and the empty name are refused like an unknown
  // one. The last two cases fail on the type of a value, before any level name is looked up.
  const Case kCases[] = {
      {"{\"sev_level\": \"info\"}", "Unknown severity level", "names are upper case"},
      {"{\"sev_level\": \"VERBOSE\"}", "Unknown severity level", "no such level"},
      {"{\"sev_level\": \"\"}", "Unknown severity level", "empty name"},
      {"{\"rotation_size\": ", nullptr, "not JSON"},
      {"{\"rotation_size\": \"1000\"}", "(retype_as): Bad conversion error!",
       "a number given as text"},
      {"{\"sev_level\": 3}", "unknown context content type", "a level given as a number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    writeParams(c.document);
    try {
      makeLogger();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      if (c.text)
        EXPECT_STREQ(e.what(), c.text);
      else
        EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST_F(LoggerTest, AutoFlush) {
  struct Case {
    const char* value;
    bool flushed;
    const char* why;
  };
  const Case kCases[] = {
      {"yes", true, "on"},
      {"YES", false, "the comparison is case-sensitive"},
      {"no", false, "off"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(logDir);
    writeParams(std::string("{\"auto_flush\": \"") + c.value + "\"}");
    auto logger = makeLogger();
    logger->log("short record", boost::log::trivial::info);
    // Has to be read while the logger is open: without flushing, so short a record still waits in
    // the stream's buffer, and closing would write it out.
    const std::string onDisk = readFile(fs::path(logDir) / "logfile_0.log");
    EXPECT_EQ(onDisk.find("short record") != std::string::npos, c.flushed) << onDisk;
    logger.reset();
    EXPECT_NE(readFile(fs::path(logDir) / "logfile_0.log").find("short record"), std::string::npos)
        << "written at the latest when the log closes";
  }
}

// 99 characters, 100 bytes with the line feed; the time stamp and
// " [info]: " take 36 of them.
std::string recordText(int i) {
  std::string text = "*Test* record " + std::to_string(i) + " ";
  // Leaves 63 characters: the stamp takes 27 and " [info]: " 9. "*Test* record 7 " has 16, so 47
  // "x" follow. The total holds for info records only, as other level names differ in length.
  text.resize(100 - 36 - 1, 'x');
  return text;
}

TEST_F(LoggerTest, RotationBySizeAndCollectorLimit) {
  writeParams("{\"rotation_size\": 1000, \"max_files_count\": 3}");
  auto logger = makeLogger();
  for (int i = 0; i < 95; ++i) logger->log(recordText(i), boost::log::trivial::info);

  // A record of 99 characters plus its line feed: the tenth brings a file to
  // 999 + 1 bytes, the eleventh (1000 + 99 >= 1000) goes to the next file.
  const fs::path rotated = fs::path(logDir) / "rotated";
  const std::set<std::string> names = namesIn(rotated);
  for (const auto& name : names) EXPECT_EQ(fs::file_size(rotated / name), 1000u) << name;
  // Files 0..8 were rotated; the collector deleted the oldest and kept
  // 3000 bytes.
  EXPECT_EQ(names, (std::set<std::string>{"logfile_6.log", "logfile_7.log", "logfile_8.log"}));
  EXPECT_EQ(namesIn(logDir), (std::set<std::string>{"logfile_9.log", "rotated"}));
  // Readable with the logger still open because auto_flush defaults to "yes". Files 0 to 8 took
  // records 0 to 89, which leaves 90 to 94 here.
  const auto active = recordsOf(fs::path(logDir) / "logfile_9.log");
  ASSERT_EQ(active.size(), 5u);
  EXPECT_EQ(active.front(), "[info]: " + recordText(90));
}

TEST_F(LoggerTest, RestartContinuesTheLastFile) {
  writeParams("{\"rotation_size\": 1000, \"max_files_count\": 10}");
  auto logger = makeLogger();
  for (int i = 0; i < 27; ++i) logger->log(recordText(i), boost::log::trivial::info);
  logger.reset();
  // Files 0 and 1 are full; 2 holds records 20..26 and "~Logger".
  const fs::path rotated = fs::path(logDir) / "rotated";
  EXPECT_EQ(namesIn(rotated), (std::set<std::string>{"logfile_0.log", "logfile_1.log"}));
  EXPECT_EQ(namesIn(logDir), (std::set<std::string>{"logfile_2.log", "rotated"}));

  // The scan of "rotated" finds files 0 and 1, so numbering goes on at 2, and append mode keeps
  // what logfile_2.log already holds.
  logger = makeLogger();
  logger->log("*Test* second run", boost::log::trivial::info);
  logger.reset();
  const auto records = recordsOf(fs::path(logDir) / "logfile_2.log");
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0], "[info]: " + recordText(20));
  EXPECT_EQ(records[7], "[trace]: ~Logger");
  EXPECT_EQ(records[8], "[info]: *Test* second run");
  EXPECT_EQ(records[9], "[trace]: ~Logger");
  EXPECT_EQ(namesIn(rotated), (std::set<std::string>{"logfile_0.log", "logfile_1.log"}));
}

TEST_F(LoggerTest, ContinuedFileKeepsItsSizeLimit) {
  writeParams("{\"rotation_size\": 1000}");
  auto logger = makeLogger();
  for (int i = 0; i < 7; ++i) logger->log(recordText(i), boost::log::trivial::info);
  logger.reset();  // logfile_0.log: 7 records and "~Logger", 745 bytes
  const fs::path log(logDir);
  ASSERT_EQ(fs::file_size(log / "logfile_0.log"), 745u);

  // The bytes already in the file count: the third record of this run would
  // pass 1000 and opens logfile_1.log.
  logger = makeLogger();
  for (int i = 7; i < 10; ++i) logger->log(recordText(i), boost::log::trivial::info);
  logger.reset();
  // 745 + 2 * 100 bytes. This file stays in "rotated" because only the highest number, now 1, is
  // handed back.
  EXPECT_EQ(fs::file_size(log / "rotated" / "logfile_0.log"), 945u);
  EXPECT_EQ(recordsOf(log / "logfile_1.log"),
            (std::vector<std::string>{"[info]: " + recordText(9), "[trace]: ~Logger"}));
}

TEST_F(LoggerTest, ShutdownHandsBackTheNewestRotatedFile) {
  struct Case {
    bool leftover;  // a file of the newest name already in the log directory
    const char* why;
  };
  const Case kCases[] = {
      {false, "moved back for the next start"},
      {true, "an existing file is never overwritten"},
  };
  // Nothing passes the filter, so this run opens no file of its own.
  writeParams("{\"sev_level\": \"FATAL\"}");
  const fs::path log(logDir), rotated = log / "rotated";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(log);
    fs::create_directories(rotated);
    std::ofstream((rotated / "logfile_2.log").string()) << "old 2\n";
    // Numbers are compared as numbers: as text "2" would sort after "11" and the wrong file would
    // come back.
    std::ofstream((rotated / "logfile_11.log").string()) << "old 11\n";
    std::ofstream((rotated / "other.txt").string()) << "not a log\n";
    if (c.leftover) std::ofstream((log / "logfile_11.log").string()) << "leftover\n";
    makeLogger().reset();
    EXPECT_EQ(readFile(log / "logfile_11.log"), c.leftover ? "leftover\n" : "old 11\n");
    EXPECT_EQ(fs::exists(rotated / "logfile_11.log"), c.leftover);
    EXPECT_TRUE(fs::exists(rotated / "logfile_2.log"));
  }
}

TEST_F(LoggerTest, LargeSettingsDoNotWrapTheCollectorLimit) {
  // 1000 * 4294971 = 2^32 + 3704: a 32-bit product would keep only 3704
  // bytes of rotated files.
  writeParams("{\"rotation_size\": 1000, \"max_files_count\": 4294971}");
  auto logger = makeLogger();
  for (int i = 0; i < 95; ++i) logger->log(recordText(i), boost::log::trivial::info);
  EXPECT_EQ(namesIn(fs::path(logDir) / "rotated").size(), 9u) << "nothing deleted";
}

TEST_F(LoggerTest, BrokenLogDirectoryNeverReachesCallers) {
  writeParams("{\"rotation_size\": 300}");
  auto logger = makeLogger();
  logger->log("*Test* before", boost::log::trivial::info);
  // The log directory turns into a plain file: no file can be opened or
  // collected any more.
  fs::remove_all(logDir);
  std::ofstream(logDir) << "in the way";

  testing::internal::CaptureStderr();
  // The first file stays open though deleted, so early records still go into it: 50 bytes, then
  // 150, then 250. The third record would pass 300, and the rotation it forces is the first step
  // to fail.
  for (int i = 0; i < 20; ++i)
    EXPECT_NO_THROW(logger->log(recordText(i), boost::log::trivial::info));
  EXPECT_NO_THROW(logger.reset());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string notice = "**Logger** cannot write the log file, records are lost: ";
  EXPECT_EQ(err.rfind(notice, 0), 0u) << err;
  EXPECT_EQ(err.find(notice, 1), std::string::npos) << "reported once";
  EXPECT_EQ(err.back(), '\n');
  // A single line feed also rules out a message that the log is written again.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The highest N of the "logfile_N.log" files in `folder` and its "rotated";
// -1 for none.
long long highestLogNumber(const fs::path& folder) {
  long long highest = -1;
  for (const fs::path& where : {folder, folder / "rotated"}) {
    // With an error code a missing folder counts as empty instead of throwing.
    boost::system::error_code error;
    for (fs::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
      const std::string stem = it->path().stem().string();
      if (stem.rfind("logfile_", 0) == 0) highest = std::max(highest, std::stoll(stem.substr(8)));
    }
  }
  return highest;
}

TEST_F(LoggerTest, LogResumesAfterItsFolderComesBackWithoutRunningAheadInNumbers) {
  writeParams("{\"rotation_size\": 300}");
  auto logger = makeLogger();
  logger->log("*Test* before", boost::log::trivial::info);
  const long long before = highestLogNumber(logDir);
  // The folder is away: a plain file stands in its place, so every record
  // fails, as on a disk turned read-only or detached.
  fs::rename(logDir, dir / "log.away");
  std::ofstream(logDir) << "in the way";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) logger->log(recordText(i), boost::log::trivial::info);

  // The disk is back.
  fs::remove(logDir);
  fs::rename(dir / "log.away", logDir);
  const std::string marker = "*Test* the log is back";
  // Well above the one second between two tries, so a slow machine does not fail the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string resumed;
  for (int i = 0; resumed.empty() && std::chrono::steady_clock::now() < giveUp; ++i) {
    logger->log(marker + " " + std::to_string(i), boost::log::trivial::info);
    for (fs::directory_iterator it(logDir), end; resumed.empty() && it != end; ++it) {
      const std::string text = fs::is_regular_file(it->path()) ? readFile(it->path()) : "";
      // The loss warning is written inside the same log() call as the first record that succeeds,
      // so this text already contains it.
      if (text.find(marker) != std::string::npos) resumed = text;
    }
    if (resumed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(resumed.empty()) << "the log did not resume";
  EXPECT_NE(resumed.find("[warning]: *Logger* "), std::string::npos) << "the loss is told";
  EXPECT_NE(resumed.find(" records were lost while the log file could not be written"),
            std::string::npos)
      << resumed;
  // A new file or two for the return, not one for each record lost.
  EXPECT_LE(highestLogNumber(logDir), before + 2);
}

TEST_F(LoggerTest, NewSettingsAfterTheLogFolderWasDeletedMakeItAgain) {
  writeParams("{\"sev_level\": \"INFO\"}");
  auto logger = makeLogger();
  logger->log("*Test* before", boost::log::trivial::info);
  fs::remove_all(logDir);

  // The running log's own file collector still stands for the deleted folder.
  const vud::data::context::v2::Context settings{{"sev_level", "INFO"}};
  try {
    logger->updateSettings(params, logDir, &settings);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_TRUE(fs::is_directory(fs::path(logDir) / "rotated"));
  logger->log("*Test* after", boost::log::trivial::info);
  logger.reset();
  EXPECT_EQ(recordsOf(fs::path(logDir) / "logfile_0.log"),
            (std::vector<std::string>{"[info]: *Test* after"}));
}

TEST_F(LoggerTest, ClosingLeavesOtherLogsOfTheProcessWriting) {
  // Both sinks hang on the one Boost.Log core and receive the records of both loggers. INFO keeps
  // the first logger's "~Logger" trace record out of the other log, so exactly one line is
  // expected.
  writeParams("{\"sev_level\": \"INFO\"}");
  const std::string otherDir = (dir / "other-log").string();
  auto other = std::make_unique<Logger>(params, otherDir);
  makeLogger().reset();
  other->log("*Test* after the first log closed", boost::log::trivial::info);
  other.reset();
  EXPECT_EQ(recordsOf(fs::path(otherDir) / "logfile_0.log"),
            (std::vector<std::string>{"[info]: *Test* after the first log closed"}));
}

}  // namespace logger_test
