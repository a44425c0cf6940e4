// The video worker's per-stream state of frame intake and the tracking
// conveyor: the tracking block's queues and their locks with the settings
// they follow, the stream's track records and short-time identification
// persons, and the stream gates that keep stage work and stream resets
// apart. Every per-stream member is an farray over the streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/farray.h"
#include "video_worker/frames.h"
#include "video_worker/track_records.h"

namespace deze::facerec {
class ActiveLivenessEstimator;
}

namespace deze::facerec::vardovideoworker {

struct TrackingSettings;

struct TrackingBlock {
  TrackingBlock(const int& streams_count, const bool& short_time_identification_enabled,
                const float& short_time_identification_distance_threshold,
                const float& short_time_identification_outdate_time_seconds);
  TrackingBlock(const TrackingBlock&) = delete;
  TrackingBlock& operator=(const TrackingBlock&) = delete;

  // Copies the settings of intake and the conveyor from the settings pass.
  void takeIntakeSettings(const TrackingSettings& settings);
  // Copies the settings of frame finishing.
  void takeFinishingSettings(const TrackingSettings& settings);

  bool depth_data_flag = false;
  // Widened with its sign, compared unsigned.
  int64_t timestamp_distance_threshold_in_microsecs = 0;
  int max_frames_number_to_synch_depth = 0;
  bool ir_data_flag = false;
  int max_frames_number_to_synch_ir = 0;
  int max_frame_delay_store = 0;

  // Set by a tracker reset; the conveyor's first stage clears it and marks
  // the next state.
  farray<std::atomic<bool>> reset_tracker_requested;
  // The stream's track records in order of creation; the mutex guards the
  // list and every plain field of its records.
  farray<std::vector<TrackedFacePtr>> tracked_face_lists;
  farray<std::mutex> tracked_face_lists_mutex;
  // Colour and depth (or IR) frames waiting for a partner, oldest first,
  // under synch_mutex.
  farray<std::deque<Frame>> synch_images;
  farray<std::deque<Frame>> synch_subs;
  farray<std::mutex> synch_mutex;
  int max_frames_queue_size = 0;
  // Frames ready for the conveyor, oldest first, under frames_queue_mutex;
  // the condition is notified at appends and at the conveyor's stop.
  farray<std::deque<Frame>> frames_queue;
  // Under the stream's intake lock.
  farray<int32_t> next_frame_id;
  farray<std::mutex> frames_queue_mutex;
  farray<std::condition_variable> frames_queue_condition;
  // Whether frame finishing starts template processing for the stream.
  farray<std::atomic<bool>> processing_currently_enabled;
  // The largest track id the tracker stage has reported, -1 before any;
  // written under the stream's shared work lock.
  farray<int32_t> max_track_id;

  const bool short_time_identification_enabled;
  const float short_time_identification_distance_threshold;
  const float short_time_identification_outdate_time_seconds;
  // The stream's persons, oldest first.
  farray<std::deque<ShortTimeIdentificationPerson>> sti_persons;
  // The time persons are last seen at; steady_clock::now unless a test
  // sets its own before the worker starts.
  StiClock sti_clock;

  // ---- frame finishing
  int consequent_detector_rejection_count_remove_limit = 0;
  float max_detector_confirm_wait_time = 0;  // seconds
  bool tracking_offline_work_i_e_dont_use_time = false;
  bool delayed_samples_in_tracking_callback = false;
  bool weak_tracks_in_tracking_callback = false;
  bool use_legacy_sti = false;
  bool enable_active_liveness = false;
  // Per stream, by track id: the estimators of the stream's tracks with a
  // record. Changed by frame finishing between the conveyor's barriers and
  // by a stream reset, when no stage runs.
  std::vector<std::map<int, std::shared_ptr<ActiveLivenessEstimator>>> active_liveness_estimators;
};

// The locks that order a stream's intake, stage work and reset: stage work
// and frame finishing take the gate, then the work lock shared, and drop
// the gate; a stream reset takes the intake lock, the gate and the work
// lock exclusively, so running work of the stream ends first.
struct StreamGates {
  explicit StreamGates(int streams_count);

  farray<std::mutex> stream_intake_mutex;
  // The first frame id accepted after the stream's last reset, -1 before
  // any; written under the exclusive work lock, read under the shared one.
  farray<int32_t> frame_id_threshold;
  farray<std::mutex> stream_gate_mutex;
  farray<std::shared_mutex> stream_work_mutex;
};

}  // namespace deze::facerec::vardovideoworker
