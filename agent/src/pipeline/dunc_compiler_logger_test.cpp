/*
 * Checks that a logger line starts with a 37-character prefix: a level letter, then a UTC
 * timestamp in brackets, a colon and a blank. One log, one warn and one error call go into a
 * capturing sink between two clock readings, and each stamp parsed back from its line must lie
 * within them.
 */
#include "pipeline/dunc_compiler_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace dunc_compiler_logger_test {

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Milliseconds of "YYYY-MM-DDTHH:MM:SS.mmm..." read as UTC.
std::uint64_t parseMs(const std::string& iso) {
  // timegm reads the fields as UTC whatever the machine's time zone is; tm counts years from 1900
  // and months from 0, hence the two subtractions.
  std::tm tm{};
  tm.tm_year = std::stoi(iso.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(iso.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(iso.substr(8, 2));
  tm.tm_hour = std::stoi(iso.substr(11, 2));
  tm.tm_min = std::stoi(iso.substr(14, 2));
  tm.tm_sec = std::stoi(iso.substr(17, 2));
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000 + std::stoul(iso.substr(20, 3));
}

TEST(DUNCCompilerLoggerTest, LinesHaveTheFixedPrefix) {
  std::vector<std::string> raw;
  DUNCCompilerLogger logger([&raw](std::string line) { raw.push_back(std::move(line)); });
  const std::uint64_t before = nowMs();
  logger.log("one");
  logger.warn("two");
  logger.error("three\nlines");
  const std::uint64_t after = nowMs();
  DUNCCompilerLogger().error("an empty sink drops the line");

  const std::regex prefix(
      R"(^[LWE]\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}000\+00:00\]: )");
  ASSERT_EQ(raw.size(), 3u);
  const char* const letters = "LWE";
  const char* const messages[] = {"one", "two", "three\nlines"};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE(raw[i]);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(raw[i], match, prefix));
    EXPECT_EQ(match.length(0), static_cast<long>(DUNCCompilerLogger::kPrefixLength));
    EXPECT_EQ(raw[i][0], letters[i]);
    EXPECT_EQ(raw[i].substr(DUNCCompilerLogger::kPrefixLength), messages[i]);
    // Skips the letter and the bracket; the 32 characters are 10 of date, a T, 8 of time, a point,
    // 6 of fraction and 6 of offset.
    const std::uint64_t stamp = parseMs(raw[i].substr(2, 32));
    EXPECT_GE(stamp, before) << "the current time, in UTC";
    EXPECT_LE(stamp, after);
  }
}

}  // namespace dunc_compiler_logger_test
