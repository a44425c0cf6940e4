// The colour pattern: segmentation, voting, error maps and the tracking step
// on small generated images and on astronaut.png.
#include "facetrackerscommon/color_pattern.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace color_pattern_test {

using facetrackerscommon::ClusterColor;
using facetrackerscommon::ColorImage;
using facetrackerscommon::colorPattern;
using facetrackerscommon::Mask;
using facetrackerscommon::VoteMap;
using Move = cv::Matx<float, 2, 3>;

// The same seed gives the same image. With 16 levels the channel values are 0, 16, ... 240; more
// than 256 levels would make the step 0.
ColorImage randomImage(int rows, int cols, int levels, uint64_t seed) {
  cv::RNG rng(seed);
  ColorImage image(rows, cols);
  const int step = 256 / levels;
  for (auto& p : image)
    for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(rng.uniform(0, levels) * step);
  return image;
}

// Segmentation clears its mask, so each run needs a new one.
Mask fullMask(const cv::Mat& image) { return Mask(image.rows, image.cols, 255); }

// Compares the whole message as well as the code, so rewording a checked condition in the source
// breaks these tests.
void expectRassert(const std::function<void()>& call, uint32_t code, const std::string& text) {
  EXPECT_EQ(vud::testing::rassertOf(call), std::make_pair(code, text));
}

ColorImage astronaut() {
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
  // EXPECT rather than ASSERT, since googletest's ASSERT macros can't be used in a function that
  // returns a value.
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  return picture;
}

// --- Segmentation ----------------------------------------------------------------

struct Segmented {
  VoteMap labels;
  std::vector<ClusterColor> colors;
  Mask mask;
};

// Starts with an empty colour list, so a label in the result can be used directly as an index into
// `colors`.
Segmented segment(const ColorImage& image, int tolerance, int maxRegionSize, float radius,
                  bool connected, bool quantized) {
  Segmented s{VoteMap(), {}, fullMask(image)};
  facetrackerscommon::segmentation::color_segmentation(image, s.mask, s.labels, s.colors, tolerance,
                                                       maxRegionSize, radius, connected, quantized);
  EXPECT_EQ(cv::countNonZero(s.mask), 0) << "the caller's mask is cleared";
  return s;
}

TEST(ColorSegmentation, RegionsHonourSizeToleranceAndRadius) {
  // Channel values lie 16 apart, so under a tolerance of 30 neighbouring levels may share a
  // cluster, but levels two steps apart (32) may not.
  const ColorImage noise = randomImage(12, 10, 16, 1);
  struct Case {
    int tolerance;
    float radius;
    bool connected;
    const char* why;
  };
  const Case kModes[] = {
      {30, 0, true, "connected areas"},
      {30, 0, false, "colour classes over the whole image"},
      {30, 5, false, "colour classes within a radius"},
  };
  for (const Case& c : kModes) {
    SCOPED_TRACE(c.why);
    // maxRegionSize 1: every masked pixel is a cluster of its own.
    const Segmented single = segment(noise, c.tolerance, 1, c.radius, c.connected, false);
    EXPECT_EQ(single.colors.size(), noise.total());
    std::set<int> labels(single.labels.begin(), single.labels.end());
    // As many distinct labels as pixels means that no two pixels share one.
    EXPECT_EQ(labels.size(), noise.total());

    // No range spans more than the tolerance, and every pixel lies in its
    // cluster's range.
    const Segmented s = segment(noise, c.tolerance, 1000000, c.radius, c.connected, false);
    // Shows that merging took place; without it, one-pixel clusters would satisfy the range checks
    // below trivially.
    EXPECT_LT(s.colors.size(), noise.total());
    for (const ClusterColor& color : s.colors)
      for (int ch = 0; ch < 3; ++ch) EXPECT_LE(color.second[ch] - color.first[ch], c.tolerance);
    for (int y = 0; y < noise.rows; ++y) {
      for (int x = 0; x < noise.cols; ++x) {
        const ClusterColor& color = s.colors[s.labels(y, x)];
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_GE(noise(y, x)[ch], color.first[ch]);
          EXPECT_LE(noise(y, x)[ch], color.second[ch]);
        }
      }
    }
  }
}

