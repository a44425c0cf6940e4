// Frame finishing: the last step of every frame of a stream. It keeps the
// stream's track records in step with the tracker, judges every track of
// the frame, takes the tracks' best samples for template processing, ends
// tracks and drops the records whose work is done, and queues the frame's
// callbacks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

namespace ra = vud::utils::rassert;

using Verdict = deze::SampleCheckStatus::Verdict;
using LostData = VideoWorker::TrackingCallbackLostSampleData;
using SampleData = VideoWorker::TrackingCallbackSampleData;

// Stands in the callback's data for the depth verdict when depth data is off. The test for a good
// sample then leaves the verdict out instead of comparing it with 1.
constexpr int kDepthNotComputed = 3;
constexpr int kIRNotComputed = 3;
// The status reported when active liveness is off. It differs from 0, the status that lets a
// template task go ahead, but that test is skipped when the feature is off.
constexpr int kNoActiveLivenessStatus = 5;

// Takes the text of the condition separately, so a failure names it next to its code. The callers
// read on as if the condition held.
void finishCheck(bool ok, const char* expression, uint32_t code) {
  if (!ok) ra::failPlain(expression, code);
}

// Every per-track list of the state was made, and with one entry per track.
void checkState(const TrackingState& state, bool depth_data_flag, bool ir_data_flag) {
  // The later loops index these lists with [j] for j below this size, so a shorter list has to
  // fail here, before any record is changed. The active liveness results are not covered; they are
  // read with at(), which does its own range check.
  const uint64_t n = state.track_res_size;
  finishCheck(state.track_res_set, "state.track_res_set", 0x451270dd);
  finishCheck(state.track_res_track_id.size() == n, "track_res_track_id.size() == track_res_size",
              0x84ee42b3);
  finishCheck(state.track_res_frame_delay.size() == n,
              "track_res_frame_delay.size() == track_res_size", 0xb593f66b);
  finishCheck(state.track_occluded_set && state.track_occluded.size() == n,
              "state.track_occluded_set && track_occluded.size() == track_res_size", 0x4c1bd1c7);
  finishCheck(state.track_sample_set && state.track_sample.size() == n,
              "state.track_sample_set && track_sample.size() == track_res_size", 0x2dd6bcb4);
  finishCheck(state.track_detector_confirmed_set && state.track_detector_confirmed.size() == n,
              "state.track_detector_confirmed_set && track_detector_confirmed.size() == "
              "track_res_size",
              0x679da25f);
  // The depth list, like the infrared one below, is required only when its flag is on; with the
  // flag off it is not read and may be absent.
  finishCheck(!depth_data_flag || (state.track_depth_liveness_confirmed_set &&
                                   state.track_depth_liveness_confirmed.size() == n),
              "!depth_data_flag || (state.track_depth_liveness_confirmed_set && "
              "track_depth_liveness_confirmed.size() == track_res_size)",
              0x19057deb);
  finishCheck(!ir_data_flag || (state.track_ir_liveness_confirmed_set &&
                                state.track_ir_liveness_confirmed.size() == n),
              "!ir_data_flag || (state.track_ir_liveness_confirmed_set && "
              "track_ir_liveness_confirmed.size() == track_res_size)",
              0xe19f350f);
  finishCheck(state.track_good_angles_set && state.track_good_angles.size() == n,
              "state.track_good_angles_set && track_good_angles.size() == track_res_size",
              0xb0ca0f6d);
  finishCheck(state.track_quality_set && state.track_quality.size() == n,
              "state.track_quality_set && track_quality.size() == track_res_size", 0xc7eb52fa);
  finishCheck(state.track_good_light_and_blur_set && state.track_good_light_and_blur.size() == n,
              "state.track_good_light_and_blur_set && track_good_light_and_blur.size() == "
              "track_res_size",
              0x2bc168f1);
  // One flag covers both lists made from the face size, whose lengths are checked next.
  finishCheck(state.track_sizes_set, "state.track_sizes_set", 0xa8a0ae3c);
  finishCheck(state.track_remove_by_face_size.size() == n,
              "track_remove_by_face_size.size() == track_res_size", 0x8c3f8945);
  finishCheck(state.track_good_face_size.size() == n,
              "track_good_face_size.size() == track_res_size", 0xffade9d8);
}

