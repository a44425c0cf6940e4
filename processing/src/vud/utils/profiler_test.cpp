/*
 * Checks that Profiler keeps values and first-use numbers, also under several threads, and that
 * IntervalMeasurer adds its time when its scope ends. Exact times come from a clock the tests move
 * by hand, which they share and therefore set before use; one test runs on the real clock.
 */
#include "vud/utils/profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace profiler_test {

using vud::utils::IntervalMeasurer;
using vud::utils::Profiler;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The measurers' clock in these tests: moved by hand, read by the measurer.
Clock::time_point fakeNow{};
// NowFunction is a plain function pointer, which a capturing lambda cannot become, so the time
// lives in a global.
Clock::time_point readFakeClock() { return fakeNow; }

TEST(ProfilerTest, EmptyNameIsIgnored) {
  Profiler profiler;
  profiler.add("", 1.0);
  EXPECT_TRUE(profiler.series().empty());
  EXPECT_TRUE(profiler.firstUseOrder().empty());
}

TEST(ProfilerTest, KeepsValuesAndFirstUseOrder) {
  Profiler profiler(4);
  profiler.add("b", 1.5);
  profiler.add("a", 2.0);
  profiler.add("b", -3.0);
  const std::map<std::string, std::vector<double>> series{{"a", {2.0}}, {"b", {1.5, -3.0}}};
  // The maps sort by name, but b was added first and so has number 0; its second value does not
  // renumber it.
  const std::map<std::string, uint64_t> order{{"a", 1}, {"b", 0}};
  EXPECT_EQ(profiler.series(), series);
  EXPECT_EQ(profiler.firstUseOrder(), order);
}

TEST(ProfilerTest, ThreadsFeedOneProfiler) {
  constexpr int kThreads = 4;
  constexpr int kValues = 1000;
  Profiler profiler;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&profiler, t] {
      for (int i = 0; i < kValues; ++i) {
        profiler.add("shared", i);
        profiler.add("own" + std::to_string(t), i);
      }
    });
  }
  // The series are complete only once every thread has ended.
  for (auto& thread : threads) thread.join();

  const auto series = profiler.series();
  // One shared series and one for each of the four threads make five.
  ASSERT_EQ(series.size(), size_t{kThreads} + 1);
  EXPECT_EQ(series.at("shared").size(), size_t{kThreads} * kValues);
  for (int t = 0; t < kThreads; ++t) {
    const auto& own = series.at("own" + std::to_string(t));
    ASSERT_EQ(own.size(), size_t{kValues});
    // Order is checked only in a thread's own series; in the shared one the threads' values may
    // interleave in any way.
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(own[i], i) << "values keep their order";
  }
  // First-use numbers are a permutation of 0..kThreads.
  std::vector<bool> used(kThreads + 1, false);
  for (const auto& [name, number] : profiler.firstUseOrder()) {
    // ASSERT stops the test before a number out of range could index `used`.
    ASSERT_LT(number, used.size()) << name;
    EXPECT_FALSE(used[number]) << name;
    used[number] = true;
  }
}

TEST(IntervalMeasurerTest, MillisecondsWithMicrosecondResolution) {
  struct Case {
    nanoseconds elapsed;
    double ms;
    const char* why;
  };
  const Case kCases[] = {
      {nanoseconds(0), 0.0, "nothing elapsed"},
      {nanoseconds(999), 0.0, "below one microsecond"},
      {nanoseconds(1000), 0.001, "exactly one microsecond"},
      {nanoseconds(1999), 0.001, "truncated, not rounded"},
      {nanoseconds(1500000), 1.5, "milliseconds"},
      {nanoseconds(-1999), -0.001, "truncated toward zero"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_DOUBLE_EQ(IntervalMeasurer::toMilliseconds(c.elapsed), c.ms);
  }
}

TEST(IntervalMeasurerTest, AddsElapsedTimeWhenItEnds) {
  auto profiler = std::make_shared<Profiler>();
  fakeNow = Clock::time_point(nanoseconds(5000));
  {
    // The block ends the measurer's life, and its destructor adds the value: from 5000 ns to 6999
    // ns are 1999 ns, kept as 0.001 ms.
    IntervalMeasurer measurer(profiler, "step", &readFakeClock);
    fakeNow += nanoseconds(1999);
    EXPECT_TRUE(profiler->series().empty()) << "nothing is added before the end";
  }
  {
    IntervalMeasurer measurer(profiler, "step", &readFakeClock);
    fakeNow += std::chrono::milliseconds(2);
  }
  const std::map<std::string, std::vector<double>> series{{"step", {0.001, 2.0}}};
  EXPECT_EQ(profiler->series(), series);
}

TEST(IntervalMeasurerTest, EmptyProfilerRecordsNothing) {
  fakeNow = Clock::time_point();
  // The measurer is destroyed inside the statement, so its end over a null profiler is covered
  // too.
  EXPECT_NO_THROW({
    IntervalMeasurer measurer(nullptr, "step", &readFakeClock);
    fakeNow += nanoseconds(5000);
  });
}

TEST(IntervalMeasurerTest, RealClockGivesNonNegativeTime) {
  auto profiler = std::make_shared<Profiler>();
  { IntervalMeasurer measurer(profiler, "real"); }
  const auto series = profiler->series();
  ASSERT_EQ(series.at("real").size(), 1u);
  // steady_clock never runs backwards, so 0 is the one firm lower bound; a short scope may
  // truncate to it.
  EXPECT_GE(series.at("real")[0], 0.0);
}

}  // namespace profiler_test
