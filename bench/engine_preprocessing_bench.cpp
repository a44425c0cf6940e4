// The engine's landmark-aligned crop and texture descriptor against the
// bare OpenCV warps they are built on: the five-point fit's cost over one
// warp, and the pattern maps' and histograms' cost over the descriptor's 20
// warps.
#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "preprocessing/face_alignment.h"
#include "preprocessing/lbph_preprocessor.h"

namespace {

namespace cbf = vud::crop_by_fda;
using vud::preprocessors::PreprocessorLandmarkBased;
using vud::preprocessors::PreprocessorLBPH;

// A 1080p frame of smooth noise; its type from the argument (0 colour, 1 grey).
const cv::Mat& frame(bool grey) {
  // Both pictures are function-local statics, made on first use and then shared by the benchmarks
  // here. Each benchmark calls this before its timed loop, so building them is not measured.
  static const cv::Mat colour = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    // The fixed seed gives the same noise in each run; the upper bound is exclusive, so values are
    // 0 to 255.
    cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::blur(m, m, cv::Size(3, 3));
    return m;
  }();
  static const cv::Mat gray = [] {
    cv::Mat m;
    cv::cvtColor(colour, m, cv::COLOR_BGR2GRAY);
    return m;
  }();
  return grey ? gray : colour;
}

// A 21-point FDA face about 200 pixels wide in the frame's middle.
vud::fitter::VudKeyPoints face() {
  const float place[21][2] = {{-70, -60}, {-45, -70}, {-20, -60}, {20, -60}, {45, -70}, {70, -60},
                              {-60, -30}, {-40, -30}, {-20, -30}, {20, -30}, {40, -30}, {60, -30},
                              {-95, 40},  {-18, 30},  {0, 40},    {18, 30},  {95, 40},  {-35, 80},
                              {0, 85},    {35, 80},   {0, 140}};
  std::vector<cv::Point2f> points;
  // The offsets are taken from (960, 500) and turned by about 1.7 degrees, so the face is not
  // upright: (-70, -60) becomes x = 960 - 70 - 1.8 = 888.2 and y = 500 - 60 + 2.1 = 442.1.
  for (const auto& p : place)
    points.emplace_back(960 + p[0] + 0.03f * p[1], 500 + p[1] - 0.03f * p[0]);
  return vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 0.9f));
}

void BM_FaceAlignment_Insightface112(benchmark::State& state) {
  const cv::Mat& image = frame(false);
  const auto kp = face();
  cv::Mat crop, m;
  for (auto _ : state) {
    crop = vud::preprocessing_utils::face_alignment(image, kp, 112, cbf::FACE_CROP_INSIGHTFACE, m,
                                                    false, false);
    benchmark::DoNotOptimize(crop.data);
  }
  if (crop.size() != cv::Size(112, 112)) state.SkipWithError("wrong crop size");
}
BENCHMARK(BM_FaceAlignment_Insightface112);

// Baseline: the same warp by cv::warpAffine alone, matrix made once.
void BM_WarpAffine_Insightface112(benchmark::State& state) {
  const cv::Mat& image = frame(false);
  cv::Mat m, crop, expected;
  // One untimed call fills m for the loop below and gives the crop to compare with. m maps crop
  // pixels to frame pixels, hence WARP_INVERSE_MAP; without that flag OpenCV would invert m first.
  expected = vud::preprocessing_utils::face_alignment(image, face(), 112,
                                                      cbf::FACE_CROP_INSIGHTFACE, m, false, false);
  for (auto _ : state) {
    cv::warpAffine(image, crop, m, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(crop.data);
  }
  // The largest difference of any value must be 0, so the baseline counts only if it makes the
  // very same crop.
  if (cv::norm(crop, expected, cv::NORM_INF) != 0) state.SkipWithError("not the aligned crop");
}
BENCHMARK(BM_WarpAffine_Insightface112);

void BM_LbphDescriptor(benchmark::State& state) {
  const auto image = imaget::ImageT::makeFromMat(frame(state.range(0) == 1), false, true);
  const auto kp = face();
  const PreprocessorLBPH lbph(true, true);
  cv::Mat descriptor;
  for (auto _ : state) {
    descriptor = lbph.preprocess(image, kp);
    benchmark::DoNotOptimize(descriptor.data);
  }
  if (descriptor.cols != 59 * 18 * 5 * 16) state.SkipWithError("wrong descriptor length");
}
BENCHMARK(BM_LbphDescriptor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Baseline: the descriptor's 20 warps (4 areas × 5 levels, each just large
// enough for its cells) by cv::warpAffine alone.
void BM_LbphWarpsOnly(benchmark::State& state) {
  const cv::Mat& image = frame(state.range(0) == 1);
  const auto kp = face();
  struct Warp {
    cv::Matx<float, 2, 3> m;
    cv::Size size;
  };
  std::vector<Warp> warps;
  for (int area = 0; area < 4; ++area) {
    float scale = 1.0f;
    // The scale restarts at 1 for each area and then takes 0.8, 0.64, 0.512 and 0.4096.
    for (int level = 0; level < 5; ++level, scale *= 0.8f) {
      cv::Matx<float, 2, 3> m = PreprocessorLandmarkBased::getSrc2DstTransform(kp, area, scale);
      // Starting at zero keeps the origin inside the box: left and top are never positive, right
      // and bottom never negative.
      int left = 0, top = 0, right = 0, bottom = 0;
      for (const auto& s : PreprocessorLandmarkBased::getBasePointsOnSrc(kp, area)) {
        // Adding 0.5 and taking the floor rounds to the nearest integer below zero as well: -2.7
        // gives floor(-2.2) = -3, where the cast alone would cut -2.2 to -2.
        const int px = static_cast<int>(std::floor(m(0, 0) * s.x + m(0, 1) * s.y + m(0, 2) + 0.5f));
        const int py = static_cast<int>(std::floor(m(1, 0) * s.x + m(1, 1) * s.y + m(1, 2) + 0.5f));
        // Each point needs the pixels from 21 before it to 20 after it, 42 a side.
        left = std::min(left, px - 21);
        top = std::min(top, py - 21);
        right = std::max(right, px + 20);
        bottom = std::max(bottom, py + 20);
      }
      // Shifts the box's corner to (0, 0): with left = -9, a point at 12 lands at 21 and its first
      // needed pixel at 0.
      m(0, 2) -= static_cast<float>(left);
      m(1, 2) -= static_cast<float>(top);
      // Both edges are inclusive, so a side is right - left + 1, rounded up to even: -9 to 120
      // gives 130, and 0 to 120 gives 121, so 122.
      warps.push_back({m, cv::Size((right - left + 2) & ~1, (bottom - top + 2) & ~1)});
    }
  }
  std::vector<cv::Mat> out(warps.size());
  for (auto _ : state) {
    for (size_t i = 0; i < warps.size(); ++i) {
      // These matrices map frame to output, so the inverse flag is left out. The Mats in out keep
      // their buffers, so later passes do not allocate them again.
      cv::warpAffine(image, out[i], warps[i].m, warps[i].size, cv::INTER_LINEAR,
                     cv::BORDER_CONSTANT, cv::Scalar(0));
    }
    benchmark::DoNotOptimize(out.back().data);
  }
  if (out.size() != 20 || out.back().empty()) state.SkipWithError("warps missing");
}
BENCHMARK(BM_LbphWarpsOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
