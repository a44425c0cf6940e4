/*
 * Searches a grey image for faces by running a tree cascade on windows of growing size at one or
 * several rotations, then letting a network score the grouped survivors and place their points.
 * Loading reads the parameters, the trees and the network in that order, because the trees are
 * tied to the mean shape held in the parameters. In memory the sample points are absolute within
 * the window, while files hold offsets, so loading adds the landmark positions and saving takes
 * them off again. The classes at the end hold search settings and pass each search to a detector
 * obtained through a cache handle.
 */
#include "detector/lbf_detector.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "fitters/lbf_utils.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace detector {

namespace {

namespace bio = vud::utils::binaryio;

// DetectParams::base_angle is an index into this table, not an angle; detect refuses an index
// outside it.
constexpr int base_angles_size = 4;
// Quarter turns of the sampling pattern by base angle: none, one, three, two.
constexpr float kBaseAngles[base_angles_size] = {0.0f, 1.5707964f, 4.712389f, 3.1415927f};

// An empty tree of depth D: 2^D node records (entry 0 unused), 2^(D - 1) leaves.
lbftypes::RandomTree treeTemplate(int depth) {
  lbftypes::RandomTree tree;
  // Depth 3 gives node_count 7, leaf_count 4 and 8 node slots. In the cascade nodes 1 to 3 choose
  // a branch, and numbers 4 to 7 stand for leaves 0 to 3.
  tree.depth = depth;
  tree.node_count = (1 << depth) - 1;
  tree.leaf_count = 1 << (depth - 1);
  tree.nodes.resize(static_cast<size_t>(1) << depth);
  tree.leaves.assign(static_cast<size_t>(tree.leaf_count), 0.0f);
  return tree;
}

// Must run before treeTemplate and treeBytes, which shift by depth and depth - 1: a depth of 0
// would shift by a negative count.
void checkCounts(int num_trees, int depth) {
  // 2^D nodes per tree are allocated.
  RASSERT(depth >= 1 && depth <= 20, 0);
  // Zero trees pass here; load and save_detector refuse an empty forest themselves.
  RASSERT(num_trees >= 0, 0);
}

// Sample points are kept absolute in the window's unit box and stored as
// offsets from their landmarks; sign +1 attaches, -1 detaches.
void moveToLandmarks(lbftypes::RandomTree& tree, const lbfutils::Shape& unit, float sign) {
  // Landmark indexes are used unchecked, so checkLandmarks has to come first when trees are
  // loaded. With a landmark at x 0.3 and an offset of 0.05, attaching stores 0.35 and detaching
  // returns to 0.05, up to float rounding.
  for (int n = 1; n <= tree.node_count; ++n) {
    lbftypes::MultiscaleFeature& f = tree.nodes[static_cast<size_t>(n)];
    const cv::Point2f& p1 = unit[static_cast<size_t>(f.landmark1)];
    const cv::Point2f& p2 = unit[static_cast<size_t>(f.landmark2)];
    f.dx1 += sign * p1.x;
    f.dy1 += sign * p1.y;
    f.dx2 += sign * p2.x;
    f.dy2 += sign * p2.y;
  }
}

// Sample points are offsets from landmarks in the window's unit box: a few
// windows' reach is plenty, and far beyond it (or not finite) an offset
// overflows the pixel arithmetic of the search.
constexpr float kMaxNodeOffset = 4;

// Meant for trees still holding offsets, so it runs before moveToLandmarks; afterwards the values
// include the landmark position and the limit would mean something else.
void checkOffsets(const std::vector<lbftypes::RandomTree>& trees) {
  for (size_t t = 0; t < trees.size(); ++t) {
    const lbftypes::RandomTree& tree = trees[t];
    for (int n = 1; n <= tree.node_count; ++n) {
      const lbftypes::MultiscaleFeature& f = tree.nodes[static_cast<size_t>(n)];
      const std::pair<const char*, float> offsets[] = {
          {"dx1", f.dx1}, {"dy1", f.dy1}, {"dx2", f.dx2}, {"dy2", f.dy2}};
      for (const auto& [name, value] : offsets) {
        // Negated, so that NaN fails too.
        if (!(std::fabs(value) <= kMaxNodeOffset)) {
          lbfutils::refuseStoredValue(
              "tree " + std::to_string(t) + " node " + std::to_string(n) + " " + name, value,
              kMaxNodeOffset);
        }
      }
    }
  }
}

// With an empty mean shape the number of points is 0, so a forest with at least one tree is
// refused, since each tree has at least one node.
void checkLandmarks(const std::vector<lbftypes::RandomTree>& trees, size_t shape_points) {
  const int points = static_cast<int>(shape_points);
  for (const lbftypes::RandomTree& tree : trees) {
    for (int n = 1; n <= tree.node_count; ++n) {
      for (const int landmark : {tree.nodes[static_cast<size_t>(n)].landmark1,
                                 tree.nodes[static_cast<size_t>(n)].landmark2}) {
        RASSERT(landmark >= 0 && landmark < points, 0);
      }
    }
  }
}

// Loading and saving both derive the landmark positions here from params.meanshape. Changing that
// shape while trees are loaded would make save_detector subtract positions other than those that
// were added.
lbfutils::Shape unitShape(const lbftypes::Params& params) {
  if (params.meanshape.empty()) return {};
  return lbfutils::resetshape_to_unitbox(params.meanshape);
}

// Binary size of one stored tree of depth D.
int64_t treeBytes(int depth) {
  // For depth 3 this is 7 * 32 + 4 * 4 + 4 = 244 bytes.
  return ((int64_t{1} << depth) - 1) * 32 + (int64_t{1} << (depth - 1)) * 4 + 4;
}

// A search window in image pixels. The corner stays fractional so that it is rounded only once per
// sampled pixel, whereas the size is already whole.
struct Window {
  float x;
  float y;
  int width;
  int height;
};

// Runs the cascade; returns -1 when every tree passed, else the index of
// the rejecting tree with the running sum in `sum`.
int runCascade(const std::vector<lbftypes::RandomTree>& trees, const float* table,
               const unsigned char* gray, int rows, int cols, const Window& w, float sn, float cs,
               float& sum) {
  const float fw = static_cast<float>(w.width);
  const float fh = static_cast<float>(w.height);
  // Rotates a unit box point about the window centre, scales it to the window and clamps it to the
  // image, so samples outside repeat the border pixel. Positions count from 1 until the final
  // subtraction: unrotated, px 0.25 in a window 40 wide at x 10 gives 40 * 0.25 + 10 = 20, which
  // is column 19.
  auto pixel = [&](float px, float py) {
    const float u = px - 0.5f;
    const float v = py - 0.5f;
    int column = static_cast<int>(fw * (cs * u + sn * v + 0.5f) + w.x);
    int row = static_cast<int>(fh * (cs * v - sn * u + 0.5f) + w.y);
    column = std::min(std::max(column, 1), cols) - 1;
    row = std::min(std::max(row, 1), rows) - 1;
    // Assumes rows without padding, which detect ensures by cloning a non-continuous image.
    return gray[static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(column)];
  };
  float t = 0;
  for (size_t k = 0; k < trees.size(); ++k) {
    const lbftypes::RandomTree& tree = trees[k];
    // Nodes are numbered like a heap: the children of n are 2n and 2n + 1. At depth 3, a value
    // reaching the threshold at node 1 leads to 3, one below it there leads to 6, and 6 - 4
    // selects leaf 2.
    int node = 1;
    while (node < tree.leaf_count) {
      const lbftypes::MultiscaleFeature& f = tree.nodes[static_cast<size_t>(node)];
      const int a = pixel(f.dx1, f.dy1);
      const int b = pixel(f.dx2, f.dy2);
      node = 2 * node + (table[a * 256 + b] >= f.threshold ? 1 : 0);
    }
    t += tree.leaves[static_cast<size_t>(node - tree.leaf_count)];
    // The sum runs over all trees so far, not just this one, so tree order matters. A sum equal to
    // the threshold passes.
    if (t < tree.reject_threshold) {
      sum = t;
      return static_cast<int>(k);
    }
  }
  sum = t;
  return -1;
}

// A window on its way to the verifier. The angle is in radians and includes the base angle.
struct Candidate {
  cv::Rect rect;
  float angle;
};

}  // namespace

