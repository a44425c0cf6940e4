/*
 * Reduces each frame to a small grey crop aligned on the eyes and turns each pair of crops in a
 * row into one number, the vertical eye motion left once the motion of the whole crop is removed.
 * addFrame drives the path: prepare4track builds the crop, copmuteFaceMoveMap finds the flow from
 * the stored crop, and measurePair cleans, tests and averages it before addMeasure looks for a
 * swing. A frame that cannot be used, or a pair that cannot be measured, goes to addOcclusion
 * instead, so the next usable frame starts a new pair. The counters survive that; the stored frame
 * and the measures do not.
 */
#include "face_liveness/move_judge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "image/image_t.h"
#include "preprocessing/similarity.h"
#include "vud/utils/rassert.h"

// One more macro level expands the type constant before it is put into the
// message, so the texts name the number the check compares with.
#define MOVE_JUDGE_EXPANDED_RASSERT(expr, code) RASSERT(expr, code)

namespace vud::face_liveness {

namespace move_judge_detail {

const cv::Size kCropSize{100, 60};
// The eyes land 72.5 - 27.5 = 45 crop pixels apart, the same number as kMinEyeDistance, so an
// accepted face is never enlarged to fill the crop.
const cv::Point2d kLeftEyeInCrop{27.5, 30};
const cv::Point2d kRightEyeInCrop{72.5, 30};
constexpr double kHomographyThreshold = 3.0;
constexpr int kHomographyIterations = 2000;
constexpr double kHomographyConfidence = 0.995;
constexpr float kOcclusionShare = 12;
constexpr float kSigmaShare = 0.1f;

struct EyeCentres {
  cv::Point2f left;
  cv::Point2f right;
  float distance;
};

// Takes each centre as the midpoint of the two corners of that eye. All four corners must be
// present, since the lookup of a missing one fails. The unit of the distance is that of the
// points: picture pixels in prepare4track, crop pixels in measurePair.
EyeCentres eyeCentres(const vud::fitter::VudKeyPoints& keypoints) {
  using K = vud::fitter::VudKeyPoints;
  EyeCentres e;
  e.left = cv::Point2f((keypoints[K::FF_LEFT_EYE_LEFT] + keypoints[K::FF_LEFT_EYE_RIGHT]) * 0.5);
  e.right =
      cv::Point2f((keypoints[K::FF_RIGHT_EYE_RIGHT] + keypoints[K::FF_RIGHT_EYE_LEFT]) * 0.5);
  e.distance = static_cast<float>(cv::norm(e.right - e.left));
  return e;
}

}  // namespace move_judge_detail

TrackData prepare4track(const std::shared_ptr<imaget::ImageT>& image,
                        const vud::fitter::VudKeyPoints& keypoints) {
  using namespace move_judge_detail;
  RASSERT(image, 0xffe2a9f8);
  const EyeCentres eyes = eyeCentres(keypoints);
  TrackData result;
  // The empty image in this result is the signal that addFrame turns into an occlusion.
  if (eyes.distance < MoveJudge::kMinEyeDistance) return result;
  const cv::Mat m = vud::preprocessors::common::getTransf(eyes.left, eyes.right, kLeftEyeInCrop,
                                                          kRightEyeInCrop);
  const cv::Matx<float, 2, 3> mf(m);
  result.image = imaget::ImageT::warpAffine(true, image, mf, kCropSize, false, cv::INTER_LINEAR,
                                            cv::BORDER_CONSTANT, cv::Scalar::all(0))
                     ->getGray();
  MOVE_JUDGE_EXPANDED_RASSERT(result.image.type() == CV_8UC1, 0);
  result.keypoints = keypoints;
  std::vector<vud::fitter::VudKeyPoints::VudPoint> points = keypoints.getAllPoints();
  for (auto& p : points) {
    // Both old coordinates are read first, because p.x is overwritten before p.y is computed from
    // it. Using the matrix of the warp keeps the points on the crop's pixels.
    const float x = static_cast<float>(p.x);
    const float y = static_cast<float>(p.y);
    p.x = mf(0, 0) * x + mf(0, 1) * y + mf(0, 2);
    p.y = mf(1, 0) * x + mf(1, 1) * y + mf(1, 2);
  }
  result.keypoints.setPoints(points);
  result.keypoints.assertCorrect();
  return result;
}

FaceMoveMap copmuteFaceMoveMap(const TrackData& data1, const TrackData& data2) {
  RASSERT(!data1.image.empty(), 0);
  RASSERT(!data2.image.empty(), 0);
  MOVE_JUDGE_EXPANDED_RASSERT(data1.image.type() == CV_8UC1, 0);
  MOVE_JUDGE_EXPANDED_RASSERT(data2.image.type() == CV_8UC1, 0);
  RASSERT(data1.image.size() == data2.image.size(), 0);
  FaceMoveMap result;
  result.keypoints1 = data1.keypoints;
  result.keypoints2 = data2.keypoints;
  cv::Mat flow;
  // Dense flow: element (y, x) holds the (dx, dy) that leads from that pixel of the first crop to
  // its match in the second.
  cv::calcOpticalFlowFarneback(data1.image, data2.image, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
  result.move_map = flow;
  return result;
}

// Fits the homography that carries the moved pixels back to their places and keeps the distance by
// which each one misses. Least median fitting follows the motion shared by more than half of the
// pixels, so small areas such as eyelids stay in the residual. The Mat argument shares its pixels
// with the caller's, whose flow is therefore overwritten.
cv::Mat_<cv::Vec<float, 2> > eliminateHomography(cv::Mat_<cv::Vec<float, 2> > flow) {
  using namespace move_judge_detail;
  std::vector<cv::Point2f> grid;
  std::vector<cv::Point2f> moved;
  grid.reserve(flow.total());
  moved.reserve(flow.total());
  for (int y = 0; y < flow.rows; ++y) {
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Vec2f d = flow(y, x);
      grid.emplace_back(static_cast<float>(x), static_cast<float>(y));
      moved.emplace_back(static_cast<float>(x) + d[0], static_cast<float>(y) + d[1]);
    }
  }
  const cv::Mat h = cv::findHomography(moved, grid, cv::LMEDS, kHomographyThreshold,
                                       cv::noArray(), kHomographyIterations,
                                       kHomographyConfidence);
  // No homography fits (as when everything moved onto one spot): an empty
  // field, which the judge takes for an occlusion.
  if (h.empty()) return {};
  std::vector<cv::Point2f> mapped;
  cv::perspectiveTransform(moved, mapped, h);
  // Walks the points in the row by row order in which they were pushed above, so i stays matched
  // to (y, x).
  size_t i = 0;
  for (int y = 0; y < flow.rows; ++y) {
    for (int x = 0; x < flow.cols; ++x, ++i) {
      flow(y, x) = cv::Vec2f(mapped[i].x - static_cast<float>(x), mapped[i].y - static_cast<float>(y));
    }
  }
  return flow;
}

// Starting both ends at 0 lets a single measure count: {1.2} gives 1.2, {0.3, 0.9} gives 0.9 and
// not 0.6, and an empty history gives 0.
float MoveJudge::spread(const std::deque<float>& measures) {
  float largest = 0;
  float smallest = 0;
  for (float m : measures) {
    largest = std::max(largest, m);
    smallest = std::min(smallest, m);
  }
  return largest - smallest;
}

void MoveJudge::addOcclusion() {
  _has_previous = false;
  _measures.clear();
}

void MoveJudge::addMeasure(float measure, float eye_distance) {
  _measures.push_back(measure);
  while (static_cast<int>(_measures.size()) > kMeasuresKept) _measures.pop_front();
  // With crop eyes 45 apart the limit is 45 * 0.0222222, just under 1 pixel: 0.4 and -0.7 swing
  // 1.1 and count. Clearing the history keeps the same swing from being counted again with the
  // next measure.
  if (eye_distance * kMoveFactor < spread(_measures)) {
    ++_moves_count;
    _measures.clear();
  }
}

void MoveJudge::addFrame(const std::shared_ptr<imaget::ImageT>& image,
                         const vud::fitter::VudKeyPoints& keypoints) {
  using namespace move_judge_detail;
  RASSERT(image, 0xcb5d4102);
  // Nothing in the judge has changed yet, so a failure on bad keypoints leaves the stored frame
  // and the measures as they were.
  TrackData current = prepare4track(image, keypoints);
  if (current.image.empty()) {
    addOcclusion();
    return;
  }
  if (!_has_previous) {
    _previous = std::move(current);
    _has_previous = true;
    return;
  }
  const FaceMoveMap map = copmuteFaceMoveMap(_previous, current);
  measurePair(map, std::move(current));
}

void MoveJudge::measurePair(const FaceMoveMap& map, TrackData current) {
  using namespace move_judge_detail;
  const cv::Mat_<cv::Vec<float, 2> > residual = eliminateHomography(map.move_map);
  if (residual.empty()) {
    addOcclusion();
    return;
  }
  const EyeCentres eyes = eyeCentres(map.keypoints1);
  // The keypoints are in crop coordinates, so with eyes 45 apart the occlusion limit is 45 / 12 =
  // 3.75 pixels and sigma is 4.5.
  const float occlusion = eyes.distance / kOcclusionShare;
  const float sigma = kSigmaShare * eyes.distance;
  float s = 0;
  double w = 0;
  for (int y = 0; y < residual.rows; ++y) {
    for (int x = 0; x < residual.cols; ++x) {
      const cv::Vec2f d = residual(y, x);
      // One pixel beyond the limit discards the whole pair. `current` is not stored either, so two
      // frames are needed before the next measure.
      if (std::sqrt(d[0] * d[0] + d[1] * d[1]) > occlusion) {
        addOcclusion();
        return;
      }
    }
  }
  // Both eyes go into one weighted mean, so a lone eye moving 2 pixels gives about 1. The weight
  // falls to 0.61 at 4.5 pixels from a centre and 0.14 at 9.
  for (const cv::Point2f& c : {eyes.left, eyes.right}) {
    for (int y = 0; y < residual.rows; ++y) {
      for (int x = 0; x < residual.cols; ++x) {
        const float dx = static_cast<float>(x) - c.x;
        const float dy = static_cast<float>(y) - c.y;
        const float weight = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        s += weight * residual(y, x)[1];
        w += weight;
      }
    }
  }
  addMeasure(static_cast<float>(s / w), eyes.distance);
  ++_frames_count;
  _previous = std::move(current);
  _has_previous = true;
}

}  // namespace vud::face_liveness

#undef MOVE_JUDGE_EXPANDED_RASSERT
