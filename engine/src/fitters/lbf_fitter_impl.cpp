/*
 * Moves a mean face shape onto a face in stages, and estimates a head rotation from finished
 * points. In each stage walkTrees compares pixel pairs around the landmarks and picks one leaf per
 * tree; rowSum then adds the regression weights of those leaves to get a landmark's step. fit
 * measures offsets and steps in a frame that follows the shape's current turn, while estimateShape
 * uses the upright box and can take models turned beforehand by prepareAngles. Parameters, forests
 * and weights must be loaded before fitting, and model points before runPOSIT; fitting and pose
 * only read them.
 */
#include "fitters/lbf_fitter_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include <opencv2/core.hpp>

#include "cnn/binaryio.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {

using lbftypes::bbox_t;
using lbftypes::RandomForest;

namespace {

using vud::utils::binaryio::loadDoubles;
using vud::utils::binaryio::loadFloats;
using vud::utils::binaryio::loadIntBin;
using vud::utils::binaryio::saveDoubles;
using vud::utils::binaryio::saveFloats;
using vud::utils::binaryio::saveIntBin;

// These codes tell which file could not be opened: load_data uses the first two, initPOSIT the
// third.
constexpr uint32_t kForestFileCode = 0x5bd993d9;
constexpr uint32_t kWeightsFileCode = 0xf02e79ef;
constexpr uint32_t kModelPointsFileCode = 0x689e6456;

// Deeper trees shift past the width of int.
constexpr int kMaxDepth = 20;
constexpr int kModelPoints = 8;
// Bytes of one node in a stored forest: four double offsets and a float
// threshold.
constexpr int kNodeBytes = 4 * 8 + 4;
constexpr double kAngleEpsilon = 1e-6;
constexpr double kHalfPi = 1.5707963267948966;
// The pose's landmarks, 1-based in the 29-point layout.
constexpr int kPoseLandmarks[kModelPoints] = {12, 15, 18, 21, 7, 9, 11, 10};

size_t at(int index) { return static_cast<size_t>(index); }

// The product of counts read from a stream, for the screen: the first
// negative factor as it is, a product past int64 as its largest value.
int64_t elements(std::initializer_list<int64_t> factors) {
  for (const int64_t f : factors) {
    if (f < 0) return f;
  }
  int64_t product = 1;
  for (const int64_t f : factors) {
    // Dividing first finds the overflow before the multiplication can cause it; the test for zero
    // keeps the division defined.
    if (f != 0 && product > std::numeric_limits<int64_t>::max() / f) {
      return std::numeric_limits<int64_t>::max();
    }
    product *= f;
  }
  return product;
}

// A count as a factor of the screen: records of nothing still cost a
// record each, so that no count asks for them without bound.
int64_t nonZero(int count) { return count == 0 ? 1 : count; }

// Turns the shape by `angle` radians about `centre` (y down, so a positive
// angle turns counter-clockwise on screen).
void turn(lbfutils::Shape& shape, float angle, cv::Point2f centre) {
  const float s = std::sin(angle);
  const float k = std::cos(angle);
  for (cv::Point2f& p : shape) {
    const float x = p.x - centre.x;
    const float y = p.y - centre.y;
    p = cv::Point2f(k * x + s * y + centre.x, -s * x + k * y + centre.y);
  }
}

// A sample coordinate clamped in floating point before it becomes an int,
// so that no value is out of int's range; NaN goes to `low`.
int clamped(float v, float low, float high) {
  // The comparisons are ordered for NaN: v > high is false and keeps it, then v >= low is false
  // and replaces it with low. The cast drops the fraction, so callers add 0.5 first to round.
  v = v > high ? high : v;
  v = v >= low ? v : low;
  return static_cast<int>(v);
}

// The grey value of a pixel of an 8-bit view.
int greyAt(const cv::Mat& image, int x, int y, bool bgr, bool rgb) {
  const uchar* row = image.ptr<uchar>(y);
  if (bgr) {
    const uchar* p = row + 3 * x;
    // The weights add up to 127 and the sum is divided by 128, so white gives 32385 >> 7 = 253,
    // not 255. The result stays within the 256 entries of each side of the pixel table.
    return ((14 * p[0] + 75 * p[1] + 38 * p[2]) >> 7) & 0xff;
  }
  if (rgb) {
    const uchar* p = row + 3 * x;
    return ((38 * p[0] + 75 * p[1] + 14 * p[2]) >> 7) & 0xff;
  }
  return row[x];
}

// The linear part of a 2 × 3 CV_64F transform scaled by the box: x gains
// ax·ox + bx·oy, y gains ay·ox + by·oy.
struct BoxFrame {
  float ax, bx, ay, by;
};

// Leaves out the translation in a[2] and a[5], because offsets and steps are differences. With an
// identity transform and a box of 200 × 100, the offset (0.1, 0.1) becomes (20, 10) pixels. Both
// rows are read through the first row's pointer, so the matrix has to be continuous.
BoxFrame boxFrame(const bbox_t& box, const cv::Mat& transform) {
  const double* a = transform.ptr<double>();
  return {static_cast<float>(box.width * a[0]), static_cast<float>(box.width * a[1]),
          static_cast<float>(box.height * a[3]), static_cast<float>(box.height * a[4])};
}

// A feature's value: twice the global leaf index of tree k's leaf n.
unsigned leafFeature(int k, int n, int leaves) {
  // Leaf nodes run from leaves to 2 · leaves - 1, so n - leaves counts from 0. The factor 2 makes
  // room for an x and a y weight: k = 3, n = 21 and 16 leaves give 2 · (48 + 5) = 106, the weights
  // at 106 and 107.
  return static_cast<unsigned>(2 * (k * leaves + n - leaves));
}

// Walks every tree of every landmark from its root to a leaf; `sample`
// gives the two pixels of a node's offsets from a landmark's point.
template <typename Sample>
void walkTrees(const RandomForest& forest, int trees, int depth, const lbfutils::Shape& shape,
               const float (*table)[256], std::vector<unsigned>& binfeat, Sample sample) {
  // Each tree is a full binary tree numbered from 1, with children 2n and 2n + 1. Depth 3 means 7
  // nodes and 4 leaves, and node 3 of tree 2 sits at 2 · 7 + 3 = 17. Going right and then left
  // visits 1, 3 and 6, a leaf after depth - 1 steps.
  const int nodes = (1 << depth) - 1;
  const int leaves = 1 << (depth - 1);
  for (int l = 0; l < forest.num_landmarks; ++l) {
    const cv::Point2f p = shape[at(l)];
    const auto& offsets = forest.node_offsets[at(l)];
    const auto& thresholds = forest.node_thresholds[at(l)];
    for (int t = 0; t < trees; ++t) {
      int n = 1;
      for (int level = 1; level < depth; ++level) {
        const size_t node = at(t * nodes + n);
        int p1 = 0;
        int p2 = 0;
        sample(offsets[node], p, p1, p2);
        // A value equal to the threshold goes right. p1 and p2 index the table unchecked, so a
        // sampler has to return values from 0 to 255.
        n = table[p1][p2] >= thresholds[node] ? 2 * n + 1 : 2 * n;
      }
      const int k = l * trees + t;
      binfeat[at(k)] = leafFeature(k, n, leaves);
    }
  }
}

// Sums of the regression row of every landmark over the features.
cv::Point2f rowSum(const std::vector<float>& row, const std::vector<unsigned>& binfeat) {
  float dx = 0;
  float dy = 0;
  for (const unsigned f : binfeat) {
    // Each tree switches on exactly one leaf, so adding the chosen entries equals the full product
    // of the row with a vector of zeros and ones. f is even and holds the x weight, f + 1 the y
    // weight.
    dx += row[f];
    dy += row[f + 1];
  }
  return {dx, dy};
}

void checkStage(int stage, size_t count) {
  const auto stages = static_cast<int64_t>(count);
  RASSERT(stage >= 0 && stage < stages, 0x00000000);
}

}  // namespace

