// The instance monitor: a process-wide registry of named working instances
// (handler loops, worker threads, per-gate task paths) that records whether
// each is running or sleeping and derives its call rate, duty cycle and mean
// work duration from the alternation of the two states.
//
// A worker registers once and keeps the returned handle while it works; its
// thread wraps phases in scoped markers. The monitor itself lives until the
// process exits; any thread may read its state document.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace cv {
class Mat;
}
namespace vud::data::context::v2 {
class Context;
}

// Smoothed statistics of one instance; all fields guarded by `mutex`.
struct AdaptiveMonitorData {
  std::mutex mutex;
  float callRate = 0.f;          // completed work-and-sleep cycles per second
  float dutyCycle = 0.f;         // percent of a cycle spent running
  float meanWorkDuration = 0.f;  // milliseconds per running interval
  int64_t lastUpdate = 0;        // microseconds since process start
  bool initialised = false;
  int64_t pendingWork = 0;   // microseconds of the last running interval not yet sampled
  int64_t pendingSleep = 0;  // microseconds of the last sleeping interval
};

// What the monitor shows of an instance.
struct MonitorFigures {
  float callRate = 0.f;
  float dutyCycle = 0.f;
  float meanWorkDuration = 0.f;
};

// The figures after one cycle of `workUs` running and `sleepUs` sleeping
// that ends at `nowUs`, smoothed into `stats` (the caller holds its mutex).
MonitorFigures smoothedFigures(const AdaptiveMonitorData& stats, int64_t workUs,
                               int64_t sleepUs, int64_t nowUs);

// The live state of one instance, owned only by its handle: once the handle
// is gone the instance counts as dead.
class ActiveBlockData {
 public:
  ActiveBlockData();

  // true = running. Switching to the current state changes nothing. Called by
  // the instance's own thread; takes no process-wide lock.
  void switchState(bool running);
  // The same with the time given in microseconds since process start, so that
  // a work pattern can be scripted.
  void switchState(bool running, int64_t nowUs);

  std::atomic<bool> running{false};
  std::atomic<int64_t> lastSwitch{0};  // microseconds since process start; 0 = never switched
  std::shared_ptr<AdaptiveMonitorData> statistics;
};

class LifetimeRunningMarker;
class LifetimeSleepingMarker;

// The monitor's entry of one instance.
class SingleInstanceData : public std::enable_shared_from_this<SingleInstanceData> {
 public:
  SingleInstanceData(std::string name, std::weak_ptr<ActiveBlockData> activeBlock);

  LifetimeRunningMarker makeRunningMarker();
  LifetimeSleepingMarker makeSleepingMarker();

  const std::string name;
  const std::weak_ptr<ActiveBlockData> activeBlock;
};

// Switches its instance to running while it lives. Holds no instance when
// made by makeEmptyRunningMarker(). Outliving the handle is harmless.
class LifetimeRunningMarker {
 public:
  explicit LifetimeRunningMarker(std::shared_ptr<SingleInstanceData> instance);
  LifetimeRunningMarker(LifetimeRunningMarker&&) = default;
  LifetimeRunningMarker(const LifetimeRunningMarker&) = delete;
  LifetimeRunningMarker& operator=(const LifetimeRunningMarker&) = delete;
  LifetimeRunningMarker& operator=(LifetimeRunningMarker&&) = delete;
  ~LifetimeRunningMarker();

 private:
  std::shared_ptr<SingleInstanceData> instance;
};

// Switches its instance to sleeping while it lives.
class LifetimeSleepingMarker {
 public:
  explicit LifetimeSleepingMarker(std::shared_ptr<SingleInstanceData> instance);
  LifetimeSleepingMarker(LifetimeSleepingMarker&&) = default;
  LifetimeSleepingMarker(const LifetimeSleepingMarker&) = delete;
  LifetimeSleepingMarker& operator=(const LifetimeSleepingMarker&) = delete;
  LifetimeSleepingMarker& operator=(LifetimeSleepingMarker&&) = delete;
  ~LifetimeSleepingMarker();

 private:
  std::shared_ptr<SingleInstanceData> instance;
};

class InstancesLogger {
 public:
  // What a registered worker keeps; destroying it ends the instance.
  struct InstanceData {
    std::shared_ptr<SingleInstanceData> instance;
    std::shared_ptr<ActiveBlockData> activeBlock;
  };

  static std::shared_ptr<InstancesLogger> getInstance();

  // Registers a new, sleeping instance; names need not be unique. Purges the
  // entries of dead instances.
  std::shared_ptr<InstanceData> makeInstanceData(std::string name);

  std::deque<std::shared_ptr<SingleInstanceData>> getInstances() const;
  void purgeDeadInstances();

  // An array with one map per entry, in registration order: "name", "state"
  // ("running", "sleeping" or "dead") and, for live ones, "state_duration_us",
  // "call_rate", "duty_cycle" and "mean_work_duration"; for a sleeping one
  // the figures count its sleep so far as if it ended at the reading.
  vud::data::context::v2::Context getState() const;
  // The same, with the clock reading given in microseconds since process start.
  vud::data::context::v2::Context getState(int64_t nowUs) const;

  // Leaves the image as it is.
  void drawPreview(cv::Mat& image) const;

 private:
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<SingleInstanceData>> instances;
};

// Registration on the process-wide monitor.
std::shared_ptr<InstancesLogger::InstanceData> makeInstanceData(std::string name);

// `handle` must be a non-empty handle from makeInstanceData.
LifetimeRunningMarker makeRunningMarker(
    const std::shared_ptr<InstancesLogger::InstanceData>& handle);
LifetimeSleepingMarker makeSleepingMarker(
    const std::shared_ptr<InstancesLogger::InstanceData>& handle);
LifetimeRunningMarker makeEmptyRunningMarker();
