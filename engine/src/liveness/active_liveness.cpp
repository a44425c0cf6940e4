/*
 * Turns a configuration file into a settings Context and follows one face through a sequence of
 * challenges built from it. configure_config checks the numbers, the worker adds its own keys, and
 * the constructor then fills in tuning defaults. For a frame, operator() arms the current step
 * through init_check, waits for a frontal face where needed, lets runCheck feed that step's
 * checker and turns the verdict into a status. The step, pass and frame counters and the two end
 * flags carry the run from one call to the next, so frames must reach the same object in order.
 */
#include "liveness/active_liveness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "api/api_object.h"
#include "estimators/face_attributes_estimator.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "util/config_front.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::data::context::v2::Context;
using vud::face_liveness::CheckStep;

namespace {

// The check keys in ascending byte order, the order in which negative
// values claim their places.
struct ActiveCheckKey {
  // The name is both the key in the configuration file and the key of the flag in the settings
  // Context, so configure_config and the constructor have to agree on it.
  const char* key;
  LivenessChecks check;
};
const ActiveCheckKey kActiveCheckKeys[] = {
    {"check_blink", LivenessChecks::BLINK},
    {"check_perspective", LivenessChecks::PERSPECTIVE},
    {"check_smile", LivenessChecks::SMILE},
    {"check_turn_down", LivenessChecks::TURN_DOWN},
    {"check_turn_left", LivenessChecks::TURN_LEFT},
    {"check_turn_right", LivenessChecks::TURN_RIGHT},
    {"check_turn_up", LivenessChecks::TURN_UP},
};
// The order in which the constructor enables drawn checks.
const ActiveCheckKey kActiveDrawOrder[] = {
    {"check_smile", LivenessChecks::SMILE},
    {"check_blink", LivenessChecks::BLINK},
    {"check_turn_up", LivenessChecks::TURN_UP},
    {"check_turn_down", LivenessChecks::TURN_DOWN},
    {"check_turn_right", LivenessChecks::TURN_RIGHT},
    {"check_turn_left", LivenessChecks::TURN_LEFT},
    {"check_perspective", LivenessChecks::PERSPECTIVE},
};
// The tuning keys configure_config copies, numbers as the file gives them
// (0 when absent; the constructor puts the defaults in).
struct ActiveTuningKey {
  const char* key;
  // A key marked here goes through getInt and is read back with get_as<int> by the constructor,
  // the others through the double forms; a changed mark needs a change on both sides.
  bool integer;
};
const ActiveTuningKey kActiveTuningKeys[] = {
    {"rotation_allowed_angle", false}, {"reject_allowed_angle", false},
    {"rotation_yaw_threshold", true},  {"rotation_pitch_threshold", true},
    {"face_align_angle", true},        {"blinks_threshold", false},
    {"blinks_number", true},           {"perspective_threshold", false},
    {"emotion_threshold_smile", false}, {"apply_horizontal_flip", true},
};

// Used when a settings Context lacks liveness_check_count. Unlike the tuning defaults below it
// does not replace a 0, which configure_config refuses.
constexpr int kDefaultCheckCount = 3;
constexpr int kDefaultYawThreshold = 40;
constexpr int kDefaultPitchThreshold = 20;
constexpr int kDefaultFaceAlignAngle = 10;
constexpr double kDefaultBlinksThreshold = 0.3;
constexpr int kDefaultBlinksNumber = 2;
constexpr double kDefaultPerspectiveThreshold = 0.1;
constexpr double kDefaultSmileThreshold = 0.9;
// The perspective check's key points: the ratio of the distance of the
// second pair to that of the first.
constexpr size_t kPerspectiveFirst[2] = {3, 20};
// Indices into getAllCvPoints(). The highest of the four is 20, hence the demand for 21 points in
// runCheck.
constexpr size_t kPerspectiveSecond[2] = {12, 16};

// A positive setting, else `fallback`.
int positiveOr(int value, int fallback) { return value > 0 ? value : fallback; }
// A setting other than exactly 0, else `fallback`.
template <typename T>
T nonZeroOr(T value, T fallback) {
  // Negative values pass: -1 stays -1 here, while positiveOr would replace it.
  return value == 0 ? fallback : value;
}

// The error an API object recorded, thrown as a copy with its code and
// text; the object keeps its own.
void raiseRecorded(const apiException* error) {
  // Null means that nothing was recorded, and the call then has no effect.
  if (error != nullptr) throw apiException(error->code, error->message);
}

// Coordinate differences in float, the root in double.
double keyPointDistance(const cv::Point2d& a, const cv::Point2d& b) {
  const float dx = static_cast<float>(a.x) - static_cast<float>(b.x);
  const float dy = static_cast<float>(a.y) - static_cast<float>(b.y);
  // Widening one factor first makes the products double, so the squares are not rounded to float.
  return std::sqrt(double{dx} * dx + double{dy} * dy);
}

}  // namespace

