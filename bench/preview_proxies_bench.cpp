// The drawing functions of the box and region preview nodes on a 1080p
// frame, each against the bare OpenCV calls it cannot do without:
// - 50 tracked boxes with labels (box, tab, label text) against the same
//   50 cv::rectangle plus cv::putText calls;
// - 10 regions of 20 corners (translucent fills, outlines, centred labels,
//   arrows on half of them) against cv::fillPoly of the same polygons on a
//   copy blended back with cv::addWeighted.
// Both draw again and again on one image: the cost of one drawing pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "preview/bbox_preview_proxy_handler.h"
#include "preview/roi_preview_proxy_handler.h"
#include "vud/data/context.h"

namespace preview_proxies_bench {

using Context = vud::data::context::v2::Context;

constexpr int kBoxes = 50;
constexpr int kRegions = 10;
constexpr int kCorners = 20;
const cv::Size kFrame(1920, 1080);

cv::Mat frame() {
  cv::Mat made(kFrame, CV_8UC3);
  cv::randu(made, cv::Scalar::all(0), cv::Scalar::all(255));
  return made;
}

// Box i of a 10 x 5 grid, in fractions of the frame.
cv::Rect_<float> boxOf(int i) {
  return cv::Rect_<float>(0.02f + 0.095f * static_cast<float>(i % 10),
                          0.1f + 0.18f * static_cast<float>(i / 10), 0.06f, 0.12f);
}

Context boxObjects() {
  Context objects = Context({});
  for (int i = 0; i < kBoxes; ++i) {
    const cv::Rect_<float> b = boxOf(i);
    Context object{{"id", static_cast<long>(1000 + i)}, {"class", "body"}};
    object["bbox"] = Context({b.x, b.y, b.x + b.width, b.y + b.height});
    objects.push_back(std::move(object));
  }
  return objects;
}

bool drawn(const cv::Mat& before, const cv::Mat& after) {
  return cv::norm(before, after, cv::NORM_INF) > 0;
}

void BM_BoxDrawing(benchmark::State& state) {
  const cv::Mat original = frame();
  cv::Mat image = original.clone();
  const PreviewDrawingFunction draw = makeBboxDrawing(
      boxObjects(), CroppNormalizer(cv::Rect(cv::Point(), kFrame), cv::Rect(), false), {});
  for (auto _ : state) {
    draw(image, nullptr);
    benchmark::ClobberMemory();
  }
  if (!drawn(original, image)) state.SkipWithError("nothing drawn");
  state.SetItemsProcessed(state.iterations() * kBoxes);
}
BENCHMARK(BM_BoxDrawing)->Unit(benchmark::kMicrosecond);

void BM_BareRectangleAndText(benchmark::State& state) {
  const cv::Mat original = frame();
  cv::Mat image = original.clone();
  std::vector<cv::Rect> boxes;
  std::vector<std::string> labels;
  for (int i = 0; i < kBoxes; ++i) {
    const cv::Rect_<float> b = boxOf(i);
    boxes.emplace_back(static_cast<int>(b.x * 1920), static_cast<int>(b.y * 1080),
                       static_cast<int>(b.width * 1920), static_cast<int>(b.height * 1080));
    labels.push_back("body: " + std::to_string(1000 + i));
  }
  for (auto _ : state) {
    for (int i = 0; i < kBoxes; ++i) {
      cv::rectangle(image, boxes[i], cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
      cv::putText(image, labels[i], boxes[i].tl() - cv::Point(-1, 3), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                  cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }
    benchmark::ClobberMemory();
  }
  if (!drawn(original, image)) state.SkipWithError("nothing drawn");
  state.SetItemsProcessed(state.iterations() * kBoxes);
}
BENCHMARK(BM_BareRectangleAndText)->Unit(benchmark::kMicrosecond);

// Region i: a 20-corner star-like ring around a point of a 5 x 2 grid.
std::vector<cv::Point2f> cornersOf(int i) {
  const cv::Point2f centre(0.1f + 0.2f * static_cast<float>(i % 5),
                           0.25f + 0.5f * static_cast<float>(i / 5));
  std::vector<cv::Point2f> corners;
  for (int k = 0; k < kCorners; ++k) {
    const double angle = 2.0 * CV_PI * k / kCorners;
    const float radius = k % 2 == 0 ? 0.08f : 0.06f;
    corners.emplace_back(centre.x + radius * static_cast<float>(std::cos(angle)),
                         centre.y + radius * 1.6f * static_cast<float>(std::sin(angle)));
  }
  return corners;
}

std::shared_ptr<RegionsData> regionRecord() {
  Context regions = Context({});
  for (int i = 0; i < kRegions; ++i) {
    Context region{{"id", "region" + std::to_string(i)}, {"name", "Region " + std::to_string(i)}};
    region["points"] = Context({});
    for (const cv::Point2f& p : cornersOf(i))
      region["points"].push_back(Context{{"x", double(p.x)}, {"y", double(p.y)}});
    if (i % 2 == 1) region["trigger_settings"]["direction"] = Context{{"x", 1.0}, {"y", 0.5}};
    regions.push_back(std::move(region));
  }
  return std::make_shared<RegionsData>(regions);
}

PreviewFont font() {
  const char* const kFont = "/usr/share/fonts/truetype/freefont/FreeMono.ttf";
  if (!std::filesystem::exists(kFont)) return nullptr;
  PreviewFont loaded = cv::freetype::createFreeType2();
  loaded->loadFontData(kFont, 0);
  return loaded;
}

void BM_RegionDrawing(benchmark::State& state) {
  const cv::Mat original = frame();
  cv::Mat image = original.clone();
  // One object stands in region 0.
  Context objects = Context({});
  objects.push_back(Context{{"id", 7L}});
  objects[0]["presence"] = Context({});
  objects[0]["presence"].push_back(Context{});
  objects[0]["presence"][0]["object"]["id"] = std::string("region0");
  const PreviewDrawingFunction draw = makeRegionsDrawing(objects, regionRecord());
  // Argument 1: the stream's FreeType font; 0: none, Hershey labels.
  const PreviewFont stream = state.range(0) != 0 ? font() : nullptr;
  for (auto _ : state) {
    draw(image, stream);
    benchmark::ClobberMemory();
  }
  if (!drawn(original, image)) state.SkipWithError("nothing drawn");
  state.SetItemsProcessed(state.iterations() * kRegions);
  state.SetLabel(stream ? "FreeType labels" : "Hershey labels");
}
BENCHMARK(BM_RegionDrawing)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BareFillPolyAndBlend(benchmark::State& state) {
  const cv::Mat original = frame();
  cv::Mat image = original.clone();
  std::vector<std::vector<cv::Point>> polygons;
  for (int i = 0; i < kRegions; ++i) {
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& p : cornersOf(i))
      polygon.emplace_back(static_cast<int>(p.x * 1920), static_cast<int>(p.y * 1080));
    polygons.push_back(std::move(polygon));
  }
  cv::Mat fills;
  for (auto _ : state) {
    image.copyTo(fills);
    for (const auto& polygon : polygons)
      cv::fillPoly(fills, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(128, 128, 128),
                   cv::LINE_AA);
    cv::addWeighted(fills, 0.25, image, 0.75, 0.0, image);
    benchmark::ClobberMemory();
  }
  if (!drawn(original, image)) state.SkipWithError("nothing drawn");
  state.SetItemsProcessed(state.iterations() * kRegions);
}
BENCHMARK(BM_BareFillPolyAndBlend)->Unit(benchmark::kMicrosecond);

}  // namespace preview_proxies_bench

BENCHMARK_MAIN();
