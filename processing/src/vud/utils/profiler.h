// Named series of measurements, and a scoped timer that feeds them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vud::utils {

// An optional sink for named series of values (milliseconds, packet sizes).
// Shared through std::shared_ptr by the components that measure; an empty
// pointer switches measuring off. Every member may be called from any thread.
class Profiler {
 public:
  // Each new series reserves room for `capacity_hint` values.
  explicit Profiler(size_t capacity_hint = 0);

  // Appends `value` to the series `name`; an empty name is ignored.
  void add(const std::string& name, double value);

  // Copies, taken under the lock, for reports and tests.
  std::map<std::string, std::vector<double>> series() const;
  // Position of each name among all names in the order of first use (0, 1, ...).
  std::map<std::string, uint64_t> firstUseOrder() const;

 private:
  std::map<std::string, std::vector<double>> _series;
  std::map<std::string, uint64_t> _first_use;
  uint64_t _next_number = 0;
  size_t _capacity_hint;
  mutable std::mutex _lock;
};

// Adds the time between its construction and its destruction, in
// milliseconds with a resolution of one microsecond, to a Profiler under one
// name. Belongs to the thread and scope that made it; over an empty profiler
// pointer it does nothing.
class IntervalMeasurer {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock is injectable for tests; it must be callable from the
  // destroying thread.
  using NowFunction = Clock::time_point (*)();

  IntervalMeasurer(std::shared_ptr<Profiler> profiler, std::string name,
                   NowFunction now = &Clock::now);
  ~IntervalMeasurer();

  IntervalMeasurer(const IntervalMeasurer&) = delete;
  IntervalMeasurer& operator=(const IntervalMeasurer&) = delete;

  // Whole microseconds (truncated toward zero) as milliseconds.
  static double toMilliseconds(Clock::duration elapsed);

 private:
  std::shared_ptr<Profiler> _profiler;
  std::string _name;
  NowFunction _now;
  Clock::time_point _start;
};

}  // namespace vud::utils