// Reads the check values first, since their signs decide between a fixed order and a draw, and
// then the numbers a run cannot do without. The first value that breaks a rule ends the call with
// its own error code.
Context ActiveLivenessEstimator::configure_config(const std::string& ini_file,
                                                  int overridden_count,
                                                  const char* const* overridden_keys,
                                                  const double* overridden_values) {
  RASSERT_HINT(ini_file.size(), 0xfef281a5,
               "error creating ActiveLivenessEstimator: got NULL instead of file path", "");
  cv::FileStorage file_storage;
  const std::string why = openConfigFile(ini_file, file_storage);
  RASSERT_HINT(file_storage.isOpened(), 0xe6f18572,
               "error creating ActiveLivenessEstimator: ini file '" + ini_file +
                   "' not opened. System error description: " + why,
               "");
  const OverriddenConfig config(file_storage, overridden_count, overridden_keys,
                                overridden_values);
  Context context;

  // A negative value -p puts its check at place p of a fixed order.
  std::vector<int> order;
  for (const ActiveCheckKey& entry : kActiveCheckKeys) {
    const int value = config.getInt(entry.key);
    // A negative value counts as switched on too, so this flag alone does not tell a placed check
    // from a drawn one; custom_order does.
    context[entry.key] = value != 0;
    if (value >= 0) continue;
    // Taken in 64 bits: the smallest int has no negation in 32.
    const int64_t position = -int64_t{value};
    // Tested before the resize below, so that a wild value cannot ask for a huge vector. The
    // literal 64 is part of the failure text and kMaxOrderPosition holds the same number, so they
    // must change together.
    RASSERT_HINT(position <= 64, kOrderPositionCode,
                 "error creating ActiveLivenessEstimator: order position beyond 64", "");
    const size_t place = static_cast<size_t>(position);
    // Grows to the highest place seen and fills gaps with NONE. With check_smile at -3 and
    // check_turn_left at -1, smile comes first and gives {0, 0, 1}, then the turn makes it {6, 0,
    // 1}. Two checks with the same place leave the later one.
    if (order.size() < place) order.resize(place, static_cast<int>(LivenessChecks::NONE));
    order[place - 1] = static_cast<int>(entry.check);
  }
  if (!order.empty()) {
    // Both keys are written together or not at all: the constructor takes a missing custom_order
    // as false and demands liveness_order when it is true.
    context["custom_order"] = true;
    context["liveness_order"] = order;
  }

  // operator() times out as soon as its counter reaches this number: with 5, four counted frames
  // are handled and the fifth is the time-out.
  RASSERT_HINT(config.getInt("max_frames_wait") > 0, 0x2fb5c6cf, "", "");
  context["max_frames_wait"] = config.getInt("max_frames_wait");
  context["eyes_openness_estimator_config"] = config.getString("eyes_openness_estimator_config");
  RASSERT_HINT(config.getString("eyes_openness_estimator_config").size() > 0, 0xf78fc041, "", "");
  context["liveness_check_count"] = config.getInt("check_count");
  // Demanded for a fixed order as well, although the constructor then takes the count from the
  // length of the order.
  RASSERT_HINT(context.at("liveness_check_count").get<int>() > 0, 0x57b8fdc9, "", "");
  for (const ActiveTuningKey& entry : kActiveTuningKeys) {
    if (entry.integer) {
      context[entry.key] = config.getInt(entry.key);
    } else {
      context[entry.key] = config.getDouble(entry.key);
    }
  }
  return context;
}

