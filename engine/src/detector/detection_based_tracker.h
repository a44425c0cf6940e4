// Follows faces through a stream of grey frames with two cascades loaded
// from one file. A worker thread runs the expensive full-frame search at
// most once per interval; the caller's thread searches only windows around
// the faces it knows (or the worker's fresh results) on every frame, and
// keeps tracked objects with stable identifiers, smoothed positions, ages
// and miss counts.
//
// The caller's thread owns the tracker: it constructs it and calls every
// operation. Failures are raised through cv::error (cv::Exception).
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <opencv2/objdetect.hpp>

namespace cv2 {

class SeparateDetectionWork;

class DetectionBasedTracker {
 public:
  struct Parameters {
    int32_t minObjectSize = 96;  // pixels, square; full-frame search only
    int32_t maxObjectSize = INT_MAX;
    double scaleFactor = 1.1;
    int32_t maxTrackLifetime = 5;  // misses in a row before an object is dropped
    int32_t minNeighbors = 2;
    int32_t minDetectionInterval = 0;  // milliseconds between full-frame searches
  };

  // Fixed tuning.
  struct InnerParameters {
    int32_t positionsToKeep = 4;
    int32_t framesBeforeShow = 6;
    int32_t framesToTrackUnshown = 3;
    int32_t framesToShowUndetected = 3;
    float trackingWindowScale = 2.0f;
    float minSizeToTrackScale = 0.85f;
    float speedWeight = 0.8f;
  };

  struct TrackedObject {
    explicit TrackedObject(const cv::Rect& rect);
    // Process-wide, shared by every tracker; starts at 0.
    static int32_t getNextId();

    std::vector<cv::Rect> positions;  // oldest first, never empty
    int32_t age = 1;
    int32_t missedFrames = 0;
    int32_t id;
  };

  // Where the worker's time comes from: ticks and ticks per second
  // (OpenCV's tick count by default).
  struct Clock {
    std::function<int64_t()> ticks;
    std::function<double()> frequency;
  };
  // The worker's points a test can wait on: after a full-frame search,
  // before its result is kept; and after the result is kept (or dropped) and
  // the worker sleeps again. Called on the worker thread without the lock.
  enum class WorkerStep { Detected, Stored };
  struct Seams {
    Clock clock;
    std::function<void(WorkerStep)> afterDetection;
  };

  // Loads both cascades from `cascadeFilename`; does not start the worker.
  // Throws cv::Exception -215 for bad parameters and -5 for a cascade that
  // does not load.
  DetectionBasedTracker(const std::string& cascadeFilename, const Parameters& params,
                        Seams seams = {});
  DetectionBasedTracker(const DetectionBasedTracker&) = delete;
  DetectionBasedTracker& operator=(const DetectionBasedTracker&) = delete;
  // Stops and joins the worker.
  virtual ~DetectionBasedTracker();

  // Starts the worker; false when it is running already.
  virtual bool run();
  // Ends the worker and returns once its thread has ended.
  virtual void stop();
  // Drops the detection in progress, any result not yet taken and every
  // tracked object.
  virtual void resetTracking();
  // One update with the next 8-bit single-channel frame; starts the worker
  // when it is not running.
  virtual void process(const cv::Mat& imageGray);
  // The display rectangles of the objects ready to be shown, in tracking
  // order.
  virtual void getObjects(std::vector<cv::Rect>& result) const;
  virtual void getObjects(std::vector<std::pair<cv::Rect, int>>& result) const;

  // False, with nothing changed, for parameters the constructor refuses.
  bool setParameters(const Parameters& params);
  const Parameters& getParameters() const { return parameters_; }

  // The steps of an update.
  // The zero rectangle while object `i` is not to be shown.
  cv::Rect calcTrackedObjectPositionToShow(int i) const;
  // Appends the faces found in a window of twice `region`'s size, in frame
  // pixels.
  void detectInRegion(const cv::Mat& img, const cv::Rect& region, std::vector<cv::Rect>& found);
  void updateTrackedObjects(const std::vector<cv::Rect>& detectedObjects);
  // Where the tracked objects are searched when the worker hands nothing
  // over: each last position moved on by part of its last movement.
  std::vector<cv::Rect> predictedRegions() const;

  const std::vector<TrackedObject>& trackedObjects() const { return trackedObjects_; }
  // Frames handed to the worker so far.
  int64_t handOvers() const;

 private:
  friend class SeparateDetectionWork;

  Parameters parameters_;
  std::shared_ptr<SeparateDetectionWork> separateDetectionWork_;
  InnerParameters innerParameters_;
  std::vector<TrackedObject> trackedObjects_;
  std::vector<float> positionWeights_{1.0f};
  std::vector<float> sizeWeights_{0.5f, 0.3f, 0.2f};  // index 0 weights the newest
  cv::CascadeClassifier cascadeForTracking_;
};

// The tracker's full-frame search on a thread of its own. Owned by its
// tracker, whose parameters it reads under its mutex; every operation but
// the thread body is called on the tracker's thread.
class SeparateDetectionWork {
 public:
  // Throws cv::Exception -5 when `cascadeFilename` does not load.
  SeparateDetectionWork(DetectionBasedTracker& tracker, const std::string& cascadeFilename,
                        DetectionBasedTracker::Seams seams);
  SeparateDetectionWork(const SeparateDetectionWork&) = delete;
  SeparateDetectionWork& operator=(const SeparateDetectionWork&) = delete;
  // Stops and joins the thread.
  virtual ~SeparateDetectionWork();

  bool run();
  void stop();
  void resetTracking();
  bool isWorking() const;
  // Takes the results of a finished search into `regions` (true) and hands
  // `imageGray` over when the worker sleeps and the interval has passed.
  // Never waits for a search.
  bool communicateWithDetectingThread(const cv::Mat& imageGray, std::vector<cv::Rect>& regions);
  void setParameters(const DetectionBasedTracker::Parameters& params);
  int64_t handOvers() const;

  // The thread body.
  void workcycleObjectDetector();

 private:
  enum StateThread {
    STATE_THREAD_IDLE = 0,
    STATE_THREAD_WORKING_SLEEPING = 1,
    STATE_THREAD_WORKING_BUSY = 2,
    STATE_THREAD_QUITTING = 4,
  };
  friend void* workcycleObjectDetectorFunction(void* p);

  bool isWorkingLocked() const {
    return stateThread_ == STATE_THREAD_WORKING_SLEEPING ||
           stateThread_ == STATE_THREAD_WORKING_BUSY;
  }
  void ended();

  DetectionBasedTracker& detectionBasedTracker_;
  cv::CascadeClassifier cascadeInThread_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable runCondition_;
  std::condition_variable startStopCondition_;
  StateThread stateThread_ = STATE_THREAD_IDLE;
  bool resultsReady_ = false;
  bool forgetResults_ = false;
  // A frame was handed over and not yet taken; with `started_` it makes the
  // waits immune to lost and spurious wake-ups.
  bool frameWaiting_ = false;
  bool started_ = false;
  std::vector<cv::Rect> resultDetect_;
  cv::Mat imageToDetect_;
  int64_t lastSendTicks_ = -1;
  int64_t handOvers_ = 0;
  DetectionBasedTracker::Seams seams_;
};

// The worker thread's entry: runs the body of the SeparateDetectionWork `p`,
// swallows what it throws and marks the worker ended.
void* workcycleObjectDetectorFunction(void* p);

}  // namespace cv2
