/*
 * Carries a head rectangle from frame to frame and corrects it with fitted landmarks. getFeatures
 * chooses points in one frame, a point follower such as trackPoints finds them in the next, and
 * trackWithPoints turns the pairs into a motion that updates the rectangle, the stored motion and
 * the features together. Features are held in unit coordinates of the rectangle, so they ride
 * along with it. acceptFeedback blends in the rectangle that landmarks imply, using the stored
 * motion to compare both in the same frame.
 */
#include "vardotracker/face_head.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vardotracker/fast.h"
#include "vardotracker/motion_estimation.h"
#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {
namespace {

// A detector's face box against the head it belongs to.
constexpr float kHeadWidthFactor = 0.76f;
constexpr float kHeadHeightFactor = 0.95f;
constexpr int kFastThreshold = 5;
constexpr int kReweightings = 10;
// Feedback agreeing less than this with the head is dropped.
constexpr double kFeedbackMaxCentreShift = 0.1;   // of the mean size
constexpr double kFeedbackMaxSideChange = 0.051;  // of the mean side
constexpr float kFeedbackMaxTurn = 50.f;          // degrees
constexpr float kFeedbackHeadWeight = 3.f;
constexpr float kFeedbackFitWeight = 1.f;

const cv::Scalar kGreen(0, 255, 0, 0);
const cv::Scalar kRed(0, 0, 255, 0);

cv::Point rounded(const cv::Point2f& p) {
  return {static_cast<int>(lrintf(p.x)), static_cast<int>(lrintf(p.y))};
}

int clampTo(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// The copy matters: without it the matrix would point into the caller's Matx, which may be a
// temporary, and outlive it.
cv::Mat_<float> asMat(const cv::Matx<float, 3, 3>& m) { return cv::Mat_<float>(cv::Mat(m, true)); }

}  // namespace

bool keyPointsGreaterScore(const cv::KeyPoint& a, const cv::KeyPoint& b) {
  return a.response > b.response;
}

FaceHead::FaceHead(int id_, FreeRect rect_, cv::Mat_<float> move_,
                   std::vector<cv::Point2f> features_)
    : rect(rect_), move(move_), features(std::move(features_)), id(id_) {
  // acceptFeedback inverts the motion, so a head that has not moved yet needs an identity here
  // rather than an empty matrix.
  if (move.empty()) move = cv::Mat_<float>::eye(3, 3);
}

void FaceHead::setRect(FreeRect r) {
  rect = r;
  // Features are positions relative to the old rectangle; kept, they would name other places in
  // the image.
  features.clear();
  kalmanPattern.reset();
}

void FaceHead::draw(cv::Mat* image, cv::Scalar colour, int thickness) const {
  rect.draw(image, colour, thickness);
}

void FaceHead::drawEllipse(cv::Mat* image, cv::Scalar colour, int thickness) const {
  rect.drawEllipse(image, colour, thickness);
}

void FaceHead::correctDetectedFace(FreeRect& r, float angle) {
  r.move(r.makeTransform(angle, 0, 0, kHeadWidthFactor, kHeadHeightFactor));
}

void FaceHead::restoreFaceToDetected(FreeRect& r) {
  r.move(r.makeTransform(0, 0, 0, 1.f / kHeadWidthFactor, 1.f / kHeadHeightFactor));
}

std::vector<cv::Point2f> FaceHead::detectFeatures(const cv::Mat& image, FreeRect region,
                                                  int threshold) {
  if (image.empty()) return {};
  // The bounding box slid into the image with its width kept, as far as the
  // image allows.
  cv::Rect box = static_cast<cv::Rect>(region);
  // Only the left and top edges are slid. In an image 100 pixels wide, a box of width 40 at x =
  // -10 covers 0 to 39, one at x = 80 is cut to 80 to 99, and one beyond the right edge shrinks to
  // the last column.
  const int x0 = clampTo(box.x, 0, image.cols - 1);
  const int x1 = clampTo(x0 + box.width - 1, 0, image.cols - 1);
  const int y0 = clampTo(box.y, 0, image.rows - 1);
  const int y1 = clampTo(y0 + box.height - 1, 0, image.rows - 1);
  box = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  if (box.width <= 0 || box.height <= 0) return {};

  const cv::Mat_<unsigned char> gray = makeGray(image(box), false, {0, 0});
  std::vector<cv::KeyPoint> corners;
  timeStamp(31, true, "FAST", 97);
  fast::FAST_9_16(gray, corners, threshold, true);
  timeStamp(31, false, "FAST", 97);
  // getFeatures offers the corners to choosePoints in this order, so stronger ones get their place
  // first.
  std::sort(corners.begin(), corners.end(), keyPointsGreaterScore);

  std::vector<cv::Point2f> points;
  points.reserve(corners.size());
  for (const cv::KeyPoint& k : corners)
    points.emplace_back(k.pt.x + static_cast<float>(box.x), k.pt.y + static_cast<float>(box.y));
  const std::vector<bool> inside = region.containsEllipse(points);
  std::vector<cv::Point2f> kept;
  for (size_t i = 0; i < points.size(); ++i)
    if (inside[i]) kept.push_back(points[i]);
  return kept;
}

void FaceHead::getFeatures(const cv::Mat& image, std::vector<cv::Point2f>* points) const {
  timeStamp(9, true, "get features", 97);
  timeStamp(30, true, "detect features", 97);
  const std::vector<cv::Point2f> found = detectFeatures(image, rect, kFastThreshold);
  // In unit coordinates the least distance scales with the head: 0.105 is 12.6 pixels across a
  // width of 120.
  const std::vector<cv::Point2f> foundUnit = rect.getInside(found);
  timeStamp(30, false, "detect features", 97);

  std::vector<cv::Point2f> chosen;
  chosen.reserve(maxFeaturesCount);
  // Both calls fill the same list, so the head's own points take their places first and new
  // corners get what remains of the 25.
  choosePoints(features, static_cast<int>(maxFeaturesCount), minFeaturesDistance, &chosen);
  choosePoints(foundUnit, static_cast<int>(maxFeaturesCount), minFeaturesDistance, &chosen);
  *points = rect.getOutside(chosen);
  timeStamp(9, false, "get features", 97);
}

bool FaceHead::enoughGoodPoints(size_t n, size_t g) {
  // The product is cut to a whole number. Up to 19 points the minimum of five decides; from 20 on
  // the share does, with 20 points needing 6 and 25 needing 7.
  return g >= static_cast<size_t>(static_cast<float>(n) * goodCountFactor) && g >= minFeaturesCount;
}

bool FaceHead::trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst,
                               const std::vector<cv::Point2f>& pointsOnSecond, cv::Mat* debug,
                               std::vector<bool>* goodPoints) {
  const size_t n = pointsOnFirst.size();
  if (pointsOnSecond.size() != n || n < minFeaturesCount)
    throw std::runtime_error("FaceHead::trackWithPoints got wrong sizes of points vectors");

  timeStamp(-99, true, "calculateRigidTransformation_M_estimator", 97);
  std::vector<bool> flags;
  std::vector<cv::Point2f> predicted;
  const cv::Matx<float, 3, 3> t = calculateRigidTransformation_M_estimator(
      pointsOnFirst, pointsOnSecond, kReweightings, &flags, &predicted);
  timeStamp(-99, false, "calculateRigidTransformation_M_estimator", 97);
  const cv::Mat_<float> m = asMat(t);

  std::vector<cv::Point2f> kept;
  // The estimator's predicted positions become the features, not the measured ones in
  // pointsOnSecond.
  for (size_t i = 0; i < flags.size() && i < predicted.size(); ++i)
    if (flags[i]) kept.push_back(predicted[i]);
  if (flags.size() != n)
    vud::utils::rassert::failPlain("goodPoints.size() == pointsOnFirst.size()", 0x00000000);
  // Written before the decision below, so the caller gets the flags of a refused track too.
  if (goodPoints != nullptr) *goodPoints = flags;

  if (debug != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      cv::line(*debug, rounded(pointsOnFirst[i]), rounded(pointsOnSecond[i]), kGreen, 1, 8);
      cv::circle(*debug, rounded(pointsOnFirst[i]), 1, kGreen, 1, 8);
    }
    for (size_t i = 0, j = 0; i < n; ++i) {
      if (!flags[i]) continue;
      cv::line(*debug, rounded(pointsOnFirst[i]), rounded(kept[j++]), kRed, 1, 8);
      cv::circle(*debug, rounded(pointsOnFirst[i]), 1, kRed, 1, 8);
    }
  }

  if (!enoughGoodPoints(n, kept.size())) return false;
  // The order matters: kept holds positions in the current frame, so the rectangle has to move
  // before it can turn them into unit coordinates.
  rect.move(m);
  move = m;
  const std::vector<cv::Point2f> unit = rect.getInside(kept);
  const std::vector<bool> inside = rect.containsEllipseInside(unit);
  features.clear();
  for (size_t i = 0; i < unit.size(); ++i)
    if (inside[i]) features.push_back(unit[i]);
  return true;
}