// B is the least-squares map from model coordinates to the image plane; its columns are the
// image's right and up axes in model space, still scaled. The scale is split off, the two axes are
// made perpendicular, and their cross product completes the rotation.
void get_R_t(const cv::Mat& B, cv::Point2f centre, cv::Mat& R, cv::Mat& t) {
  const cv::Matx32f b = B;
  // 1-3. The two image axes in model coordinates, unscaled.
  float sum = 0;
  // sigma is the root mean square of the two column lengths, one common scale for both axes: two
  // columns of length 2 give sqrt(0.5 · 8) = 2.
  for (int i = 0; i < 6; ++i) sum += b.val[i] * b.val[i];
  const auto sigma = static_cast<float>(std::sqrt(0.5 * static_cast<double>(sum)));
  cv::Vec3f r1(b(0, 0), b(1, 0), b(2, 0));
  cv::Vec3f r2(b(0, 1), b(1, 1), b(2, 1));
  r1 /= sigma;
  r2 /= sigma;
  r1 /= static_cast<float>(cv::norm(r1));
  r2 /= static_cast<float>(cv::norm(r2));
  // 4-6. Each axis turned by half of its deviation from a right angle.
  const float theta = std::acos(r1.dot(r2));
  // Sharing the correction favours neither axis. At 80 degrees between them phi is -5 degrees: G
  // turns r1 away from r2, G.t() turns r2 the other way, and they end about 90 degrees apart.
  const auto phi = static_cast<float>(-(kHalfPi - theta) / 2);
  const float c = std::cos(phi);
  const float s = std::sin(phi);
  const float C = 1 - c;
  const cv::Vec3f k = r1.cross(r2);
  const cv::Matx33f G(c + C * k[0] * k[0], C * k[0] * k[1] - s * k[2], C * k[0] * k[2] + s * k[1],
                      C * k[0] * k[1] + s * k[2], c + C * k[1] * k[1], C * k[1] * k[2] - s * k[0],
                      C * k[0] * k[2] - s * k[1], C * k[1] * k[2] + s * k[0], c + C * k[2] * k[2]);
  const cv::Vec3f a = G * r1;
  const cv::Vec3f bb = G.t() * r2;
  const cv::Vec3f n = a.cross(bb);
  // 7, 8.
  R = (cv::Mat_<float>(3, 3) << a[0], bb[0], n[0], a[1], bb[1], n[1], a[2], bb[2], n[2]);
  // The depth shrinks as the face grows in the image: sigma 2 gives 1000, sigma 4 gives 500.
  t = (cv::Mat_<float>(3, 1) << centre.x / sigma, centre.y / sigma, 2000 / sigma);
}

