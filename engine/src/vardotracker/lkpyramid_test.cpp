/*
 * Checks the face-weighted Lucas-Kanade tracker on images whose true motion is known, then against
 * OpenCV's own tracker on two real frames. The synthetic tests draw a texture and a moved copy,
 * send points through one shared wrapper and compare the results with the start points plus the
 * shift. The weight map is also filled directly and single cells are compared with values worked
 * out by hand, while bad arguments must give exact assertion messages. The tests share no mutable
 * state, so their order does not matter.
 */
#include "vardotracker/lkpyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vardotracker/fast.h"
#include "vud/utils/rassert.h"

namespace {

using vardotracker::FreeRect;
using Points = std::vector<cv::Point2f>;

// A point stops after 30 iterations or once its step falls below 0.01. The OpenCV comparison
// passes the same criteria to both trackers, so differences there do not come from stopping at
// different moments.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);

struct Tracked {
  Points next;
  std::vector<unsigned char> status;
  std::vector<float> err;
};

// `guesses` becomes the in/out point list of the call, so it matters only with flag 4 and must
// then hold one entry per point.
Tracked track(const cv::Mat& prev, const cv::Mat& next, const std::vector<FreeRect>& faces,
              const Points& points, cv::Size window = {12, 12}, int maxLevel = 3, int flags = 0,
              Points guesses = {}) {
  Tracked t;
  t.next = std::move(guesses);
  lkpyramid::calcOpticalFlowPyrLK(prev, next, faces, points, t.next, {}, {}, {}, {}, t.status,
                                  t.err, window, maxLevel, kCriteria, flags, 1e-4);
  return t;
}

// A smooth texture of a few plane waves, sampled exactly, and the same
// moved by `shift`.
std::pair<cv::Mat, cv::Mat> shiftedTexture(cv::Point2f shift, int type = CV_8UC1) {
  const int cn = CV_MAT_CN(type);
  auto make = [&](cv::Point2f by) {
    cv::Mat image(480, 640, type);
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.cols; ++x)
        for (int k = 0; k < cn; ++k) {
          // Sampling at x − by.x moves the pattern forward: what lies at p in the unshifted image
          // lies at p + shift in the other one, which is the motion the tests expect.
          const double u = x - by.x, v = y - by.y;
          // The amplitudes add up to 105, so values stay within 23 … 233 and saturation never
          // clips the waves. The phase k makes the channels differ from one another.
          const double value = 128 + 40 * std::sin(0.21 * u + 0.13 * v + k) +
                               35 * std::sin(-0.08 * u + 0.27 * v + 2 * k) +
                               30 * std::cos(0.31 * u - 0.17 * v);
          image.ptr(y)[x * cn + k] = cv::saturate_cast<unsigned char>(value);
        }
    return image;
  };
  return {make({0.f, 0.f}), make(shift)};
}

// The area is half open, and the fractions 0.25 and 0.5 put every point between pixels so that
// window interpolation is exercised. For example, 240 × 180 with step 20 gives 12 × 9 = 108
// points.
Points grid(cv::Rect area, int step) {
  Points points;
  for (int y = area.y; y < area.y + area.height; y += step)
    for (int x = area.x; x < area.x + area.width; x += step)
      points.emplace_back(static_cast<float>(x) + 0.25f, static_cast<float>(y) + 0.5f);
  return points;
}

