// Following feature points from one frame to the next: the pyramidal
// Lucas-Kanade tracker whose window pixels are weighted by their closeness to
// a face centre, its bordered image pyramids made by 2 × 2 averaging, and
// rotation helpers (polar features, cyclic-shift rotation estimates, an
// intensity-centroid orientation). Everything runs on the calling thread and
// keeps no state between calls.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "vardotracker/free_rect.h"

namespace lkpyramid {

// Builds levels 0 … maxLevel (fewer when a level would be no larger than the
// window) of 8-bit `img`, each a view inside a buffer bordered by `winSize` on
// every side, filled by `pyrBorder` (BORDER_TRANSPARENT leaves it unfilled).
// Sizes halve with truncation; one and three channels are 2 × 2 averages,
// others cv::pyrDown. Level 0 is `img` itself when its parent has room for
// the border (and `tryReuseInputImage`). Buffers already in the list are
// reused when they fit. Returns the coarsest level's index.
int buildOpticalFlowPyramid(cv::InputArray img, cv::OutputArrayOfArrays pyramid, cv::Size winSize,
                            int maxLevel, int pyrBorder, bool tryReuseInputImage);

// The truncated 2 × 2 average of `src` into the allocated `dst` (8-bit, one
// or three channels; 2·dst's sides within src's sides − 2 … src's sides).
void linearPyrDown_8UC1(cv::Mat src, cv::Mat dst);
void linearPyrDown_8UC3(cv::Mat src, cv::Mat dst);

// The point indices one invoker call processes; the grain size is not used.
struct BlockedRange {
  BlockedRange(int begin, int end, int grainsize) : begin(begin), end(end), grainsize(grainsize) {}
  int begin;
  int end;
  int grainsize;
};

// Tracks points on one pyramid level. The images are views inside buffers
// bordered by the window size (the derivatives are CV_16S with the image's
// channels); an empty weight map means the fixed cone window weight. With a
// transform index and six-float transforms, each point whose transform is not
// the identity samples its previous-image window through it ((row, column)
// order, the window centre kept in place). Level 0 writes the status.
struct LKTrackerInvoker {
  LKTrackerInvoker(const cv::Mat& prevImg, const cv::Mat& prevDerivX, const cv::Mat& prevDerivY,
                   const cv::Mat_<float>& weights, const cv::Mat& nextImg,
                   const cv::Point2f* prevPts, cv::Point2f* nextPts, const int* transformIndex,
                   const float* transforms, unsigned char* status, float* err, cv::Size winSize,
                   cv::TermCriteria criteria, int level, int maxLevel, int flags,
                   float minEigThreshold);

  void operator()(const BlockedRange& range) const;

  const cv::Mat& prevImg;
  const cv::Mat& nextImg;
  const cv::Mat& prevDerivX;
  const cv::Mat& prevDerivY;
  const cv::Mat_<float>& weights;
  const cv::Point2f* prevPts;
  cv::Point2f* nextPts;
  const int* transformIndex;
  const float* transforms;
  unsigned char* status;
  float* err;
  cv::Size winSize;
  cv::TermCriteria criteria;
  int level;
  int maxLevel;
  int flags;
  float minEigThreshold;
};

// The pyramidal Lucas-Kanade tracker with face weights: at every level each
// window pixel counts by the weight map drawn from `faces` (1 near a face
// centre, 0 away from faces), or by a cone without faces. Either image may be
// a finished pyramid (a list of matrices). Flag 4 takes `nextPts` as initial
// guesses, flag 8 writes the minimum eigenvalue as the error. The centre
// lists and point head indices are not read. Windows are `winSize` rounded
// down to multiples of 4.
void calcOpticalFlowPyrLK(cv::InputArray prevImg, cv::InputArray nextImg,
                          std::vector<vardotracker::FreeRect> faces, cv::InputArray prevPts,
                          cv::InputOutputArray nextPts, const std::vector<cv::Point2f>& centres,
                          const std::vector<cv::Point2f>& centres2,
                          const std::vector<cv::Point2f>& predictedCentres,
                          const std::vector<int>& pointHeads, cv::OutputArray status,
                          cv::OutputArray err, cv::Size winSize, int maxLevel,
                          cv::TermCriteria criteria, int flags, double minEigThreshold);

// Fills the bordered weight map of one level (the level's size plus the
// window on every side): the larger over the faces of 1 within 0.375 face
// units of the centre, falling with twice the squared distance beyond.
void fillFaceWeights(const std::vector<vardotracker::FreeRect>& faces, cv::Mat_<float>& weights,
                     int level, cv::Size winSize);

// The Scharr derivatives of an 8-bit image (reflected at the edges) into two
// CV_16S images of its size and channels.
void calcSharrDeriv(const cv::Mat& src, cv::Mat& derivX, cv::Mat& derivY);

// Rotation between two views of a point's neighbourhood.

// The mean colour per ring (rows, innermost first) and sector (columns) of
// the annulus r0 ≤ d ≤ r1 around `centre`, each cell summed with the next
// `smoothing` − 1 sectors; 32-bit float with the image's channels. Pixels of
// the view's parent may be used. An annulus without pixels (also r1 ≤ r0, or
// fewer than one ring or sector) gives zeros.
cv::Mat getRadialFeature(const cv::Mat& image, cv::Point2f centre, float r0, float r1, int sectors,
                         int rings, int smoothing);
// The best of the cyclic sector shifts −2 … 2 from `from` to `to`: (angle in
// radians in [0, 2π), cost); the first of equal costs wins.
std::pair<float, float> getRotation(const cv::Mat& from, const cv::Mat& to);
// Refines a starting angle (radians) by five damped sub-sector steps.
std::pair<float, float> getRotation_gradient(const cv::Mat& from, const cv::Mat& to, float angle);
// (cos θ, sin θ) of the intensity-centroid orientation of the disc of radius
// `r` around the pixel nearest to `point`; the disc must lie in the image.
cv::Point2f IC_Aim(const cv::Mat& image, int r, cv::Point2f point);

}  // namespace lkpyramid
