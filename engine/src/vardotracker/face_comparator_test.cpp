// The face comparator on the astronaut's face and on small drawn crops
// whose clusters and counts are known.
#include "vardotracker/face_comparator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"

namespace face_comparator_test {

using namespace vardotracker;

using facetrackerscommon::ColorImage;
using facetrackerscommon::colorPattern;
using facetrackerscommon::Mask;

const cv::Vec3b kRed(0, 0, 200), kBlue(200, 0, 0), kGreen(0, 200, 0), kGrey(200, 200, 200),
    kYellow(0, 200, 200), kBlack(0, 0, 0);

// The astronaut's head.
const FreeRect kHead(cv::Rect(180, 62, 90, 110));

ColorImage astronaut() {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  return picture;
}

ColorImage shifted(const ColorImage& image, int dx, int dy) {
  cv::Mat out;
  cv::warpAffine(image, out,
                 cv::Matx23f(1, 0, static_cast<float>(dx), 0, 1, static_cast<float>(dy)),
                 image.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  return out;
}

// A drawn crop and the geometry cropFace would give it.
struct Crop {
  Crop(int cols, int rows) : image(rows, cols, kBlack), mask(rows, cols, 255) {
    rects[0] = {0, 0, cols / 2, rows / 2};
    rects[1] = {cols / 2, 0, cols / 2, rows / 2};
    points[0] = {cols / 4, rows / 4};
    points[1] = {cols / 2 + cols / 4, rows / 4};
  }
  void fill(const cv::Rect& r, const cv::Vec3b& colour) { image(r).setTo(colour); }
  void learn(FaceComparator* c) const { c->learnCrop(image, mask, rects, points); }
  bool check(const FaceComparator& c) const { return c.checkCrop(image, mask, points); }

  ColorImage image;
  Mask mask;
  cv::Rect rects[2];
  cv::Point points[2];
};

// 12 × 12: each upper quarter two colours side by side (two voting
// clusters each); below, 36 yellow and 36 grey pixels.
Crop twoColourQuarters() {
  Crop crop(12, 12);
  crop.fill({0, 0, 3, 6}, kRed);
  crop.fill({3, 0, 3, 6}, kBlue);
  crop.fill({6, 0, 3, 6}, kGreen);
  crop.fill({9, 0, 3, 6}, kRed);
  crop.fill({0, 6, 6, 6}, kYellow);
  crop.fill({6, 6, 6, 6}, kGrey);
  return crop;
}

// Two pixels of one colour of the upper-left quarter: a pattern whose only
// cluster is below the three-pixel vote threshold.
std::shared_ptr<colorPattern> noVotePattern(const Crop& crop) {
  Mask twoPixels = Mask::zeros(crop.rects[0].height, crop.rects[0].width);
  twoPixels(0, 0) = twoPixels(0, 1) = 255;
  return std::make_shared<colorPattern>(crop.image(crop.rects[0]), twoPixels, crop.points[0], 60, 4,
                                        1000000, 1e6f, false, false);
}

TEST(VarDoTrackerFaceComparator, CheckBeforeLearnThrows) {
  const FaceComparator c;
  EXPECT_FALSE(c.learned());
  try {
    c.check(astronaut(), kHead);
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FaceComparator error: check before learn");
  }
}

TEST(VarDoTrackerFaceComparator, CropIsTwentyFourPixelsPlusBorder) {
  ColorImage crop;
  Mask mask;
  cv::Rect rects[2];
  cv::Point points[2];
  FaceComparator::cropFace(astronaut(), kHead, 24, 2, crop, mask, rects, points);
  // 90 × 110 scaled by 24 / 110: 19.6 × 24, plus 2 on each side, rounded.
  EXPECT_EQ(crop.size(), cv::Size(24, 28));
  EXPECT_EQ(mask.size(), crop.size());
  EXPECT_EQ(rects[1], cv::Rect(12, 0, 12, 14));
  EXPECT_EQ(points[1], cv::Point(18, 7));
  EXPECT_EQ(mask(14, 12), 255) << "the centre is on the ellipse";
  EXPECT_EQ(mask(0, 0), 0) << "the corner is off it";
}

TEST(VarDoTrackerFaceComparator, TheAstronautsFace) {
  const ColorImage picture = astronaut();
  FaceComparator c;
  c.learn(picture, kHead);
  ASSERT_TRUE(c.learned());
  ASSERT_EQ(c.dominantColors.size(), 3u);
  EXPECT_TRUE(c.check(picture, kHead)) << "the same picture and place";
  EXPECT_TRUE(c.check(shifted(picture, 3, 0), kHead)) << "3 px off, inside the 11 × 11 window";
  EXPECT_TRUE(c.check(shifted(picture, 0, -3), kHead));

  ColorImage blue = picture.clone();
  blue(cv::Rect(0, 300, 150, 150)).setTo(cv::Vec3b(200, 60, 0));
  EXPECT_FALSE(c.check(blue, FreeRect(cv::Rect(20, 310, 90, 110))))
      << "the face's colours are missing";

  // A copy shares the patterns and answers alike.
  const FaceComparator copy = c;
  EXPECT_EQ(copy.patterns[0].get(), c.patterns[0].get());
  EXPECT_TRUE(copy.check(picture, kHead));
}

TEST(VarDoTrackerFaceComparator, LearningAgainReplacesEverything) {
  const ColorImage picture = astronaut();
  const FreeRect elsewhere(cv::Rect(300, 200, 90, 110));
  FaceComparator c;
  c.learn(picture, kHead);
  const cv::Ptr<colorPattern> first = c.patterns[0];
  c.learn(picture, elsewhere);
  FaceComparator fresh;
  fresh.learn(picture, elsewhere);
  EXPECT_TRUE(c.learned());
  ASSERT_EQ(c.patterns.size(), 2u);
  EXPECT_NE(c.patterns[0].get(), first.get());
  EXPECT_EQ(c.originalVotes, fresh.originalVotes);
  EXPECT_EQ(c.dominantColors, fresh.dominantColors);
  EXPECT_EQ(c.dominantColorCounts, fresh.dominantColorCounts);
}

TEST(VarDoTrackerFaceComparator, DominantColoursComeFromBelowTheQuarters) {
  // 9 columns: the quarters are 4 wide, so column 8 belongs to neither and
  // is counted with the lower half, top rows included.
  Crop crop(9, 8);
  crop.fill({0, 0, 8, 4}, kRed);
  crop.fill({0, 4, 8, 4}, kGrey);
  crop.fill({8, 0, 1, 8}, kGreen);
  FaceComparator c;
  crop.learn(&c);
  ASSERT_EQ(c.dominantColors.size(), 2u) << "fewer than three clusters: all are kept";
  const size_t green = c.dominantColors[0].first == kGreen ? 0 : 1;
  EXPECT_EQ(c.dominantColors[green], std::make_pair(kGreen, kGreen));
  EXPECT_EQ(c.dominantColorCounts[green], 8);
  EXPECT_EQ(c.dominantColorCounts[1 - green], 32);

  // Nothing set below the quarters: no dominant colour, and a changed lower
  // face cannot fail the colour test.
  Crop upper(8, 8);
  upper.fill({0, 0, 4, 4}, kRed);
  upper.fill({4, 0, 4, 4}, kBlue);
  upper.mask.rowRange(4, 8).setTo(0);
  FaceComparator onlyQuarters;
  upper.learn(&onlyQuarters);
  EXPECT_TRUE(onlyQuarters.dominantColors.empty());
  EXPECT_TRUE(onlyQuarters.dominantColorCounts.empty());
  upper.mask.setTo(255);
  upper.fill({0, 4, 8, 4}, kGreen);
  EXPECT_TRUE(upper.check(onlyQuarters));
}

TEST(VarDoTrackerFaceComparator, KeepsTheThreeLargestLowerClusters) {
  Crop crop(8, 8);
  crop.fill({0, 0, 8, 4}, kRed);
  crop.fill({0, 4, 4, 4}, kGrey);    // 16
  crop.fill({4, 4, 2, 4}, kGreen);   // 8
  crop.fill({6, 4, 1, 4}, kBlue);    // 4
  crop.fill({7, 4, 1, 4}, kYellow);  // 4, and ties with blue
  FaceComparator c;
  crop.learn(&c);
  ASSERT_EQ(c.dominantColorCounts.size(), 3u);
  std::vector<int> counts = c.dominantColorCounts;
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{4, 8, 16}));
}