TEST(ColorSegmentation, ToleranceZeroConnectedGivesOneColourAreas) {
  // Three colours: the clusters are exactly the 4-connected areas of one colour.
  const ColorImage image = randomImage(15, 17, 2, 2);
  const Segmented s = segment(image, 0, 1000000, 0, true, false);
  int areas = 0;
  std::set<int> seen;
  // Packs the three channels into one integer so that colours can be kept in a set and compared as
  // one value.
  for (const cv::Vec3b& p : image) seen.insert(p[0] * 65536 + p[1] * 256 + p[2]);
  for (const int key : seen) {
    cv::Mat_<unsigned char> same(image.rows, image.cols, static_cast<unsigned char>(0));
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.cols; ++x)
        if (image(y, x)[0] * 65536 + image(y, x)[1] * 256 + image(y, x)[2] == key) same(y, x) = 1;
    cv::Mat components;
    // The background counts as a component in OpenCV's result, hence the -1. Connectivity 4
    // matches the four neighbours that segmentation visits.
    areas += cv::connectedComponents(same, components, 4) - 1;
  }
  EXPECT_EQ(static_cast<int>(s.colors.size()), areas);
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      const ClusterColor& color = s.colors[s.labels(y, x)];
      // With tolerance 0 a range can't widen, so both ends stay at the seed's colour.
      EXPECT_EQ(color.first, color.second);
      EXPECT_EQ(color.first, image(y, x));
    }
}

TEST(ColorSegmentation, RadiusOutsideItsRangeSetsNoLimit) {
  // In a one-colour image only the radius can split the region, so more than one cluster proves
  // that the limit was in force.
  const ColorImage flat(20, 20, cv::Vec3b(40, 80, 120));
  struct Case {
    float radius;
    bool limited;
    const char* why;
  };
  // Rows + columns is 40 here, and the radius has to be strictly smaller to count, so 40 itself
  // sets no limit.
  const Case kCases[] = {
      {0, false, "zero"},
      {-3, false, "negative"},
      {40, false, "rows + columns"},
      {1000, false, "far beyond"},
      {6, true, "a disc of radius 3 around the centroid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    for (const bool connected : {true, false}) {
      const Segmented s = segment(flat, 10, 1000000, c.radius, connected, false);
      EXPECT_EQ(s.colors.size() > 1, c.limited);
    }
  }
}

TEST(ColorSegmentation, QuantizedPairsAreTheSeedsTopBits) {
  // 256 levels make the step 1, so the low five bits that quantizing drops vary as well.
  const ColorImage image = randomImage(9, 11, 256, 3);
  for (const bool connected : {true, false}) {
    // Tolerance 0 would allow exact matches only in range mode; quantized mode doesn't use it.
    const Segmented s = segment(image, 0, 1000000, 0, connected, true);
    std::vector<bool> seeded(s.colors.size(), false);
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.cols; ++x) {
        const int label = s.labels(y, x);
        const cv::Vec3b top(image(y, x)[0] >> 5, image(y, x)[1] >> 5, image(y, x)[2] >> 5);
        EXPECT_EQ(s.colors[label].first, top);
        EXPECT_EQ(s.colors[label].second, cv::Vec3b(0, 0, 0));
        seeded[label] = true;
      }
    // No entry of `colors` may be left without a pixel.
    EXPECT_EQ(std::count(seeded.begin(), seeded.end(), false), 0);
  }
}

TEST(ColorSegmentation, RefusesAnEmptyImageAndAMaskOfAnotherSize) {
  VoteMap labels;
  std::vector<ClusterColor> colors;
  Mask mask;
  expectRassert(
      [&] {
        facetrackerscommon::segmentation::color_segmentation(ColorImage(), mask, labels, colors, 10,
                                                             10, 0, true, false);
      },
      0x109dccdf, "Assertion '!image.empty()' failed, error code: 0x109dccdf.");
  // The mask is 4 x 5 and the image 5 x 4: both have 20 pixels, so comparing totals would not
  // notice the difference.
  Mask other(4, 5, 255);
  expectRassert(
      [&] {
        facetrackerscommon::segmentation::color_segmentation(randomImage(5, 4, 4, 1), other, labels,
                                                             colors, 10, 10, 0, true, false);
      },
      0xfd48494a, "Assertion 'mask.size() == image.size()' failed, error code: 0xfd48494a.");
}

// --- Pattern and voting ------------------------------------------------------------

// Blocks of distinct colours: with tolerance 0 each block is one cluster
// whose box is the block.
ColorImage blocks() {
  // The blocks hold 36, 24, 18 and 3 pixels. The black rest is one connected area of 63 and forms
  // the fifth, largest cluster.
  ColorImage image(12, 12, cv::Vec3b(0, 0, 0));
  image(cv::Rect(0, 0, 6, 6)).setTo(cv::Vec3b(200, 10, 10));
  image(cv::Rect(6, 0, 6, 4)).setTo(cv::Vec3b(10, 200, 10));
  image(cv::Rect(0, 6, 3, 6)).setTo(cv::Vec3b(10, 10, 200));
  image(cv::Rect(3, 6, 1, 3)).setTo(cv::Vec3b(90, 90, 90));
  return image;
}

