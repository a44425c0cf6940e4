/*
 * Splits tracking and landmark fitting into separate steps that the caller joins: detect moves the
 * heads to a new frame, fit turns the face records into objects and collects feedback, and
 * feedback hands that to the tracker. The tracker may work on a shrunken frame while callers see
 * full-frame coordinates, so records are scaled up on leaving detect and points scaled down on
 * entering the feedback list. A reset swaps in a new tracker and parks the old one until its
 * detection thread has ended.
 */
#include "vardotracker/face_tracker_separate_landmarks.h"

#include <algorithm>
#include <utility>

#include "vud/utils/rassert.h"

namespace vud {

namespace {

// Negative, so that a test for scale > 0 tells a real factor from a frame used at its own size.
constexpr float kNoScale = -1.0f;
// The frames' mark "temporary": pixels the caller owns only for the call.
bool temporary(const imaget::ImageT& image) { return image.external_data; }

// Rectangle and key points of a record of the scaled frame, in the full
// frame (x and y divided by the scale; depth and visibilities kept).
void scaleBack(FaceTrackerAndSeparateLandmarksDetection::TRFace& face, float scale) {
  // At scale 0.5 a centre of (100, 60) becomes (200, 120) and the sides double. The angle stays,
  // as both axes are scaled alike.
  const float k = 1.0f / scale;
  face.rect = cv::RotatedRect(face.rect.center * k,
                              cv::Size2f(face.rect.size.width * k, face.rect.size.height * k),
                              face.rect.angle);
  for (auto& p : face.keyPoints.points) {
    p.x *= k;
    p.y *= k;
  }
}

}  // namespace

FaceTrackerAndSeparateLandmarksDetection::FaceTrackerAndSeparateLandmarksDetection(
    cv::Ptr<fitter::IFitter> face_fitter, const vardotracker::TrackerParams& tracker_params,
    cv::Size max_image4tracker_size, int maxFrameDelayStore)
    : tracker_params(tracker_params),
      max_image4tracker_size(max_image4tracker_size),
      maxFrameDelayStore(maxFrameDelayStore),
      _face_fitter(std::move(face_fitter)) {
  RASSERT(_face_fitter, 0x00000000);
  const fitter::IFitter::ShapePtr shape = _face_fitter->getMeanShape();
  // Points and box are taken once and serve as the reference for every later feedback call, so
  // they must come from the same shape.
  meanShapePoints = shape->getPoints();
  meanShapeRect = shape->getRRect().boundingRect();
  // Ids start one above the given value, so -1 makes the first face 0.
  faceTracker = std::make_shared<vardotracker::FaceTracker>(this->tracker_params, -1);
}

FaceTrackerAndSeparateLandmarksDetection::~FaceTrackerAndSeparateLandmarksDetection() = default;

float FaceTrackerAndSeparateLandmarksDetection::scaleOf(const imaget::ImageT& image) const {
  const cv::Size& largest = max_image4tracker_size;
  if (largest.width <= 0 || largest.height <= 0) return kNoScale;
  if (image.rows <= largest.height && image.cols <= largest.width) return kNoScale;
  // The smaller ratio makes both sides fit and keeps the proportions. A 1920x1080 frame with a
  // 640x480 limit gives min(0.444, 0.333), so it is tracked at 640x360.
  return std::min(static_cast<float>(largest.height) / static_cast<float>(image.rows),
                  static_cast<float>(largest.width) / static_cast<float>(image.cols));
}

std::vector<FaceTrackerAndSeparateLandmarksDetection::TRFace>
FaceTrackerAndSeparateLandmarksDetection::detect(const imaget::ImageT::Ptr& image) {
  RASSERT(image, 0xc13f9991);
  RASSERT(image->colored, 0x116944f3);
  if (temporary(*image)) utils::rassert::failPlain("!image->temporary", 0x81d1f62e);
  dropEndedTrackers();

  const float scale = scaleOf(*image);
  faceTracker->update(scale > 0 ? imaget::ImageT::makeResize(image, scale) : image, nullptr);

  std::vector<TRFace> faces = faceTracker->getAll();
  // When past frames are kept, the records from a new detection go first and the current positions
  // after them. The same id can then appear several times, told apart by framesBack.
  if (maxFrameDelayStore > 0) {
    std::vector<TRFace> tracked = std::move(faces);
    faces = faceTracker->getAllFromDetection();
    faces.insert(faces.end(), tracked.begin(), tracked.end());
  }
  if (scale > 0)
    for (TRFace& face : faces) scaleBack(face, scale);
  return faces;
}

std::vector<FaceAndLandmarksDetector::Object> FaceTrackerAndSeparateLandmarksDetection::fit(
    const imaget::ImageT::Ptr& image, const std::deque<imaget::ImageT::Ptr>& last_frames,
    const std::vector<TRFace>& faces, bool include_lost,
    std::vector<FeedBackInfo>& feedback_out) const {
  RASSERT(image, 0x54a5ea6b);
  RASSERT(image->colored, 0x86c945e2);
  for (size_t i = 0; i < last_frames.size(); ++i) {
    RASSERT(last_frames[i], 0xba0329ce);
    RASSERT(last_frames[i]->colored, 0xc5fa5d18);
    if (temporary(*last_frames[i]))
      utils::rassert::failPlain("!last_frames[i]->temporary", 0x345e42f7);
  }

  const auto kept = static_cast<int>(last_frames.size());
  std::vector<FaceAndLandmarksDetector::Object> result;
  for (const TRFace& face : faces) {
    // A past position that was lost is dropped even when lost faces are asked for; include_lost
    // covers the current frame only.
    if (face.framesBack > 0 && face.lost) continue;
    // Index framesBack must exist in last_frames: with 4 frames kept, 3 is the furthest usable.
    // When delays are stored this also drops current faces if the list is empty, so the caller
    // must put the current frame in first.
    if (maxFrameDelayStore >= 1 && face.framesBack >= kept) continue;
    // A past position without its frame cannot be fitted, whatever the
    // adapter keeps.
    if (face.framesBack > 0 && face.framesBack >= kept) continue;
    if (face.lost && !include_lost) continue;

    FaceAndLandmarksDetector::Object object;
    object.id = face.id;
    object.rect = face.rect;
    object.score = 1.0f;
    object.frames_back = face.framesBack;
    // A lost face keeps its id and rectangle but gets no key points, pose or feedback, as there is
    // nothing reliable to fit.
    if (!face.lost) {
      const imaget::ImageT::Ptr& frame =
          face.framesBack > 0 ? last_frames[static_cast<size_t>(face.framesBack)] : image;
      const float scale = scaleOf(*frame);
      const fitter::IFitter::ShapePtr shape = _face_fitter->fit(
          frame, static_cast<float>(std::max(frame->rows, frame->cols)), face.rect, face.keyPoints);
      // Only current positions are fed back, since a past one would pull the head towards where it
      // was. Entries are appended; the list is not cleared here.
      if (face.framesBack == 0) {
        FeedBackInfo info;
        info.id = face.id;
        // Back to the size the tracker saw: at scale 0.5 a point fitted at (200, 120) is reported
        // as (100, 60). Each point gets full confidence 1.
        const float k = scale > 0 ? scale : 1.0f;
        for (const cv::Point2f& p : shape->getPoints()) info.points.emplace_back(p * k, 1.0f);
        feedback_out.push_back(std::move(info));
      }
      object.keypoints = shape->getKeyPoints();
      const fitter::IShape::Pose pose = shape->getPose();
      object.pose_angles = {pose.roll, pose.yaw, pose.pitch};
    }
    result.push_back(std::move(object));
  }
  return result;
}

void FaceTrackerAndSeparateLandmarksDetection::feedback(const std::vector<FeedBackInfo>& infos,
                                                        bool from_previous_frame) {
  faceTracker->feedback(infos, meanShapePoints, meanShapeRect, from_previous_frame);
}

void FaceTrackerAndSeparateLandmarksDetection::deleteFace(int id) { faceTracker->deleteFace(id); }

void FaceTrackerAndSeparateLandmarksDetection::resetHistory() {
  // Built while the old tracker is still in place, because its id counter is read here. If the
  // last id was 4, the next new face gets 5 and no id is used twice.
  auto fresh =
      std::make_shared<vardotracker::FaceTracker>(tracker_params, faceTracker->getCounterFacesID());
  // A detection still running on the old tracker must not hold up the
  // caller: its thread is told to end and the tracker kept until it has.
  faceTracker->stopDetectionThread();
  replacedTrackers.push_back(std::move(faceTracker));
  faceTracker = std::move(fresh);
  dropEndedTrackers();
}

void FaceTrackerAndSeparateLandmarksDetection::dropEndedTrackers() {
  // Destroying a tracker waits for its detection, so only those whose thread has ended are
  // released. This runs on each frame and each reset.
  replacedTrackers.erase(
      std::remove_if(replacedTrackers.begin(), replacedTrackers.end(),
                     [](const auto& tracker) { return tracker->detectionThreadEnded(); }),
      replacedTrackers.end());
}

vardotracker::HeadTracker::DetectionFailures
FaceTrackerAndSeparateLandmarksDetection::detectionFailures() const {
  // Counts the present tracker only; failures of replaced ones are not added.
  return faceTracker->detectionFailures();
}

}  // namespace vud
