// The head tracker's geometry against the OpenCV calls a reader would reach
// for: the robust similarity fit on a head's 25 followed points against
// estimateAffinePartial2D with least medians, the grid overlap of two regions
// against the exact polygon intersection, and the fixed-point grey
// conversion of a frame against cvtColor. The point follower: FAST corners
// against cv::FAST, the bordered pyramid against cv::buildOpticalFlowPyramid
// and the face-weighted Lucas-Kanade tracker on 100 points against
// cv::calcOpticalFlowPyrLK on the same points and window.
#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vardotracker/fast.h"
#include "vardotracker/free_rect.h"
#include "vardotracker/lkpyramid.h"
#include "vardotracker/motion_estimation.h"
#include "vardotracker/utility.h"

namespace {

using vardotracker::FreeRect;

// Point pairs per fit. Both fit benchmarks build their pairs from the same seed, so they solve the
// same 25-point problem.
constexpr int kPoints = 25;

// The first points and their images under a similarity (scale 1.1, 12°).
struct PointPairs {
  // The seed is fixed, so every PointPairs holds the same points. The default member initialisers
  // run before this body, so truth is complete when second is computed from it.
  PointPairs() {
    cv::RNG rng(25);
    for (int i = 0; i < kPoints; ++i)
      first.emplace_back(rng.uniform(0.f, 80.f), rng.uniform(0.f, 80.f));
    vardotracker::applyAffineTransform(first, &second, truth);
  }
  // 0.21 rad is 12.03°, which gives a = 1.0758 and b = 0.2293. Both must be declared before truth,
  // because members are initialised in declaration order and truth reads them.
  const float a = 1.1f * std::cos(0.21f), b = 1.1f * std::sin(0.21f);
  // Applied to a column point this is x' = a·x + b·y + 5 and y' = −b·x + a·y − 2, so (10, 0) goes
  // to about (15.76, −4.29).
  const cv::Matx<float, 3, 3> truth{a, b, 5.f, -b, a, -2.f, 0.f, 0.f, 1.f};
  std::vector<cv::Point2f> first, second;
};

// Both fits pass through this check after their timed loops, so a fast but wrong result is
// reported as an error. The estimate needs at least two rows.
void checkAgainstTruth(benchmark::State& state, const PointPairs& pairs, const cv::Mat& estimate) {
  cv::Mat_<float> top;
  // Taking the upper two rows lets a 3×3 and a 2×3 estimate share the check. The conversion is
  // needed because OpenCV returns doubles, while truth holds floats and cv::norm wants equal
  // types.
  estimate.rowRange(0, 2).convertTo(top, CV_32F);
  // NORM_INF takes the largest difference among the six entries, so one bad entry is enough to
  // fail. An error of 1e-3 in a linear entry moves a point at coordinate 80 by 0.08 pixels.
  if (cv::norm(top, cv::Mat(cv::Mat(pairs.truth).rowRange(0, 2)), cv::NORM_INF) > 1e-3)
    state.SkipWithError("the fit misses the true transform");
}

void BM_MEstimator25Points(benchmark::State& state) {
  const PointPairs pairs;
  std::vector<bool> goods;
  cv::Matx<float, 3, 3> estimate;
  for (auto _ : state) {
    estimate = vardotracker::calculateRigidTransformation_M_estimator(pairs.first, pairs.second, 10,
                                                                      &goods, nullptr);
    benchmark::DoNotOptimize(estimate.val);
  }
  checkAgainstTruth(state, pairs, cv::Mat(estimate));
}
BENCHMARK(BM_MEstimator25Points);

void BM_EstimateAffinePartial2DLmeds25Points(benchmark::State& state) {
  const PointPairs pairs;
  std::vector<unsigned char> inliers;
  cv::Mat estimate;
  for (auto _ : state) {
    // The pairs contain no outliers, so least medians needs no inlier threshold here. The
    // remaining arguments keep their defaults, so the refinement iterations are part of the time.
    estimate = cv::estimateAffinePartial2D(pairs.first, pairs.second, inliers, cv::LMEDS);
    benchmark::DoNotOptimize(estimate.data);
  }
  checkAgainstTruth(state, pairs, estimate);
}
BENCHMARK(BM_EstimateAffinePartial2DLmeds25Points);

// Two turned regions that overlap by about a third.
FreeRect turned(cv::Point2f centre, float width, float height, float angle) {
  // u and v are the region's edge vectors, perpendicular to each other and as long as the width
  // and the height.
  const cv::Point2f u(width * std::cos(angle), width * std::sin(angle));
  const cv::Point2f v(-height * std::sin(angle), height * std::cos(angle));
  // Going back half of each edge from the centre gives the corner o. With angle 0, centre (50, 50)
  // and size 40 × 30, u is (40, 0), v is (0, 30) and o is (30, 35).
  const cv::Point2f o = centre - 0.5f * u - 0.5f * v;
  // The columns are u, v and o, so the matrix takes (0, 0) to the corner o and (1, 1) to the
  // opposite corner o + u + v.
  return FreeRect(
      cv::Mat_<float>((cv::Mat_<float>(3, 3) << u.x, v.x, o.x, u.y, v.y, o.y, 0, 0, 1)));
}
const FreeRect kA = turned({50, 50}, 40, 30, 0.3f);
const FreeRect kB = turned({70, 60}, 35, 35, -0.5f);

void BM_ContainsFactor(benchmark::State& state) {
  float share = 0;
  for (auto _ : state) {
    share = kA.containsFactor(kB);
    benchmark::DoNotOptimize(share);
  }
  state.counters["share"] = share;
}
BENCHMARK(BM_ContainsFactor);

void BM_IntersectConvexConvex(benchmark::State& state) {
  float share = 0;
  std::vector<cv::Point2f> overlap;
  for (auto _ : state) {
    // The corners are fetched inside the loop, so the baseline starts from the same two FreeRect
    // objects as containsFactor and pays for the conversion.
    const std::vector<cv::Point2f> a = kA.getCorners(), b = kB.getCorners();
    // Dividing by the area of b, not of a, gives the share of kB that kA covers, which is what
    // kA.containsFactor(kB) is compared with. The order of the two matters because their areas
    // differ, 1200 against 1225.
    share = static_cast<float>(cv::intersectConvexConvex(a, b, overlap, true) / cv::contourArea(b));
    benchmark::DoNotOptimize(share);
  }
  state.counters["share"] = share;
  // The grid result is approximate, so the two shares may differ by 0.03. The call to
  // containsFactor here is outside the timed loop.
  if (std::fabs(share - kA.containsFactor(kB)) > 0.03f) state.SkipWithError("the shares differ");
}
BENCHMARK(BM_IntersectConvexConvex);

cv::Mat bgrFrame() {
  cv::Mat frame(480, 640, CV_8UC3);
  // The upper bound is exclusive, so the bytes cover 0 to 255. A new generator with a fixed seed
  // on each call gives both grey benchmarks the same frame.
  cv::RNG(3).fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

void BM_MakeGray640x480(benchmark::State& state) {
  const cv::Mat frame = bgrFrame();
  cv::Mat_<unsigned char> grey;
  for (auto _ : state) {
    grey = vardotracker::makeGray(frame, false, {0, 0});
    benchmark::DoNotOptimize(grey.data);
  }
  cv::Mat reference;
  // The reference is made after timing. A pure blue pixel of 255 gives 27.9 with weight 28/256 and
  // 29.1 with 0.114; that gap plus rounding is why the worst pixel may be off by 2.
  cv::cvtColor(frame, reference, cv::COLOR_BGR2GRAY);
  // Weights 28/151/77 over 256 against OpenCV's rounded 0.114/0.587/0.299.
  if (cv::norm(grey, reference, cv::NORM_INF) > 2) state.SkipWithError("the grey images differ");
}
BENCHMARK(BM_MakeGray640x480);

void BM_CvtColor640x480(benchmark::State& state) {
  const cv::Mat frame = bgrFrame();
  cv::Mat grey;
  for (auto _ : state) {
    // The output has the same size and type each time, so its buffer is allocated in the first
    // iteration and reused afterwards.
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    benchmark::DoNotOptimize(grey.data);
  }
}
BENCHMARK(BM_CvtColor640x480);

// A smooth textured frame and the same moved by (2.3, −1.7).
struct FramePair {
  FramePair() {
    cv::Mat big(480, 640, CV_8UC1);
    cv::RNG(9).fill(big, cv::RNG::UNIFORM, 0, 256);
    // With a kernel size of {0, 0} OpenCV derives the kernel from sigma 2.0. The blur turns
    // independent noise into texture that can be followed by a fraction of a pixel.
    cv::GaussianBlur(big, prev, {0, 0}, 2.0);
    // Blurring pulls the values towards their mean; stretching them back to 0–255 restores the
    // contrast that the FAST threshold of 10 relies on.
    cv::normalize(prev, prev, 0, 255, cv::NORM_MINMAX);
    // warpAffine inverts this matrix itself, so what lies at (100, 100) in prev appears at (102.3,
    // 98.3) in next.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.3, 0, 1, -1.7);
    cv::warpAffine(prev, next, shift, prev.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    std::vector<cv::KeyPoint> corners;
    // Non-maximum suppression must stay on, since it is what fills the response that the sort
    // below compares.
    cv::FAST(prev, corners, 10, true);
    std::sort(corners.begin(), corners.end(),
              [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    // The corners come strongest first, so the first 100 that pass are kept. The 40-pixel margin
    // keeps them away from the edges, where next holds reflected content.
    for (const auto& k : corners)
      if (points.size() < 100 && k.pt.x > 40 && k.pt.y > 40 && k.pt.x < 600 && k.pt.y < 440)
        points.push_back(k.pt);
  }
  cv::Mat prev, next;
  std::vector<cv::Point2f> points;
};

// Iteration stops after 30 steps or once a step is smaller than 0.01, whichever comes first. Both
// trackers share this so that they do comparable work.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);

void checkFollowed(benchmark::State& state, const FramePair& frames,
                   const std::vector<cv::Point2f>& tracked,
                   const std::vector<unsigned char>& status) {
  // A point counts when its status is set and it lies within 0.2 pixels of its start plus the
  // known shift. Status must have one entry per tracked point.
  int good = 0;
  for (size_t i = 0; i < tracked.size(); ++i)
    if (status[i] && cv::norm(tracked[i] - frames.points[i] - cv::Point2f(2.3f, -1.7f)) < 0.2)
      ++good;
  state.counters["followed"] = good;
  // Testing for exactly 100 points also catches a frame pair that yielded too few corners, which
  // would make the timings incomparable.
  if (frames.points.size() != 100 || good < 90) state.SkipWithError("the points were not followed");
}

// Argument: with one face over the tracked area (1) or without faces (0).
void BM_LucasKanadeWithFaceWeights(benchmark::State& state) {
  const FramePair frames;
  std::vector<FreeRect> faces;
  // The one face covers the whole 640 × 480 frame, so every tracked point lies inside it.
  if (state.range(0)) faces.emplace_back(cv::Rect(0, 0, 640, 480));
  std::vector<cv::Point2f> tracked;
  std::vector<unsigned char> status;
  for (auto _ : state) {
    lkpyramid::calcOpticalFlowPyrLK(frames.prev, frames.next, faces, frames.points, tracked, {}, {},
                                    {}, {}, status, cv::noArray(), {12, 12}, 3, kCriteria, 0, 1e-4);
    benchmark::DoNotOptimize(tracked.data());
  }
  checkFollowed(state, frames, tracked, status);
}
BENCHMARK(BM_LucasKanadeWithFaceWeights)->Arg(0)->Arg(1);

void BM_OpenCvLucasKanade(benchmark::State& state) {
  const FramePair frames;
  std::vector<cv::Point2f> tracked;
  std::vector<unsigned char> status;
  for (auto _ : state) {
    // Plain images are passed, so OpenCV builds both pyramids within the timed call. With flags 0
    // the points left in tracked by the previous iteration are not used as a starting guess.
    cv::calcOpticalFlowPyrLK(frames.prev, frames.next, frames.points, tracked, status,
                             cv::noArray(), {12, 12}, 3, kCriteria, 0, 1e-4);
    benchmark::DoNotOptimize(tracked.data());
  }
  checkFollowed(state, frames, tracked, status);
}
BENCHMARK(BM_OpenCvLucasKanade);

void BM_Fast916(benchmark::State& state) {
  const FramePair frames;
  std::vector<cv::KeyPoint> corners;
  for (auto _ : state) {
    fast::FAST_9_16(frames.prev, corners, 10, true);
    benchmark::DoNotOptimize(corners.data());
  }
  // Both FAST benchmarks report their corner count, so a difference in speed can be read next to a
  // difference in output.
  state.counters["corners"] = static_cast<double>(corners.size());
  if (corners.empty()) state.SkipWithError("no corners");
}
BENCHMARK(BM_Fast916);

void BM_OpenCvFast(benchmark::State& state) {
  const FramePair frames;
  std::vector<cv::KeyPoint> corners;
  for (auto _ : state) {
    cv::FAST(frames.prev, corners, 10, true, cv::FastFeatureDetector::TYPE_9_16);
    benchmark::DoNotOptimize(corners.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_OpenCvFast);

void BM_BuildPyramid(benchmark::State& state) {
  const FramePair frames;
  std::vector<cv::Mat> pyramid;
  int levels = 0;
  for (auto _ : state) {
    levels = lkpyramid::buildOpticalFlowPyramid(frames.prev, pyramid, {12, 12}, 3,
                                                cv::BORDER_REFLECT_101, true);
    benchmark::DoNotOptimize(pyramid.data());
  }
  // The result is the index of the last level, so 3 means levels 0 to 3. At level 3 the frame is
  // 80 × 60, still larger than the 12 × 12 window.
  if (levels != 3) state.SkipWithError("not four levels");
}
BENCHMARK(BM_BuildPyramid);

void BM_OpenCvBuildPyramid(benchmark::State& state) {
  const FramePair frames;
  std::vector<cv::Mat> pyramid;
  int levels = 0;
  for (auto _ : state) {
    // The false leaves out the derivative images, so the vector holds one image per level.
    levels = cv::buildOpticalFlowPyramid(frames.prev, pyramid, {12, 12}, 3, false);
    benchmark::DoNotOptimize(pyramid.data());
  }
  if (levels != 3) state.SkipWithError("not four levels");
}
BENCHMARK(BM_OpenCvBuildPyramid);

}  // namespace

BENCHMARK_MAIN();
