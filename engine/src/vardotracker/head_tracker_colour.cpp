// The colour-pattern step of one head and the three tracking methods built
// on it: colour pattern (1), a coarse and a fine pass per head; hybrid (2), a
// colour-pattern prediction refined by Lucas-Kanade points on crops scaled to
// a fixed head size; hybrid Kalman (3), where each head is followed against
// its own Kalman-filtered appearance pattern, which learns every accepted
// view with the pixels around lost points marked hidden. A head that method
// 3 does not find, or whose pattern refuses the view, stays in place and
// counts occluded frames; the lost-head check decides when to give it up.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "facetrackerscommon/color_pattern.h"
#include "vardotracker/head_tracker.h"
#include "vardotracker/kalman_pattern.h"
#include "vardotracker/lkpyramid.h"
#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {

namespace {

// Colour-pattern method: the scales bring the head's larger side to at most
// 40 (coarse pass) and 80 pixels (fine pass); the coarse pass searches the
// head's own margin, the fine pass this many pixels around the first result.
constexpr float kCoarseSide = 40;
constexpr float kFineSide = 80;
constexpr int kPatternBorder = 5;
constexpr int kFineMargin = 30;
// Compared with a whole-pixel area after cropping to the frame: 21 × 19 = 399 loses the head, 20 ×
// 20 = 400 lets it be tracked. The fine limit below works differently, since falling short of it
// just keeps the coarse result.
constexpr int kMinCoarseArea = 400;
constexpr int kMinFineArea = 1600;

// Hybrid method: the head's larger side in the colour step and in the
// Lucas-Kanade step.
constexpr float kHybridColourSide = 25;
constexpr float kHybridPointsSide = 50;
// Areas are whole pixels, so 156 skips the colour step and 157 runs it.
constexpr double kMinHybridColourArea = 156.25;

// Hybrid Kalman method: the head in the colour step is half its pattern
// size; a colour result of this error or more is not taken.
constexpr float kColourStepScale = 0.5f;
constexpr float kMaxColourError = 25;

// The Lucas-Kanade step of both hybrids.
constexpr int kPatchWindow = 13;
// One level above the full-size image. The hybrid Kalman method also takes that level as its
// half-size colour pattern, so lowering this to 0 would send it to the resize fallback.
constexpr int kPatchLevels = 1;
constexpr double kPatchMinEigenvalue = 1e-4;
constexpr int kStartFromGuesses = 4;  // the point tracker's flag

// The colour-pattern values of each step: tolerance, top clusters, largest
// region, radius; the hybrids share theirs.
constexpr int kColourTolerance = 20;
constexpr int kCoarseClusters = 60;
constexpr int kCoarseRegion = 200;
constexpr int kCoarseRadius = 10;
constexpr int kFineRadius = 20;
constexpr int kHybridClusters = 30;
constexpr int kHybridRegion = 1000000;
constexpr int kHybridRadius = 9;

// A new head's pattern: measurement variance, largest process variance,
// smallest rejection threshold, residual history, largest rejection run,
// threshold factor, residual scale, smallest inlier share.
constexpr float kMeasurementVariance = 30;
constexpr float kMaxProcessVariance = 100;
constexpr float kMinOutlierThreshold = 10;
constexpr int kResidualHistory = 11;
constexpr unsigned char kMaxOutlierFrames = 3;
constexpr float kOutlierSigmaFactor = 2.0f;
constexpr float kResidualScale = 0.9545f;
constexpr float kMinInlierFraction = 0.5f;

const cv::Scalar kColourStepColour(0, 255, 255, 0);
const cv::Scalar kPointsStepColour(0, 0, 255, 0);

using Colour = facetrackerscommon::ColorImage;

// Maps a full-frame point p to (p - crop corner) * s. With a crop at (100, 50) and s = 0.5, the
// point (120, 70) becomes (10, 10).
cv::Matx33f cropTransform(cv::Rect crop, float s) {
  return {s, 0, -static_cast<float>(crop.x) * s, 0, s, -static_cast<float>(crop.y) * s, 0, 0, 1};
}

// The copy is needed because the argument is often a temporary; a header that shared its memory
// would dangle after the call.
cv::Mat_<float> matOf(const cv::Matx33f& m) { return cv::Mat_<float>(cv::Mat(m, true)); }

cv::Matx33f invertedLU(const cv::Matx33f& m) { return m.inv(cv::DECOMP_LU); }

cv::Mat_<float> invertedLU(const cv::Mat_<float>& m) { return m.inv(cv::DECOMP_LU); }

// Takes the sides of the rotated box, not of its upright bounds, so a head that merely rolls keeps
// its size and with it the scales derived from it.
float maxSideOf(const FreeRect& r) {
  const auto box = static_cast<cv::RotatedRect>(r);
  return std::max(box.size.width, box.size.height);
}

cv::Mat scaledCrop(const cv::Mat& image, cv::Rect crop, float s) {
  cv::Mat out;
  cv::resize(image(crop), out, cv::Size(), s, s, cv::INTER_LINEAR);
  return out;
}

// Drops the points the point tracker lost, with their guesses, in order.
void keepFollowed(const std::vector<unsigned char>& status, std::vector<cv::Point2f>* points,
                  std::vector<cv::Point2f>* guesses) {
  // Compacts in place: kept never runs ahead of j, so no unread element is overwritten. Status 1,
  // 0, 1 leaves the elements 0 and 2 of both lists, still paired by index. The status list itself
  // is not shortened, so it no longer lines up with the points afterwards.
  size_t kept = 0;
  for (size_t j = 0; j < points->size(); ++j) {
    if (!status[j]) continue;
    (*points)[kept] = (*points)[j];
    (*guesses)[kept] = (*guesses)[j];
    ++kept;
  }
  points->resize(kept);
  guesses->resize(kept);
}

void checkSquare(const cv::Mat& m) {
  if (m.rows != 3 || m.cols != 3)
    vud::utils::rassert::failPlain("src.rows == 3 && src.cols == 3", 0x00000000);
}

}  // namespace

