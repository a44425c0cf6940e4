/*
 * Pins the engine's enum widths and some of its values at compile time, then runs one range of
 * integer codes through the three name lookups, so that a renumbered code or a changed text is
 * noticed.
 */
#include "estimation_data.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace estimation_data_test {

// The codes cross the engine's C interface as plain integers: their values
// and width are part of that interface.
static_assert(sizeof(deze::AgeGenderEstimator::Age) == sizeof(int32_t));
static_assert(sizeof(deze::AgeGenderEstimator::Gender) == sizeof(int32_t));
static_assert(sizeof(deze::EmotionsEstimator::Emotion) == sizeof(int32_t));
// Checked by the compiler, so a mismatch stops the build before any test runs.
static_assert(deze::AgeGenderEstimator::SENIOR == 3 && deze::AgeGenderEstimator::MALE == 1);
static_assert(deze::EmotionsEstimator::SAD == 6);

TEST(EstimationDataTest, NamesEveryCodeAndUnknownOutsideTheTable) {
  struct Row {
    int32_t code;
    const char* age;
    const char* gender;
    const char* emotion;
  };
  // Each code goes to all three lookups, whose ranges differ: 2 is "adult" and "angry" but no
  // gender. The rows -1 and 7 lie just outside the longest range, 0 to 6.
  const Row kRows[] = {
      {-1, "unknown", "unknown", "unknown"},
      {0, "child", "FEMALE", "neutral"},
      {1, "young", "MALE", "happy"},
      {2, "adult", "unknown", "angry"},
      {3, "senior", "unknown", "surprised"},
      {4, "unknown", "unknown", "disgusted"},
      {5, "unknown", "unknown", "scared"},
      {6, "unknown", "unknown", "sad"},
      {7, "unknown", "unknown", "unknown"},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(EstimationData::getAgeGroupString(
                  static_cast<deze::AgeGenderEstimator::Age>(r.code)),
              r.age);
    EXPECT_EQ(EstimationData::getGenderString(
                  static_cast<deze::AgeGenderEstimator::Gender>(r.code)),
              r.gender);
    EXPECT_EQ(EstimationData::getEmotionString(
                  static_cast<deze::EmotionsEstimator::Emotion>(r.code)),
              r.emotion);
  }
}

}  // namespace estimation_data_test
