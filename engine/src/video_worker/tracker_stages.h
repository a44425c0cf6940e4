// The tracker stages: the stage functions over a stream's tracker pack,
// and their parts that do not call a tracker, kept apart so that they can
// be driven with hand-made tracker output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detector/face_and_landmarks_detector.h"
#include "detector/face_detector.h"
#include "fdatracker/fda_tracker.h"
#include "vardotracker/face_tracker.h"

namespace deze::facerec::vardovideoworker {

class TrackingState;
class TrackingStateFDATracker;
class TrackingStateVardotracker;
struct TrackingSettings;
struct TrackerPack;

// A head angle of a tracker's record, in radians, as a sample's degrees.
double sampleDegrees(float radians);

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

// The FDA conveyor's first checking function: a face sample per track, cut
// from the track's own frame of last_frames, with the track id, that
// frame's id, angles in degrees and the iris points when `iris_enabled`;
// the detector verdict is 0 when the face is good on that frame, else 1. A
// track whose sample cannot be made is occluded with verdict 2. Opens by
// dropping the tracks deleted in `finished`. Throws 0xc3e20b1e without
// faces, 0x37e7c53f without the track list.
void fdaChecksAndSamplesWork(TrackingState& state, const TrackingSettings& settings,
                             bool iris_enabled, const TrackingState* finished);

// The head tracker's fitted faces and feedback of this frame into the
// state, and the frame's track list from them. The fitter gives faces of
// older frames first: a face whose frame delay is beyond last_frames
// throws 0x308e7810, one whose delay exceeds the one before it 0x16e94472.
void fittedFacesToTracks(TrackingStateVardotracker& state,
                         std::vector<vud::FaceAndLandmarksDetector::Object> new_tracked,
                         std::vector<vardotracker::FaceTracker::FeedBackInfo> feedback);

// The head tracker's conveyor's first checking function: a face sample per
// fitted face, cut from the face's frame of last_frames, confirmed (0) or
// rejected (1) by `detector` at the sample's eyes. A face without key
// points, or whose sample cannot be made, is occluded with verdict 2.
// Opens by dropping the tracks deleted in `finished`; throws 0x76b4c7ef
// before the fitter's output.
void vardotrackerDetectorCheckWork(TrackingState& state, const TrackingSettings& settings,
                                   const vud::detector::FaceDetector& detector,
                                   const vud::detector::FaceDetector::DetectParams& detect_params,
                                   const TrackingState* finished);

// The stage functions over the stream's pack. `finished` is the state that
// last left the stream's conveyor (null on its first frames); its deleted
// tracks leave `state`, and the tracker stages (stage 0) also forget them
// in the tracker, one id at a time in list order. `max_track_id` is the
// stream's, raised to the largest track id of the frame.

// "facetracker" stage 0: deletions, the feedback of `fitted` (the state the
// fitter stage handed on last; null before any), a reset when the state is
// marked for one, then the head tracker's faces of the frame.
void vardotrackerTrackerWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                             const TrackingState* finished, TrackingState* fitted,
                             int32_t& max_track_id);
// "facetracker" stage 1: the head tracker's faces fitted on their frames of
// last_frames (the tracker is not told of deletions here). Throws
// 0x4e5f95f2 before the tracker stage's output.
void vardotrackerFitterWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                            const TrackingState* finished);
// "fdatracker" stage 0: deletions, a reset when the state is marked for
// one, then the frame's track list from the tracker's face states.
void fdaTrackerWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                    const TrackingState* finished, int32_t& max_track_id);

}  // namespace deze::facerec::vardovideoworker