vud::face_liveness::RotationChecker ActiveLivenessEstimator::create_rotation_estimator(
    const Context& settings) {
  // The reject angle goes first. Neither angle gets a default here; a missing setting reaches the
  // checker as 0.
  return vud::face_liveness::RotationChecker(
      static_cast<float>(settings.get_as<double>("reject_allowed_angle", 0)),
      static_cast<float>(settings.get_as<double>("rotation_allowed_angle", 0)));
}

std::unique_ptr<FaceAttributesEstimatorBlock> ActiveLivenessEstimator::create_eyes_estimator(
    const Context& settings) {
  RASSERT_NOEXPR(settings.count("eyes_openness_estimator_config"), 0x864da4cf);
  Context eye_settings;
  // The configured path is relative to the engine root, so sdk_path must have been added to the
  // settings by now.
  eye_settings["config"] = settings.at("sdk_path").get_as<std::string>() + "/" +
                           settings.at("eyes_openness_estimator_config").get_as<std::string>();
  auto eyes = std::make_unique<FaceAttributesEstimatorBlock>(eye_settings);
  // The block records a construction failure instead of throwing it. Asking at once makes the
  // constructor fail, rather than the first blink frame.
  raiseRecorded(eyes->exception());
  return eyes;
}

// Casts without a range check. A number that names no challenge matches no case in runCheck and
// acts as a step with nothing to do.
std::vector<LivenessChecks> ActiveLivenessEstimator::enum_cast(const std::vector<int>& values) {
  std::vector<LivenessChecks> checks;
  checks.reserve(values.size());
  for (const int value : values) checks.push_back(static_cast<LivenessChecks>(value));
  return checks;
}

// The rotation checker and the eye estimator are built before the body runs, so an error in the
// eye configuration is reported ahead of a missing order or an empty set of checks.
ActiveLivenessEstimator::ActiveLivenessEstimator(const Context& settings)
    : _rotation(create_rotation_estimator(settings)), _eyes(create_eyes_estimator(settings)) {
  _base_angle = settings.get_as<int>("base_angle", 0);
  _custom_order = settings.get_as<bool>("custom_order", false);
  _max_frames_wait = settings.at("max_frames_wait").get<int>();
  if (_custom_order) {
    RASSERT_MSG(settings.count("liveness_order"), 0x87d5441c, "");
    _order = enum_cast(settings.at("liveness_order").get<std::vector<int>>());
    // A gap stays in as NONE: it takes a step of the run, counts in _check_count and makes
    // is_check_enabled(NONE) true.
    _checks_for_using = _order;
    _check_count = static_cast<int>(_order.size());
  } else {
    std::vector<LivenessChecks> checks_for_using;
    for (const ActiveCheckKey& entry : kActiveDrawOrder) {
      if (settings.get_as<bool>(entry.key, false)) checks_for_using.push_back(entry.check);
    }
    // This also keeps get_checks() from drawing out of an empty range. The failure text quotes the
    // expression, local name included.
    RASSERT_HINT(!checks_for_using.empty(), 0x7529350f,
                 "No active liveness checks selected (select them in xml config)", "");
    _checks_for_using = std::move(checks_for_using);
    _check_count = settings.get_as<int>("liveness_check_count", kDefaultCheckCount);
  }
  // The two turn thresholds and the frontal limit must be above 0, because init_check gives a turn
  // its direction by the sign it puts on the threshold; a -40 becomes 40.
  _rotation_yaw_threshold = positiveOr(
      settings.get_as<int>("rotation_yaw_threshold", kDefaultYawThreshold), kDefaultYawThreshold);
  _rotation_pitch_threshold =
      positiveOr(settings.get_as<int>("rotation_pitch_threshold", kDefaultPitchThreshold),
                 kDefaultPitchThreshold);
  _face_align_angle = positiveOr(settings.get_as<int>("face_align_angle", kDefaultFaceAlignAngle),
                                 kDefaultFaceAlignAngle);
  _blinks_threshold = static_cast<float>(nonZeroOr(
      settings.get_as<double>("blinks_threshold", kDefaultBlinksThreshold), kDefaultBlinksThreshold));
  // Just an exact 0 is replaced. A blinks_number of -1 is kept, and a blink step then runs into
  // the time-out.
  _blinks_number = nonZeroOr(settings.get_as<int>("blinks_number", kDefaultBlinksNumber),
                             kDefaultBlinksNumber);
  _perspective_threshold = static_cast<float>(
      nonZeroOr(settings.get_as<double>("perspective_threshold", kDefaultPerspectiveThreshold),
                kDefaultPerspectiveThreshold));
  _emotion_threshold_smile = static_cast<float>(
      nonZeroOr(settings.get_as<double>("emotion_threshold_smile", kDefaultSmileThreshold),
                kDefaultSmileThreshold));
  // Compared with 1, not tested for being non-zero: a setting of 2 leaves the yaw as it is.
  _horizontal_flip = settings.get_as<int>("apply_horizontal_flip", 0) == 1;
}

