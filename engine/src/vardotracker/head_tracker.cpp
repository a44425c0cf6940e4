/*
 * Follows heads from frame to frame and corrects them with face detections, which run on a second
 * thread or, in synchronous mode, inside the frame step when no head is left. Each update applies
 * a finished detection, tracks the heads onto the new frame, merges overlapping heads and drops
 * lost ones. A detection describes an older frame, so it is compared with a snapshot of the heads
 * from that frame, and new heads are tracked through a thinned history of the frames since. The
 * two threads share the detection frame and results without a lock of their own: detectionState
 * says whose turn it is.
 */
#include "vardotracker/head_tracker.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "keypoints/vud_key_points.h"
#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {

namespace {

// Matching a detection with the heads of the detected frame (shares are
// FreeRect::containsFactor).
constexpr float kMatchShare = 0.6f;
// A head turned less than this passes its angle on to the matched detection.
constexpr float kMaxCarriedAngle = 30.0f;  // degrees
constexpr float kBlendShare = 0.7f;
// Used as 7 to 1, so a detection that agrees with its head pulls the corners one eighth of the
// way.
constexpr float kHeadWeight = 7.0f;
constexpr float kDetectionWeight = 1.0f;
constexpr float kAlreadyFollowedShare = 0.5f;
// Heads covering each other.
constexpr float kMergeShare = 0.4f;
// One-sided, unlike the merge share: a head with more than this share inside another one is
// dropped.
constexpr float kCoveredShare = 0.5f;
// The appearance check.
constexpr float kHistogramMatchDistance = 0.409f;
constexpr int64_t kHistogramObservationWeight = 100;

// After the start the thread goes from idle to requested, to detecting and back to idle. The frame
// step sets requested, the thread sets the others, and the results may be read or cleared by the
// frame step while idle.
constexpr int kStateStarting = 1;
constexpr int kStateEnded = 2;
constexpr int kStateDetecting = 3;
constexpr int kStateIdle = 4;
constexpr int kStateRequested = 5;

// Other values of trackingMethod select trackHeads_LK.
constexpr int kColourPatternMethod = 1;
constexpr int kHybridMethod = 2;
constexpr int kHybridKalmanMethod = 3;
constexpr int kFaceComparatorCheck = 1;
constexpr int kHistogramCheck = 0;
constexpr int kNoAppearanceCheck = 2;

constexpr int kShrinkPerFrame = 2;  // pixels per side
const cv::Scalar kDetectionColour(128, 128, 128, 0);
const cv::Size kFeedbackScratch(640, 480);

const char kThreadExceptionLine[] = "detection thread exception!";
const char kNonStandardFailure[] = "non-standard exception";

// Ticks divided by the frequency give seconds; the two must come from the same clock.
HeadTracker::Clock openCvClock() {
  return {[] { return static_cast<int64_t>(cv::getTickCount()); }, cv::getTickFrequency()};
}

}  // namespace

// Orders points like text: by rows of 16 pixels, then from left to right. Each point gets its row
// on its own, which keeps the order consistent for sorting; a rule such as "y differs by less than
// 16" would not.
bool pointToTrackLess(const pointToTrack& a, const pointToTrack& b) {
  const auto band = [](const pointToTrack& p) {
    // y / 16 rounded: 7 gives row 0, 8 to 23 give row 1 and 24 gives row 2. The cast cuts towards
    // zero, so negative values down to just above -24 also fall into row 0.
    return static_cast<int>(static_cast<double>(p.position.y) * 0.0625 + 0.5);
  };
  const int ba = band(a);
  const int bb = band(b);
  if (ba != bb) return ba < bb;
  return a.position.x < b.position.x;
}

// --- Lifecycle -----------------------------------------------------------

