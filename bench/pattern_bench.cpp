// The pattern liveness check's own work on runs of 20, 100 and 300 frames.
//   - The check of a run (masked colour mean per 224 x 224 frame,
//     resampling, trend, two direct transforms, correlation), the direct
//     transform alone, and OpenCV's cv::dft of the same signal (baseline
//     for the transform alone).
//   - The median image of the aligned frames (histogram per pixel) against
//     a per-pixel std::nth_element over the frames (baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/recognition/pattern_detection_module.h"

namespace pattern_bench {

using vud::modules::PatternDetectionModule;

constexpr int kSide = 224;

std::vector<cv::Mat> frames(int n) {
  cv::RNG rng(71);
  std::vector<cv::Mat> out;
  for (int i = 0; i < n; ++i) {
    cv::Mat f(kSide, kSide, CV_8UC3);
    rng.fill(f, cv::RNG::UNIFORM, 0, 256);
    out.push_back(f);
  }
  return out;
}

std::vector<double> signal(int n) {
  std::vector<double> s;
  for (int i = 0; i < n; ++i) s.push_back(((i % 8) < 4 ? 1.0 : 0.0) + 0.01 * (i % 5));
  return s;
}

void BM_PatternCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<cv::Mat> run = frames(n);
  cv::Mat mask = cv::Mat::zeros(kSide, kSide, CV_8UC1);
  cv::rectangle(mask, cv::Rect(40, 40, 144, 160), cv::Scalar(255), cv::FILLED);
  std::vector<std::int64_t> times;
  for (int i = 0; i < n; ++i) times.push_back(40 * (i + 1));
  for (auto _ : state) {
    std::vector<double> pattern = signal(n);
    benchmark::DoNotOptimize(PatternDetectionModule::checkVideoByFourier(
        run, mask, pattern, {0.33, 0.33, 0.33}, times));
  }
}
BENCHMARK(BM_PatternCheck)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_DirectTransform(benchmark::State& state) {
  const std::vector<double> s = signal(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PatternDetectionModule::fourierTransform(s));
}
BENCHMARK(BM_DirectTransform)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_CvDftBaseline(benchmark::State& state) {
  const std::vector<double> s = signal(static_cast<int>(state.range(0)));
  const cv::Mat in(1, static_cast<int>(s.size()), CV_64F, const_cast<double*>(s.data()));
  cv::Mat out;
  for (auto _ : state) {
    cv::dft(in, out, cv::DFT_COMPLEX_OUTPUT);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvDftBaseline)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_MedianImage(benchmark::State& state) {
  const std::vector<cv::Mat> run = frames(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vud::modules::medianImage(run).data);
}
BENCHMARK(BM_MedianImage)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_MedianNthElementBaseline(benchmark::State& state) {
  const std::vector<cv::Mat> run = frames(static_cast<int>(state.range(0)));
  const std::size_t n = run.size();
  std::vector<unsigned char> values(n);
  for (auto _ : state) {
    cv::Mat median(kSide, kSide, CV_8UC3);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        for (int c = 0; c < 3; ++c) {
          for (std::size_t i = 0; i < n; ++i) values[i] = run[i].at<cv::Vec3b>(y, x)[c];
          std::nth_element(values.begin(), values.begin() + n / 2, values.end());
          median.at<cv::Vec3b>(y, x)[c] = values[n / 2];
        }
      }
    }
    benchmark::DoNotOptimize(median.data);
  }
}
BENCHMARK(BM_MedianNthElementBaseline)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace pattern_bench

BENCHMARK_MAIN();
