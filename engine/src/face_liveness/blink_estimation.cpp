#include "face_liveness/blink_estimation.h"

#include "vud/utils/rassert.h"

namespace vud::face_liveness {

void BlinkEstimation::reset(float threshold, int blinks_required) {
  _lowest = kLowestStart;
  _highest = kHighestStart;
  _raised = false;
  _frames = 0;
  _blinks = 0;
  _threshold = threshold;
  _required = blinks_required;
  _armed = true;
}

CheckStep BlinkEstimation::Process(float left_score, float right_score) {
  RASSERT_NOEXPR(_armed, kNotArmedCode);
  const auto done = [this] { return static_cast<float>(_blinks) / static_cast<float>(_required); };
  if (left_score == kMissingScore || right_score == kMissingScore) return {CHECK_RUNNING, done()};

  ++_frames;
  const float mean = (left_score + right_score) * 0.5f;
  if (mean > _highest) _highest = mean;
  if (mean < _lowest) {
    _lowest = mean;
  } else if (_raised) {
    // The eyes closed again after opening: one blink.
    if (_highest - mean > _threshold) {
      ++_blinks;
      _raised = false;
    }
  } else if (mean - _lowest > _threshold) {
    _raised = true;
  }

  if (_blinks == _required) return {CHECK_PASSED, 1.0f};
  if (_frames > _frames_per_blink * (_blinks + 1)) return {CHECK_FAILED, 0};
  return {CHECK_RUNNING, done()};
}

}  // namespace vud::face_liveness
