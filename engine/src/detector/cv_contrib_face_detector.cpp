/*
 * Turns a stream of frames into a list of faces by driving a detection-based tracker one step per
 * detect call. The constructor checks its arguments, builds the tracker and starts its worker; the
 * destructor stops it. In between, detect feeds the grey frame to the tracker, reads back the
 * objects it shows, drops those at the border and sorts the rest by the chosen flag. The setters
 * copy the tracker's parameters, change one and hand the whole set back.
 */
#include "detector/cv_contrib_face_detector.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "vud/utils/rassert.h"

namespace vud {
namespace {

// Compares widths alone, and std::sort is not stable, so faces of equal width come in no fixed
// order.
bool bigger_object(const VudFaceDetector::VudObject& a, const VudFaceDetector::VudObject& b) {
  return a.rect.width > b.rect.width;
}

bool older_object(const VudFaceDetector::VudObject& a, const VudFaceDetector::VudObject& b) {
  return a.id < b.id;
}

bool younger_object(const VudFaceDetector::VudObject& a, const VudFaceDetector::VudObject& b) {
  return a.id > b.id;
}

}  // namespace

CvContribFaceDetector::CvContribFaceDetector(const char* cascade_path, int min_face_size,
                                             int max_face_size, int detection_period_ms,
                                             Flags flags, cv2::DetectionBasedTracker::Seams seams)
    : flags_(flags) {
  if (cascade_path == nullptr) throw std::logic_error("CvContribFaceDetector: null INI pointer");
  // The cast turns a negative flag into a huge number, so one comparison refuses both -1 and 3.
  if (static_cast<unsigned>(flags) > YOUNGER_FIRST) {
    throw std::logic_error("CvContribFaceDetector: invalid flag");
  }
  cv2::DetectionBasedTracker::Parameters params;
  params.minObjectSize = min_face_size;
  params.maxObjectSize = max_face_size;
  params.scaleFactor = 1.2;
  params.minNeighbors = 3;
  params.minDetectionInterval = detection_period_ms;
  // Throws for bad sizes or a cascade that does not load. The object is then never complete, so
  // its destructor does not run.
  tracker_ = std::make_shared<cv2::DetectionBasedTracker>(cascade_path, params, std::move(seams));
  tracker_->run();
  empty_ = false;
}

CvContribFaceDetector::~CvContribFaceDetector() {
  if (!empty_) tracker_->stop();
}

bool CvContribFaceDetector::detect(const imaget::ImageT::Ptr& image,
                                   std::vector<VudObject>& objects) {
  objects.clear();
  if (empty_ || !image) return false;
  // Must come before getObjects, which would otherwise show the state after the previous frame.
  tracker_->process(image->getGray());

  std::vector<std::pair<cv::Rect, int>> shown;
  tracker_->getObjects(shown);
  const int width = image->cols;
  const int height = image->rows;
  // The comparisons are strict, so touching the border is enough to be dropped: in a frame 640
  // wide, x = 545 with width 95 ends at 640 and is left out.
  for (const auto& [rect, id] : shown) {
    // Faces cut by the border are left for later frames.
    if (rect.x > 0 && rect.y > 0 && rect.width > 0 && rect.height > 0 &&
        rect.x + rect.width < width && rect.y + rect.height < height) {
      VudObject object(rect);
      object.id = id;
      objects.push_back(object);
    }
  }
  switch (flags_) {
    case BIGGER_FIRST:
      std::sort(objects.begin(), objects.end(), bigger_object);
      break;
    case OLDER_FIRST:
      std::sort(objects.begin(), objects.end(), older_object);
      break;
    case YOUNGER_FIRST:
      std::sort(objects.begin(), objects.end(), younger_object);
      break;
  }
  return true;
}

template <typename Change>
void CvContribFaceDetector::changeParameters(Change change) {
  // Works on a copy, so a refused value leaves the tracker's set as it was. The result of
  // setParameters is not passed on, so a caller learns of a refusal just by reading the parameters
  // back.
  cv2::DetectionBasedTracker::Parameters params = tracker_->getParameters();
  change(params);
  tracker_->setParameters(params);
}

void CvContribFaceDetector::setMinNeighbors(int min_neighbors) {
  changeParameters([&](auto& p) { p.minNeighbors = min_neighbors; });
}

void CvContribFaceDetector::setMinFaceSize(double min_size) {
  // Cuts the fraction: 80.7 becomes 80, while 0.5 becomes 0, which the tracker refuses.
  changeParameters([&](auto& p) { p.minObjectSize = static_cast<int32_t>(min_size); });
}

void CvContribFaceDetector::setMaxFaceSize(int max_size) {
  changeParameters([&](auto& p) { p.maxObjectSize = max_size; });
}

void CvContribFaceDetector::setScaleFactor(double scale_factor) {
  changeParameters([&](auto& p) { p.scaleFactor = scale_factor; });
}

void CvContribFaceDetector::setDetectionThreshold(double) {
  RERROR(kThresholdRefused, "threshold changing is not supported for this capturer");
}

}  // namespace vud
