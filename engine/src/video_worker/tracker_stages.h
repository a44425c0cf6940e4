// The tracker stages' parts that do not call a tracker, kept apart so that
// they can be driven with hand-made tracker output.
#pragma once

#include <vector>

#include "fdatracker/fda_tracker.h"

namespace deze::facerec::vardovideoworker {

class TrackingStateFDATracker;

// Makes the frame's track list from the FDA tracker's face states of this
// frame: a state becomes a track once its face has been good (now or on an
// earlier frame of the track) and while its own frame is still among the
// state's last_frames; its frame delay is that frame's index there (the
// last one when several match). Replaces faces and the track list, sets
// their flags. Throws 0xa120dbfa for empty last_frames, 0x331e4edd when
// their entry 0 is not the current frame, and 0xbd30bca8 when delays grow
// along the list (the tracker must give older frames first).
void fdaFaceStatesToTracks(TrackingStateFDATracker& state,
                           const std::vector<vud::fdatracker::FDATracker::FaceState>& face_states);

}  // namespace deze::facerec::vardovideoworker
