// The clocks and the sleep of the cameras, replaceable so that tests can pace
// frames on a clock of their own instead of the wall clock.
#pragma once

#include <cstdint>
#include <functional>

struct CameraClock {
  std::function<int64_t()> steadyMicros;   // for pacing
  std::function<int64_t()> systemMicros;   // for capture time stamps
  std::function<void(int64_t)> sleepMicros;  // resumes when a signal interrupts it

  // The steady and system clocks of the machine and a real sleep.
  static CameraClock real();
};
