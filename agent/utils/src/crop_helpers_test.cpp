/*
 * Checks the crop and the coordinate mapping, using an image whose pixels encode their own
 * position, so a shifted cut shows in the content and not only in the reported rectangle. One
 * table drives the copied, enlarged, padded and refused outcomes; further tests cover the int
 * limit, buffer reuse, the order of the assertions and truncation. expectCutOf rebuilds the
 * expected pixels from outRect, the image and the fill, which ties the two outputs of the crop
 * together.
 */
#include "crop_helpers.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <climits>
#include <limits>
#include <string>

namespace crop_helpers_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 100 x 100, each pixel (x, y, 7): a pixel of the output tells where in the
// image it came from. The fill colour's last channel differs from every pixel.
cv::Mat positionImage() {
  // At 100 x 100 both coordinates fit in a byte, so no two pixels are equal.
  cv::Mat img(100, 100, CV_8UC3);
  for (int y = 0; y < img.rows; ++y) {
    for (int x = 0; x < img.cols; ++x) {
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), 7);
    }
  }
  return img;
}

// expectCutOf repeats these values as a byte vector, so the two must change together.
const cv::Scalar kFill(200, 201, 202);

// Every pixel of `out` is the image's pixel under it (by `outRect`) or, where
// the rectangle leaves the image, the fill colour.
void expectCutOf(const cv::Mat& img, const cv::Mat& out, const cv::Rect& outRect) {
  // These two are fatal because the loop below reads `out` as three-byte pixels over the size of
  // outRect. A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_EQ(out.type(), img.type());
  ASSERT_EQ(out.size(), outRect.size());
  const cv::Rect imageArea(0, 0, img.cols, img.rows);
  int wrong = 0;
  for (int r = 0; r < out.rows; ++r) {
    for (int c = 0; c < out.cols; ++c) {
      const cv::Point at(outRect.x + c, outRect.y + r);
      const cv::Vec3b expected =
          imageArea.contains(at) ? img.at<cv::Vec3b>(at) : cv::Vec3b(200, 201, 202);
      // Counts mismatches, so that a shifted cut gives one failure and not one for each pixel.
      wrong += out.at<cv::Vec3b>(r, c) != expected;
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels that are neither the image's under them nor the fill";
}

TEST(CropWithMinSizeKeepCenterTest, CutsPadsOrRefusesByTheRectangle) {
  struct Case {
    cv::Rect_<float> rect;
    bool checkOverlap;
    bool ok;
    cv::Rect outRect;
    const char* why;
  };
  // Expected rectangles follow from the 16 x 16 minimum used below. For the sliver, 99.5 to 99.75
  // rounds outwards to the single pixel 99; its centre 99.625 less 8 is 91.625, floored to 91, and
  // the cut ends at 107. In the case at -3e9 the right edge comes to exactly 512, as floats of
  // that size lie 256 apart, so only the left bound is out of range.
  const Case kCases[] = {
      {{10.5f, 20.2f, 30, 40}, true, true, {10, 20, 31, 41}, "large enough: the clipped bounds"},
      {{50, 50, 4, 4}, true, true, {44, 44, 16, 16}, "enlarged around the centre, inside"},
      {{0, 0, 4, 4}, true, true, {-6, -6, 16, 16}, "padded at the top-left corner"},
      {{90, 10, 30, 30}, true, true, {97, 10, 16, 30},
       "sticks out right: keeps its own centre, so the cut is padded past the edge"},
      {{-95, 10, 100, 30}, true, true, {-53, 10, 16, 30},
       "enlarged cut wholly left of the image: nothing but fill"},
      {{-10, -10, 120, 120}, false, true, {0, 0, 100, 100}, "covers the image: clipped to it"},
      {{10, 10, 0, 10}, true, false, {}, "width 0"},
      {{10, 10, 10, -1}, false, false, {}, "negative height"},
      {{150, 10, 20, 20}, true, false, {}, "right of the image, overlap check"},
      {{150, 10, 20, 20}, false, false, {}, "right of the image, no check: nothing clipped"},
      {{99.5f, 99.5f, 0.25f, 0.25f}, true, true, {91, 91, 16, 16},
       "a sliver of the last pixel: centred on it, padded past both edges"},
      {{kNaN, 10, 20, 20}, true, false, {}, "NaN x, overlap check"},
      {{kNaN, 10, 20, 20}, false, false, {}, "NaN x, no check"},
      {{10, kNaN, 20, 20}, false, false, {}, "NaN y"},
      {{10, 10, kNaN, 20}, false, false, {}, "NaN width passes the size test"},
      {{10, 10, 20, kNaN}, true, false, {}, "NaN height"},
      {{10, 10, kInf, 20}, false, false, {}, "infinite width"},
      {{-kInf, 10, kInf, 20}, false, false, {}, "infinite left edge"},
      {{-3e9f, 10, 3e9f + 512, 20}, false, false, {}, "left edge below the int range"},
      {{10, 10, 20, 3e9f}, true, false, {}, "bottom edge above the int range"},
  };
  const cv::Mat img = positionImage();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Type, size and value all differ from what a crop of this image gives, so a write on a
    // refused call would show.
    cv::Mat out(3, 3, CV_8UC1, cv::Scalar(9));
    // Comparing the address also reveals a new buffer with equal contents.
    const uchar* before = out.data;
    cv::Rect outRect(1, 2, 3, 4);
    const bool ok = cropWithMinSizeKeepCenter(img, c.rect, 16, 16, out, outRect, kFill, c.checkOverlap);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(out.data, before);
      EXPECT_EQ(out.size(), cv::Size(3, 3));
      EXPECT_EQ(cv::countNonZero(out != 9), 0);
      EXPECT_EQ(outRect, cv::Rect(1, 2, 3, 4));
      continue;
    }
    EXPECT_EQ(outRect, c.outRect);
    EXPECT_GE(out.cols, 16);
    EXPECT_GE(out.rows, 16);
    // A view narrower than the image would skip the rest of each image row and so not be
    // continuous.
    EXPECT_TRUE(out.isContinuous()) << "a copy, not a view into the image";
    expectCutOf(img, out, outRect);
  }
}

