// Anchors, box normalisation and body key-point names.
#include "mask_rcnn/processing_utils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mask_rcnn_utils_test {

using vud::processing::KeypointType;
using vud::processing::utils::generatePyramidAnchors;
using Box = cv::Rect_<float>;

TEST(MaskRcnnAnchors, CentresOnStrideMultiplesInLevelRowColumnRatioOrder) {
  struct Case {
    std::vector<cv::Size> maps;
    std::vector<float> scales;
    std::vector<float> ratios;
    int stride;
    std::vector<Box> anchors;
    const char* why;
  };
  // Every case uses a 64 x 64 image. In the last one the empty level uses up scale 99, so the
  // remaining box is 10 wide and starts at -5.
  const Case kCases[] = {
      {{{2, 2}},
       {32},
       {1},
       1,
       {{-16, -16, 32, 32}, {16, -16, 32, 32}, {-16, 16, 32, 32}, {16, 16, 32, 32}},
       "one 2 x 2 level: stride 32, centres 0 and 32"},
      {{{4, 4}},
       {8},
       {1},
       2,
       {{-4, -4, 8, 8}, {28, -4, 8, 8}, {-4, 28, 8, 8}, {28, 28, 8, 8}},
       "anchor stride 2: rows and columns 0 and 2 of stride 16"},
      {{{1, 1}, {2, 1}},
       {16, 8},
       {1, 4},
       1,
       {{-8, -8, 16, 16},
        {-16, -4, 32, 8},
        {-4, -4, 8, 8},
        {-8, -2, 16, 4},
        {60, -4, 8, 8},
        {56, -2, 16, 4}},
       "two levels, two ratios (ratio 4: twice as wide, half as high); the second level's "
       "stride is 64 / 1 on both axes"},
      {{{0, 0}, {1, 1}}, {99, 10}, {1}, 1, {{-5, -5, 10, 10}}, "a level of height 0 yields none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The comparison is exact and includes the order. That works because the roots of 1 and 4 and
    // all the halves are exact in float.
    EXPECT_EQ(generatePyramidAnchors(c.maps, {64, 64}, c.scales, c.ratios, c.stride), c.anchors);
  }
  // With stride 0 the row and column loops would never advance, so it has to be refused before
  // they start.
  EXPECT_THROW(generatePyramidAnchors({{2, 2}}, {64, 64}, {32}, {1}, 0), std::invalid_argument);
}

TEST(MaskRcnnAnchors, NormalisedByTheSizeLessOne) {
  Box box(0, 0, 64, 64);
  vud::processing::utils::normalize(box, 64, 64);
  EXPECT_EQ(box, Box(0, 0, 1, 1));

  std::vector<Box> boxes = {{0, 0, 64, 64}, {31.5f, 10, 32.5f, 11}};
  // Unequal sizes would expose swapped axes: the first box keeps width 63 / 63 = 1 but gets height
  // 63 / 20 = 3.15.
  vud::processing::utils::normalize(boxes, 21, 64);  // height 21, width 64
  EXPECT_EQ(boxes[0], Box(0, 0, 1, 3.15f));
  // The second box gives one half four times: 31.5 / 63, 10 / 20, (32.5 - 1) / 63 and (11 - 1) /
  // 20.
  EXPECT_FLOAT_EQ(boxes[1].x, 0.5f);
  EXPECT_FLOAT_EQ(boxes[1].y, 0.5f);
  EXPECT_FLOAT_EQ(boxes[1].width, 0.5f);
  EXPECT_FLOAT_EQ(boxes[1].height, 0.5f);
}

TEST(MaskRcnnKeypoints, NamesInAnyCase) {
  struct Case {
    const char* text;
    int value;
  };
  // Plain integers pin the enum's numbering as well as the names, so reordering the enumerators
  // fails here.
  const Case kCases[] = {{"HEAD", 0},        {"torso", 1},      {"Left_Shoulder", 2},
                         {"left_elbow", 3},  {"Left_Wrist", 4}, {"RIGHT_SHOULDER", 5},
                         {"right_Elbow", 6}, {"right_wrist", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(vud::processing::utils::stringToKeypointType(c.text)), c.value);
  }
  try {
    vud::processing::utils::stringToKeypointType("neck");
    FAIL() << "no refusal";
  } catch (const std::out_of_range& e) {
    // The text is the standard library's own, since the lookup lets the exception of map::at
    // through unchanged.
    EXPECT_STREQ(e.what(), "map::at");
  }
}

}  // namespace mask_rcnn_utils_test
