// The client wrapper's estimator classes. For now only their result codes,
// which the agent names in face objects; the values are the engine's and
// cross the C interface as 32-bit integers unchanged.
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
};

}  // namespace deze
