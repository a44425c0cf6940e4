/*
 * Searches frames for faces on a worker thread and brings what it finds up to the owner's current
 * frame. On each call workWithDetector adds the frame and its known faces to a history; when it
 * reaches a free worker, it takes the last results, hands over the new frame and wakes the worker.
 * The results belong to the older frame, so they become face states there and are tracked through
 * the history, losing those that coincide with known faces. This needs the history to begin with
 * the frame the worker was given: a hand-over restarts it there, and thinning spares both ends.
 */
#include "fdatracker/detector_workstate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace vud::fdatracker {
namespace {

using vud::detector::FaceDetector;
using vud::utils::rassert::Error;

// Atomic because the setter stores it on the caller's thread without the mutex while a worker may
// be loading it.
std::atomic<FDATracker::DetectorWorkstate::RecordErrorHook> record_error_hook{nullptr};

// Codes of the worker's error records.
constexpr uint32_t kOtherError = 0x65134d2e;
constexpr uint32_t kUnknownError = 0xb55f096a;
constexpr uint32_t kFatalOtherError = 0x4dea42b7;
constexpr uint32_t kFatalUnknownError = 0xac536960;

// The roll of a detection in degrees: from its up direction, else its
// eyes, else the detector's base angle.
float detectionAngle(const FaceDetector::Object& d, int32_t base_angle) {
  constexpr double kDegrees = 180.0 / CV_PI;
  // Image y grows downwards, so an upright face has the direction (0, -1) and gets atan2(0, 1) =
  // 0. A direction of (1, 0) gives 90.
  if (d.direction_flag)
    return static_cast<float>(std::atan2(d.direction.x, -d.direction.y) * kDegrees);
  // The slope of the line between the eyes: a left eye at (0, 0) and a right eye at (10, 10) give
  // 45 degrees.
  if (d.eyes_flag)
    return static_cast<float>(
        std::atan2(d.right_eye.y - d.left_eye.y, d.right_eye.x - d.left_eye.x) * kDegrees);
  switch (base_angle) {
    case 1:
      return -90;
    case 2:
      return 90;
    case 3:
      return 180;
    default:
      return 0;
  }
}

// The factor by which the working image exceeds the largest processed
// size, or 1 when it does not.
int sizeFactor(int w, int h, const int32_t max_size[2]) {
  // A limit of 0 or less is off. The division is an integer one, so a width of 1000 against 640
  // still gives 1. When both sides exceed their limits the larger factor wins: 1280 × 1440 against
  // 640 × 360 gives max(2, 4) = 4.
  const int w_max = max_size[0];
  const int h_max = max_size[1];
  if (w_max > 0 && w > w_max) {
    const int fh = h_max > 0 && h > h_max ? std::max(h / h_max, 1) : 1;
    return std::max(w / w_max, fh);
  }
  if (h_max > 0 && h > h_max) return std::max(h / h_max, 1);
  return 1;
}

}  // namespace

// The thread starts inside the initializer list and uses the other members at once. That works
// because `thread` is declared last in the class, so they are all constructed before it.
FDATracker::DetectorWorkstate::DetectorWorkstate() : thread([this] { threadFunc(); }) {
  // The worker holds the mutex until its first wait.
  std::unique_lock<std::mutex> lock(mutex);
  // Testing `ended` as well lets the constructor return when the worker fails before it could set
  // `started`.
  work_done.wait(lock, [&] { return started || ended; });
}