// A crop inside its image, checked in this order; the messages name the
// caller's variables.
#define CHECK_CROP(crop, image)                                 \
  do {                                                          \
    RASSERT(crop.x >= 0, 0x00000000);                           \
    RASSERT(crop.y >= 0, 0x00000000);                           \
    RASSERT(crop.width > 0, 0x00000000);                        \
    RASSERT(crop.height > 0, 0x00000000);                       \
    RASSERT(crop.x + crop.width - 1 < image.cols, 0x00000000);  \
    RASSERT(crop.y + crop.height - 1 < image.rows, 0x00000000); \
  } while (false)

// Returns a 3 × 3 motion that ends in full-frame coordinates of the second image. It starts in
// full-frame coordinates of the first image or, with firstIsPattern, in the pattern's own pixels.
// The rect must be given in that same starting system.
cv::Mat HeadTracker::headTrackCP(const FreeRect& rect, const cv::Mat_<cv::Vec3b>& inputFirst,
                                 bool firstIsPattern, double angle,
                                 const cv::Mat_<cv::Vec3b>& inputSecond,
                                 cv::Mat_<unsigned char>& mask, cv::Rect cropFirst,
                                 cv::Rect cropSecond, cv::Rect searchArea, float scale,
                                 int tolerance, int topClusters, int maxRegionSize, int radius,
                                 bool connectedOnly, bool quantizedColors,
                                 bool recountOriginalVotes, bool translationOnly, float* error) {
  // OpenCV's exceptions derive from std::exception too, so a bad region or resize leaves through
  // the same wrapper as a failed crop check.
  try {
    const float s = scale;
    facetrackerscommon::ColorImage first;
    // The pattern is used at the size it has, and the scale then applies to the second image
    // alone. The caller must therefore choose a scale that brings the head there to the pattern's
    // size.
    if (firstIsPattern) {
      first = inputFirst;
    } else {
      CHECK_CROP(cropFirst, inputFirst);
      cv::resize(inputFirst(cropFirst), first, cv::Size(), s, s, cv::INTER_LINEAR);
    }
    // A view into the caller's mask, not a copy, so the mask must be at least as large as the
    // scaled first image. The callers pass a frame-sized or pattern-sized mask with scales of at
    // most 1 on the first image, which satisfies this.
    facetrackerscommon::Mask maskArea = mask(cv::Rect(0, 0, first.cols, first.rows));

    CHECK_CROP(cropSecond, inputSecond);
    facetrackerscommon::ColorImage second;
    cv::resize(inputSecond(cropSecond), second, cv::Size(), s, s, cv::INTER_LINEAR);

    const cv::Matx33f t1 = firstIsPattern ? cv::Matx33f::eye() : cropTransform(cropFirst, s);
    const cv::Matx33f t2 = cropTransform(cropSecond, s);

    // The head's ellipse is the pattern's support.
    FreeRect r = rect;
    // In pattern mode the rect is already in pattern pixels; otherwise it has to follow the image
    // into the scaled crop before its ellipse and centre are used.
    if (!firstIsPattern) r.move(matOf(t1));
    cv::Mat maskImage = maskArea;
    r.drawEllipse(&maskImage, cv::Scalar(255, 0, 0, 0), -1);

    const auto box = static_cast<cv::RotatedRect>(r);
    const cv::Point centre(static_cast<int>(std::lrintf(box.center.x)),
                           static_cast<int>(std::lrintf(box.center.y)));
    // Expresses the search area relative to the second crop, in scaled pixels. With the area at x
    // = 130, the crop at x = 100 and s = 0.5, the origin is 15. The casts cut towards zero.
    const cv::Point origin(static_cast<int>(static_cast<float>(searchArea.x - cropSecond.x) * s),
                           static_cast<int>(static_cast<float>(searchArea.y - cropSecond.y) * s));
    // The added 2 makes up for the cut fraction and keeps the size at 2 or more even for an empty
    // area: a width of 61 at s = 0.5 gives 32.
    const cv::Size size(static_cast<int>(s * static_cast<float>(searchArea.width) + 2.0),
                        static_cast<int>(s * static_cast<float>(searchArea.height) + 2.0));

    const cv::Matx<float, 2, 3> a = facetrackerscommon::trackCP(
        first, maskArea, centre, firstIsPattern ? angle : 0.0, second, origin, size, tolerance,
        topClusters, maxRegionSize, radius, connectedOnly, quantizedColors, recountOriginalVotes,
        translationOnly, error);
    // Adds the row 0, 0, 1 so that the 2 × 3 result can be chained with the crop transforms.
    cv::Matx33f a3 = cv::Matx33f::eye();
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) a3(i, j) = a(i, j);

    // Read from right to left: first frame to its crop, crop to crop, second crop back to the
    // frame. With s = 0.5, crops at x = 100 and x = 80 and a found shift of 13, x = 120 goes to
    // 10, then 23, then 46 + 80 = 126, a motion of 6 pixels.
    if (!firstIsPattern) return cv::Mat(invertedLU(t2) * a3 * t1, true);
    // The turn by -angle is applied to the pattern first, so the returned matrix contains it and
    // callers need not add it again.
    const cv::Matx33f m = cv::Mat(r.makeTransform(static_cast<float>(-angle), 0, 0, 1, 1));
    return cv::Mat(invertedLU(t2) * a3 * m, true);
  } catch (const std::exception& e) {
    wrapTrackerError(e);
  }
}

