// The rising-value challenge of an active-liveness run: a value (the smile
// confidence, or 1 minus a key-point distance ratio) must rise by more than a
// threshold above the lowest value seen since the challenge was armed. A
// plain value owned by the run's estimator; one caller at a time.
#pragma once

#include "face_liveness/check_step.h"

namespace vud::face_liveness {

class CheckChanges {
 public:
  static constexpr int kDefaultFrameLimit = 50;

  CheckChanges() = default;

  // Arms the challenge afresh.
  void reset(float threshold, int frame_limit);
  // Passes once value - lowest > threshold; fails once more than the frame
  // limit of values have come, but never on a new lowest value, which runs
  // with progress 0. Otherwise runs with progress (lowest - value) /
  // threshold, between -1 and 0.
  CheckStep Process(float value);

 private:
  float _lowest = 0;
  float _threshold = 0;
  bool _started = false;
  int _frame_limit = kDefaultFrameLimit;
  int _frames = 0;
};

}  // namespace vud::face_liveness
