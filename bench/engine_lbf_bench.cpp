// The LBF model records: rectangle grouping against cv::groupRectangles on
// the same 1,000 detections, and reading 10,000 binary trees of depth 5
// through the field readers against one plain std::ifstream::read of the
// same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fitters/lbf_forest.h"
#include "fitters/lbf_utils.h"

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

}  // namespace engine_lbf_bench

BENCHMARK_MAIN();
