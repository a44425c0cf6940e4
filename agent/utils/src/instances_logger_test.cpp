#include "instances_logger.h"

#include "vud/data/context.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <iterator>
#include <thread>
#include <vector>

namespace instances_logger_test {

struct Stats {
  float callRate, dutyCycle, meanWorkDuration;
};

Stats statsOf(const ActiveBlockData& block) {
  std::lock_guard<std::mutex> guard(block.statistics->mutex);
  return {block.statistics->callRate, block.statistics->dutyCycle,
          block.statistics->meanWorkDuration};
}

// Runs `workUs` then sleeps `sleepUs`, starting at `t`; returns the time of
// the wake-up that ends the cycle.
int64_t cycle(ActiveBlockData& block, int64_t t, int64_t workUs, int64_t sleepUs) {
  block.switchState(true, t);
  block.switchState(false, t + workUs);
  block.switchState(true, t + workUs + sleepUs);
  return t + workUs + sleepUs;
}

TEST(ActiveBlockDataTest, FirstSampleOfWorkAndSleep) {
  ActiveBlockData block;
  block.switchState(true, 1000);  // the first interval counts 0: no sample
  EXPECT_FLOAT_EQ(statsOf(block).callRate, 0.f);
  block.switchState(false, 11000);  // 10 ms of work
  EXPECT_EQ(block.statistics->pendingWork, 10000);
  block.switchState(true, 41000);  // 30 ms of sleep: the sample
  const Stats s = statsOf(block);
  EXPECT_FLOAT_EQ(s.callRate, 25.f);
  EXPECT_FLOAT_EQ(s.dutyCycle, 25.f);
  EXPECT_FLOAT_EQ(s.meanWorkDuration, 10.f);
  EXPECT_EQ(block.statistics->lastUpdate, 41000);
  EXPECT_EQ(block.statistics->pendingWork, 0);
  EXPECT_EQ(block.statistics->pendingSleep, 0);
}

TEST(ActiveBlockDataTest, SteadyPatternKeepsItsFigures) {
  ActiveBlockData block;
  int64_t t = 1000;
  for (int i = 0; i < 50; ++i) t = cycle(block, t, 4000, 16000);  // 4 ms in every 20 ms
  const Stats s = statsOf(block);
  EXPECT_NEAR(s.callRate, 50.f, 1e-3);
  EXPECT_NEAR(s.dutyCycle, 20.f, 1e-4);
  EXPECT_NEAR(s.meanWorkDuration, 4.f, 1e-5);
}

TEST(ActiveBlockDataTest, SmoothingMovesByTheElapsedTimeConstant) {
  ActiveBlockData block;
  block.switchState(true, 1000);
  block.switchState(false, 11000);
  block.switchState(true, 41000);  // first sample: 25 /s, 25 %, 10 ms
  // 1.2 s later, one time constant: 200 ms work, 1 s sleep.
  block.switchState(false, 241000);
  block.switchState(true, 1241000);
  const float alpha = 1.f - std::exp(-1.f);
  const float rate = 1e6f / 1.2e6f, duty = 200000.f * 100.f / 1.2e6f, work = 200.f;
  const Stats s = statsOf(block);
  EXPECT_NEAR(s.callRate, 25.f + alpha * (rate - 25.f), 1e-3);
  EXPECT_NEAR(s.dutyCycle, 25.f + alpha * (duty - 25.f), 1e-3);
  EXPECT_NEAR(s.meanWorkDuration, 10.f + alpha * (work - 10.f), 1e-3);
}

TEST(ActiveBlockDataTest, SwitchToTheSameStateChangesNothing) {
  ActiveBlockData block;
  block.switchState(false, 5000);
  EXPECT_EQ(block.lastSwitch.load(), 0) << "created sleeping";
  block.switchState(true, 6000);
  block.switchState(true, 9000);
  EXPECT_EQ(block.lastSwitch.load(), 6000);
  block.switchState(false, 16000);
  block.switchState(false, 20000);
  EXPECT_EQ(block.lastSwitch.load(), 16000);
  EXPECT_EQ(block.statistics->pendingWork, 10000);
}

TEST(ActiveBlockDataTest, ZeroLengthIntervalsTakeNoSample) {
  ActiveBlockData block;
  block.switchState(true, 1000);
  block.switchState(false, 1000);  // no work
  block.switchState(true, 2000);
  EXPECT_FALSE(block.statistics->initialised);
  block.switchState(false, 3000);
  block.switchState(true, 3000);  // no sleep: the work stays pending
  EXPECT_FALSE(block.statistics->initialised);
  EXPECT_EQ(block.statistics->pendingWork, 1000);
}

TEST(ActiveBlockDataTest, RealClockSwitches) {
  ActiveBlockData block;
  block.switchState(true);
  EXPECT_TRUE(block.running.load());
  EXPECT_GT(block.lastSwitch.load(), 0);
  block.switchState(false);
  EXPECT_FALSE(block.running.load());
}

TEST(InstancesLoggerTest, RegistrationAndPurge) {
  InstancesLogger monitor;
  auto a = monitor.makeInstanceData("worker");
  auto b = monitor.makeInstanceData("worker");
  ASSERT_EQ(monitor.getInstances().size(), 2u) << "same name twice gives two entries";
  EXPECT_EQ(monitor.getInstances()[0], a->instance);
  EXPECT_EQ(monitor.getInstances()[1], b->instance);
  EXPECT_FALSE(a->activeBlock->running.load()) << "registered sleeping";

  std::weak_ptr<ActiveBlockData> aBlock = a->activeBlock;
  a.reset();
  EXPECT_TRUE(aBlock.expired()) << "the handle is the only owner of the live state";
  EXPECT_EQ(monitor.getInstances().size(), 2u) << "dead entries stay until the next purge";
  auto c = monitor.makeInstanceData("other");
  ASSERT_EQ(monitor.getInstances().size(), 2u);
  EXPECT_EQ(monitor.getInstances()[0]->name, "worker");
  EXPECT_EQ(monitor.getInstances()[1]->name, "other");
}

TEST(InstancesLoggerTest, ProcessWideMonitor) {
  EXPECT_EQ(InstancesLogger::getInstance(), InstancesLogger::getInstance());
  auto handle = makeInstanceData("InstancesLoggerTest::ProcessWideMonitor");
  bool found = false;
  for (const auto& entry : InstancesLogger::getInstance()->getInstances())
    found = found || entry == handle->instance;
  EXPECT_TRUE(found);
}

TEST(MarkerTest, MarkersSwitchForTheirLifetime) {
  InstancesLogger monitor;
  auto handle = monitor.makeInstanceData("loop");
  const auto& running = handle->activeBlock->running;
  {
    auto marker = makeRunningMarker(handle);
    EXPECT_TRUE(running.load());
  }
  EXPECT_FALSE(running.load());
  {
    auto awake = makeRunningMarker(handle);
    {
      auto wait = makeSleepingMarker(handle);
      EXPECT_FALSE(running.load());
    }
    EXPECT_TRUE(running.load());
    auto fromEntry = handle->instance->makeSleepingMarker();
    EXPECT_FALSE(running.load());
  }
  EXPECT_FALSE(running.load());
}

TEST(MarkerTest, EmptyAndOrphanedMarkersDoNothing) {
  { auto empty = makeEmptyRunningMarker(); }

  InstancesLogger monitor;
  auto handle = monitor.makeInstanceData("short-lived");
  std::weak_ptr<ActiveBlockData> block = handle->activeBlock;
  auto marker = std::make_unique<LifetimeRunningMarker>(makeRunningMarker(handle));
  handle.reset();
  EXPECT_TRUE(block.expired()) << "a marker never keeps the instance alive";
  marker.reset();  // ends after its instance: no effect, no crash
  EXPECT_EQ(monitor.getInstances().size(), 1u);
}

TEST(MarkerTest, WorkersOnManyThreads) {
  InstancesLogger monitor;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&monitor, i] {
      for (int j = 0; j < 50; ++j) {
        auto handle = monitor.makeInstanceData("thread" + std::to_string(i));
        for (int k = 0; k < 20; ++k) {
          auto run = makeRunningMarker(handle);
          auto wait = makeSleepingMarker(handle);
        }
        static_cast<void>(monitor.getInstances());
      }
    });
  }
  for (auto& t : threads) t.join();
  monitor.purgeDeadInstances();
  EXPECT_TRUE(monitor.getInstances().empty());
}

