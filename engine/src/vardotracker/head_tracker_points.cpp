// Tracking method 0: every head follows its feature points, all heads in one
// face-weighted Lucas-Kanade call on the smallest region that holds their
// searches.
#include <algorithm>
#include <cmath>

#include "vardotracker/head_tracker.h"
#include "vardotracker/lkpyramid.h"
#include "vardotracker/utility.h"

namespace vardotracker {

namespace {
constexpr int kWindow = 12;
constexpr int kPyramidLevels = 3;
constexpr double kMinEigenvalue = 1e-4;
const cv::Scalar kRegionColour(255, 0, 255, 0);
const cv::Scalar kCroppedRegionColour(64, 255, 64, 0);
const cv::Scalar kLostPointColour(255, 0, 0, 0);
const cv::Scalar kTrackedHeadColour(255, 0, 0, 0);

cv::Point2f centreOf(const FreeRect& r) {
  const std::vector<cv::Point2f> corners = r.getCorners();
  cv::Point2f sum(0, 0);
  for (const auto& c : corners) sum += c;
  return sum * (1.0f / static_cast<float>(corners.size()));
}
}  // namespace

// Heads that cannot be followed are removed from the vector and the others keep their order, so an
// index into it is stale after the call. The region is cropped to the size of prev but cut from
// both images, so next must be at least as large.
void HeadTracker::trackHeads_LK(const cv::Mat& prev, const cv::Mat& next,
                                std::vector<FaceHead>* heads, cv::Mat* debug) {
  if (heads->empty()) return;
  timeStamp(15, true, "trackAllHeads LK", 97);
  std::vector<FreeRect> rects;
  rects.reserve(heads->size());
  // Copies, because they are shifted into region coordinates below while the heads themselves stay
  // in frame coordinates.
  for (const FaceHead& h : *heads) rects.push_back(h.rect);

  // One search region for all heads.
  const int margin =
      static_cast<int>(static_cast<float>(std::max(prev.rows, prev.cols)) * maxMoveFactor);
  // The margin is a share of the longer frame side: 320 by 240 with a factor of 0.09375 gives 30
  // pixels. The first head seeds the region, so the default empty rectangle at the origin never
  // enters the union.
  cv::Rect searchRegion;
  for (size_t j = 0; j < heads->size(); ++j) {
    const cv::Rect r = getRectForSearch((*heads)[j], margin, true, false);
    searchRegion = j == 0 ? r : boundingRect(searchRegion, r);
  }
  // A head may reach over the frame edge, and taking a sub-matrix that leaves its image throws.
  searchRegion = cropRect(searchRegion, cv::Rect(0, 0, prev.cols, prev.rows));
  if (debug) cv::rectangle(*debug, searchRegion, kRegionColour, 1, 8);
  cv::Mat prevCopy = prev;
  cv::Mat nextCopy = next;
  if (debug) cv::rectangle(*debug, searchRegion, kCroppedRegionColour, 2, 8);

  std::vector<pointToTrack> points;
  std::vector<cv::Point2f> features;
  std::vector<bool> withPoints(heads->size(), false);
  for (size_t j = 0; j < heads->size(); ++j) {
    (*heads)[j].getFeatures(prevCopy, &features);
    // A head skipped here adds no points, so its count in the last loop is zero and it ends as
    // lost.
    if (features.size() < FaceHead::minFeaturesCount) continue;
    withPoints[j] = true;
    for (const auto& p : features) points.push_back({p, static_cast<int>(j)});
  }
  // Sorting mixes the points of different heads, hence the head index beside each position. From
  // here on points, prevPoints, pointHeads, nextPoints and status share one index.
  std::sort(points.begin(), points.end(), pointToTrackLess);
  std::vector<cv::Point2f> prevPoints(points.size());
  std::vector<int> pointHeads(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    prevPoints[i] = points[i].position;
    pointHeads[i] = points[i].headIndex;
  }
  std::vector<cv::Point2f> nextPoints(points.size());
  // Stays empty when no head gave points; the loops over it then do nothing and every head is
  // marked lost.
  std::vector<unsigned char> status;

  timeStamp(14, true, "just calcOpticalFlowPyrLK", 97);
  const cv::Mat prevRegion = prevCopy(searchRegion);
  const cv::Mat nextRegion = nextCopy(searchRegion);
  const cv::Point2f corner(static_cast<float>(searchRegion.x), static_cast<float>(searchRegion.y));
  // Only these copies move into region coordinates. points[i].position keeps the frame coordinates
  // and is what trackWithPoints gets as the old position.
  for (auto& p : prevPoints) p -= corner;
  for (auto& r : rects) r.move(-corner.x, -corner.y);
  if (!points.empty()) {
    // The tracker does not read the centres; they are handed on as they are.
    std::vector<cv::Point2f> centres(heads->size(), cv::Point2f(0, 0));
    std::vector<cv::Point2f> predicted(heads->size(), cv::Point2f(0, 0));
    for (size_t j = 0; j < heads->size(); ++j) {
      if (!withPoints[j]) continue;
      // The last motion is applied first, in frame coordinates, and the corner is subtracted
      // afterwards. With a turn or a scale in the motion, the reverse order would give another
      // centre.
      FreeRect movedRect = (*heads)[j].rect;
      movedRect.move((*heads)[j].move);
      movedRect.move(-corner.x, -corner.y);
      centres[j] = centreOf(rects[j]);
      predicted[j] = centreOf(movedRect);
    }
    static const cv::TermCriteria term(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
    lkpyramid::calcOpticalFlowPyrLK(prevRegion, nextRegion, rects, prevPoints, nextPoints, centres,
                                    centres, predicted, pointHeads, status, cv::noArray(),
                                    cv::Size(kWindow, kWindow), kPyramidLevels, term, 0,
                                    kMinEigenvalue);
    for (auto& p : prevPoints) p += corner;
    for (auto& p : nextPoints) p += corner;
  }
  timeStamp(14, false, "just calcOpticalFlowPyrLK", 97);
  if (debug)
    for (size_t i = 0; i < status.size(); ++i)
      if (!status[i])
        cv::circle(*debug,
                   cv::Point(static_cast<int>(std::lrint(prevPoints[i].x)),
                             static_cast<int>(std::lrint(prevPoints[i].y))),
                   1, kLostPointColour, 1, 8);

  std::vector<bool> lost(heads->size(), false);
  timeStamp(28, true, "calculating all", 97);
  std::vector<cv::Point2f> oldPoints;
  std::vector<cv::Point2f> newPoints;
  oldPoints.reserve(FaceHead::maxFeaturesCount);
  newPoints.reserve(FaceHead::maxFeaturesCount);
  for (size_t k = 0; k < heads->size(); ++k) {
    oldPoints.clear();
    newPoints.clear();
    for (size_t i = 0; i < status.size(); ++i) {
      if (!status[i] || pointHeads[i] != static_cast<int>(k)) continue;
      oldPoints.push_back(points[i].position);
      newPoints.push_back(nextPoints[i]);
    }
    if (oldPoints.size() < FaceHead::minFeaturesCount) {
      lost[k] = true;
    } else if ((*heads)[k].trackWithPoints(oldPoints, newPoints, debug, nullptr)) {
      if (debug) (*heads)[k].drawEllipse(debug, kTrackedHeadColour, 2);
    } else {
      lost[k] = true;
    }
  }
  timeStamp(28, false, "calculating all", 97);
  // Erasing waits until the loop is over, since pointHeads refers to heads by their position in
  // the vector.
  eraseVector(heads, lost, false);
  timeStamp(15, false, "trackAllHeads LK", 97);
}

}  // namespace vardotracker