TEST(VarDoTrackerLucasKanade, FollowsAShiftedTexture) {
  const cv::Point2f shift(2.3f, -1.7f);
  const auto [prev, next] = shiftedTexture(shift);
  const Points points = grid({200, 150, 240, 180}, 20);
  // The face is large enough to give every grid point a positive weight. The farthest one,
  // (200.25, 150.5), is about 0.53 face units from the centre (320, 240) and still weighs about
  // 0.73.
  const std::vector<std::vector<FreeRect>> faceLists = {{},
                                                        {FreeRect(cv::Rect(170, 110, 300, 260))}};
  for (const auto& faces : faceLists) {
    SCOPED_TRACE(faces.empty() ? "cone weights" : "face weights");
    const Tracked t = track(prev, next, faces, points);
    ASSERT_EQ(t.next.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(t.status[i], 1);
      EXPECT_NEAR(t.next[i].x, points[i].x + shift.x, 0.05f);
      EXPECT_NEAR(t.next[i].y, points[i].y + shift.y, 0.05f);
    }
  }
  // Three channels follow the same way.
  const auto [prev3, next3] = shiftedTexture(shift, CV_8UC3);
  const Tracked t = track(prev3, next3, {}, points);
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_EQ(t.status[i], 1);
    EXPECT_NEAR(t.next[i].x, points[i].x + shift.x, 0.05f);
  }
}

