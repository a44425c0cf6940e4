// The FDA tracker's frame-to-frame operations: each followed face is moved
// by an estimated shift (phase 1: corner points around the eyes followed by
// optical flow, or the head region's colours voting for its new centre) and
// the landmark network is re-fitted around the shifted place (phase 2); the
// face rectangle and a larger head rectangle are derived from the fitted
// points. Weak and bad fits are counted in frames of the stream, also those
// the caller left out between two it tracked, so that a face that is gone
// ends after as many frames whatever share of them the caller could follow;
// filter drops failed, expired, too small and duplicate faces. Across frames
// left out for longer than a face that is gone is waited for, the fit may
// have moved onto somebody else: a face that no longer looks as it did
// starts a track of its own.
//
// The tracker keeps no per-frame state: apart from the track-identifier
// counter the caller passes by reference, every operation is const or
// static. The stateful tracker that owns it calls it from its own thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "detector/face_detector.h"
#include "facetrackerscommon/optical_flow_tracker.h"
#include "fdatracker/face_look.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"

namespace vud::fdatracker {

class FDATracker {
 public:
  struct Params {
    // A fit whose face visibility reaches this is good.
    float good_threshold = 0.98f;
    // Below this face visibility the fit is bad: the rectangles are not moved
    // to it.
    float continue_tracking_threshold = 0.4f;
    // filter drops faces whose visibility is below this.
    float bad_visibility_threshold = 0.0f;
    // Two faces are the same when their centres are closer than this × the
    // larger height, their heights differ by less than this × the larger
    // height, and the cosine between their directions is at least 1 − this.
    float duplicate_distance_factor = 0.4f;
    float duplicate_size_factor = 0.4f;
    float duplicate_direction_tolerance = 0.2f;
    // filter drops faces lower than this (pixels).
    float min_face_size = 10.0f;
    // filter drops faces whose weak or bad count exceeds these.
    int32_t max_weak_count_wait = 30;
    int32_t max_bad_count_wait = 5;
    // Skip phase 1: the shift estimate is then zero.
    bool disable_tracking_phase1 = false;
  };

  // For the detection worker of the stateful tracker.
  struct DetectionParams {
    vud::detector::FaceDetector::DetectParams detect_params;
    // The frame history keeps at most max(this, 0) + 2 frames.
    int32_t max_history_frames = 10;
    // Grey-level change that counts as motion; negative disables the mask.
    int32_t move_detection_threshold = 8;
    // Largest processed width and height; 0 means no limit.
    int32_t max_processed_size[2] = {0, 0};
    // Seconds between the starts of two detections; always set by the
    // configuration before the first frame.
    float min_detection_period = 0;
    // Frames after which a detection is forced; likewise.
    int32_t max_detection_period = 0;
  };

  struct Frame {
    std::shared_ptr<imaget::ImageT> image;
    int64_t timestamp = 0;  // cv::getTickCount when handed in
    int32_t frame_id = 0;
  };

  // One followed face at one frame.
  struct FaceState {
    int32_t id = 0;
    int32_t frame_id = 0;
    // Empty when the state failed before fitting.
    std::shared_ptr<vud::fitter::CNNFitter::Shape> shape;
    cv::RotatedRect rrect;
    // Phase 1 of the next frame estimates motion from it.
    cv::RotatedRect head_rrect;
    // Of the detection that started the track.
    float detection_score = 1.0f;
    bool good = false;
    // Some earlier state of this track was good.
    bool was_good = false;
    bool tracker_fail = false;
    // The second-stage fitter's shape, when it ran.
    std::shared_ptr<vud::fitter::IShape> second_stage_shape;
    // Consecutive frames below good_threshold and below
    // continue_tracking_threshold, frames left out between two tracked
    // ones included.
    int32_t weak_count = 0;
    int32_t bad_count = 0;
    // How the face looked at its last good fit; null before the first.
    std::shared_ptr<const FaceLook> look;
    // Across frames left out, the face stopped looking like this track's:
    // filter gives it an identifier of its own.
    bool look_changed = false;
  };

  struct FrameWithFaces {
    Frame frame;
    std::vector<FaceState> faces;
  };

  // The detection worker's thread and hand-over (detector_workstate.h).
  class DetectorWorkstate;

  // Loads the fitter of that id from the model file. use_mobile_gpu is the
  // fitter's warp flag. Without the colour pattern phase 1 uses optical flow.
  FDATracker(int fitter_id, const std::string& model_path, bool use_color_pattern,
             bool use_mobile_gpu);