TEST(CropWithMinSizeKeepCenterTest, RefusesAnEnlargedCutBeyondTheIntRange) {
  // The rectangle's bounds fit in int (right edge 2147483392), but its float
  // centre 1073742592 less half the minimum width puts the cut at 768, and
  // 768 + INT_MAX does not fit.
  const cv::Mat wide(1, 2000, CV_8UC1, cv::Scalar(5));
  cv::Mat out;
  cv::Rect outRect(1, 2, 3, 4);
  // Clipping leaves 100 columns, 1900 to 2000, fewer than INT_MAX, so the call passes the earlier
  // checks and is refused in the enlarging step, before anything of that width is allocated.
  EXPECT_FALSE(cropWithMinSizeKeepCenter(wide, {1900, 0, 2147481472.f, 1}, INT_MAX, 1, out,
                                         outRect, kFill, true));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(outRect, cv::Rect(1, 2, 3, 4));
}

TEST(CropWithMinSizeKeepCenterTest, PaddingReusesAMatchingBufferOnly) {
  const cv::Mat img = positionImage();
  const cv::Rect_<float> corner(0, 0, 4, 4);  // padded to 16 x 16
  cv::Rect outRect;

  cv::Mat out(16, 16, CV_8UC3, cv::Scalar(1, 1, 1));
  // Copying a cv::Mat shares its pixels, so this second header keeps the original buffer alive and
  // visible.
  cv::Mat sameBuffer = out;
  ASSERT_TRUE(cropWithMinSizeKeepCenter(img, corner, 16, 16, out, outRect, kFill, true));
  EXPECT_EQ(out.data, sameBuffer.data) << "size and type match: filled in place";
  // Read through the second header, which proves the pixels went into the caller's buffer.
  expectCutOf(img, sameBuffer, outRect);

  struct Case {
    cv::Mat out;
    const char* why;
  };
  const Case kCases[] = {
      {cv::Mat(16, 16, CV_8UC1, cv::Scalar(1)), "other type"},
      {cv::Mat(16, 17, CV_8UC3, cv::Scalar(1, 1, 1)), "other size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat keep = c.out;  // holds the old buffer, so a new one cannot take its address
    cv::Mat reused = c.out;
    // A deep copy, unlike the two headers above, so it keeps the old values for comparison.
    const cv::Mat original = c.out.clone();
    ASSERT_TRUE(cropWithMinSizeKeepCenter(img, corner, 16, 16, reused, outRect, kFill, true));
    EXPECT_NE(reused.data, keep.data);
    EXPECT_EQ(cv::norm(keep, original, cv::NORM_INF), 0) << "the old buffer is left alone";
    expectCutOf(img, reused, outRect);
  }

  // A cut from inside the image is always a new copy, never written into the
  // caller's buffer.
  cv::Mat inside(16, 16, CV_8UC3, cv::Scalar(1, 1, 1));
  cv::Mat keep = inside;
  ASSERT_TRUE(cropWithMinSizeKeepCenter(img, {50, 50, 4, 4}, 16, 16, inside, outRect, kFill, true));
  EXPECT_NE(inside.data, keep.data);
  // countNonZero takes one channel only, so the three are laid out as one and each byte is
  // compared with 1.
  EXPECT_EQ(cv::countNonZero(keep.reshape(1) != 1), 0);
  expectCutOf(img, inside, outRect);
}

TEST(CropWithMinSizeKeepCenterTest, AssertsImageThenMinimumSize) {
  struct Case {
    cv::Mat img;
    int minW;
    int minH;
    const char* expr;
    const char* why;
  };
  // CV_Assert reports the text of its condition, so rewording a condition in the crop function
  // means changing `expr` here. The third row breaks both rules at once to show which is tested
  // first.
  const Case kCases[] = {
      {cv::Mat(), 16, 16, "!img.empty()", "no data"},
      {cv::Mat(0, 5, CV_8UC3), 16, 16, "!img.empty()", "no element"},
      {cv::Mat(), 0, -1, "!img.empty()", "the image is tested first"},
      {positionImage(), 0, 16, "minW > 0 && minH > 0", "zero width"},
      {positionImage(), 16, -3, "minW > 0 && minH > 0", "negative height"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat out;
    cv::Rect outRect(1, 2, 3, 4);
    try {
      cropWithMinSizeKeepCenter(c.img, {10, 10, 20, 20}, c.minW, c.minH, out, outRect, kFill, true);
      // Not fatal, so the checks on the outputs after the try block still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, -215);
      EXPECT_EQ(e.err, c.expr);
      EXPECT_EQ(e.func, "cropWithMinSizeKeepCenter");
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(outRect, cv::Rect(1, 2, 3, 4));
  }
}

TEST(CroppNormalizerTest, MapsModuleCoordinatesToTheFrame) {
  const cv::Rect frame(0, 0, 1920, 1080);
  // The top right quarter of the frame. Half of it across is 960 + 480 = 1440, and 1440 / 1920 is
  // 0.75; half of it down is 270, and 270 / 1080 is 0.25.
  const cv::Rect module(960, 0, 960, 540);

  const CroppNormalizer cropped(frame, module, true);
  const cv::Point2f point = cropped.normalizePoint({0.5f, 0.5f});
  EXPECT_FLOAT_EQ(point.x, 0.75f);
  EXPECT_FLOAT_EQ(point.y, 0.25f);
  EXPECT_EQ(cropped.normalizeRect({0.5f, 0.5f, 0.25f, 0.25f}), cv::Rect(1440, 270, 240, 135));
  cv::Point2f center(10, 10);
  cropped.normalizeFaceCenter(center);
  EXPECT_EQ(center, cv::Point2f(970, 10));

  // Same rectangles with the flag off: the flag alone decides whether the module crop counts.
  const CroppNormalizer whole(frame, module, false);
  EXPECT_EQ(whole.normalizePoint({0.5f, 0.5f}), cv::Point2f(0.5f, 0.5f));
  EXPECT_EQ(whole.normalizeRect({0.5f, 0.5f, 0.25f, 0.25f}), cv::Rect(960, 540, 480, 270));
  center = {10, 10};
  whole.normalizeFaceCenter(center);
  EXPECT_EQ(center, cv::Point2f(10, 10));

  // Truncation toward zero, also for negative results (a box starting left
  // of the module crop).
  const CroppNormalizer small({0, 0, 10, 10}, {3, 3, 3, 3}, true);
  // x is 3 - 4.5 = -1.5 and becomes -1, where floor would give -2; y 4.5 becomes 4 and the sides
  // 2.7 become 2.
  EXPECT_EQ(small.normalizeRect({-1.5f, 0.5f, 0.9f, 0.9f}), cv::Rect(-1, 4, 2, 2));
  // The uncropped branch truncates alike: -1.5, 3.9, 2.9 and 1.5 become -1, 3, 2 and 1.
  EXPECT_EQ(CroppNormalizer({0, 0, 10, 10}, {}, false).normalizeRect({-0.15f, 0.39f, 0.29f, 0.15f}),
            cv::Rect(-1, 3, 2, 1));
}

}  // namespace crop_helpers_test