HeadTracker::HeadTracker(TrackerParams params, int faceIdStart)
    : faceIdCounter(static_cast<uint32_t>(faceIdStart)),
      minDetectionPeriod(params.minDetectionPeriod),
      maxDetectionPeriod(params.maxDetectionPeriod),
      minHeadSize(params.minHeadSize),
      holdHeads(params.holdHeads),
      synchronousDetection(params.synchronousDetection),
      drawDetections(params.drawDetections),
      drawFeedback(params.drawFeedback),
      detectionHistoryStep(params.detectionHistoryStep),
      detectionHistoryMaxSize(params.detectionHistorySize + 2),
      faceDetector(params.faceDetector),
      detectParams(params.detectParams),
      baseAngle(params.detectParams.base_angle),
      useMovementMask(params.useMovementMask),
      moveDetectionThreshold(params.moveDetectionThreshold),
      maxHistogramMismatchTime(params.maxHistogramMismatchTime),
      maxComparatorFailures(params.maxComparatorFailures),
      maxOcclusionTimeWait(params.maxOcclusionTimeWait),
      offlineWork(params.offlineWork),
      maxHistogramMismatchCount(params.maxHistogramMismatchCount),
      maxOcclusionCountWait(params.maxOcclusionCountWait),
      lostCheckMethod(params.lostCheckMethod),
      maxMoveFactor(params.maxMoveFactor),
      searchFactor(params.searchFactor),
      clock_(openCvClock()) {
  // Chosen once and called through the pointer, both for the live step and for carrying new heads
  // through the history.
  switch (params.trackingMethod) {
    case kColourPatternMethod:
      trackHeads = &HeadTracker::trackHeads_colorPattern;
      break;
    case kHybridMethod:
      trackHeads = &HeadTracker::trackHeads_hybrid;
      break;
    case kHybridKalmanMethod:
      trackHeads = &HeadTracker::trackHeads_hybridKalman;
      break;
    default:
      trackHeads = &HeadTracker::trackHeads_LK;
      break;
  }
  // The thread starts last because detectFaces() reads the members set up above. State 0 is
  // neither idle nor ended, so nobody takes results before the thread has reported in.
  if (!synchronousDetection) {
    detectionState = 0;
    stopDetection = false;
    detectionThread = std::thread(&HeadTracker::detectFaces, this);
  }
}

// The flag is set before the lock is taken: the thread either sees it when it tests its wait
// condition or is already waiting and gets the notification. The lock must be released before
// join(), since the thread needs the mutex to report its end.
HeadTracker::~HeadTracker() {
  if (!detectionThread.joinable()) return;
  stopDetection = true;
  {
    std::lock_guard<std::mutex> lock(detectionMutex);
    detectionCondition.notify_all();
  }
  detectionThread.join();
}

// Asks the thread to stop without waiting for it. A detection in progress runs to its end first,
// and the destructor still does the join.
void HeadTracker::stopDetectionThread() {
  stopDetection = true;
  std::lock_guard<std::mutex> lock(detectionMutex);
  detectionCondition.notify_all();
}

// Also true in synchronous mode, where no thread was started. A finished thread stays joinable
// until the destructor, so the state has to tell.
bool HeadTracker::detectionThreadEnded() const {
  return !detectionThread.joinable() || detectionState == kStateEnded;
}

// --- The frame step ----------------------------------------------------------

void HeadTracker::update(const imaget::ImageT::Ptr& frame, cv::Mat* debug) {
  try {
    updateSteps(frame, debug);
  } catch (const std::exception& e) {
    wrapTrackerError(e);
  }
}

void HeadTracker::updateSteps(const imaget::ImageT::Ptr& frame, cv::Mat* debug) {
  timeStamp(4, true, "update frame", 97);
  // These lists describe detections applied during this call, so they start empty each time.
  detectionHeadAges.clear();
  detectionHeads.clear();
  // With nothing to track from, the first frame is just kept; detection starts with the second.
  if (!previousFrame) {
    previousFrame = imaget::ImageT::clone(frame);
    return;
  }
  if (frame->rows != previousFrame->rows || frame->cols != previousFrame->cols) {
    startOver(frame);
    return;
  }
  timeStamp(19, true, "frame clone/makeGray", 97);
  // The same image goes on as the detection frame, into the history and as previousFrame of the
  // next call.
  currentFrame = imaget::ImageT::clone(frame);
  timeStamp(19, false, "frame clone/makeGray", 97);

  timeStamp(17, true, "checkDetectionFaces", 97);
  // Before tracking, because the heads still lie on the previous frame. New heads join them here
  // and the tracking below then moves them all onto the current frame.
  const bool started = !synchronousDetection && checkDetectionFaces(currentFrame);
  timeStamp(17, false, "checkDetectionFaces", 97);

  timeStamp(2, true, "track heads at eat", 97);
  (this->*trackHeads)(previousFrame->getBGRorGray(), currentFrame->getBGRorGray(), &heads, debug);
  timeStamp(2, false, "track heads at eat", 97);
  previousFrame = currentFrame;
  // Synchronous detection looks at the current frame itself, so it runs after tracking; its heads
  // need no further move.
  if (synchronousDetection) checkDetectionFaces(currentFrame);

  timeStamp(18, true, "check all heads", 97);
  checkAllHeads();
  timeStamp(18, false, "check all heads", 97);
  // Tracking has moved the heads onto this frame, the one the detector got.
  if (started) headsAtDetection = heads;

  timeStamp(3, true, "check lost faces", 97);
  checkLostFaces(frame);
  timeStamp(3, false, "check lost faces", 97);

  if (drawDetections && debug) {
    // The detection thread refills drawRects under the same mutex.
    std::lock_guard<std::mutex> lock(drawMutex);
    for (cv::Rect& r : drawRects) {
      if (r.width > 0 && r.height > 0) cv::rectangle(*debug, r, kDetectionColour, 3, 8, 0);
      // Each box shrinks from frame to frame and is no longer drawn once a side reaches zero.
      r = expandRect(r, -kShrinkPerFrame);
    }
  }
  timeStamp(4, false, "update frame", 97);
}

