#include "vud/utils/rect_scale.h"

#include <gtest/gtest.h>

namespace vud {
namespace {

TEST(RectScale, GrowsInSinglePrecisionStepsWhileInsideTheImage) {
  struct Case {
    cv::Rect rect;
    float scale;
    cv::Rect expected;
    const char* why;
  };
  const cv::Size vga(640, 480);
  const Case cases[] = {
      {{270, 190, 100, 100}, 2.7f, {181, 101, 279, 279}, "centred: ends at 2.7999995, not 2.8"},
      {{270, 190, 100, 100}, 4.0f, {116, 36, 409, 409}, "centred: ends at 4.0999985"},
      {{270, 190, 100, 60}, 2.7f, {181, 137, 279, 167}, "width and height grow by one factor"},
      {{500, 300, 100, 100}, 4.0f, {465, 265, 170, 170}, "1.8 would reach the last column"},
      {{595, 300, 40, 40}, 2.7f, {591, 296, 48, 48}, "near the right edge"},
      {{600, 400, 40, 40}, 2.7f, {600, 400, 40, 40}, "even 1.1 ends on the last column"},
      {{10, 100, 100, 100}, 4.0f, {0, 90, 120, 120}, "1.3 would move x below 0"},
      {{100, 10, 100, 100}, 2.7f, {90, 0, 120, 120}, "1.3 would move y below 0"},
      {{0, 0, 50, 50}, 2.7f, {0, 0, 50, 50}, "no room on the left at all"},
      {{270, 190, 100, 100}, 1.0f, {270, 190, 100, 100}, "a scale of 1 keeps the rectangle"},
      {{270, 190, 100, 100}, 0.5f, {270, 190, 100, 100}, "a scale below 1 keeps it too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(getRectScale(c.rect, vga, c.scale), c.expected);
  }
}

}  // namespace
}  // namespace vud