// Greedy selection: candidates are taken from the best score down, and each is compared only with
// faces already kept, so a dropped candidate cannot suppress another.
std::vector<size_t> selectFaces(const std::vector<FaceDetectionInfo>& faceDetectionInfo,
                                float threshold) {
  // The index stored beside the score settles ties, so the order does not depend on how std::sort
  // treats equal elements.
  std::vector<std::pair<float, size_t>> order;
  for (size_t i = 0; i < faceDetectionInfo.size(); ++i) {
    order.emplace_back(faceDetectionInfo[i].score, i);
  }
  std::sort(
      order.begin(), order.end(),
      [](const std::pair<float, size_t>& a, const std::pair<float, size_t>& b) { return a > b; });
  auto distance = [](const cv::Point2f& a, const cv::Point2f& b) {
    return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
  };
  std::vector<size_t> faces;
  for (const auto& entry : order) {
    const size_t i = entry.second;
    // Tested before the points are looked at, so a candidate that does not pass may have fewer
    // than two points.
    if (faceDetectionInfo[i].score <= threshold) continue;
    RASSERT(faceDetectionInfo[i].l_points.size() >= 2, 0);
    const std::vector<cv::Point2f>& pi = faceDetectionInfo[i].l_points;
    const double e = distance(pi[0], pi[1]);
    bool duplicate = false;
    for (const size_t f : faces) {
      const std::vector<cv::Point2f>& pf = faceDetectionInfo[f].l_points;
      const double e2 = distance(pf[0], pf[1]);
      // The larger of the two point distances decides. With eye distances 40 and 30 the limit is
      // 15: left points 10 apart and right points 16 apart leave both faces. If either eye
      // distance is 0 the limit is 0, and the strict comparison drops nothing.
      const double d = std::max(distance(pi[0], pf[0]), distance(pi[1], pf[1]));
      if (static_cast<float>(d) < static_cast<float>(0.5 * std::min(e, e2))) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) faces.push_back(i);
  }
  return faces;
}