// A camera that changes resolution: nothing of the old size can be tracked
// into the new one, so the frame starts over as a first frame.
void HeadTracker::startOver(const imaget::ImageT::Ptr& frame) {
  heads.clear();
  headsAtDetection.clear();
  framesSinceLastDetectionRun.clear();
  framesSinceLastDetectionRunIds.clear();
  // A detection may still be running on a frame of the old size, so its results cannot be cleared
  // here. Marking the requests up to now makes checkDetectionFaces() drop them when the thread is
  // idle again.
  discardThrough = requestCount;
  previousFrame = imaget::ImageT::clone(frame);
  currentFrame.reset();
}

// --- Hand-over with the detection thread ---------------------------------------

bool HeadTracker::checkDetectionFaces(const imaget::ImageT::Ptr& image) {
  if (synchronousDetection) {
    // Synchronous mode detects when no head is left and otherwise relies on tracking.
    if (!heads.empty()) return false;
    detectionFrame = image;
    justDetectFaces();
    applyDetectedFaces(detectedRects, detectedObjects);
    return true;
  }

  // frameCounter counts the calls since the last request. With a period of 5, the fifth call after
  // a request waits for the thread, so results come at most that late. The ended state also ends
  // the wait, or a stopped thread would block the caller for good.
  if (maxDetectionPeriod > 0 && frameCounter >= maxDetectionPeriod) {
    timeStamp(16, true, "syncronization", 97);
    std::unique_lock<std::mutex> lock(detectionMutex);
    detectionIdle.wait(lock, [this] {
      const int state = detectionState;
      return state == kStateIdle || state == kStateEnded;
    });
    timeStamp(16, false, "syncronization", 97);
  }

  bool result = false;
  if (detectionState == kStateIdle) {
    // The thread is idle: the last detection's results are complete.
    if (requestCount <= discardThrough) detectedRects.clear();
    // Applied before a new request goes out, because the request restarts the history that these
    // results need.
    if (!detectedRects.empty()) {
      const std::vector<FreeRect> rects = std::move(detectedRects);
      // Left empty so the same results are not applied again on the next call when no request
      // follows.
      detectedRects.clear();
      timeStamp(37, true, "applyDetectionFaces", 97);
      applyDetectedFaces(rects, detectedObjects);
      timeStamp(37, false, "applyDetectionFaces", 97);
    }
    // With a maximum period, a request goes out whenever the thread is idle; otherwise
    // minDetectionPeriod seconds must have passed. Multiplying by the frequency turns those
    // seconds into ticks.
    const bool request =
        maxDetectionPeriod > 0 ||
        static_cast<double>(ticks() - lastDetectionTick) >= minDetectionPeriod * clock_.frequency;
    if (request) {
      // Set before the state changes: once the thread sees the request, it reads this frame.
      detectionFrame = image;
      timeStamp(16, true, "syncronization", 97);
      {
        std::lock_guard<std::mutex> lock(detectionMutex);
        detectionState = kStateRequested;
        detectionCondition.notify_all();
      }
      timeStamp(16, false, "syncronization", 97);
      lastDetectionTick = ticks();
      // The history starts over with the frame being detected, which is kept below under id 0.
      framesSinceLastDetectionRun.clear();
      framesSinceLastDetectionRunIds.clear();
      frameCounter = 0;
      ++requestCount;
      result = true;
    }
  }

  // A step of 0 keeps only the detected frame.
  const bool kept =
      detectionHistoryStep == 0 ? frameCounter == 0 : frameCounter % detectionHistoryStep == 0;
  // A step of 3 keeps the frames 0, 3 and 6 after the request. The step of 0 is handled apart
  // because it cannot be a divisor.
  if (kept) keepInHistory(image);
  ++frameCounter;
  return result;
}

