/*
 * Three stages fill per-track liveness results in a TrackingState whose tracks and checks are
 * already in place. Each calls applyFinishedDeletions, asserts the flags it depends on, resets its
 * result vector to one default per track, overwrites the entries it can compute and raises its own
 * flag last. Depth and IR share requireJudgedFlags and judgeOnPartners, differing in their codes,
 * estimator and frame member. Active liveness, when enabled, steps one stateful estimator per
 * track id, feeding it a Context that carries the input in and the result out, and copies emotions
 * from the stream's face list under that stream's mutex.
 */
#include "video_worker/liveness_stages.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "liveness/depth_liveness.h"
#include "liveness/ir_liveness.h"
#include "video_worker/check_stages.h"
#include "video_worker/estimator_block.h"
#include "video_worker/tracking_block.h"
#include "video_worker/tracking_state.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

using vud::data::context::v2::Context;
constexpr auto kLivenessInputPassed = deze::SampleCheckStatus::PASSED;

// The tracks a depth or IR verdict is computed for.
bool judged(const TrackingState& state, size_t i) {
  // Comparing with PASSED, not against FAILED, also keeps out a check that is still NOT_COMPUTED.
  return !state.track_occluded[i] && !state.track_remove_by_face_size[i] &&
         state.track_good_face_size[i] == kLivenessInputPassed && state.track_good_angles[i] == kLivenessInputPassed &&
         state.track_detector_confirmed[i] == kLivenessInputPassed;
}

// The codes of the flags the depth and IR stages require, in their order.
struct JudgedFlagCodes {
  // Both stages fill this by position, so reordering the members would pair codes with the wrong
  // flags and still compile.
  uint32_t occluded, sample, detector, res, angles, sizes;
};

// The first unset flag in this order decides the reported code. The asserted expression's text
// appears in the error message, so renaming `state` changes that message too.
void requireJudgedFlags(const TrackingState& state, const JudgedFlagCodes& codes) {
  RASSERT(state.track_occluded_set, codes.occluded);
  RASSERT(state.track_sample_set, codes.sample);
  RASSERT(state.track_detector_confirmed_set, codes.detector);
  RASSERT(state.track_res_set, codes.res);
  RASSERT(state.track_good_angles_set, codes.angles);
  RASSERT(state.track_sizes_set, codes.sizes);
}

// Fills `verdicts` with `not_computed`, then lets `judge` (frame, sample,
// verdict) decide for each judged track on the frame its result is of.
template <typename Verdict, typename Judge>
void judgeOnPartners(TrackingState& state, std::vector<Verdict>& verdicts, Verdict not_computed,
                     Judge&& judge) {
  verdicts.assign(static_cast<size_t>(state.track_res_size), not_computed);
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (!judged(state, i)) continue;
    // The delay counts back from the newest frame: 0 is the current one, 1 the one before. A delay
    // beyond the kept frames makes at() throw.
    judge(state.last_frames.at(static_cast<size_t>(state.track_res_frame_delay[i])),
          state.track_sample[i], verdicts[i]);
  }
}

// The result of a track without one.
ActiveLivenessEstimator::ActiveLivenessResult noActiveLivenessResult() {
  ActiveLivenessEstimator::ActiveLivenessResult result;
  result.status = 5;
  result.check = LivenessChecks::NONE;
  result.progress = 0;
  return result;
}

}  // namespace

void depthLivenessWork(TrackingState& state, const DepthLivenessEstimator& estimator,
                       const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  requireJudgedFlags(state, {0xf43e47f1, 0x227e67a0, 0x9f72dd77, 0x3731b9e7, 0x10a90cee, 0x71ce3580});
  judgeOnPartners(state, state.track_depth_liveness_confirmed, DepthLivenessEstimator::NOT_COMPUTED,
                  [&](const Frame& frame, const RawSample& sample, auto& verdict) {
                    // No depth map was paired with the frame.
                    if (frame.hasDepth()) verdict = estimator.estimate(sample, frame.depth_frame);
                  });
  state.track_depth_liveness_confirmed_set = true;
}

