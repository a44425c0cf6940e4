/*
 * Runs one video frame through tracking, fitting and feedback in a single call. The frame is
 * copied if needed and put at the front of the recent frames, the tracker gives face rectangles,
 * the fitter turns them into objects, and the fitted points go back to the tracker before the
 * objects are returned. Frames must come in video order, since both the tracker and the queue of
 * recent frames build on the calls before.
 */
#include "vardotracker/face_tracker_landmarks_detector.h"

#include <utility>

#include "vud/utils/rassert.h"

namespace vud {

namespace {

// Shared end of all the setters: it doesn't return, so no setting is changed, whatever value was
// passed.
[[noreturn]] void refuseSetting() {
  RERROR(0x8afb9bd0, "runtime parameters changing is not supported for tracker");
}

}  // namespace

FaceTrackerAndLandmarksDetector::FaceTrackerAndLandmarksDetector(
    cv::Ptr<fitter::IFitter> face_fitter, vardotracker::TrackerParams tracker_params,
    cv::Size max_image4tracker_size, int maxFrameDelayStore)
    : tracker_params(tracker_params), maxFrameDelayStore(maxFrameDelayStore) {
  RASSERT(face_fitter, 0x00000000);
  RASSERT(tracker_params.faceDetector, 0x00000000);
  RASSERT(max_image4tracker_size.width >= 0, 0x00000000);
  RASSERT(max_image4tracker_size.height >= 0, 0x00000000);
  separateDetection = std::make_shared<FaceTrackerAndSeparateLandmarksDetection>(
      std::move(face_fitter), this->tracker_params, max_image4tracker_size, maxFrameDelayStore);
}

FaceTrackerAndLandmarksDetector::~FaceTrackerAndLandmarksDetector() = default;

std::vector<FaceAndLandmarksDetector::Object> FaceTrackerAndLandmarksDetector::detect(
    const imaget::ImageT::Ptr& image_in) {
  return detect(image_in, false);
}

std::vector<FaceAndLandmarksDetector::Object> FaceTrackerAndLandmarksDetector::detect(
    const imaget::ImageT::Ptr& image_in, bool include_lost) {
  RASSERT(image_in, 0xef76fa33);
  RASSERT(image_in->colored, 0x2c044f93);
  // The queue holds this frame beyond the call, so it must not point at pixels the caller may
  // reuse.
  const imaget::ImageT::Ptr image = imaget::ImageT::clone(image_in);
  // The copy owns its pixels; the check stands for a clone that did not.
  if (image->external_data) utils::rassert::failPlain("!image->temporary", 0x12c61fad);
  if (maxFrameDelayStore > 0) {
    recentFrames.push_front(image);
    // One more than the delay, because the current frame takes index 0. With a delay of 3 the
    // queue holds 4 frames, and a face found 3 frames back is fitted on index 3.
    if (recentFrames.size() > static_cast<size_t>(maxFrameDelayStore) + 1) recentFrames.pop_back();
  }
  const auto faces = separateDetection->detect(image);
  std::vector<FaceTrackerAndSeparateLandmarksDetection::FeedBackInfo> feedback;
  auto result = separateDetection->fit(image, recentFrames, faces, include_lost, feedback);
  // This comes after the fit, which fills the list. False, because the points were fitted on the
  // very frame the heads were just moved to.
  separateDetection->feedback(feedback, false);
  return result;
}

void FaceTrackerAndLandmarksDetector::resetHistory() { separateDetection->resetHistory(); }

void FaceTrackerAndLandmarksDetector::deleteFace(int id) { separateDetection->deleteFace(id); }

void FaceTrackerAndLandmarksDetector::setMinNeighbors(int) { refuseSetting(); }
void FaceTrackerAndLandmarksDetector::setMinFaceSize(double) { refuseSetting(); }
void FaceTrackerAndLandmarksDetector::setMaxFaceSize(int) { refuseSetting(); }
void FaceTrackerAndLandmarksDetector::setScaleFactor(double) { refuseSetting(); }
void FaceTrackerAndLandmarksDetector::setDetectionThreshold(double) { refuseSetting(); }

vardotracker::HeadTracker::DetectionFailures FaceTrackerAndLandmarksDetector::detectionFailures()
    const {
  return separateDetection->detectionFailures();
}

}  // namespace vud