TEST(VarDoTrackerLucasKanade, EdgeCases) {
  const auto [prev, next] = shiftedTexture({1.f, 1.f});
  const Points points = grid({200, 150, 100, 100}, 25);

  // No points: the outputs are released and no pyramid is built (a 16-bit
  // image would fail the builder).
  Points nextPts(3);
  // The outputs start with three entries so that finding them empty afterwards proves the call
  // released them.
  std::vector<unsigned char> status(3);
  std::vector<float> err(3);
  lkpyramid::calcOpticalFlowPyrLK(cv::Mat(50, 50, CV_16UC1), cv::Mat(50, 50, CV_16UC1), {},
                                  Points(), nextPts, {}, {}, {}, {}, status, err, {12, 12}, 3,
                                  kCriteria, 0, 1e-4);
  EXPECT_TRUE(nextPts.empty());
  EXPECT_TRUE(status.empty());
  EXPECT_TRUE(err.empty());

  // A 3 × 3 window rounds down to nothing.
  const Tracked tiny = track(prev, next, {}, points, {3, 3});
  // The argument check only asks for sides above 2, so 3 passes it. The window then becomes 0 × 0
  // and each point must come back as lost rather than raise an error.
  EXPECT_EQ(std::count(tiny.status.begin(), tiny.status.end(), 0),
            static_cast<long>(points.size()));

  // Initial guesses right on target stay there.
  Points guesses;
  // The texture moves by exactly (1, 1), so these guesses are the true targets. With maxLevel 0 no
  // coarser level can correct a guess that was ignored or misread.
  for (const auto& p : points) guesses.push_back(p + cv::Point2f(1.f, 1.f));
  const Tracked guessed = track(prev, next, {}, points, {12, 12}, 0, 4, guesses);
  for (size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(guessed.next[i].x, guesses[i].x, 0.05f);

  // Flag 8: the minimum eigenvalue instead of the error; a flat window has none.
  cv::Mat flat = prev.clone();
  // The flat patch covers x 180 … 239 and y 130 … 189, so the 12 × 12 window around (210, 160)
  // sees no gradient at all, while (300, 250) stays in the texture. Its eigenvalue of 0 is below
  // the 1e-4 threshold, hence status 0.
  flat(cv::Rect(180, 130, 60, 60)).setTo(90);
  const Tracked eigen = track(flat, next, {}, {{210, 160}, {300, 250}}, {12, 12}, 0, 8);
  EXPECT_EQ(eigen.err[0], 0.f);
  EXPECT_EQ(eigen.status[0], 0);
  EXPECT_GT(eigen.err[1], 1e-4f);
  EXPECT_EQ(eigen.status[1], 1);
  const Tracked plain = track(flat, next, {}, {{300, 250}}, {12, 12}, 0, 0);
  EXPECT_NE(plain.err[0], eigen.err[1]) << "an error measure, not the eigenvalue";

  struct Case {
    int maxLevel;
    cv::Size window;
    Points guesses;
    int flags;
    const char* text;
  };
  // Each case breaks one condition: a negative level, a window height of 2 where more than 2 is
  // required, and two guesses for sixteen points under flag 4.
  const Case kCases[] = {
      {-1,
       {12, 12},
       {},
       0,
       "Assertion 'maxLevel >= 0 && winSize.width > 2 && winSize.height > 2' failed, error "
       "code: 0x00000000."},
      {3,
       {12, 2},
       {},
       0,
       "Assertion 'maxLevel >= 0 && winSize.width > 2 && winSize.height > 2' failed, error "
       "code: 0x00000000."},
      {3,
       {12, 12},
       Points(2),
       4,
       "Assertion 'nextPtsMat.checkVector(2, 5, true) == npoints' failed, error code: "
       "0x00000000."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      track(prev, next, {}, points, c.window, c.maxLevel, c.flags, c.guesses);
      // Reached only when the call did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  try {
    // Integer points have depth CV_32S, but checkVector is asked for depth 5, which is CV_32F. It
    // returns −1 and the check for ≥ 0 fails.
    const std::vector<cv::Point2i> wrong = {{1, 2}};
    Points out;
    lkpyramid::calcOpticalFlowPyrLK(prev, next, {}, wrong, out, {}, {}, {}, {}, status, err,
                                    {12, 12}, 3, kCriteria, 0, 1e-4);
    ADD_FAILURE() << "no error";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion '(npoints = prevPtsMat.checkVector(2, 5, true)) >= 0' failed, error "
                 "code: 0x00000000.");
  }
}

TEST(VarDoTrackerLucasKanade, FaceWeights) {
  // One face 40 × 40 at (30, 20) in a 100 × 80 level, window 10 × 10.
  const cv::Size window(10, 10);
  const FreeRect face(cv::Rect(30, 20, 40, 40));
  // The map holds the 100 × 80 level plus 10 cells on every side. Filling it with −1 shows whether
  // cells away from the face are really overwritten with 0.
  cv::Mat_<float> map(80 + 20, 100 + 20, -1.f);
  lkpyramid::fillFaceWeights({face}, map, 0, window);
  // Takes face units, where (0.5, 0.5) is the face centre, to a map cell: the centre is pixel (50,
  // 40), and the border of 10 makes it row 50, column 60.
  auto weight = [&](float u, float v) {
    return map(cvRound(20 + 40 * v) + 10, cvRound(30 + 40 * u) + 10);
  };
  EXPECT_EQ(weight(0.5f, 0.5f), 1.f);
  EXPECT_EQ(weight(0.5f + 0.375f, 0.5f), 1.f) << "flat within 0.375 face units";
  // 0.5 units is 20 pixels from the centre: 1 − 2 · (0.25 − 0.140625) = 0.78125, where 0.140625 is
  // 0.375 squared.
  EXPECT_FLOAT_EQ(weight(0.5f + 0.5f, 0.5f), 1.f - 2.f * (0.25f - 0.140625f));
  EXPECT_FLOAT_EQ(weight(0.5f + 0.6f, 0.5f), 1.f - 2.f * (0.36f - 0.140625f));
  // On the diagonal the squared distance is 0.72, so the formula gives about −0.16 and the weight
  // must be clamped to 0.
  EXPECT_EQ(weight(0.5f + 0.6f, 0.5f + 0.6f), 0.f);
  EXPECT_EQ(map(0, 0), 0.f) << "cleared away from faces";

  // Two overlapping faces: the larger weight.
  const FreeRect other(cv::Rect(50, 20, 40, 40));
  cv::Mat_<float> first(map.size()), second(map.size()), both(map.size());
  lkpyramid::fillFaceWeights({face}, first, 0, window);
  lkpyramid::fillFaceWeights({other}, second, 0, window);
  lkpyramid::fillFaceWeights({face, other}, both, 0, window);
  EXPECT_EQ(cv::norm(both, cv::max(first, second), cv::NORM_INF), 0.0);

  // Level 1 halves the face.
  cv::Mat_<float> half(40 + 20, 50 + 20);
  lkpyramid::fillFaceWeights({face}, half, 1, window);
  // The centre (50, 40) becomes (25, 20) at level 1, while the border keeps its full width of 10.
  EXPECT_EQ(half(20 + 10, 25 + 10), 1.f);

  // A face at the image edge reaches into the border and stays in the map.
  const FreeRect corner(cv::Rect(-20, -20, 40, 40));
  cv::Mat_<float> edge(map.size());
  lkpyramid::fillFaceWeights({corner}, edge, 0, window);
  // The face centre is image pixel (0, 0), which the border moves to cell (10, 10). Cell (0, 0) is
  // image pixel (−10, −10), about 14 pixels away, so it still gets weight.
  EXPECT_EQ(edge(10, 10), 1.f);
  EXPECT_GT(edge(0, 0), 0.f);

  // Tracking: a point whose window lies where the map is 0 is lost.
  const auto [prev, next] = shiftedTexture({1.f, 0.5f});
  // The second point is 2.5 face units to the right of the centre and 1.5 below it, so its window
  // has no weight, no gradient sum remains and the point cannot be solved.
  const Tracked t =
      track(prev, next, {FreeRect(cv::Rect(100, 100, 100, 100))}, {{150, 150}, {400, 300}});
  EXPECT_EQ(t.status[0], 1);
  EXPECT_EQ(t.status[1], 0);
}

TEST(VarDoTrackerLucasKanade, AgainstOpenCvOnRealFrames) {
  const std::string folder = VUD_OPENCV_SAMPLES;
  const cv::Mat prev = cv::imread(folder + "/basketball1.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat next = cv::imread(folder + "/basketball2.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(prev.empty());
  ASSERT_FALSE(next.empty());
  std::vector<cv::KeyPoint> corners;
  fast::FAST_9_16(prev, corners, 20, true);
  Points points;
  for (const auto& k : corners) points.push_back(k.pt);
  ASSERT_GT(points.size(), 100u);

  const Tracked ours = track(prev, next, {}, points);
  Points theirs, back;
  std::vector<unsigned char> status, backStatus;
  std::vector<float> err;
  cv::calcOpticalFlowPyrLK(prev, next, points, theirs, status, err, {12, 12}, 3, kCriteria, 0,
                           1e-4);
  // Tracks OpenCV's results back to the first frame; `err` is only overwritten here and not read.
  cv::calcOpticalFlowPyrLK(next, prev, theirs, back, backStatus, err, {12, 12}, 3, kCriteria, 0,
                           1e-4);
  // The face weights (here the cone) move points that follow no clear motion
  // (fast players, occlusions) elsewhere than uniform weights do; where
  // OpenCV's track comes back to its start within 0.5 px the motion is clear.
  std::vector<float> all, consistent;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!ours.status[i] || !status[i]) continue;
    const auto difference = static_cast<float>(cv::norm(ours.next[i] - theirs[i]));
    all.push_back(difference);
    if (backStatus[i] && cv::norm(back[i] - points[i]) < 0.5) consistent.push_back(difference);
  }
  // Points lost by either tracker were left out above, so these counts keep the quantiles from
  // passing on a few easy points. They also guarantee that neither list is empty when indexed.
  ASSERT_GT(all.size(), points.size() * 9 / 10);
  ASSERT_GT(consistent.size(), points.size() * 3 / 4);
  // Takes its list by value because sorting would reorder the caller's. The list must not be empty
  // and q must be below 1: with 200 values, 0.95 reads index 190.
  auto quantile = [](std::vector<float> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(static_cast<double>(values.size()) * q)];
  };
  // Recorded before the limits are checked, so the figures reach the report even when a limit
  // fails.
  RecordProperty("kept", static_cast<int>(all.size()));
  RecordProperty("median", std::to_string(quantile(all, 0.5)));
  RecordProperty("p95", std::to_string(quantile(all, 0.95)));
  RecordProperty("consistent", static_cast<int>(consistent.size()));
  RecordProperty("consistent_p95", std::to_string(quantile(consistent, 0.95)));
  // The median may cover all points because a minority of unclear ones hardly moves it. The 95 %
  // limit would be decided by exactly those, so it uses the consistent points only.
  EXPECT_LT(quantile(all, 0.5), 0.1f);
  EXPECT_LE(quantile(consistent, 0.95), 0.5f);
}

}  // namespace