  // Beyond this distance between the look of a face at its last good fit
  // and its look now, across frames left out, it is somebody else: views
  // of one of the face clip's people in other light, size and sharpness
  // lie within 0.27 of the look kept, another person's 0.35 apart or more
  // (face_look_test.cpp). Nearer to the first: a person wrongly taken for
  // somebody else is identified again, the reverse names a face wrongly.
  static constexpr double kLookChangeDistance = 0.3;

  // Follows one face from first_frame (where state_on_first was made) to
  // second_frame; the frames between them (by frame id) count as seen like
  // second_frame.
  FaceState track(const Params& params, const Frame& first_frame, const Frame& second_frame,
                  const FaceState& state_on_first) const;
  // The face's estimated shift between the two frames.
  cv::Point_<float> track_phase1(const Params& params, const Frame& first_frame,
                                 const Frame& second_frame, const FaceState& state_on_first) const;
  // Re-fits the face on second_frame around its rectangle moved by `shift`.
  FaceState track_phase2(const Params& params, const Frame& first_frame, const Frame& second_frame,
                         const FaceState& state_on_first, cv::Point_<float> shift) const;
  // A new track from one detection; uses up an identifier even when the
  // detection lies outside the frame.
  FaceState makeStateFromDetection(int32_t& next_id, const Params& params,
                                   vud::detector::FaceDetector::Object detection,
                                   const Frame& frame) const;

  // Drops failed, expired, invisible, too small and duplicate faces; keeps
  // the order. A face whose look changed, and a surviving duplicate of two
  // established faces, get a new identifier from next_id.
  static std::vector<FaceState> filter(int32_t& next_id, const Params& params,
                                       std::vector<FaceState> faces);
  // The face rectangle (width 0.8 × height) of the similarity that carries
  // the fitter's mean shape, turned towards the shape's yaw, onto its
  // points; the shape's own rectangle when that similarity does not lower
  // the weighted cost to 90 % of the start. `steps`, when given, receives
  // the number of steps taken.
  static cv::RotatedRect rrectFromShape(const vud::fitter::CNNFitter::Shape& shape,
                                        const vud::fitter::FitterParams& fda_params,
                                        int* steps = nullptr);
  // The head rectangle around a face rectangle, moved up and aside with the
  // yaw (radians).
  static cv::RotatedRect makeHeadRrect(const cv::RotatedRect& rrect,
                                       const vud::fitter::IShape::Pose& pose);

  // Called once per frame by the owner after `faces` were tracked to
  // `frame`: hands the frame's deep copy to the worker when it is free (or
  // waits for it when wait_for_detection is set or a detection is due) and
  // takes over the last finished detection. New faces come first, from
  // their detection frame to the current one (one state per kept frame,
  // oldest first), followed by `faces`. Rethrows the worker's errors, one
  // per call, oldest first.
  std::vector<FaceState> workWithDetector(int32_t& next_id, const Params& params,
                                          const DetectionParams& detection_params, Frame frame,
                                          const std::vector<FaceState>& faces,
                                          const cv::Ptr<vud::detector::FaceDetector>& detector,
                                          bool use_detection_periods, bool wait_for_detection,
                                          DetectorWorkstate& workstate) const;
  // Keeps at most max(max_history_frames, 0) + 2 frames: the first and the
  // last always, otherwise dropping the frame whose neighbours lie closest
  // in time (the lowest index on equal spans).
  static void filterFramesHistory(const DetectionParams& detection_params,
                                  std::vector<FrameWithFaces>& history);
  // The candidates (FaceState or FaceDetector::Object) that coincide with
  // none of `known` in size, direction and place; order kept.
  template <typename Candidate>
  static std::vector<Candidate> filterWithHistory(const Params& params,
                                                  std::vector<Candidate> candidates,
                                                  const std::vector<FaceState>& known);

  const vud::fitter::CNNFitter& getFitter() const { return fitter; }

 private:
  cv::Point_<float> colorPatternShift(const Frame& first_frame, const Frame& second_frame,
                                      const FaceState& state) const;

  bool use_color_pattern;
  std::shared_ptr<facetrackerscommon::cvOpticalFlowTracker> optical_flow_tracker;
  vud::fitter::CNNFitter fitter;
  // The fitter's record, read by rrectFromShape on every fit.
  vud::fitter::FitterParams fitter_params;
};

namespace impl0x67589ff8 {

// The unit vector (sin a, cos a) of each face's rectangle angle a.
template <typename Faces>
std::vector<cv::Point_<float>> make_directions(const Faces& faces) {
  std::vector<cv::Point_<float>> directions;
  directions.reserve(faces.size());
  for (const auto& face : faces) {
    const double a = face.rrect.angle * CV_PI / 180.0;
    directions.emplace_back(static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a)));
  }
  return directions;
}

}  // namespace impl0x67589ff8

}  // namespace vud::fdatracker
