/*
 * Checks the image pyramid builder and its two halving functions against expectations worked out
 * here, not against stored images. Random inputs go through the builder, and the resulting levels
 * are compared with a plain average or OpenCV's own result computed from the level before. Sharing
 * and reuse of buffers are judged by comparing data pointers across calls that pass the same list.
 * The last test provokes failing checks and compares the thrown code and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vardotracker/lkpyramid.h"
#include "vud/utils/rassert.h"

namespace {

cv::Mat randomImage(cv::Size size, int type) {
  cv::Mat image(size, type);
  cv::randu(image, 0, 256);
  return image;
}

// The level's bordered buffer.
cv::Mat bordered(const cv::Mat& level, cv::Size border) {
  // Only the header is copied: widening it leaves `level` as it is, while writes through the
  // result reach the level's own pixels and border.
  cv::Mat whole = level;
  whole.adjustROI(border.height, border.height, border.width, border.width);
  return whole;
}

// A slow reference for the halving: each output sample is the truncated mean of the same channel
// in a 2 × 2 block. Samples 1, 2, 2, 2 give 7 >> 2 = 1.
cv::Mat average2x2(const cv::Mat& src, cv::Size size) {
  cv::Mat even = src(cv::Rect(0, 0, 2 * size.width, 2 * size.height));
  cv::Mat out(size, src.type());
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width * src.channels(); ++x) {
      const int cn = src.channels();
      // `x` counts samples, not pixels. With three channels x = 7 is channel 1 of pixel 2, which
      // averages columns 4 and 5, that is samples 13 and 16 of both rows.
      const int c = x % cn, px = x / cn;
      const int total = even.ptr(2 * y)[2 * px * cn + c] + even.ptr(2 * y)[(2 * px + 1) * cn + c] +
                        even.ptr(2 * y + 1)[2 * px * cn + c] +
                        even.ptr(2 * y + 1)[(2 * px + 1) * cn + c];
      out.ptr(y)[x] = static_cast<unsigned char>(total >> 2);
    }
  return out;
}

TEST(VarDoTrackerPyramid, LevelsAndSizes) {
  struct Case {
    cv::Size size;
    int maxLevel;
    int result;
    std::vector<cv::Size> levels;
    const char* why;
  };
  // Both sides must exceed the window for a level to be added: 25 × 40 would halve to 12 × 20, and
  // the width of 12 alone ends the pyramid.
  const Case kCases[] = {
      {{101, 75}, 3, 2, {{101, 75}, {50, 37}, {25, 18}}, "12 × 9 is not above the window"},
      {{25, 40}, 3, 0, {{25, 40}}, "half of 25 is not above 12"},
      {{101, 75}, 0, 0, {{101, 75}}, "maxLevel 0"},
      {{101, 75}, 1, 1, {{101, 75}, {50, 37}}, "maxLevel 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<cv::Mat> pyramid;
    const cv::Mat image = randomImage(c.size, CV_8UC1);
    EXPECT_EQ(lkpyramid::buildOpticalFlowPyramid(image, pyramid, {12, 12}, c.maxLevel,
                                                 cv::BORDER_REFLECT_101, true),
              c.result);
    // Fatal, because the loop below indexes `c.levels` by the pyramid's length.
    ASSERT_EQ(pyramid.size(), c.levels.size());
    for (size_t k = 0; k < pyramid.size(); ++k) EXPECT_EQ(pyramid[k].size(), c.levels[k]);
  }
}

TEST(VarDoTrackerPyramid, AveragesAndBorders) {
  // Unequal sides reveal a swap of width and height in the border.
  const cv::Size window(5, 4);
  struct Case {
    int type;
    bool averaged;
    const char* why;
  };
  const Case kCases[] = {
      {CV_8UC1, true, "one channel: 2 × 2 average"},
      {CV_8UC3, true, "three channels: 2 × 2 average"},
      {CV_8UC4, false, "four channels: cv::pyrDown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Odd sizes: the last row and column do not enter the next level.
    const cv::Mat image = randomImage({41, 33}, c.type);
    std::vector<cv::Mat> pyramid;
    // 41 × 33 gives 20 × 16 and 10 × 8, both above the window, so both requested levels exist.
    ASSERT_EQ(lkpyramid::buildOpticalFlowPyramid(image, pyramid, window, 2, cv::BORDER_REFLECT_101,
                                                 false),
              2);
    EXPECT_EQ(cv::norm(pyramid[0], image, cv::NORM_INF), 0.0);
    // Each level is predicted from the builder's own previous level, so a mismatch points at the
    // one step that caused it.
    for (size_t k = 0; k + 1 < pyramid.size(); ++k) {
      SCOPED_TRACE(k);
      const cv::Size size(pyramid[k].cols / 2, pyramid[k].rows / 2);
      ASSERT_EQ(pyramid[k + 1].size(), size);
      cv::Mat expected;
      if (c.averaged)
        expected = average2x2(pyramid[k], size);
      else
        cv::pyrDown(pyramid[k], expected, size, cv::BORDER_REFLECT_101);
      EXPECT_EQ(cv::norm(pyramid[k + 1], expected, cv::NORM_INF), 0.0);
    }
    for (size_t k = 0; k < pyramid.size(); ++k) {
      SCOPED_TRACE(k);
      cv::Mat expected;
      // The clone cuts the level off from its buffer. Without it copyMakeBorder would take the
      // pixels already lying around the view, and the border would be compared with itself.
      cv::copyMakeBorder(pyramid[k].clone(), expected, window.height, window.height, window.width,
                         window.width, cv::BORDER_REFLECT_101);
      EXPECT_EQ(cv::norm(bordered(pyramid[k], window), expected, cv::NORM_INF), 0.0);
    }
  }
}

TEST(VarDoTrackerPyramid, ReusesTheInputAndTheListsBuffers) {
  const cv::Size window(6, 6);
  const cv::Mat parent = randomImage({80, 70}, CV_8UC1);
  std::vector<cv::Mat> pyramid;

  // The view has 6 columns on the left, 6 rows above and 14 of each on the other sides, just
  // enough for the window's border of 6.
  const cv::Mat roomy = parent(cv::Rect(6, 6, 60, 50));
  lkpyramid::buildOpticalFlowPyramid(roomy, pyramid, window, 1, cv::BORDER_REFLECT_101, true);
  EXPECT_EQ(pyramid[0].data, roomy.data) << "room for the border: shared";

  // The next call must not write into the image the list still shares.
  const cv::Mat before = parent.clone();
  const cv::Mat tight = parent(cv::Rect(5, 6, 60, 50));
  lkpyramid::buildOpticalFlowPyramid(tight, pyramid, window, 1, cv::BORDER_REFLECT_101, true);
  EXPECT_NE(pyramid[0].data, tight.data) << "one column short: copied";
  EXPECT_EQ(cv::norm(parent, before, cv::NORM_INF), 0.0) << "the caller's image is untouched";
  EXPECT_EQ(cv::norm(pyramid[0], tight, cv::NORM_INF), 0.0);
  lkpyramid::buildOpticalFlowPyramid(roomy, pyramid, window, 1,
                                     cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED, true);
  EXPECT_NE(pyramid[0].data, roomy.data) << "isolated border: copied";
  lkpyramid::buildOpticalFlowPyramid(roomy, pyramid, window, 1, cv::BORDER_REFLECT_101, false);
  EXPECT_NE(pyramid[0].data, roomy.data) << "not asked to reuse";

  // A second call with the same sizes refills the same buffers.
  const cv::Mat image = randomImage({60, 50}, CV_8UC1);
  lkpyramid::buildOpticalFlowPyramid(image, pyramid, window, 2, cv::BORDER_REFLECT_101, true);
  std::vector<const unsigned char*> first;
  for (const auto& level : pyramid) first.push_back(level.data);
  const cv::Mat other = randomImage({60, 50}, CV_8UC1);
  lkpyramid::buildOpticalFlowPyramid(other, pyramid, window, 2, cv::BORDER_REFLECT_101, true);
  ASSERT_EQ(pyramid.size(), first.size());
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(pyramid[k].data, first[k]) << k;
  EXPECT_EQ(cv::norm(pyramid[0], other, cv::NORM_INF), 0.0);

  // Transparent: the border is left as it was.
  std::vector<cv::Mat> transparent;
  lkpyramid::buildOpticalFlowPyramid(image, transparent, window, 1, cv::BORDER_TRANSPARENT, true);
  // Level and border are all set to 7. The next call rewrites the level, so the corner read
  // afterwards lies in the border and shows whether that was left alone.
  bordered(transparent[1], window).setTo(7);
  lkpyramid::buildOpticalFlowPyramid(image, transparent, window, 1, cv::BORDER_TRANSPARENT, true);
  EXPECT_EQ(bordered(transparent[1], window).at<unsigned char>(0, 0), 7);
}

TEST(VarDoTrackerPyramid, Checks) {
  std::vector<cv::Mat> pyramid;
  try {
    lkpyramid::buildOpticalFlowPyramid(cv::Mat(40, 40, CV_16UC1), pyramid, {5, 5}, 1,
                                       cv::BORDER_REFLECT_101, true);
    ADD_FAILURE() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0u);
    EXPECT_STREQ(e.what(),
                 "Assertion 'img.depth() == 0 && winSize.width > 2 && winSize.height > 2' failed, "
                 "error code: 0x00000000.");
  }

  const std::string kPrefix = "Assertion '";
  const std::string kSuffix = "' failed, error code: 0x00000000.";
  struct Case {
    int channels;
    cv::Mat src, dst;
    std::string expression;
    const char* why;
  };
  // The expected text holds the type macro in its expanded form, so the channel count is spliced
  // in as digits: type(3) contains "((3)-1) << 3".
  auto type = [](int cn) {
    return "(((0) & ((1 << 3) - 1)) + (((" + std::to_string(cn) + ")-1) << 3))";
  };
  // A target's doubled size must lie between the source size less 2 and the source size: for 8
  // rows, 5 gives 10 > 8 and 2 gives 4 < 6. In the third case type and size are both wrong, which
  // fixes the order of the checks.
  const Case kCases[] = {
      {1, cv::Mat(8, 8, CV_8UC3), cv::Mat(4, 4, CV_8UC3), "_src.type() == " + type(1), "source"},
      {1, cv::Mat(8, 8, CV_8UC1), cv::Mat(4, 4, CV_8UC3), "_dst.type() == " + type(1), "target"},
      {3, cv::Mat(8, 8, CV_8UC1), cv::Mat(9, 9, CV_8UC1), "_src.type() == " + type(3),
       "the type before the size"},
      {3, cv::Mat(8, 8, CV_8UC3), cv::Mat(5, 4, CV_8UC3),
       "_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows", "too many rows"},
      {1, cv::Mat(8, 8, CV_8UC1), cv::Mat(2, 4, CV_8UC1),
       "_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows", "too few rows"},
      {1, cv::Mat(8, 8, CV_8UC1), cv::Mat(4, 5, CV_8UC1),
       "_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols", "too many columns"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    try {
      if (c.channels == 1)
        lkpyramid::linearPyrDown_8UC1(c.src, c.dst);
      else
        lkpyramid::linearPyrDown_8UC3(c.src, c.dst);
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_EQ(e.what(), kPrefix + c.expression + kSuffix);
    }
  }
  // An odd source: its last row and column are left out.
  lkpyramid::linearPyrDown_8UC1(cv::Mat(9, 9, CV_8UC1, cv::Scalar(4)), cv::Mat(4, 4, CV_8UC1));
}

}  // namespace