void HeadTracker::keepInHistory(const imaget::ImageT::Ptr& image) {
  // Two places are reserved for the detected and the newest frame. The limit of at least 2 means
  // that a list over it has three or more entries, and so one in between to drop.
  RASSERT(detectionHistoryMaxSize >= 2, 0x00000000);
  framesSinceLastDetectionRun.push_back(image);
  framesSinceLastDetectionRunIds.push_back(frameCounter);
  const auto n = static_cast<int>(framesSinceLastDetectionRun.size());
  if (n <= detectionHistoryMaxSize) return;
  RASSERT(framesSinceLastDetectionRunIds.size() == framesSinceLastDetectionRun.size(), 0x00000000);
  // Drop the frame whose neighbours lie closest together; the detected frame
  // and the newest one stay.
  const std::vector<int>& ids = framesSinceLastDetectionRunIds;
  // An index into the lists, not a frame id. Ties go to the older frame: with a limit of 4, the
  // ids 0, 2, 4, 6, 8 become 0, 4, 6, 8, and after adding 10 the frame 6 goes, leaving 0, 4, 8,
  // 10.
  int best_id = -1;
  for (int o = 1; o + 1 < n; ++o)
    if (best_id < 0 || ids[o + 1] - ids[o - 1] < ids[best_id + 1] - ids[best_id - 1]) best_id = o;
  RASSERT(best_id >= 0, 0x00000000);
  framesSinceLastDetectionRun.erase(framesSinceLastDetectionRun.begin() + best_id);
  framesSinceLastDetectionRunIds.erase(framesSinceLastDetectionRunIds.begin() + best_id);
}

// --- The detection thread ----------------------------------------------------

void HeadTracker::detectFaces() {
  detectionState = kStateStarting;
  while (!stopDetection) {
    {
      // Idle is set and announced under the mutex, so a frame step about to wait for it cannot
      // miss the notification.
      std::unique_lock<std::mutex> lock(detectionMutex);
      detectionState = kStateIdle;
      detectionIdle.notify_all();
      // The condition is tested again after each wake-up, which covers spurious ones and tells a
      // stop from a request.
      detectionCondition.wait(
          lock, [this] { return stopDetection || detectionState == kStateRequested; });
    }
    if (stopDetection) break;
    // From here until idle is set again, the detection frame and the results belong to this
    // thread.
    detectionState = kStateDetecting;
    // An exception leaving a thread function ends the whole program, so failures are printed and
    // recorded, and the loop goes on to the next request.
    try {
      timeStamp(13, true, "second thread: face detection", 97);
      justDetectFaces();
      timeStamp(13, false, "second thread: face detection", 97);
    } catch (const std::exception& e) {
      std::string text(10, '\n');
      for (int i = 0; i < 3; ++i)
        text += std::string(kThreadExceptionLine) + ": '" + e.what() + "'\n";
      text += std::string(10, '\n');
      std::cout << text << std::flush;
      recordDetectionFailure(e.what());
    } catch (...) {
      std::cout << std::string(10, '\n') << kThreadExceptionLine << '\n' << std::flush;
      std::cerr << kThreadExceptionLine << '\n' << std::flush;
      std::clog << kThreadExceptionLine << '\n' << std::flush;
      std::cout << std::string(10, '\n') << std::flush;
      recordDetectionFailure(kNonStandardFailure);
    }
  }
  // Without this last notification, a frame step waiting for the detection would never wake.
  std::lock_guard<std::mutex> lock(detectionMutex);
  detectionState = kStateEnded;
  detectionIdle.notify_all();
}

// The failures have a mutex of their own, so they can be read while a detection is running.
void HeadTracker::recordDetectionFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(failuresMutex);
  ++failures.count;
  failures.lastText = text;
}

HeadTracker::DetectionFailures HeadTracker::detectionFailures() const {
  std::lock_guard<std::mutex> lock(failuresMutex);
  return failures;
}

void HeadTracker::justDetectFaces() {
  // Cleared first, so a detector that throws leaves no results of the earlier run behind.
  detectedRects.clear();
  detectedObjects.clear();
  // On the thread this ends up in the recorded failures; in synchronous mode it reaches update().
  if (!faceDetector) throw std::runtime_error("HeadTracker: no face detector");
  // The angle of the latest changeBaseAngle, read once per detection.
  vud::detector::FaceDetector::DetectParams params = detectParams;
  params.base_angle = baseAngle;
  // Stays empty, and is passed on that way, when the movement mask is off.
  cv::Mat_<unsigned char> mask;
  if (useMovementMask)
    mask = movement.getMask(detectionFrame, params.min_size, moveDetectionThreshold);
  std::vector<vud::detector::FaceDetector::Object> objects =
      faceDetector->detect(detectionFrame, params, mask);

  if (drawDetections) {
    std::lock_guard<std::mutex> lock(drawMutex);
    drawRects.clear();
    for (const auto& o : objects) drawRects.push_back(o.rect);
  }
  detectedRects.reserve(objects.size());
  for (const auto& o : objects) {
    FreeRect r(o.rect);
    // The tilt of the line between the eyes in radians: a right eye 10 pixels right of and 10
    // below the left one gives about 0.785. Without eyes the face counts as upright.
    const float angle =
        o.eyes_flag ? std::atan2(o.right_eye.y - o.left_eye.y, o.right_eye.x - o.left_eye.x) : 0.0f;
    FaceHead::correctDetectedFace(r, angle);
    // One rect per object in the same order; applyDetectedFaces() looks up the eyes by the index
    // of the rect.
    detectedRects.push_back(r);
  }
  detectedObjects = std::move(objects);
}