ActiveLivenessEstimator::~ActiveLivenessEstimator() = default;

bool ActiveLivenessEstimator::is_check_enabled(LivenessChecks check) const {
  return std::find(_checks_for_using.begin(), _checks_for_using.end(), check) !=
         _checks_for_using.end();
}

// Draws at random and drops the picks that break the repeat rule until the sequence is full. Two
// enabled checks and a count of 3 give an alternation such as blink, smile, blink; a count of 2
// gives one of their two orders.
std::vector<LivenessChecks> ActiveLivenessEstimator::get_checks() const {
  if (_custom_order) return _order;
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  // Seeded on each call from the low 32 bits of the clock's nanoseconds, so the method can be
  // const and keeps no generator between calls.
  std::mt19937 random(static_cast<uint32_t>(ticks));
  const int n = static_cast<int>(_checks_for_using.size());
  const int count = _check_count;
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<LivenessChecks> sequence;
  while (static_cast<int>(sequence.size()) < count) {
    const LivenessChecks entry = _checks_for_using[static_cast<size_t>(pick(random))];
    bool take = false;
    if (count > n) {
      // More places than checks: repeats, but never twice in a row.
      take = sequence.empty() || (entry != sequence.back() && count > 1) || n == 1;
    } else {
      // The loop ends because count is at most n here and the enabled checks differ from one
      // another, so an unused one is left until the last place is filled.
      take = std::find(sequence.begin(), sequence.end(), entry) == sequence.end();
    }
    if (take) sequence.push_back(entry);
  }
  return sequence;
}

ActiveLivenessEstimator::HeadAngles ActiveLivenessEstimator::apply_base_angle_flip(
    const RawSample& sample) const {
  const RawSample::Angles angles = sample.getAngles();
  HeadAngles result{angles.yaw, angles.pitch, angles.roll};
  // The camera turned by a quarter or half turn: the roll turned back and
  // wrapped into (-180, 180].
  const auto wrap = [](double r) { return r > 0 ? r - 180 : r + 180; };
  // Base angle 1 adds 90 in all: a roll of 0 becomes -90 and wraps to 90. Base angle 2 takes 90
  // away: 0 becomes 90 and wraps to -90. Base angle 3 shifts by 180, so 10 gives -170. Other
  // values leave the roll alone, and pitch is not touched in any case.
  switch (_base_angle) {
    case 1:
      result.roll = wrap(angles.roll - 90);
      break;
    case 2:
      result.roll = wrap(angles.roll + 90);
      break;
    case 3:
      result.roll = wrap(angles.roll);
      break;
    default:
      break;
  }
  if (_horizontal_flip) result.yaw = -result.yaw;
  return result;
}

