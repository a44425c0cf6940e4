// The LBF split features, trees and forests: binary forms against the
// Python writer's bytes, the text forms and the two re-arrangements.
#include "fitters/lbf_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "engine_test_files.h"
#include "lbf_test_files.h"

namespace lbf_forest_test {

using vud::lbftypes::MultiscaleFeature;
using vud::lbftypes::RandomForest;
using vud::lbftypes::RandomTree;

// lbf_files.FEATURE.
const MultiscaleFeature kScriptFeature = {0.25f, -0.125f, 0.5f, -0.75f, 3, 41, 0.0625f, 7};

bool same(const MultiscaleFeature& a, const MultiscaleFeature& b) {
  return a.dx1 == b.dx1 && a.dy1 == b.dy1 && a.dx2 == b.dx2 && a.dy2 == b.dy2 &&
         a.landmark1 == b.landmark1 && a.landmark2 == b.landmark2 && a.threshold == b.threshold &&
         a.tag == b.tag;
}

// A feature whose every value tells its row, tree and node; some values are
// below 1e-3 and some above 1, in both signs.
MultiscaleFeature tagged(int r, int t, int k) {
  const float v = static_cast<float>(100 * r + 10 * t + k);
  return {v * 1e-5f, -v * 0.013f, v * 0.25f, -v, r, t, 1 + v * 1e-6f, k};
}

// rows × trees trees of the given depth, features and values tagged.
RandomForest forest(int rows, int trees, int depth) {
  RandomForest f;
  f.num_landmarks = rows;
  f.num_trees = trees;
  f.depth = depth;
  f.num_nodes = (1 << depth) - 1;
  f.num_leaves = 1 << (depth - 1);
  for (int r = 0; r < rows; ++r) {
    f.features.emplace_back(static_cast<size_t>(1 + trees * f.num_nodes));
    f.leaf_values.emplace_back();
    f.reject_thresholds.emplace_back();
    for (int t = 0; t < trees; ++t) {
      for (int k = 0; k < f.num_nodes; ++k) {
        f.features.back()[static_cast<size_t>(1 + t * f.num_nodes + k)] = tagged(r, t, k);
      }
      for (int j = 0; j < f.num_leaves; ++j)
        f.leaf_values.back().push_back(r - t * 0.5f + j * 1e-4f);
      f.reject_thresholds.back().push_back(-(r + 1) * 0.0625f * (t + 1));
    }
  }
  return f;
}

// Lists with room for `rows` rows of `blocks` trees, all values zero.
RandomForest room(const RandomForest& like, int rows, int blocks) {
  RandomForest f = like;
  f.features.assign(
      static_cast<size_t>(rows),
      std::vector<MultiscaleFeature>(static_cast<size_t>(1 + blocks * like.num_nodes)));
  f.leaf_values.assign(static_cast<size_t>(rows),
                       std::vector<float>(static_cast<size_t>(blocks * like.num_leaves)));
  f.reject_thresholds.assign(static_cast<size_t>(rows),
                             std::vector<float>(static_cast<size_t>(blocks)));
  return f;
}

// Tree `tree` of row `row` of a is block `block` of row `to_row` of b.
void expectTreeMoved(const RandomForest& a, int row, int tree, const RandomForest& b, int to_row,
                     int block) {
  const int n = a.num_nodes;
  const int l = a.num_leaves;
  for (int k = 0; k < n; ++k) {
    EXPECT_TRUE(same(b.features[to_row][1 + block * n + k], a.features[row][1 + tree * n + k]))
        << k;
  }
  for (int j = 0; j < l; ++j) {
    EXPECT_EQ(b.leaf_values[to_row][block * l + j], a.leaf_values[row][tree * l + j]) << j;
  }
  EXPECT_EQ(b.reject_thresholds[to_row][block], a.reject_thresholds[row][tree]);
}

class LbfForest : public engine_testing::TempDirTest {
 protected:
  std::string text(const std::string& name) const {
    std::ifstream in(path(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(LbfForest, FeatureTextFormLeavesTheStreamFixed) {
  MultiscaleFeature feature = kScriptFeature;
  {
    std::ofstream out(path("feature.txt"));
    feature.save_to_txtfile(out) << ' ' << 0.5f << ' ' << 3;
  }
  EXPECT_EQ(text("feature.txt"),
            "0.250000000000000 -0.125000000000000 0.500000000000000 -0.750000000000000 3 41 7 "
            "0.062500000000000 0.500000000000000 3");
  std::ifstream in(path("feature.txt"));
  MultiscaleFeature back;
  back.load_from_txtfile(in);
  EXPECT_TRUE(same(back, feature));
}

TEST_F(LbfForest, BinaryFeatureAndTreeMatchTheScriptBytes) {
  {
    std::ofstream out(path("feature.bin"), std::ios::binary);
    out << kScriptFeature;
  }
  // dx1, dy1, dx2, dy2, landmark1, landmark2, tag, threshold: 32 bytes.
  const engine_testing::Bytes script = readFile(engine_testing::lbfFixture("feature.bin"));
  EXPECT_EQ(script, engine_testing::ByteWriter()
                        .f32(0.25f)
                        .f32(-0.125f)
                        .f32(0.5f)
                        .f32(-0.75f)
                        .i32(3)
                        .i32(41)
                        .i32(7)
                        .f32(0.0625f)
                        .bytes);
  EXPECT_EQ(readFile(path("feature.bin")), script);

  // lbf_files.tree_3(): node k holds (0.01k, -0.01k, 0.02k, -0.02k, k,
  // 67 - k, 100 + k, 0.05k).
  RandomTree tree;
  tree.depth = 3;
  tree.node_count = 7;
  tree.leaf_count = 4;
  tree.nodes.resize(8);
  tree.nodes[0] = kScriptFeature;
  tree.leaves.resize(4);
  {
    std::ifstream in(engine_testing::lbfFixture("tree_depth3.bin"), std::ios::binary);
    in >> tree;
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "the whole tree is read";
  }
  EXPECT_TRUE(same(tree.nodes[0], kScriptFeature)) << "node 0 is not part of the tree";
  for (int k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    const MultiscaleFeature& n = tree.nodes[k];
    EXPECT_EQ(n.dx1, static_cast<float>(0.01 * k));
    EXPECT_EQ(n.dy2, static_cast<float>(-0.02 * k));
    EXPECT_EQ(n.landmark1, k);
    EXPECT_EQ(n.landmark2, 67 - k);
    EXPECT_EQ(n.tag, 100 + k);
    EXPECT_EQ(n.threshold, static_cast<float>(0.05 * k));
  }
  EXPECT_EQ(tree.leaves, (std::vector<float>{1.5f, -2.5f, 3.25f, -4.0f}));
  EXPECT_EQ(tree.reject_threshold, -0.75f);
  {
    std::ofstream out(path("tree.bin"), std::ios::binary);
    out << tree;
  }
  EXPECT_EQ(readFile(path("tree.bin")), readFile(engine_testing::lbfFixture("tree_depth3.bin")));
}

TEST_F(LbfForest, TreeTextForm) {
  std::ofstream(path("tree.txt")) << "0.1 0.2 0.3 0.4 1 2 3 0.5\n"
                                     "1 1 1 1 1 1 1 1\n1 1 1 1 1 1 1 1\n"
                                     "0.25 -0.5 0.75 -1\n-2\n";
  RandomTree tree;
  tree.node_count = 3;
  tree.leaf_count = 2;
  tree.nodes.resize(4);
  tree.leaves.resize(2);
  std::ifstream in(path("tree.txt"));
  tree.load_from_txtfile(in);
  EXPECT_TRUE(same(tree.nodes[1], {0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 0.5f, 3}));
  EXPECT_EQ(tree.leaves, (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(tree.reject_threshold, 0.75f);
}

TEST_F(LbfForest, TextFormRoundTrip) {
  const RandomForest written = forest(2, 3, 3);
  {
    std::ofstream out(path("forest.txt"));
    out << written;
  }
  // One line per node feature, then per tree its leaves and threshold.
  const std::string all = text("forest.txt");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * 3 * 7 + 2 * 3 * (4 + 1));
  RandomForest read = room(written, 2, 3);
  std::ifstream in(path("forest.txt"));
  in >> read;
  EXPECT_TRUE(in.good());
  for (int r = 0; r < 2; ++r) {
    for (int t = 0; t < 3; ++t) {
      SCOPED_TRACE(testing::Message() << "row " << r << " tree " << t);
      expectTreeMoved(written, r, t, read, r, t);
    }
  }
}

TEST_F(LbfForest, Reshapes) {
  const RandomForest source = forest(2, 3, 2);
  RandomForest transposed = room(source, 3, 2);
  transposed.reshape(source);
  EXPECT_EQ(transposed.num_landmarks, 3);
  EXPECT_EQ(transposed.num_trees, 2);
  expectTreeMoved(source, 0, 1, transposed, 1, 0);
  for (int r = 0; r < 2; ++r) {
    for (int t = 0; t < 3; ++t) expectTreeMoved(source, r, t, transposed, t, r);
  }

  RandomForest dealt = room(source, 3, 2);
  dealt.reshape_randlmarks(source);
  EXPECT_EQ(dealt.num_landmarks, 3);
  EXPECT_EQ(dealt.num_trees, 2);
  // Block 1 of row 1: running number 3, tree 0 of row 1.
  expectTreeMoved(source, 1, 0, dealt, 1, 1);
  expectTreeMoved(source, 0, 2, dealt, 1, 0);
}

TEST_F(LbfForest, GroupedWriterAndEmptyForests) {
  // The grouped writer walks lists shaped trees × landmarks: here the
  // transposed lists of reshape under the source's own counts. For each
  // tree x and landmark y it writes block y of row x, i.e. tree x of the
  // source's row y.
  const RandomForest source = forest(2, 3, 2);
  RandomForest grouped = room(source, 3, 2);
  grouped.reshape(source);
  std::swap(grouped.num_landmarks, grouped.num_trees);
  {
    std::ofstream out(path("grouped.txt"));
    grouped >> out;
  }
  std::ostringstream expected;
  expected << std::fixed << std::setprecision(15);
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 2; ++y) {
      for (int k = 0; k < 3; ++k) {
        const MultiscaleFeature& f = source.features[y][1 + x * 3 + k];
        expected << f.dx1 << ' ' << f.dy1 << ' ' << f.dx2 << ' ' << f.dy2 << ' ' << f.landmark1
                 << ' ' << f.landmark2 << ' ' << f.tag << ' ' << f.threshold << '\n';
      }
      for (int j = 0; j < 2; ++j) expected << source.leaf_values[y][x * 2 + j] << '\n';
      expected << source.reject_thresholds[y][x] << '\n';
    }
  }
  EXPECT_EQ(text("grouped.txt"), expected.str());

  RandomForest no_trees = source;
  no_trees.num_trees = 0;
  RandomForest no_landmarks = source;
  no_landmarks.num_landmarks = 0;
  {
    std::ofstream out(path("empty.txt"));
    no_trees >> out;
    out << no_landmarks;
  }
  EXPECT_EQ(text("empty.txt"), "");
  std::ifstream in(path("grouped.txt"));
  const RandomForest before = no_landmarks;
  in >> no_landmarks;
  EXPECT_EQ(static_cast<long>(in.tellg()), 0) << "nothing read";
  expectTreeMoved(before, 0, 0, no_landmarks, 0, 0);
}

}  // namespace lbf_forest_test
