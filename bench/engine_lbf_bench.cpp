// The LBF model records: rectangle grouping against cv::groupRectangles on
// the same 1,000 detections, and reading 10,000 binary trees of depth 5
// through the field readers against one plain std::ifstream::read of the
// same bytes. The LBF fitter: one fit per face with the generated
// 68-landmark model (10 trees of depth 5 per landmark, 6 stages) on a
// 640 × 480 picture, against a bare loop that makes the same two-pixel
// reads, table lookups and regression sums on the same picture.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fitters/lbf_fitter.h"
#include "fitters/lbf_forest.h"
#include "fitters/lbf_utils.h"
#include "image/image_t.h"

namespace engine_lbf_bench {

using vud::lbftypes::RandomTree;

constexpr double kEps = 0.2;
constexpr int kGroupThreshold = 2;

// 1,000 detections: 100 faces of 10 jittered hits each, in shuffled order.
std::vector<cv::Rect> detections() {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> jitter(-3, 3), side(40, 120);
  std::vector<cv::Rect> rects;
  for (int face = 0; face < 100; ++face) {
    const int w = side(random);
    const cv::Point at(200 * (face % 10), 200 * (face / 10));
    for (int hit = 0; hit < 10; ++hit) {
      rects.emplace_back(at.x + jitter(random), at.y + jitter(random), w + jitter(random),
                         w + jitter(random));
    }
  }
  std::shuffle(rects.begin(), rects.end(), random);
  return rects;
}

void BM_GroupRects(benchmark::State& state) {
  const std::vector<cv::Rect> input = detections();
  std::vector<cv::Rect> rects;
  std::vector<int> weights;
  for (auto _ : state) {
    rects = input;
    weights.assign(rects.size(), 0);
    vud::lbfutils::groupRects(rects, kGroupThreshold, kEps, &weights, nullptr, nullptr);
    benchmark::DoNotOptimize(rects.data());
  }
  if (rects.size() != 100) state.SkipWithError("not 100 faces");
}
BENCHMARK(BM_GroupRects)->Unit(benchmark::kMicrosecond);

void BM_GroupRectanglesOpenCV(benchmark::State& state) {
  const std::vector<cv::Rect> input = detections();
  std::vector<cv::Rect> rects;
  std::vector<int> weights;
  for (auto _ : state) {
    rects = input;
    // OpenCV keeps classes above its threshold where groupRects keeps those
    // at it: one less gives the same faces.
    cv::groupRectangles(rects, weights, kGroupThreshold - 1, kEps);
    benchmark::DoNotOptimize(rects.data());
  }
  if (rects.size() != 100) state.SkipWithError("not 100 faces");
}
BENCHMARK(BM_GroupRectanglesOpenCV)->Unit(benchmark::kMicrosecond);

constexpr int kTrees = 10000;
constexpr int kDepth = 5;

RandomTree sizedTree() {
  RandomTree tree;
  tree.depth = kDepth;
  tree.node_count = (1 << kDepth) - 1;
  tree.leaf_count = 1 << (kDepth - 1);
  tree.nodes.resize(static_cast<size_t>(tree.node_count + 1));
  tree.leaves.resize(static_cast<size_t>(tree.leaf_count));
  return tree;
}

// The trees' file, written once per run.
const std::string& treeFile() {
  static const std::string path = [] {
    const std::string where = (std::filesystem::temp_directory_path() /
                               ("engine_lbf_bench_trees_" + std::to_string(getpid()) + ".bin"))
                                  .string();
    std::ofstream out(where, std::ios::binary);
    RandomTree tree = sizedTree();
    for (int t = 0; t < kTrees; ++t) {
      for (int k = 1; k <= tree.node_count; ++k) {
        tree.nodes[static_cast<size_t>(k)] = {0.01f * k, -0.02f * k, 0.03f, 0.04f,
                                              k,         t % 68,     0.5f,  t};
      }
      for (int j = 0; j < tree.leaf_count; ++j) tree.leaves[static_cast<size_t>(j)] = 0.1f * j;
      tree.reject_threshold = static_cast<float>(t);
      out << tree;
    }
    if (!out) throw std::runtime_error("cannot write " + where);
    std::atexit([] { std::filesystem::remove(treeFile()); });
    return where;
  }();
  return path;
}

void BM_ReadTrees(benchmark::State& state) {
  std::ifstream in(treeFile(), std::ios::binary);
  std::vector<RandomTree> trees(kTrees, sizedTree());
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    for (RandomTree& tree : trees) in >> tree;
    benchmark::DoNotOptimize(trees.back().reject_threshold);
  }
  if (trees.back().reject_threshold != kTrees - 1 || trees.back().nodes[31].landmark1 != 31) {
    state.SkipWithError("wrong trees");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(treeFile())));
}
BENCHMARK(BM_ReadTrees)->Unit(benchmark::kMillisecond);

