/*
 * Turns the face engine's age, gender and emotion codes into fixed texts, with one independent
 * switch for each kind and a common fallback.
 */
#include "estimation_data.h"

std::string EstimationData::getAgeGroupString(deze::AgeGenderEstimator::Age age) {
  // Without a default label, a compiler that warns about unhandled enumerators can point out one
  // added later.
  switch (age) {
    case deze::AgeGenderEstimator::CHILD:
      return "child";
    case deze::AgeGenderEstimator::YOUNG:
      return "young";
    case deze::AgeGenderEstimator::ADULT:
      return "adult";
    case deze::AgeGenderEstimator::SENIOR:
      return "senior";
  }
  // Reached by a value cast from an integer that matches no case; ending without a return would be
  // undefined behaviour.
  return "unknown";
}

std::string EstimationData::getGenderString(deze::AgeGenderEstimator::Gender gender) {
  switch (gender) {
    case deze::AgeGenderEstimator::FEMALE:
      return "FEMALE";
    case deze::AgeGenderEstimator::MALE:
      return "MALE";
  }
  return "unknown";
}

std::string EstimationData::getEmotionString(deze::EmotionsEstimator::Emotion emotion) {
  switch (emotion) {
    case deze::EmotionsEstimator::NEUTRAL:
      return "neutral";
    case deze::EmotionsEstimator::HAPPY:
      return "happy";
    case deze::EmotionsEstimator::ANGRY:
      return "angry";
    case deze::EmotionsEstimator::SURPRISED:
      return "surprised";
    case deze::EmotionsEstimator::DISGUSTED:
      return "disgusted";
    case deze::EmotionsEstimator::SCARED:
      return "scared";
    case deze::EmotionsEstimator::SAD:
      return "sad";
  }
  return "unknown";
}
