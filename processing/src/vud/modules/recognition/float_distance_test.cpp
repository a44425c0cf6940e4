/*
 * Pins floatDistance to an exact bit pattern by comparing it with a plain reference loop kept
 * here. The reference is also set against an unfused sum and sums split into lanes, and the test
 * first looks for vectors on which these give other bits. On vectors where they agree, a regrouped
 * kernel would pass unnoticed.
 */
#include "vud/modules/recognition/float_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vud::modules {
namespace {

// Compares the representation, since == on floats would take +0 and -0 as equal.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The sums a faster kernel might be tempted to give instead.
float unfusedAscending(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    const float square = d * d;
    sum = sum + square;
  }
  return sum;
}

// Element i goes to partial sum i % lanes, so with 4 lanes elements 0, 4 and 8 share sum 0; the
// partial sums are added only at the end.
float fusedInLanes(const std::vector<float>& a, const std::vector<float>& b, std::size_t lanes) {
  std::vector<float> sums(lanes, 0.0f);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sums[i % lanes] = std::fma(d, d, sums[i % lanes]);
  }
  float sum = 0.0f;
  for (float s : sums) sum += s;
  return sum;
}

float fusedAscending(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum = std::fma(d, d, sum);
  }
  return sum;
}

TEST(FloatDistance, IsTheFusedAscendingSumToTheLastBit) {
  // The first seeded pair on which the unfused sum and the sums in 4 and 8
  // lanes all differ from the fused ascending one, so that each would fail.
  std::vector<float> a(1024), b(1024);
  bool found = false;
  // The output of std::normal_distribution may differ between standard libraries, so the seed is
  // searched for rather than fixed.
  for (unsigned seed = 1; seed < 200 && !found; ++seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 0.05f);
    for (float& v : a) v = value(rng);
    for (float& v : b) v = value(rng);
    const uint32_t fused = bits(fusedAscending(a, b));
    found = fused != bits(unfusedAscending(a, b)) && fused != bits(fusedInLanes(a, b, 4)) &&
            fused != bits(fusedInLanes(a, b, 8));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(bits(floatDistance(a.data(), b.data(), a.size())), bits(fusedAscending(a, b)));
  // Swapping the inputs only flips the sign of each d, which d * d cancels.
  EXPECT_EQ(bits(floatDistance(b.data(), a.data(), a.size())),
            bits(floatDistance(a.data(), b.data(), a.size())))
      << "swapped";
  EXPECT_EQ(bits(floatDistance(a.data(), a.data(), a.size())), bits(0.0f)) << "+0, not -0";
  EXPECT_EQ(bits(floatDistance(a.data(), b.data(), 0)), bits(0.0f));
}

}  // namespace
}  // namespace vud::modules
