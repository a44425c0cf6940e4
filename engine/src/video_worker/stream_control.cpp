// The operations through which a caller steers running streams and asks
// about the worker.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "liveness/active_liveness.h"
#include "recognizer/recognizer.h"
#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

namespace ra = vud::utils::rassert;

constexpr const char kControlStreamExpression[] = "stream_id >= 0 && stream_id < _streams_count";

// The form of the stream checks: the expression, the operation's message
// and an empty hint.
void checkStream(int stream_id, int streams_count, const char* message, uint32_t code) {
  if (stream_id < 0 || stream_id >= streams_count)
    ra::failHint(kControlStreamExpression, message, "", code);
}

// Moves the stream's frame queue and pairing queues into `into`; the
// caller holds synch_mutex and frames_queue_mutex.
void takeFrames(TrackingBlock& block, int stream_id, std::deque<Frame> (&into)[3]) {
  into[0].swap(block.frames_queue[stream_id]);
  into[1].swap(block.synch_images[stream_id]);
  into[2].swap(block.synch_subs[stream_id]);
}

// search_k as the caller gives it plus a half, truncated; 0 (refused like any
// value below 1) when that is no 32-bit integer, NaN included.
int roundedSearchK(double value) {
  const double rounded = value + 0.5;
  if (!(rounded > -2147483649.0 && rounded < 2147483648.0)) return 0;
  return static_cast<int>(rounded);
}

}  // namespace

int VardoVideoWorker::resetStream(int stream_id) {
  const int s = stream_id;
  checkStream(s, _streams_count, "VideoWorker::resetStream got wrong stream_id", 0x0e646c7a);
  // Before any lock, so a reset that waits shows at once.
  _debug_log.write("\n VideoWorker::resetStream begin --[[\n  - - - time: ",
                   [&](DebugBlock& block) { block.line(" ", "stream_id", 12, s); });

  int frame_id_threshold = 0;
  int track_id_threshold = 0;
  // Dropped after the locks are released: a record's last share may go.
  std::vector<TrackedFacePtr> dropped_tracks;
  std::deque<ShortTimeIdentificationPerson> dropped_persons;
  std::map<int, std::shared_ptr<ActiveLivenessEstimator>> dropped_estimators;
  std::deque<Frame> dropped_frames[3];
  {
    const std::lock_guard<std::mutex> intake(_stream_gates.stream_intake_mutex[s]);
    const std::lock_guard<std::mutex> gate(_stream_gates.stream_gate_mutex[s]);
    // Running stage work and finishing of the stream end first.
    const std::lock_guard<std::shared_mutex> work(_stream_gates.stream_work_mutex[s]);
    const std::lock_guard<std::mutex> entry(_matching_block.matching_entry_mutex);
    const std::lock_guard<std::mutex> cycle(_matching_block.matching_cycle_mutex);
    const std::lock_guard<std::mutex> synch(_tracking_block.synch_mutex[s]);
    const std::lock_guard<std::mutex> queue(_tracking_block.frames_queue_mutex[s]);
    const std::lock_guard<std::mutex> tracks(_tracking_block.tracked_face_lists_mutex[s]);

    frame_id_threshold = _tracking_block.next_frame_id[s];
    _stream_gates.frame_id_threshold[s] = frame_id_threshold;
    takeFrames(_tracking_block, s, dropped_frames);
    dropped_tracks.swap(_tracking_block.tracked_face_lists[s]);
    dropped_persons.swap(_tracking_block.sti_persons[s]);
    dropped_estimators.swap(_tracking_block.active_liveness_estimators[s]);
    track_id_threshold = _tracking_block.max_track_id[s] + 1;
  }
  // The public object's locks are never taken under ours.
  clearStreamCallbacks(s, frame_id_threshold);

  _debug_log.write("\n VideoWorker::resetStream end --[[\n  - - - time: ",
                   [&](DebugBlock& block) {
                     block.line(" ", "stream_id", 18, s)
                         .line(" ", "track_id_threshold", 18, track_id_threshold)
                         .line(" ", "frame_id_threshold", 18, frame_id_threshold);
                   });
  return track_id_threshold;
}

void VardoVideoWorker::resetTrackerOnStream(int stream_id) {
  const int s = stream_id;
  checkStream(s, _streams_count, "VideoWorker::resetTrackerOnStream got wrong stream_id",
              0xb60bafed);
  std::deque<Frame> dropped_frames[3];
  {
    const std::lock_guard<std::mutex> synch(_tracking_block.synch_mutex[s]);
    const std::lock_guard<std::mutex> queue(_tracking_block.frames_queue_mutex[s]);
    _tracking_block.reset_tracker_requested[s].store(true, std::memory_order_release);
    takeFrames(_tracking_block, s, dropped_frames);
    _debug_log.write("\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: ",
                     [&](DebugBlock& block) { block.line(" ", "stream_id", 19, s); });
  }
}

void VardoVideoWorker::toggleSomething(int stream_id, int code) {
  RASSERT(stream_id >= 0 && stream_id < _streams_count, 0xfce24805);
  std::atomic<bool>* flag = nullptr;
  switch (code) {
    case 1:
    case 2:
      flag = &_tracking_block.processing_currently_enabled[stream_id];
      break;
    case 3:
    case 4:
      flag = &_age_gender_block.estimation_enabled[stream_id];
      break;
    case 5:
    case 6:
      flag = &_emotions_block.estimation_enabled[stream_id];
      break;
    default:
      ra::failNoExpression(0x87e05853);
  }
  // Odd codes switch on, even ones off.
  flag->store(code % 2 == 1, std::memory_order_release);
}

void VardoVideoWorker::setParameter(const std::string& name, double value) {
  if (name != "search_k")
    RERROR(0x2f41d553,
           "VideoWorker::setParameter runtime changing parameter '" + name + "' is not supported");
  const int int_value = roundedSearchK(value);
  RASSERT_HINT(int_value >= 1, 0xd86acfef, "VideoWorker::setParameter must be not less than one",
               "");
  _matching_block.search_k.store(int_value, std::memory_order_release);
}

int VardoVideoWorker::getTrackingConveyorSize(int stream_id) const {
  checkStream(stream_id, _streams_count, "VideoWorker::getTrackingConveyorSize got wrong stream_id",
              0xe53607c2);
  const farray<Conveyor>& conveyors = *_conveyors_view;
  return static_cast<int>(conveyors[stream_id].workers.size());
}

int VardoVideoWorker::getStreamsCount() const { return _streams_count; }

std::string VardoVideoWorker::getMethodName() const {
  if (_free_recognizer) return _free_recognizer->getMethodName();
  RASSERT(_free_recognizer || _processing_threads_count == 0, 0x866e609f);
  return "";
}

TemplateImpl* VardoVideoWorker::cloneTemplate(const TemplateImpl& templ) const {
  RASSERT(_processing_threads_count > 0, 0x13c00e13);
  RASSERT(_free_recognizer, 0xcc83b8aa);
  return _free_recognizer->cloneTemplate(templ);
}

}  // namespace deze::facerec::vardovideoworker
