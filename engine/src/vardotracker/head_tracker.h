// The engine's head tracker: follows heads in a video stream one frame at a
// time, finds new faces with a detector on a second thread (or inside the
// update, in synchronous mode), carries the faces found on an older frame to
// the present through a kept history of frames, merges heads that cover each
// other and drops heads that become too small, stop looking like themselves
// or stay lost too long.
//
// One owner calls every public operation from one thread, one frame at a
// time and in frame order. The only other thread is the tracker's own
// detection thread, which owns `detectionFrame`, `detectedRects`,
// `detectedObjects` and `movement` from a request (state 5) until it is idle
// again (state 4); the owner touches them only while the thread is idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/face_detector.h"
#include "facetrackerscommon/movement.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "vardotracker/face_head.h"
#include "vardotracker/free_rect.h"
#include "vardotracker/tracker_params.h"

namespace vardotracker {

// Keeps, in order, exactly the elements whose flag equals `keep`.
template <typename T>
void eraseVector(std::vector<T>* v, std::vector<bool> flags, bool keep) {
  size_t kept = 0;
  for (size_t i = 0; i < v->size(); ++i) {
    if (flags[i] != keep) continue;
    if (kept != i) (*v)[kept] = (*v)[i];
    ++kept;
  }
  v->erase(v->begin() + static_cast<std::ptrdiff_t>(kept), v->end());
}

// One feature point of the point method: where it lies on the previous frame
// and the index of its head.
struct pointToTrack {
  cv::Point2f position;
  int headIndex;
};
// The order points are handed to the Lucas-Kanade tracker in: by 16-pixel
// row bands centred on multiples of 16, then by x.
bool pointToTrackLess(const pointToTrack& a, const pointToTrack& b);

// The hidden-pixel map of a pattern of `size` (8-bit): 255 where the two
// points nearest to the pixel were both lost (second of the pair false),
// else 0. Fails on an empty list.
cv::Mat getOcclusionMapByPoints(const std::vector<std::pair<cv::Point2f, bool>>& points,
                                cv::Size size);

class HeadTracker {
 public:
  // The fitted points of one head for feedback, image coordinates, each with
  // a confidence.
  struct FeedBackInfo {
    int id;
    std::vector<std::pair<cv::Point2f, float>> points;
  };

  // What went wrong on the detection thread: every failed detection counts,
  // the text is the last one's (what() of a standard exception).
  struct DetectionFailures {
    int count = 0;
    std::string lastText;
  };

  // The tick source of the lost-head limits and the detection period, as
  // cv::getTickCount and cv::getTickFrequency; replaceable for tests.
  struct Clock {
    std::function<int64_t()> ticks;
    double frequency;
  };

  // The first new head gets faceIdStart + 1. Starts the detection thread
  // unless params.synchronousDetection.
  HeadTracker(TrackerParams params, int faceIdStart);
  HeadTracker(const HeadTracker&) = delete;
  HeadTracker& operator=(const HeadTracker&) = delete;
  // Waits for a running detection to end.
  ~HeadTracker();

  // One frame step; `debug` may be null. Standard exceptions come out as
  // rassert::Error "Error 'bj<text>'" with code 0; the tracker stays usable.
  // A frame of another size than the last one starts over: heads, history and
  // a detection requested before are dropped, ids go on.
  void update(const imaget::ImageT::Ptr& frame, cv::Mat* debug);

  // The heads in detector terms, in head order; null outputs are skipped.
  void getHeads(std::vector<cv::RotatedRect>* rects, std::vector<int>* ids, std::vector<bool>* lost,
                std::vector<vud::fitter::VudKeyPoints>* keyPoints) const;
  std::vector<FreeRect> getHeads() const;
  // The heads the last update created from a detection, once per history
  // frame they were carried through; `ages` counts frames back from the
  // current one.
  void getHeadsFromDetection(std::vector<int>* ages, std::vector<cv::RotatedRect>* rects,
                             std::vector<int>* ids, std::vector<bool>* lost) const;

  // The next detection started after this call uses the angle; safe while a
  // detection runs.
  void changeBaseAngle(vud::detector::FaceDetector::BaseAngle angle);
  int getNewFaceID();
  int getMaxMoveDistance(cv::Size size) const;
  static cv::Rect getRectForSearch(const FaceHead& head, int margin, bool useMove, bool centreOnly);
  // A zeroed 8-bit buffer of `size` kept in `slot` (reused while the size
  // stays); an empty matrix for a negative slot.
  cv::Mat onceAlloc(int slot, cv::Size size);
  void draw(cv::Mat* image, cv::Scalar colour, int thickness) const;
  void drawEllipse(cv::Mat* image, cv::Scalar colour, int thickness) const;

  // Each head with an info of its id (the first one) moves part of the way
  // towards the head its fitted points imply; `reference` holds the same
  // landmarks of a reference face inside `referenceRect`.
  void feedback(const std::vector<FeedBackInfo>& infos, const std::vector<cv::Point2f>& reference,
                cv::Rect referenceRect, bool fromPreviousFrame);
  // Returns the new head's id.
  int addNewFace(cv::Rect rect);
  // An unknown id changes nothing.
  void deleteFace(int id);

  // Readable on the owner's thread at any time.
  DetectionFailures detectionFailures() const;

  // The last face id given out (the start value while none was).
  int getCounterFacesID() const { return static_cast<int>(faceIdCounter); }

  // For an owner that replaces the tracker and must not wait for a running
  // detection: asks the detection thread to end once its detection returns.
  // The tracker takes no further frames after this.
  void stopDetectionThread();
  // Whether the detection thread has ended (or never ran), so that destroying
  // the tracker does not wait for a detection.
  bool detectionThreadEnded() const;

