/*
 * Table-driven checks of three functions: one derives a larger box from a small one, one decides
 * per body whether an embedding is wanted, and one turns a pixel box into a crop rectangle. The
 * helper body() builds the scored detections for the second.
 */
#include "vud/modules/tracking/human_tracking.h"

#include <vector>

#include <gtest/gtest.h>

namespace vud::modules::human_tracking {
namespace {

using vud::data::context::v2::Context;

TEST(HumanTracking, ApproximateHeadSpansTheBody) {
  // The input is 0.02 wide and 0.03 high; the expected box reaches 1.1 widths further left, 2.2
  // further right, 0.15 heights up and 5.9 down.
  const Context box = approximateHead(Context{0.50, 0.10, 0.52, 0.13});
  const std::vector<double> expected = {0.478, 0.0955, 0.564, 0.307};
  ASSERT_EQ(box.size(), 4u);
  for (long i = 0; i < 4; ++i) EXPECT_NEAR(box[i].get<double>(), expected[i], 1e-6) << i;
}

Context body(double score, double x1, double y1, double x2, double y2) {
  return Context{{"score", score}, {"bbox", Context{x1, y1, x2, y2}}};
}

TEST(HumanTracking, EmbeddingsForConfidentUncoveredBodies) {
  struct Case {
    const char* what;
    std::vector<Context> bodies;
    std::vector<bool> wanted;
  };
  // Boxes on a 1000 x 1000 frame.
  const std::vector<Case> cases = {
      {"score below 0.44", {body(0.43, 0.1, 0.1, 0.2, 0.3)}, {false}},
      {"inside a 0.85 body", {body(0.9, 0.2, 0.2, 0.3, 0.4), body(0.85, 0.1, 0.1, 0.5, 0.5)},
       {false, true}},
      {"inside a 0.75 body", {body(0.9, 0.2, 0.2, 0.3, 0.4), body(0.75, 0.1, 0.1, 0.5, 0.5)},
       {true, true}},
      // 100 x 100 box, 70 x 100 of it under the other body.
      {"exactly 70 % covered", {body(0.8, 0.1, 0.1, 0.2, 0.2), body(0.8, 0.13, 0.05, 0.4, 0.3)},
       {true, true}},
      {"71 % covered", {body(0.8, 0.1, 0.1, 0.2, 0.2), body(0.8, 0.129, 0.05, 0.4, 0.3)},
       {false, true}},
      {"no area", {body(0.8, 0.1, 0.1, 0.1, 0.2)}, {false}},
  };
  for (const Case& c : cases) {
    Context bodies;
    for (const Context& b : c.bodies) bodies.push_back(b);
    EXPECT_EQ(embeddingWanted(bodies, 1000, 1000), c.wanted) << c.what;
  }
}

TEST(HumanTracking, CropsStayInsideThePicture) {
  struct Case {
    PixelBox box;
    cv::Rect expected;
  };
  // PixelBox holds two corners, cv::Rect a corner and a size. A box past the left or top edge is
  // shifted with its size kept, so -10..90 becomes 0..100; -100..800 shifts to 0..900 and is then
  // cut to 640.
  const std::vector<Case> cases = {
      {{100, 50, 200, 250}, {100, 50, 100, 200}},
      {{-10, 50, 90, 250}, {0, 50, 100, 200}},    // moved to the left edge
      {{600, 50, 700, 250}, {600, 50, 40, 200}},  // cut at the right edge
      {{100, -20, 200, 80}, {100, 0, 100, 100}},
      {{100, 400, 200, 500}, {100, 400, 100, 80}},
      {{-100, 50, 800, 250}, {0, 50, 640, 200}},
      {{700, 50, 800, 250}, {}},  // wholly beyond the right edge
      {{100, 500, 200, 600}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crop(c.box, 640, 480), c.expected) << c.box.x1 << "," << c.box.y1;
  }
}

}  // namespace
}  // namespace vud::modules::human_tracking
