#include "video_worker/tracker_stages.h"

#include "capturer/capturer.h"
#include "fitters/cnn_fitter.h"
#include "video_worker/check_stages.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

double sampleDegrees(float radians) {
  return static_cast<double>(radians * 180.0f) / 3.141592653589793;
}

void fdaFaceStatesToTracks(TrackingStateFDATracker& state,
                           const std::vector<vud::fdatracker::FDATracker::FaceState>& face_states) {
  RASSERT(state.last_frames.size() > 0, 0xa120dbfa);
  RASSERT(state.last_frames[0].frame_id == state.frame.frame_id, 0x331e4edd);
  state.faces.clear();
  state.track_res_track_id.clear();
  state.track_res_frame_delay.clear();
  state.track_res_size = 0;
  for (const auto& face : face_states) {
    if (!face.good && !face.was_good) continue;
    int delay = -1;
    for (size_t d = 0; d < state.last_frames.size(); ++d)
      if (state.last_frames[d].frame_id == face.frame_id) delay = static_cast<int>(d);
    // Its frame has left the window: no sample could be cut from it.
    if (delay < 0) continue;
    state.faces.push_back(face);
    state.track_res_track_id.push_back(face.id);
    state.track_res_frame_delay.push_back(delay);
    ++state.track_res_size;
  }
  for (size_t i = 1; i < state.track_res_frame_delay.size(); ++i)
    RASSERT(state.track_res_frame_delay[i] <= state.track_res_frame_delay[i - 1], 0xbd30bca8);
  state.track_res_set = true;
  state.faces_set = true;
}

void fdaChecksAndSamplesWork(TrackingState& state, const TrackingSettings& settings,
                             bool iris_enabled, const TrackingState* finished) {
  TrackingStateFDATracker& fda = TrackingStateFDATracker::cast(state);
  applyFinishedDeletions(state, finished);
  RASSERT(fda.faces_set, 0xc3e20b1e);
  RASSERT(state.track_res_set, 0x37e7c53f);
  const auto size = static_cast<size_t>(state.track_res_size);
  state.track_occluded.resize(size, false);
  state.track_sample.resize(size);
  state.track_detector_confirmed.resize(size, deze::SampleCheckStatus::NOT_COMPUTED);
  for (size_t i = 0; i < size; ++i) {
    const auto& face = fda.faces[i];
    const Frame& frame = state.last_frames.at(static_cast<size_t>(state.track_res_frame_delay[i]));
    // A state that failed before fitting has no shape to cut a sample by.
    bool failed = !face.shape;
    if (!failed) {
      const auto& shape = *face.shape;
      const vud::fitter::VudKeyPoints iris = iris_enabled && face.second_stage_shape
                                                 ? face.second_stage_shape->getKeyPoints()
                                                 : vud::fitter::VudKeyPoints();
      const RawSample::Angles angles{sampleDegrees(shape.pose.yaw), sampleDegrees(shape.pose.pitch),
                                     sampleDegrees(shape.pose.roll)};
      state.track_sample[i] = Capturer::makeRawSample(
          settings.downscale_rawsamples_to_preferred_size, frame.image, shape.getKeyPoints(),
          face.rrect, face.id, RawSample::SAMPLE_TYPE_FRONTAL, angles, failed, 1.0f, iris,
          shape.face_visibility_score);
    }
    state.track_occluded[i] = failed;
    if (failed) continue;
    state.track_sample[i].setFrameID(face.frame_id);
    if (settings.store_original_frame_in_raw_sample) state.track_sample[i].setOriginalImage(frame.image);
    state.track_detector_confirmed[i] =
        face.good ? deze::SampleCheckStatus::PASSED : deze::SampleCheckStatus::FAILED;
  }
  state.track_occluded_set = true;
  state.track_sample_set = true;
  state.track_detector_confirmed_set = true;
}

}  // namespace deze::facerec::vardovideoworker