// The comparison is strict: with a limit of 10, an angle of exactly 10 is still frontal. One angle
// beyond the limit is enough.
bool ActiveLivenessEstimator::beyondFrontal(const HeadAngles& angles) const {
  const double limit = _face_align_angle;
  return limit < std::abs(angles.yaw) || limit < std::abs(angles.pitch) ||
         limit < std::abs(angles.roll);
}

LivenessChecks ActiveLivenessEstimator::currentCheck() const {
  // A hand-made settings Context may ask for no checks at all.
  return _step >= 0 && static_cast<size_t>(_step) < _sequence.size()
             ? _sequence[static_cast<size_t>(_step)]
             : LivenessChecks::NONE;
}

// Arms the checker of the current step from this frame's pose and restarts the frame count. It can
// raise _await_frontal but does not clear it, so a step armed on a turned face is armed again by
// operator() once the face is frontal.
void ActiveLivenessEstimator::init_check(const RawSample& sample) {
  const HeadAngles angles = apply_base_angle_flip(sample);
  if (beyondFrontal(angles)) _await_frontal = true;
  _frames = 0;
  const vud::face_liveness::Angles current{static_cast<float>(angles.yaw),
                                           static_cast<float>(angles.pitch),
                                           static_cast<float>(angles.roll)};
  const float yaw = static_cast<float>(_rotation_yaw_threshold);
  const float pitch = static_cast<float>(_rotation_pitch_threshold);
  // After the correction, positive pitch is up and positive yaw is left. The signs below and the
  // angles runCheck feeds must keep to the same convention.
  switch (currentCheck()) {
    case LivenessChecks::TURN_UP:
      _rotation.setTargetAngle(current, {0, pitch, 0});
      break;
    case LivenessChecks::TURN_DOWN:
      _rotation.setTargetAngle(current, {0, -pitch, 0});
      break;
    case LivenessChecks::TURN_RIGHT:
      _rotation.setTargetAngle(current, {-yaw, 0, 0});
      break;
    case LivenessChecks::TURN_LEFT:
      _rotation.setTargetAngle(current, {yaw, 0, 0});
      break;
    case LivenessChecks::BLINK:
      _blink.reset(_blinks_threshold, _blinks_number);
      break;
    // Smile and perspective share _changes, which works because one step is active at a time; the
    // reset also puts in the threshold of this step.
    case LivenessChecks::SMILE:
      _changes.reset(_emotion_threshold_smile, _max_frames_wait);
      break;
    case LivenessChecks::PERSPECTIVE:
      _changes.reset(_perspective_threshold, _max_frames_wait);
      break;
    default:
      break;
  }
}