TEST(VarDoTrackerFaceComparator, ColourMissingOnlyBelowTwoThirds) {
  // Yellow and grey are 36 pixels each in the whole ellipse; 3 · 36 = 2 · 54.
  struct Case {
    int yellow, grey;
    bool same;
    const char* why;
  };
  const Case kCases[] = {
      {36, 36, true, "as learned"},
      {54, 54, true, "both at exactly two thirds"},
      {55, 55, false, "both below two thirds: two colours missing"},
      {55, 54, true, "one colour missing is allowed"},
      {1, 1, true, "more pixels than learned never count against"},
  };
  const Crop crop = twoColourQuarters();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FaceComparator comparator;
    crop.learn(&comparator);
    ASSERT_EQ(comparator.dominantColors.size(), 2u);
    const size_t yellow = comparator.dominantColors[0].first == kYellow ? 0 : 1;
    ASSERT_EQ(comparator.dominantColorCounts[yellow], 36);
    comparator.dominantColorCounts[yellow] = c.yellow;
    comparator.dominantColorCounts[1 - yellow] = c.grey;
    EXPECT_EQ(crop.check(comparator), c.same);
  }
}

TEST(VarDoTrackerFaceComparator, PatternSucceedsWithAtMostOneBadCluster) {
  const Crop crop = twoColourQuarters();
  const auto noVotes = noVotePattern(crop);
  struct Case {
    std::function<void(FaceComparator&)> change;
    bool same;
    const char* why;
  };
  auto offTenfold = [](FaceComparator& c, size_t i, size_t k) { c.originalVotes[i][k] *= 10; };
  // Pattern 1 fails in every case, so pattern 0 decides.
  auto breakSecond = [&](FaceComparator& c) {
    offTenfold(c, 1, 0);
    offTenfold(c, 1, 1);
  };
  const Case kCases[] = {
      {[](FaceComparator&) {}, true, "unchanged"},
      {[&](FaceComparator& c) { breakSecond(c); }, true, "pattern 0 alone"},
      {[&](FaceComparator& c) {
         breakSecond(c);
         offTenfold(c, 0, 1);
       },
       true, "one bad cluster leaves a good cell"},
      {[&](FaceComparator& c) {
         breakSecond(c);
         offTenfold(c, 0, 0);
         offTenfold(c, 0, 1);
       },
       false, "two bad clusters everywhere"},
      {[&](FaceComparator& c) {
         breakSecond(c);
         c.patterns[0] = noVotes;
         c.originalVotes[0] = {0};
       },
       true, "a pattern without vote maps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FaceComparator comparator;
    crop.learn(&comparator);
    ASSERT_EQ(comparator.originalVotes[0].size(), 2u);
    ASSERT_EQ(comparator.originalVotes[1].size(), 2u);
    EXPECT_EQ(comparator.originalVotes[0][0], 18) << "3 × 6 red pixels at the learned place";
    c.change(comparator);
    EXPECT_EQ(crop.check(comparator), c.same);
  }
}

TEST(VarDoTrackerFaceComparator, AssertionTexts) {
  const Crop crop = twoColourQuarters();
  const auto noVotes = noVotePattern(crop);
  struct Case {
    std::function<void(FaceComparator&)> change;
    bool learned;  // fails in learned(), else in check
    std::string text;
  };
  const Case kCases[] = {
      {[](FaceComparator& c) { c.patterns.pop_back(); }, true,
       "patterns.size() == patternsCnt || patterns.size() == 0"},
      {[](FaceComparator& c) { c.originalVotes.pop_back(); }, true,
       "originalVotes.size() == patternsCnt || originalVotes.size() == 0"},
      {[](FaceComparator& c) { c.patterns.clear(); }, true,
       "originalVotes.size() == patterns.size()"},
      {[](FaceComparator& c) { c.originalVotes[0].push_back(1); }, false,
       "_votes.size() == originalVotes[i].size()"},
      {[&](FaceComparator& c) {
         c.patterns[0] = noVotes;
         c.originalVotes[0] = {5};
       },
       false, "originalVotes[i][k] <= 0"},
      {[](FaceComparator& c) { c.originalVotes[0][1] = 0; }, false, "originalVotes[i][k] > 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    FaceComparator comparator;
    crop.learn(&comparator);
    c.change(comparator);
    const auto thrown = vud::testing::rassertOf([&] {
      if (c.learned)
        comparator.learned();
      else
        crop.check(comparator);
    });
    EXPECT_EQ(thrown,
              std::make_pair(0u, "Assertion '" + c.text + "' failed, error code: 0x00000000."));
  }
}

TEST(VarDoTrackerFaceComparator, ElongatedRectWithAnEmptyQuarter) {
  const ColorImage picture = astronaut();
  // 200 × 4: the crop's short side is under a pixel, so its upper quarters
  // hold no ellipse pixel.
  const FreeRect thin(cv::Rect(120, 120, 200, 4));
  FaceComparator c;
  ASSERT_NO_THROW(c.learn(picture, thin));
  ASSERT_TRUE(c.learned());
  EXPECT_EQ(c.patterns[0]->clustersCount, 0);
  EXPECT_TRUE(c.originalVotes[0].empty());
  EXPECT_TRUE(c.check(picture, thin)) << "the empty quarter has nothing to compare";
}

}  // namespace face_comparator_test