void BM_ReadTreeBytesPlain(benchmark::State& state) {
  std::ifstream in(treeFile(), std::ios::binary);
  const auto size = static_cast<std::streamsize>(std::filesystem::file_size(treeFile()));
  std::vector<char> bytes(static_cast<size_t>(size));
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    in.read(bytes.data(), size);
    benchmark::DoNotOptimize(bytes.data());
  }
  if (in.gcount() != size) state.SkipWithError("short read");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_ReadTreeBytesPlain)->Unit(benchmark::kMillisecond);

// The fitter per face.
constexpr int kStages = 6;
constexpr int kLandmarks = 68;
constexpr int kFitTrees = 10;
constexpr int kLevels = 4;

cv::Mat picture() {
  cv::Mat m(480, 640, CV_8UC1);
  cv::RNG(17).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

void BM_LbfFit(benchmark::State& state) {
  const vud::fitter::LbfFitter fitter(VUD_BENCH_LBF_MODELS "/lbf68_bench.model");
  const auto image = imaget::ImageT::makeFromMat(picture(), false, false);
  const cv::RotatedRect face({320, 240}, {180, 180}, 5);
  vud::fitter::IFitter::ShapePtr shape;
  for (auto _ : state) {
    shape = fitter.fit(image, 1, face);
    benchmark::DoNotOptimize(shape.get());
  }
  if (shape->getPoints().size() != kLandmarks) state.SkipWithError("not 68 points");
}
BENCHMARK(BM_LbfFit)->Unit(benchmark::kMicrosecond);

// The arithmetic of a fit without the model's bookkeeping: per stage,
// landmark, tree and level two pixel reads at precomputed positions and a
// table lookup; then per landmark the two regression sums over every tree's
// feature, in rows as large as the model's.
void BM_LbfBareLoop(benchmark::State& state) {
  const cv::Mat image = picture();
  std::mt19937 random(3);
  std::uniform_int_distribution<int> column(0, image.cols - 1), row(0, image.rows - 1);
  constexpr int kReads = kStages * kLandmarks * kFitTrees * kLevels;
  std::vector<cv::Point> first(kReads), second(kReads);
  for (int i = 0; i < kReads; ++i) {
    first[static_cast<size_t>(i)] = {column(random), row(random)};
    second[static_cast<size_t>(i)] = {column(random), row(random)};
  }
  static float table[256][256];
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 256; ++j) table[i][j] = i == j ? 0.0f : float(i - j) / float(i + j);
  }
  constexpr int kFeatures = kLandmarks * kFitTrees;
  // One row per stage and landmark, as large as the model's.
  const std::vector<std::vector<float>> weights(kStages * kLandmarks,
                                                std::vector<float>(2 * kFeatures * 16, 0.001f));
  std::vector<unsigned> binfeat(kFeatures);
  std::vector<cv::Point2f> shape(kLandmarks);
  for (auto _ : state) {
    int read = 0;
    for (int s = 0; s < kStages; ++s) {
      for (int k = 0; k < kFeatures; ++k) {
        int n = 1;
        for (int level = 0; level < kLevels; ++level, ++read) {
          const cv::Point a = first[static_cast<size_t>(read)];
          const cv::Point b = second[static_cast<size_t>(read)];
          const int p1 = image.ptr<uchar>(a.y)[a.x];
          const int p2 = image.ptr<uchar>(b.y)[b.x];
          n = table[p1][p2] >= 0 ? 2 * n + 1 : 2 * n;
        }
        binfeat[static_cast<size_t>(k)] = static_cast<unsigned>(2 * (k * 16 + n - 16));
      }
      for (int l = 0; l < kLandmarks; ++l) {
        const std::vector<float>& w = weights[static_cast<size_t>(s * kLandmarks + l)];
        float dx = 0, dy = 0;
        for (const unsigned f : binfeat) {
          dx += w[f];
          dy += w[f + 1];
        }
        shape[static_cast<size_t>(l)] += cv::Point2f(dx, dy);
      }
    }
    benchmark::DoNotOptimize(shape.data());
  }
  if (!(shape[0].x > 0)) state.SkipWithError("no sums");
}
BENCHMARK(BM_LbfBareLoop)->Unit(benchmark::kMicrosecond);

}  // namespace engine_lbf_bench

BENCHMARK_MAIN();