TEST(ColorPattern, VoteThresholdFollowsTheTopClusters) {
  const ColorImage image = blocks();
  Mask mask = fullMask(image);
  // With one top cluster only the largest sets the threshold, here the 63 black pixels.
  const colorPattern largest(image, mask, {6, 6}, 0, 1, 1000000, 0, true, false);
  EXPECT_EQ(cv::countNonZero(mask), 0);
  const int biggest = *std::max_element(largest.clusterSizes.begin(), largest.clusterSizes.end());
  EXPECT_EQ(largest.minClusterVotes, biggest);

  mask = fullMask(image);
  // Asks for 100 clusters where there are five, so the smallest decides.
  const colorPattern all(image, mask, {6, 6}, 0, 100, 1000000, 0, true, false);
  EXPECT_EQ(all.minClusterVotes, 3) << "the 3-pixel block is the smallest, never below 3";
  mask = fullMask(image);
  // A region size of 1 makes 144 one-pixel clusters. The threshold stays at 3, so none of them may
  // vote.
  const colorPattern singles(image, mask, {6, 6}, 0, 100, 1, 0, true, false);
  EXPECT_EQ(singles.minClusterVotes, 3) << "one-pixel clusters, still 3";

  // Nothing to vote with: no set mask pixel, or no top cluster.
  Mask empty = Mask::zeros(image.rows, image.cols);
  const colorPattern none(image, empty, {6, 6}, 0, 5, 1000000, 0, true, false);
  EXPECT_EQ(none.clustersCount, 0);
  // INT_MAX is out of reach for any cluster size, which is how a pattern is kept from voting.
  EXPECT_EQ(none.minClusterVotes, INT_MAX);
  mask = fullMask(image);
  const colorPattern zeroTop(image, mask, {6, 6}, 0, 0, 1000000, 0, true, false);
  EXPECT_EQ(zeroTop.minClusterVotes, INT_MAX);
  VoteMap votes;
  for (int i = 0; i < zeroTop.clustersCount; ++i)
    EXPECT_FALSE(zeroTop.votePosition(i, image, Mask(), votes, {3, 3}, {0, 0}));
  EXPECT_TRUE(votes.empty());
}

TEST(ColorPattern, RefusedVotesLeaveTheMap) {
  const ColorImage image = blocks();
  Mask mask = fullMask(image);
  const colorPattern pattern(image, mask, {6, 6}, 0, 1, 1000000, 0, true, false);
  // A 2 x 2 map, while the calls below ask for 5 x 5, so a refused call that still created its map
  // would show.
  const VoteMap before = (VoteMap(2, 2) << 7, 8, 9, 10);
  int small = -1;
  // Only the largest cluster reaches the threshold here, so any of the other four will do.
  for (int i = 0; i < pattern.clustersCount; ++i)
    if (pattern.clusterSizes[i] < pattern.minClusterVotes) small = i;
  ASSERT_GE(small, 0);
  struct Case {
    int cluster;
    const char* why;
  };
  const Case kCases[] = {{-1, "below the list"},
                         {pattern.clustersCount, "past the list"},
                         {small, "below the vote threshold"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    VoteMap votes = before.clone();
    EXPECT_FALSE(pattern.votePosition(c.cluster, image, Mask(), votes, {5, 5}, {0, 0}));
    EXPECT_EQ(cv::countNonZero(votes != before), 0);
  }
}

TEST(ColorPattern, OneCellAtTheCentreCountsEachClustersOwnPixels) {
  const ColorImage image = blocks();
  Mask mask = fullMask(image);
  const colorPattern pattern(image, mask, {5, 7}, 0, 100, 1000000, 0, true, false);
  ASSERT_EQ(pattern.clustersCount, 5);
  std::vector<VoteMap> votes;
  // The origin is the pattern's own centre, so the single cell stands for a shift of zero.
  pattern.votePosition(image, Mask(), votes, {1, 1}, pattern.center);
  ASSERT_EQ(votes.size(), 5u);
  for (int i = 0; i < pattern.clustersCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(votes[i].size(), cv::Size(1, 1));
    // Each colour appears in one block only, so no foreign pixel inside a box can add a vote.
    EXPECT_EQ(votes[i](0, 0), pattern.clusterSizes[i]);
  }
  // The same counts at the shifted place in a shifted image.
  ColorImage shifted(20, 20, cv::Vec3b(1, 2, 3));
  // Pasted at column 4, row 3, so the counts are expected in cell (3, 4), row first. The backdrop
  // colour (1, 2, 3) equals no cluster's colour and casts no votes.
  image.copyTo(shifted(cv::Rect(4, 3, 12, 12)));
  pattern.votePosition(shifted, Mask(), votes, {9, 9}, pattern.center);
  for (int i = 0; i < pattern.clustersCount; ++i)
    EXPECT_EQ(votes[i](3, 4), pattern.clusterSizes[i]);
}

TEST(ColorPattern, RestoreFromSumIsTheIntegralImage) {
  cv::RNG rng(4);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(7, 3), cv::Size(16, 16)}) {
    VoteMap map(size);
    // Negative values are included, as the difference images that restoreFromSum receives contain
    // them too.
    rng.fill(map, cv::RNG::UNIFORM, -50, 50);
    cv::Mat as_double, integral, restored;
    map.convertTo(as_double, CV_64F);
    cv::integral(as_double, integral, CV_64F);
    facetrackerscommon::restoreFromSum(map);
    map.convertTo(restored, CV_64F);
    // cv::integral puts a row and a column of zeros in front, which the rectangle starting at (1,
    // 1) skips. Doubles hold these small whole sums exactly, so the comparison needs no tolerance.
    EXPECT_EQ(cv::countNonZero(restored != integral(cv::Rect(1, 1, size.width, size.height))), 0);
  }
}

