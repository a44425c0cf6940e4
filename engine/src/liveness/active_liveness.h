// Active liveness: a run of challenges (smile, blink, head turns, a change of
// the face's perspective) that the person in front of the camera performs,
// followed over the frames of one tracked face until every challenge has
// passed, one has failed or time has run out.
//
// The video worker owns one estimator per tracked face and calls it from its
// tracking conveyor, one frame at a time; the estimator takes no lock. Its
// settings Context comes from configure_config, to which the worker adds
// "sdk_path" (the engine root) and "base_angle" (the camera's mounting, 0 to
// 3). A configuration file:
//
//   <check_turn_left>-1</check_turn_left>  (a negative value: its place in a
//   <check_smile>-2</check_smile>           fixed order; positive: drawn)
//   <check_count>2</check_count>            (drawn challenges per run)
//   <max_frames_wait>150</max_frames_wait>  (frames allowed per challenge)
//   <eyes_openness_estimator_config>conf/facerec/eyes.xml</...>
//                                           (from the engine root)
//   <rotation_yaw_threshold>40</...>        (degrees to turn left or right)
//   <rotation_pitch_threshold>20</...>      (degrees to turn up or down)
//   <face_align_angle>10</...>              (frontal: no angle beyond it)
//   <reject_allowed_angle>20</...>          (how far a turn may stray)
//   <blinks_threshold>0.3</...>  <blinks_number>2</...>
//   <emotion_threshold_smile>0.9</...>      (rise of the smile confidence)
//   <perspective_threshold>0.1</...>        (fall of a key-point ratio)
//   <apply_horizontal_flip>1</...>          (a mirrored picture)
// Numbers left out or 0 take these defaults.
//
// Per frame it reads "raw_sample" (a RawSample leaf) and, for a smile,
// "happy" (a number), and writes "active_liveness_result".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "face_liveness/blink_estimation.h"
#include "face_liveness/check_changes.h"
#include "face_liveness/rotation_checker.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace deze::facerec {

class FaceAttributesEstimatorBlock;
class RawSample;

enum class LivenessChecks : int32_t {
  NONE = 0,
  SMILE = 1,
  BLINK = 2,
  TURN_UP = 3,
  TURN_DOWN = 4,
  TURN_RIGHT = 5,
  TURN_LEFT = 6,
  PERSPECTIVE = 7,
};

class ActiveLivenessEstimator : public vud::modules::ProcessingBlock {
 public:
  enum RunStatus : int32_t {
    ALL_PASSED = 0,
    STEP_PASSED = 1,
    RUN_FAILED = 2,
    AWAIT_FRONTAL = 3,
    STEP_RUNNING = 4,
  };

  // Stored under "active_liveness_result"; it has no equality, so two such
  // leaves never compare equal.
  struct ActiveLivenessResult {
    int32_t status = STEP_RUNNING;
    LivenessChecks check = LivenessChecks::NONE;
    float progress = 0;
  };

  // PERSPECTIVE on a sample with fewer than 21 key points.
  static constexpr uint32_t kPerspectivePointsCode = 0x5d1e6a31;
  // A fixed-order place beyond kMaxOrderPosition.
  static constexpr uint32_t kOrderPositionCode = 0x5d1e6a32;
  static constexpr int kMaxOrderPosition = 64;

  // The settings Context of the configuration file at `ini_file`, the
  // overridden numbers applied (the arrays as OverriddenConfig takes them).
  // Throws rassert::Error for an empty path, a file that does not open and
  // the checks of each key.
  static vud::data::context::v2::Context configure_config(const std::string& ini_file,
                                                          int overridden_count,
                                                          const char* const* overridden_keys,
                                                          const double* overridden_values);

  // Throws for settings it cannot use; the eye-openness estimator's
  // failure comes as an apiException with its code and text.
  explicit ActiveLivenessEstimator(const vud::data::context::v2::Context& settings);
  ~ActiveLivenessEstimator() override;
  ActiveLivenessEstimator(const ActiveLivenessEstimator&) = delete;
  ActiveLivenessEstimator& operator=(const ActiveLivenessEstimator&) = delete;

  // One frame. An exception ends the frame without a result.
  void operator()(vud::data::context::v2::Context& data) override;

  bool is_check_enabled(LivenessChecks check) const;
  // The challenges of a run: the fixed order, or a fresh draw from the
  // enabled ones (never the same twice in a row unless only one is
  // enabled, and no repeat at all when there are enough).
  std::vector<LivenessChecks> get_checks() const;

  // The sequence of the current run (empty before the first frame).
  const std::vector<LivenessChecks>& sequence() const { return _sequence; }

 private:
  friend struct ActiveLivenessTestAccess;

  struct HeadAngles {
    double yaw = 0, pitch = 0, roll = 0;
  };

  static vud::face_liveness::RotationChecker create_rotation_estimator(
      const vud::data::context::v2::Context& settings);
  static std::unique_ptr<FaceAttributesEstimatorBlock> create_eyes_estimator(
      const vud::data::context::v2::Context& settings);
  static std::vector<LivenessChecks> enum_cast(const std::vector<int>& values);

  void init_check(const RawSample& sample);
  // The sample's angles with the camera's mounting and the flip undone.
  HeadAngles apply_base_angle_flip(const RawSample& sample) const;
  bool beyondFrontal(const HeadAngles& angles) const;
  LivenessChecks currentCheck() const;
  // The challenge's step on this frame; false for an entry that names no
  // challenge or a value that cannot be judged (the frame then runs with
  // progress 0).
  bool runCheck(LivenessChecks check, const RawSample& sample,
                vud::data::context::v2::Context& data, vud::face_liveness::CheckStep& step);

  vud::face_liveness::RotationChecker _rotation;
  vud::face_liveness::CheckChanges _changes;
  std::unique_ptr<FaceAttributesEstimatorBlock> _eyes;
  vud::face_liveness::BlinkEstimation _blink;

  bool _custom_order = false;
  int _max_frames_wait = 0;
  std::vector<LivenessChecks> _order;
  std::vector<LivenessChecks> _checks_for_using;
  int _check_count = 0;
  int _rotation_yaw_threshold = 0;
  int _rotation_pitch_threshold = 0;
  int _face_align_angle = 0;
  float _blinks_threshold = 0;
  int _blinks_number = 0;
  float _perspective_threshold = 0;
  float _emotion_threshold_smile = 0;
  int _base_angle = 0;
  bool _horizontal_flip = false;

  bool _all_passed = false;
  bool _failed = false;
  bool _started = false;
  int _sample_id = -1;
  int _step = 0;
  int _passed = 0;
  bool _await_frontal = false;
  int _frames = 0;
  std::vector<LivenessChecks> _sequence;
};

}  // namespace deze::facerec
