/*
 * Tests the key-point duplicate filter on hand-made candidates. Candidates are a box plus 17
 * points; rowsOf lays them out as network rows and filter runs them with fixed thresholds:
 * confidence 0.2, distance 0.02 and five matching points. Poses are equal by default, and a test
 * moves a range of points away to control how many still coincide. The last test calls the smaller
 * functions directly.
 */
#include "vud/modules/detection/keypoint_duplicate_filter.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace keypoint_duplicate_filter_test {

using vud::modules::kBodyKeypointCount;

using Point = std::array<float, 3>;  // x, y, confidence

struct Candidate {
  std::vector<float> box;
  std::vector<Point> points;
};

// Network rows for the candidates, one column each, 17 key points.
std::vector<std::vector<float>> rowsOf(const std::vector<Candidate>& candidates) {
  // Rows 0 to 4 stay zero, because the filter takes boxes and scores as separate arguments and
  // reads only the key-point rows.
  std::vector<std::vector<float>> rows(5 + 3 * kBodyKeypointCount,
                                       std::vector<float>(candidates.size(), 0));
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    for (int p = 0; p < kBodyKeypointCount; ++p) {
      for (int v = 0; v < 3; ++v) rows[5 + 3 * p + v][c] = candidates[c].points[p][v];
    }
  }
  return rows;
}

// Body points spread along a line; points from `first` to `last` (exclusive)
// moved by `shift` in x, and every confidence `confidence`.
std::vector<Point> pose(int first = 0, int last = 0, float shift = 0.5F, float confidence = 0.9F) {
  std::vector<Point> points;
  for (int p = 0; p < kBodyKeypointCount; ++p) {
    // The default shift of 0.5 is far above the distance threshold of 0.02, so a moved point
    // cannot match its counterpart.
    const float moved = p >= first && p < last ? shift : 0.0F;
    points.push_back({0.1F + 0.04F * static_cast<float>(p) + moved, 0.5F, confidence});
  }
  return points;
}

std::vector<float> square(float side) { return {0, 0, side, side}; }

// The offsets mean no padding and a scale of 1, so with the default 1 x 1 picture the points reach
// the comparison unchanged. Scores fall with the index, which lets a case show that area and not
// score picks the loser.
std::vector<int> filter(const std::vector<Candidate>& candidates, const std::vector<int>& kept,
                        int width = 1, int height = 1) {
  std::vector<std::vector<float>> boxes;
  std::vector<float> scores;
  std::vector<int> columns;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    boxes.push_back(candidates[c].box);
    scores.push_back(0.9F - 0.1F * static_cast<float>(c));
    columns.push_back(static_cast<int>(c));
  }
  std::vector<int> output;
  vud::modules::KeypointDuplicateFilter(boxes, scores, rowsOf(candidates), columns,
                                        {0.0F, 0.0F, 1.0F}, width, height, kept, output, 0.2F,
                                        0.02F, 5);
  return output;
}

