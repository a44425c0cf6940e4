// Waits of the agent while the wall clock is set back an hour or forward
// three days: the library wall_clock_shift, linked into this test, moves the
// process's wall clock and leaves the monotonic one alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>

#include "configuration_path.h"
#include "http/frontend_handler.h"
#include "http/lantrix_http_server.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"
#include "wall_clock_shift.h"

namespace wall_clock_step_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kHour = int64_t{3600} * 1000000;
constexpr int64_t kThreeDays = 72 * kHour;

struct Step {
  int64_t micros;
  const char* why;
};
const Step kSteps[] = {{-kHour, "an hour back"}, {kThreeDays, "three days forward"}};

// Sets the wall clock by `step` again and again until it ends, so that a
// step lands inside every wait longer than its period; then back to none.
class RepeatedStep {
 public:
  explicit RepeatedStep(int64_t step)
      : thread_([this, step] {
          while (!stop_.load()) {
            setWallClockShift(wallClockShift() + step);
            std::this_thread::sleep_for(milliseconds(10));
          }
        }) {}
  ~RepeatedStep() { end(); }
  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    setWallClockShift(0);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WallClockSteps, AnIdleInboxWaitLastsItsTimeOut) {
  constexpr uint64_t kTimeoutMs = 300;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.why);
    QueueModuleTaskManager inbox({});
    RepeatedStep stepping(step.micros);
    auto waited = std::async(std::launch::async, [&] {
      const auto start = steady_clock::now();
      Queue::Task task;
      const bool got = inbox.getTaskWithTimeout(task, kTimeoutMs);
      EXPECT_FALSE(got);
      return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    });
    const bool ended = waited.wait_for(queue_testing::kPatience) == std::future_status::ready;
    // Without the steps a stuck wait ends: the test fails instead of hanging.
    stepping.end();
    ASSERT_TRUE(ended) << "the wait slept through the step";
    EXPECT_GE(waited.get().count(), static_cast<int64_t>(kTimeoutMs)) << "ended early";
  }
}

TEST(WallClockSteps, TheUptimeStreamKeepsItsPace) {
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  std::ofstream(workspace.file("config/run_params.json")) << R"({"mode": "current"})";
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  auto queue = std::make_shared<Queue>(logger, 1);
  testing::internal::CaptureStdout();
  auto handler = std::make_shared<FrontendHandler>(queue, logger, paths);
  testing::internal::GetCapturedStdout();
  auto server = handler->server();

  std::mutex mutex;
  std::condition_variable ticked;
  std::vector<steady_clock::time_point> ticks;
  server->subscribers().insert("", "sseTimeTracking", [&](boost::any value) {
    if (value.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(steady_clock::now());
    ticked.notify_all();
  });
  queue->addWorker(handler);
  // Four ticks from the first after `from`: three whole periods apart.
  const auto fourTicks = [&](std::size_t from) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ticked.wait_for(lock, queue_testing::kPatience, [&] { return ticks.size() >= from + 4; }))
      return false;
    EXPECT_GE(ticks[from + 3] - ticks[from], milliseconds(3 * 250)) << "ticks too fast";
    return true;
  };
  ASSERT_TRUE(fourTicks(0));
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.why);
    std::size_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = ticks.size();
    }
    setWallClockShift(wallClockShift() + step.micros);
    EXPECT_TRUE(fourTicks(seen)) << "the stream stopped";
  }
  setWallClockShift(0);
  queue->purgeQueueRuntime();
  handler.reset();
  server.reset();
}

}  // namespace wall_clock_step_test
