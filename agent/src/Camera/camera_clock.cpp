#include "Camera/camera_clock.h"

StreamTimeStamps::Stamp StreamTimeStamps::stamp(const CameraClock& clock, bool reopened) {
  const int64_t wall = clock.systemMicros();
  const int64_t steady = clock.steadyMicros();
  Stamp result;
  if (!started_) {
    started_ = true;
    wall_at_start_us_ = wall;
    steady_at_start_us_ = steady;
  }
  result.time_us = wall_at_start_us_ + (steady - steady_at_start_us_);
  if (reopened && wall - result.time_us > kToleranceMicros) {
    result.moved_us = wall - result.time_us;
    wall_at_start_us_ += result.moved_us;
    result.time_us = wall;
  }
  result.wall_minus_stream_us = wall - result.time_us;
  const int64_t change = result.wall_minus_stream_us - reported_offset_us_;
  if (result.moved_us == 0 && (change > kToleranceMicros || change < -kToleranceMicros)) {
    result.clock_moved = true;
  }
  if (result.moved_us != 0 || result.clock_moved) {
    reported_offset_us_ = result.wall_minus_stream_us;
  }
  return result;
}
