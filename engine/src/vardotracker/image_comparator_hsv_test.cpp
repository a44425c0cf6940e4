// The saturation-histogram comparator: binning, row sampling, cells, the
// median distance and the accumulation of a head's kept histogram.
#include "vardotracker/image_comparator_hsv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"

namespace image_comparator_hsv_test {

using namespace vardotracker;

using Comparator = ImageComparatorHSV<3, 3, 6>;
using Image = cv::Mat_<cv::Vec3b>;
constexpr Comparator::Contains kEllipse = &FreeRect::containsEllipseInside;

// EXPECT and not ASSERT, because a fatal assertion needs a function returning void; with the file
// missing, the failure is recorded and the caller goes on with an empty image.
Image astronaut() {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  return picture;
}

// The constructor draws its row offset from the thread's generator, so the seed is set right
// before each construction; another construction in between would change the rows.
Comparator seeded(const Image& image, const FreeRect& rect, unsigned int seed) {
  seedAppearanceSampling(seed);
  return Comparator(image, rect, kEllipse);
}

int64_t countedPoints(const Comparator& c) {
  int64_t sum = 0;
  for (const auto& row : c.cells)
    for (const auto& cell : row) sum += cell.total;
  return sum;
}

// The bin edges lie near multiples of 256 / 6 ≈ 42.7: (213, 213, 255) gives (255 − 213) · 255 /
// 255 = 42 and stays in bin 0, while 212 in both channels gives 43 and bin 1.
TEST(VarDoTrackerHistogram, SaturationBins) {
  struct Case {
    cv::Vec3b colour;
    int bin;
    const char* why;
  };
  const Case kCases[] = {
      {{100, 100, 100}, 0, "grey has no saturation"},
      {{0, 0, 0}, 0, "black counts as unsaturated"},
      {{0, 0, 255}, 5, "pure red"},
      {{255, 0, 0}, 5, "the channel order does not matter"},
      {{213, 213, 255}, 0, "saturation 42, the top of bin 0"},
      {{212, 212, 255}, 1, "saturation 43, the bottom of bin 1"},
      {{170, 255, 170}, 1, "saturation 85, the top of bin 1"},
      {{169, 255, 169}, 2, "saturation 86"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(saturationBin(c.colour, 6), c.bin);
  }
}

// Neighbouring bins are 255 / 6 = 42.5 saturation units apart, so a bin d steps above weighs
// exp(−(42.5 d)² / (2 · 55²)): 0.74189, 0.302942 and 0.068086 for d = 1, 2 and 3. A full top bin
// thus reaches down to bin 2 and no further.
TEST(VarDoTrackerHistogram, BinSimilarityIsOneSidedGaussian) {
  const cv::Matx<float, 6, 1> top(0, 0, 0, 0, 0, 1);
  const cv::Matx<float, 6, 1> y = applyBinsSimilarity<6, 55>(top);
  const float expected[6] = {0.f, 0.f, 0.068086f, 0.302942f, 0.74189f, 1.f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(y(i), expected[i], 1e-5f) << "bin " << i;
  // Bin 0 collects nothing from above bin 3.
  const cv::Matx<float, 6, 1> bottom = applyBinsSimilarity<6, 55>({0, 0, 0, 0, 1, 1});
  EXPECT_EQ(bottom(0), 0.f);
  EXPECT_NEAR(bottom(1), 0.068086f, 1e-6f);
}

TEST(VarDoTrackerHistogram, CellDistanceOfNeighbouringBins) {
  Comparator::histogram a, b, empty;
  // The totals are set by hand to match the bins. Counts of 10 and 4 both enter as a proportion of
  // 1, so the distance is √2.74189 = 1.65587 whatever the sample sizes.
  a.bins[0] = a.total = 10;
  b.bins[1] = b.total = 4;
  // W = (1.74189, 1), d = (1.74189, −1), E = (1, −1): s = 2.74189.
  EXPECT_NEAR(Comparator::histogram::compare(a, b), 1.65587f, 1e-4f);
  EXPECT_EQ(Comparator::histogram::compare(a, a), 0.f);
  EXPECT_EQ(Comparator::histogram::compare(a, empty), 1e9f);
}

TEST(VarDoTrackerHistogram, SamplesAbout2000PointsInWholeRows) {
  const Image image(500, 500, cv::Vec3b(10, 20, 30));
  std::vector<cv::Point2f> points;
  std::vector<cv::Vec3b> colours;
  struct Case {
    cv::Rect rect;
    float offset;
    size_t count;
    const char* why;
  };
  // The row step follows from the area: 400 · 400 / 2000 = 80, which gives 400 / 80 = 5 rows of
  // 400 pixels. In the last case rows 300, 380 and 460 lie in the image and 540 does not, each cut
  // to 200 columns.
  const Case kCases[] = {
      {{10, 10, 40, 40}, 0.7f, 1600, "step 1: every pixel"},
      {{50, 50, 400, 400}, 0.f, 2000, "step 80: five whole rows"},
      {{50, 50, 400, 400}, 0.99f, 2000, "the offset stays within one step"},
      {{300, 300, 400, 400}, 0.f, 600, "three rows of 200 pixels inside the image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    sampleRows(image, c.rect, c.offset, &points, &colours);
    EXPECT_EQ(points.size(), c.count);
    EXPECT_EQ(colours.size(), c.count);
  }
  sampleRows(image, {50, 50, 400, 400}, 0.5f, &points, &colours);
  EXPECT_EQ(points.front(), cv::Point2f(50, 90)) << "first row 50 + 0.5 · 80";
}

TEST(VarDoTrackerHistogram, RectOutsideTheImageIsInvalid) {
  const Image image(100, 100, cv::Vec3b(0, 0, 255));
  const Comparator outside(image, FreeRect(cv::Rect(200, 200, 30, 30)), kEllipse);
  EXPECT_TRUE(outside.invalid);
  EXPECT_EQ(countedPoints(outside), 0);

  const Comparator inside(image, FreeRect(cv::Rect(10, 10, 60, 60)), kEllipse);
  EXPECT_FALSE(inside.invalid);
  // Each cell of the outside comparator is empty, so all nine distances are 1e9 and so is their
  // median.
  EXPECT_EQ(inside.compare(outside), 1e9f);
  EXPECT_EQ(inside.compare(Comparator()), 1e9f);
  EXPECT_EQ(inside.compare(inside), 0.f);
}

TEST(VarDoTrackerHistogram, SameRegionAndSeedCompareZero) {
  const Image picture = astronaut();
  const FreeRect face(cv::Rect(170, 60, 110, 120));
  const Comparator a = seeded(picture, face, 11);
  const Comparator b = seeded(picture, face, 11);
  EXPECT_FALSE(a.invalid);
  EXPECT_EQ(a.compare(b), 0.f);
  // Elsewhere in the picture the head looks different.
  EXPECT_GT(a.compare(seeded(picture, FreeRect(cv::Rect(20, 300, 110, 120)), 11)), 0.1f);
}

// The plain colour has saturation 20 · 255 / 140 = 36 and falls in bin 0, red in bin 5. Eight
// distances of 0 and one above it still have the median 0; five cells must differ before it moves.
TEST(VarDoTrackerHistogram, OneDifferentCellOfNineLeavesTheDistanceZero) {
  const Image plain(120, 120, cv::Vec3b(120, 130, 140));
  Image marked = plain.clone();
  // The top-middle cell of the head (10, 10, 90, 90) turns red.
  cv::rectangle(marked, cv::Rect(40, 10, 30, 30), cv::Scalar(0, 0, 255), cv::FILLED);
  const FreeRect head(cv::Rect(10, 10, 90, 90));
  const Comparator a = seeded(plain, head, 3);
  const Comparator b = seeded(marked, head, 3);
  EXPECT_GT(Comparator::histogram::compare(a.cells[0][1], b.cells[0][1]), 0.5f);
  EXPECT_EQ(a.compare(b), 0.f);
}

TEST(VarDoTrackerHistogram, CellIndexTruncatesTowardZero) {
  Comparator c;
  // Times 3 and truncated, −0.01 and −0.3 become 0 and count in the first cell, while −0.34
  // becomes −1 and 1.0 becomes 3, both outside. The first coordinate picks the column, the second
  // the row.
  const std::vector<cv::Point2f> points = {{-0.01f, 0.5f}, {0.5f, -0.3f}, {1.f, 0.5f},
                                           {-0.34f, 0.5f}, {0.9f, 0.9f},  {0.5f, 0.5f}};
  const std::vector<cv::Vec3b> colours(points.size(), cv::Vec3b(0, 0, 255));
  const std::vector<int> flags = {1, 1, 1, 1, 1, 0};
  c.countPoints(points, colours, flags);
  EXPECT_FALSE(c.invalid);
  EXPECT_EQ(c.cells[1][0].total, 1) << "u just below 0: first column";
  EXPECT_EQ(c.cells[0][1].total, 1) << "v above −1/3: first row";
  EXPECT_EQ(c.cells[2][2].total, 1);
  EXPECT_EQ(c.cells[2][2].bins[5], 1);
  EXPECT_EQ(countedPoints(c), 3) << "u = 1 and u = −0.34 fall outside, the unflagged point too";

  Comparator none;
  none.countPoints({{2.f, 2.f}}, {cv::Vec3b()}, {1});
  EXPECT_TRUE(none.invalid);
}

TEST(VarDoTrackerHistogram, AccumulatedCountsNeverOverflow) {
  const Image picture = astronaut();
  const Comparator observation = seeded(picture, FreeRect(cv::Rect(170, 60, 110, 120)), 5);
  const Comparator other = seeded(picture, FreeRect(cv::Rect(175, 62, 110, 120)), 6);

  Comparator kept;
  ASSERT_TRUE(kept.invalid);
  for (int i = 0; i < 10; ++i) kept.accumulate(observation, 100);
  EXPECT_FALSE(kept.invalid);
  const float after10 = kept.compare(other);
  // A distance of 0 or the 1e9 of an empty side would let the later comparisons pass without
  // showing that the proportions survived.
  ASSERT_GT(after10, 0.f);
  ASSERT_LT(after10, 1e9f);
  for (int i = 10; i < 1000000; ++i) kept.accumulate(observation, 100);
  EXPECT_EQ(kept.cells[1][1].total, observation.cells[1][1].total * 100000000)
      << "plain sums while far from the limit";
  EXPECT_NEAR(kept.compare(other), after10, 1e-6f);

  // Weights far beyond any real use halve the counts instead of overflowing
  // (the sanitizer build reports a signed overflow otherwise).
  for (int i = 0; i < 1000; ++i) kept.accumulate(observation, int64_t{1} << 40);
  // Each point adds 2^40 per call, so a cell with 200 points would pass 2^50 at the sixth call,
  // and the 1000 calls go through the halving many times.
  for (const auto& row : kept.cells)
    for (const auto& cell : row) EXPECT_LE(cell.total, int64_t{1} << 50);
  EXPECT_NEAR(kept.compare(other), after10, 1e-6f);
}

TEST(VarDoTrackerHistogram, AccumulateTakesTheFlagOnlyWhileInvalid) {
  const Image image(100, 100, cv::Vec3b(0, 0, 255));
  const Comparator valid(image, FreeRect(cv::Rect(10, 10, 60, 60)), kEllipse);
  const Comparator invalid(image, FreeRect(cv::Rect(300, 300, 60, 60)), kEllipse);
  Comparator kept;
  kept.accumulate(invalid, 100);
  EXPECT_TRUE(kept.invalid);
  kept.accumulate(valid, 100);
  EXPECT_FALSE(kept.invalid);
  // The invalid observation holds only zero counts, so adding it must neither change the kept ones
  // nor set the flag again.
  kept.accumulate(invalid, 100);
  EXPECT_FALSE(kept.invalid);
  EXPECT_THROW(kept.accumulate(valid, -1), std::invalid_argument);
}

}  // namespace image_comparator_hsv_test