// The casts truncate toward zero: a 50 by 50 window at (100, 100) becomes 72 by 72 at (88, 88),
// from 72.5 and 88.75. The result is not clipped, so near a border it can reach outside the image
// and have negative coordinates.
cv::Rect faceRect(const cv::Rect& candidate) {
  const float x = static_cast<float>(candidate.x);
  const float y = static_cast<float>(candidate.y);
  const float w = static_cast<float>(candidate.width);
  const float h = static_cast<float>(candidate.height);
  // Two units in the last place above the float nearest 0.225.
  const float margin = 0.22500002f;
  return {static_cast<int>(x - margin * w), static_cast<int>(y - margin * h),
          static_cast<int>(1.45f * w), static_cast<int>(1.45f * h)};
}

LBFDetector::PreparedAngles::PreparedAngles(float base_angle, float from, float to, float step)
    : base(base_angle) {
  // The extra half degree keeps the end angle in the list despite rounding in the additions. From
  // -60 to 60 by 20 yields seven angles, and from 0 to 0 yields one. The step must be positive or
  // the loop does not end.
  for (float f = from; f < to + 0.5f; f += step) {
    const float degrees_in_radians = static_cast<float>(f * CV_PI / 180);
    const float angle = static_cast<float>(static_cast<double>(degrees_in_radians) + base);
    angles.push_back(angle);
    // Sine and cosine are computed once per search here, since the cascade needs them for every
    // window.
    sin_values.push_back(std::sin(angle));
    cos_values.push_back(std::cos(angle));
  }
}

LBFDetector::LBFDetector() : diff_table(256 * 256, 0.0f) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Equal values keep the initial 0, which also avoids 0 / 0 for two black pixels. Otherwise a
      // 30 and b 10 store 20 / 40 = 0.5 at index 30 * 256 + 10 = 7690, and swapping them flips the
      // sign.
      if (a == b) continue;
      const float fa = static_cast<float>(a);
      const float fb = static_cast<float>(b);
      diff_table[static_cast<size_t>(a * 256 + b)] = (fa - fb) / (fa + fb);
    }
  }
}

void LBFDetector::load(const std::string& path) {
  std::ifstream input_detector(path, std::ios::binary);
  RASSERT_FILE(input_detector.is_open() && input_detector.good(), 0x8A5A6372, path, "");
  // Checked first, so that a file of another kind is refused before its bytes are taken for
  // parameters and counts.
  const int32_t start_label = bio::loadIntBin(input_detector);
  RASSERT(start_label == detector_start_label, 0);
  params.load(input_detector);
  // A copy, because the projection writes its result into params.meanshape and needs a separate
  // source.
  const lbfutils::Shape shape = params.meanshape;
  lbfutils::projectShape(shape, params.meanshape, params.facial_points_indexes);
  lbfutils::checkPlacedShape(params.meanshape, "meanshape");
  // Must follow the projection: the landmark indexes are checked against, and the sample points
  // attached to, the projected shape.
  load_detector(input_detector);
  RASSERT(rtrees.empty() == false, 0);
  verifier.load(input_detector);
  // Set last, so a load that throws on a fresh detector leaves it false.
  is_loaded = true;
}