void irLivenessWork(TrackingState& state, const IRLivenessEstimator& estimator,
                    const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  requireJudgedFlags(state, {0x9a02e222, 0xc15c0aae, 0x2c166f07, 0x6c246e55, 0x743bf707, 0x5b41ab3f});
  judgeOnPartners(state, state.track_ir_liveness_confirmed, IRLivenessEstimator::NOT_COMPUTED,
                  [&](const Frame& frame, const RawSample& sample, auto& verdict) {
                    // Without an IR frame the verdict keeps the NOT_COMPUTED it was filled with.
                    if (frame.hasIR()) verdict = estimator.estimate(sample, frame.ir_frame);
                  });
  state.track_ir_liveness_confirmed_set = true;
}

void activeLivenessCheckWork(TrackingState& state, const ActiveLivenessSetup& setup,
                             TrackingBlock& block, const ActiveLivenessEstimators& stream_estimators,
                             const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  // Returning ahead of the assertions lets a worker with active liveness off run this stage
  // whatever flags are set.
  if (!setup.enable_active_liveness) return;
  RASSERT(state.track_occluded_set, 0xad18445e);
  RASSERT(state.track_sample_set, 0xaa1b72fb);
  RASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
  auto& results = state.track_active_liveness_result;
  results.assign(static_cast<size_t>(state.track_res_size), noActiveLivenessResult());
  const int s = state.stream_id;
  for (size_t i = 0; i < results.size(); ++i) {
    // Unlike judged(), only occlusion excludes a track here; one that failed its angle or size
    // check still steps its estimator.
    if (state.track_occluded[i]) continue;
    const RawSample sample = state.track_sample[i];
    const int track_id = sample.getID();

    std::shared_ptr<ActiveLivenessEstimator> estimator;
    const auto known = stream_estimators.find(track_id);
    if (known != stream_estimators.end()) {
      estimator = known->second;
    } else {
      estimator = setup.make_estimator ? setup.make_estimator(setup.config)
                                       : std::make_shared<ActiveLivenessEstimator>(setup.config);
      // Stored before the track is known to have a tracked face, so a session exists even when
      // this frame yields no step.
      state.new_active_liveness_estimators[track_id] = estimator;
    }
    const bool smile = estimator->is_check_enabled(LivenessChecks::SMILE);
    // With smile on, 1 emotion thread for 2 streams fails here, while 2 for 2 passes; with smile
    // off the counts don't matter.
    if (setup.emotions_threads_count < setup.streams_count && smile) {
      vud::utils::rassert::failHint(
          "!(_emotions_threads_count < _streams_count && "
          "estimator->is_check_enabled(LivenessChecks::SMILE))",
          "For active liveness with the SMILE check, an emotion estimation is required. Enable "
          "them when creating VideoWorker (via `emotions_estimation_threads_count`)or disable "
          "this check",
          "", 0x8694f231);
    }

    Context data;
    data["raw_sample"] = sample;

    // The emotions estimate is written by the estimator threads under the
    // stream's lock: work on a copy taken under it.
    bool found = false;
    EmotionsBlock::ResultStorage emotions;
    {
      // The lock covers just the search and the copy, so the estimator's step below runs without
      // holding up the threads that write estimates.
      const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[s]);
      for (const TrackedFacePtr& face : block.tracked_face_lists[s]) {
        if (face->track_id != track_id) continue;
        found = true;
        emotions = face->estimation_result<EmotionsBlock>();
      }
    }
    // Skipping here or on the next line leaves the default status 5 and does not advance the
    // session.
    if (!found) continue;
    if (smile && !emotions.result_set) continue;
    if (smile) {
      // Bounded by both the count and the array's capacity. A later code 1 overwrites an earlier
      // one: (1, 0.3), (0, 0.2), (1, 0.6) gives 0.6. With no code 1 the key stays absent.
      for (int k = 0; k < emotions.result.count && k < EmotionsEstimator::Emotions::max_count; ++k)
        if (emotions.result.codes[k] == 1) data["happy"] = emotions.result.confidences[k];
    }
    (*estimator)(data);
    const Context& written = data;
    results[i] = written["active_liveness_result"].get<ActiveLivenessEstimator::ActiveLivenessResult>();
  }
  state.track_active_liveness_result_set = true;
}

}  // namespace deze::facerec::vardovideoworker
