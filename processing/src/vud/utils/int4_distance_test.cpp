#include "vud/utils/int4_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

void expectBatchEqualsOnePairAtATime() {
  std::mt19937 rng(69);
  std::uniform_int_distribution<int> byte(0, 255);
  // Counts around the batches of four and eight, lengths of every search
  // kernel (16 to 512 bytes), one past the wide path's 16-bit flush (1024)
  // and lengths off the vector width.
  for (const std::size_t length : {16, 24, 32, 64, 256, 512, 1024, 7}) {
    for (const std::size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 17, 64}) {
      std::vector<unsigned char> query(length), values(length * count);
      for (auto& v : query) v = static_cast<unsigned char>(byte(rng));
      for (auto& v : values) v = static_cast<unsigned char>(byte(rng));
      // The widest codes apart in one member: -8 against 7 everywhere; and
      // 7 against 7, the most negative partial sums of the wide path.
      if (count > 6) {
        std::fill(query.begin(), query.end(), 0x77);
        std::fill(values.begin() + 5 * length, values.begin() + 6 * length, 0x88);
        std::fill(values.begin() + 6 * length, values.begin() + 7 * length, 0x77);
      }
      std::vector<const unsigned char*> members;
      for (std::size_t j = 0; j < count; ++j) members.push_back(values.data() + j * length);
      std::vector<std::int32_t> out(count + 1, -1);
      int4Distances(query.data(), members.data(), count, length, out.data());
      for (std::size_t j = 0; j < count; ++j) {
        ASSERT_EQ(out[j], int4DistanceScalar(query.data(), members[j], length))
            << "length " << length << " count " << count << " member " << j;
      }
      EXPECT_EQ(out[count], -1) << "written past the count";
      std::vector<std::int32_t> in_order(count + 1, -1);
      int4DistancesInOrder(query.data(), values.data(), count, length, in_order.data());
      EXPECT_EQ(in_order, out) << "members side by side, length " << length << " count " << count;
      if (count > 6) {
        EXPECT_EQ(out[5], static_cast<std::int32_t>(length * 2 * 225));
        EXPECT_EQ(out[6], 0);
      }
    }
  }
  // 7 against -8 everywhere: the largest partial sums of the wide path.
  const std::vector<unsigned char> query(1024, 0x88), member(1024, 0x77);
  const unsigned char* const members[] = {member.data(), member.data(), member.data(),
                                          member.data(), member.data()};
  std::int32_t out[5] = {};
  int4Distances(query.data(), members, 5, 1024, out);
  for (const std::int32_t sum : out) EXPECT_EQ(sum, 2048 * 225);
}

TEST(Int4Distance, BatchEqualsOnePairAtATime) {
  // Where the processor has AVX-512 VNNI, its forms and the AVX2 ones.
  for (const bool vnni : {true, false}) {
    SCOPED_TRACE(vnni ? "widest forms" : "AVX2 forms");
    int4DistancesUseVnni512(vnni);
    expectBatchEqualsOnePairAtATime();
  }
  int4DistancesUseVnni512(true);
}

}  // namespace
}  // namespace vud::utils
