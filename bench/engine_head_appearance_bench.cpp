// The tracked head's appearance models and feature points on the astronaut
// picture, each against the OpenCV call or sibling step a reader would
// compare it with: the face comparator's check against its learn on the
// same crop, the saturation-histogram comparator of a 200 × 200 region
// against cv::calcHist of that region's saturation channel (colour
// conversion included, since the comparator starts from BGR too), the
// Kalman pattern's update of a 54 × 54 pattern against cv::accumulateWeighted
// on the same views, and the head's feature points on a 120 × 120 head
// against cv::goodFeaturesToTrack on the same box.
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vardotracker/face_comparator.h"
#include "vardotracker/face_head.h"
#include "vardotracker/image_comparator_hsv.h"
#include "vardotracker/kalman_pattern.h"

namespace engine_head_appearance_bench {

using vardotracker::FaceHead;
using vardotracker::FreeRect;

const cv::Mat& astronaut() {
  static const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return picture;
}

const FreeRect kHead(cv::Rect(180, 62, 90, 110));

void BM_FaceComparatorCheck(benchmark::State& state) {
  FaceComparator comparator;
  comparator.learn(astronaut(), kHead);
  bool same = false;
  for (auto _ : state) {
    same = comparator.check(astronaut(), kHead);
    benchmark::DoNotOptimize(same);
  }
  if (!same) state.SkipWithError("the learned face is not found again");
}
BENCHMARK(BM_FaceComparatorCheck);

void BM_FaceComparatorLearn(benchmark::State& state) {
  FaceComparator comparator;
  for (auto _ : state) {
    comparator.learn(astronaut(), kHead);
    benchmark::DoNotOptimize(comparator.patterns.data());
  }
  if (!comparator.learned()) state.SkipWithError("nothing learned");
}
BENCHMARK(BM_FaceComparatorLearn);

const cv::Rect kRegion(125, 40, 200, 200);

void BM_HistogramComparator200(benchmark::State& state) {
  const cv::Mat_<cv::Vec3b> image = astronaut();
  using Comparator = vardotracker::ImageComparatorHSV<3, 3, 6>;
  Comparator comparator;
  for (auto _ : state) {
    comparator = Comparator(image, FreeRect(kRegion), &FreeRect::containsEllipseInside);
    benchmark::DoNotOptimize(&comparator);
  }
  int64_t counted = 0;
  for (const auto& row : comparator.cells)
    for (const auto& cell : row) counted += cell.total;
  state.counters["points"] = static_cast<double>(counted);
  if (comparator.invalid) state.SkipWithError("no point counted");
}
BENCHMARK(BM_HistogramComparator200);

void BM_CalcHistSaturation200(benchmark::State& state) {
  const cv::Mat region = astronaut()(kRegion);
  cv::Mat hsv, histogram;
  const int channels[] = {1};
  const int bins[] = {6};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  for (auto _ : state) {
    cv::cvtColor(region, hsv, cv::COLOR_BGR2HSV);
    cv::calcHist(&hsv, 1, channels, cv::Mat(), histogram, 1, bins, ranges);
    benchmark::DoNotOptimize(histogram.data);
  }
  state.counters["points"] = cv::sum(histogram)[0];
  if (cv::sum(histogram)[0] != 200 * 200) state.SkipWithError("pixels missing");
}
BENCHMARK(BM_CalcHistSaturation200);

// Two views of the head a grey level apart, scaled to the pattern size.
struct Views {
  Views() {
    cv::resize(astronaut()(cv::Rect(170, 60, 110, 120)), first, {54, 54}, 0, 0, cv::INTER_AREA);
    first.convertTo(second, -1, 1, 1);
    mask = cv::Mat_<uchar>::zeros(54, 54);
    cv::ellipse(mask, cv::RotatedRect({27, 27}, {50, 50}, 0), 255, cv::FILLED);
  }
  cv::Mat first, second;
  cv::Mat_<uchar> mask;
};

void BM_KalmanPatternUpdate54(benchmark::State& state) {
  const Views views;
  vardotracker::KalmanPattern pattern(views.first, views.mask, 30, 100, 10, 11, 3, 2, 0.9545f,
                                      0.5f);
  bool lost = false, everLost = false;
  size_t i = 0;
  for (auto _ : state) {
    pattern.updatePattern((i++ & 1) != 0 ? views.second : views.first, cv::Mat(), nullptr, &lost);
    everLost = everLost || lost;
  }
  if (everLost) state.SkipWithError("a view was refused");
}
BENCHMARK(BM_KalmanPatternUpdate54);

void BM_AccumulateWeighted54(benchmark::State& state) {
  const Views views;
  cv::Mat accumulated;
  views.first.convertTo(accumulated, CV_32FC3);
  size_t i = 0;
  for (auto _ : state) {
    cv::accumulateWeighted((i++ & 1) != 0 ? views.second : views.first, accumulated, 0.5,
                           views.mask);
    benchmark::DoNotOptimize(accumulated.data);
  }
}
BENCHMARK(BM_AccumulateWeighted54);

const cv::Rect kBox(165, 55, 120, 120);

void BM_GetFeatures120(benchmark::State& state) {
  const FaceHead head(1, FreeRect(kBox), {}, {});
  std::vector<cv::Point2f> points;
  for (auto _ : state) {
    head.getFeatures(astronaut(), &points);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
  if (points.empty() || points.size() > FaceHead::maxFeaturesCount)
    state.SkipWithError("no feature points");
}
BENCHMARK(BM_GetFeatures120);

void BM_GoodFeaturesToTrack120(benchmark::State& state) {
  cv::Mat grey;
  std::vector<cv::Point2f> points;
  // The same count and spacing as the head's points.
  const double spacing = FaceHead::minFeaturesDistance * kBox.width;
  for (auto _ : state) {
    cv::cvtColor(astronaut()(kBox), grey, cv::COLOR_BGR2GRAY);
    cv::goodFeaturesToTrack(grey, points, static_cast<int>(FaceHead::maxFeaturesCount), 0.01,
                            spacing);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
  if (points.empty()) state.SkipWithError("no corners");
}
BENCHMARK(BM_GoodFeaturesToTrack120);

}  // namespace engine_head_appearance_bench

BENCHMARK_MAIN();
