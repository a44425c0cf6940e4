// The blink challenge of an active-liveness run: the mean openness of the two
// eyes must fall and rise again the required number of times. Each blink is
// measured against the extremes of the whole challenge. A plain value owned
// by the run's estimator; one caller at a time.
#pragma once

#include <cstdint>

#include "face_liveness/check_step.h"

namespace vud::face_liveness {

class BlinkEstimation {
 public:
  // Process before the first reset.
  static constexpr uint32_t kNotArmedCode = 0xaa702d21;
  // An eye without a score.
  static constexpr float kMissingScore = -1;
  static constexpr int kDefaultFramesPerBlink = 100;

  BlinkEstimation() = default;

  // Arms the challenge afresh; the frames allowed per blink stay.
  void reset(float threshold, int blinks_required);
  // Passes on the required blink; fails once more than the frames allowed
  // per blink times (blinks counted + 1) frames with both scores have come.
  // A frame with a missing score changes nothing. Throws kNotArmedCode
  // before the first reset.
  CheckStep Process(float left_score, float right_score);

  int blinks() const { return _blinks; }

 private:
  static constexpr float kLowestStart = 32767.0f;
  static constexpr float kHighestStart = -1.0f;

  float _lowest = kLowestStart;
  float _highest = kHighestStart;
  bool _raised = false;
  int _frames = 0;
  int _blinks = 0;
  float _threshold = 0;
  int _required = 0;
  bool _armed = false;
  int _frames_per_blink = kDefaultFramesPerBlink;
};

}  // namespace vud::face_liveness
