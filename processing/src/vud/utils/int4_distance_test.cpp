#include "vud/utils/int4_distance.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

namespace vud::utils {
namespace {

TEST(Int4Distance, VectorKernelEqualsScalarLoop) {
  std::mt19937 rng(68);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> a(256), b(256);
  for (int pair = 0; pair < 10000; ++pair) {
    for (auto& v : a) v = static_cast<unsigned char>(byte(rng));
    for (auto& v : b) v = static_cast<unsigned char>(byte(rng));
    // Lengths off the vector width too: the tail is summed one byte at a time.
    const std::size_t length = pair % 3 == 0 ? 256 : static_cast<std::size_t>(pair % 256);
    ASSERT_EQ(int4Distance(a.data(), b.data(), length),
              int4DistanceScalar(a.data(), b.data(), length))
        << "pair " << pair << " length " << length;
  }
  const std::vector<unsigned char> lows(256, 0x88), highs(256, 0x77);
  EXPECT_EQ(int4Distance(lows.data(), highs.data(), 256), 115200);
}

}  // namespace
}  // namespace vud::utils