TEST(ColorPattern, ErrorMapsAddWeightedDifferences) {
  const VoteMap votes = (VoteMap(3, 3) << 0, 1, 2, 3, 4, 5, 6, 7, 8);
  cv::Mat_<float> errors(3, 3, 1.0f);
  facetrackerscommon::collectErrors_FLOAT(errors, votes, 4, 2);  // weight 2 / 4
  // Cell 0 shows that the errors add to what is there: 1 + |0 - 4| * 0.5 = 3.
  const cv::Mat_<float> expected = (cv::Mat_<float>(3, 3) << 3, 2.5, 2, 1.5, 1, 1.5, 2, 2.5, 3);
  EXPECT_EQ(cv::countNonZero(errors != expected), 0);

  VoteMap fixed(3, 3, 1);
  facetrackerscommon::collectErrors_INT(fixed, 8, votes, 4, 1);  // weight 256 / 4
  // The weight is 256 / 4 = 64, so cell 0 becomes 1 + 4 * 64 = 257.
  const VoteMap expected_int = (VoteMap(3, 3) << 257, 193, 129, 65, 1, 65, 129, 193, 257);
  EXPECT_EQ(cv::countNonZero(fixed != expected_int), 0);
}

TEST(ColorPattern, ErrorFunctorIsZeroAtTheIdentity) {
  const ColorImage image = astronaut()(cv::Rect(180, 70, 40, 40));
  Mask mask = fullMask(image);
  const cv::Point centre(20, 20);
  const colorPattern pattern(image, mask, centre, 20, 30, 1000000, 9, false, false);
  std::vector<VoteMap> own;
  pattern.votePosition(image, Mask(), own, {1, 1}, centre);
  std::vector<int> expected;
  // Clusters that did not vote get 0, which the functor skips.
  for (const VoteMap& m : own) expected.push_back(m.empty() ? 0 : m(0, 0));
  std::vector<VoteMap> maps;
  // Puts the true centre in cell (10, 10) of the 21 x 21 maps, well away from the clamped edges.
  const cv::Point origin = centre - cv::Point(10, 10);
  pattern.votePosition(image, Mask(), maps, {21, 21}, origin);
  const facetrackerscommon::CPErrorFunctor functor(pattern, centre, expected, maps, origin);
  // Exactly zero: box middles are rounded to whole pixels, so each sample is the count of one
  // cell, the same one stored in `expected`.
  EXPECT_EQ(functor({0, 0, 0, 0}), 0.0f);
  EXPECT_GT(functor({0, 0, 3, -2}), 0.0f);
}

// --- Tracking ------------------------------------------------------------------