// Requires params.meanshape to be in place already. Trees are read and checked in a local vector,
// so a failure leaves the current rtrees as they were.
void LBFDetector::load_detector(std::ifstream& in_rtree) {
  RASSERT(in_rtree.is_open() && in_rtree.good(), 0);
  const int num_trees = bio::loadIntBin(in_rtree);
  const int depth = bio::loadIntBin(in_rtree);
  checkCounts(num_trees, depth);
  // The trees must be in the stream before room is made for them.
  lbfutils::checkStreamCount(in_rtree, num_trees, treeBytes(depth));
  std::vector<lbftypes::RandomTree> trees(static_cast<size_t>(num_trees), treeTemplate(depth));
  const lbfutils::Shape unit = unitShape(params);
  for (lbftypes::RandomTree& tree : trees) in_rtree >> tree;
  // Both checks precede the move: the first needs plain offsets, and the second guards the indexes
  // the move uses.
  checkOffsets(trees);
  checkLandmarks(trees, unit.size());
  for (lbftypes::RandomTree& tree : trees) moveToLandmarks(tree, unit, 1.0f);
  rtrees = std::move(trees);
}

// Like the stream form, needs the mean shape first and replaces rtrees only after all checks have
// passed.
void LBFDetector::load_detector(const char* path) {
  std::ifstream in_rtree(path);
  RASSERT_FILE(in_rtree.is_open() && in_rtree.good(), 0x2CE82D8D, path, "");
  int num_trees = 0;
  int depth = 0;
  in_rtree >> num_trees >> depth;
  // Counts that did not parse must be refused before they are used as sizes.
  RASSERT(!in_rtree.fail(), 0);
  checkCounts(num_trees, depth);
  // Grown as trees are read, so that a count the file does not hold fails
  // on the first missing tree rather than allocating for it.
  std::vector<lbftypes::RandomTree> trees;
  for (int i = 0; i < num_trees; ++i) {
    trees.push_back(treeTemplate(depth));
    trees.back().load_from_txtfile(in_rtree);
    RASSERT(!in_rtree.fail(), 0);
  }
  const lbfutils::Shape unit = unitShape(params);
  checkOffsets(trees);
  checkLandmarks(trees, unit.size());
  for (lbftypes::RandomTree& tree : trees) moveToLandmarks(tree, unit, 1.0f);
  rtrees = std::move(trees);
}

void LBFDetector::save_detector(std::ofstream& out) const {
  RASSERT(out.is_open() && out.good(), 0);
  bio::saveIntBin(detector_start_label, out);
  params.save(out);
  RASSERT(!rtrees.empty(), 0);
  bio::saveIntBin(static_cast<int>(rtrees.size()), out);
  // One depth is written for the whole forest, so all trees must share that of the first; both
  // loaders build them that way.
  bio::saveIntBin(rtrees.front().depth, out);
  const lbfutils::Shape unit = unitShape(params);
  for (const lbftypes::RandomTree& tree : rtrees) {
    // A copy is detached, so the trees in memory stay absolute and the detector can go on
    // searching.
    lbftypes::RandomTree stored = tree;
    moveToLandmarks(stored, unit, -1.0f);
    out << stored;
  }
  verifier.save(out);
}

std::vector<FaceDetector::Object> LBFDetector::detect(const imaget::ImageT::Ptr& image,
                                                      DetectParams p,
                                                      const cv::Mat_<unsigned char>& mask) {
  return detect(image, p, mask, nullptr);
}