#undef CHECK_CROP

void HeadTracker::trackHeads_colorPattern(const cv::Mat& prev, const cv::Mat& next,
                                          std::vector<FaceHead>* heads, cv::Mat* /*debug*/) {
  if (heads->empty()) return;
  timeStamp(15, true, "trackAllHeads colorPattern", 97);
  // Lost heads are marked and erased after the loop, so the indices stay valid while it runs.
  std::vector<bool> lost(heads->size(), false);
  cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(prev.rows, prev.cols);
  const Colour prevColour = prev;
  const Colour nextColour = next;
  // This method accepts frames of different sizes, so the pattern is clipped to the previous frame
  // and the search to the next one. The hybrids clip both to one rectangle and therefore insist on
  // equal sizes.
  const cv::Rect prevFrame(0, 0, prev.cols, prev.rows);
  const cv::Rect nextFrame(0, 0, next.cols, next.rows);
  for (size_t i = 0; i < heads->size(); ++i) {
    FaceHead& head = (*heads)[i];
    const float maxSide = maxSideOf(head.rect);
    // The cap at 1 means a small head is never enlarged. A 160-pixel head gets 0.25 here and 0.5
    // in the fine pass; a 30-pixel head gets 1 in both.
    const float coarse = std::min(1.0f, kCoarseSide / maxSide);
    const float fine = std::min(1.0f, kFineSide / maxSide);
    const int margin = static_cast<int>(maxSide * searchFactor);

    const cv::Rect patternRect =
        cropRect(expandRect(static_cast<cv::Rect>(head.rect), kPatternBorder), prevFrame);
    if (patternRect.width < 1 || patternRect.height < 1) {
      lost[i] = true;
      continue;
    }
    // This search is stretched by the head's last motion, so it must be computed before head.move
    // is overwritten below.
    const cv::Rect searchRect = cropRect(getRectForSearch(head, margin, true, false), nextFrame);
    if (searchRect.width * searchRect.height < kMinCoarseArea) {
      lost[i] = true;
      continue;
    }
    const cv::Rect centreRect = getRectForSearch(head, margin, true, true);

    // Coarse pass over the whole margin.
    const cv::Mat r1 =
        headTrackCP(head.rect, prevColour, false, 0.0, nextColour, mask, patternRect, searchRect,
                    centreRect, coarse, kColourTolerance, kCoarseClusters, kCoarseRegion,
                    kCoarseRadius, true, true, true, true, nullptr);
    // Moving the head now makes the fine search centre on the coarse result. The last motion is
    // left out of that search because it has already been accounted for.
    head.rect.move(r1);
    head.move = r1;

    // Fine pass around the coarse result; it replaces the coarse motion.
    const cv::Rect search2 = cropRect(getRectForSearch(head, kFineMargin, false, false), nextFrame);
    // Too little of the fine search lies in the frame, as with 41 × 39 = 1599 pixels. The head is
    // not lost: it keeps the coarse position and motion.
    if (search2.width * search2.height < kMinFineArea) continue;
    const cv::Rect centre2 = getRectForSearch(head, kFineMargin, false, true);
    float error = 0;
    const cv::Mat_<float> r2 =
        headTrackCP(head.rect, prevColour, false, 0.0, nextColour, mask, patternRect, search2,
                    centre2, fine, kColourTolerance, kCoarseClusters, kCoarseRegion, kFineRadius,
                    true, true, true, false, &error);
    // r2 is the whole motion from the previous frame, while the rect already contains the coarse
    // one, which is therefore undone first. With a coarse shift of 8 and a fine one of 6, the rect
    // moves by -2 and ends at 6. head.move must still hold the coarse motion here, so the next
    // line has to come second.
    head.rect.move(cv::Mat_<float>(r2 * invertedLU(head.move)));
    head.move = r2;
  }
  eraseVector(heads, lost, false);
  timeStamp(15, false, "trackAllHeads colorPattern", 97);
}

