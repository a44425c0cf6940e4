/*
 * Pins down the timing contract of CameraFrameWatch against the real clock: an armed watch calls
 * its alarm once the limit passes without a frame, and frameArrived() ends that silence and starts
 * the next wait. The alarm comes while the test thread sleeps or blocks, so the recorder and the
 * ordering test share their state under a mutex. The last test needs no watch object and checks
 * only how a frame rate becomes a limit.
 */
#include "nodes/camera_frame_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace camera_frame_watch_test {

using std::chrono::milliseconds;

// Counts the alarms and lets the test wait for one.
class Alarms {
 public:
  // The callback keeps a bare pointer to this object, so each test declares its Alarms before the
  // watch and thus destroys it after.
  CameraFrameWatch::Alarm function() {
    return [this](milliseconds silent) {
      std::lock_guard<std::mutex> lock(mutex);
      silences.push_back(silent);
      raised.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The 20 seconds only bound a failing run; the predicate also accepts an alarm raised before
    // the call.
    return raised.wait_for(lock, std::chrono::seconds(20),
                           [&] { return silences.size() >= count; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return silences.size();
  }
  // Needs at least one recorded alarm, so call it after waitFor() has succeeded.
  milliseconds last() {
    std::lock_guard<std::mutex> lock(mutex);
    return silences.back();
  }

 private:
  std::mutex mutex;
  std::condition_variable raised;
  std::vector<milliseconds> silences;
};

// Longer than any alarm due in the tests takes to come.
constexpr milliseconds kQuiet{150};

TEST(CameraFrameWatchTest, RaisedOnceForASilenceAndEndedByTheNextFrame) {
  Alarms alarms;
  CameraFrameWatch watch(alarms.function());
  watch.arm(milliseconds(30));
  ASSERT_TRUE(alarms.waitFor(1));
  EXPECT_GE(alarms.last(), milliseconds(30));
  // Once per silence, however long it lasts.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(alarms.count(), 1u);

  EXPECT_TRUE(watch.frameArrived()) << "the frame ends the silence";
  EXPECT_FALSE(watch.frameArrived()) << "and only once";
  // A new silence is a new alarm.
  ASSERT_TRUE(alarms.waitFor(2));
}

TEST(CameraFrameWatchTest, FramesInTimeAndADisarmedWatchRaiseNothing) {
  Alarms alarms;
  CameraFrameWatch watch(alarms.function());
  watch.arm(milliseconds(100));
  // Ten gaps of 20 ms add up to 200 ms, twice the limit, so silence is kept only if each frame
  // restarts the wait.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(watch.frameArrived());
  }
  watch.disarm();
  EXPECT_FALSE(watch.armed());
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(alarms.count(), 0u);

  // Re-armed, it counts from the arming, not from the last frame.
  watch.arm(milliseconds(40));
  ASSERT_TRUE(alarms.waitFor(1));
  // Counted from the last frame, the silence would be at least 150 + 40 = 190 ms, which this bound
  // rejects.
  EXPECT_LT(alarms.last(), milliseconds(40) + kQuiet);
}

TEST(CameraFrameWatchTest, ReportsThroughExclusiveNeverCrossTheAlarm) {
  // The alarm runs under the report lock: a report taken meanwhile waits.
  std::mutex mutex;
  std::vector<int> order;
  std::condition_variable inAlarm;
  bool alarmEntered = false;
  bool release = false;
  CameraFrameWatch watch([&](milliseconds) {
    std::unique_lock<std::mutex> lock(mutex);
    alarmEntered = true;
    inAlarm.notify_all();
    // Waiting releases the local mutex, so only the watch's own lock can keep the reporter from
    // pushing its 2 first.
    inAlarm.wait(lock, [&] { return release; });
    order.push_back(1);
  });
  watch.arm(milliseconds(1));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The reporter may start only once the alarm is running; otherwise 2 could rightly come first.
    ASSERT_TRUE(inAlarm.wait_for(lock, std::chrono::seconds(20), [&] { return alarmEntered; }));
  }
  std::thread reporter([&] {
    watch.exclusive([&] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(2);
    });
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    inAlarm.notify_all();
  }
  reporter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CameraFrameWatchTest, LimitIsSomeFrameIntervalsWithAFloor) {
  struct Case {
    double fps;
    long long ms;
    const char* why;
  };
  // Ten intervals at 25 fps are 400 ms, so the 3000 ms floor wins; at 0.5 fps they are 20000 ms.
  const Case kCases[] = {
      {25, 3000, "a usual stream: the floor"},
      {2, 5000, "two frames a second: ten intervals"},
      {0.5, 20000, "a slow time-lapse"},
      {0, 3000, "no rate known"},
      {-1, 3000, "a nonsense rate"},
      {std::nan(""), 3000, "no number"},
      {std::numeric_limits<double>::infinity(), 3000, "an endless rate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CameraFrameWatch::limitFor(c.fps).count(), c.ms);
  }
}

}  // namespace camera_frame_watch_test
