#include "video_worker/debug_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vardo_settings_harness.h"

namespace deze::facerec::debug_log_test {
namespace {

using deze::facerec::vardovideoworker::DebugBlock;
using deze::facerec::vardovideoworker::DebugLog;
using deze::facerec::vardovideoworker::debugLogSwitch;
using deze::facerec::vardovideoworker::formatTimeLogString;
using deze::facerec::vardovideoworker::kDebugLogVariable;
using deze::facerec::vw_testing::CapturedClog;
using deze::facerec::vw_testing::ScopedVariable;

TEST(VardoDebugLog, SwitchByKeyOrExactlyOneInTheEnvironment) {
  struct Case {
    int key;
    std::optional<std::string> variable;
    bool on;
    const char* why;
  };
  const Case cases[] = {
      {0, std::nullopt, false, "neither"},
      {0, "1", true, "the variable alone"},
      {0, "true", false, "only the exact text 1"},
      {0, "01", false, "a leading zero"},
      {0, "1 ", false, "a trailing blank"},
      {0, "", false, "empty"},
      {1, std::nullopt, true, "the key alone"},
      {1, "0", true, "the key wins over the variable"},
      {5, "true", true, "any key value but 0"},
      {-1, std::nullopt, true, "a negative key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ScopedVariable variable(kDebugLogVariable, c.variable);
    EXPECT_EQ(debugLogSwitch(c.key), c.on);
  }
}

TEST(VardoDebugLog, TimeStringInUtcWithMicrosecondsOnlyWhenThereAreAny) {
  using namespace std::chrono;
  // 2024-03-05 09:07:03 UTC.
  const system_clock::time_point whole{seconds(1709629623)};
  EXPECT_EQ(formatTimeLogString(whole), "2024-Mar-05 09:07:03");
  EXPECT_EQ(formatTimeLogString(whole + microseconds(450)), "2024-Mar-05 09:07:03.000450");
  EXPECT_EQ(formatTimeLogString(whole + microseconds(999999)), "2024-Mar-05 09:07:03.999999");
  // Below a microsecond is cut, not rounded.
  EXPECT_EQ(formatTimeLogString(whole + nanoseconds(999)), "2024-Mar-05 09:07:03");
  EXPECT_EQ(formatTimeLogString(system_clock::time_point{}), "1970-Jan-01 00:00:00");
  EXPECT_EQ(formatTimeLogString(system_clock::time_point{seconds(1733011200)} - seconds(1)),
            "2024-Nov-30 23:59:59");
}

TEST(VardoDebugLog, BlockShapeLinesAndOneWriteWithAFlush) {
  const CapturedClog clog;
  DebugLog(true).write("\n VideoWorker::addVideoFrame --[[\n  - - - time: ", [](DebugBlock& b) {
    b.line("    ", "stream_id", 12, 3).line("    ", "flag", 12, true).line("  ", "name", 6, "x", ": ");
  });
  const std::vector<std::string> writes = clog.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(clog.flushes(), 1);
  const std::regex shape(
      "\n VideoWorker::addVideoFrame --\\[\\[\n  - - - time: "
      "\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?"
      "\n    stream_id    : 3"
      "\n    flag         : 1"
      "\n  name  : x"
      "\n\\]\\]\n");
  EXPECT_TRUE(std::regex_match(writes[0], shape)) << writes[0];
}

TEST(VardoDebugLog, OffAssemblesNothing) {
  const CapturedClog clog;
  bool filled = false;
  DebugLog(false).write("\n x --[[\n  - - - time: ", [&](DebugBlock&) { filled = true; });
  DebugLog().write("\n x --[[\n  - - - time: ", [&](DebugBlock&) { filled = true; });
  EXPECT_FALSE(filled);
  EXPECT_TRUE(clog.writes().empty());
  EXPECT_EQ(clog.flushes(), 0);
}

TEST(VardoDebugLog, BlocksFromEightThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 50;
  const CapturedClog clog;
  const DebugLog log(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int b = 0; b < kBlocks; ++b)
        log.write("\n VideoWorker frame tracked  --[[\n  - - - time: ", [&](DebugBlock& block) {
          for (int line = 0; line < 20; ++line)
            block.line("    ", "thread " + std::to_string(t), 10, b * 100 + line);
        });
    });
  for (std::thread& thread : threads) thread.join();

  const std::regex whole(
      "\n VideoWorker frame tracked  --\\[\\[\n  - - - time: [^\n]*"
      "(\n    thread (\\d)   : (\\d+)){20}\n\\]\\]\n");
  const std::vector<std::string> writes = clog.writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kBlocks));
  const std::regex line("\n    thread (\\d)   : (\\d+)");
  for (const std::string& write : writes) {
    ASSERT_TRUE(std::regex_match(write, whole)) << write;
    // Every line is of the block's own thread and block, in order.
    std::string thread;
    int first = -1;
    int index = 0;
    for (auto it = std::sregex_iterator(write.begin(), write.end(), line);
         it != std::sregex_iterator(); ++it, ++index) {
      const int value = std::stoi((*it)[2]);
      if (index == 0) {
        thread = (*it)[1];
        first = value;
      }
      EXPECT_EQ((*it)[1], thread) << write;
      EXPECT_EQ(value, first + index) << write;
    }
    EXPECT_EQ(index, 20);
  }
  EXPECT_EQ(clog.flushes(), kThreads * kBlocks);
}

}  // namespace
}  // namespace deze::facerec::debug_log_test
