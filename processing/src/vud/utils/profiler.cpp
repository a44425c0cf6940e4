/*
 * Collects named series of values behind one mutex and times scopes that feed them. A measurer
 * reads its clock when made and again when destroyed, then hands the difference to add, which
 * creates and numbers a series on first use.
 */
#include "vud/utils/profiler.h"

#include <exception>
#include <utility>

namespace vud::utils {

Profiler::Profiler(size_t capacity_hint) : _capacity_hint(capacity_hint) {}

void Profiler::add(const std::string& name, double value) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> guard(_lock);
  auto found = _series.find(name);
  if (found == _series.end()) {
    found = _series.emplace(name, std::vector<double>()).first;
    found->second.reserve(_capacity_hint);
  }
  found->second.push_back(value);
  // emplace succeeds just for a new name: adding b, a, b numbers b 0 and a 1.
  if (_first_use.emplace(name, _next_number).second) ++_next_number;
}

std::map<std::string, std::vector<double>> Profiler::series() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _series;
}

std::map<std::string, uint64_t> Profiler::firstUseOrder() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _first_use;
}

IntervalMeasurer::IntervalMeasurer(std::shared_ptr<Profiler> profiler, std::string name,
                                   NowFunction now)
    : _profiler(std::move(profiler)), _name(std::move(name)), _now(now), _start(_now()) {}

IntervalMeasurer::~IntervalMeasurer() {
  if (!_profiler) return;
  // A destructor must not throw: a failed measurement is dropped.
  try {
    // The clock is read before add waits for the lock, so that wait is not measured.
    _profiler->add(_name, toMilliseconds(_now() - _start));
  } catch (const std::exception&) {
  }
}

double IntervalMeasurer::toMilliseconds(Clock::duration elapsed) {
  // Integer division truncates: 1999 ns give 1, so 0.001 ms.
  const auto micros =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
  return static_cast<double>(micros) * 0.001;
}

}  // namespace vud::utils