void FaceHead::acceptFeedback(const std::vector<std::pair<cv::Point2f, float>>& fitted,
                              const std::vector<cv::Point2f>& reference, bool fromPreviousFrame,
                              cv::Mat* debug) {
  // Work goes on in a copy, so an early return or an exception from the estimator leaves the head
  // as it was.
  FreeRect cur = rect;
  if (fromPreviousFrame) cur.move(cv::Mat_<float>(move.inv(cv::DECOMP_LU)));

  // --- the head rectangle the landmarks imply ---
  std::vector<cv::Point2f> points;
  points.reserve(fitted.size());
  for (const auto& f : fitted) points.push_back(f.first);
  // The reference lies in the unit coordinates of a face, so the transform that carries it onto
  // the landmarks is also that face's rectangle in the image.
  FreeRect fit(asMat(calculateRigidTransformation_M_estimator(reference, points, kReweightings,
                                                              nullptr, nullptr)));
  if (debug != nullptr) {
    cur.draw(debug, cv::Scalar(128, 0, 0, 0), 1);
    for (const cv::Point2f& p : points) cv::circle(*debug, rounded(p), 1, kRed, cv::FILLED, 8);
    for (const cv::Point2f& p : fit.getOutside(reference))
      cv::circle(*debug, rounded(p), 1, kGreen, cv::FILLED, 8);
  }
  // The fit is still a face rectangle. Without this scaling the side test below would refuse even
  // a perfect fit, as 100 against 76.
  correctDetectedFace(fit, 0);
  const auto f = static_cast<cv::RotatedRect>(fit);
  if (debug != nullptr) {
    fit.draw(debug, cv::Scalar(0, 128, 0, 0), 1);
    cv::circle(*debug, rounded(f.center), 4, kRed, cv::FILLED, 8);
  }

  // --- agreement with the head ---
  const auto c = static_cast<cv::RotatedRect>(cur);
  const double meanW = (static_cast<double>(f.size.width) + c.size.width) * 0.5;
  const double meanH = (static_cast<double>(f.size.height) + c.size.height) * 0.5;
  // The means are cut to whole pixels: sides of 76 and 95 give a size of 85, so the centres may
  // lie 8.5 pixels apart.
  const int wi = static_cast<int>(meanW);
  const int hi = static_cast<int>(meanH);
  const int size = (wi + hi) / 2;
  const double dist = cv::norm(f.center - c.center);
  float turn = 1e9f;
  // Angles wrap around: 175 and -175 degrees differ by 350 as plain numbers, and adding 360 brings
  // out the true 10.
  for (const float k : {-720.f, -360.f, 0.f, 360.f, 720.f})
    turn = std::min(turn, std::fabs(f.angle - c.angle + k));
  if (kFeedbackMaxCentreShift * size < dist ||
      std::fabs(f.size.width - c.size.width) > wi * kFeedbackMaxSideChange ||
      std::fabs(f.size.height - c.size.height) > hi * kFeedbackMaxSideChange ||
      turn > kFeedbackMaxTurn)
    return;

  cur = combineFreeRects(cur, fit, kFeedbackHeadWeight, kFeedbackFitWeight);
  if (fromPreviousFrame) cur.move(move);
  rect = cur;
  if (debug != nullptr) cv::circle(*debug, rounded(f.center), 4, kGreen, cv::FILLED, 8);
}

void FaceHead::trackPoints(const cv::Mat_<unsigned char>& /*prev*/,
                           const cv::Mat_<unsigned char>& /*next*/,
                           const std::vector<cv::Mat>& prevPyramid,
                           const std::vector<cv::Mat>& nextPyramid, int maxLevel, cv::Size winSize,
                           std::vector<cv::Point2f> prevPoints,
                           std::vector<cv::Point2f>* nextPoints, std::vector<bool>* status) {
  static const cv::TermCriteria criteria(cv::TermCriteria::COUNT, 30, 0.01);
  timeStamp(10, true, "calcOpticalFlowPyrLK", 97);
  std::vector<unsigned char> found;
  std::vector<float> errors;
  // With flags at 0 nextPoints is output only, not a first guess. winSize must not exceed the
  // window the pyramids were padded for.
  cv::calcOpticalFlowPyrLK(prevPyramid, nextPyramid, prevPoints, *nextPoints, found, errors,
                           winSize, maxLevel, criteria, 0, 1e-4);
  timeStamp(10, false, "calcOpticalFlowPyrLK", 97);
  status->assign(found.size(), false);
  for (size_t i = 0; i < found.size(); ++i) (*status)[i] = found[i] != 0;
}

}  // namespace vardotracker
