// Smoothing of noisy per-frame flags on the frames' own clock.
//
// FloatingState<bool> keeps a level in [0, 1] that climbs while its input is
// true and sinks while it is false, at given rates per time unit and through
// an easing curve, and a state that switches on when the level rises above
// upThreshold and off when it falls below downThreshold (hysteresis when the
// thresholds differ).
//
// VectorSingleState<std::string> keeps one FloatingState per named
// alternative (say, one per emotion) and a current alternative that changes
// only to the active alternative once that one is switched on and scores
// best.
//
//   vud::FloatingState<bool> attention(0.5f, 0.25f, 2.f / 750, 2.f / 500,
//                                      &vud::FloatingState<bool>::__unit_flipped_circle,
//                                      &vud::FloatingState<bool>::__unit_circle);
//   attention.update(looks_at_camera, timestamp_ms);
//
// Plain values: copied by value, no locking, no allocation while updating.
// Time stamps are unsigned; 0 means "never updated". A time stamp earlier than
// the last one counts as no time passing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace vud {

template <typename T>
class FloatingState;

template <>
class FloatingState<bool> {
 public:
  using Easing = float (FloatingState::*)(float) const;

  // The easing curves; each clamps its argument to [0, 1] first.
  float __unit(float x) const { return clamp01(x); }
  float __unit_sqr(float x) const {
    const float c = clamp01(x);
    return c * c;
  }
  float __unit_circle(float x) const {
    const float c = clamp01(x) - 1.f;
    return std::sqrt(1.f - c * c);
  }
  float __unit_flipped_circle(float x) const {
    const float c = clamp01(x);
    return 1.f - std::sqrt(1.f - c * c);
  }

  // Rates are level per time unit, before easing.
  FloatingState(float up_threshold, float down_threshold, float rise_rate, float fall_rate,
                Easing rise_easing = &FloatingState::__unit,
                Easing fall_easing = &FloatingState::__unit)
      : upThreshold(up_threshold),
        downThreshold(down_threshold),
        riseRate(rise_rate),
        fallRate(fall_rate),
        riseEasing(rise_easing),
        fallEasing(fall_easing) {}

  // One step with the input observed at `now`. The first update only records
  // the time.
  void update(bool input, uint64_t now) {
    active = input;
    uint64_t dt = 0;
    if (lastTimestamp == 0) {
      lastTimestamp = now;
    } else if (now >= lastTimestamp) {
      dt = now - lastTimestamp;
      lastTimestamp = now;
      timeInState += dt;
    }
    // A late observation (now < lastTimestamp) steps with dt = 0: the
    // unsigned difference would drive the level to an end at once.
    const float step = static_cast<float>(dt);
    const float v = level;
    float next;
    if (input) {
      next = clamp01(v + ease(riseEasing, v + riseRate * step) - ease(riseEasing, v));
      if (next > upThreshold && !state) switchTo(true);
    } else {
      next = clamp01(v + ease(fallEasing, v - fallRate * step) - ease(fallEasing, v));
      if (next < downThreshold && state) switchTo(false);
    }
    level = next;
  }

  // The rise curve at the current level: the score of the single-choice
  // selection.
  float score() const { return ease(riseEasing, level); }

  bool getState() const { return state; }
  bool isActive() const { return active; }
  float getLevel() const { return level; }
  uint64_t getTimeInState() const { return timeInState; }
  uint64_t getLastTimestamp() const { return lastTimestamp; }

  float upThreshold;
  float downThreshold;
  float riseRate;
  float fallRate;

 private:
  static float clamp01(float x) { return std::min(std::max(x, 0.f), 1.f); }
  float ease(Easing easing, float x) const { return (this->*easing)(x); }
  void switchTo(bool on) {
    state = on;
    timeInState = 0;
  }

  bool state = false;
  bool active = false;
  uint64_t lastTimestamp = 0;
  uint64_t timeInState = 0;
  Easing riseEasing;
  Easing fallEasing;
  float level = 0.f;
};

template <typename Name>
class VectorSingleState;

template <>
class VectorSingleState<std::string> {
 public:
  using Members = std::unordered_map<std::string, FloatingState<bool>>;

  // Every alternative is given here; the set never changes.
  explicit VectorSingleState(Members members) : members_(std::move(members)) {}

  // Steps every alternative with whether it is `active_name`, and returns the
  // current alternative ("" until one was chosen). An unknown name changes
  // nothing, not even the members' clocks.
  const std::string& update(const std::string& active_name, uint64_t now) {
    if (members_.find(active_name) == members_.end()) return current_;
    float best = 0.f;
    uint64_t best_time = 0;
    const std::string* chosen = nullptr;
    for (auto& [name, member] : members_) {
      member.update(name == active_name, now);
      if (!member.getState()) continue;
      const float score = member.score();
      if (score > best) {
        chosen = &name;
        best = score;
        best_time = member.getTimeInState();
      } else if (score == best && member.getTimeInState() > best_time) {
        chosen = &name;
        best_time = member.getTimeInState();
      }
    }
    // The current alternative changes only to the active one; otherwise it
    // stays, even when it has switched off meanwhile.
    if (chosen && *chosen == active_name) current_ = *chosen;
    return current_;
  }

  const std::string& current() const { return current_; }
  const Members& members() const { return members_; }

 private:
  Members members_;
  std::string current_;
};

}  // namespace vud
