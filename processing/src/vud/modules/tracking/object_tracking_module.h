// ObjectTrackingModule: the processing block that follows objects from frame
// to frame. Each call takes one frame's data tree: the detections under
// "objects" and the frame number under "frame_index"; it runs the frame
// through its own BYTETracker and writes the live tracks under
// "output_tracks" (boxes as top-left, width, height fractions of the frame)
// and the tracks that ended under "lost_tracks". A "force_stop_tracks"
// member ends every track instead.
//
// A live track's "keypoints" are those of the detection matched to it in
// this frame, by whatever stage of the tracker; its "real_id" may name an
// earlier frame's detection when it was found again by appearance.
//
// Around the tracker it smooths the configured key points of each tracked
// object (e.g. the hands of a body) over its last 10 frame numbers, keeping
// per-track histories between calls; a history goes once its track has been
// silent for more than 15 frame numbers.
//
// Settings: the tracker's (see BYTETracker), plus
//   {"track_keypoints": ["left_hand", "right_hand"],
//    "keypoint_confidence_thresholds": [0.25, 0.25]}
// The thresholds are kept per name; the smoothing itself skips observations
// below a fixed confidence of 0.2.
//
// Owned by its pipeline node and called by one thread at a time; no lock.
// Derived blocks add tracker input in preProcess and read the tracker's
// extra output in postProcess, both with the whole data tree while the work
// member "objects@input" exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class BYTETracker;

class ObjectTrackingModule : public ProcessingBlock {
 public:
  // Throws the tracker's settings errors and the Context's errors for
  // mistyped key-point settings.
  explicit ObjectTrackingModule(const vud::data::context::v2::Context& settings);
  ~ObjectTrackingModule() override;
  ObjectTrackingModule(const ObjectTrackingModule&) = delete;
  ObjectTrackingModule& operator=(const ObjectTrackingModule&) = delete;

  void operator()(vud::data::context::v2::Context& data) override;

  // Tracks that hold smoothing histories, and the observations they hold
  // (for monitoring and tests).
  std::size_t historyTrackCount() const { return kps_trackers.size(); }
  std::size_t historyObservationCount() const;

 protected:
  virtual void preProcess(vud::data::context::v2::Context& data);
  virtual void postProcess(vud::data::context::v2::Context& data);

 private:
  // One observation of one key point of one track, as the detector gave it.
  struct kps_tracker {
    double x;
    double y;
    double confidence;
    std::int64_t frame_id;
    std::string name;
  };
  using Histories = std::map<std::string, std::deque<kps_tracker>>;

  void smooth(const std::string& name, Histories& histories, std::int64_t frame,
              vud::data::context::v2::Context& keypoints);
  void pruneHistories(std::int64_t frame);

  std::vector<std::string> track_keypoints;
  std::vector<double> keypoint_confidence_thresholds;
  // By track_id: per key-point name, the recent observations, oldest first.
  std::map<std::int64_t, std::shared_ptr<Histories>> kps_trackers;
  std::unique_ptr<BYTETracker> tracker;
};

}  // namespace vud::modules
