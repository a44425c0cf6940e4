// A colour pattern: a masked image region (a face or head area) described as
// a few colour clusters, each with a colour (a per-channel range, or the top
// three bits of each channel) and the box of its pixels around the
// pattern's centre. Every pixel of a cluster's colour votes for the centre
// positions that would explain it; trackCP finds the region again in the
// next frame from those votes.
//
// Images are 8-bit three-channel (the channels are treated alike, whatever
// their order), masks 8-bit one-channel (non-zero is inside), vote maps
// 32-bit integers. A pattern owns its storage and is not locked: it may vote
// from several threads while nobody calls prepareForVote on it.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

namespace facetrackerscommon {

using ColorImage = cv::Mat_<cv::Vec<unsigned char, 3>>;
using Mask = cv::Mat_<unsigned char>;
using VoteMap = cv::Mat_<int>;
// (low, high): in range mode the per-channel minimum and maximum of the
// cluster's pixels; in quantized mode the seed's channels >> 5 and (0, 0, 0).
using ClusterColor = std::pair<cv::Vec3b, cv::Vec3b>;

namespace segmentation {

// Labels every non-zero mask pixel by growing regions of similar colour from
// row-major seeds, appends each new cluster's colour to `colors` and clears
// the mask. A range cluster never spans more than `tolerance` in a channel.
// The radius (in force when 0 < radius < rows + columns) keeps a region
// within half of it around the region's running centroid. In connected mode
// a region is a connected area; otherwise it spreads through pixels of other
// colours and outside the mask, so a cluster is a colour class. Fails for an
// empty image (0x109dccdf) and a mask of another size (0xfd48494a).
void color_segmentation(const ColorImage& image, Mask& mask, VoteMap& labels,
                        std::vector<ClusterColor>& colors, int tolerance, int maxRegionSize,
                        float radius, bool connectedOnly, bool quantizedColors);

}  // namespace segmentation

class colorPattern {
 public:
  // Segments the masked pixels (clearing the caller's mask) and prepares the
  // boxes for angle 0. Only the clusters at least as large as the
  // topClusters-th largest (and at least 3 pixels) vote; a pattern without
  // clusters, or with topClusters below 1, never votes.
  colorPattern(const ColorImage& image, Mask& mask, cv::Point center, int tolerance,
               int topClusters, int maxRegionSize, float radius, bool connectedOnly,
               bool quantizedColors);

  // The boxes of the pixels' offsets from the centre, measured in the frame
  // turned by `angle` (radians).
  void prepareForVote(double angle);

  // Fills `votes` (size.height × size.width): cell (r, q) counts the pixels
  // of the cluster's colour inside its box when the centre is at origin +
  // (q, r). A mask of the image's size restricts the voters. False, with
  // `votes` untouched, for a cluster outside the list or below the vote
  // threshold.
  bool votePosition(int cluster, const ColorImage& image, const Mask& mask, VoteMap& votes,
                    cv::Size size, cv::Point origin) const;
  // One map per cluster; the maps of clusters that do not vote keep what
  // they held.
  void votePosition(const ColorImage& image, const Mask& mask, std::vector<VoteMap>& votes,
                    cv::Size size, cv::Point origin) const;

  bool quantizedColors;
  int clustersCount = 0;
  int minClusterVotes = 0;
  VoteMap labels;
  cv::Point center;
  std::vector<ClusterColor> clusterColors;
  std::vector<int> clusterSizes;
  std::vector<cv::Point> boxMin;
  std::vector<cv::Point> boxMax;
};

// In place: the 2D inclusive prefix sum.
void restoreFromSum(VoteMap& map);

// errors += |votes − expected| × numerator / expected, cell by cell;
// `errors` shares its data with the caller's map.
void collectErrors_FLOAT(cv::Mat_<float> errors, const VoteMap& votes, double expected,
                         int numerator);
// The fixed-point form: errors += |votes − expected| × ((scale << shift) /
// expected).
void collectErrors_INT(VoteMap errors, int shift, const VoteMap& votes, int expected, int scale);

// The dissimilarity of a similarity move of the pattern (scale change, angle
// in radians, shift x, shift y about the centre): the sum over voting
// clusters of |interpolated vote − expected| / expected. Refers to the
// caller's two vectors, which must outlive it.
class CPErrorFunctor {
 public:
  CPErrorFunctor(const colorPattern& pattern, cv::Point2f center, const std::vector<int>& expected,
                 const std::vector<VoteMap>& votes, cv::Point2f origin);

  float operator()(const std::array<float, 4>& params) const;

  int clustersCount;
  cv::Point2f center;
  std::vector<cv::Point2f> clusterOffsets;
  const std::vector<int>& expected;
  const std::vector<VoteMap>& votes;
  cv::Point2f origin;
};

// Follows the masked region of `previous` around `center` into `current`,
// searching centre positions searchOrigin + (0..searchSize) and returns the
// transform [[a, b, tx], [c, d, ty]] from previous to current points. The
// dissimilarity goes to `error` when it is not null. With translationOnly
// the result is the best grid shift; otherwise a random local search for a
// similarity that draws from the C library's rand(). Clears the mask.
cv::Matx<float, 2, 3> trackCP(const ColorImage& previous, Mask& mask, cv::Point center,
                              double angle, const ColorImage& current, cv::Point searchOrigin,
                              cv::Size searchSize, int tolerance, int topClusters,
                              int maxRegionSize, int radius, bool connectedOnly,
                              bool quantizedColors, bool recountOriginalVotes, bool translationOnly,
                              float* error);

}  // namespace facetrackerscommon
