// The one way the rest of the engine drives the head tracker: frames,
// landmark feedback and head edits go through, tracked heads come back as
// face records with stable ids.
//
// No locking of its own: one caller at a time, in frame order. The owned
// tracker runs its own detection thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/face_detector.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "vardotracker/head_tracker.h"
#include "vardotracker/tracker_params.h"
// getAllLog, the tracker's text log, is the facade's too.
#include "vardotracker/utility.h"

namespace vardotracker {

class FaceTracker {
 public:
  struct TRFace {
    // The face in the detector's sense (the head region mapped back).
    cv::RotatedRect rect;
    int id = 0;
    // Lost by its tracker for a frame or more.
    bool lost = false;
    // Frames before the current one that this position belongs to.
    int framesBack = 0;
    // Empty in the records of getAllFromDetection.
    vud::fitter::VudKeyPoints keyPoints;
  };

  // The fitted points of one face, image coordinates of the tracked frames,
  // each with a confidence.
  struct FeedBackInfo {
    int id = 0;
    std::vector<std::pair<cv::Point2f, float>> points;
  };

  // The first new face gets faceIdStart + 1.
  FaceTracker(TrackerParams params, int faceIdStart);
  FaceTracker(const FaceTracker&) = delete;
  FaceTracker& operator=(const FaceTracker&) = delete;
  // Waits for a running detection to end.
  ~FaceTracker();

  // `debug` may be null.
  void update(const imaget::ImageT::Ptr& frame, cv::Mat* debug);
  // Each face of `infos` moves part of the way towards the head its points
  // imply; `reference` holds the same landmarks of a reference face inside
  // `referenceRect`. `fromPreviousFrame`: the points were fitted on the frame
  // before the heads' last move.
  void feedback(const std::vector<FeedBackInfo>& infos, const std::vector<cv::Point2f>& reference,
                cv::Rect referenceRect, bool fromPreviousFrame);
  // Returns the new face's id.
  int addNewFace(cv::Rect rect);
  void deleteFace(int id);
  void changeBaseAngle(vud::detector::FaceDetector::BaseAngle angle);

  // The last id given out (the start value while none was).
  int getCounterFacesID() const;
  // The tracked faces of the current frame, frames back 0.
  std::vector<TRFace> getAll() const;
  // The faces the last update created from a detection, once per history
  // frame they were carried through; empty after an update that created none.
  std::vector<TRFace> getAllFromDetection() const;

  // Failed detections on the tracker's detection thread, with the last text.
  HeadTracker::DetectionFailures detectionFailures() const;

  // See HeadTracker::stopDetectionThread and detectionThreadEnded: lets an
  // owner retire this tracker without waiting for its detection.
  void stopDetectionThread();
  bool detectionThreadEnded() const;

 private:
  friend class FaceTrackerInternals;  // the tests' way to the head tracker

  std::unique_ptr<HeadTracker> tracker;
};

}  // namespace vardotracker
