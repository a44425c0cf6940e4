// The random-tree records of the LBF models: a split feature (two sample
// points placed from landmarks and a threshold), a tree of them (the unit of
// the random-forest face detector) and a forest of one stage of the LBF
// landmark fitter (one row of trees per landmark), with their binary and
// text stream forms.
//
// Trees are complete binary trees in heap order from entry 1 (entry 0
// unused): node k has the children 2k and 2k + 1, and the bottom level holds
// the leaves. Owners size every list before reading into it; no operation
// resizes or checks the sizes. Binary forms fail inside the field readers
// and writers (vud::utils::rassert::Error); text forms check nothing and
// leave a failed stream to the caller.
#pragma once

#include <fstream>
#include <vector>

#include <opencv2/core/matx.hpp>

namespace vud::lbftypes {

struct MultiscaleFeature {
  // Offsets of the two sample points from their landmarks, in unit-box
  // mean-shape units.
  float dx1 = 0;
  float dy1 = 0;
  float dx2 = 0;
  float dy2 = 0;
  int landmark1 = 0;
  int landmark2 = 0;
  float threshold = 0;
  // Carried through every form; nothing reads it.
  int tag = 0;

  // dx1 dy1 dx2 dy2 landmark1 landmark2 tag threshold, one blank apart, no
  // line end. The writer leaves the stream in fixed notation with 15 digits.
  std::ifstream& load_from_txtfile(std::ifstream& in);
  std::ofstream& save_to_txtfile(std::ofstream& out) const;
};

// Binary form: the floats dx1, dy1, dx2, dy2, the ints landmark1, landmark2,
// tag and the float threshold; 32 bytes.
std::ifstream& operator>>(std::ifstream& in, MultiscaleFeature& feature);
std::ofstream& operator<<(std::ofstream& out, const MultiscaleFeature& feature);

struct RandomTree {
  // Entries 1 to node_count.
  std::vector<MultiscaleFeature> nodes;
  // Node m of the bottom level has the value leaves[m - leaf_count].
  std::vector<float> leaves;
  float reject_threshold = 0;
  int depth = 0;
  // 2^depth - 1.
  int node_count = 0;
  // 2^(depth - 1).
  int leaf_count = 0;

  // The node features in text form, then the leaf values and the reject
  // threshold as white-space-separated numbers.
  std::ifstream& load_from_txtfile(std::ifstream& in);
};

// Binary form: the features of nodes 1 to node_count, leaf_count leaf
// floats, the reject threshold.
std::ifstream& operator>>(std::ifstream& in, RandomTree& tree);
std::ofstream& operator<<(std::ofstream& out, const RandomTree& tree);

// The trees of one stage: rows of num_trees trees, one row per landmark.
// Node k (0-based) of tree t of row r is entry 1 + t × num_nodes + k of the
// row's node lists; leaf j of tree t is leaf_values[r][t × num_leaves + j].
struct RandomForest {
  // The fitter's run-time split offsets (dx1, dy1, dx2, dy2) and thresholds.
  std::vector<std::vector<cv::Vec<float, 4>>> node_offsets;
  std::vector<std::vector<cv::Vec<int, 2>>> node_pairs;
  std::vector<std::vector<float>> node_thresholds;
  // The features of the stream forms.
  std::vector<std::vector<MultiscaleFeature>> features;
  std::vector<std::vector<float>> leaf_values;
  std::vector<std::vector<float>> reject_thresholds;
  int num_landmarks = 0;
  int num_trees = 0;
  int depth = 0;
  int num_nodes = 0;
  int num_leaves = 0;

  // Transposes rows and trees from `source` (usually a copy of this forest
  // whose lists hold room for the transposed shape), then swaps this
  // forest's num_landmarks and num_trees.
  void reshape(const RandomForest& source);
  // Deals the source's trees in reading order: block i of row x takes tree
  // b mod T of row b div T, b = x × R + i (R rows, T trees in the source);
  // then swaps num_landmarks and num_trees.
  void reshape_randlmarks(const RandomForest& source);
};

// Text form: every tree's node features, one per line, row by row and tree
// by tree; then per tree its leaf values and reject threshold, one per line.
// Nothing when num_landmarks is below 1.
std::ofstream& operator<<(std::ofstream& out, const RandomForest& forest);
std::ifstream& operator>>(std::ifstream& in, RandomForest& forest);
// The text form grouped per tree over lists shaped num_trees × num_landmarks
// (as reshape leaves them): for each x < num_trees and y < num_landmarks the
// features of block y of row x, its leaves and reject_thresholds[x][y].
// Nothing when num_trees is below 1.
std::ofstream& operator>>(const RandomForest& forest, std::ofstream& out);

}  // namespace vud::lbftypes