  // One colour-pattern step for one head: where the head `rect` shows in
  // `inputSecond` (cut at `cropSecond`, scaled by `scale`), searching centres
  // in `searchArea` (full-image coordinates). With `firstIsPattern`,
  // `inputFirst` is the head's pattern itself (upright, turned by `angle`
  // radians into the frame) and `rect` is in its coordinates; otherwise
  // `rect` is in full-image coordinates and the pattern is `inputFirst` cut
  // at `cropFirst` and scaled. Returns the 3 × 3 float transform from the
  // first image's coordinates to `inputSecond`'s. `mask` (at least the
  // pattern's size) is scratch; the values from `tolerance` on and `error`
  // go to facetrackerscommon::trackCP. Failures come out as
  // rassert::Error "Error 'bj…'" with code 0.
  static cv::Mat headTrackCP(const FreeRect& rect, const cv::Mat_<cv::Vec3b>& inputFirst,
                             bool firstIsPattern, double angle,
                             const cv::Mat_<cv::Vec3b>& inputSecond, cv::Mat_<unsigned char>& mask,
                             cv::Rect cropFirst, cv::Rect cropSecond, cv::Rect searchArea,
                             float scale, int tolerance, int topClusters, int maxRegionSize,
                             int radius, bool connectedOnly, bool quantizedColors,
                             bool recountOriginalVotes, bool translationOnly, float* error);

  // Test seam: the clock of the lost-head limits and the detection period.
  void setClockForTesting(Clock clock) { clock_ = std::move(clock); }

 private:
  friend class HeadTrackerInternals;  // the tests' view of the steps below

  using TrackMethod = void (HeadTracker::*)(const cv::Mat& prev, const cv::Mat& next,
                                            std::vector<FaceHead>* heads, cv::Mat* debug);

  void detectFaces();
  void justDetectFaces();
  bool checkDetectionFaces(const imaget::ImageT::Ptr& image);
  void applyDetectedFaces(const std::vector<FreeRect>& rects,
                          const std::vector<vud::detector::FaceDetector::Object>& objects);
  std::vector<std::pair<int, int>> checkAllHeads();
  void checkLostFaces(const imaget::ImageT::Ptr& frame);
  void recordDetectionFailure(const std::string& text);
  void startOver(const imaget::ImageT::Ptr& frame);
  void keepInHistory(const imaget::ImageT::Ptr& image);
  void updateSteps(const imaget::ImageT::Ptr& frame, cv::Mat* debug);

  void trackHeads_LK(const cv::Mat& prev, const cv::Mat& next, std::vector<FaceHead>* heads,
                     cv::Mat* debug);
  void trackHeads_colorPattern(const cv::Mat& prev, const cv::Mat& next,
                               std::vector<FaceHead>* heads, cv::Mat* debug);
  void trackHeads_hybrid(const cv::Mat& prev, const cv::Mat& next, std::vector<FaceHead>* heads,
                         cv::Mat* debug);
  void trackHeads_hybridKalman(const cv::Mat& prev, const cv::Mat& next,
                               std::vector<FaceHead>* heads, cv::Mat* debug);

  // Whether the hybrid Kalman method takes a colour-pattern result of this
  // match error.
  static bool colourResultKept(float error);

  int64_t ticks() const { return clock_.ticks(); }

  uint32_t faceIdCounter;
  float minDetectionPeriod;
  int64_t lastDetectionTick = 0;
  int maxDetectionPeriod;
  int minHeadSize;
  bool holdHeads;
  bool synchronousDetection;
  bool drawDetections;
  bool drawFeedback;
  std::vector<int> detectionHeadAges;
  std::vector<FaceHead> detectionHeads;
  std::vector<FaceHead> heads;
  imaget::ImageT::Ptr currentFrame;
  imaget::ImageT::Ptr previousFrame;
  std::vector<FaceHead> headsAtDetection;
  std::vector<imaget::ImageT::Ptr> framesSinceLastDetectionRun;
  std::vector<int> framesSinceLastDetectionRunIds;
  int frameCounter = 0;
  int detectionHistoryStep;
  int detectionHistoryMaxSize;
  // Requests made so far; the results of requests up to `discardThrough`
  // belong to frames of a size the tracker has left.
  int requestCount = 0;
  int discardThrough = 0;

  std::atomic<int> detectionState{0};
  std::condition_variable detectionCondition;  // the thread waits for a request
  std::condition_variable detectionIdle;       // the owner waits for the thread (states 4 and 2)
  std::mutex detectionMutex;
  std::atomic<bool> stopDetection{false};
  std::thread detectionThread;

  std::shared_ptr<vud::detector::FaceDetector> faceDetector;
  // Read by every detection; the base angle comes from `baseAngle`.
  const vud::detector::FaceDetector::DetectParams detectParams;
  std::atomic<int> baseAngle;
  imaget::ImageT::Ptr detectionFrame;
  std::vector<FreeRect> detectedRects;
  std::vector<vud::detector::FaceDetector::Object> detectedObjects;
  bool useMovementMask;
  int moveDetectionThreshold;
  facetrackerscommon::Movement movement;

  std::vector<cv::Rect> drawRects;
  std::mutex drawMutex;
  mutable std::mutex failuresMutex;
  DetectionFailures failures;
  std::vector<cv::Mat_<unsigned char>> bufferSlots;
  TrackMethod trackHeads;

  float maxHistogramMismatchTime;
  int maxComparatorFailures;
  float maxOcclusionTimeWait;
  bool offlineWork;
  int maxHistogramMismatchCount;
  int maxOcclusionCountWait;
  int lostCheckMethod;
  float maxMoveFactor;
  float searchFactor;
  Clock clock_;
};

}  // namespace vardotracker
