/*
 * Turns the hits of OpenCV cascades into face objects sorted largest first. Constructors check the
 * paths, then screen and load the files, and throw if a cascade stays empty. The detect methods
 * clear the caller's list first, give false when a cascade is empty, and give true even when no
 * face is found. Hits go straight to toObjects, through a second cascade in verify, or, for video,
 * by way of the rectangles remembered in rects_. As the work lists are members, calls on one
 * detector must not overlap.
 */
#include "detector/cascade_face_detector.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "util/config_front.h"
#include "vud/utils/rassert.h"

namespace vud {
namespace {

constexpr int kScaleImage = cv::CASCADE_SCALE_IMAGE;
// OpenCV acts on these flags for cascades in the old file format and ignores them for the new one,
// so a search may still return several rectangles.
constexpr int kBiggestScaled = cv::CASCADE_SCALE_IMAGE | cv::CASCADE_FIND_BIGGEST_OBJECT;

// F_OK tests existence alone; a file that exists but cannot be read is reported by loadCascade.
void checkExists(const char* owner, const char* path) {
  if (access(path, F_OK) != 0) {
    throw std::logic_error(std::string(owner) + ": '" + path + "' not exists");
  }
}

void loadCascade(const char* owner, cv::CascadeClassifier& cascade, const char* path) {
  // A file cut short can crash OpenCV's reader: it is screened first.
  try {
    if (deze::facerec::screenOpenCvFile(path).empty()) cascade.load(path);
  } catch (const cv::Exception&) {
    // OpenCV throws on some files that are no cascade; they fail alike.
  }
  // The one test for every failure: a file refused by the screening, a failed load and a caught
  // exception all leave the cascade empty. The cascade must therefore be empty on entry.
  if (cascade.empty()) {
    throw std::logic_error(std::string(owner) + ": error loading '" + path + "'");
  }
}

}  // namespace

CvBasedCascadeClassifierFaceDetector::CvBasedCascadeClassifierFaceDetector(int min_face_size,
                                                                           int max_face_size,
                                                                           int min_neighbors)
    : min_face_size_(min_face_size), max_face_size_(max_face_size), min_neighbors_(min_neighbors) {}

void CvBasedCascadeClassifierFaceDetector::setDetectionThreshold(double) {
  RERROR(kThresholdRefused, "threshold changing is not supported for this capturer");
}

void CvBasedCascadeClassifierFaceDetector::toObjects(const std::vector<cv::Rect>& rects,
                                                     std::vector<VudObject>& objects) {
  objects.reserve(objects.size() + rects.size());
  for (const cv::Rect& rect : rects) objects.emplace_back(rect);
  // Sorts the whole list, including objects that were there before the call. Faces of equal area
  // come in no fixed order.
  std::sort(objects.begin(), objects.end(), VudBiggerFace());
}

CascadeClassifierFaceDetector::CascadeClassifierFaceDetector(const char* cascade_path,
                                                             int min_face_size, int max_face_size)
    : CvBasedCascadeClassifierFaceDetector(min_face_size, max_face_size, 7) {
  static const char* const kOwner = "CascadeClassifierFaceDetector";
  if (cascade_path == nullptr) throw std::logic_error(std::string(kOwner) + ": null INI pointer");
  checkExists(kOwner, cascade_path);
  loadCascade(kOwner, cascade_, cascade_path);
}

bool CascadeClassifierFaceDetector::detect(const imaget::ImageT::Ptr& image,
                                           std::vector<VudObject>& objects) {
  objects.clear();
  rects_.clear();
  if (empty()) return false;
  // rects_ is also the memory of VideoCascadeDetector's cv::Mat form, so this call replaces what
  // that form remembers.
  cascade_.detectMultiScale(image->getGray(), rects_, scale_factor_, min_neighbors_, kScaleImage,
                            minSize(), maxSize());
  toObjects(rects_, objects);
  return true;
}

VideoCascadeDetector::VideoCascadeDetector(const char* cascade_path, int min_face_size,
                                           int max_face_size)
    : CascadeClassifierFaceDetector(cascade_path, min_face_size, max_face_size) {}

bool VideoCascadeDetector::detect(const cv::Mat& image, std::vector<VudObject>& objects) {
  objects.clear();
  if (empty()) return false;
  cv::Mat grey;
  if (image.type() == CV_8UC3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else if (image.type() == CV_8UC1) {
    grey = image;
  } else {
    return false;
  }
  // The search covers the whole picture even while faces are remembered, so
  // a face that jumped is found again at once.
  if (rects_.empty()) {
    cascade_.detectMultiScale(grey, rects_, scale_factor_, min_neighbors_, kBiggestScaled,
                              minSize(), maxSize());
    misses_ = 0;
  } else {
    // Searches into a separate list, so that a frame without a hit leaves the remembered faces in
    // rects_.
    std::vector<cv::Rect> found;
    cascade_.detectMultiScale(grey, found, scale_factor_, min_neighbors_, kBiggestScaled, minSize(),
                              maxSize());
    if (!found.empty()) {
      rects_ = std::move(found);
    } else {
      // Counting from 0, misses 1 to 21 see misses_ at 0 to 20 and still report the old faces; the
      // 22nd sees 21 and clears them, so that frame reports none. The next frame takes the branch
      // above, which resets the count.
      if (misses_ > kMaxMisses - 1) rects_.clear();
      ++misses_;
    }
  }
  toObjects(rects_, objects);
  return true;
}

CascadeClassifierFaceDetector2::CascadeClassifierFaceDetector2(const char* cascade_path,
                                                               const char* verifying_cascade_path,
                                                               int min_face_size, int max_face_size)
    : CvBasedCascadeClassifierFaceDetector(min_face_size, max_face_size, 3) {
  static const char* const kOwner = "CascadeClassifierFaceDetector2";
  if (cascade_path == nullptr || verifying_cascade_path == nullptr) {
    throw std::logic_error(std::string(kOwner) + ": null INI pointer");
  }
  // Both paths are checked before either file is loaded, so a missing verifier is reported without
  // parsing the face cascade.
  checkExists(kOwner, cascade_path);
  checkExists(kOwner, verifying_cascade_path);
  loadCascade(kOwner, cascade_, cascade_path);
  loadCascade(kOwner, verifier_, verifying_cascade_path);
}

bool CascadeClassifierFaceDetector2::detect(const imaget::ImageT::Ptr& image,
                                            std::vector<VudObject>& objects) {
  objects.clear();
  rects_.clear();
  if (empty()) return false;
  const cv::Mat grey = image->getGray();
  cascade_.detectMultiScale(grey, rects_, scale_factor_, min_neighbors_, 0, minSize(), maxSize());
  for (const cv::Rect& face : rects_) {
    // verify writes to hits_ and leaves rects_ alone, which this loop is walking.
    if (verify(grey, face)) objects.emplace_back(face);
  }
  std::sort(objects.begin(), objects.end(), VudBiggerFace());
  return true;
}

cv::Rect CascadeClassifierFaceDetector2::verificationWindow(const cv::Rect& face,
                                                            const cv::Size& image_size) {
  // A face (10, 20, 60, 60) in a 100 x 100 image has margins of 10: left 0, top 10, right 80,
  // bottom 90, giving (0, 10, 80, 80).
  const int a = face.width / 6;
  const int b = face.height / 6;
  const int left = std::max(0, face.x - a);
  const int top = std::max(0, face.y - b);
  const int right = std::min(image_size.width, face.x + face.width + a);
  const int bottom = std::min(image_size.height, face.y + face.height + b);
  if (right - left <= 0 || bottom - top <= 0) return {};
  return {left, top, right - left, bottom - top};
}

bool CascadeClassifierFaceDetector2::cornersMatch(const cv::Rect& face, const cv::Rect& hit) {
  // The division is in whole numbers: a width of 60 gives 7, so a corner off by (5, 4), about 6.4,
  // passes and one off by (5, 5), about 7.07, does not. Below a width of 8 the limit is 0 and
  // nothing matches.
  const double limit = face.width / 8;
  return std::hypot(hit.x - face.x, hit.y - face.y) < limit &&
         std::hypot(hit.br().x - face.br().x, hit.br().y - face.br().y) < limit;
}

bool CascadeClassifierFaceDetector2::verify(const cv::Mat& grey, const cv::Rect& face) {
  const cv::Rect window = verificationWindow(face, grey.size());
  hits_.clear();
  if (window.empty()) return false;
  const int a = face.width / 6;
  // Hits must be at least about five sixths of the face, 50 pixels for 60; the empty last size
  // sets no upper limit.
  verifier_.detectMultiScale(grey(window), hits_, scale_factor_, min_neighbors_, 0,
                             cv::Size(face.width - a, face.height - a), cv::Size());
  // The verifier sees the window alone and reports hits relative to its corner, so the face is
  // moved into the same coordinates before comparing.
  const cv::Rect local(face.x - window.x, face.y - window.y, face.width, face.height);
  return std::any_of(hits_.begin(), hits_.end(),
                     [&](const cv::Rect& hit) { return cornersMatch(local, hit); });
}

}  // namespace vud
