#include "vud/utils/uld.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/test_models.h"

namespace vud::utils::uld {
namespace uld_boxes_test {

FaceInfo face(float x1, float y1, float x2, float y2, float score) {
  return FaceInfo{BBox(x1, y1, x2, y2), score};
}

TEST(UldBoxes, SizesAndOverlap) {
  EXPECT_FLOAT_EQ(BBox(0, 0, 2, 3).area(), 6.0f);
  EXPECT_TRUE(BBox(1, 0, 0, 1).isEmpty());
  EXPECT_EQ(BBox(1, 0, 0, 1).width(), 0.0f);
  EXPECT_EQ(BBox(0, 1, 1, 0).height(), 0.0f);
  EXPECT_FALSE(BBox(1, 1, 1, 1).isEmpty());
  EXPECT_FLOAT_EQ(overlap(BBox(0, 0, 1, 1), BBox(0, 0, 1, 1)), 1.0f);
  EXPECT_FLOAT_EQ(overlap(BBox(0, 0, 1, 1), BBox(0.5f, 0, 1.5f, 1)), 1.0f / 3);
  EXPECT_TRUE(boxesIntersects(BBox(0, 0, 1, 1), BBox(1, 1, 2, 2)));  // a shared corner
  EXPECT_EQ(overlap(BBox(0, 0, 1, 1), BBox(1, 0, 2, 1)), 0.0f);
  EXPECT_FALSE(boxesIntersects(BBox(0, 0, 1, 1), BBox(0.8f, 0.8f, 0.2f, 0.2f)));
  EXPECT_FALSE(boxesIntersects(BBox(0.8f, 0.8f, 0.2f, 0.2f), BBox(0.8f, 0.8f, 0.2f, 0.2f)));
}

TEST(UldNms, Cases) {
  const FaceInfo a = face(0, 0, 1, 1, 0.9f);
  const FaceInfo empty = face(1, 1, 0, 0, 0.95f);
  struct Case {
    const char* name;
    std::vector<FaceInfo> input;
    float threshold;
    int type;
    std::vector<FaceInfo> expected;
  };
  const std::vector<Case> cases = {
      {"equal boxes", {face(0, 0, 1, 1, 0.8f), a}, 0.2f, 1, {a}},
      {"touching, threshold 0", {a, face(1, 0, 2, 1, 0.8f)}, 0.0f, 1, {a, face(1, 0, 2, 1, 0.8f)}},
      {"touching, negative threshold", {a, face(1, 0, 2, 1, 0.8f)}, -0.1f, 1, {a}},
      {"empty boxes stand alone", {a, empty, empty}, -1.0f, 1, {empty, empty, a}},
      {"overlap 1/3 at 0.2", {face(0.5f, 0, 1.5f, 1, 0.8f), a}, 0.2f, 1, {a}},
      {"overlap 1/3 at 0.4",
       {face(0.5f, 0, 1.5f, 1, 0.8f), a},
       0.4f,
       1,
       {a, face(0.5f, 0, 1.5f, 1, 0.8f)}},
      {"blend of one face",
       {face(0.1f, 0.2f, 0.3f, 0.4f, 0.6f)},
       0.2f,
       2,
       {face(0.1f, 0.2f, 0.3f, 0.4f, 0.6f)}},
      // Weights e^0.9 / (e^0.9 + e^0.7) = 0.5498 and 0.4502.
      {"blend of 0.9 and 0.7",
       {face(0.1f, 0.1f, 1.1f, 1.1f, 0.7f), a},
       0.2f,
       2,
       {face(0.04502f, 0.04502f, 1.04502f, 1.04502f, 0.80997f)}},
      // B overlaps A and C overlaps B, but C only touches A.
      {"chain A, B, C",
       {face(1, 0, 2, 1, 0.7f), face(0.5f, 0, 1.5f, 1, 0.8f), a},
       0.2f,
       1,
       {a, face(1, 0, 2, 1, 0.7f)}},
      {"empty input, wrong type", {}, 0.2f, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaceInfo> input = c.input;
    std::vector<FaceInfo> output;
    NMS(input, output, c.threshold, c.type);
    ASSERT_EQ(output.size(), c.expected.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(output[i].box.x1, c.expected[i].box.x1, 1e-5);
      EXPECT_NEAR(output[i].box.y1, c.expected[i].box.y1, 1e-5);
      EXPECT_NEAR(output[i].box.x2, c.expected[i].box.x2, 1e-5);
      EXPECT_NEAR(output[i].box.y2, c.expected[i].box.y2, 1e-5);
      EXPECT_NEAR(output[i].score, c.expected[i].score, 1e-5);
    }
    for (std::size_t i = 1; i < input.size(); ++i) EXPECT_GE(input[i - 1].score, input[i].score);
  }
}

TEST(UldNms, WrongTypeThrowsAfterTheFirstGroupWithTheInputSorted) {
  std::vector<FaceInfo> input = {face(0, 0, 1, 1, 0.2f), face(2, 2, 3, 3, 0.9f),
                                 face(0, 0, 1, 1, 0.5f)};
  std::vector<FaceInfo> output = {face(5, 5, 6, 6, 0.1f)};  // appended to, never cleared
  const auto [code, text] = vud::testing::rassertOf([&] { NMS(input, output, 0.2f, 3); });
  EXPECT_EQ(code, 0x51e2d84du);
  EXPECT_EQ(text, "Assertion failed (Wrong nmsType), error code: 0x51e2d84d.");
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].score, 0.1f);
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[0].score, 0.9f);
  EXPECT_EQ(input[1].score, 0.5f);
  EXPECT_EQ(input[2].score, 0.2f);

  std::vector<FaceInfo> more = {face(0, 0, 1, 1, 0.2f)};
  NMS(more, output, 0.2f, 1);
  EXPECT_EQ(output.size(), 2u);
}

}  // namespace uld_boxes_test
}  // namespace vud::utils::uld
