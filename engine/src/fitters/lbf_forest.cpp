#include "fitters/lbf_forest.h"

#include <iomanip>
#include <utility>

#include "cnn/binaryio.h"

namespace vud::lbftypes {

namespace {

using vud::utils::binaryio::loadFloatBin;
using vud::utils::binaryio::loadFloats;
using vud::utils::binaryio::loadIntBin;
using vud::utils::binaryio::saveFloatBin;
using vud::utils::binaryio::saveFloats;
using vud::utils::binaryio::saveIntBin;

constexpr int kTextDigits = 15;

size_t at(int index) { return static_cast<size_t>(index); }

// Copies tree `tree` of row `row` of the source into block `block` of row
// `to_row` of the destination.
void copyTree(const RandomForest& source, int row, int tree, RandomForest& dst, int to_row,
              int block) {
  const int nodes = source.num_nodes;
  const int leaves = source.num_leaves;
  for (int k = 0; k < nodes; ++k) {
    dst.features[at(to_row)][at(1 + block * nodes + k)] =
        source.features[at(row)][at(1 + tree * nodes + k)];
  }
  for (int j = 0; j < leaves; ++j) {
    dst.leaf_values[at(to_row)][at(block * leaves + j)] =
        source.leaf_values[at(row)][at(tree * leaves + j)];
  }
  dst.reject_thresholds[at(to_row)][at(block)] = source.reject_thresholds[at(row)][at(tree)];
}

}  // namespace

std::ifstream& MultiscaleFeature::load_from_txtfile(std::ifstream& in) {
  in >> dx1 >> dy1 >> dx2 >> dy2 >> landmark1 >> landmark2 >> tag >> threshold;
  return in;
}

std::ofstream& MultiscaleFeature::save_to_txtfile(std::ofstream& out) const {
  out << std::fixed << std::setprecision(kTextDigits) << dx1 << ' ' << dy1 << ' ' << dx2 << ' '
      << dy2 << ' ' << landmark1 << ' ' << landmark2 << ' ' << tag << ' ' << threshold;
  return out;
}

std::ifstream& operator>>(std::ifstream& in, MultiscaleFeature& feature) {
  float offsets[4];
  loadFloats(offsets, 4, in);
  feature.dx1 = offsets[0];
  feature.dy1 = offsets[1];
  feature.dx2 = offsets[2];
  feature.dy2 = offsets[3];
  feature.landmark1 = loadIntBin(in);
  feature.landmark2 = loadIntBin(in);
  feature.tag = loadIntBin(in);
  feature.threshold = loadFloatBin(in);
  return in;
}

std::ofstream& operator<<(std::ofstream& out, const MultiscaleFeature& feature) {
  const float offsets[4] = {feature.dx1, feature.dy1, feature.dx2, feature.dy2};
  saveFloats(offsets, 4, out);
  saveIntBin(feature.landmark1, out);
  saveIntBin(feature.landmark2, out);
  saveIntBin(feature.tag, out);
  saveFloatBin(feature.threshold, out);
  return out;
}

std::ifstream& RandomTree::load_from_txtfile(std::ifstream& in) {
  for (int k = 1; k <= node_count; ++k) nodes[at(k)].load_from_txtfile(in);
  for (int j = 0; j < leaf_count; ++j) in >> leaves[at(j)];
  in >> reject_threshold;
  return in;
}

std::ifstream& operator>>(std::ifstream& in, RandomTree& tree) {
  for (int k = 1; k <= tree.node_count; ++k) in >> tree.nodes[at(k)];
  loadFloats(tree.leaves.data(), tree.leaf_count, in);
  tree.reject_threshold = loadFloatBin(in);
  return in;
}

std::ofstream& operator<<(std::ofstream& out, const RandomTree& tree) {
  for (int k = 1; k <= tree.node_count; ++k) out << tree.nodes[at(k)];
  saveFloats(tree.leaves.data(), tree.leaf_count, out);
  saveFloatBin(tree.reject_threshold, out);
  return out;
}

void RandomForest::reshape(const RandomForest& source) {
  for (int t = 0; t < source.num_trees; ++t) {
    for (int r = 0; r < source.num_landmarks; ++r) copyTree(source, r, t, *this, t, r);
  }
  std::swap(num_landmarks, num_trees);
}

void RandomForest::reshape_randlmarks(const RandomForest& source) {
  const int rows = source.num_landmarks;
  const int trees = source.num_trees;
  for (int x = 0; x < trees; ++x) {
    for (int i = 0; i < rows; ++i) {
      const int b = x * rows + i;
      copyTree(source, b / trees, b % trees, *this, x, i);
    }
  }
  std::swap(num_landmarks, num_trees);
}

std::ofstream& operator<<(std::ofstream& out, const RandomForest& forest) {
  if (forest.num_landmarks < 1) return out;
  const int nodes = forest.num_nodes;
  const int leaves = forest.num_leaves;
  for (int r = 0; r < forest.num_landmarks; ++r) {
    for (int t = 0; t < forest.num_trees; ++t) {
      for (int k = 0; k < nodes; ++k) {
        forest.features[at(r)][at(1 + t * nodes + k)].save_to_txtfile(out) << '\n';
      }
    }
  }
  for (int r = 0; r < forest.num_landmarks; ++r) {
    for (int t = 0; t < forest.num_trees; ++t) {
      for (int j = 0; j < leaves; ++j) out << forest.leaf_values[at(r)][at(t * leaves + j)] << '\n';
      out << forest.reject_thresholds[at(r)][at(t)] << '\n';
    }
  }
  return out;
}

std::ifstream& operator>>(std::ifstream& in, RandomForest& forest) {
  if (forest.num_landmarks < 1) return in;
  const int nodes = forest.num_nodes;
  const int leaves = forest.num_leaves;
  for (int r = 0; r < forest.num_landmarks; ++r) {
    for (int t = 0; t < forest.num_trees; ++t) {
      for (int k = 0; k < nodes; ++k) {
        forest.features[at(r)][at(1 + t * nodes + k)].load_from_txtfile(in);
      }
    }
  }
  for (int r = 0; r < forest.num_landmarks; ++r) {
    for (int t = 0; t < forest.num_trees; ++t) {
      for (int j = 0; j < leaves; ++j) in >> forest.leaf_values[at(r)][at(t * leaves + j)];
      in >> forest.reject_thresholds[at(r)][at(t)];
    }
  }
  return in;
}

std::ofstream& operator>>(const RandomForest& forest, std::ofstream& out) {
  if (forest.num_trees < 1) return out;
  const int nodes = forest.num_nodes;
  const int leaves = forest.num_leaves;
  for (int x = 0; x < forest.num_trees; ++x) {
    for (int y = 0; y < forest.num_landmarks; ++y) {
      for (int k = 0; k < nodes; ++k) {
        forest.features[at(x)][at(1 + y * nodes + k)].save_to_txtfile(out) << '\n';
      }
      for (int j = 0; j < leaves; ++j) out << forest.leaf_values[at(x)][at(y * leaves + j)] << '\n';
      out << forest.reject_thresholds[at(x)][at(y)] << '\n';
    }
  }
  return out;
}

}  // namespace vud::lbftypes