FDATracker::DetectorWorkstate::~DetectorWorkstate() {
  {
    // The flag is set under the mutex so that the worker cannot test it, miss the notification and
    // then sleep for good. Taking the mutex also means waiting for a detection that is under way.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  work_available.notify_all();
  thread.join();
}

void FDATracker::DetectorWorkstate::setRecordErrorHookForTesting(RecordErrorHook hook) {
  record_error_hook = hook;
}

void FDATracker::DetectorWorkstate::threadFunc() {
  facetrackerscommon::Movement movement;
  // Locking is deferred into the try block so that a failure to lock is handled like other fatal
  // errors, and endOnFatal can ask the lock whether it is held.
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  try {
    lock.lock();
    started = true;
    work_done.notify_all();
    while (!stop) {
      // After every wake-up the loop looks at `stop` and `busy` again, so a spurious wake-up
      // starts no detection. Work handed over before the wait is seen through `busy` and needs no
      // notification.
      if (!busy) {
        work_available.wait(lock);
        continue;
      }
      // An exception handled here costs one detection and the loop goes on. One thrown by
      // recordError leaves its handler, is not caught by the handlers beside it and so reaches the
      // outer ones, which end the worker.
      try {
        detect(movement);
      } catch (const Error& e) {
        // An Error keeps its own code and only its text gets a prefix; the other two handlers have
        // no code to pass on and use a fixed one.
        recordError(Error(e.code, "0xdcb966c6: " + std::string(e.what())));
      } catch (const std::exception& e) {
        recordError(Error(kOtherError, "0x65134d2e: " + std::string(e.what())));
      } catch (...) {
        recordError(Error(kUnknownError, "0xb55f096a: ..."));
      }
    }
    work_done.notify_all();
  } catch (const Error& e) {
    endOnFatal(lock, Error(e.code, "fatal 0x25c996de: " + std::string(e.what())));
  } catch (const std::exception& e) {
    endOnFatal(lock, Error(kFatalOtherError, "fatal 0x4dea42b7: " + std::string(e.what())));
  } catch (...) {
    endOnFatal(lock, Error(kFatalUnknownError, "fatal 0xac536960: ..."));
  }
}

void FDATracker::DetectorWorkstate::detect(facetrackerscommon::Movement& movement) {
  RASSERT(working_frame.image, 0x90ba8829);
  RASSERT(working_detector, 0x045b4254);
  FaceDetector::DetectParams p = working_params.detect_params;
  const int f = sizeFactor(working_frame.image->cols, working_frame.image->rows,
                           working_params.max_processed_size);
  // The image keeps its size; instead the face sizes to search for grow. With a width of 1280 and
  // a limit of 640 a smallest face of 48 × 48 becomes 96 × 96.
  if (f > 1) {
    p.min_size = cv::Size(p.min_size.width * f, p.min_size.height * f);
    p.max_size = cv::Size(p.max_size.width * f, p.max_size.height * f);
  }
  const cv::Mat_<unsigned char> mask =
      movement.getMask(working_frame.image, p.min_size, working_params.move_detection_threshold);
  const std::vector<FaceDetector::Object> found =
      working_detector->detect(working_frame.image, p, mask);
  // The fields are copied one by one and the angle is computed here, so the owner reads one roll
  // whether it came from the direction, the eyes or the base angle.
  results.assign(found.size(), FaceDetector::Object());
  for (size_t i = 0; i < found.size(); ++i) {
    FaceDetector::Object& r = results[i];
    r.rect = found[i].rect;
    r.eyes_flag = found[i].eyes_flag;
    r.left_eye = found[i].left_eye;
    r.right_eye = found[i].right_eye;
    r.score = found[i].score;
    r.angle = detectionAngle(found[i], p.base_angle);
  }
  // Reached only when nothing threw; recordError clears the flag otherwise. The mutex is still
  // held, so the owner sees the results and the cleared flag together.
  busy = false;
  work_done.notify_all();
}

void FDATracker::DetectorWorkstate::recordError(Error error) {
  busy = false;
  // Results left by a failed detection must not be handed over as if they were complete.
  results.clear();
  if (const RecordErrorHook hook = record_error_hook.load()) hook();
  errors.push_back(std::move(error));
  work_done.notify_all();
}

void FDATracker::DetectorWorkstate::endOnFatal(std::unique_lock<std::mutex>& lock, Error error) {
  try {
    // The lock is missing only when the failure came from locking itself.
    if (!lock.owns_lock()) lock.lock();
  } catch (...) {
    // Without the mutex nothing can be recorded; nothing may leave the
    // thread either.
    return;
  }
  busy = false;
  // The error is stored twice: the next call takes it from the queue, and later calls get it from
  // `fatal`. Since `fatal` and `ended` are set under one lock, whoever sees `ended` may
  // dereference `fatal`.
  errors.push_back(error);
  fatal = std::move(error);
  ended = true;
  lock.unlock();
  work_done.notify_all();
}

// --- hand-over ---------------------------------------------------------------------

std::vector<FDATracker::FaceState> FDATracker::workWithDetector(
    int32_t& next_id, const Params& params, const DetectionParams& detection_params, Frame frame,
    const std::vector<FaceState>& faces, const cv::Ptr<vud::detector::FaceDetector>& detector,
    bool use_detection_periods, bool wait_for_detection, DetectorWorkstate& ws) const {
  RASSERT(frame.image, 0x9c5f8d67);
  RASSERT(detector, 0x86472092);
  // The history and the worker hold the image beyond this call, so they get a copy that the
  // caller's later writes do not reach.
  frame.image = imaget::ImageT::clone(frame.image);
  // The frame is recorded even if the call returns early below, because a late detection is
  // tracked through these frames.
  ws.history.push_back({frame, faces});
  filterFramesHistory(detection_params, ws.history);

  const int32_t n = ++ws.frames_since_detection;
  const bool due = use_detection_periods && detection_params.max_detection_period > 0 &&
                   n >= detection_params.max_detection_period;

  // --- reaching the worker ---
  std::unique_lock<std::mutex> lock(ws.mutex, std::defer_lock);
  if (wait_for_detection || due) {
    lock.lock();
    // The mutex alone is not enough: between a hand-over and the worker's wake-up it is free
    // although `busy` is set. Queued errors and an ended worker also end the wait, since no
    // results would follow.
    ws.work_done.wait(lock, [&] { return !ws.busy || !ws.errors.empty() || ws.ended; });
  } else {
    // The tick difference is compared in ticks, with the period given in seconds. A call turned
    // away here leaves queued errors for a later one.
    if (use_detection_periods && detection_params.min_detection_period > 0 &&
        std::abs(static_cast<double>(cv::getTickCount() - ws.last_detection_tick)) <
            detection_params.min_detection_period * cv::getTickFrequency())
      return faces;
    if (!lock.try_lock()) return faces;
  }
  // The oldest error goes first, one per call, and before any new work is handed over. Unwinding
  // releases the lock.
  if (!ws.errors.empty()) {
    const Error error = ws.errors.front();
    ws.errors.pop_front();
    throw error;
  }
  if (ws.ended) throw *ws.fatal;
  // The try-lock can succeed before the worker has woken up for its last hand-over; that frame
  // must not be replaced.
  if (ws.busy) return faces;

  // --- hand-over of the current frame ---
  ws.frames_since_detection = 0;
  ws.last_detection_tick = cv::getTickCount();
  // Results and their frame id are taken before the working fields are overwritten, since both
  // belong to the previous hand-over. The moved-from vector is cleared to leave it empty for
  // certain.
  std::vector<vud::detector::FaceDetector::Object> results = std::move(ws.results);
  ws.results.clear();
  std::vector<FrameWithFaces> history = std::move(ws.history);
  const int32_t results_frame_id = ws.working_frame.frame_id;
  ws.working_params = detection_params;
  ws.working_frame = frame;
  ws.working_detector = detector;
  ws.busy = true;
  // From here on the history starts at the frame just handed over, which the checks below rely on
  // at the next hand-over.
  ws.history.assign(1, {frame, faces});
  // The mutex is released before the replay so that the worker can search while this thread
  // tracks.
  lock.unlock();
  ws.work_available.notify_all();

  // Also the way out of the very first hand-over, when no detection has run yet.
  if (results.empty()) return faces;

  // --- replay of the new faces up to the current frame ---
  RASSERT(history.front().frame.frame_id == results_frame_id, 0x44dc233f);
  RASSERT(history.back().frame.frame_id == frame.frame_id, 0x3dbc4cce);
  RASSERT(history.size() >= 2, 0x5e7b53dc);
  // Duplicates are dropped before states are made of them, so they use up no id.
  const auto detections = filterWithHistory(params, std::move(results), history.front().faces);
  std::vector<FaceState> found;
  for (const auto& d : detections)
    found.push_back(makeStateFromDetection(next_id, params, d, history.front().frame));
  std::vector<FaceState> output;
  for (size_t k = 0; k < history.size(); ++k) {
    found = filter(next_id, params, std::move(found));
    found = filterWithHistory(params, std::move(found), history[k].faces);
    output.insert(output.end(), found.begin(), found.end());
    // There is no frame after the last one to track to. Leaving here keeps in `found` the states
    // at the current frame, which the new history entry needs below.
    if (k + 1 == history.size()) break;
    for (auto& state : found) state = track(params, history[k].frame, history[k + 1].frame, state);
  }
  output.insert(output.end(), faces.begin(), faces.end());
  FrameWithFaces current = std::move(history.back());
  // The new faces count as known at this frame, so the detection now running on it does not report
  // them as new again.
  current.faces.insert(current.faces.end(), found.begin(), found.end());
  ws.history.assign(1, std::move(current));
  return output;
}

void FDATracker::filterFramesHistory(const DetectionParams& detection_params,
                                     std::vector<FrameWithFaces>& history) {
  // The two ends come on top of the maximum, and a negative maximum counts as 0, so at least two
  // frames stay.
  const size_t limit = static_cast<size_t>(std::max(detection_params.max_history_frames, 0)) + 2;
  while (history.size() > limit) {
    int64_t min_span = 0;
    int min_error_i = -1;
    for (size_t i = 1; i + 1 < history.size(); ++i) {
      const int64_t span = history[i + 1].frame.timestamp - history[i - 1].frame.timestamp;
      // The inner frame with the shortest time between its neighbours goes, as it leaves the
      // smallest gap. For times 0, 20, 29, 30, 100 the spans are 29, 10 and 71, so 29 goes. The
      // strict comparison keeps the lowest index on a tie.
      if (min_error_i < 0 || span < min_span) {
        min_span = span;
        min_error_i = static_cast<int>(i);
      }
    }
    // More than two entries always include an inner one, so the index is set.
    RASSERT(min_error_i >= 0, 0xbd7d3d1b);
    history.erase(history.begin() + min_error_i);
  }
}

namespace {

// What the duplicate test reads of a candidate or known face.
struct Extent {
  float size;
  cv::Point2f direction;
  cv::Point2f centre;
};

Extent extentOf(const FDATracker::FaceState& s) {
  const double a = s.rrect.angle * CV_PI / 180.0;
  return {s.rrect.size.height,
          {static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a))},
          s.rrect.center};
}