// Takes effect with the next detection, since a running one has already read its angle.
void HeadTracker::changeBaseAngle(vud::detector::FaceDetector::BaseAngle angle) {
  baseAngle = angle;
}

// --- Accessors ---------------------------------------------------------------

namespace {

// Fills the lists that are not null, with the same index for the same head in each of them.
void describeHeads(const std::vector<FaceHead>& list, std::vector<cv::RotatedRect>* rects,
                   std::vector<int>* ids, std::vector<bool>* lost,
                   std::vector<vud::fitter::VudKeyPoints>* keyPoints) {
  if (rects) {
    rects->resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      FreeRect r = list[i].getRect();
      // Works on a copy; the tracked rect of the head stays as it is.
      FaceHead::restoreFaceToDetected(r);
      (*rects)[i] = static_cast<cv::RotatedRect>(r);
    }
  }
  if (ids) {
    ids->resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) (*ids)[i] = list[i].getID();
  }
  if (lost) {
    lost->resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) (*lost)[i] = list[i].occludedFrames >= 1;
  }
  if (keyPoints) {
    keyPoints->resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) (*keyPoints)[i] = list[i].keyPoints;
  }
}

}  // namespace

void HeadTracker::getHeads(std::vector<cv::RotatedRect>* rects, std::vector<int>* ids,
                           std::vector<bool>* lost,
                           std::vector<vud::fitter::VudKeyPoints>* keyPoints) const {
  describeHeads(heads, rects, ids, lost, keyPoints);
}

// Returns the rects as they are tracked, without the restoreFaceToDetected() step of the other
// overload.
std::vector<FreeRect> HeadTracker::getHeads() const {
  std::vector<FreeRect> result;
  result.reserve(heads.size());
  for (const FaceHead& h : heads) result.push_back(h.getRect());
  return result;
}

// Describes the new heads of the last update. A head can appear several times, once for the
// detected frame and again for each kept frame it was carried through, and the age tells how many
// frames back each entry lies.
void HeadTracker::getHeadsFromDetection(std::vector<int>* ages, std::vector<cv::RotatedRect>* rects,
                                        std::vector<int>* ids, std::vector<bool>* lost) const {
  if (ages) *ages = detectionHeadAges;
  describeHeads(detectionHeads, rects, ids, lost, nullptr);
}

// Counts up before returning, so the first id is one above faceIdStart.
int HeadTracker::getNewFaceID() { return static_cast<int>(++faceIdCounter); }

int HeadTracker::getMaxMoveDistance(cv::Size size) const {
  // The longer side decides: 640 × 480 with a factor of 0.25 gives 160 pixels.
  return static_cast<int>(static_cast<float>(std::max(size.width, size.height)) * maxMoveFactor);
}

cv::Rect HeadTracker::getRectForSearch(const FaceHead& head, int margin, bool useMove,
                                       bool centreOnly) {
  // With centreOnly, a 2 × 2 box at the centre stands in for the whole head.
  const auto reduce = [centreOnly](cv::Rect r) {
    return centreOnly ? cv::Rect(r.x + r.width / 2, r.y + r.height / 2, 2, 2) : r;
  };
  FreeRect copy = head.getRect();
  cv::Rect r = reduce(static_cast<cv::Rect>(copy));
  // Repeats the last motion and covers both the present and the predicted place; a head that has
  // not moved yet has no matrix to repeat.
  if (useMove && !head.move.empty()) {
    copy.move(head.move);
    r = boundingRect(r, reduce(static_cast<cv::Rect>(copy)));
  }
  // The margin goes on every side, so (10, 20, 31, 41) with a margin of 5 becomes (5, 15, 41, 51).
  // The result is not cut to the image and may start below zero.
  return {r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin};
}

// Hands out a scratch image per slot that shares its pixels with the slot. It is zeroed when
// created or when the size changes; otherwise the caller finds what the last user of the slot left
// there. A negative slot gives an empty image.
cv::Mat HeadTracker::onceAlloc(int slot, cv::Size size) {
  if (slot < 0) return {};
  if (bufferSlots.size() < static_cast<size_t>(slot) + 1) bufferSlots.resize(slot + 1);
  cv::Mat_<unsigned char>& buffer = bufferSlots[slot];
  if (buffer.rows != size.height || buffer.cols != size.width)
    buffer = cv::Mat_<unsigned char>::zeros(size.height, size.width);
  return buffer;
}