LbfFitterImpl::LbfFitterImpl() {
  // One table per process, shared by every model: it never changes.
  struct Table {
    float v[256][256];
  };
  static const Table table = [] {
    Table t{};
    for (int i = 0; i < 256; ++i) {
      for (int j = 0; j < 256; ++j) {
        // The ratio lies between -1 and 1 and does not change when both pixels are scaled alike:
        // 200 against 100 gives 1/3, as does 100 against 50. Equal values get 0 directly, which
        // avoids 0 / 0 for two black pixels.
        t.v[i][j] = i == j ? 0.0f : static_cast<float>(i - j) / static_cast<float>(i + j);
      }
    }
    return t;
  }();
  // The model keeps a pointer, which stays valid because the static table lives until the program
  // ends.
  pixel_diff_table = table.v;
}

void LbfFitterImpl::sortIndexesAndProjectMeanshape() {
  std::sort(params.facial_points_indexes.begin(), params.facial_points_indexes.end());
  std::sort(params29.facial_points_indexes.begin(), params29.facial_points_indexes.end());
  // The source is copied because the projection writes its result into params.meanshape itself.
  const Shape read = params.meanshape;
  lbfutils::projectShape(read, params.meanshape, params.facial_points_indexes);
}

int LbfFitterImpl::loadForests(std::ifstream& in) {
  const int L = loadIntBin(in);
  const int T = loadIntBin(in);
  const int D = loadIntBin(in);
  const int S = loadIntBin(in);
  // Checked before the depth is used as a shift. Depth 5 gives 31 nodes and 16 leaves per tree.
  RASSERT(D >= 1 && D <= kMaxDepth, 0x00000000);
  const int N = (1 << D) - 1;
  // Screened before the forests are allocated. At 36 bytes a node, 5 stages of 68 landmarks with 5
  // trees of 31 nodes need 52700 · 36 = 1897200 bytes.
  lbfutils::checkStreamCount(in, elements({S, nonZero(L), nonZero(T), N}), kNodeBytes);
  RandomForest shape;
  shape.num_landmarks = L;
  shape.num_trees = T;
  shape.depth = D;
  shape.num_nodes = N;
  shape.num_leaves = 1 << (D - 1);
  randfs.assign(at(S), shape);
  const size_t per_landmark = at(T) * at(N);
  std::vector<double> offsets;
  for (RandomForest& forest : randfs) {
    forest.node_offsets.resize(at(L));
    for (auto& row : forest.node_offsets) {
      // One slot more than the file holds: node numbers start at 1, so the stored node i goes to
      // row[i + 1] and slot 0 stays unused.
      row.resize(per_landmark + 1);
      offsets.resize(4 * per_landmark);
      loadDoubles(offsets.data(), static_cast<int>(offsets.size()), in);
      for (size_t i = 0; i < per_landmark; ++i) {
        for (size_t c = 0; c < 4; ++c) row[i + 1][c] = static_cast<float>(offsets[4 * i + c]);
      }
    }
    // In the stream, a forest's offsets for all landmarks come before its first threshold, so this
    // loop cannot be merged with the one above.
    forest.node_thresholds.resize(at(L));
    for (auto& row : forest.node_thresholds) {
      row.resize(per_landmark + 1);
      loadFloats(row.data() + 1, static_cast<int>(per_landmark), in);
    }
  }
  return L;
}

