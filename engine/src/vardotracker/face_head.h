// One head followed by the head tracker: where it is, how it moved last, the
// feature points the point-following methods move it with, its identity and
// key points, and the per-head state of the appearance checks (histogram,
// face comparator, Kalman pattern). A value: the tracker keeps heads in lists
// and copies them between lists. Copies share `move`'s data (never written
// in place; every update assigns a new matrix) and the Kalman pattern. Not
// locked; a head is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "keypoints/vud_key_points.h"
#include "vardotracker/face_comparator.h"
#include "vardotracker/free_rect.h"
#include "vardotracker/image_comparator_hsv.h"
#include "vardotracker/kalman_pattern.h"

namespace vardotracker {

// a.response > b.response.
bool keyPointsGreaterScore(const cv::KeyPoint& a, const cv::KeyPoint& b);

class FaceHead {
 public:
  // Least points for trackWithPoints and for a successful track.
  static constexpr size_t minFeaturesCount = 5;
  static constexpr size_t maxFeaturesCount = 25;
  // Least share of the followed points that must fit the head's motion.
  static constexpr float goodCountFactor = 0.3f;
  // Least distance between two feature points, unit coordinates.
  static constexpr float minFeaturesDistance = 0.105f;
  // The head in an appearance pattern: its larger side and the border
  // around it, pixels.
  static constexpr float patternFaceLength = 50.0f;
  static constexpr float patternCropBorder = 2.0f;

  // An empty `move` (no data or no elements) becomes the identity.
  FaceHead(int id, FreeRect rect, cv::Mat_<float> move, std::vector<cv::Point2f> features);

  int getID() const { return id; }
  FreeRect getRect() const { return rect; }
  // Drops the features and the Kalman pattern; everything else stays.
  void setRect(FreeRect r);

  void draw(cv::Mat* image, cv::Scalar colour, int thickness) const;
  void drawEllipse(cv::Mat* image, cv::Scalar colour, int thickness) const;

  // A detector's face rectangle becomes a head rectangle in place: 0.76 of
  // its width and 0.95 of its height about its centre, turned by `angle`
  // radians.
  static void correctDetectedFace(FreeRect& r, float angle);
  // The inverse scaling, back to the detector's face size; no turn undone.
  static void restoreFaceToDetected(FreeRect& r);

  // FAST corners, image coordinates, strongest first, inside the ellipse of
  // `region`; searched in the region's bounding box slid into the image.
  static std::vector<cv::Point2f> detectFeatures(const cv::Mat& image, FreeRect region,
                                                 int threshold);

  // The points to follow in `image` (where `rect` is valid), image
  // coordinates: the head's own features first, topped up with new corners,
  // at most maxFeaturesCount, no two closer than minFeaturesDistance units.
  void getFeatures(const cv::Mat& image, std::vector<cv::Point2f>* points) const;

  // Moves the head by the similarity that carries pointsOnFirst[i] (previous
  // frame) to pointsOnSecond[i] when enough points fit it; the fitting ones
  // inside the head's ellipse become its features. False, with nothing
  // changed, otherwise. Throws std::runtime_error for unequal lists or fewer
  // than minFeaturesCount pairs. `debug` and `goodPoints` may be null.
  bool trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst,
                       const std::vector<cv::Point2f>& pointsOnSecond, cv::Mat* debug,
                       std::vector<bool>* goodPoints);
  // Whether g of n followed points fitting is enough to move the head.
  static bool enoughGoodPoints(size_t n, size_t g);

  // Blends the head a quarter of the way towards the head rectangle that
  // fitted landmarks imply, when that agrees closely with the head. `fitted`
  // holds image positions (scores unused), `reference` the same landmarks in
  // unit coordinates of a reference face; with `fromPreviousFrame` the
  // landmarks belong to the frame before the head's last move.
  void acceptFeedback(const std::vector<std::pair<cv::Point2f, float>>& fitted,
                      const std::vector<cv::Point2f>& reference, bool fromPreviousFrame,
                      cv::Mat* debug);

  // OpenCV's pyramidal Lucas-Kanade on two finished pyramids (`prev` and
  // `next` are not read); one status per point.
  static void trackPoints(const cv::Mat_<unsigned char>& prev, const cv::Mat_<unsigned char>& next,
                          const std::vector<cv::Mat>& prevPyramid,
                          const std::vector<cv::Mat>& nextPyramid, int maxLevel, cv::Size winSize,
                          std::vector<cv::Point2f> prevPoints, std::vector<cv::Point2f>* nextPoints,
                          std::vector<bool>* status);

  FreeRect rect;
  // The last frame-to-frame motion, previous-frame to current-frame image
  // coordinates.
  cv::Mat_<float> move;
  // Unit coordinates of `rect`.
  std::vector<cv::Point2f> features;
  int id;
  vud::fitter::VudKeyPoints keyPoints;
  // Consecutive frames in which tracking failed, and since when (seconds).
  int occludedFrames = 0;
  double occlusionStart = 0;
  std::shared_ptr<KalmanPattern> kalmanPattern;
  int64_t histogramMatchTick = 0;  // cv::getTickCount ticks
  int histogramMismatchFrames = 0;
  ImageComparatorHSV<3, 3, 6> histogram;
  int comparatorFailures = 0;
  FaceComparator faceComparator;
};

}  // namespace vardotracker