// The record of the track in the stream's list, or null; two fail.
TrackedFacePtr findRecord(const std::vector<TrackedFacePtr>& records, int track_id) {
  TrackedFacePtr found;
  for (const TrackedFacePtr& record : records) {
    if (record->track_id != track_id) continue;
    // The scan goes on after a hit so that a second record with the same id is noticed. Two
    // records would split one track's best sample and counters between them.
    finishCheck(!found, "found_i == -1", 0xc8286a31);
    found = record;
  }
  return found;
}

// What a record that leaves the stream's list reports.
LostData lostRecordOf(const TrackedFace& face) {
  // Copied out while the list is locked, so the callbacks can use it after the record is gone and
  // the lock released.
  LostData lost;
  lost.first_frame_id = face.first_frame_id;
  // The last frame in which the detector confirmed the track, which can be earlier than the last
  // frame it was tracked in.
  lost.last_frame_id = face.last_detector_confirmed_frame_id;
  lost.best_quality = face.best_quality;
  lost.best_quality_frame_id = face.best_quality_frame_id;
  lost.best_quality_sample = face.best_quality_sample;
  lost.best_quality_template = face.best_quality_face_template;
  lost.track_id = face.track_id;
  // Reported as unset at this point; short-time identification is given the list of lost tracks
  // before the callbacks are made.
  lost.sti_person_id_set = false;
  lost.sti_person_id = -1;
  lost.sti_template = face.sti_template;
  lost.sti_template_quality = face.sti_template_quality;
  return lost;
}

// One debug line: the text as given (without its line break), then the
// value.
template <typename T>
void put(DebugBlock& block, const char* text, const T& value) {
  block.line(text, "", 0, value, "");
}

}  // namespace