// Changes no member of the detector: the running state of a search lives in locals, and counters
// go to the caller's stats, which may be null and are added to, not reset.
std::vector<FaceDetector::Object> LBFDetector::detect(const imaget::ImageT::Ptr& image,
                                                      const DetectParams& p,
                                                      const cv::Mat_<unsigned char>& mask,
                                                      SearchStats* stats) const {
  RASSERT(image, 0);
  cv::Mat gray = image->getGray();
  // Packs the rows, because the cascade computes pixel positions from the column count alone.
  if (!gray.isContinuous()) gray = gray.clone();
  const int rows = gray.rows;
  const int cols = gray.cols;

  const bool with_mask = mask.data != nullptr && mask.total() != 0;
  cv::Mat_<int> integral;
  float ry = 0;
  float rx = 0;
  if (with_mask) {
    // The integral has one row and one column more than the mask, so the exclusive ends r1 and c1
    // may equal the mask's size.
    cv::integral(mask, integral, CV_32S);
    // The mask may differ in size from the image: one 320 wide over an image 640 wide gives rx
    // 0.5.
    ry = static_cast<float>(static_cast<double>(mask.rows) / rows);
    rx = static_cast<float>(static_cast<double>(mask.cols) / cols);
  }

  const int baseAngle = p.base_angle;
  RASSERT(int(baseAngle) >= 0 && int(baseAngle) < base_angles_size, 0);
  const PreparedAngles angles = p.with_angles ? PreparedAngles(kBaseAngles[baseAngle], -60, 60, 20)
                                              : PreparedAngles(kBaseAngles[baseAngle], 0, 0, 20);
  const size_t angle_count = angles.angles.size();
  // Hits are kept apart by angle, so that only windows found at the same rotation are grouped.
  std::vector<std::vector<cv::Rect>> accepted(angle_count);

  cv::Rect centre_box;
  // With one_face a window is derived from assumed eye positions, both coordinates scaled by the
  // width: an image 200 wide gives (75, 120) and (125, 120). Only the centre and size of the
  // rotated rectangle are used, not its angle.
  if (p.one_face) {
    const cv::Point2f left(static_cast<float>(0.375 * cols), static_cast<float>(0.6 * cols));
    const cv::Point2f right(static_cast<float>(0.625 * cols), static_cast<float>(0.6 * cols));
    const cv::RotatedRect r = lbfutils::getRotatedRectFromEyes(params, left, right, cols, rows);
    centre_box = cv::Rect(static_cast<int>(r.center.x - r.size.width / 2),
                          static_cast<int>(r.center.y - r.size.height / 2),
                          static_cast<int>(r.size.width), static_cast<int>(r.size.height));
  }

  int best_depth = 0;
  float best_sum = 0;
  // Needed because the initial depth 0 and sum 0 would otherwise beat a first window rejected by
  // tree 0 with a negative sum.
  bool best_recorded = false;
  Candidate best_rejected{};

  const int ww = p.original_size.width;
  const int wh = p.original_size.height;
  const unsigned char* pixels = gray.ptr<unsigned char>();
  const float* table = diff_table.data();
  // The window grows and the image stays as it is; x and y count steps of s pixels. At s = 2 a
  // side of 22 covers 44 pixels, and 640 columns give 320 - 22 + 1 = 299 positions.
  for (float s = 1.0f;; s *= p.scale_factor) {
    const int r_width = static_cast<int>(lrintf(s * static_cast<float>(ww)));
    const int r_height = static_cast<int>(lrintf(s * static_cast<float>(wh)));
    const int nx = static_cast<int>(lrintf(static_cast<float>(cols) / s)) - ww + 1;
    const int ny = static_cast<int>(lrintf(static_cast<float>(rows) / s)) - wh + 1;
    // Too large ends the search, as later windows only grow, while too small below merely moves
    // on. With the default side 22, factor 1.2 and minimum 48, side 46 is passed over and 55 is
    // the first one scanned.
    if (p.max_size.width < r_height || p.max_size.width < r_width || nx <= 0 || ny <= 0) break;
    // A scale factor of 1 or less would never end.
    if (p.min_size.width > r_height || p.min_size.width > r_width) {
      if (!(p.scale_factor > 1.0f)) break;
      continue;
    }
    if (stats) ++stats->scales;
    // A step of one position spans s pixels, so small scales take double steps and double skips to
    // cover similar distances in the image.
    const int base_step = s > 2 ? 1 : 2;
    const int skip1 = s > 2 ? 2 : 4;
    const int skip2 = s > 2 ? 4 : 8;
    const int skip3 = s > 2 ? 8 : 16;
    for (int y = 0; y < ny; y += base_step) {
      for (int x = 0; x < nx;) {
        if (with_mask) {
          const int c0 = static_cast<int>(std::floor(static_cast<float>(x) * s * rx));
          // Rounding may carry the far edge past the mask.
          const int c1 = std::min(
              static_cast<int>(std::floor(static_cast<float>(x + ww - 1) * s * rx)) + 1, mask.cols);
          const int r0 = static_cast<int>(std::floor(static_cast<float>(y) * s * ry));
          const int r1 = std::min(
              static_cast<int>(std::floor(static_cast<float>(y + wh - 1) * s * ry)) + 1, mask.rows);
          const int sum = integral(r1, c1) - integral(r0, c1) - integral(r1, c0) + integral(r0, c0);
          // The sum is of mask values, not of marked pixels. For a 22 by 22 window the limit is
          // 88: a single mask pixel of 255 is enough, but a mask of ones needs 88 of them.
          if (sum < 2 * (ww + wh)) {
            x += base_step;
            continue;
          }
        }
        const Window w{s * static_cast<float>(x), s * static_cast<float>(y), r_width, r_height};
        bool any_accepted = false;
        int deepest = 0;
        for (size_t j = 0; j < angle_count; ++j) {
          if (stats) ++stats->windows;
          float t = 0;
          const int k = runCascade(rtrees, table, pixels, rows, cols, w, angles.sin_values[j],
                                   angles.cos_values[j], t);
          const cv::Rect rect(static_cast<int>(w.x), static_cast<int>(w.y), r_width, r_height);
          if (k < 0) {
            accepted[j].push_back(rect);
            any_accepted = true;
            continue;
          }
          // The angle that got furthest decides the skip, so a promising rotation keeps the scan
          // dense even when the others fail at once.
          deepest = std::max(deepest, k);
          if (!best_recorded || k > best_depth || (k == best_depth && t > best_sum)) {
            best_recorded = true;
            best_depth = k;
            best_sum = t;
            best_rejected = {rect, angles.angles[j]};
          }
        }
        // Windows rejected early suggest that their neighbours hold nothing either. At scales up
        // to 2 a deepest rejection at tree 5 advances x by 18, at tree 15 by 10 and at tree 30 by
        // 6; a hit or a rejection from tree 60 on advances it by 2. Rows are not skipped.
        if (any_accepted || deepest >= 60) {
          x += base_step;
        } else if (deepest <= 9) {
          x += skip3 + base_step;
        } else if (deepest <= 19) {
          x += skip2 + base_step;
        } else {
          x += skip1 + base_step;
        }
      }
    }
    // A scale factor of 1 or less would never end.
    if (!(p.scale_factor > 1.0f)) break;
  }

  std::vector<Candidate> candidates;
  for (size_t j = 0; j < angle_count; ++j) {
    // Grouping replaces the contents of accepted[j], so the loop after it sees groups and not raw
    // hits.
    lbfutils::groupRects(accepted[j], p.min_neighbors, static_cast<double>(0.35f), nullptr, nullptr,
                         nullptr);
    for (const cv::Rect& r : accepted[j]) candidates.push_back({r, angles.angles[j]});
  }
  if (p.one_face) {
    // Two fallbacks for images where the cascade may accept nothing: the assumed central window
    // and the window that got furthest. They are added even when there are hits, and still have to
    // pass the verifier's threshold.
    candidates.push_back({centre_box, angles.base});
    if (best_recorded) candidates.push_back(best_rejected);
  }
  if (stats) stats->candidates += static_cast<int64_t>(candidates.size());

  // Shares its indexes with candidates, so an index returned by selectFaces is valid in both.
  std::vector<FaceDetectionInfo> infos(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    infos[i].score = verifier.run(gray, candidates[i].rect, infos[i].l_points, candidates[i].angle);
    infos[i].angle = candidates[i].angle;
  }
  std::vector<size_t> faces = selectFaces(infos, p.threshold);
  // Faces come best first, so this keeps the highest score.
  if (p.one_face && !faces.empty()) faces.resize(1);

  std::vector<Object> objects;
  for (const size_t i : faces) {
    const FaceDetectionInfo& info = infos[i];
    Object o;
    o.rect = faceRect(candidates[i].rect);
    o.eyes_flag = true;
    o.left_eye = info.l_points[0];
    o.right_eye = info.l_points[1];
    o.score_flag = true;
    o.score = info.score;
    o.direction_flag = true;
    // Points from the face toward its top in image coordinates, where y grows downward: angle 0
    // gives (0, -1), and a quarter turn gives about (-1, 0).
    o.direction = cv::Point2f(-std::sin(info.angle), -std::cos(info.angle));
    objects.push_back(o);
  }
  return objects;
}