void LbfFitterImpl::loadWeights(std::ifstream& in, int landmarks, bool check_rows) {
  const int rows = loadIntBin(in);
  const int cols = loadIntBin(in);
  const int K = loadIntBin(in);
  // A matrix has one row per landmark, hence the comparison with the forests' landmark count.
  if (check_rows) {
    const int num_points = landmarks;
    const int dim_y = rows;
    RASSERT(num_points == dim_y, 0x00000000);
  }
  lbfutils::checkStreamCount(in, elements({K, nonZero(rows), nonZero(cols)}), 4);
  ws.assign(at(K), RegressionWeights{});
  for (RegressionWeights& w : ws) {
    w.data.resize(at(rows));
    for (auto& row : w.data) {
      row.resize(at(cols));
      loadFloats(row.data(), cols, in);
    }
  }
}

// walkTrees and rowSum index without checks of their own, so their bounds are settled here.
// Forests must match the parameters exactly because the node layout follows from them. Extra
// stages, rows or weights are allowed, since the fitting loops stop at the parameters' counts.
void LbfFitterImpl::checkInvariants() const {
  const lbftypes::Params& p = params;
  RASSERT(p.max_depth >= 1 && p.max_depth <= kMaxDepth, 0x00000000);
  for (const RandomForest& forest : randfs) {
    RASSERT(forest.num_landmarks == p.num_points && forest.num_trees == p.max_numtrees &&
                forest.depth == p.max_depth,
            0x00000000);
  }
  const auto forests = static_cast<int64_t>(randfs.size());
  const auto matrices = static_cast<int64_t>(ws.size());
  RASSERT(forests >= p.max_numstage && matrices >= p.max_numstage, 0x00000000);
  // The largest feature is 2 · (points · trees · leaves - 1) and its y weight lies one further, so
  // this length is just enough. For 68 points, 5 trees and depth 5 it is 2 · 68 · 5 · 16 = 10880.
  const int64_t row_length = elements({2, p.num_points, p.max_numtrees, 1 << (p.max_depth - 1)});
  for (const RegressionWeights& w : ws) {
    const auto rows = static_cast<int64_t>(w.data.size());
    RASSERT(rows >= p.num_points, 0x00000000);
    for (const auto& row : w.data) {
      const auto length = static_cast<int64_t>(row.size());
      RASSERT(length >= row_length, 0x00000000);
    }
  }
  const auto meanshape_points = static_cast<int64_t>(p.meanshape.size());
  RASSERT(meanshape_points == p.num_points, 0x00000000);
  lbfutils::checkPlacedShape(p.meanshape, "meanshape");
  RASSERT(params29.num_points == 29, 0x00000000);
}

