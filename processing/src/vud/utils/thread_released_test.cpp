#include "vud/utils/thread_released.h"

#include <gtest/gtest.h>

#include <exception>

namespace thread_released_test {

TEST(ThreadReleasedTest, ReportsItsTextThroughStdException) {
  try {
    throw vud::data::ThreadReleased();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Current thread has been released.");
    EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    return;
  }
  FAIL() << "not caught as std::exception";
}

}  // namespace thread_released_test
