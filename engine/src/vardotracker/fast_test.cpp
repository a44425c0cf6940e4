/*
 * Checks the corner detector on small synthetic images with known answers and on a photograph
 * against OpenCV's own detector. The synthetic cases fix borders, score values, tie-breaking and
 * the offset table. On the photograph, the unsuppressed corners must match exactly, while
 * suppressed results may differ only where a tie or score saturation accounts for it. An
 * independent, unsaturated score computed by brute force supplies that explanation.
 */
#include "vardotracker/fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/utils/rassert.h"

namespace {

using Corners = std::vector<std::pair<cv::Point, float>>;

// Starts with a leftover keypoint, so a detector that failed to empty its output would return an
// extra corner. The fields that are the same for every corner are checked here, which leaves
// position and response for the callers to compare.
Corners detect(const cv::Mat_<unsigned char>& image, int threshold, bool suppress) {
  std::vector<cv::KeyPoint> keypoints = {cv::KeyPoint(1, 1, 1)};
  fast::FAST_9_16(image, keypoints, threshold, suppress);
  Corners corners;
  for (const auto& k : keypoints) {
    EXPECT_EQ(k.size, 7.f);
    EXPECT_EQ(k.angle, -1.f);
    EXPECT_EQ(k.octave, 0);
    EXPECT_EQ(k.class_id, -1);
    corners.emplace_back(cv::Point(cvRound(k.pt.x), cvRound(k.pt.y)), k.response);
  }
  return corners;
}

std::vector<cv::Point> positions(const Corners& corners) {
  std::vector<cv::Point> out;
  for (const auto& c : corners) out.push_back(c.first);
  return out;
}

// Bright dots on black: each is a corner whose circle is darker by `value`.
cv::Mat_<unsigned char> dots(cv::Size size, const std::vector<cv::Point>& at, unsigned char value) {
  // cv::Size takes the width first, so {20, 5} gives 5 rows of 20 columns, and each point is
  // (column, row).
  cv::Mat_<unsigned char> image = cv::Mat_<unsigned char>::zeros(size);
  for (const auto& p : at) image(p) = value;
  return image;
}

TEST(VarDoTrackerFast, SmallImagesAndBorders) {
  EXPECT_TRUE(detect(dots({20, 5}, {{10, 2}}, 200), 10, true).empty()) << "5 rows";
  EXPECT_TRUE(detect(dots({6, 20}, {{3, 10}}, 200), 10, true).empty()) << "6 columns";
  EXPECT_EQ(positions(detect(dots({7, 7}, {{3, 3}}, 200), 10, true)),
            std::vector<cv::Point>({{3, 3}}))
      << "7 × 7 has one place for a corner";

  // Columns and rows 3 … size − 4 only.
  const cv::Mat_<unsigned char> image =
      dots({20, 20}, {{3, 3}, {16, 10}, {17, 3}, {10, 16}, {3, 17}, {2, 10}}, 200);
  // The dots at (17, 3), (3, 17) and (2, 10) are one step outside the allowed range and must
  // vanish. The rest are expected in raster order, not in the order they were drawn.
  EXPECT_EQ(positions(detect(image, 10, true)),
            std::vector<cv::Point>({{3, 3}, {16, 10}, {10, 16}}));
}

TEST(VarDoTrackerFast, ScoresAndTies) {
  // Scores saturate: a circle darker by 200 counts as 127.
  EXPECT_EQ(detect(dots({20, 20}, {{10, 10}}, 200), 10, true), Corners({{{10, 10}, 126.f}}));
  // Below saturation the score is the difference less one: 100 − 1 = 99. For 200 the difference is
  // first cut to 127, which gives 126.
  EXPECT_EQ(detect(dots({20, 20}, {{10, 10}}, 100), 10, true), Corners({{{10, 10}, 99.f}}));

  struct Case {
    std::vector<cv::Point> dots;
    cv::Point kept;
    const char* why;
  };
  const Case kCases[] = {
      {{{8, 8}, {9, 8}}, {9, 8}, "equal horizontal neighbours keep the right one"},
      {{{8, 12}, {8, 13}}, {8, 13}, "equal vertical neighbours keep the lower one"},
      {{{8, 8}, {9, 9}}, {9, 9}, "equal diagonal neighbours keep the lower one"},
      {{{9, 8}, {8, 9}}, {8, 9}, "and also the lower one leaning left"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The two dots touch, so neither lies on the other's radius-3 circle. Both see a fully black
    // circle and score 126, which makes the tie exact.
    const cv::Mat_<unsigned char> image = dots({20, 20}, c.dots, 150);
    EXPECT_EQ(positions(detect(image, 10, true)), std::vector<cv::Point>({c.kept}));
    // Without suppression both, unscored.
    const Corners all = detect(image, 10, false);
    // Fatal on purpose of the loop below: with a wrong count, checking the individual responses
    // would say little.
    ASSERT_EQ(all.size(), 2u);
    for (const auto& corner : all) EXPECT_EQ(corner.second, 0.f);
  }
}

TEST(VarDoTrackerFast, MakeOffsets) {
  int pixel[25];
  // A step of 100 keeps x and y readable in the result: (0, 3) gives 300, (3, 0) gives 3 and (−1,
  // 3) gives 299.
  fast::makeOffsets(pixel, 100, 16);
  EXPECT_EQ(pixel[0], 300);
  EXPECT_EQ(pixel[4], 3);
  EXPECT_EQ(pixel[8], -300);
  EXPECT_EQ(pixel[15], 299);
  EXPECT_EQ(pixel[16], pixel[0]);
  EXPECT_EQ(pixel[24], pixel[8]);
  fast::makeOffsets(pixel, 100, 8);
  EXPECT_EQ(pixel[1], 101);
  EXPECT_EQ(pixel[8], pixel[0]);
  // 24 is a multiple of 8, so the third repetition ends on the first entry again.
  EXPECT_EQ(pixel[24], pixel[0]);
  fast::makeOffsets(pixel, 10, 12);
  // The last of the 12 pairs is (−1, 2), so −1 + 2 · 10 = 19; index 23 is the same entry one turn
  // later.
  EXPECT_EQ(pixel[11], 19);
  EXPECT_EQ(pixel[23], 19);

  // An unsupported size with a valid buffer, then a null buffer with a valid size. One combined
  // assertion covers both, so the message is identical.
  for (const auto& [target, size] : {std::pair<int*, int>{pixel, 10}, {nullptr, 16}}) {
    try {
      fast::makeOffsets(target, 100, size);
      ADD_FAILURE() << "no error for " << size;
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_STREQ(e.what(), "Assertion 'pixel && offsets' failed, error code: 0x00000000.");
    }
  }
}

cv::Mat_<unsigned char> messi() {
  const cv::Mat image =
      cv::imread(std::string(VUD_OPENCV_SAMPLES) + "/messi5.jpg", cv::IMREAD_GRAYSCALE);
  // This check is not fatal: if the picture cannot be read, the failure is recorded and an empty
  // image is still returned to the test.
  EXPECT_FALSE(image.empty()) << "messi5.jpg of opencv-doc (scripts/setup.sh)";
  return image;
}

TEST(VarDoTrackerFast, ThresholdsAreClamped) {
  const cv::Mat_<unsigned char> image = messi();
  EXPECT_EQ(detect(image, -5, true), detect(image, 0, true));
  // No 8-bit difference exceeds 255, so both sides are empty here.
  EXPECT_EQ(detect(image, 300, true), detect(image, 255, true));
  EXPECT_EQ(detect(image, 0, false).size(), detect(image, -5, false).size());
}

// The largest threshold at which the pixel still passes the segment test,
// without saturation: the score of the published detector.
int exactScore(const cv::Mat_<unsigned char>& image, cv::Point p) {
  // The point must lie at least 3 pixels from every border, as the circle is read without a bounds
  // check.
  int pixel[25];
  fast::makeOffsets(pixel, static_cast<int>(image.step1()), 16);
  const unsigned char* ptr = &image(p);
  auto passes = [&](int t) {
    for (int sign : {-1, 1}) {
      int run = 0;
      for (int k = 0; k < 25; ++k) {
        const int d = (ptr[pixel[k]] - ptr[0]) * sign;
        // A run is broken by the first pixel that does not exceed t; the 25 offsets let it
        // continue across the start of the circle.
        run = d > t ? run + 1 : 0;
        if (run > 8) return true;
      }
    }
    return false;
  };
  // Passing at t + 1 implies passing at t, so a climb in single steps stops at the largest passing
  // threshold. The result is −1 if even 0 fails.
  int t = -1;
  while (t < 255 && passes(t + 1)) ++t;
  return t;
}

TEST(VarDoTrackerFast, AgainstOpenCvOnARealFrame) {
  const cv::Mat_<unsigned char> image = messi();
  for (int threshold : {5, 20, 40}) {
    SCOPED_TRACE(threshold);
    std::vector<cv::KeyPoint> reference;
    cv::FAST(image, reference, threshold, false, cv::FastFeatureDetector::TYPE_9_16);
    std::vector<cv::Point> expected;
    for (const auto& k : reference) expected.emplace_back(cvRound(k.pt.x), cvRound(k.pt.y));
    // Sorted by row and then column, the order in which the tested detector emits, so the vectors
    // can be compared directly.
    std::sort(expected.begin(), expected.end(), [](cv::Point a, cv::Point b) {
      return std::make_pair(a.y, a.x) < std::make_pair(b.y, b.x);
    });
    const std::vector<cv::Point> all = positions(detect(image, threshold, false));
    ASSERT_EQ(all, expected) << "the segment test is the published one";

    // With suppression: every difference is a tie of equal scores or a score
    // beyond the saturation, in the pixel or a neighbour corner.
    std::map<std::pair<int, int>, bool> isCorner;
    for (const auto& p : all) isCorner[{p.x, p.y}] = true;
    int pixel[25];
    fast::makeOffsets(pixel, static_cast<int>(image.step1()), 16);
    auto saturated = [&](cv::Point p) { return fast::cornerScore_9_16(&image(p), pixel, 0); };
    // Tells whether a disagreement at p is acceptable. Only neighbours that are corners count,
    // because the others do not compete in suppression.
    auto explained = [&](cv::Point p) {
      if (exactScore(image, p) > 126) return true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const cv::Point n = p + cv::Point(dx, dy);
          if (n == p || !isCorner.count({n.x, n.y})) continue;
          if (exactScore(image, n) > 126 || saturated(n) == saturated(p)) return true;
        }
      return false;
    };
    std::vector<cv::KeyPoint> suppressedReference;
    cv::FAST(image, suppressedReference, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    std::map<std::pair<int, int>, int> seen;
    // Bit 1 marks a corner reported by OpenCV and bit 2 one reported here, so 3 means that both
    // agree.
    for (const auto& k : suppressedReference) seen[{cvRound(k.pt.x), cvRound(k.pt.y)}] |= 1;
    const Corners ours = detect(image, threshold, true);
    for (const auto& c : ours) {
      seen[{c.first.x, c.first.y}] |= 2;
      ASSERT_EQ(c.second, static_cast<float>(saturated(c.first)));
    }
    int differences = 0;
    for (const auto& [at, where] : seen) {
      if (where == 3) continue;
      ++differences;
      EXPECT_TRUE(explained({at.first, at.second}))
          << "(" << at.first << ", " << at.second << ") only in "
          << (where == 1 ? "OpenCV's" : "ours");
    }
    // The threshold is part of the key, so the three rounds do not overwrite each other's figures
    // in the test report.
    RecordProperty("corners_" + std::to_string(threshold), static_cast<int>(ours.size()));
    RecordProperty("differences_" + std::to_string(threshold), differences);
  }
}

}  // namespace
