// The tests' way into the face-tracker facade and its two adapters: the head
// tracker behind them (for its clock and its detection thread), the replaced
// trackers still ending and the detector's kept frames. Product code never
// uses it.
#pragma once

#include <deque>
#include <vector>

#include "vardotracker/face_tracker.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "vardotracker/face_tracker_separate_landmarks.h"

namespace vardotracker {

class FaceTrackerInternals {
 public:
  static HeadTracker& headTracker(FaceTracker& t) { return *t.tracker; }
};

}  // namespace vardotracker

namespace vud {

class FaceTrackerAdapterInternals {
 public:
  static vardotracker::FaceTracker& tracker(FaceTrackerAndSeparateLandmarksDetection& a) {
    return *a.faceTracker;
  }
  static vardotracker::HeadTracker& headTracker(FaceTrackerAndSeparateLandmarksDetection& a) {
    return vardotracker::FaceTrackerInternals::headTracker(*a.faceTracker);
  }
  // The replaced trackers whose detection thread had not ended at the last
  // detect or reset.
  static std::vector<vardotracker::FaceTracker*> replaced(
      FaceTrackerAndSeparateLandmarksDetection& a) {
    std::vector<vardotracker::FaceTracker*> list;
    for (const auto& t : a.replacedTrackers) list.push_back(t.get());
    return list;
  }
  static FaceTrackerAndSeparateLandmarksDetection& separate(FaceTrackerAndLandmarksDetector& d) {
    return *d.separateDetection;
  }
  static const vardotracker::TrackerParams& params(const FaceTrackerAndLandmarksDetector& d) {
    return d.tracker_params;
  }
  static const std::deque<imaget::ImageT::Ptr>& recentFrames(
      const FaceTrackerAndLandmarksDetector& d) {
    return d.recentFrames;
  }
  static const std::vector<cv::Point2f>& meanShapePoints(
      const FaceTrackerAndSeparateLandmarksDetection& a) {
    return a.meanShapePoints;
  }
  static cv::Rect meanShapeRect(const FaceTrackerAndSeparateLandmarksDetection& a) {
    return a.meanShapeRect;
  }
};

}  // namespace vud