TEST(KeypointDuplicateFilter, Cases) {
  // Moving points 5 to 16 leaves exactly the five needed matches, 0 to 4. Spoiling a single one of
  // these is therefore enough to change the outcome.
  std::vector<Point> lowConfidence = pose(5, 17);
  for (int p = 0; p < 5; ++p) lowConfidence[p][2] = 0.19F;
  std::vector<Point> atConfidence = lowConfidence;
  for (int p = 0; p < 5; ++p) atConfidence[p][2] = 0.2F;
  // Point 4 at x = 0 in the first detection, so the distance is the value.
  std::vector<Point> atOrigin = pose();
  // Measured from 0, the difference is 0.02F itself; subtracting two larger floats would round and
  // could land on either side of the threshold.
  atOrigin[4][0] = 0;
  std::vector<Point> atDistance = pose(5, 17);
  atDistance[4][0] = 0.02F;
  std::vector<Point> belowDistance = pose(5, 17);
  belowDistance[4][0] = 0.0199F;
  struct Case {
    std::vector<Candidate> candidates;
    std::vector<int> kept;
    std::vector<int> output;
    const char* why;
  };
  // In the A/B/C case A has area 100, B 400 and C 25. A and B share points 0 to 4, so A goes; A
  // and C share points 10 to 16, so C goes too. B and C have no point in common, hence C would
  // survive if A stopped comparing once it had lost.
  const Case cases[] = {
      {{{square(10), pose()}, {square(20), pose(5, 17)}},
       {0, 1},
       {1},
       "five coinciding points: the smaller goes"},
      {{{square(10), pose()}, {square(20), pose(4, 17)}},
       {0, 1},
       {0, 1},
       "four coinciding points are not enough"},
      {{{square(20), pose()}, {square(10), pose(5, 17)}},
       {0, 1},
       {0},
       "the smaller goes even with the lower score"},
      {{{square(10), pose()}, {square(10), pose(5, 17)}},
       {0, 1},
       {0},
       "equal areas: the later one goes"},
      {{{square(10), pose()}, {square(10), pose(5, 17)}},
       {1, 0},
       {1},
       "later in the kept order, not in index"},
      {{{square(10), atOrigin}, {square(20), atDistance}},
       {0, 1},
       {0, 1},
       "a distance equal to the threshold"},
      {{{square(10), atOrigin}, {square(20), belowDistance}},
       {0, 1},
       {1},
       "a distance just below the threshold"},
      {{{square(10), pose()}, {square(20), atConfidence}},
       {0, 1},
       {1},
       "a confidence equal to the threshold"},
      {{{square(10), pose()}, {square(20), lowConfidence}},
       {0, 1},
       {0, 1},
       "close points below the confidence"},
      {{{square(10), pose()}, {square(20), pose(5, 17)}, {square(5), pose(0, 10, 0.3F)}},
       {0, 1, 2},
       {1},
       "A/B/C: A loses to B and still drops C"},
      {{{square(10), pose()}, {square(20), pose(5, 17)}},
       {0},
       {0},
       "a candidate outside the kept list is ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(filter(c.candidates, c.kept), c.output);
  }

  // With nothing kept, the value already in the output must remain, as the filter appends and does
  // not clear.
  std::vector<int> untouched{7};
  vud::modules::KeypointDuplicateFilter({}, {}, rowsOf({}), {}, {0, 0, 1}, 1, 1, {}, untouched,
                                        0.2F, 0.02F, 5);
  EXPECT_EQ(untouched, std::vector<int>{7});
}

TEST(KeypointDuplicateFilter, DistanceIsRelativeToEachSide) {
  // On 1280 x 720, 0.02 is 25.6 pixels across and 14.4 down.
  struct Case {
    float dx, dy;
    bool duplicate;
  };
  // Across, 25 / 1280 = 0.0195 is under the threshold and 26 / 1280 = 0.0203 over it; down, 14 /
  // 720 = 0.0194 is under and 15 / 720 = 0.0208 over. All points move alike, so either all 17
  // match or none.
  for (const Case& c :
       {Case{25, 0, true}, Case{26, 0, false}, Case{0, 14, true}, Case{0, 15, false}}) {
    SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.dy));
    std::vector<Point> a;
    std::vector<Point> b;
    for (int p = 0; p < kBodyKeypointCount; ++p) {
      a.push_back({100.0F * static_cast<float>(p), 300, 0.9F});
      b.push_back({100.0F * static_cast<float>(p) + c.dx, 300 + c.dy, 0.9F});
    }
    const std::vector<int> output = filter({{square(10), a}, {square(20), b}}, {0, 1}, 1280, 720);
    EXPECT_EQ(output, c.duplicate ? std::vector<int>{1} : std::vector<int>({0, 1}));
  }
}

TEST(KeypointDuplicateFilter, NormalizeAndHelpers) {
  std::vector<Candidate> candidates(2, Candidate{square(1), pose()});
  candidates[1].points[3] = {100, 340, 0.75F};
  const auto rows = rowsOf(candidates);
  // The target vector starts empty, too short or too long, with entries of the wrong length, and
  // must come out as 17 entries of three values regardless of what it held.
  for (std::size_t before : {0u, 3u, 20u}) {
    SCOPED_TRACE(before);
    std::vector<std::vector<double>> keypoints(before, std::vector<double>(5, 9.0));
    vud::modules::NormalizeKeypoints(rows, 1, {0.0F, 140.0F, 2.0F}, 1280, 720, keypoints);
    ASSERT_EQ(keypoints.size(), 17u);
    for (const auto& point : keypoints) EXPECT_EQ(point.size(), 3u);
    // Point 3 of column 1 is at (100, 340): x gives 100 * 2 = 200 and y gives (340 - 140) * 2 =
    // 400 picture pixels.
    EXPECT_FLOAT_EQ(static_cast<float>(keypoints[3][0]), 200.0F / 1280.0F);
    EXPECT_FLOAT_EQ(static_cast<float>(keypoints[3][1]), 400.0F / 720.0F);
    EXPECT_EQ(keypoints[3][2], static_cast<double>(0.75F));
  }
  // A 3-4-5 triangle; the differing third values show that confidence plays no part in the
  // distance.
  EXPECT_DOUBLE_EQ(vud::modules::keypoint_distance({0, 0, 1}, {3, 4, 0}), 5.0);
  EXPECT_DOUBLE_EQ(vud::modules::compute_area({1, 1, 4, 3}), 6.0);
  // Here x2 lies left of x1, so the width is clamped to 0 and the area cannot turn negative.
  EXPECT_DOUBLE_EQ(vud::modules::compute_area({4, 1, 1, 3}), 0.0);
}

}  // namespace keypoint_duplicate_filter_test
