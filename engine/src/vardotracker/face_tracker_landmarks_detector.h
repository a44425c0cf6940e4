// The head tracker with its landmark fitter as an ordinary
// face-and-landmarks detector: each `detect` takes the next colour frame of a
// video and returns its faces with key points and stable ids, tracking,
// fitting and feeding the landmarks back in one call.
//
// One caller at a time; the tracker inside runs its own detection thread.
// The detection settings are fixed at construction: the setters fail.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/face_and_landmarks_detector.h"
#include "fitters/fitter.h"
#include "image/image_t.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "vardotracker/tracker_params.h"

namespace vud {

class FaceTrackerAndLandmarksDetector : public FaceAndLandmarksDetector {
 public:
  // Needs a fitter and a face detector in the parameters; a zero side of
  // `max_image4tracker_size` turns scaling off. `maxFrameDelayStore` past
  // frames are kept for fitting faces found on them (0 keeps none).
  FaceTrackerAndLandmarksDetector(cv::Ptr<fitter::IFitter> face_fitter,
                                  vardotracker::TrackerParams tracker_params,
                                  cv::Size max_image4tracker_size, int maxFrameDelayStore);
  ~FaceTrackerAndLandmarksDetector() override;

  // The next frame's tracked faces, lost ones left out. Frames are copied
  // when they lie over borrowed pixels.
  std::vector<Object> detect(const imaget::ImageT::Ptr& image_in) override;
  std::vector<Object> detect(const imaget::ImageT::Ptr& image_in, bool include_lost);
  // Tracking starts anew, ids go on; the kept frames stay.
  void resetHistory() override;
  void deleteFace(int id);

  void setMinNeighbors(int min_neighbors) override;
  void setMinFaceSize(double min_size) override;
  void setMaxFaceSize(int max_size) override;
  void setScaleFactor(double scale_factor) override;
  void setDetectionThreshold(double threshold) override;

  vardotracker::HeadTracker::DetectionFailures detectionFailures() const;

 private:
  friend class FaceTrackerAdapterInternals;  // the tests' view

  vardotracker::TrackerParams tracker_params;
  std::shared_ptr<FaceTrackerAndSeparateLandmarksDetection> separateDetection;
  // The latest frames, newest first.
  std::deque<imaget::ImageT::Ptr> recentFrames;
  int maxFrameDelayStore;
};

}  // namespace vud