void HeadTracker::draw(cv::Mat* image, cv::Scalar colour, int thickness) const {
  for (const FaceHead& h : heads) h.draw(image, colour, thickness);
}

void HeadTracker::drawEllipse(cv::Mat* image, cv::Scalar colour, int thickness) const {
  for (const FaceHead& h : heads) h.drawEllipse(image, colour, thickness);
}

// --- Applying detections --------------------------------------------------------

void HeadTracker::applyDetectedFaces(
    const std::vector<FreeRect>& rects,
    const std::vector<vud::detector::FaceDetector::Object>& objects) {
  // Held heads are not corrected, so detections count only while there are none.
  if (holdHeads && !heads.empty()) return;
  RASSERT(framesSinceLastDetectionRun.size() == framesSinceLastDetectionRunIds.size(), 0x00000000);

  std::vector<FaceHead> newHeads;
  for (size_t i = 0; i < rects.size(); ++i) {
    const FreeRect& d = rects[i];
    // The visible head of the detected frame that holds most of it.
    float bestShare = 0;
    // Compared with the snapshot and not with the present heads, because the detection lies in the
    // coordinates of the detected frame.
    const FaceHead* best = nullptr;
    for (const FaceHead& s : headsAtDetection) {
      if (s.occludedFrames > 0) continue;
      const float share = s.getRect().containsFactor(d);
      if (share > bestShare) {
        bestShare = share;
        best = &s;
      }
    }
    // Looked up by id, since heads may have been added, merged or removed since the snapshot and
    // positions in the two lists need not agree.
    FaceHead* tracked = nullptr;
    if (best && bestShare > kMatchShare)
      for (FaceHead& h : heads)
        if (h.getID() == best->getID()) tracked = &h;
    if (tracked) {
      // The detection carried by its head's motion since the detected frame.
      const FreeRect headRect = tracked->getRect();
      FreeRect moved = moveWithRect(best->getRect(), headRect, d);
      const float angle = static_cast<cv::RotatedRect>(headRect).angle;
      // The rotated rect gives degrees and makeTransform() takes radians: 18 degrees become about
      // 0.314.
      if (std::fabs(angle) < kMaxCarriedAngle)
        moved.move(moved.makeTransform(angle * static_cast<float>(CV_PI) / 180, 0, 0, 1, 1));
      // Both directions must agree, since a small rect inside a large one is fully contained one
      // way. A good match nudges the head, while a poor one replaces its rect with the carried
      // detection.
      if (headRect.containsFactor(moved) > kBlendShare &&
          moved.containsFactor(headRect) > kBlendShare)
        tracked->rect = combineFreeRects(headRect, moved, kHeadWeight, kDetectionWeight);
      else
        tracked->setRect(moved);
      continue;
    }
    // Here occluded heads count too, as do heads dropped since the snapshot, so a detection on
    // such a head does not start a new one.
    const bool followed =
        std::any_of(headsAtDetection.begin(), headsAtDetection.end(), [&](const FaceHead& s) {
          return d.containsFactor(s.getRect()) >= kAlreadyFollowedShare &&
                 s.getRect().containsFactor(d) >= kAlreadyFollowedShare;
        });
    if (followed) continue;
    ++faceIdCounter;
    FaceHead head(static_cast<int>(faceIdCounter), d, cv::Mat_<float>(), {});
    // at() throws if the two lists have got out of step.
    const auto& o = objects.at(i);
    head.keyPoints = vud::fitter::constructEyesKeyPoints(o.left_eye, o.right_eye);
    newHeads.push_back(std::move(head));
  }
  RASSERT(framesSinceLastDetectionRun.size() == framesSinceLastDetectionRunIds.size(), 0x00000000);

  if (!newHeads.empty()) {
    // Carry the new heads from the detected frame to the present.
    const std::vector<int>& ids = framesSinceLastDetectionRunIds;
    for (const FaceHead& h : newHeads) {
      // In synchronous mode the history is empty and the detection is of the current frame, hence
      // age 0.
      detectionHeadAges.push_back(ids.empty() ? 0 : frameCounter - ids[0]);
      detectionHeads.push_back(h);
    }
    // Replays the tracking over neighbouring kept frames. With the ids 0, 4, 8 and a frameCounter
    // of 9, the ages recorded for a head are 9, 5 and 1.
    for (size_t k = 1; k < framesSinceLastDetectionRun.size(); ++k) {
      (this->*trackHeads)(framesSinceLastDetectionRun[k - 1]->getBGRorGray(),
                          framesSinceLastDetectionRun[k]->getBGRorGray(), &newHeads, nullptr);
      for (const FaceHead& h : newHeads) {
        detectionHeadAges.push_back(frameCounter - ids[k]);
        detectionHeads.push_back(h);
      }
    }
    heads.insert(heads.end(), newHeads.begin(), newHeads.end());
  }

  // The new heads may cover heads that were already there. Merges can rename them, and the copies
  // in detectionHeads must follow.
  const std::vector<std::pair<int, int>> pairs = checkAllHeads();
  // Kept ids are smaller than removed ones, so the passes end.
  for (bool changed = true; changed;) {
    // Repeated because merges can chain: with the pairs (9, 7) and (7, 3), a head 9 becomes 7 and
    // then 3.
    changed = false;
    for (FaceHead& h : detectionHeads)
      for (const auto& p : pairs)
        if (h.id == p.first) {
          h.id = p.second;
          changed = true;
        }
  }
}