void LbfFitterImpl::load(std::ifstream& in) {
  RASSERT(in.is_open() && in.good(), 0x00000000);
  params.load(in);
  params29.load(in);
  // Needs both parameter blocks, whose index lists it sorts, and has to run before
  // checkInvariants, which tests the projected mean shape.
  sortIndexesAndProjectMeanshape();
  const int landmarks = loadForests(in);
  loadWeights(in, landmarks, true);
  const int P = loadIntBin(in);
  RASSERT(P == 8, 0x00000000);
  modelPoints.resize(at(P));
  static_assert(sizeof(cv::Point3f) == 3 * sizeof(float));
  loadFloats(reinterpret_cast<float*>(modelPoints.data()), 3 * P, in);
  checkInvariants();
}

void LbfFitterImpl::save(std::ofstream& out) const {
  RASSERT(out.is_open() && out.good(), 0x00000000);
  params.save(out);
  params29.save(out);
  RASSERT(!randfs.empty(), 0x00000000);
  // One header stands for all forests, so they must share landmarks, trees and depth, as
  // loadForests makes them.
  const RandomForest& first = randfs.front();
  saveIntBin(first.num_landmarks, out);
  saveIntBin(first.num_trees, out);
  saveIntBin(first.depth, out);
  saveIntBin(static_cast<int>(randfs.size()), out);
  std::vector<double> offsets;
  for (const RandomForest& forest : randfs) {
    const int per_landmark = forest.num_trees * forest.num_nodes;
    for (int l = 0; l < forest.num_landmarks; ++l) {
      const auto& row = forest.node_offsets[at(l)];
      offsets.clear();
      for (int i = 1; i <= per_landmark; ++i) {
        // Widening a float to a double is exact, so the offsets come back unchanged when they are
        // read and narrowed again.
        for (int c = 0; c < 4; ++c) offsets.push_back(row[at(i)][c]);
      }
      saveDoubles(offsets.data(), static_cast<int>(offsets.size()), out);
    }
    for (int l = 0; l < forest.num_landmarks; ++l) {
      saveFloats(forest.node_thresholds[at(l)].data() + 1, per_landmark, out);
    }
  }
  RASSERT(!ws.empty(), 0x00000000);
  RASSERT(!ws[0].data.empty(), 0x00000000);
  saveIntBin(static_cast<int>(ws[0].data.size()), out);
  saveIntBin(static_cast<int>(ws[0].data[0].size()), out);
  saveIntBin(static_cast<int>(ws.size()), out);
  for (const RegressionWeights& w : ws) {
    for (const auto& row : w.data) saveFloats(row.data(), static_cast<int>(row.size()), out);
  }
  saveIntBin(static_cast<int>(modelPoints.size()), out);
  saveFloats(reinterpret_cast<const float*>(modelPoints.data()),
             3 * static_cast<int>(modelPoints.size()), out);
}

void LbfFitterImpl::load_data(std::string forest_path, std::string weights_path) {
  std::ifstream ifs_rf(forest_path, std::ios::binary);
  // Both files are opened before either is read, so a weights file that cannot be opened leaves
  // the current forests in place.
  std::ifstream ifs_w(weights_path, std::ios::binary);
  RASSERT_FILE(ifs_rf.is_open() && ifs_rf.good(), kForestFileCode, forest_path, "");
  RASSERT_FILE(ifs_w.is_open() && ifs_w.good(), kWeightsFileCode, weights_path, "");
  const int landmarks = loadForests(ifs_rf);
  // The rows check only when the file holds a matrix.
  const std::streampos start = ifs_w.tellg();
  // These reads look ahead to K, which decides whether the row check applies; seekg then returns
  // to the header, which loadWeights reads itself.
  loadIntBin(ifs_w);
  loadIntBin(ifs_w);
  const int K = loadIntBin(ifs_w);
  ifs_w.seekg(start);
  loadWeights(ifs_w, landmarks, K > 0);
}

void LbfFitterImpl::load_params(std::string dir, std::string suffix) {
  params.load(dir, suffix);
  params29.load(dir, "29");
  sortIndexesAndProjectMeanshape();
}

void LbfFitterImpl::initPOSIT(std::string path) {
  std::ifstream inModelPoints(path);
  RASSERT_FILE(inModelPoints.is_open() && inModelPoints.good(), kModelPointsFileCode, path, "");
  float x = 0;
  float y = 0;
  float z = 0;
  while (inModelPoints >> x >> y >> z) modelPoints.emplace_back(x, y, z);
  // Six are dropped from the end and two from the start.
  RASSERT(modelPoints.size() >= 8, 0x00000000);
  // The points were appended to modelPoints, so 16 read into an empty vector leave the 8 that
  // runPOSIT requires. Each is paired with the kPoseLandmarks entry of the same index, so their
  // order matters.
  modelPoints.erase(modelPoints.end() - 6, modelPoints.end());
  modelPoints.erase(modelPoints.begin(), modelPoints.begin() + 2);
}