// Judges a face whose eyes are already known: the eyes fix a rotated rectangle that goes straight
// to the verifier, without the cascade.
float LBFDetector::checkFaceResponse(const imaget::ImageT::Ptr& image, cv::Point2f left_eye,
                                     cv::Point2f right_eye) const {
  RASSERT(image, 0);
  const cv::RotatedRect r =
      lbfutils::getRotatedRectFromEyes(params, left_eye, right_eye, image->cols, image->rows);
  return verifier.check_face(image, r);
}

bool LBFDetector::checkFace(const imaget::ImageT::Ptr& image, cv::Point2f left_eye,
                            cv::Point2f right_eye, const DetectParams& p) const {
  // Strict, in line with selectFaces, which drops a score equal to the threshold.
  return checkFaceResponse(image, left_eye, right_eye) > p.threshold;
}

void setMinFaceSize(FaceDetector::DetectParams& params, double min_size) {
  const int side = static_cast<int>(min_size);
  params.min_size = cv::Size(side, side);
}

void setMaxFaceSize(FaceDetector::DetectParams& params, int max_size) {
  params.max_size = cv::Size(max_size, max_size);
}

}  // namespace detector

namespace lbf_detector_loader {

std::shared_ptr<detector::FaceDetector> load_lbf_detector(const std::string& path) {
  auto detector = std::make_shared<detector::LBFDetector>();
  detector->load(path);
  return detector;
}

// The pointer is borrowed: the caller must not delete it and should keep the handle while using
// it.
detector::FaceDetector* cachedDetector(const Handle* handle) {
  RASSERT_NOEXPR(handle != nullptr, 0x85D781B8);
  return &handle->get();
}

}  // namespace lbf_detector_loader