void HeadTracker::trackHeads_hybrid(const cv::Mat& prev, const cv::Mat& next,
                                    std::vector<FaceHead>* heads, cv::Mat* debug) {
  // Without heads the frames are not examined at all, so even grey or unequal ones pass. Otherwise
  // the sizes are checked before the types.
  if (heads->empty()) return;
  if (prev.size() != next.size())
    throw std::runtime_error("HeadTracker::trackHeads_hybrid got images of different sizes");
  if (prev.type() != CV_8UC3 || next.type() != CV_8UC3)
    throw std::runtime_error("HeadTracker::trackHeads_hybrid got not CV_8UC3 image");
  timeStamp(-1, true, "trackAllHeads Hybrid", 97);
  static const cv::TermCriteria term(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
  std::vector<bool> lost(heads->size(), false);
  cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(prev.rows, prev.cols);
  const Colour prevColour = prev;
  const Colour nextColour = next;
  const cv::Rect frame(0, 0, prev.cols, prev.rows);
  std::vector<cv::Point2f> points;
  std::vector<cv::Point2f> guesses;
  std::vector<unsigned char> status;
  for (size_t i = 0; i < heads->size(); ++i) {
    FaceHead& head = (*heads)[i];
    const float maxSide = maxSideOf(head.rect);
    // An 80-pixel head gives sCP = 25 / 80 = 0.3125 and k = 50 / 80 = 0.625. One pixel of the
    // colour step is then 3.2 frame pixels, which is why the points are needed to refine it.
    const float sCP = std::min(1.0f, kHybridColourSide / maxSide);
    const float k = std::min(1.0f, kHybridPointsSide / maxSide);
    // A border of about 7 pixels in the scaled crop, expressed in frame pixels: k = 0.625 gives
    // 11. After the cut at least 6 scaled pixels remain, half of the 13-pixel window, so windows
    // at the head's edge still fit unless the frame itself ends there.
    const int l = static_cast<int>(7 / k);

    const cv::Rect patternRect = cropRect(expandRect(static_cast<cv::Rect>(head.rect), l), frame);
    if (patternRect.width < 1 || patternRect.height < 1) {
      lost[i] = true;
      continue;
    }

    // Colour-pattern prediction.
    timeStamp(-2, true, "colorPattern track in Hybrid", 97);
    const int margin = static_cast<int>(searchFactor * maxSide);
    const cv::Rect searchRect = cropRect(getRectForSearch(head, margin, true, false), frame);
    // Stays empty when the search area is too small; that emptiness is what marks the colour step
    // as failed.
    cv::Mat_<float> cp;
    // The sides are tested as well as the area, because two negative sides would multiply to a
    // positive one.
    if (searchRect.width * searchRect.height >= kMinHybridColourArea && searchRect.width > 0 &&
        searchRect.height > 0) {
      const cv::Rect centreRect = getRectForSearch(head, margin, true, true);
      cp = headTrackCP(head.rect, prevColour, false, 0.0, nextColour, mask, patternRect, searchRect,
                       centreRect, sCP, kColourTolerance, kHybridClusters, kHybridRegion,
                       kHybridRadius, false, false, true, true, nullptr);
    }
    const bool cpOk = !cp.empty();
    timeStamp(-2, false, "colorPattern track in Hybrid", 97);
    if (debug && cpOk) {
      FreeRect predicted = head.rect;
      predicted.move(cp);
      predicted.drawEllipse(debug, kColourStepColour, 2);
    }

    // Lucas-Kanade refinement on crops scaled to the fixed head size.
    timeStamp(-3, true, "LK track in Hybrid", 97);
    // A copy takes the prediction, since head.rect must remain at the old position for cutting the
    // pattern and finding its points.
    FreeRect lkRect = head.rect;
    if (cpOk) lkRect.move(cp);
    // Adds 10 scaled pixels to the pattern's border as room for error in the prediction: with k =
    // 0.625 that is 11 + 16 = 27 frame pixels on each side.
    const cv::Rect lkSearch = cropRect(
        expandRect(static_cast<cv::Rect>(lkRect), static_cast<int>(static_cast<float>(l) + 10 / k)),
        frame);
    // The head is given up even if the colour step returned a result, because the place it points
    // to is outside the frame.
    if (lkSearch.width < 1 || lkSearch.height < 1) {
      lost[i] = true;
      timeStamp(-3, false, "LK track in Hybrid", 97);
      continue;
    }
    // Both crops use the same k, so a head of unchanged size covers the same number of pixels in
    // each and the windows compare like with like.
    const cv::Mat prevSmall = scaledCrop(prev, patternRect, k);
    const cv::Mat nextSmall = scaledCrop(next, lkSearch, k);
    const cv::Mat_<float> tp = matOf(cropTransform(patternRect, k));
    const cv::Mat_<float> tn = matOf(cropTransform(lkSearch, k));

    FreeRect predicted = lkRect;
    predicted.move(tn);
    // From here head.rect is in pixels of the small previous crop, not of the frame. A head that
    // is kept must be brought back by one of the branches at the end of the loop.
    head.rect.move(tp);
    const FreeRect shape = head.rect;

    bool lkOk = false;
    head.getFeatures(prevSmall, &points);
    if (points.size() >= FaceHead::minFeaturesCount) {
      // Takes the points' places relative to the head and lays them out on the predicted head.
      // Without a colour result the prediction is the old position, so the search starts from no
      // motion.
      guesses = predicted.getOutside(shape.getInside(points));
      lkpyramid::calcOpticalFlowPyrLK(prevSmall, nextSmall, {head.rect}, points, guesses, {}, {},
                                      {}, {}, status, cv::noArray(),
                                      cv::Size(kPatchWindow, kPatchWindow), kPatchLevels, term,
                                      kStartFromGuesses, kPatchMinEigenvalue);
      keepFollowed(status, &points, &guesses);
      // Counted again, because the tracker may have lost points that were there before.
      if (points.size() >= FaceHead::minFeaturesCount)
        lkOk = head.trackWithPoints(points, guesses, debug, nullptr);
    }
    timeStamp(-3, false, "LK track in Hybrid", 97);

    if (lkOk) {
      // After success the rect lies in the small next crop, so the inverse of tn alone returns it
      // to the frame. The motion runs from crop to crop and needs both ends: tp to enter the
      // previous crop, then the inverse of tn to leave the next one.
      const cv::Mat_<float> back = invertedLU(tn);
      head.rect.move(back);
      head.move = cv::Mat_<float>(back * head.move * tp);
    } else if (cpOk) {
      // The points failed, so the rect is taken to be still in the previous crop. It returns to
      // the frame before the colour motion, which is in frame coordinates, is applied.
      head.rect.move(invertedLU(tp));
      head.rect.move(cp);
      head.move = cp;
    } else {
      lost[i] = true;
    }
  }
  eraseVector(heads, lost, false);
  timeStamp(-1, false, "trackAllHeads Hybrid", 97);
}

// Marks a pixel with 255 when its two nearest points both failed, and with 0 otherwise. Requiring
// two keeps a single stray failure among followed points from hiding anything.
cv::Mat getOcclusionMapByPoints(const std::vector<std::pair<cv::Point2f, bool>>& points,
                                cv::Size size) {
  RASSERT(!points.empty(), 0x00000000);
  cv::Mat_<unsigned char> map(size);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // With a single point the second place is never filled and keeps its true flag, so nothing
      // is marked even if that point failed.
      double nearest = std::numeric_limits<double>::max();
      double second = std::numeric_limits<double>::max();
      bool nearestOk = true;
      bool secondOk = true;
      for (const auto& [p, ok] : points) {
        const double dx = static_cast<double>(p.x) - x;
        const double dy = static_cast<double>(p.y) - y;
        const double d = std::sqrt(dx * dx + dy * dy);
        // A new nearest point pushes the former one to second place, flag included. Distances 5,
        // 3, 4 end with 3 and 4; without the push or the second branch, the 4 or the 5 would be
        // misplaced.
        if (d < nearest) {
          second = nearest;
          secondOk = nearestOk;
          nearest = d;
          nearestOk = ok;
        } else if (d < second) {
          second = d;
          secondOk = ok;
        }
      }
      map(y, x) = !nearestOk && !secondOk ? 255 : 0;
    }
  }
  return map;
}