void LbfFitterImpl::prepareAngles(float first, float last, float step) {
  RASSERT(step > 0, 0x00000000);
  const int stages = params.max_numstage;
  const int trees = params.max_numtrees;
  const int nodes = (1 << params.max_depth) - 1;
  const int splits = (1 << (params.max_depth - 1)) - 1;
  // The margin of 0.5 degrees keeps the last angle in the range despite rounding in the sum. From
  // -30 to 30 by 15 there are five entries, and 15 degrees has index 3, the number that
  // estimateShape expects. Another call appends behind the existing entries.
  for (float angle = first; angle < last + 0.5f; angle += step) {
    randfs_by_angle.push_back(randfs);
    ws_by_angle.push_back(ws);
    // Angle 0 still gets its unturned copy, so that the indexes stay evenly spaced.
    if (angle == 0) continue;
    const double radians = angle * CV_PI / 180;
    const auto s = static_cast<float>(std::sin(radians));
    const auto k = static_cast<float>(std::cos(radians));
    const auto turned = [&](float& x, float& y) {
      // The same rotation as in turn, but without a centre, since offsets and weights are
      // differences. tx holds back the new x until y has used the old one.
      const float tx = k * x + s * y;
      y = -s * x + k * y;
      x = tx;
    };
    Forests& forests = randfs_by_angle.back();
    Weights& weights = ws_by_angle.back();
    for (int stage = 0; stage < stages && stage < static_cast<int>(forests.size()); ++stage) {
      RandomForest& forest = forests[at(stage)];
      for (auto& row : forest.node_offsets) {
        for (int t = 0; t < trees; ++t) {
          // Leaves sample no pixels, so only inner nodes are turned: nodes 1 to 15 for depth 5.
          for (int n = 1; n <= splits; ++n) {
            cv::Vec4f& o = row[at(t * nodes + n)];
            turned(o[0], o[1]);
            turned(o[2], o[3]);
          }
        }
      }
    }
    for (int stage = 0; stage < stages && stage < static_cast<int>(weights.size()); ++stage) {
      auto& rows = weights[at(stage)].data;
      for (int l = 0; l < params.num_points && l < static_cast<int>(rows.size()); ++l) {
        auto& row = rows[at(l)];
        for (size_t g = 0; g + 1 < row.size(); g += 2) turned(row[g], row[g + 1]);
      }
    }
  }
}

LbfFitterImpl::Shape LbfFitterImpl::fit(const cv::Mat& image, const bbox_t& box, float angle,
                                        cv::Point2f centre, bool bgr, bool rgb) const {
  // Values that are not finite would be sampled from undefined positions.
  RASSERT(std::isfinite(box.x), 0x00000000);
  RASSERT(std::isfinite(box.y), 0x00000000);
  RASSERT(std::isfinite(box.width), 0x00000000);
  RASSERT(std::isfinite(box.height), 0x00000000);
  RASSERT(std::isfinite(angle), 0x00000000);
  RASSERT(std::isfinite(centre.x), 0x00000000);
  RASSERT(std::isfinite(centre.y), 0x00000000);
  // greyAt steps three bytes per pixel for colour and one for grey, so the type has to match the
  // flags.
  RASSERT(!image.empty() && image.type() == ((bgr || rgb) ? CV_8UC3 : CV_8UC1), 0x00000000);
  // 1-4. The mean shape in the box, turned about the centre.
  const Shape init = lbfutils::resetshape(box, params.meanshape);
  std::vector<unsigned> binfeat(at(params.max_numtrees * params.num_points), 0);
  // init stays upright as the reference, so the transform contains the start turn as well as what
  // the stages add.
  Shape cur = init;
  if (std::fabs(static_cast<double>(angle)) > kAngleEpsilon) turn(cur, angle, centre);
  // 5. The similarity that carries the start shape onto the current one.
  cv::Mat transform;
  lbfutils::cp2tform(cur, init, nullptr, &transform);
  RASSERT(transform.empty() == false, 0x00000000);
  // 6. The stages.
  for (int s = 0; s < params.max_numstage; ++s) {
    // The features come first, since the step is looked up from them. Both calls share one
    // transform, which is renewed after the shape has moved.
    derive_binaryfeat_fit(s, image, binfeat, randfs, cur, box, transform, bgr, rgb);
    predict_newshape_fit(s, binfeat, ws, cur, box, transform);
    lbfutils::cp2tform(cur, init, nullptr, &transform);
  }
  return cur;
}

