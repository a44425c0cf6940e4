/*
 * Tracks the lowest value since reset and measures each later value against it, so a fall makes
 * passing easier.
 */
#include "face_liveness/check_changes.h"

namespace vud::face_liveness {

void CheckChanges::reset(float threshold, int frame_limit) {
  _threshold = threshold;
  _frame_limit = frame_limit;
  // The stale _lowest needs no clearing: the first value after a reset overwrites it.
  _started = false;
  _frames = 0;
}

CheckStep CheckChanges::Process(float value) {
  if (_started) {
    ++_frames;
    if (value < _lowest) {
      _lowest = value;
      return {CHECK_RUNNING, 0};
    }
  } else {
    _started = true;
    ++_frames;
    _lowest = value;
  }
  if (value - _lowest > _threshold) return {CHECK_PASSED, 1.0f};
  if (_frames > _frame_limit) return {CHECK_FAILED, 0};
  return {CHECK_RUNNING, (_lowest - value) / _threshold};
}

}  // namespace vud::face_liveness
