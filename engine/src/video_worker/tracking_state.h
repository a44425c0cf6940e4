// The record of one frame of one stream while it passes the stream's
// tracking conveyor. Every stage works on its own deep copy (clone) and
// fills some per-track lists, setting the flag that belongs to them. The
// per-track lists are parallel: index i of every list whose flag is set
// refers to the same track, and each holds track_res_size entries when the
// state reaches the finishing step. One variant per tracker type.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "deze/estimators.h"
#include "detector/face_and_landmarks_detector.h"
#include "fdatracker/fda_tracker.h"
#include "liveness/active_liveness.h"
#include "sample/raw_sample.h"
#include "vardotracker/face_tracker.h"
#include "video_worker/frames.h"

namespace deze::facerec::vardovideoworker {

class TrackingState {
 public:
  virtual ~TrackingState();

  // Drops the tracks of these ids from the per-track lists (and the
  // variant's own lists).
  virtual void removeTrackIds(const std::vector<int>& track_ids) = 0;
  // A deep copy of the same variant: no container is shared; frame images
  // and active-liveness estimators are.
  virtual std::shared_ptr<TrackingState> clone() const = 0;

  // Drops these indexes from the base's per-track lists whose flag is set
  // (track_active_liveness_result included, so that it stays aligned) and
  // re-derives track_res_size; the track lists of unequal lengths throw
  // 0xca99e898.
  void removeByIndexes(const std::vector<int>& indexes);

  uint32_t type_uuid;
  int stream_id;
  int frame_id;
  bool reset_tracker = false;
  Frame frame;
  // Newest first: entry 0 is `frame`, entry d the frame taken d frames
  // earlier.
  std::deque<Frame> last_frames;

  uint64_t track_res_size = 0;
  std::vector<int> track_res_track_id;
  // Per track, the index into last_frames of the frame its result is of.
  std::vector<int> track_res_frame_delay;
  bool track_res_set = false;
  std::vector<bool> track_occluded;
  std::vector<RawSample> track_sample;
  std::vector<deze::SampleCheckStatus::Verdict> track_detector_confirmed;
  bool track_occluded_set = false;
  bool track_sample_set = false;
  bool track_detector_confirmed_set = false;
  std::vector<DepthLivenessEstimator::Verdict> track_depth_liveness_confirmed;
  bool track_depth_liveness_confirmed_set = false;
  std::vector<IRLivenessEstimator::Verdict> track_ir_liveness_confirmed;
  bool track_ir_liveness_confirmed_set = false;
  std::vector<deze::SampleCheckStatus::Verdict> track_good_angles;
  std::vector<float> track_quality;
  std::vector<deze::SampleCheckStatus::Verdict> track_good_light_and_blur;
  bool track_good_angles_set = false;
  bool track_quality_set = false;
  bool track_good_light_and_blur_set = false;
  bool track_active_liveness_result_set = false;
  std::vector<ActiveLivenessEstimator::ActiveLivenessResult> track_active_liveness_result;
  // By track id; the finishing step adds them to the stream's.
  std::map<int, std::shared_ptr<ActiveLivenessEstimator>> new_active_liveness_estimators;
  std::vector<deze::SampleCheckStatus::Verdict> track_good_face_size;
  std::vector<bool> track_remove_by_face_size;
  bool track_sizes_set = false;
  // Filled by the finishing step.
  std::vector<int> delete_track_ids;

 protected:
  TrackingState(uint32_t type_uuid, int stream_id, int frame_id);
  TrackingState(const TrackingState&) = default;
  TrackingState& operator=(const TrackingState&) = delete;
};

class TrackingStateFDATracker : public TrackingState {
 public:
  static constexpr uint32_t TYPE_UUID = 0x2c16101c;

  static std::shared_ptr<TrackingState> make(int stream_id, int frame_id);
  // Throws 0x6929434e for the other variant.
  static TrackingStateFDATracker& cast(TrackingState& state);

  void removeTrackIds(const std::vector<int>& track_ids) override;
  std::shared_ptr<TrackingState> clone() const override;

  // faces[i] is the track at index i.
  std::vector<vud::fdatracker::FDATracker::FaceState> faces;
  bool faces_set = false;

 private:
  TrackingStateFDATracker(int stream_id, int frame_id);
  TrackingStateFDATracker(const TrackingStateFDATracker&) = default;
};

class TrackingStateVardotracker : public TrackingState {
 public:
  static constexpr uint32_t TYPE_UUID = 0x936941e8;

  static std::shared_ptr<TrackingState> make(int stream_id, int frame_id);
  // Throws 0x132dc11d for the other variant.
  static TrackingStateVardotracker& cast(TrackingState& state);

  void removeTrackIds(const std::vector<int>& track_ids) override;
  std::shared_ptr<TrackingState> clone() const override;

  // The head tracker's faces; not aligned with the per-track lists.
  std::vector<vardotracker::FaceTracker::TRFace> tracked_faces;
  bool tracked_faces_set = false;
  // new_tracked[i] is the track at index i.
  std::vector<vud::FaceAndLandmarksDetector::Object> new_tracked;
  // For the tracker stage of the next cycle.
  std::vector<vardotracker::FaceTracker::FeedBackInfo> tracker_feedback;
  bool new_tracked_set = false;

 private:
  TrackingStateVardotracker(int stream_id, int frame_id);
  TrackingStateVardotracker(const TrackingStateVardotracker&) = default;
};

// Keeps the values whose index is not listed, in order; negative and
// too-large indexes and repeats match nothing more.
template <typename T>
void removeIndexesFromVector(std::vector<T>& values, const std::vector<int>& indexes);

extern template void removeIndexesFromVector(std::vector<int>&, const std::vector<int>&);
extern template void removeIndexesFromVector(std::vector<bool>&, const std::vector<int>&);
extern template void removeIndexesFromVector(std::vector<deze::SampleCheckStatus::Verdict>&,
                                             const std::vector<int>&);

}  // namespace deze::facerec::vardovideoworker