void LbfFitterImpl::derive_binaryfeat_fit(int stage, const cv::Mat& image,
                                          std::vector<unsigned>& binfeat, const Forests& forests,
                                          const Shape& shape, const bbox_t& box,
                                          const cv::Mat& transform, bool bgr, bool rgb) const {
  checkStage(stage, forests.size());
  const BoxFrame f = boxFrame(box, transform);
  const auto right = static_cast<float>(image.cols - 1);
  const auto bottom = static_cast<float>(image.rows - 1);
  const auto pixel = [&](float ox, float oy, cv::Point2f p) {
    // Adding 0.5 rounds to the nearest pixel, and a position outside the image takes the nearest
    // edge pixel. With p.x 50.4 and a gain of 10.3, x is int(61.2) = 61.
    const int x = clamped(f.ax * ox + f.bx * oy + p.x + 0.5f, 0, right);
    const int y = clamped(f.ay * ox + f.by * oy + p.y + 0.5f, 0, bottom);
    return greyAt(image, x, y, bgr, rgb);
  };
  walkTrees(forests[at(stage)], params.max_numtrees, params.max_depth, shape, pixel_diff_table,
            binfeat, [&](const cv::Vec4f& o, cv::Point2f p, int& p1, int& p2) {
              p1 = pixel(o[0], o[1], p);
              p2 = pixel(o[2], o[3], p);
            });
}

void LbfFitterImpl::predict_newshape_fit(int stage, const std::vector<unsigned>& binfeat,
                                         const Weights& weights, Shape& shape, const bbox_t& box,
                                         const cv::Mat& transform) const {
  checkStage(stage, weights.size());
  const BoxFrame f = boxFrame(box, transform);
  const auto& rows = weights[at(stage)].data;
  for (int l = 0; l < params.num_points; ++l) {
    const cv::Point2f d = rowSum(rows[at(l)], binfeat);
    // The step is carried into pixels by the same matrix as the offsets. A d of (0.02, 0) in an
    // unturned box 200 wide moves the point 4 pixels to the right.
    shape[at(l)] += cv::Point2f(d.x * f.ax + d.y * f.bx, d.x * f.ay + d.y * f.by);
  }
}

void LbfFitterImpl::derive_binaryfeat(int stage, const cv::Mat& image,
                                      std::vector<unsigned>& binfeat, const Forests& forests,
                                      const Shape& shape, const bbox_t& box,
                                      const cv::Mat& /*unused*/) const {
  checkStage(stage, forests.size());
  RASSERT(!image.empty() && image.type() == CV_8UC1, 0x00000000);
  const auto cols = static_cast<float>(image.cols);
  const auto rows = static_cast<float>(image.rows);
  // 1-based positions, clamped to [1, C] and [1, R].
  const auto pixel = [&](float ox, float oy, cv::Point2f p) {
    // The box counts as upright here, so a turned face relies on forests turned by prepareAngles.
    // Counting from 1 means that p.x 10 with no offset reads column 9, where derive_binaryfeat_fit
    // reads column 10.
    const int x = clamped(p.x + box.width * ox + 0.5f, 1, cols);
    const int y = clamped(p.y + box.height * oy + 0.5f, 1, rows);
    return static_cast<int>(image.ptr<uchar>(y - 1)[x - 1]);
  };
  walkTrees(forests[at(stage)], params.max_numtrees, params.max_depth, shape, pixel_diff_table,
            binfeat, [&](const cv::Vec4f& o, cv::Point2f p, int& p1, int& p2) {
              p1 = pixel(o[0], o[1], p);
              p2 = pixel(o[2], o[3], p);
            });
}