CascadeClassifierFaceDetectorsBased::~CascadeClassifierFaceDetectorsBased() = default;

bool CascadeClassifierFaceDetectorsBased::detect(const imaget::ImageT::Ptr& image,
                                                 std::vector<VudObject>& objects) {
  detector::FaceDetector* impl = getImpl();
  // The empty mask switches masking off, so the whole image is searched.
  const std::vector<detector::FaceDetector::Object> found =
      impl->detect(image, params, cv::Mat_<unsigned char>());
  // Also shortens a list left from an earlier call, so a search without faces ends with an empty
  // list.
  objects.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    objects[i].id = -1;
    objects[i].rect = found[i].rect;
    objects[i].eyes_flag = found[i].eyes_flag;
    objects[i].points[0] = found[i].left_eye;
    objects[i].points[1] = found[i].right_eye;
  }
  // Means that the search ran, not that it found something; callers tell the two apart by the size
  // of the list.
  return true;
}

void CascadeClassifierFaceDetectorsBased::setMinNeighbors(int min_neighbors) {
  params.min_neighbors = min_neighbors;
}

void CascadeClassifierFaceDetectorsBased::setMinFaceSize(double min_size) {
  detector::setMinFaceSize(params, min_size);
}

void CascadeClassifierFaceDetectorsBased::setMaxFaceSize(int max_size) {
  detector::setMaxFaceSize(params, max_size);
}

// Takes effect at the next search. A factor of 1 or less limits the search to the first scale, and
// with the default sizes nothing is scanned at all, since side 22 is below the minimum of 48.
void CascadeClassifierFaceDetectorsBased::setScaleFactor(double scale_factor) {
  params.scale_factor = static_cast<float>(scale_factor);
}

void CascadeClassifierFaceDetectorsBased::setDetectionThreshold(double threshold) {
  params.threshold = static_cast<float>(threshold);
}

CascadeClassifierFaceDetector4::CascadeClassifierFaceDetector4(const std::string& lbf_detector_file,
                                                               const DetectParams& detect_params)
    : handle(std::make_unique<lbf_detector_loader::Handle>(lbf_detector_file)) {
  RASSERT(!lbf_detector_file.empty(), 0);
  // Assigned in the body because params belongs to the base class and cannot appear in this
  // initialiser list.
  params = detect_params;
}

CascadeClassifierFaceDetector4::~CascadeClassifierFaceDetector4() = default;

detector::FaceDetector* CascadeClassifierFaceDetector4::getImpl() {
  return lbf_detector_loader::cachedDetector(handle.get());
}

}  // namespace vud
