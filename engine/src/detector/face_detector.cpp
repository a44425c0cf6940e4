#include "detector/face_detector.h"

#include "vud/utils/rassert.h"

namespace vud {

VudFaceDetector::~VudFaceDetector() = default;

bool VudFaceDetector::detect(const imaget::ImageT::Ptr& image, cv::Rect& rect) {
  rect = cv::Rect();
  std::vector<VudObject> objects;
  if (!detect(image, objects) || objects.empty()) return false;
  rect = objects.front().rect;
  return true;
}

bool VudFaceDetector::detect(const imaget::ImageT::Ptr& image, std::vector<cv::Rect>& rects) {
  rects.clear();
  std::vector<VudObject> objects;
  if (!detect(image, objects) || objects.empty()) return false;
  for (const VudObject& object : objects) rects.push_back(object.rect);
  return true;
}

namespace detector {

bool FaceDetector::checkFace(const imaget::ImageT::Ptr& /*image*/, cv::Point2f /*left_eye*/,
                             cv::Point2f /*right_eye*/, const DetectParams& /*params*/) const {
  RERROR(0, "FaceDetector::checkFace not implemented");
}

FaceDetector::~FaceDetector() = default;

}  // namespace detector
}  // namespace vud
