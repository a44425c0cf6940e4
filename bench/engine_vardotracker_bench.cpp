// The head tracker's geometry against the OpenCV calls a reader would reach
// for: the robust similarity fit on a head's 25 followed points against
// estimateAffinePartial2D with least medians, the grid overlap of two regions
// against the exact polygon intersection, and the fixed-point grey
// conversion of a frame against cvtColor.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "vardotracker/free_rect.h"
#include "vardotracker/motion_estimation.h"
#include "vardotracker/utility.h"

namespace {

using vardotracker::FreeRect;

constexpr int kPoints = 25;

// The first points and their images under a similarity (scale 1.1, 12°).
struct PointPairs {
  PointPairs() {
    cv::RNG rng(25);
    for (int i = 0; i < kPoints; ++i)
      first.emplace_back(rng.uniform(0.f, 80.f), rng.uniform(0.f, 80.f));
    vardotracker::applyAffineTransform(first, &second, truth);
  }
  const float a = 1.1f * std::cos(0.21f), b = 1.1f * std::sin(0.21f);
  const cv::Matx<float, 3, 3> truth{a, b, 5.f, -b, a, -2.f, 0.f, 0.f, 1.f};
  std::vector<cv::Point2f> first, second;
};

void checkAgainstTruth(benchmark::State& state, const PointPairs& pairs, const cv::Mat& estimate) {
  cv::Mat_<float> top;
  estimate.rowRange(0, 2).convertTo(top, CV_32F);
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
    estimate = cv::estimateAffinePartial2D(pairs.first, pairs.second, inliers, cv::LMEDS);
    benchmark::DoNotOptimize(estimate.data);
  }
  checkAgainstTruth(state, pairs, estimate);
}
BENCHMARK(BM_EstimateAffinePartial2DLmeds25Points);

// Two turned regions that overlap by about a third.
FreeRect turned(cv::Point2f centre, float width, float height, float angle) {
  const cv::Point2f u(width * std::cos(angle), width * std::sin(angle));
  const cv::Point2f v(-height * std::sin(angle), height * std::cos(angle));
  const cv::Point2f o = centre - 0.5f * u - 0.5f * v;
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
    const std::vector<cv::Point2f> a = kA.getCorners(), b = kB.getCorners();
    share = static_cast<float>(cv::intersectConvexConvex(a, b, overlap, true) / cv::contourArea(b));
    benchmark::DoNotOptimize(share);
  }
  state.counters["share"] = share;
  if (std::fabs(share - kA.containsFactor(kB)) > 0.03f) state.SkipWithError("the shares differ");
}
BENCHMARK(BM_IntersectConvexConvex);

cv::Mat bgrFrame() {
  cv::Mat frame(480, 640, CV_8UC3);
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
  cv::cvtColor(frame, reference, cv::COLOR_BGR2GRAY);
  // Weights 28/151/77 over 256 against OpenCV's rounded 0.114/0.587/0.299.
  if (cv::norm(grey, reference, cv::NORM_INF) > 2) state.SkipWithError("the grey images differ");
}
BENCHMARK(BM_MakeGray640x480);

void BM_CvtColor640x480(benchmark::State& state) {
  const cv::Mat frame = bgrFrame();
  cv::Mat grey;
  for (auto _ : state) {
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    benchmark::DoNotOptimize(grey.data);
  }
}
BENCHMARK(BM_CvtColor640x480);

}  // namespace

BENCHMARK_MAIN();
