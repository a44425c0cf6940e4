/*
 * Wraps the head tracker so that callers deal in face records instead of parallel arrays. Frames,
 * edits and settings are forwarded unchanged to the one owned tracker, which holds all the state.
 * Only the landmark feedback on the way in and the two lists of heads on the way out are repacked
 * here.
 */
#include "vardotracker/face_tracker.h"

#include <utility>

namespace vardotracker {

FaceTracker::FaceTracker(TrackerParams params, int faceIdStart)
    : tracker(std::make_unique<HeadTracker>(std::move(params), faceIdStart)) {}

FaceTracker::~FaceTracker() = default;

void FaceTracker::update(const imaget::ImageT::Ptr& frame, cv::Mat* debug) {
  tracker->update(frame, debug);
}

void FaceTracker::feedback(const std::vector<FeedBackInfo>& infos,
                           const std::vector<cv::Point2f>& reference, cv::Rect referenceRect,
                           bool fromPreviousFrame) {
  std::vector<HeadTracker::FeedBackInfo> copies;
  copies.reserve(infos.size());
  // The head tracker declares its own feedback record, so id and points are copied field by field;
  // the caller's list stays untouched.
  for (const FeedBackInfo& info : infos) copies.push_back({info.id, info.points});
  tracker->feedback(copies, reference, referenceRect, fromPreviousFrame);
}

int FaceTracker::addNewFace(cv::Rect rect) { return tracker->addNewFace(rect); }

void FaceTracker::deleteFace(int id) { tracker->deleteFace(id); }

void FaceTracker::changeBaseAngle(vud::detector::FaceDetector::BaseAngle angle) {
  tracker->changeBaseAngle(angle);
}

int FaceTracker::getCounterFacesID() const { return tracker->getCounterFacesID(); }

std::vector<FaceTracker::TRFace> FaceTracker::getAll() const {
  std::vector<cv::RotatedRect> rects;
  std::vector<int> ids;
  std::vector<bool> lost;
  std::vector<vud::fitter::VudKeyPoints> keyPoints;
  tracker->getHeads(&rects, &ids, &lost, &keyPoints);
  std::vector<TRFace> faces(rects.size());
  // The four arrays run in parallel: index i means the same head in each. The count comes from
  // rects, so the others must be at least as long. framesBack keeps its default 0, the current
  // frame.
  for (size_t i = 0; i < faces.size(); ++i) {
    faces[i].rect = rects[i];
    faces[i].id = ids[i];
    faces[i].lost = lost[i];
    faces[i].keyPoints = keyPoints[i];
  }
  return faces;
}

std::vector<FaceTracker::TRFace> FaceTracker::getAllFromDetection() const {
  std::vector<int> ages;
  std::vector<cv::RotatedRect> rects;
  std::vector<int> ids;
  std::vector<bool> lost;
  tracker->getHeadsFromDetection(&ages, &rects, &ids, &lost);
  std::vector<TRFace> faces(rects.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    faces[i].rect = rects[i];
    faces[i].id = ids[i];
    faces[i].lost = lost[i];
    // The age is what tells apart several records of one id, one for each frame it was carried
    // through.
    faces[i].framesBack = ages[i];
  }
  return faces;
}

HeadTracker::DetectionFailures FaceTracker::detectionFailures() const {
  return tracker->detectionFailures();
}

void FaceTracker::stopDetectionThread() { tracker->stopDetectionThread(); }

bool FaceTracker::detectionThreadEnded() const { return tracker->detectionThreadEnded(); }

}  // namespace vardotracker