bool ActiveLivenessEstimator::runCheck(LivenessChecks check, const RawSample& sample,
                                       Context& data, CheckStep& step) {
  switch (check) {
    case LivenessChecks::SMILE:
      step = _changes.Process(data.at("happy").get_as<float>());
      // operator() clamps a negative progress to 0, so the sign has to go before that.
      step.progress = std::abs(step.progress);
      return true;
    case LivenessChecks::BLINK:
      (*_eyes)(data);
      // Comes before the scores are read, so that the estimator's own error is thrown and not one
      // about a missing score.
      raiseRecorded(_eyes->exception());
      step = _blink.Process(data.at("eye_openness_left_score").get_as<float>(),
                            data.at("eye_openness_right_score").get_as<float>());
      return true;
    case LivenessChecks::TURN_UP:
    case LivenessChecks::TURN_DOWN:
    case LivenessChecks::TURN_RIGHT:
    case LivenessChecks::TURN_LEFT: {
      // The same correction as in init_check, so that target and current pose are measured alike.
      const HeadAngles angles = apply_base_angle_flip(sample);
      step = _rotation.Process({static_cast<float>(angles.yaw), static_cast<float>(angles.pitch),
                                static_cast<float>(angles.roll)});
      return true;
    }
    case LivenessChecks::PERSPECTIVE: {
      const std::vector<cv::Point2d> points = sample.getKeypoints().getAllCvPoints();
      RASSERT_HINT(points.size() >= 21, kPerspectivePointsCode,
                   "ActiveLivenessEstimator: the perspective check needs 21 key points", "");
      const double first = keyPointDistance(points[kPerspectiveFirst[0]],
                                             points[kPerspectiveFirst[1]]);
      const double second = keyPointDistance(points[kPerspectiveSecond[0]],
                                              points[kPerspectiveSecond[1]]);
      // The value rises as the second distance shrinks against the first. With a first distance of
      // 81.4, a second of 84 gives about -0.032 and one of 80 about 0.017: a rise of 0.049, half
      // of a threshold of 0.1.
      const float value = static_cast<float>(1 - second / first);
      // Coinciding first points give no ratio; the checker's lowest value
      // must not become one that is not a number.
      if (!std::isfinite(value)) return false;
      step = _changes.Process(value);
      step.progress = std::abs(step.progress);
      return true;
    }
    default:
      return false;
  }
}

void ActiveLivenessEstimator::operator()(Context& data) {
  const RawSample sample = data.at("raw_sample").get<RawSample>();
  // _sample_id begins at -1, so a first sample with that ID would look already armed if _started
  // were not tested too.
  if (sample.getID() != _sample_id || !_started) {
    _sample_id = sample.getID();
    // A run that has ended stays so, whoever comes.
    if (!_all_passed && !_failed) {
      _sequence = get_checks();
      _started = true;
      init_check(sample);
    }
  }

  ActiveLivenessResult result;
  // The order matters: a passed run answers first, and a failed one is caught before the frame
  // counter moves. Frames spent waiting for a frontal face do move it.
  if (_all_passed) {
    result = {ALL_PASSED, LivenessChecks::NONE, 1.0f};
  } else if (_failed || ++_frames >= _max_frames_wait) {
    // A time-out sets no flag: it lasts until another sample re-arms.
    result = {RUN_FAILED, LivenessChecks::NONE, 0.0f};
  } else {
    const LivenessChecks check = currentCheck();
    result = {STEP_RUNNING, check, 0.0f};
    if (_await_frontal) {
      if (beyondFrontal(apply_base_angle_flip(sample))) {
        result.status = AWAIT_FRONTAL;
        data["active_liveness_result"] = result;
        return;
      }
      // Arming again on the frontal pose also sets the counter back to 0, so the time spent
      // waiting is not taken from the step.
      init_check(sample);
      _await_frontal = false;
    }
    CheckStep step;
    // On false the result stays STEP_RUNNING with progress 0, and the frame counter is what ends
    // such a step.
    if (runCheck(check, sample, data, step)) {
      result.progress = step.progress < 1 ? std::max(step.progress, 0.0f) : 1.0f;
      if (step.verdict == vud::face_liveness::CHECK_PASSED) {
        // result.check was set before this, so the frame that passes a step still names it, and
        // the next frame names the step that follows.
        ++_step;
        ++_passed;
        if (_passed == _check_count) {
          _all_passed = true;
          result.status = ALL_PASSED;
        } else {
          // After a turn the head is still turned. Waiting for a frontal face keeps the next step
          // from being measured from that pose.
          _await_frontal = true;
          _frames = 0;
          result.status = STEP_PASSED;
        }
      } else if (step.verdict == vud::face_liveness::CHECK_FAILED) {
        // This flag is what lasts: later frames take the failed branch and report NONE, while this
        // frame still names the challenge that failed.
        _failed = true;
        _step = 0;
        _passed = 0;
        _await_frontal = true;
        _frames = 0;
        result.status = RUN_FAILED;
      }
    }
  }
  data["active_liveness_result"] = result;
}

}  // namespace deze::facerec