// Merges visible heads that cover each other and drops those mostly covered by another one. It
// returns (removed id, kept id) for the merges; a dropped head gives no pair. The search repeats
// after a merge, as the combined rect may overlap further heads.
std::vector<std::pair<int, int>> HeadTracker::checkAllHeads() {
  std::vector<std::pair<int, int>> pairs;
  for (bool changed = true; changed;) {
    changed = false;
    // Heads are marked here and erased after the loops, so that the indices stay valid meanwhile.
    std::vector<bool> removed(heads.size(), false);
    for (size_t i = 0; i < heads.size(); ++i) {
      if (removed[i] || heads[i].occludedFrames > 0) continue;
      for (size_t j = i + 1; j < heads.size(); ++j) {
        if (removed[j] || heads[j].occludedFrames > 0) continue;
        timeStamp(20, true, "duple contains factor", 97);
        // a is the share of head i inside head j, and b the share of j inside i.
        const float a = heads[j].rect.containsFactor(heads[i].rect);
        const float b = heads[i].rect.containsFactor(heads[j].rect);
        timeStamp(20, false, "duple contains factor", 97);
        if (a > kMergeShare && b > kMergeShare) {
          // The smaller id survives. The merged head is built anew, so the appearance and motion
          // data of both are given up.
          const int kept = std::min(heads[i].getID(), heads[j].getID());
          pairs.emplace_back(std::max(heads[i].getID(), heads[j].getID()), kept);
          heads[i] = FaceHead(kept, combineFreeRects(heads[i].rect, heads[j].rect, 1, 1),
                              cv::Mat_<float>(), {});
          removed[j] = true;
          changed = true;
          break;
        }
        // A 10 × 10 head inside a 40 × 40 one has a = 1 and b = 1 / 16: too uneven to merge, so
        // the small one goes.
        if (a > kCoveredShare) {
          removed[i] = true;
          break;
        }
        if (b > kCoveredShare) removed[j] = true;
      }
    }
    eraseVector(&heads, removed, false);
  }
  return pairs;
}

// --- Lost heads --------------------------------------------------------------------

