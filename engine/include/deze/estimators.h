// The client wrapper's estimator classes: their result codes and the records
// the video worker's callbacks fill. The values are the engine's and cross
// the C interface as 32-bit integers unchanged.
#pragma once

#include <cstdint>

namespace deze {

class AgeGenderEstimator {
 public:
  // Fixed underlying type: any 32-bit value the engine hands over is a valid
  // value of the enumeration, also one outside the named codes.
  enum Age : int32_t {
    CHILD = 0,
    YOUNG = 1,
    ADULT = 2,
    SENIOR = 3,
  };

  enum Gender : int32_t {
    FEMALE = 0,
    MALE = 1,
  };

  struct AgeGender {
    Age age = CHILD;
    Gender gender = FEMALE;
    float age_years = 0;
  };
};

class EmotionsEstimator {
 public:
  enum Emotion : int32_t {
    NEUTRAL = 0,
    HAPPY = 1,
    ANGRY = 2,
    SURPRISED = 3,
    DISGUSTED = 4,
    SCARED = 5,
    SAD = 6,
  };

  struct EmotionConfidence {
    Emotion emotion = NEUTRAL;
    float confidence = 0;
  };
};

class SampleCheckStatus {
 public:
  // 0 passed, 1 failed, any other value not computed.
  enum Verdict : int32_t {
    PASSED = 0,
    FAILED = 1,
    NOT_COMPUTED = 2,
  };
};

class DepthLivenessEstimator {
 public:
  enum Liveness : int32_t {
    NOT_ENOUGH_DATA = 0,
    REAL = 1,
    FAKE = 2,
    NOT_COMPUTED = 3,
  };
};

class IRLivenessEstimator {
 public:
  enum Liveness : int32_t {
    NOT_ENOUGH_DATA = 0,
    REAL = 1,
    FAKE = 2,
    NOT_COMPUTED = 3,
  };
};

class ActiveLiveness {
 public:
  // The kinds of active-liveness check, in the video worker's checks order.
  enum CheckType : int32_t {
    NONE = 0,
    SMILE = 1,
    BLINK = 2,
    TURN_UP = 3,
    TURN_DOWN = 4,
    TURN_RIGHT = 5,
    TURN_LEFT = 6,
    PERSPECTIVE = 7,
  };

  struct ActiveLivenessStatus {
    int32_t verdict = 0;
    int32_t check_type = 0;
    float progress_level = 0;
  };
};

}  // namespace deze
