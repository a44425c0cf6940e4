/*
 * Finds a coloured region of one image again in another by letting pixels vote for the position of
 * its centre. color_segmentation splits the masked pixels into colour clusters, the colorPattern
 * constructor counts them, and prepareForVote stores the box of each cluster around the centre.
 * votePosition turns those boxes into one vote map per cluster, and trackCP looks for the cell
 * whose votes come closest to the expected counts. Unless only a shift is wanted, it then refines
 * that cell with a random search scored by CPErrorFunctor. Voting and the functor both read the
 * stored boxes, so prepareForVote has to come before either.
 */
#include "facetrackerscommon/color_pattern.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "vud/utils/rassert.h"

namespace facetrackerscommon {
namespace {

// Leaves eight levels per channel: 192 to 223 all become 6.
constexpr int kQuantShift = 5;
// The starting value of the grid search in trackCP, which is also what it reports when the grid
// has no cells.
constexpr float kNoError = 1e20f;
// The random similarity search.
constexpr int kSearchRounds = 10;
// Failures in a row, not in total: an improvement sets the count back to 0.
constexpr int kSearchFailures = 10;
// Fits a RAND_MAX of 2^31 - 1, for which the scaled rand() covers 0 to 1.
constexpr float kRandScale = 1.0f / 2147483648.0f;  // 2^-31

// `low` must already be shifted; only `p` is shifted here.
bool quantizedMatch(const cv::Vec3b& p, const cv::Vec3b& low) {
  return (p[0] >> kQuantShift) == low[0] && (p[1] >> kQuantShift) == low[1] &&
         (p[2] >> kQuantShift) == low[2];
}

bool rangeMatch(const cv::Vec3b& p, const ClusterColor& color) {
  return color.first[0] <= p[0] && p[0] <= color.second[0] && color.first[1] <= p[1] &&
         p[1] <= color.second[1] && color.first[2] <= p[2] && p[2] <= color.second[2];
}

// Whether p may join a region whose range is (low, high) without the range
// spanning more than the tolerance.
bool withinTolerance(const cv::Vec3b& p, const ClusterColor& color, int tolerance) {
  // For a range of 100 to 120 and a tolerance of 30, `high` is 90 and `low` is 130, so 90 to 130
  // may join. Taking in either end makes the range exactly 30 wide.
  for (int c = 0; c < 3; ++c) {
    const int high = color.second[c] - tolerance;
    const int low = color.first[c] + tolerance;
    if (high >= 0 && p[c] < high) return false;
    if (low <= 255 && p[c] > low) return false;
  }
  return true;
}

}  // namespace

namespace segmentation {

// Scans for a pixel still in the mask, makes it a seed and grows its region breadth first. The
// mask doubles as the set of pixels without a label, which is why it ends up cleared. Labels count
// from 0 while colours are appended, so `colors` has to be empty on entry if a label is to index
// it.
void color_segmentation(const ColorImage& image, Mask& mask, VoteMap& labels,
                        std::vector<ClusterColor>& colors, int tolerance, int maxRegionSize,
                        float radius, bool connectedOnly, bool quantizedColors) {
  RASSERT(!image.empty(), 0x109dccdf);
  RASSERT(mask.size() == image.size(), 0xfd48494a);
  // Up, left, right, down. The order affects the result, because each pixel that joins may change
  // the range and the centroid the next one is tested against.
  static const int di[4] = {-1, 0, 0, 1};
  static const int dj[4] = {0, -1, 1, 0};
  const int rows = image.rows;
  const int cols = image.cols;
  const bool radiusOn = radius > 0 && radius < static_cast<float>(rows + cols);
  // The square of half the radius, compared with squared distances: radius 9 gives 20.25, a reach
  // of 4.5 pixels.
  const double limit = static_cast<double>(radius) * radius * 0.25;

  labels.create(rows, cols);
  // Pixels outside the mask keep -1, which the loops over `labels` in colorPattern skip.
  labels.setTo(-1);
  // One visit map serves every region: each region clears the pixels it
  // marked (exactly those it pushed), so the next starts from a fresh map.
  Mask visit;
  // 255 means not yet reached, 0 reached. Connected mode needs no such map, since a pixel enters
  // the queue only when it leaves the mask.
  if (!connectedOnly) visit = Mask(rows, cols, static_cast<unsigned char>(255));
  std::vector<cv::Point> queue;  // (column, row); served from `head`
  int cluster = 0;

  for (int si = 0; si < rows; ++si) {
    for (int sj = 0; sj < cols; ++sj) {
      if (mask(si, sj) == 0) continue;
      // --- seed ---
      queue.clear();
      queue.emplace_back(sj, si);
      mask(si, sj) = 0;
      if (!connectedOnly) visit(si, sj) = 0;
      labels(si, sj) = cluster;
      const cv::Vec3b& seed = image(si, sj);
      ClusterColor color(seed, seed);
      if (quantizedColors) {
        color.first =
            cv::Vec3b(seed[0] >> kQuantShift, seed[1] >> kQuantShift, seed[2] >> kQuantShift);
        color.second = cv::Vec3b(0, 0, 0);
      }
      double cx = sj;
      double cy = si;
      int count = 1;

      // --- growth ---
      bool ended = false;
      // With maxRegionSize 1 the loop never starts and each masked pixel becomes its own cluster.
      for (size_t head = 0; !ended && head < queue.size() && count < maxRegionSize; ++head) {
        // A copy, since emplace_back below may move the queue's storage and leave a reference
        // dangling.
        const cv::Point at = queue[head];
        for (int k = 0; k < 4 && !ended; ++k) {
          const int ni = at.y + di[k];
          const int nj = at.x + dj[k];
          if (ni < 0 || nj < 0 || ni >= rows || nj >= cols) continue;
          // In connected mode a zero in the mask blocks the way. Otherwise only `visit` does, so
          // growth can cross pixels that are outside the mask or already labelled.
          if (connectedOnly ? mask(ni, nj) == 0 : visit(ni, nj) == 0) continue;
          const cv::Vec3b& p = image(ni, nj);
          const bool inMask = mask(ni, nj) != 0;
          const bool match = inMask && (quantizedColors ? quantizedMatch(p, color.first)
                                                        : withinTolerance(p, color, tolerance));
          // Measured from the centroid before this pixel joins.
          const bool beyond = radiusOn && (nj - cx) * (nj - cx) + (ni - cy) * (ni - cy) > limit;
          if (match) {
            // It isn't marked as visited either, so this region can try it again from another
            // neighbour once the centroid has moved.
            if (beyond) continue;  // stays in the mask for a later region
            if (!quantizedColors) {
              for (int c = 0; c < 3; ++c) {
                color.first[c] = std::min(color.first[c], p[c]);
                color.second[c] = std::max(color.second[c], p[c]);
              }
            }
            if (radiusOn) {
              // Running mean over the old count, so `count` may only go up afterwards. One pixel
              // at column 10 joined by one at 11 gives (1 * 10 + 11) / 2 = 10.5.
              cx = (count * cx + nj) / (count + 1);
              cy = (count * cy + ni) / (count + 1);
            }
            ++count;
            mask(ni, nj) = 0;
            labels(ni, nj) = cluster;
          } else if (connectedOnly || beyond) {
            continue;
          }
          // Reached by pixels that joined and, outside connected mode, by those that did not match
          // but lie within the radius. The latter get no label and serve as bridges to further
          // pixels of the colour.
          if (!connectedOnly) visit(ni, nj) = 0;
          queue.emplace_back(nj, ni);
          ended = count >= maxRegionSize;
        }
      }
      if (!connectedOnly) {
        for (const cv::Point& p : queue) visit(p.y, p.x) = 255;
      }
      colors.push_back(color);
      ++cluster;
    }
  }
}

}  // namespace segmentation

colorPattern::colorPattern(const ColorImage& image, Mask& mask, cv::Point center_, int tolerance,
                           int topClusters, int maxRegionSize, float radius, bool connectedOnly,
                           bool quantizedColors_)
    : quantizedColors(quantizedColors_), center(center_) {
  segmentation::color_segmentation(image, mask, labels, clusterColors, tolerance, maxRegionSize,
                                   radius, connectedOnly, quantizedColors);
  // Has to be set before prepareForVote, which checks labels against it.
  clustersCount = static_cast<int>(clusterColors.size());
  clusterSizes.assign(clusterColors.size(), 0);
  for (int y = 0; y < labels.rows; ++y) {
    for (int x = 0; x < labels.cols; ++x) {
      const int cluster = labels(y, x);
      if (cluster < 0) continue;
      RASSERT(cluster < clustersCount, 0x00000000);
      ++clusterSizes[cluster];
    }
  }
  prepareForVote(0);

  // Asking for more clusters than exist lets the smallest one set the threshold.
  const int k = std::min(topClusters, clustersCount);
  if (k < 1) {
    // No k-th largest cluster: nothing may vote.
    minClusterVotes = INT_MAX;
    return;
  }
  // A copy, because nth_element reorders its input and clusterSizes is indexed by label.
  std::vector<int> sizes = clusterSizes;
  std::nth_element(sizes.begin(), sizes.begin() + (k - 1), sizes.end(), std::greater<int>());
  // Sizes 36, 24, 18 and 3 with topClusters 2 give a threshold of 24. Clusters that tie with the
  // k-th also vote, so more than topClusters may take part.
  minClusterVotes = std::max(3, sizes[k - 1]);
}

// Rebuilds the boxes from `labels` on each call, so the angle is absolute and doesn't add to that
// of an earlier call.
void colorPattern::prepareForVote(double angle) {
  constexpr int kFar = 1000000000;
  // Starts each box inverted so that the first pixel sets both corners. None stays that way,
  // because a cluster contains at least its seed.
  boxMin.assign(clusterColors.size(), cv::Point(kFar, kFar));
  boxMax.assign(clusterColors.size(), cv::Point(-kFar, -kFar));
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  for (int y = 0; y < labels.rows; ++y) {
    for (int x = 0; x < labels.cols; ++x) {
      const int cluster = labels(y, x);
      if (cluster < 0) continue;
      RASSERT(cluster < clustersCount, 0x00000000);
      const double dx = x - center.x;
      const double dy = y - center.y;
      // The offset in axes turned by the angle: at a quarter turn (10, 0) becomes (0, -10). Adding
      // 0.5 before floor rounds halves upward for negative values too, so -2.5 becomes -2.
      const int u = static_cast<int>(std::floor(dx * c + dy * s + 0.5));
      const int v = static_cast<int>(std::floor(dy * c - dx * s + 0.5));
      boxMin[cluster].x = std::min(boxMin[cluster].x, u);
      boxMin[cluster].y = std::min(boxMin[cluster].y, v);
      boxMax[cluster].x = std::max(boxMax[cluster].x, u);
      boxMax[cluster].y = std::max(boxMax[cluster].y, v);
    }
  }
}

// A pixel at p with the colour of a cluster whose box runs from lo to hi fits the centres from p -
// hi to p - lo. It adds one vote to that whole rectangle, clipped to the map, with at most four
// writes whatever the box's size.
bool colorPattern::votePosition(int cluster, const ColorImage& image, const Mask& mask,
                                VoteMap& votes, cv::Size size, cv::Point origin) const {
  if (cluster < 0 || cluster >= clustersCount) return false;
  // A mask of any other size is ignored, and then all pixels may vote.
  const bool useMask = !mask.empty() && mask.size() == image.size();
  if (clusterSizes[cluster] < minClusterVotes) return false;

  votes = VoteMap::zeros(size.height, size.width);
  const ClusterColor& color = clusterColors[cluster];
  const cv::Point lo = boxMin[cluster];
  const cv::Point hi = boxMax[cluster];
  for (int y = 0; y < image.rows; ++y) {
    // Rows of the map this image row votes for, clipped.
    const int top = std::max(0, y - hi.y - origin.y);
    // The high box corner gives the low row and the other way round: y = 20, a box from -3 to 2
    // and an origin of 10 vote for rows 8 to 13.
    const int bottom = std::min(size.height - 1, y - lo.y - origin.y);
    if (top > bottom) continue;
    for (int x = 0; x < image.cols; ++x) {
      if (useMask && mask(y, x) == 0) continue;
      const cv::Vec3b& p = image(y, x);
      if (quantizedColors ? !quantizedMatch(p, color.first) : !rangeMatch(p, color)) continue;
      const int left = std::max(0, x - hi.x - origin.x);
      const int right = std::min(size.width - 1, x - lo.x - origin.x);
      if (left > right) continue;
      // The box of cells as a difference image; restoreFromSum adds it up.
      const bool inRight = right + 1 < size.width;
      const bool inBottom = bottom + 1 < size.height;
      // +1 starts the rectangle, the two -1 end it to the right and below, and the last +1 makes
      // up for the corner subtracted twice. Marks beyond the map are left out because no cell
      // there is summed.
      ++votes(top, left);
      if (inRight) --votes(top, right + 1);
      if (inBottom) --votes(bottom + 1, left);
      if (inRight && inBottom) ++votes(bottom + 1, right + 1);
    }
  }
  // Has to wait for the last voter: until then the cells hold differences, not counts.
  restoreFromSum(votes);
  return true;
}

void colorPattern::votePosition(const ColorImage& image, const Mask& mask,
                                std::vector<VoteMap>& votes, cv::Size size,
                                cv::Point origin) const {
  votes.resize(static_cast<size_t>(clustersCount));
  // The result is dropped. In a fresh vector a refused cluster leaves an empty map, and that is
  // how trackCP and CPErrorFunctor recognise it.
  for (int i = 0; i < clustersCount; ++i) votePosition(i, image, mask, votes[i], size, origin);
}

void restoreFromSum(VoteMap& map) {
  for (int r = 0; r < map.rows; ++r) {
    int* row = map[r];
    // First the sum along the row, then the finished row above is added, so rows must go from top
    // to bottom. A 2 x 2 map of ones becomes 1, 2 and 2, 4.
    for (int c = 1; c < map.cols; ++c) row[c] += row[c - 1];
    if (r == 0) continue;
    const int* above = map[r - 1];
    for (int c = 0; c < map.cols; ++c) row[c] += above[c];
  }
}

void collectErrors_FLOAT(cv::Mat_<float> errors, const VoteMap& votes, double expected,
                         int numerator) {
  // `expected` must not be 0; trackCP skips clusters with no expected votes.
  const float w = static_cast<float>(numerator / expected);
  const int e = static_cast<int>(expected);
  for (int r = 0; r < errors.rows; ++r) {
    for (int c = 0; c < errors.cols; ++c)
      errors(r, c) += static_cast<float>(std::abs(votes(r, c) - e)) * w;
  }
}

void collectErrors_INT(VoteMap errors, int shift, const VoteMap& votes, int expected, int scale) {
  // Integer division drops the fraction: scale 1, shift 8 and expected 3 give 85. The weight is 0
  // once `expected` exceeds scale << shift, and `expected` itself must not be 0.
  const int w = (scale << shift) / expected;
  for (int r = 0; r < errors.rows; ++r) {
    for (int c = 0; c < errors.cols; ++c) errors(r, c) += std::abs(votes(r, c) - expected) * w;
  }
}

CPErrorFunctor::CPErrorFunctor(const colorPattern& pattern, cv::Point2f center_,
                               const std::vector<int>& expected_,
                               const std::vector<VoteMap>& votes_, cv::Point2f origin_)
    : clustersCount(pattern.clustersCount),
      center(center_),
      expected(expected_),
      votes(votes_),
      origin(origin_) {
  // Stores the negated middle of each box as it stands now, so a later prepareForVote doesn't
  // reach this functor. Rounding to whole pixels lets an unmoved pattern sample exactly on a cell,
  // without blending neighbours.
  for (int i = 0; i < clustersCount; ++i) {
    const auto mx = static_cast<float>(pattern.boxMin[i].x + pattern.boxMax[i].x) * 0.5f;
    const auto my = static_cast<float>(pattern.boxMin[i].y + pattern.boxMax[i].y) * 0.5f;
    clusterOffsets.emplace_back(-std::nearbyint(mx), -std::nearbyint(my));
  }
}

float CPErrorFunctor::operator()(const std::array<float, 4>& params) const {
  // params[0] is the change of scale, so four zeros mean no move at all.
  const float s = 1 + params[0];
  const float a = params[1];
  const float sc = s * std::cos(a);
  const float ss = s * std::sin(a);
  const float cx = center.x;
  const float cy = center.y;
  float total = 0;
  for (int i = 0; i < clustersCount; ++i) {
    // The same clusters that trackCP leaves out of its grid errors, so both errors are sums over
    // the same set.
    if (expected[i] <= 0 || votes[i].empty()) continue;
    const VoteMap& map = votes[i];
    const cv::Point2f m = -clusterOffsets[i];
    const float px = cx + m.x;
    const float py = cy + m.y;
    // Scales and turns the box middle about the centre, then shifts it. With scale 1 and angle 0
    // this is just px + params[2].
    const float X = sc * px - ss * py + cx * (1 - sc) + ss * cy + params[2];
    const float Y = ss * px + sc * py + cy * (1 - sc) - ss * cx + params[3];
    // Bilinear sample; beyond an edge the edge's value.
    const float row = Y - m.y - origin.y;
    // Taking the box middle off again leaves the centre this cluster now points to; the origin
    // then turns it into a map column.
    const float col = X - m.x - origin.x;
    const int r0 = static_cast<int>(std::floor(row));
    const int c0 = static_cast<int>(std::floor(col));
    // Beyond an edge both indices clamp to the same cell, and its two weights still add up to 1.
    // Column -2.3 gives ca = cb = 0 and fc = -2.3, so the sample is cell 0's value.
    const int ra = std::clamp(r0, 0, map.rows - 1);
    const int rb = std::clamp(r0 + 1, 0, map.rows - 1);
    const int ca = std::clamp(c0, 0, map.cols - 1);
    const int cb = std::clamp(c0 + 1, 0, map.cols - 1);
    const float fr = row - static_cast<float>(ra);
    const float fc = col - static_cast<float>(ca);
    const float sample = (1 - fr) * ((1 - fc) * map(ra, ca) + fc * map(ra, cb)) +
                         fr * ((1 - fc) * map(rb, ca) + fc * map(rb, cb));
    const auto e = static_cast<float>(expected[i]);
    // Dividing by the expected count keeps large clusters from outweighing small ones.
    total += std::abs(sample - e) / e;
  }
  return total;
}

cv::Matx<float, 2, 3> trackCP(const ColorImage& previous, Mask& mask, cv::Point center,
                              double angle, const ColorImage& current, cv::Point searchOrigin,
                              cv::Size searchSize, int tolerance, int topClusters,
                              int maxRegionSize, int radius, bool connectedOnly,
                              bool quantizedColors, bool recountOriginalVotes, bool translationOnly,
                              float* error) {
  // --- pattern and the votes it expects ---
  colorPattern pattern(previous, mask, center, tolerance, topClusters, maxRegionSize,
                       static_cast<float>(radius), connectedOnly, quantizedColors);
  std::vector<int> originalVotes;
  if (recountOriginalVotes) {
    std::vector<VoteMap> own;
    // Votes on the previous image without a mask, for the one cell at the centre. This also counts
    // pixels of the colour that lie in the box but outside the mask, just as the vote on the
    // current image will. It has to run before prepareForVote(angle), while the boxes are still
    // those of angle 0.
    pattern.votePosition(previous, Mask(), own, cv::Size(1, 1), center);
    originalVotes.assign(own.size(), 0);
    for (size_t i = 0; i < own.size(); ++i) {
      if (own[i].empty()) continue;
      originalVotes[i] = own[i](0, 0);
      // A cluster that votes finds at least its own pixels, which match its colour and lie in its
      // box.
      RASSERT(originalVotes[i] > 0, 0xef92b8bd);
    }
  } else {
    originalVotes = pattern.clusterSizes;
  }

  // --- votes on the current frame and the best grid cell ---
  std::vector<VoteMap> maps(static_cast<size_t>(pattern.clustersCount));
  // The constructor has already prepared the boxes for angle 0.
  if (angle != 0) pattern.prepareForVote(angle);
  pattern.votePosition(current, Mask(), maps, searchSize, searchOrigin);
  cv::Mat_<float> errors = cv::Mat_<float>::zeros(searchSize.height, searchSize.width);
  for (size_t i = 0; i < maps.size(); ++i) {
    if (!maps[i].empty() && originalVotes[i] > 0)
      collectErrors_FLOAT(errors, maps[i], originalVotes[i], 1);
  }
  float best = kNoError;
  int bestRow = 0;
  int bestCol = 0;
  for (int r = 0; r < errors.rows; ++r) {
    for (int c = 0; c < errors.cols; ++c) {
      // Strictly less, so the first cell in row order wins a tie. If no cluster voted, all errors
      // are 0 and that is cell (0, 0).
      if (errors(r, c) < best) {
        best = errors(r, c);
        bestRow = r;
        bestCol = c;
      }
    }
  }
  // From grid cell to shift: origin 2, column 0 and centre 10 give -8.
  const auto dx = static_cast<float>(searchOrigin.x + bestCol - center.x);
  const auto dy = static_cast<float>(searchOrigin.y + bestRow - center.y);
  const CPErrorFunctor functor(pattern, cv::Point2f(center), originalVotes, maps,
                               cv::Point2f(searchOrigin));

  if (translationOnly) {
    if (error) *error = best;
    return {1, 0, dx, 0, 1, dy};
  }

  // --- random local search for a similarity ---
  std::array<float, 4> bestParams{0, 0, dx, dy};
  // The largest first-round changes: 0.1 in scale, 0.1 radians (about 5.7 degrees) and 3 pixels
  // each way.
  const std::array<float, 4> step{0.1f, 0.1f, 3.0f, 3.0f};
  float bestError = functor(bestParams);
  float factor = 1;
  for (int round = 0; round < kSearchRounds; ++round) {
    // Ends after ten misses in a row. A NaN error compares as not smaller and so counts as a miss.
    for (int failures = 0; failures < kSearchFailures;) {
      std::array<float, 4> cand;
      for (int k = 0; k < 4; ++k) {
        const auto r = static_cast<float>(std::rand());
        // With u for the scaled random number this is factor * (2u - 1) * step, spread evenly on
        // both sides of the best value so far.
        cand[k] = bestParams[k] + factor * (2 * step[k] * r * kRandScale - step[k]);
      }
      const float e = functor(cand);
      if (e < bestError) {
        bestParams = cand;
        bestError = e;
        failures = 0;
      } else {
        ++failures;
      }
    }
    // Halving narrows the search around the best candidate: by the tenth round the factor is
    // 1/512, and shifts change by less than 0.006 pixels.
    factor *= 0.5f;
  }
  if (error) *error = bestError;
  // The matrix form of the mapping in CPErrorFunctor; the two must agree, or the move returned
  // isn't the one that was scored.
  const float s = 1 + bestParams[0];
  const float sc = s * std::cos(bestParams[1]);
  const float ss = s * std::sin(bestParams[1]);
  const auto cx = static_cast<float>(center.x);
  const auto cy = static_cast<float>(center.y);
  return {sc, -ss, cx * (1 - sc) + ss * cy + bestParams[2],
          ss, sc,  cy * (1 - sc) - ss * cx + bestParams[3]};
}

}  // namespace facetrackerscommon
