/*
 * Checks the fixed-size array's indexing, filling, empty sizes and thread elements. Refused
 * accesses run as lambdas inside rassertOf, which hands back the error code and message for
 * comparison. The mutable and the const operator have separate codes, so each test also shows
 * which overload was called.
 */
#include "util/farray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "vud/testing/test_models.h"

namespace deze::facerec::farray_test {
namespace {

using deze::facerec::farray;
using vud::testing::rassertOf;

// The message quotes the condition as written in operator[], so renaming i or n there changes the
// expected text.
std::pair<uint32_t, std::string> indexRefusal(uint32_t code) {
  return {code, "Assertion 'i >= 0 && i < n' failed, error code: " +
                    vud::utils::rassert::codeText(code) + "."};
}

TEST(FArray, BothAccessesCheckTheIndexWithTheirOwnCode) {
  farray<int> values(3, 7);
  const farray<int>& read_only = values;
  for (int i = 0; i < 3; ++i) {
    values[i] += i;
    EXPECT_EQ(read_only[i], 7 + i);
  }
  // The nearest indexes outside 0 to 2, one at each end.
  for (int i : {-1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rassertOf([&] { values[i] = 1; }), indexRefusal(0x9b61637f));
    EXPECT_EQ(rassertOf([&] { (void)read_only[i]; }), indexRefusal(0x41874803));
  }
  // A refused index changes nothing.
  EXPECT_EQ(read_only[0], 7);
  EXPECT_EQ(read_only[2], 9);
}

TEST(FArray, CountAndValueSetEveryElement) {
  const farray<int> minus(4, -1);
  const farray<long> zeros(2, 0);
  const farray<std::atomic<bool>> flags(3, true);
  EXPECT_EQ(minus.size(), 4);
  EXPECT_EQ(zeros.size(), 2);
  EXPECT_EQ(flags.size(), 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(minus[i], -1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(zeros[i], 0L);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flags[i].load());
  EXPECT_EQ(rassertOf([&] { (void)flags[3]; }).first, 0x41874803u);
}

// A count of -5 allocates nothing but stays -5 as the bound, so no index can be both at least 0
// and below it. The fill loop of the second constructor runs zero times.
TEST(FArray, EmptyAndNegativeCountsRejectEveryIndex) {
  for (int count : {0, -1, -5}) {
    SCOPED_TRACE(count);
    farray<std::string> texts(count);
    farray<int> ints(count, 4);
    EXPECT_EQ(texts.size(), count);
    for (int i : {-1, 0, 1}) {
      EXPECT_EQ(rassertOf([&] { texts[i] = "x"; }).first, 0x9b61637fu);
      EXPECT_EQ(rassertOf([&] { (void)std::as_const(ints)[i]; }).first, 0x41874803u);
    }
  }
}

TEST(FArray, JoinedThreadsLeaveNothingBehind) {
  std::atomic<int> ran{0};
  {
    farray<std::thread> threads(3);
    // Move assignment is allowed here because the elements start without a thread; assigning over
    // a joinable one would terminate the process.
    for (int i = 0; i < threads.size(); ++i) threads[i] = std::thread([&ran] { ++ran; });
    // After the joins no element is joinable, so the destructor at the end of this scope detaches
    // nothing.
    for (int i = 0; i < threads.size(); ++i) threads[i].join();
  }
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace deze::facerec::farray_test
