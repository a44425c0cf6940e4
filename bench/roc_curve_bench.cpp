// The ROC curve's lookups against the obvious code:
//   - by distance, the curve's precomputed slopes and fused multiply-adds
//     against a bare interpolation over two arrays (thresholds and one
//     column) per value, the slope divided out on every call;
//   - by FAR, the curve's scan against the same scan written as a plain loop
//     over separate arrays, for 64 and 1,000 points.
// Each run checks before timing that both sides agree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "recognizer/roc_curve.h"

namespace {

using deze::facerec::util::ROCCurve;
using Point = ROCCurve::roc_point;

constexpr int kQueries = 1024;

// Thresholds 0 to 1; FAR from 1e-8 up to 1 on a log scale, TAR rising;
// the fit gives the score complements.
ROCCurve makeCurve(int points) {
  std::string text = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<fit_score>1</fit_score>\n<roc>";
  char value[160];
  for (int i = 0; i < points; ++i) {
    const double x = static_cast<double>(i) / (points - 1);
    std::snprintf(value, sizeof value, "%.9g %.9g %.9g 0 ", x, std::pow(10.0, 8 * x - 8),
                  std::sqrt(x));
    text += value;
  }
  text += "</roc>\n</opencv_storage>\n";
  const cv::FileStorage file(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  ROCCurve curve;
  curve.fit_score = true;
  curve.load(file["roc"]);
  return curve;
}

std::vector<float> uniform(float low, float high) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(kQueries);
  for (float& v : values) v = value(random);
  return values;
}

// Desired FARs from 1e-8 to 1, even in log10.
std::vector<float> logUniformFars() {
  std::vector<float> fars = uniform(-8, 0);
  for (float& far : fars) far = std::pow(10.f, far);
  return fars;
}

// The baseline tables: the curve's columns as plain arrays.
struct Columns {
  explicit Columns(const ROCCurve& curve) {
    for (const Point& p : curve.roc) {
      thresholds.push_back(p.threshold);
      far.push_back(p.far_v);
      tar.push_back(p.tar_v);
      usc.push_back(p.usc_v);
    }
  }
  std::vector<float> thresholds, far, tar, usc;
};

// Linear interpolation of `ys` over `xs` at x, the segment from the even
// spacing, the slope divided out here.
float interpolate(const std::vector<float>& xs, const std::vector<float>& ys, float x,
                  float inv_step) {
  if (x <= xs.front()) return ys.front();
  if (x >= xs.back()) return ys.back();
  size_t i = static_cast<size_t>((x - xs.front()) * inv_step);
  if (i + 1 >= xs.size()) i = xs.size() - 2;
  return ys[i] + (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) * (x - xs[i]);
}

// The scan by FAR without member pointers: the threshold only.
float plainByFar(const Columns& c, const ROCCurve& curve, float value) {
  if (value <= c.far.front()) return c.thresholds.front();
  if (value >= c.far.back()) return c.thresholds.back();
  for (size_t i = 0; i + 1 < c.far.size(); ++i) {
    if (c.far[i] <= value && value <= c.far[i + 1])
      return c.thresholds[i] + (value - c.far[i]) * curve.roc[i].d_threshold_d_far;
  }
  return NAN;
}

float curveByFar(const ROCCurve& curve, float value) {
  float threshold = 0, usc = 0, tar = 0;
  curve.get_by_Xar<&Point::far_v, &Point::d_threshold_d_far, &Point::usc_v,
                   &Point::d_usc_d_threshold, &Point::tar_v, &Point::d_tar_d_threshold>(
      value, threshold, usc, tar);
  return threshold;
}

bool agree(float a, float b) { return std::abs(a - b) <= 1e-5f * std::max(1.f, std::abs(b)); }

void BM_ByThreshold_Curve(benchmark::State& state) {
  const ROCCurve curve = makeCurve(static_cast<int>(state.range(0)));
  const Columns columns(curve);
  const auto distances = uniform(-0.05f, 1.05f);
  for (float d : distances) {
    float far = 0, tar = 0, usc = 0;
    curve.get_by_threshold(d, far, tar, usc);
    if (!agree(far, interpolate(columns.thresholds, columns.far, d, curve.inv_threshold_step)) ||
        !agree(usc, interpolate(columns.thresholds, columns.usc, d, curve.inv_threshold_step))) {
      state.SkipWithError("the curve and the baseline disagree");
      return;
    }
  }
  for (auto _ : state) {
    for (float d : distances) {
      float far, tar, usc;
      curve.get_by_threshold(d, far, tar, usc);
      benchmark::DoNotOptimize(far);
      benchmark::DoNotOptimize(tar);
      benchmark::DoNotOptimize(usc);
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_ByThreshold_Curve)->Arg(64)->Arg(1000);

void BM_ByThreshold_TwoArrayBaseline(benchmark::State& state) {
  const ROCCurve curve = makeCurve(static_cast<int>(state.range(0)));
  const Columns c(curve);
  const float inv_step = curve.inv_threshold_step;
  const auto distances = uniform(-0.05f, 1.05f);
  for (auto _ : state) {
    for (float d : distances) {
      benchmark::DoNotOptimize(interpolate(c.thresholds, c.far, d, inv_step));
      benchmark::DoNotOptimize(interpolate(c.thresholds, c.tar, d, inv_step));
      benchmark::DoNotOptimize(interpolate(c.thresholds, c.usc, d, inv_step));
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_ByThreshold_TwoArrayBaseline)->Arg(64)->Arg(1000);

void BM_ByFar_Curve(benchmark::State& state) {
  const ROCCurve curve = makeCurve(static_cast<int>(state.range(0)));
  const Columns columns(curve);
  const auto fars = logUniformFars();
  for (float far : fars) {
    if (!agree(curveByFar(curve, far), plainByFar(columns, curve, far))) {
      state.SkipWithError("the curve and the plain scan disagree");
      return;
    }
  }
  for (auto _ : state) {
    for (float far : fars) benchmark::DoNotOptimize(curveByFar(curve, far));
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_ByFar_Curve)->Arg(64)->Arg(1000);

void BM_ByFar_PlainLoop(benchmark::State& state) {
  const ROCCurve curve = makeCurve(static_cast<int>(state.range(0)));
  const Columns columns(curve);
  const auto fars = logUniformFars();
  for (auto _ : state) {
    for (float far : fars) benchmark::DoNotOptimize(plainByFar(columns, curve, far));
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_ByFar_PlainLoop)->Arg(64)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