void LbfFitterImpl::predict_newshape(int stage, const std::vector<unsigned>& binfeat,
                                     const Weights& weights, Shape& shape, const bbox_t& box,
                                     const cv::Mat& /*unused*/) const {
  checkStage(stage, weights.size());
  const auto& rows = weights[at(stage)].data;
  for (int l = 0; l < params.num_points; ++l) {
    const cv::Point2f d = rowSum(rows[at(l)], binfeat);
    shape[at(l)] += cv::Point2f(box.width * d.x, box.height * d.y);
  }
}

void LbfFitterImpl::estimateShapeByStage(const cv::Mat& image, bbox_t box, Shape& shape,
                                         int stage) const {
  // Works on a copy, so the caller's shape is unchanged if a check fails. It must already hold a
  // point for every landmark.
  Shape cur = shape;
  std::vector<unsigned> binfeat(at(params.max_numtrees * params.num_points), 0);
  derive_binaryfeat(stage, image, binfeat, randfs, cur, box, cv::Mat());
  predict_newshape(stage, binfeat, ws, cur, box, cv::Mat());
  shape = cur;
}

void LbfFitterImpl::estimateShape(const cv::Mat& image, bbox_t box, Shape& shape, float angle,
                                  int index) const {
  // An index outside the prepared angles falls back to the unturned models, while the start shape
  // is still turned. prepareAngles fills both lists together, so one size check covers them.
  const bool turned_models =
      angle != 0 && index >= 0 && index < static_cast<int>(randfs_by_angle.size());
  const Forests& forests = turned_models ? randfs_by_angle[at(index)] : randfs;
  const Weights& weights = turned_models ? ws_by_angle[at(index)] : ws;
  Shape cur = lbfutils::resetshape(box, params.meanshape);
  if (std::fabs(static_cast<double>(angle)) > kAngleEpsilon) {
    // The angle is in radians here, unlike the degrees of prepareAngles, and the pivot is the box
    // centre rather than a point from the caller as in fit.
    turn(cur, angle, cv::Point2f(box.x + box.width / 2, box.y + box.height / 2));
  }
  std::vector<unsigned> binfeat(at(params.max_numtrees * params.num_points), 0);
  for (int s = 0; s < params.max_numstage; ++s) {
    derive_binaryfeat(s, image, binfeat, forests, cur, box, cv::Mat());
    predict_newshape(s, binfeat, weights, cur, box, cv::Mat());
  }
  shape = cur;
}

void LbfFitterImpl::runPOSIT(const Shape& points29, cv::Mat& R, cv::Mat& t) const {
  RASSERT(modelPoints.size() == 8, 0x00000000);
  RASSERT(points29.size() == 29, 0x00000000);
  // 1, 2. Image and model points and their centroids.
  cv::Point2f q_mean(0, 0);
  cv::Point3f m_mean(0, 0, 0);
  for (int i = 0; i < kModelPoints; ++i) {
    q_mean += points29[at(kPoseLandmarks[i] - 1)];
    m_mean += modelPoints[at(i)];
  }
  q_mean /= static_cast<float>(kModelPoints);
  m_mean /= static_cast<float>(kModelPoints);
  // 3. Centred, the image's vertical axis turned upwards.
  cv::Mat Q(kModelPoints, 2, CV_32F);
  cv::Mat M(kModelPoints, 3, CV_32F);
  for (int i = 0; i < kModelPoints; ++i) {
    // The first entry, 12, reads points29[11] and belongs to modelPoints[0].
    const cv::Point2f q = points29[at(kPoseLandmarks[i] - 1)];
    Q.at<float>(i, 0) = q.x - q_mean.x;
    Q.at<float>(i, 1) = q_mean.y - q.y;
    const cv::Point3f m = modelPoints[at(i)] - m_mean;
    M.at<float>(i, 0) = m.x;
    M.at<float>(i, 1) = m.y;
    M.at<float>(i, 2) = m.z;
  }
  // 4, 5.
  cv::Mat pinv;
  // M is 8 × 3 and has no plain inverse. The SVD gives the 3 × 8 pseudo-inverse, so pinv * Q is
  // the 3 × 2 least-squares solution B of M · B = Q. Centring both point sets removed the
  // translation from that equation.
  cv::invert(M, pinv, cv::DECOMP_SVD);
  get_R_t(pinv * Q, q_mean, R, t);
}

}  // namespace vud::fitter
