// Text names of the face engine's estimation codes, as the face nodes write
// them into the "age_gender" and "emotions" members of a face object.
// Stateless; callable from any thread.
#pragma once

#include "deze/estimators.h"

#include <string>

class EstimationData {
 public:
  // "child", "young", "adult", "senior"; "unknown" for any other code.
  static std::string getAgeGroupString(deze::AgeGenderEstimator::Age age);

  // "FEMALE", "MALE" (upper case, unlike the other names); "unknown" else.
  static std::string getGenderString(deze::AgeGenderEstimator::Gender gender);

  // "neutral", "happy", "angry", "surprised", "disgusted", "scared", "sad";
  // "unknown" for any other code.
  static std::string getEmotionString(deze::EmotionsEstimator::Emotion emotion);
};