TEST(TrackCP, FindsAShiftedRegionOfAstronaut) {
  const ColorImage picture = astronaut();
  const cv::Rect region(200, 100, 64, 64);
  const ColorImage previous = picture(region).clone();
  // Moving the crop window by (-7, 4) moves the content the other way.
  const ColorImage current = picture(region - cv::Point(7, -4)).clone();  // content moves (7, -4)
  Mask mask = Mask::zeros(64, 64);
  cv::circle(mask, {32, 32}, 18, cv::Scalar(255), cv::FILLED);
  const cv::Point centre(32, 32);
  float error = -1;
  srand(11);
  // Notes the first number after seeding with 11. After the same seed again, the rand() that
  // follows trackCP returns it only if nothing was drawn in between.
  const int before = rand();
  srand(11);
  const cv::Matx<float, 2, 3> move =
      facetrackerscommon::trackCP(previous, mask, centre, 0, current, centre - cv::Point(12, 12),
                                  {25, 25}, 20, 30, 1000000, 9, false, false, true, true, &error);
  EXPECT_EQ(rand(), before) << "translation mode draws nothing from rand()";
  EXPECT_EQ(cv::countNonZero(mask), 0);
  EXPECT_EQ(move, Move(1, 0, 7, 0, 1, -4));
  // The disc covers 14 to 50 in both axes and lands on columns 21 to 57 and rows 10 to 46. It
  // stays inside the 64-pixel crop, so no votes are lost.
  EXPECT_EQ(error, 0.0f) << "the same pixels vote at the shifted place";

  // Without a place to search: the search origin, and no error found.
  mask = Mask(64, 64, 255);
  const cv::Matx<float, 2, 3> none =
      facetrackerscommon::trackCP(previous, mask, centre, 0, current, {5, 9}, {0, 0}, 20, 30,
                                  1000000, 9, false, false, true, true, &error);
  // With no cells the best position stays at (0, 0), so the shift is the search origin minus the
  // centre: (-27, -23).
  EXPECT_EQ(none, Move(1, 0, 5 - 32, 0, 1, 9 - 32));
  EXPECT_EQ(error, 1e20f);
  // The call before cleared the mask; reusing it as it is would give a pattern without clusters.
  mask = Mask(64, 64, 255);
  EXPECT_NO_THROW(facetrackerscommon::trackCP(previous, mask, centre, 0, current, {5, 9}, {3, 3},
                                              20, 30, 1000000, 9, false, false, true, false,
                                              nullptr));
}

TEST(TrackCP, RecoversATurnAndAScale) {
  const ColorImage picture = astronaut();
  const ColorImage previous = picture(cv::Rect(150, 40, 150, 150)).clone();
  const cv::Point centre(75, 75);
  const double angle = 5.0;
  const double scale = 1.1;
  // cv::getRotationMatrix2D turns clockwise on the screen for positive angles:
  // the content turns by -5 degrees in image axes.
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(centre), -angle, scale);
  ColorImage current;
  cv::warpAffine(previous, current, m, previous.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  Mask mask = Mask::zeros(previous.rows, previous.cols);
  cv::circle(mask, centre, 40, cv::Scalar(255), cv::FILLED);
  float error = -1;
  // The similarity search draws from rand(), so a fixed seed makes the run repeatable with a given
  // C library.
  srand(1);
  const cv::Matx<float, 2, 3> move =
      facetrackerscommon::trackCP(previous, mask, centre, 0, current, centre - cv::Point(10, 10),
                                  {21, 21}, 20, 30, 1000000, 9, false, false, true, false, &error);
  // The first column of the matrix is (s cos a, s sin a): its length is the scale and its
  // direction the angle.
  const float found_scale = std::hypot(move(0, 0), move(1, 0));
  const float found_angle = std::atan2(move(1, 0), move(0, 0));
  // 5 degrees are about 0.087 radians, so a result that found no turn, or the opposite one, fails
  // the 0.03 tolerance.
  EXPECT_NEAR(found_angle, angle * CV_PI / 180, 0.03);
  EXPECT_NEAR(found_scale, scale, 0.03);
  EXPECT_GE(error, 0.0f);
  // The centre goes where the picture's transform puts it.
  EXPECT_NEAR(move(0, 0) * 75 + move(0, 1) * 75 + move(0, 2), 75, 3);
  EXPECT_NEAR(move(1, 0) * 75 + move(1, 1) * 75 + move(1, 2), 75, 3);
}

TEST(TrackCP, WithoutVotingClustersTheFirstCellWins) {
  // Searching the image in itself would give a shift of 0 if any cluster voted.
  const ColorImage image = randomImage(20, 20, 4, 5);
  Mask empty = Mask::zeros(20, 20);
  float error = -1;
  const cv::Matx<float, 2, 3> move =
      facetrackerscommon::trackCP(image, empty, {10, 10}, 0, image, {2, 3}, {9, 9}, 20, 30, 1000000,
                                  9, false, false, true, true, &error);
  // Cell (0, 0) of the search minus the centre: 2 - 10 and 3 - 10.
  EXPECT_EQ(move, Move(1, 0, -8, 0, 1, -7));
  // The grid has cells, all with an error sum of 0, so 0 is reported and not the 1e20 of an empty
  // search.
  EXPECT_EQ(error, 0.0f);
}

}  // namespace color_pattern_test