// Uses the same direction convention as the overload for states, so the dot product of two
// directions is the cosine of the angle between the faces. The size is the larger side of the box,
// where a state uses its height.
Extent extentOf(const FaceDetector::Object& d) {
  const double a = d.angle * CV_PI / 180.0;
  return {static_cast<float>(std::max(d.rect.width, d.rect.height)),
          {static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a))},
          {static_cast<float>(d.rect.x) + static_cast<float>(d.rect.width) / 2,
           static_cast<float>(d.rect.y) + static_cast<float>(d.rect.height) / 2}};
}

// Size, direction and distance must all agree. Size and distance are measured against the larger
// face, which makes the test symmetric. Both comparisons are strict, so two extents of size 0
// never coincide.
bool coincide(const FDATracker::Params& params, const Extent& a, const Extent& b) {
  const float m = std::max(a.size, b.size);
  return std::abs(a.size - b.size) < m * params.duplicate_size_factor &&
         a.direction.dot(b.direction) >= 1 - params.duplicate_direction_tolerance &&
         cv::norm(a.centre - b.centre) < m * params.duplicate_distance_factor;
}

}  // namespace

template <typename Candidate>
std::vector<Candidate> FDATracker::filterWithHistory(const Params& params,
                                                     std::vector<Candidate> candidates,
                                                     const std::vector<FaceState>& known) {
  if (candidates.empty()) return candidates;
  std::vector<Extent> known_extents;
  for (const auto& k : known) known_extents.push_back(extentOf(k));
  std::vector<Candidate> kept;
  for (auto& c : candidates) {
    const Extent e = extentOf(c);
    bool duplicate = false;
    // Candidates are compared with the known faces only, not with one another.
    for (const Extent& k : known_extents) duplicate = duplicate || coincide(params, e, k);
    if (!duplicate) kept.push_back(std::move(c));
  }
  return kept;
}

// The template is defined in this source file, so callers elsewhere can link only against the
// instantiations made here.
template std::vector<FDATracker::FaceState> FDATracker::filterWithHistory(
    const Params&, std::vector<FaceState>, const std::vector<FaceState>&);
template std::vector<FaceDetector::Object> FDATracker::filterWithHistory(
    const Params&, std::vector<FaceDetector::Object>, const std::vector<FaceState>&);

}  // namespace vud::fdatracker