void HeadTracker::checkLostFaces(const imaget::ImageT::Ptr& frame) {
  if (heads.empty()) return;
  const int64_t now = ticks();
  const double seconds = static_cast<double>(now) / clock_.frequency;
  std::vector<bool> lost(heads.size(), false);
  for (size_t i = 0; i < heads.size(); ++i) {
    FaceHead& head = heads[i];
    const auto r = static_cast<cv::RotatedRect>(head.rect);
    // The sides of the turned rect, not of its bounding box, so turning a head does not change the
    // outcome.
    if (r.size.width < static_cast<float>(minHeadSize) ||
        r.size.height < static_cast<float>(minHeadSize)) {
      lost[i] = true;
      continue;
    }
    if (head.occludedFrames >= 1) {
      // Offline work counts frames, live work measures seconds, so offline results do not depend
      // on processing speed. An occluded head skips the appearance check below.
      lost[i] = offlineWork ? head.occludedFrames > maxOcclusionCountWait
                            : seconds - head.occlusionStart > maxOcclusionTimeWait;
      continue;
    }
    // A visible head: does it still look like itself?
    cv::Mat image;
    FreeRect region = head.rect;
    if (head.kalmanPattern) {
      image = head.kalmanPattern->getPattern();
      // Scales the longer side to the face length of the pattern. The region is then mapped into
      // the pattern image, because the checks below need image and region in the same coordinates.
      const float f = FaceHead::patternFaceLength / std::max(r.size.width, r.size.height);
      const cv::Matx<float, 3, 3> toPattern = region.getExtractHomography(
          FaceHead::patternCropBorder, cv::Size_<float>(r.size.width * f, r.size.height * f));
      region.move(cv::Mat_<float>(cv::Mat(toPattern)));
    } else {
      image = frame->getBGRorGray();
    }
    switch (lostCheckMethod) {
      case kHistogramCheck: {
        timeStamp(1, true, "histogram check one head", 97);
        const ImageComparatorHSV<3, 3, 6> current(cv::Mat_<cv::Vec3b>(image), region,
                                                  &FreeRect::containsEllipseInside);
        // The first histogram is accepted as it is. Later ones are added when they match, so a
        // view that does not fit leaves the stored look unchanged, and a match restarts the
        // mismatch count or time.
        if (head.histogram.invalid || head.histogram.compare(current) < kHistogramMatchDistance) {
          head.histogram.accumulate(current, kHistogramObservationWeight);
          if (offlineWork)
            head.histogramMismatchFrames = 0;
          else
            head.histogramMatchTick = ticks();
        } else if (offlineWork) {
          // Counted before comparing: with a maximum of 3, the fourth mismatch in a row loses the
          // head.
          lost[i] = ++head.histogramMismatchFrames > maxHistogramMismatchCount;
        } else {
          lost[i] = static_cast<double>(ticks() - head.histogramMatchTick) / clock_.frequency >
                    maxHistogramMismatchTime;
        }
        timeStamp(1, false, "histogram check one head", 97);
        break;
      }
      case kFaceComparatorCheck: {
        const facetrackerscommon::ColorImage colour(image);
        // The first visit learns the face and later ones check against it. A success resets the
        // count, so it takes more than maxComparatorFailures failures in a row to lose the head.
        if (head.faceComparator.learned()) {
          timeStamp(-90, true, "faceComparator check", 97);
          const bool ok = head.faceComparator.check(colour, region);
          timeStamp(-90, false, "faceComparator check", 97);
          if (ok)
            head.comparatorFailures = 0;
          else
            lost[i] = ++head.comparatorFailures > maxComparatorFailures;
        } else {
          timeStamp(-91, true, "faceComparator learn", 97);
          head.faceComparator.learn(colour, region);
          timeStamp(-91, false, "faceComparator learn", 97);
          head.comparatorFailures = 0;
        }
        break;
      }
      case kNoAppearanceCheck:
        break;
      default:
        // An unknown method is noticed when the first visible head of sufficient size is checked,
        // not at construction.
        throw std::runtime_error("HeadTracker::checkLostFaces error: bad lostCheckMethod id");
    }
  }
  // Held heads stay even when marked as lost, though their counters have moved on.
  if (!holdHeads) eraseVector(&heads, lost, false);
}

// --- Feedback and heads by hand --------------------------------------------------------

void HeadTracker::feedback(const std::vector<FeedBackInfo>& infos,
                           const std::vector<cv::Point2f>& reference, cv::Rect referenceRect,
                           bool fromPreviousFrame) {
  try {
    // The reference points become fractions of their rect, so one set fits heads of any size: (50,
    // 50) in a 100 × 200 rect at the origin becomes (0.5, 0.25).
    const std::vector<cv::Point2f> unit = FreeRect(referenceRect).getInside(reference);
    cv::Mat scratch;
    if (drawFeedback) scratch = cv::Mat::zeros(kFeedbackScratch, CV_8UC3);
    for (FaceHead& head : heads) {
      // The first entry with the id of the head is used; heads without an entry are left alone.
      const auto info = std::find_if(infos.begin(), infos.end(),
                                     [&](const FeedBackInfo& f) { return f.id == head.getID(); });
      if (info != infos.end())
        head.acceptFeedback(info->points, unit, fromPreviousFrame,
                            drawFeedback ? &scratch : nullptr);
    }
  } catch (const std::exception& e) {
    wrapTrackerError(e);
  }
}

// Takes the rect as given, without the correction applied to detected faces. Overlaps are resolved
// in a later update, where a merge may replace the returned id by a smaller one.
int HeadTracker::addNewFace(cv::Rect rect) {
  ++faceIdCounter;
  heads.emplace_back(static_cast<int>(faceIdCounter), FreeRect(rect), cv::Mat_<float>(),
                     std::vector<cv::Point2f>());
  return heads.back().getID();
}

// An id that is not in use marks no head, so nothing is removed.
void HeadTracker::deleteFace(int id) {
  std::vector<bool> flags(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) flags[i] = heads[i].getID() == id;
  eraseVector(&heads, flags, false);
}

}  // namespace vardotracker