void VardoVideoWorker::finishFrameTracking(TrackingState& state, int stream_id) {
  const int s = stream_id;
  // Declared outside the inner block so that the shared work lock lasts to the end of the method,
  // callbacks included, while the gate is released as soon as the work lock is held. Whoever holds
  // the gate keeps further frames of the stream from entering.
  std::shared_lock<std::shared_mutex> work;
  {
    const std::lock_guard<std::mutex> gate(_stream_gates.stream_gate_mutex[s]);
    work = std::shared_lock<std::shared_mutex>(_stream_gates.stream_work_mutex[s]);
  }
  // Frames below the stream's threshold are dropped without touching tracks or making callbacks:
  // with a threshold of 10, frame 9 returns here and frame 10 is finished. It is read under the
  // work lock.
  if (state.frame_id < _stream_gates.frame_id_threshold[s]) return;
  // A finisher, when set, replaces the whole of the step below; it runs under the work lock and
  // after the threshold test.
  if (_finisher) {
    _finisher(state, s);
    return;
  }

  TrackingBlock& block = _tracking_block;
  // Read once, so a switch made in the middle of the frame cannot treat two of its tracks
  // differently.
  const bool processing_enabled =
      block.processing_currently_enabled[s].load(std::memory_order_acquire);
  const bool with_processors = _processing_threads_count > 0;
  const bool with_matchers = _matching_threads_count > 0;
  const bool sti_current = block.short_time_identification_enabled && !block.use_legacy_sti;
  const int consecutive_count = _matching_block.consecutive_match_count_for_match_found_callback;
  const bool depth = block.depth_data_flag;
  const bool ir = block.ir_data_flag;
  const bool active = block.enable_active_liveness;

  checkState(state, depth, ir);
  const size_t n = state.track_res_size;

  auto& estimators = block.active_liveness_estimators[s];
  // New estimators join the stream's set before any record is judged; they are erased by track id
  // when the record leaves the list.
  for (const auto& entry : state.new_active_liveness_estimators) estimators.insert(entry);

  // These lists are filled under the track lock and handed on after it is released, so that
  // callbacks and the task queue do not run while the stream's tracks are locked.
  std::vector<int> ended_track_ids;
  std::vector<Face4Processing> new_tasks;
  std::vector<SampleData> samples;
  std::vector<LostData> lost;
  std::vector<int> outdated;
  {
    const std::lock_guard<std::mutex> tracks(block.tracked_face_lists_mutex[s]);
    std::vector<TrackedFacePtr>& records = block.tracked_face_lists[s];

    // Tracks that left the tracker's result.
    for (const TrackedFacePtr& record : records) {
      // A track can have several entries in one result, for different delays. The scan keeps the
      // last one and requires that the delays do not rise: 2, 1, 0 passes, while 0 followed by 1
      // fails.
      int found_j = -1;
      int found_j_frame_delay = 0;
      for (size_t j = 0; j < n; ++j) {
        if (state.track_res_track_id[j] != record->track_id) continue;
        finishCheck(found_j == -1 || state.track_res_frame_delay[j] <= found_j_frame_delay,
                    "(found_j == -1) || (track_res_frame_delay[j] <= found_j_frame_delay)",
                    0xaa6e5d86);
        found_j = static_cast<int>(j);
        found_j_frame_delay = state.track_res_frame_delay[j];
      }
      // The in_tracking test makes the end count once: a record kept for unfinished template work
      // is seen again on later frames, but its id is not listed a second time.
      if (found_j < 0 && record->in_tracking) {
        ended_track_ids.push_back(record->track_id);
        record->in_tracking = false;
      }
      // A track that has ended must not turn up in the tracker's result again while its record is
      // still kept.
      finishCheck(found_j < 0 || record->in_tracking, "(found_j < 0) || in_tracking", 0x86510e97);
    }

    const double tick_frequency = cv::getTickFrequency();
    for (size_t j = 0; j < n; ++j) {
      const int track_id = state.track_res_track_id[j];
      const int delay = state.track_res_frame_delay[j];
      // An entry belongs to the frame its delay points at, not necessarily to the one being
      // finished. The frame's id and tick are used below for the track's history; at() fails on a
      // delay beyond the frames held.
      const Frame& frame = state.last_frames.at(static_cast<size_t>(delay));
      const bool occluded = state.track_occluded[j];
      const RawSample& sample = state.track_sample[j];
      const float quality = state.track_quality[j];
      const int depth_verdict = depth ? state.track_depth_liveness_confirmed[j] : kDepthNotComputed;
      const int ir_verdict = ir ? state.track_ir_liveness_confirmed[j] : kIRNotComputed;
      ActiveLivenessEstimator::ActiveLivenessResult active_result{kNoActiveLivenessStatus,
                                                                  LivenessChecks(0), 0.f};
      if (active) active_result = state.track_active_liveness_result.at(j);
      // Four verdicts must be 0, but the depth and infrared verdicts must be 1, and they count
      // only when their data is in use. Active liveness is not part of this: a sample can be good
      // while that check is still running, which only holds back its template task.
      const bool good_all = state.track_detector_confirmed[j] == Verdict(0) &&
                            state.track_good_light_and_blur[j] == Verdict(0) &&
                            state.track_good_angles[j] == Verdict(0) &&
                            state.track_good_face_size[j] == Verdict(0) &&
                            (depth_verdict == 1 || !depth) && (ir_verdict == 1 || !ir);

      // A delayed occluded entry is left out before the lookup, so it creates no record. An
      // occluded entry of the current frame goes further: it makes the record and marks the frame
      // as judged.
      if (delay > 0 && occluded) continue;
      TrackedFacePtr face = findRecord(records, track_id);
      if (!face) {
        face = std::make_shared<TrackedFace>();
        face->track_id = track_id;
        // The frame of this entry, so a track first seen through a delayed entry starts at that
        // earlier frame.
        face->first_frame_id = frame.frame_id;
        face->in_tracking = true;
        records.push_back(face);
      }
      finishCheck(face->in_tracking, "face.in_tracking", 0x7721f65c);
      // Saved before the next line overwrites it; the rejection count below needs the frame judged
      // before this one.
      const int judged_before = face->last_judged_frame_id;
      if (delay == 0) face->last_judged_frame_id = frame.frame_id;
      // Occluded frames leave the detector counters and samples alone. As the frame was marked as
      // judged, it is not counted as a rejection later either.
      if (occluded) continue;

      // Removal by size is decided on the current frame only; a delayed entry cannot end a track
      // for it.
      bool remove = state.track_remove_by_face_size[j] && delay == 0;
      if (!remove) {
        if (state.track_detector_confirmed[j] == Verdict(0)) {
          // Delayed entries confirm as well, but only entries of the current frame are counted as
          // rejections.
          face->last_detector_confirmed_tick = frame.frame_tick;
          face->last_detector_confirmed_frame_id = frame.frame_id;
          face->consequent_detector_rejection_count = 0;
        } else if (delay == 0) {
          // Counted in frames of the stream: those the conveyor left out
          // since the track was last judged reject it as this one does.
          const int since = std::max(judged_before, face->last_detector_confirmed_frame_id);
          // Last judged at frame 10, confirmed at 7, now at 13: the later of the two is 10, so 3
          // frames are added. A negative value means there is no earlier frame to count from, and
          // the rejection counts as 1.
          const int frames = since < 0 ? 1 : std::max(1, frame.frame_id - since);
          // The sum is made in 64 bits and capped at the largest int, so a long rejection cannot
          // overflow into a negative count.
          face->consequent_detector_rejection_count = static_cast<int>(std::min<int64_t>(
              static_cast<int64_t>(face->consequent_detector_rejection_count) + frames,
              std::numeric_limits<int>::max()));
          // The limit itself is still allowed: with a limit of 5, the sixth rejected frame is the
          // first that can end the track. Outside offline work the wait must also have run out.
          if (face->consequent_detector_rejection_count >
              block.consequent_detector_rejection_count_remove_limit) {
            // Ticks divided by ticks per second, so the wait is in seconds, the unit it is
            // compared in with the allowed wait.
            const double waited =
                static_cast<double>(frame.frame_tick - face->last_detector_confirmed_tick) /
                tick_frequency;
            // A wait that is not a number counts as too long.
            remove = block.tracking_offline_work_i_e_dont_use_time ||
                     !(waited <= static_cast<double>(block.max_detector_confirm_wait_time));
          }
        }
      }
      if (remove) {
        // Both ways to remove a track go with a failed verdict, so a good sample here means that
        // the size lists or the verdicts contradict each other.
        finishCheck(!good_all, "!good_all", 0xdb23a82b);
        // The record may leave the list further down in this same frame if no template work holds
        // it. The sample itself can still go to the tracking callback, marked as weak.
        face->in_tracking = false;
        ended_track_ids.push_back(track_id);
      } else if (good_all) {
        // The sample and its count change together under the list lock. The emotions block reads
        // them under the same lock and takes the new count as its cue to estimate again.
        face->last_good_sample_set = true;
        face->last_good_sample = sample;
        ++face->good_sample_count;
        // Once matching is finished, the best sample is frozen and no more template tasks are
        // made, but the last good sample above keeps being updated.
        if (!face->matching_finished) {
          // An equal quality is not a new best, so the earlier sample stays and no extra template
          // is asked for.
          const bool new_best = !face->best_quality_init || face->best_quality < quality;
          const bool processing_possible =
              with_processors && processing_enabled && (sti_current || with_matchers);
          if (new_best) {
            face->best_quality_frame_id = frame.frame_id;
            face->best_quality_init = true;
            face->best_quality = quality;
            face->best_quality_sample = sample;
            // The old template was made from the previous best sample, so it must not be reported
            // with the new one. Clearing the mark on the next line lets a template be asked for
            // the new sample after the track ends.
            face->best_quality_face_template.reset();
            face->best_quality_after_end_asked = false;
            // Set only when a template will be asked for this sample: now,
            // or after the track ends (legacy short-time identification
            // without matching).
            const bool after_end = with_processors && !with_matchers && block.use_legacy_sti;
            // With processors, no matchers and legacy identification, processing_possible is false
            // but after_end is true: the flag is set although no task is made in this frame.
            face->best_quality_face_template_enabled =
                processing_enabled && (processing_possible || after_end);
          }
          // While more matches are wanted, a sample within a fifth of the best also qualifies.
          // With a best of 1.0, quality 0.85 passes (0.15 < 0.2) and 0.75 does not. The absolute
          // value keeps the margin positive for negative qualities: -1.1 passes against a best of
          // -1.0.
          const bool close_enough =
              face->need_more_matches &&
              face->best_quality - quality < 0.2f * std::fabs(face->best_quality);
          const bool liveness_done = !active || active_result.status == 0;
          if (processing_possible && (new_best || close_enough) && liveness_done) {
            // Raised before the task is handed over, so the record pass below sees the work and
            // keeps the record even if the track ends now.
            face->in_template_processing.fetch_add(1);
            Face4Processing task;
            task.stream_id = s;
            task.frame_id = frame.frame_id;
            task.quality = quality;
            task.sample = sample;
            task.tracked_face = face;
            // The whole image is attached only when 2D liveness will need it; otherwise the task
            // carries the sample alone.
            if (_enable_liveness_2d) task.frame = frame.image;
            task.need_more_matches = face->need_more_matches;
            task.this_is_best_quality = new_best;
            // Only a new best is marked as a must; a sample that was merely close enough is not.
            task.must_be_processed = new_best;
            // This task is already in the first counter. With 1 in processing, 1 match, 1 mismatch
            // and none in matching, the sum is 3, which is enough for a consecutive count of 3.
            task.enough_samples = face->in_template_processing.load() + face->database_match_count +
                                      face->database_unmatch_count +
                                      face->templates_in_matching.load() >=
                                  consecutive_count;
            new_tasks.push_back(std::move(task));
          }
        }
      }

      // The track's sample of this frame.
      if (!block.weak_tracks_in_tracking_callback && !face->best_quality_init) continue;
      SampleData data;
      data.sample = sample;
      data.quality = quality;
      // A weak sample reaches this point only if weak tracks are wanted or the track has had a
      // good sample before.
      data.weak = !good_all;
      data.good_light_and_blur = state.track_good_light_and_blur[j];
      data.good_angles = state.track_good_angles[j];
      data.good_face_size = state.track_good_face_size[j];
      data.detector_confirmed = state.track_detector_confirmed[j];
      data.depth_liveness_confirmed = depth_verdict;
      data.ir_liveness_confirmed = ir_verdict;
      data.active_liveness_status = active_result.status;
      data.active_liveness_check = static_cast<int32_t>(active_result.check);
      data.active_liveness_progress = active_result.progress;
      // The attributes are whatever the background blocks have stored so far, perhaps from an
      // earlier frame's sample. The set flags tell the receiver whether there is a result at all.
      const AgeGenderResultStorage& age_gender = face->age_gender_result;
      data.age = age_gender.result.age;
      data.age_years = age_gender.result.age_years;
      data.gender = age_gender.result.gender;
      data.age_gender_set = age_gender.result_set;
      const EmotionsResultStorage& emotions = face->emotions_result;
      data.emotions_count = emotions.result.count;
      // All seven slots are copied whatever the count is, so the receiver must go by
      // emotions_count.
      for (int k = 0; k < 7; ++k) {
        data.emotions_confidence[k] = emotions.result.confidences[k];
        data.emotions_emotion[k] = emotions.result.codes[k];
      }
      data.emotions_set = emotions.result_set;
      // Without delayed samples the callback gets one entry per track: a later entry replaces the
      // earlier one, and as delays do not rise, the most recent sample stays. With delayed samples
      // each entry is added on its own. The lookup relies on a sample's id being its track's id.
      int found_k = -1;
      if (!block.delayed_samples_in_tracking_callback) {
        for (size_t k = 0; k < samples.size(); ++k) {
          if (samples[k].sample.getID() != track_id) continue;
          finishCheck(found_k == -1, "found_k == -1", 0xab014f79);
          found_k = static_cast<int>(k);
        }
      }
      if (found_k >= 0)
        samples[static_cast<size_t>(found_k)] = std::move(data);
      else
        samples.push_back(std::move(data));
    }

    // Records whose work is done leave the list.
    std::vector<TrackedFacePtr> kept;
    for (const TrackedFacePtr& record : records) {
      TrackedFace& face = *record;
      if (with_processors && !with_matchers && block.use_legacy_sti && !face.in_tracking &&
          face.best_quality_init && face.in_template_processing.load() == 0 &&
          !face.best_quality_face_template && face.best_quality_face_template_enabled &&
          !face.best_quality_after_end_asked && !face.sample_dropped_from_processing.load()) {
        // The one template of a track in this configuration, from its best
        // sample, after it ended.
        face.best_quality_after_end_asked = true;
        // Raising the counter makes the test just below keep the record until this template has
        // been worked on, so the track is reported as lost on a later frame, with its template if
        // one was made.
        face.in_template_processing.fetch_add(1);
        Face4Processing task;
        task.stream_id = s;
        // The frame the best sample came from, not the one being finished, so that id, quality and
        // sample belong together.
        task.frame_id = face.best_quality_frame_id;
        task.quality = face.best_quality;
        task.sample = face.best_quality_sample;
        task.tracked_face = record;
        task.need_more_matches = true;
        task.this_is_best_quality = true;
        task.must_be_processed = true;
        task.enough_samples = false;
        new_tasks.push_back(std::move(task));
      }
      if (face.in_tracking || face.in_template_processing.load() > 0 ||
          face.templates_in_matching.load() > 0) {
        // Kept while the tracker still follows the track or a template of it is being processed or
        // matched; those results are written to this record and would miss the lost report if it
        // left now.
        kept.push_back(record);
        continue;
      }
      // The active liveness estimator goes with the record, not with the end of tracking.
      estimators.erase(face.track_id);
      // The track never had a good sample, so there is no best sample to report; its loss is told
      // only to receivers that also get weak tracks.
      if (!face.best_quality_init) {
        if (block.weak_tracks_in_tracking_callback) lost.push_back(lostRecordOf(face));
        continue;
      }
      // A best template without the flag cannot be; the flag without a
      // template is a template that was not made (failed or trimmed), and
      // the track is reported with none.
      if (_processing_block.processing_queue_size_limit <= 0)
        finishCheck(face.best_quality_face_template_enabled || !face.best_quality_face_template,
                    "face.best_quality_face_template_enabled || !face.best_quality_face_template",
                    0x1c584b18);
      lost.push_back(lostRecordOf(face));
    }
    // Records that were not kept are released here by the list; a template task or estimator
    // thread that holds one keeps it alive until it is done.
    records.swap(kept);
  }

  // Runs after the track lock is released and before any callback, because the lost tracks and
  // outdated persons it is given are what the callbacks below report.
  if (block.short_time_identification_enabled) shortTimeIdentification(s, lost, outdated);

  // Finishing is the one step that may fill this list; ids already in it would be overwritten by
  // the assignment.
  finishCheck(state.delete_track_ids.empty(), "state.delete_track_ids.empty()", 0x12c02953);
  state.delete_track_ids = ended_track_ids;

  // The ended ids go along with the new tasks, so the queue takes in both in one call, before the
  // callbacks are made.
  _processing_block.addNewAndRemoveDeadProcessingTasks(s, new_tasks, ended_track_ids);

  // The order is part of what the receiver sees: the frame's samples first, then outdated persons,
  // then lost tracks, so a track's sample of this frame precedes the report of its loss.
  callTrackingCallback(s, state.frame_id, samples);
  for (const int person_id : outdated) callStiPersonOutdatedCallback(s, state.frame_id, person_id);
  for (const LostData& record : lost) callTrackingLostCallback(s, state.frame_id, record);

  _debug_log.write("\n VideoWorker frame tracked  --[[\n  - - - time: ", [&](DebugBlock& out) {
    put(out, " stream_id                     : ", s);
    put(out, " frame_id                      : ", state.frame_id);
    put(out, " processing_currently_enabled  : ", processing_enabled ? 1 : 0);
    put(out, " depth_data_flag               : ", depth ? 1 : 0);
    put(out, " ir_data_flag                  : ", ir ? 1 : 0);
    out.raw("\n tracks:");
    for (size_t j = 0; j < n; ++j) {
      const Frame& frame =
          state.last_frames.at(static_cast<size_t>(state.track_res_frame_delay[j]));
      put(out, "   j: ", j);
      put(out, "     track_id                  : ", state.track_res_track_id[j]);
      put(out, "     frame_id                  : ", frame.frame_id);
      put(out, "     occluded                  : ", state.track_occluded[j] ? 1 : 0);
      put(out, "     quality                   : ", state.track_quality[j]);
      // Verdicts are converted to int so that the log shows their number.
      put(out, "     detector_confirmed        : ", int(state.track_detector_confirmed[j]));
      put(out, "     good_light_and_blur       : ", int(state.track_good_light_and_blur[j]));
      put(out, "     good_angles               : ", int(state.track_good_angles[j]));
      put(out, "     good_face_size            : ", int(state.track_good_face_size[j]));
      put(out, "     remove_by_face_size       : ", state.track_remove_by_face_size[j] ? 1 : 0);
      // With depth data off the list may be empty, so it is not indexed. The log shows -1 here,
      // while the callback gets the not-computed value 3.
      put(out, "     depth_liveness_confirmed  : ",
          depth ? int(state.track_depth_liveness_confirmed[j]) : -1);
      put(out,
          "     ir_liveness_confirmed     : ", ir ? int(state.track_ir_liveness_confirmed[j]) : -1);
    }
    out.raw("\n delete_track_ids:");
    for (size_t k = 0; k < ended_track_ids.size(); ++k) {
      put(out, "   j: ", k);
      out.raw(" track_id : " + std::to_string(ended_track_ids[k]));
    }
    out.raw("\n tracking callbacks:");
    for (size_t k = 0; k < samples.size(); ++k) {
      put(out, "   j: ", k);
      put(out, "     track_id  : ", samples[k].sample.getID());
      // The sample's own frame id, which for a delayed sample is earlier than the frame id at the
      // head of the block.
      put(out, "     frame_id  : ", samples[k].sample.getFrameID());
      put(out, "     quality   : ", samples[k].quality);
      put(out, "     weak      : ", samples[k].weak ? 1 : 0);
    }
    out.raw("\n STI person outdated callbacks:");
    for (size_t k = 0; k < outdated.size(); ++k) {
      put(out, "   j: ", k);
      put(out, "     person_id  : ", outdated[k]);
    }
    out.raw("\n tracking lost callbacks:");
    for (size_t k = 0; k < lost.size(); ++k) {
      put(out, "   j: ", k);
      put(out, "     first_frame_id    : ", lost[k].first_frame_id);
      put(out, "     last_frame_id     : ", lost[k].last_frame_id);
      put(out, "     track_id          : ", lost[k].track_id);
      put(out, "     sti_person_id_set : ", lost[k].sti_person_id_set ? 1 : 0);
      put(out, "     sti_person_id     : ", lost[k].sti_person_id);
    }
  });
}

}  // namespace deze::facerec::vardovideoworker
