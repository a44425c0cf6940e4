/*
 * Holds the track records of one frame and removes tracks from them without breaking their
 * parallel lists. A caller names track ids; the variant looks them up in its own list of faces,
 * turns them into indexes, and hands the same indexes to removeByIndexes for the base's lists.
 * Both variants are built through make, copied through clone and reached from the base type
 * through cast, which checks the type id first.
 */
#include "video_worker/tracking_state.h"

#include <algorithm>
#include <utility>

#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

bool listedIndex(const std::vector<int>& indexes, size_t i) {
  // Compared as unsigned, so a negative index matches nothing.
  return std::any_of(indexes.begin(), indexes.end(),
                     [i](int index) { return static_cast<uint64_t>(index) == i; });
}

bool listedId(const std::vector<int>& ids, int id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The indexes of the records whose id is listed, in increasing order.
template <typename Record, typename Id>
std::vector<int> indexesOfIds(const std::vector<Record>& records, const std::vector<int>& ids,
                              Id&& id_of) {
  std::vector<int> indexes;
  if (ids.empty()) return indexes;
  // Walks the records, not the ids: an id that no record has adds nothing, and the order of the
  // ids does not matter.
  for (size_t i = 0; i < records.size(); ++i)
    if (listedId(ids, id_of(records[i]))) indexes.push_back(static_cast<int>(i));
  return indexes;
}

}  // namespace

// Each index refers to a position before the removal, since the kept values go to a new vector
// instead of being erased in place. With {10, 11, 12, 13} and indexes {2, 0, 2}, the result is
// {11, 13}.
template <typename T>
void removeIndexesFromVector(std::vector<T>& values, const std::vector<int>& indexes) {
  if (indexes.empty()) return;
  std::vector<T> kept;
  kept.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    if (!listedIndex(indexes, i)) kept.push_back(std::move(values[i]));
  values = std::move(kept);
}

// The template's body is visible in this file alone. A call from elsewhere with another element
// type needs a line here and its extern twin in the header, or linking may fail.
template void removeIndexesFromVector(std::vector<int>&, const std::vector<int>&);
template void removeIndexesFromVector(std::vector<bool>&, const std::vector<int>&);
template void removeIndexesFromVector(std::vector<deze::SampleCheckStatus::Verdict>&,
                                      const std::vector<int>&);

TrackingState::TrackingState(uint32_t type_uuid, int stream_id, int frame_id)
    : type_uuid(type_uuid), stream_id(stream_id), frame_id(frame_id) {}

TrackingState::~TrackingState() = default;

// A new per-track list must get its own line here under its flag; otherwise it keeps the removed
// entries and its later ones refer to the wrong tracks.
void TrackingState::removeByIndexes(const std::vector<int>& indexes) {
  if (track_res_set) {
    removeIndexesFromVector(track_res_track_id, indexes);
    removeIndexesFromVector(track_res_frame_delay, indexes);
    // Runs after both removals, and even for an empty index list. On a mismatch these two lists
    // are already shortened, while track_res_size and the lists below are still as before.
    RASSERT(track_res_frame_delay.size() == track_res_track_id.size(), 0xca99e898);
    track_res_size = track_res_track_id.size();
  }
  if (track_occluded_set) removeIndexesFromVector(track_occluded, indexes);
  if (track_sample_set) removeIndexesFromVector(track_sample, indexes);
  if (track_detector_confirmed_set) removeIndexesFromVector(track_detector_confirmed, indexes);
  if (track_depth_liveness_confirmed_set)
    removeIndexesFromVector(track_depth_liveness_confirmed, indexes);
  if (track_ir_liveness_confirmed_set) removeIndexesFromVector(track_ir_liveness_confirmed, indexes);
  if (track_good_angles_set) removeIndexesFromVector(track_good_angles, indexes);
  if (track_quality_set) removeIndexesFromVector(track_quality, indexes);
  if (track_good_light_and_blur_set) removeIndexesFromVector(track_good_light_and_blur, indexes);
  // One flag stands for both size lists, so they must be filled together.
  if (track_sizes_set) {
    removeIndexesFromVector(track_good_face_size, indexes);
    removeIndexesFromVector(track_remove_by_face_size, indexes);
  }
  // The finishing step reads this list by the same track index as the
  // others: it must lose the same entries.
  if (track_active_liveness_result_set)
    removeIndexesFromVector(track_active_liveness_result, indexes);
}