using vud::data::context::v2::Context;

TEST(InstancesLoggerStateTest, StateDocument) {
  InstancesLogger monitor;
  auto fresh = monitor.makeInstanceData("Fresh");
  auto busy = monitor.makeInstanceData("Busy");
  auto idle = monitor.makeInstanceData("Idle");
  auto ahead = monitor.makeInstanceData("Ahead");
  auto gone = monitor.makeInstanceData("Gone");
  busy->activeBlock->switchState(true, 5000);
  cycle(*idle->activeBlock, 1000, 10000, 30000);  // awake at 41000 with its sample
  idle->activeBlock->switchState(false, 45000);
  ahead->activeBlock->switchState(true, 90000);  // switched after the reading below
  gone.reset();

  const Context state = monitor.getState(60000);
  // Idle: 25 /s, 25 %, 10 ms at 41000, then 4 ms of work and 15 ms of sleep.
  const float alpha = 1.f - std::exp(-19000.f * 8.3333333e-7f);
  const float idleRate = 25.f + alpha * (1e6f / 19000.f - 25.f);
  const float idleDuty = 25.f + alpha * (4000.f * 100.f / 19000.f - 25.f);
  const float idleWork = 10.f + alpha * (4.f - 10.f);
  const auto live = [](const char* name, const char* what, uint64_t duration, float rate,
                       float duty, float work) {
    Context item;
    item["name"] = std::string(name);
    item["state"] = std::string(what);
    item["state_duration_us"] = duration;
    item["call_rate"] = rate;
    item["duty_cycle"] = duty;
    item["mean_work_duration"] = work;
    return item;
  };
  Context dead;
  dead["name"] = std::string("Gone");
  dead["state"] = std::string("dead");
  struct Row {
    Context expected;
    const char* why;
  };
  const Row kRows[] = {
      {live("Fresh", "sleeping", 60000, 0.f, 0.f, 0.f), "never switched: time since start"},
      {live("Busy", "running", 55000, 0.f, 0.f, 0.f), "no completed cycle yet"},
      {live("Idle", "sleeping", 15000, idleRate, idleDuty, idleWork),
       "one sample, and its sleep so far as if it ended now"},
      {live("Ahead", "running", 0, 0.f, 0.f, 0.f), "a later switch reads 0, never wraps"},
      {dead, "handle gone: name and state only"},
  };
  ASSERT_TRUE(state.isArray());
  ASSERT_EQ(state.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(kRows[i].why);
    const Context& item = state[static_cast<long>(i)];
    const Context& expected = kRows[i].expected;
    ASSERT_EQ(item.size(), expected.size());
    for (const char* field : {"name", "state"}) {
      EXPECT_EQ(item[field].get<std::string>(), expected[field].get<std::string>());
    }
    if (!expected.contains("call_rate")) continue;
    EXPECT_EQ(item["state_duration_us"].get<uint64_t>(), expected["state_duration_us"].get<uint64_t>());
    for (const char* field : {"call_rate", "duty_cycle", "mean_work_duration"}) {
      EXPECT_NEAR(item[field].get<float>(), expected[field].get<float>(), 1e-3) << field;
    }
  }

  monitor.makeInstanceData("Next");
  EXPECT_EQ(monitor.getState(60000).size(), 5u) << "the dead entry is purged, Next added";
}

