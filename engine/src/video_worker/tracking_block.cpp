/*
 * Sets up the per-stream state of the tracking conveyor and copies its settings in. The
 * constructors size each per-stream container by the stream count and give counters their starting
 * values. The limits and switches outside short-time identification stay at zero or false until
 * the two take functions copy them from one settings object, each filling its own group of fields.
 */
#include "video_worker/tracking_block.h"

#include "video_worker/vardo_settings.h"

namespace deze::facerec::vardovideoworker {

// The three short-time identification values are const members, so they can be set here and
// nowhere later. Frame ids count from 0 and max_track_id starts at -1, below any id that counts
// from zero.
TrackingBlock::TrackingBlock(const int& streams_count, const bool& short_time_identification_enabled,
                             const float& short_time_identification_distance_threshold,
                             const float& short_time_identification_outdate_time_seconds)
    : reset_tracker_requested(streams_count, false),
      tracked_face_lists(streams_count),
      tracked_face_lists_mutex(streams_count),
      synch_images(streams_count),
      synch_subs(streams_count),
      synch_mutex(streams_count),
      frames_queue(streams_count),
      next_frame_id(streams_count, 0),
      frames_queue_mutex(streams_count),
      frames_queue_condition(streams_count),
      processing_currently_enabled(streams_count, true),
      max_track_id(streams_count, -1),
      short_time_identification_enabled(short_time_identification_enabled),
      short_time_identification_distance_threshold(short_time_identification_distance_threshold),
      short_time_identification_outdate_time_seconds(
          short_time_identification_outdate_time_seconds),
      sti_persons(streams_count),
      sti_clock([] { return std::chrono::steady_clock::now(); }),
      active_liveness_estimators(streams_count) {}

// Takes no lock and writes plain fields, so a call must not overlap a thread that reads them.
void TrackingBlock::takeIntakeSettings(const TrackingSettings& settings) {
  depth_data_flag = settings.depth_data_flag;
  timestamp_distance_threshold_in_microsecs = settings.timestamp_distance_threshold_in_microsecs;
  max_frames_number_to_synch_depth = settings.max_frames_number_to_synch_depth;
  ir_data_flag = settings.ir_data_flag;
  max_frames_number_to_synch_ir = settings.max_frames_number_to_synch_ir;
  max_frame_delay_store = settings.max_frame_delay_store;
  max_frames_queue_size = settings.max_frames_queue_size;
}

void TrackingBlock::takeFinishingSettings(const TrackingSettings& settings) {
  consequent_detector_rejection_count_remove_limit =
      settings.consequent_detector_rejection_count_remove_limit;
  max_detector_confirm_wait_time = settings.max_detector_confirm_wait_time;
  tracking_offline_work_i_e_dont_use_time = settings.tracking_offline_work_i_e_dont_use_time;
  delayed_samples_in_tracking_callback = settings.delayed_samples_in_tracking_callback;
  weak_tracks_in_tracking_callback = settings.weak_tracks_in_tracking_callback;
  use_legacy_sti = settings.use_legacy_sti;
  enable_active_liveness = settings.enable_active_liveness;
}

// The threshold starts at -1, below 0, the first value of next_frame_id.
StreamGates::StreamGates(int streams_count)
    : stream_intake_mutex(streams_count),
      frame_id_threshold(streams_count, -1),
      stream_gate_mutex(streams_count),
      stream_work_mutex(streams_count) {}

}  // namespace deze::facerec::vardovideoworker
