// The head tracker joined with a landmark fitter, with tracking and fitting
// as separate calls so that a pipeline can run them in different stages:
// `detect` tracks one frame, `fit` fits landmarks on the tracked faces (each
// on the frame its position belongs to) and produces the feedback that
// `feedback` hands back to the tracker.
//
// Frames larger than the largest image size are tracked scaled down; callers
// and the fitter always see coordinates of the full frame.
//
// `detect`, `feedback`, `deleteFace` and `resetHistory` change the tracker
// and are called from one thread at a time; `fit` reads only what is fixed
// at construction, so it may run on another thread beside them.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/face_and_landmarks_detector.h"
#include "fitters/fitter.h"
#include "image/image_t.h"
#include "vardotracker/face_tracker.h"
#include "vardotracker/tracker_params.h"

namespace vud {

class FaceTrackerAndSeparateLandmarksDetection {
 public:
  using TRFace = vardotracker::FaceTracker::TRFace;
  using FeedBackInfo = vardotracker::FaceTracker::FeedBackInfo;

  // A zero or negative side of `max_image4tracker_size` turns scaling off.
  // `maxFrameDelayStore` above 0: the caller keeps that many past frames for
  // `fit`, and `detect` also returns the positions of newly found faces on
  // the past frames they were carried through.
  FaceTrackerAndSeparateLandmarksDetection(cv::Ptr<fitter::IFitter> face_fitter,
                                           const vardotracker::TrackerParams& tracker_params,
                                           cv::Size max_image4tracker_size,
                                           int maxFrameDelayStore);
  FaceTrackerAndSeparateLandmarksDetection(const FaceTrackerAndSeparateLandmarksDetection&) =
      delete;
  FaceTrackerAndSeparateLandmarksDetection& operator=(
      const FaceTrackerAndSeparateLandmarksDetection&) = delete;
  // Waits for the detections of the current and of replaced trackers.
  ~FaceTrackerAndSeparateLandmarksDetection();

  // Tracks one colour frame the caller owns (not one over borrowed pixels).
  std::vector<TRFace> detect(const imaget::ImageT::Ptr& image);

  // Fits the faces of `detect`: a face with frames back k on `last_frames[k]`
  // (newest first; entry 0 may be `image` itself), the others on `image`.
  // Lost faces come back unfitted when `include_lost`, else not at all.
  // Appends the feedback of the faces fitted on `image` to `feedback_out`.
  std::vector<FaceAndLandmarksDetector::Object> fit(
      const imaget::ImageT::Ptr& image, const std::deque<imaget::ImageT::Ptr>& last_frames,
      const std::vector<TRFace>& faces, bool include_lost,
      std::vector<FeedBackInfo>& feedback_out) const;

  // `from_previous_frame`: the points were fitted on the frame before the
  // tracker's last `detect`.
  void feedback(const std::vector<FeedBackInfo>& infos, bool from_previous_frame);
  void deleteFace(int id);
  // Starts tracking anew from the stored parameters; ids go on. Does not
  // wait for a detection of the old tracker that is still running.
  void resetHistory();

  // Failed detections of the current tracker, with the last text.
  vardotracker::HeadTracker::DetectionFailures detectionFailures() const;

 private:
  friend class FaceTrackerAdapterInternals;  // the tests' view

  // The factor that brings `image` within the largest size; -1 for none.
  float scaleOf(const imaget::ImageT& image) const;
  // Destroys the replaced trackers whose detection has ended.
  void dropEndedTrackers();

  const vardotracker::TrackerParams tracker_params;
  const cv::Size max_image4tracker_size;
  const int maxFrameDelayStore;
  std::shared_ptr<vardotracker::FaceTracker> faceTracker;
  const cv::Ptr<fitter::IFitter> _face_fitter;
  // The fitter's mean shape: the reference face of the tracker's feedback.
  std::vector<cv::Point2f> meanShapePoints;
  cv::Rect meanShapeRect;
  // Trackers replaced by resetHistory while their detection still ran.
  std::vector<std::shared_ptr<vardotracker::FaceTracker>> replacedTrackers;
};

}  // namespace vud