// A handler gone to sleep after a busy start must not show the start's
// figures minutes later: its sleep so far counts as if it ended at the
// reading, which changes nothing; the wake-up takes the same sample.
TEST(InstancesLoggerStateTest, ASleepInProgressCountsInTheFigures) {
  InstancesLogger monitor;
  auto handle = monitor.makeInstanceData("Settings");
  ActiveBlockData& block = *handle->activeBlock;
  int64_t t = 1000;
  for (int i = 0; i < 200; ++i) t = cycle(block, t, 100, 30);  // about 7,700 calls/s, 77 %
  block.switchState(false, t + 100);                            // the last call, then sleep
  const int64_t asleep = t + 100;
  const Stats before = statsOf(block);
  ASSERT_NEAR(before.callRate, 1e6f / 130.f, 1.f);

  const auto reading = [&monitor](int64_t at) {
    const Context item = monitor.getState(at)[0L];
    return Stats{item["call_rate"].get<float>(), item["duty_cycle"].get<float>(),
                 item["mean_work_duration"].get<float>()};
  };
  struct Row {
    int64_t sleptUs;
    float rateLow, rateHigh, dutyLow, dutyHigh;
    const char* why;
  };
  const Row kRows[] = {
      {10000, 7000.f, 7700.f, 70.f, 77.f, "10 ms: hardly moved from the busy figures"},
      {1200000, 2000.f, 3000.f, 20.f, 30.f, "one time constant: about a third left"},
      {300000000, 0.f, 0.01f, 0.f, 0.001f, "five minutes: one call in five minutes, no work"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.why);
    const Stats shown = reading(asleep + r.sleptUs);
    EXPECT_GE(shown.callRate, r.rateLow);
    EXPECT_LE(shown.callRate, r.rateHigh);
    EXPECT_GE(shown.dutyCycle, r.dutyLow);
    EXPECT_LE(shown.dutyCycle, r.dutyHigh);
    EXPECT_NEAR(shown.meanWorkDuration, 0.1f, 1e-3) << "work as it was";
  }
  const Stats kept = statsOf(block);
  EXPECT_EQ(kept.callRate, before.callRate) << "a reading changes nothing";
  EXPECT_EQ(block.statistics->pendingWork, 100);

  const int64_t woken = asleep + 300000000;
  const Stats shownAtWake = reading(woken);
  block.switchState(true, woken);
  const Stats after = statsOf(block);
  EXPECT_FLOAT_EQ(after.callRate, shownAtWake.callRate);
  EXPECT_FLOAT_EQ(after.dutyCycle, shownAtWake.dutyCycle);
  EXPECT_EQ(reading(woken + 1000).callRate, after.callRate) << "running: the last sample";
}

TEST(InstancesLoggerStateTest, EmptyMonitorAndRealClock) {
  InstancesLogger monitor;
  const Context none = monitor.getState();
  EXPECT_TRUE(none.isArray());
  EXPECT_EQ(none.size(), 0u);

  auto handle = monitor.makeInstanceData("Live");
  const auto marker = makeRunningMarker(handle);
  const Context state = monitor.getState();
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0L]["state"].get<std::string>(), "running");
  EXPECT_LT(state[0L]["state_duration_us"].get<uint64_t>(), uint64_t{60} * 1000 * 1000);
}

TEST(InstancesLoggerStateTest, DrawPreviewLeavesTheImage) {
  InstancesLogger monitor;
  auto handle = monitor.makeInstanceData("Drawn");
  cv::Mat image(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat before = image.clone();
  const uchar* const pixels = image.data;
  monitor.drawPreview(image);
  EXPECT_EQ(image.data, pixels);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
}

}  // namespace instances_logger_test
