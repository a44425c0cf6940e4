// The skeleton preview's drawing function: 20 skeletons of the 17 body
// points of the pose models, all confident (15 dots and 11 bones each), drawn
// on a 1080p frame; against the same cv::circle and cv::line calls in a plain
// loop over points computed beforehand. After the loops both images must be
// equal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "preview/skeletons_preview_proxy_handler.h"

namespace skeleton_preview_bench {

using Context = vud::data::context::v2::Context;

const cv::Size kFrame(1920, 1080);
constexpr int kSkeletons = 20;
const cv::Scalar kMagenta(255, 0, 255, 0);

// The body points as fractions (x, y) of a standing figure's box.
const std::vector<std::pair<const char*, cv::Point2d>> kBody = {
    {"nose", {0.5, 0.06}},          {"left_eye", {0.45, 0.04}},   {"right_eye", {0.55, 0.04}},
    {"left_ear", {0.4, 0.05}},      {"right_ear", {0.6, 0.05}},   {"left_shoulder", {0.3, 0.2}},
    {"right_shoulder", {0.7, 0.2}}, {"left_elbow", {0.2, 0.35}},  {"right_elbow", {0.8, 0.35}},
    {"left_wrist", {0.15, 0.5}},    {"right_wrist", {0.85, 0.5}}, {"left_hip", {0.4, 0.5}},
    {"right_hip", {0.6, 0.5}},      {"left_knee", {0.4, 0.7}},    {"right_knee", {0.6, 0.7}},
    {"left_ankle", {0.4, 0.9}},     {"right_ankle", {0.6, 0.9}}};

// Skeleton i's box: a 5 x 4 grid of 300 x 250 boxes.
cv::Point2d place(int i, const cv::Point2d& fraction) {
  const double x = 60 + (i % 5) * 360 + fraction.x * 300;
  const double y = 10 + (i / 5) * 265 + fraction.y * 250;
  return {x / kFrame.width, y / kFrame.height};
}

Context objects() {
  Context list({});
  for (int i = 0; i < kSkeletons; ++i) {
    Context object{{"id", static_cast<long>(i)}, {"class", "body"}};
    for (const auto& [name, fraction] : kBody) {
      const cv::Point2d at = place(i, fraction);
      object["keypoints"][name] = Context{{"proj", Context{at.x, at.y}}, {"confidence", 0.9}};
    }
    list.push_back(std::move(object));
  }
  return list;
}

// The pixels the drawing function computes: dots truncated from double,
// bone ends rounded from float.
struct Plain {
  std::vector<cv::Point> dots;
  std::vector<std::pair<cv::Point, cv::Point>> bones;
};

Plain plainFigures() {
  Plain plain;
  for (int i = 0; i < kSkeletons; ++i) {
    std::map<std::string, cv::Point> ends;
    for (const auto& [name, fraction] : kBody) {
      const cv::Point2d at = place(i, fraction);
      const float x = static_cast<float>(at.x);
      const float y = static_cast<float>(at.y);
      ends[name] = cv::Point(cvRound(static_cast<float>(kFrame.width) * x),
                             cvRound(static_cast<float>(kFrame.height) * y));
      if (std::string(name).find("_eye") == std::string::npos) {
        plain.dots.emplace_back(static_cast<int>(kFrame.width * static_cast<double>(x)),
                                static_cast<int>(kFrame.height * static_cast<double>(y)));
      }
    }
    for (const auto& [first, second] : skeletons_preview::jointsConnectionList()) {
      if (ends.count(first) != 0 && ends.count(second) != 0) {
        plain.bones.emplace_back(ends[first], ends[second]);
      }
    }
  }
  return plain;
}

cv::Mat& drawnByNode() {
  static cv::Mat image(kFrame, CV_8UC3, cv::Scalar::all(0));
  return image;
}
cv::Mat& drawnByLoop() {
  static cv::Mat image(kFrame, CV_8UC3, cv::Scalar::all(0));
  return image;
}

void BM_SkeletonsDrawing(benchmark::State& state) {
  const PreviewDrawingFunction draw = skeletons_preview::makeSkeletonsDrawing(
      objects(), 0.5, CroppNormalizer(cv::Rect(cv::Point(), kFrame), cv::Rect(), false));
  cv::Mat& image = drawnByNode();
  for (auto _ : state) {
    draw(image, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSkeletons);
}
BENCHMARK(BM_SkeletonsDrawing)->Unit(benchmark::kMicrosecond);

void BM_PlainCircleAndLineLoop(benchmark::State& state) {
  const Plain plain = plainFigures();
  cv::Mat& image = drawnByLoop();
  for (auto _ : state) {
    for (const auto& [a, b] : plain.bones) cv::line(image, a, b, kMagenta, 2, cv::LINE_8);
    for (const cv::Point& at : plain.dots) cv::circle(image, at, 4, kMagenta, cv::FILLED);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSkeletons);
  cv::Mat diff;
  cv::absdiff(drawnByNode(), image, diff);
  if (drawnByNode().empty() || cv::countNonZero(drawnByNode().reshape(1)) == 0 ||
      cv::countNonZero(diff.reshape(1)) != 0) {
    state.SkipWithError("the loop and the drawing function drew different images");
  }
}
BENCHMARK(BM_PlainCircleAndLineLoop)->Unit(benchmark::kMicrosecond);

}  // namespace skeleton_preview_bench

BENCHMARK_MAIN();
