// Object crops of at least 16 x 16 from a 1080p frame, as the tracking block
// and the process handlers cut them: 50 rectangles per frame, half of them
// inside the frame (some large enough, some enlarged), half small ones at the
// edges whose enlarged cut needs padding. Against a plain clone of the same
// rectangles clipped to the frame, the least any crop must do.
//
// "Reused" keeps the 50 outputs between frames, so the padded ones fill
// their buffers in place; "Fresh" starts each frame with empty outputs.
#include "crop_helpers.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace crop_bench {

constexpr int kMinSide = 16;

cv::Mat frame1080p() {
  cv::Mat frame(1080, 1920, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  return frame;
}

std::vector<cv::Rect_<float>> objectRects() {
  std::vector<cv::Rect_<float>> rects;
  for (int i = 0; i < 25; ++i) {  // inside: 6 to 54 pixels wide, the first five enlarged
    const float side = 6.0f + 2.0f * static_cast<float>(i);
    rects.emplace_back(100.0f + 70.0f * static_cast<float>(i) + 0.3f,
                       200.0f + 25.0f * static_cast<float>(i) + 0.6f, side, side * 1.25f);
  }
  for (int i = 0; i < 25; ++i) {  // at an edge: 4 to 10 pixels, cut reaches past it
    const float side = 4.0f + static_cast<float>(i % 4) * 2.0f;
    const float along = 40.0f + 70.0f * static_cast<float>(i);
    switch (i % 4) {
      case 0: rects.emplace_back(-1.5f, std::fmod(along, 1000.0f), side, side); break;
      case 1: rects.emplace_back(1918.0f, std::fmod(along, 1000.0f), side, side); break;
      case 2: rects.emplace_back(along, -2.0f, side, side); break;
      default: rects.emplace_back(along, 1077.5f, side, side); break;
    }
  }
  return rects;
}

int64_t totalArea(const std::vector<cv::Mat>& outs) {
  int64_t area = 0;
  for (const auto& m : outs) {
    area += m.total();
  }
  return area;
}

void cropAll(benchmark::State& state, bool reuse) {
  const cv::Mat frame = frame1080p();
  const auto rects = objectRects();
  std::vector<cv::Mat> outs(rects.size());
  std::vector<cv::Rect> outRects(rects.size());
  int64_t refused = 0;
  for (auto _ : state) {
    if (!reuse) {
      outs.assign(rects.size(), cv::Mat());
    }
    for (size_t i = 0; i < rects.size(); ++i) {
      refused += !cropWithMinSizeKeepCenter(frame, rects[i], kMinSide, kMinSide, outs[i],
                                            outRects[i], cv::Scalar(), true);
    }
    benchmark::DoNotOptimize(outs.data());
  }
  int64_t padded = 0;
  for (const auto& r : outRects) {
    padded += !(cv::Rect(0, 0, frame.cols, frame.rows).contains(r.tl()) &&
                r.br().x <= frame.cols && r.br().y <= frame.rows);
  }
  if (refused != 0 || padded != 25 || totalArea(outs) < 50 * kMinSide * kMinSide) {
    state.SkipWithError("unexpected crops");
  }
  state.counters["padded"] = static_cast<double>(padded);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rects.size()));
}

void BM_CropMinSizeFresh(benchmark::State& state) { cropAll(state, false); }
void BM_CropMinSizeReused(benchmark::State& state) { cropAll(state, true); }

void BM_PlainCloneOfClippedRects(benchmark::State& state) {
  const cv::Mat frame = frame1080p();
  std::vector<cv::Rect> clipped;
  for (const auto& r : objectRects()) {
    const int left = static_cast<int>(std::floor(r.x));
    const int top = static_cast<int>(std::floor(r.y));
    const int right = static_cast<int>(std::ceil(r.x + r.width));
    const int bottom = static_cast<int>(std::ceil(r.y + r.height));
    clipped.push_back(cv::Rect(left, top, right - left, bottom - top) &
                      cv::Rect(0, 0, frame.cols, frame.rows));
  }
  std::vector<cv::Mat> outs(clipped.size());
  for (auto _ : state) {
    for (size_t i = 0; i < clipped.size(); ++i) {
      outs[i] = frame(clipped[i]).clone();
    }
    benchmark::DoNotOptimize(outs.data());
  }
  if (totalArea(outs) <= 0) {
    state.SkipWithError("nothing cloned");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(clipped.size()));
}

BENCHMARK(BM_CropMinSizeFresh);
BENCHMARK(BM_CropMinSizeReused);
BENCHMARK(BM_PlainCloneOfClippedRects);

}  // namespace crop_bench

BENCHMARK_MAIN();
