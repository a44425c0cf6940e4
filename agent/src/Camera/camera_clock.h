// The clocks and the sleep of the cameras, replaceable so that tests can pace
// frames on a clock of their own instead of the wall clock, and the capture
// times of a stream taken from them.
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

// The capture times of one stream, in microseconds since 1970: the wall
// clock at the stream's first frame plus the steady time since. They never
// run backwards and keep their pace when the wall clock is set, so stays and
// time-outs measured between two frames hold. When the stream is opened
// again and its times have fallen behind the wall clock (a clock set
// forward), they move forward to it; they are never moved back. Shared by
// the cameras of one stream; used by its reading thread alone.
class StreamTimeStamps {
 public:
  // Wall clock minus stream time beyond which a reopened stream moves on.
  static constexpr int64_t kToleranceMicros = 1000000;

  struct Stamp {
    int64_t time_us = 0;
    int64_t moved_us = 0;  // how far the times were just moved forward
    // Set when the wall clock has moved away from the stream's times by more
    // than the tolerance since last said: wall clock minus stream time.
    bool clock_moved = false;
    int64_t wall_minus_stream_us = 0;
  };

  // `reopened`: the stream's first frame after an open.
  Stamp stamp(const CameraClock& clock, bool reopened);

 private:
  int64_t wall_at_start_us_ = 0;
  int64_t steady_at_start_us_ = 0;
  int64_t reported_offset_us_ = 0;
  bool started_ = false;
};
