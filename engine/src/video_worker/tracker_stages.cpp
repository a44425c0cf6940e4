#include "video_worker/tracker_stages.h"

#include "video_worker/tracking_state.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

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

}  // namespace deze::facerec::vardovideoworker
