// The FDA tracker's detection worker: one thread that searches the frame
// handed over for new faces while the owner keeps tracking the known ones.
//
// The stateful tracker owns the workstate and is the only caller of
// FDATracker::workWithDetector; the worker shares nothing else with it. The
// worker holds the mutex for a whole detection and releases it only while
// it waits for work, so the owner either waits for a detection or skips the
// worker with a try-lock. Errors of a detection are queued and rethrown on
// the owner's thread. An error outside a detection ends the worker for
// good: it is kept as `fatal` and thrown again by every later call that
// reaches the worker, which never waits on an ended worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "facetrackerscommon/movement.h"
#include "fdatracker/fda_tracker.h"
#include "vud/utils/rassert.h"

namespace vud::fdatracker {

class FDATracker::DetectorWorkstate {
 public:
  // Starts the worker thread and returns once it waits for work, so the
  // first hand-over that does not wait finds the worker free.
  DetectorWorkstate();
  DetectorWorkstate(const DetectorWorkstate&) = delete;
  DetectorWorkstate& operator=(const DetectorWorkstate&) = delete;
  // Stops and joins the worker; an unfinished detection is dropped.
  ~DetectorWorkstate();

  // Test seam: when set, called while the worker records a detection's
  // error, so that a test can make the recording itself fail (the only way
  // to the fatal path). Null in the product.
  using RecordErrorHook = void (*)();
  static void setRecordErrorHookForTesting(RecordErrorHook hook);

  std::mutex mutex;
  std::condition_variable work_available;
  std::condition_variable work_done;
  // Guarded by the mutex.
  bool stop = false;
  bool busy = false;
  bool ended = false;  // the worker thread returned on a fatal error
  DetectionParams working_params;
  Frame working_frame;
  cv::Ptr<vud::detector::FaceDetector> working_detector;
  std::vector<vud::detector::FaceDetector::Object> results;
  std::deque<vud::utils::rassert::Error> errors;
  std::optional<vud::utils::rassert::Error> fatal;

  // The owner's thread only.
  std::vector<FrameWithFaces> history;
  int32_t frames_since_detection = 0;
  int64_t last_detection_tick = 0;

 private:
  void threadFunc();
  // One detection of working_frame into `results`; the mutex is held.
  void detect(facetrackerscommon::Movement& movement);
  void recordError(vud::utils::rassert::Error error);
  void endOnFatal(std::unique_lock<std::mutex>& lock, vud::utils::rassert::Error error);

  bool started = false;  // guarded by the mutex
  std::thread thread;
};

}  // namespace vud::fdatracker