// ---- the FDA tracker's variant

TrackingStateFDATracker::TrackingStateFDATracker(int stream_id, int frame_id)
    : TrackingState(TYPE_UUID, stream_id, frame_id) {}

// The constructor is private, so std::make_shared could not call it; a member's own new can.
std::shared_ptr<TrackingState> TrackingStateFDATracker::make(int stream_id, int frame_id) {
  return std::shared_ptr<TrackingState>(new TrackingStateFDATracker(stream_id, frame_id));
}

// static_cast checks nothing itself, so the comparison has to come first. The result refers to the
// caller's object and is valid as long as that object lives.
TrackingStateFDATracker& TrackingStateFDATracker::cast(TrackingState& state) {
  RASSERT(state.type_uuid == TYPE_UUID, 0x6929434e);
  return static_cast<TrackingStateFDATracker&>(state);
}

// The defaulted copy constructor does the work, so a new container member is copied without a
// change here, while a new pointer member would be shared.
std::shared_ptr<TrackingState> TrackingStateFDATracker::clone() const {
  return std::shared_ptr<TrackingState>(new TrackingStateFDATracker(*this));
}

void TrackingStateFDATracker::removeTrackIds(const std::vector<int>& track_ids) {
  if (!faces_set) return;
  // The indexes must be found before faces shrinks. For faces 3, 5, 8 and id 5 the index is 1,
  // which is then dropped from faces and from the base's lists alike.
  const std::vector<int> indexes = indexesOfIds(
      faces, track_ids, [](const vud::fdatracker::FDATracker::FaceState& face) { return face.id; });
  removeIndexesFromVector(faces, indexes);
  removeByIndexes(indexes);
}

// ---- the head tracker's variant

TrackingStateVardotracker::TrackingStateVardotracker(int stream_id, int frame_id)
    : TrackingState(TYPE_UUID, stream_id, frame_id) {}

std::shared_ptr<TrackingState> TrackingStateVardotracker::make(int stream_id, int frame_id) {
  return std::shared_ptr<TrackingState>(new TrackingStateVardotracker(stream_id, frame_id));
}

TrackingStateVardotracker& TrackingStateVardotracker::cast(TrackingState& state) {
  RASSERT(state.type_uuid == TYPE_UUID, 0x132dc11d);
  return static_cast<TrackingStateVardotracker&>(state);
}

std::shared_ptr<TrackingState> TrackingStateVardotracker::clone() const {
  return std::shared_ptr<TrackingState>(new TrackingStateVardotracker(*this));
}

// Two separate removals: tracked_faces is matched by id because its positions say nothing about
// the per-track lists, while new_tracked supplies the indexes for those lists.
void TrackingStateVardotracker::removeTrackIds(const std::vector<int>& track_ids) {
  if (tracked_faces_set && !track_ids.empty() && !tracked_faces.empty())
    tracked_faces.erase(std::remove_if(tracked_faces.begin(), tracked_faces.end(),
                                       [&](const vardotracker::FaceTracker::TRFace& face) {
                                         return listedId(track_ids, face.id);
                                       }),
                        tracked_faces.end());
  // Without new_tracked there is no way from an id to an index, so the base's lists stay whole
  // even if tracked_faces has just lost entries.
  if (!new_tracked_set) return;
  const std::vector<int> indexes =
      indexesOfIds(new_tracked, track_ids,
                   [](const vud::FaceAndLandmarksDetector::Object& object) { return object.id; });
  removeIndexesFromVector(new_tracked, indexes);
  removeByIndexes(indexes);
}

}  // namespace deze::facerec::vardovideoworker
