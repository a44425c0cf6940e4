// What the worker's background threads (estimators, template processing)
// share: the idle wait that a stop cuts short, and the reporting of a pass
// that failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

// The pause of a thread that found no work.
inline constexpr std::chrono::milliseconds kBackgroundIdlePause{30};

// Where a thread's failures go: the public object's error queue in the
// worker, a list in the tests.
using ErrorSink = std::function<void(const vud::utils::rassert::Error&)>;

// The stop flag of a group of threads with their idle wait.
class StopSignal {
 public:
  bool stopped() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _stopped;
  }
  void set(bool stopped) {
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      _stopped = stopped;
    }
    _changed.notify_all();
  }
  // Sleeps `pause` unless the flag is set or gets set meanwhile.
  void idle(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, pause, [this] { return _stopped; });
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _stopped = true;
};

// The failure codes of one thread function, by what was caught.
struct PassFailureCodes {
  uint32_t check;     // rassert::Error without a code of its own
  uint32_t standard;  // other std::exception
  uint32_t other;     // anything else
};

// Reports the exception in flight (call from a catch block) as the error
// of `function` ("VardoVideoWorker::estimatorThreadFunc"): "Error in " +
// function + ": " + message for a check error (its own code unless 0),
// "std::exception in " + function + ": " + what for the standard ones and
// "Error ... in " + function for anything else. Without a sink the failure
// is dropped.
void reportPassFailure(const ErrorSink& sink, const char* function, const PassFailureCodes& codes);

}  // namespace deze::facerec::vardovideoworker
