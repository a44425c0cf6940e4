// The FDA tracker as its users see it: turns each frame into the states of
// the faces followed there, with stable track identifiers.
//
// Owned through a shared pointer by one FDA tracker capturer or one stream
// of the video worker and called from that owner's thread only, one frame
// at a time in frame order. The only other thread is the detection worker
// (detector_workstate.h), which lives from the first frame processed with a
// detector until reset or destruction. A configuration fills the public
// fields after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fdatracker/fda_tracker.h"
#include "fitters/fitter.h"

namespace vud::fdatracker {

class FDATrackerWithState {
 public:
  using FaceState = FDATracker::FaceState;
  using Frame = FDATracker::Frame;

  // A configured detection in units of the frame: centre as fractions of
  // the width and height, side as a fraction of the larger image side.
  struct FakeDetection {
    float center_x = 0.5f;
    float center_y = 0.5f;
    float size = 0.5f;
    float angle = 0;  // degrees
  };

  FDATrackerWithState(int fitter_id, const std::string& model_path, bool use_legacy_tracker,
                      bool fitter_use_mobile_gpu);
  FDATrackerWithState(const FDATrackerWithState&) = delete;
  FDATrackerWithState& operator=(const FDATrackerWithState&) = delete;
  ~FDATrackerWithState();

  // Only the iris fitter (id 2) is accepted.
  void setSecondStageFitter(const cv::Ptr<vud::fitter::IFitter>& fitter);

  // The states of the frame's faces, preceded by faces found now at earlier
  // kept frames, ordered from the oldest frame to this one. A frame of
  // another size or pixel format than the previous one first resets (see
  // reset) and is taken as a first frame. Otherwise, on a throw the
  // followed faces and the previous frame stay as before the call.
  std::vector<FaceState> process(Frame frame);
  // Numbers the frame from next_frame_id and stamps it with the tick count.
  std::vector<FaceState> process(const std::shared_ptr<imaget::ImageT>& frame_image);
  void removeTrackID(int32_t id);
  // Stops the worker and forgets the faces and the previous frame; the
  // identifier and frame counters go on.
  void reset();

  cv::Ptr<vud::detector::FaceDetector> detector;
  // Keeps the detector's model loader alive when it comes from one.
  std::shared_ptr<void> detector_loader;
  std::vector<FakeDetection> fake_detections;
  // Fake detection k is used on the calls whose count + k is a multiple of
  // this; every call when below 1.
  int32_t fake_detections_period = 1;
  bool singleface_rerun = false;
  int32_t rerun_fitter_count = -1;
  FDATracker::DetectionParams detection_params;
  FDATracker::Params params;

  // Read-only views for the owner.
  const std::vector<FaceState>& getFaces() const { return faces; }
  const Frame& getLastFrame() const { return last_frame; }
  int32_t getNextTrackId() const { return next_track_id; }
  int32_t getNextFrameId() const { return next_frame_id; }
  bool hasSecondStageFitter() const { return has_second_stage_fitter; }
  bool hasWorker() const { return workstate != nullptr; }

 private:
  std::vector<FaceState> singleFace(const Frame& frame, std::vector<FaceState> moved);
  void fitSecondStage(const Frame& frame, FaceState& state) const;

  bool has_second_stage_fitter = false;
  FDATracker tracker;
  Frame last_frame;
  std::vector<FaceState> faces;
  int32_t next_track_id = 0;
  int32_t next_frame_id = 0;
  int32_t process_count = 0;
  std::shared_ptr<FDATracker::DetectorWorkstate> workstate;
  cv::Ptr<vud::fitter::IFitter> second_stage_fitter;
};

}  // namespace vud::fdatracker
