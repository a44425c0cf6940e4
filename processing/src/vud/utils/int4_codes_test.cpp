/*
 * Round-trips all 256 nibble pairs through packing, then checks quantising and packing together on
 * four values.
 */
#include "vud/utils/int4_codes.h"

#include <gtest/gtest.h>

namespace vud::utils::int4_codes {
namespace {

TEST(Int4Codes, EveryPairOfCodesSurvivesPackingAndEveryNibbleDecodes) {
  for (int low = -8; low <= 7; ++low) {
    for (int high = -8; high <= 7; ++high) {
      const unsigned char byte = pack(low, high);
      EXPECT_EQ(lowNibble(byte), low);
      EXPECT_EQ(highNibble(byte), high);
    }
  }
  // Codes 3, -1, 7, 0 as two bytes.
  EXPECT_EQ(pack(3, -1), 0xf3);
  EXPECT_EQ(pack(7, 0), 0x07);
  EXPECT_EQ(lowNibble(0x08), -8) << "a stored nibble 8";
}

TEST(Int4Codes, QuantisingPairsFillsOneByteForTwoValues) {
  const float values[4] = {0.031f, -0.016f, 0.2f, 0.0f};
  // The third byte is a sentinel: two pairs must leave it untouched.
  unsigned char codes[3] = {0xaa, 0xaa, 0xaa};
  // With 0.5 added the scaled values are 3.6, -1.1, 20.5 and 0.5, truncated to 3, -1, 20 (clamped
  // to 7) and 0.
  quantisePairs(values, codes, 2, 100.0f);
  EXPECT_EQ(codes[0], 0xf3);
  EXPECT_EQ(codes[1], 0x07);
  EXPECT_EQ(codes[2], 0xaa);
}

}  // namespace
}  // namespace vud::utils::int4_codes