// The bound itself is refused: 24.99 is kept, 25 is not. A NaN error is refused too, as the
// comparison is false.
bool HeadTracker::colourResultKept(float error) { return error < kMaxColourError; }

// Heads are never erased here. For each one the order is pattern, colour prediction, points, then
// pattern update, and an iteration that does not end in an accepted update falls through to the
// occlusion count at the bottom. Unlike in the hybrid method, the size and type errors also pass
// through the tracker's wrapper.
void HeadTracker::trackHeads_hybridKalman(const cv::Mat& prev, const cv::Mat& next,
                                          std::vector<FaceHead>* heads, cv::Mat* debug) {
  try {
    if (heads->empty()) return;
    if (prev.size() != next.size())
      throw std::runtime_error(
          "HeadTracker::trackHeads_hybridKalman got images of different sizes");
    if (prev.type() != CV_8UC3 || next.type() != CV_8UC3)
      throw std::runtime_error("HeadTracker::trackHeads_hybridKalman got not CV_8UC3 image");
    timeStamp(-1, true, "trackAllHeads Hybrid Kalman", 97);
    static const cv::TermCriteria term(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
    const facetrackerscommon::ColorImage nextColour = next;
    const float border = static_cast<float>(static_cast<int>(FaceHead::patternCropBorder));
    std::vector<cv::Mat> pyramid;
    std::vector<cv::Point2f> features;
    std::vector<cv::Point2f> guesses;
    std::vector<unsigned char> status;
    std::vector<bool> goodPoints;
    for (FaceHead& head : *heads) {
      // Pattern geometry: the larger side becomes the pattern's face length.
      const auto box = static_cast<cv::RotatedRect>(head.rect);
      const float maxSide = std::max(box.size.width, box.size.height);
      // There is no cap at 1, so small heads are enlarged to the pattern's face length. A 64 × 80
      // head with a face length of 50 gives f = 0.625 and a 40 × 50 pattern, or 44 × 54 with a
      // border of 2 on each side.
      const float f = FaceHead::patternFaceLength / maxSide;
      const cv::Size2f patternSize(box.size.width * f, box.size.height * f);
      const cv::Mat_<float> extractH = matOf(head.rect.getExtractHomography(border, patternSize));

      if (!head.kalmanPattern) {
        // The first pattern comes from the previous frame, where the head's position is known.
        // Mirrored borders fill whatever lies outside the frame, so no black edge enters the
        // pattern.
        const cv::Mat first =
            head.rect.extractRect(prev, border, patternSize, cv::INTER_LINEAR,
                                  cv::BORDER_REFLECT_101, cv::Scalar(0), cv::Size(0, 0));
        cv::Mat mask = cv::Mat::zeros(first.size(), CV_8UC1);
        FreeRect inPattern = head.rect;
        // The mask has the pattern's pixels, so the head has to be moved there before its ellipse
        // is drawn.
        inPattern.move(extractH);
        inPattern.drawEllipse(&mask, cv::Scalar(255), -1);
        head.kalmanPattern = std::make_shared<KalmanPattern>(
            first, mask, kMeasurementVariance, kMaxProcessVariance, kMinOutlierThreshold,
            kResidualHistory, kMaxOutlierFrames, kOutlierSigmaFactor, kResidualScale,
            kMinInlierFraction);
      }

      timeStamp(-5, true, "getting pattern in Hybrid Kalman", 97);
      const cv::Mat patternMap = head.kalmanPattern->getPattern();
      RASSERT(patternMap.cols > 0 && patternMap.rows > 0, 0x00000000);
      FreeRect patternRect = head.rect;
      patternRect.move(extractH);
      timeStamp(-5, false, "getting pattern in Hybrid Kalman", 97);
      cv::Mat_<unsigned char> colourMask =
          cv::Mat_<unsigned char>::zeros(patternMap.rows, patternMap.cols);

      timeStamp(-4, true, "build pattern pyramid in Hybrid Kalman", 97);
      lkpyramid::buildOpticalFlowPyramid(patternMap, pyramid, cv::Size(kPatchWindow, kPatchWindow),
                                         kPatchLevels, cv::BORDER_REFLECT_101, true);
      timeStamp(-4, false, "build pattern pyramid in Hybrid Kalman", 97);

      // Colour-pattern prediction with the half-size pattern.
      timeStamp(-2, true, "colorPattern track in Hybrid Kalman", 97);
      const int margin = static_cast<int>(maxSide * searchFactor);
      const cv::Rect search = cropRect(getRectForSearch(head, margin, true, false),
                                       cv::Rect(0, 0, next.cols, next.rows));
      // Any non-empty search will do, even 2 × 2 pixels; this method has no smallest area.
      bool cpOk = search.width > 0 && search.height > 0;
      cv::Mat_<float> cpT;
      if (cpOk) {
        const cv::Rect centre = getRectForSearch(head, margin, true, true);
        cv::Mat half;
        if (pyramid.size() > 1)
          half = pyramid[1];
        else
          cv::resize(patternMap, half, cv::Size(), kColourStepScale, kColourStepScale,
                     cv::INTER_LINEAR);
        FreeRect halfRect = patternRect;
        halfRect.move(matOf(cv::Matx33f(kColourStepScale, 0, 0, 0, kColourStepScale, 0, 0, 0, 1)));
        float error = 0;
        // The pattern is stored upright, so the head's roll must be supplied. It is negated here
        // and again inside the step: a box at 30 degrees goes in as -0.5236 radians and turns the
        // pattern by +0.5236. The scale brings the head in the next frame to half the pattern's
        // size; for an 80-pixel head and a face length of 50 it is 0.3125. The first crop is empty
        // because pattern mode does not read it.
        const cv::Mat cp = headTrackCP(halfRect, facetrackerscommon::ColorImage(half), true,
                                       -static_cast<double>(box.angle) * CV_PI / 180, nextColour,
                                       colourMask, cv::Rect(), search, centre,
                                       FaceHead::patternFaceLength * kColourStepScale / maxSide,
                                       kColourTolerance, kHybridClusters, kHybridRegion,
                                       kHybridRadius, false, false, true, true, &error);
        // A refused result leaves the points to start from the old position. An accepted one maps
        // half-pattern pixels to the next frame, so the two homographies are chained in front of
        // it to obtain a motion from frame to frame, usable on head.rect.
        if (cp.empty() || !colourResultKept(error))
          cpOk = false;
        else
          cpT = cv::Mat_<float>(cv::Mat_<float>(cp) * halfRect.getHomography() *
                                invertedLU(head.rect.getHomography()));
      }
      timeStamp(-2, false, "colorPattern track in Hybrid Kalman", 97);
      if (debug && cpOk) {
        FreeRect predicted = head.rect;
        predicted.move(cpT);
        predicted.draw(debug, kColourStepColour, 1);
        predicted.drawEllipse(debug, kColourStepColour, 1);
      }

      // Lucas-Kanade from the pattern into a patch cut at the prediction.
      timeStamp(-3, true, "LK track in Hybrid Kalman  ---", 97);
      FreeRect pred = head.rect;
      if (cpOk) pred.move(cpT);
      // Cut with the predicted head's roll and the pattern's size, so the points have little left
      // to travel. Outside the frame the patch is black rather than mirrored, which avoids
      // offering reflected texture to follow.
      const cv::Mat patch = pred.extractRect(next, border, patternSize, cv::INTER_LINEAR,
                                             cv::BORDER_CONSTANT, cv::Scalar(0), cv::Size(0, 0));
      const cv::Mat_<float> hn = matOf(pred.getExtractHomography(border, patternSize));
      FreeRect predInPatch = pred;
      predInPatch.move(hn);

      const FreeRect saved = head.rect;
      // getFeatures works on head.rect, which is therefore put in pattern coordinates for the call
      // and restored right after it.
      head.rect = patternRect;
      head.getFeatures(patternMap, &features);
      head.rect = saved;

      bool lkOk = false;
      cv::Mat_<float> lkT;
      std::vector<std::pair<cv::Point2f, bool>> tracked;
      if (features.size() >= FaceHead::minFeaturesCount) {
        guesses = predInPatch.getOutside(patternRect.getInside(features));
        lkpyramid::calcOpticalFlowPyrLK(pyramid, patch, {patternRect}, features, guesses, {}, {},
                                        {}, {}, status, cv::noArray(),
                                        cv::Size(kPatchWindow, kPatchWindow), kPatchLevels, term,
                                        kStartFromGuesses, kPatchMinEigenvalue);
        // Recorded before the lost points are dropped, because the occlusion map needs the failed
        // ones as well, at their places on the pattern.
        tracked.reserve(features.size());
        for (size_t j = 0; j < features.size(); ++j)
          tracked.emplace_back(features[j], status[j] != 0);
        keepFollowed(status, &features, &guesses);
        if (features.size() >= FaceHead::minFeaturesCount) {
          // trackWithPoints works in pattern and patch coordinates and changes the head's rect and
          // motion. Both are put back below whether it succeeds or not, and its motion is
          // converted separately.
          const cv::Mat_<float> savedMove = head.move;
          checkSquare(head.move);
          head.rect = patternRect;
          lkOk = head.trackWithPoints(features, guesses, debug, &goodPoints);
          if (goodPoints.size() != features.size())
            vud::utils::rassert::failPlain("goodPoints.size() == featuresOnPatternMap.size()", 0);
          size_t j = 0;
          // goodPoints has entries just for the points that survived the tracker, so j advances on
          // those alone. Survivors 1, 0, 1 with goodPoints true, false end as true, false, false.
          for (auto& point : tracked) {
            if (!point.second) continue;
            RASSERT(j < goodPoints.size(), 0x00000000);
            point.second = goodPoints[j++];
          }
          // Read before the old motion is restored. The conversion below runs from the previous
          // frame to the pattern, on to the patch, and through the inverse of hn to the next
          // frame.
          const cv::Mat_<float> newMove = head.move;
          checkSquare(newMove);
          head.rect = saved;
          head.move = savedMove;
          lkT = cv::Mat_<float>(invertedLU(hn) * newMove * extractH);
        }
      }
      timeStamp(-3, false, "LK track in Hybrid Kalman ---", 97);
      if (debug && lkOk) {
        FreeRect found = head.rect;
        found.move(lkT);
        found.draw(debug, kPointsStepColour, 1);
        found.drawEllipse(debug, kPointsStepColour, 1);
      }

      // The points win over the colour step, which serves when they fail. An empty motion means
      // that neither found the head.
      const cv::Mat_<float> motion = lkOk ? lkT : cpOk ? cpT : cv::Mat_<float>();
      if (!motion.empty()) {
        // The head moves first because the view taught to the pattern is cut at its new place.
        // That view is given the pattern's stored size, since patternSize follows the current box
        // and could differ from it.
        head.rect.move(motion);
        head.move = motion;
        const cv::Mat obs = head.rect.extractRect(next, border, patternSize, cv::INTER_LINEAR,
                                                  cv::BORDER_REFLECT_101, cv::Scalar(0),
                                                  head.kalmanPattern->getPatternSize());
        // Without a successful point step there is no evidence about hidden pixels, so an empty
        // map is passed.
        const cv::Mat occlusion =
            lkOk && tracked.size() >= FaceHead::minFeaturesCount
                ? getOcclusionMapByPoints(tracked, cv::Size(patternMap.cols, patternMap.rows))
                : cv::Mat();
        bool refused = false;
        timeStamp(-6, true, "pattern update in Hybrid Kalman", 97);
        head.kalmanPattern->updatePattern(obs, occlusion, nullptr, &refused);
        timeStamp(-6, false, "pattern update in Hybrid Kalman", 97);
        if (!refused) {
          // An accepted view ends the occluded run, and the continue skips the counting below.
          head.occludedFrames = 0;
          continue;
        }
        // The view is mostly covered: back to where the head was.
        head.rect.move(invertedLU(head.move));
      }
      // Set on the first frame of a run and then left alone, so it holds the start in seconds:
      // 5000 ticks at a frequency of 1000 give 5.0, also on later frames. It must be tested before
      // the counter is raised.
      if (head.occludedFrames == 0)
        head.occlusionStart = static_cast<double>(ticks()) / clock_.frequency;
      ++head.occludedFrames;
    }
    timeStamp(-1, false, "trackAllHeads Hybrid Kalman", 97);
  } catch (const std::exception& e) {
    wrapTrackerError(e);
  }
}

}  // namespace vardotracker
