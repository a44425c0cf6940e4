// The region detector's operations against OpenCV doing the same work: a
// 7 × 7 pooled crop of a 64 × 64 × 256 level against cv::resize of the same
// region, suppression of 1,000 boxes against cv::dnn::NMSBoxes, and the
// normaliser with the molding stage on a 1280 × 720 picture against plain
// cvtColor, meanStdDev, resize, copyMakeBorder and convertTo.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "mask_rcnn/mean_std_normalizer.h"
#include "mask_rcnn/molding_modifier.h"
#include "mask_rcnn/ops.h"

namespace {

using Box = cv::Rect_<float>;

// Ends the whole program instead of skipping one bench, and unlike assert it still works in a
// build with NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark result wrong: %s\n", what);
    std::abort();
  }
}

// ---- Crop of one region.

constexpr int kSide = 64, kChannels = 256, kPooled = 7;
// Left, top, width and height as fractions of the map's side, not in cells.
const Box kRegion(0.2f, 0.3f, 0.4f, 0.35f);

// The fixed seed gives both crop benches the same 1,048,576 values.
std::vector<float> level() {
  std::vector<float> values(size_t{kSide} * kSide * kChannels);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : values) v = value(random);
  return values;
}

void BM_CropAndResize(benchmark::State& state) {
  const std::vector<float> map = level();
  std::vector<float> pooled(size_t{kPooled} * kPooled * kChannels);
  for (auto _ : state) {
    vud::processing::ops::cropAndResize(kRegion, map.data(), kSide, kSide, kChannels, pooled.data(),
                                        kPooled, kPooled, 0.0f);
    benchmark::DoNotOptimize(pooled.data());
    // Makes the compiler treat the pooled values as read, so the writes of each pass cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  // Bilinear samples of values in [-1, 1] stay there.
  bool inside = true, varied = false;
  // NaN fails the range test. The buffer starts as zeros, so a crop that wrote nothing passes the
  // range test but is caught by `varied`.
  for (float v : pooled) {
    inside = inside && v >= -1.0f && v <= 1.0f;
    varied = varied || v != pooled[0];
  }
  check(inside && varied, "pooled values");
}
BENCHMARK(BM_CropAndResize);

void BM_CropAndResize_CvResize(benchmark::State& state) {
  std::vector<float> map = level();
  const cv::Mat matrix(kSide, kSide, CV_32FC(kChannels), map.data());
  // The fractions scaled to the last index, 63: x = 12.6 -> 13, y = 18.9 -> 19, width 25.2 -> 25
  // and height 22.05 -> 22. The + 1 counts both end cells, which gives 26 x 23 cells, inside the
  // 64 x 64 map.
  const cv::Rect pixels(cvRound(kRegion.x * (kSide - 1)), cvRound(kRegion.y * (kSide - 1)),
                        cvRound(kRegion.width * (kSide - 1)) + 1,
                        cvRound(kRegion.height * (kSide - 1)) + 1);
  cv::Mat pooled;
  for (auto _ : state) {
    cv::resize(matrix(pixels), pooled, cv::Size(kPooled, kPooled), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(pooled.data);
  }
  // Only the shape and the absence of NaN and infinity are tested; the values are not compared
  // with those of cropAndResize. The reshape to one channel lays the 256 channels out as columns.
  check(pooled.rows == kPooled && pooled.cols == kPooled && pooled.channels() == kChannels &&
            cv::checkRange(pooled.reshape(1)),
        "resized region");
}
BENCHMARK(BM_CropAndResize_CvResize);

// ---- Suppression of 1,000 boxes.

struct Boxes {
  std::vector<Box> boxes;
  std::vector<float> scores;
  // Corners below 0.9 and sides below 0.1 keep the boxes inside the unit square. The fixed seed
  // gives both suppression benches the same input.
  Boxes() {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> corner(0.0f, 0.9f), side(0.02f, 0.1f), score(0, 1);
    for (int i = 0; i < 1000; ++i) {
      boxes.emplace_back(corner(random), corner(random), side(random), side(random));
      scores.push_back(score(random));
    }
  }
};

constexpr float kOverlap = 0.5f, kMinScore = 0.05f;

void BM_Nms(benchmark::State& state) {
  const Boxes in;
  std::vector<size_t> kept;
  for (auto _ : state) {
    kept = vud::processing::ops::NMS(in.boxes, in.scores, in.boxes.size(), kOverlap, kMinScore);
    benchmark::DoNotOptimize(kept.data());
  }
  // Bounds on both sides: some boxes have to go, by score or by overlap, but far from all of them.
  check(kept.size() > 100 && kept.size() < 1000, "kept boxes");
  state.counters["kept"] = double(kept.size());
}
BENCHMARK(BM_Nms);

void BM_Nms_OpenCvNmsBoxes(benchmark::State& state) {
  const Boxes in;
  // NMSBoxes has no overload for float rectangles. Integer ones would cut these fractions to 0, so
  // the boxes are widened to double, outside the timed loop.
  std::vector<cv::Rect2d> boxes(in.boxes.begin(), in.boxes.end());
  std::vector<int> kept;
  for (auto _ : state) {
    // The score threshold comes before the overlap here, the reverse of NMS above. Both are
    // floats, so a swap would compile.
    cv::dnn::NMSBoxes(boxes, in.scores, kMinScore, kOverlap, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  const auto ours =
      vud::processing::ops::NMS(in.boxes, in.scores, in.boxes.size(), kOverlap, kMinScore);
  // Compares the number of boxes kept, not which ones.
  check(kept.size() == ours.size(), "the same boxes kept as by NMS");
  state.counters["kept"] = double(kept.size());
}
BENCHMARK(BM_Nms_OpenCvNmsBoxes);

// ---- The two input stages.

const cv::Size kTarget(640, 640);

cv::Mat picture() {
  cv::Mat image(720, 1280, CV_8UC3);
  cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::blur(image, image, cv::Size(5, 5));
  return image;
}

// Both stages are built anew at each call, so their construction is part of the time. They pass
// data through the tree: the picture goes in as "image" and the finished input is read from
// "image@in". The normaliser has to run before the molding.
cv::Mat stages(const cv::Mat& image) {
  vud::processing::MeanStdNormalizer normalizer(true);
  vud::processing::MoldingModifier molding(kTarget, vud::processing::Fit, 128.0f, 33.0f);
  vud::processing::StageTree tree;
  tree.put("image", image);
  normalizer(tree);
  molding(tree);
  return tree.get<cv::Mat>("image@in");
}

// Grey, standardised, resized and padded with 0, then three channels.
cv::Mat plain(const cv::Mat& image) {
  cv::Mat grey, real, resized, padded, out;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, deviation;
  cv::meanStdDev(grey, mean, deviation);
  // Computes (v - mean) / deviation as one scale and one shift. With mean 120 and deviation 20, a
  // grey of 140 becomes 1. The deviation must not be 0, which the noise of picture() ensures.
  grey.convertTo(real, CV_32F, 1.0 / deviation[0], -mean[0] / deviation[0]);
  // The sizes are fixed for a 1280 x 720 picture: a factor of 0.5 gives 640 x 360, and the 280
  // missing rows are split into 140 above and 140 below.
  cv::resize(real, resized, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
  // After standardising, 0 is the mean grey, so the border has the picture's average brightness.
  cv::copyMakeBorder(resized, padded, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::cvtColor(padded, out, cv::COLOR_GRAY2BGR);
  return out;
}

void BM_NormaliseAndMold(benchmark::State& state) {
  const cv::Mat image = picture();
  cv::Mat input;
  for (auto _ : state) {
    input = stages(image);
    benchmark::DoNotOptimize(input.data);
  }
  // The largest single difference over all pixels and channels. norm throws when size or type
  // differ, so those are tested as well.
  check(cv::norm(input, plain(image), cv::NORM_INF) < 1e-3, "the same input as plainly made");
}
BENCHMARK(BM_NormaliseAndMold)->Unit(benchmark::kMillisecond);

void BM_NormaliseAndMold_PlainOpenCv(benchmark::State& state) {
  const cv::Mat image = picture();
  cv::Mat input;
  for (auto _ : state) {
    input = plain(image);
    benchmark::DoNotOptimize(input.data);
  }
  check(input.type() == CV_32FC3 && input.size() == kTarget, "plain input");
}
BENCHMARK(BM_NormaliseAndMold_PlainOpenCv)->Unit(benchmark::kMillisecond);

}  // namespace

// OpenCV on the calling thread, as the agent runs it.
int main(int argc, char** argv) {
  // Set before any benchmark runs, so that both sides of each comparison work on one OpenCV
  // thread.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the run with code 1 instead of being ignored.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
