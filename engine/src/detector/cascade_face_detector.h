// Face detectors over OpenCV cascade files: one cascade, the same with a
// frame-to-frame memory for video, and one whose hits a second cascade must
// confirm. The capturers build them from the cascade paths of their
// configuration and call them from one thread at a time.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>
#include <opencv2/objdetect.hpp>

#include "detector/face_detector.h"

namespace vud {

// Orders faces by rectangle area, largest first.
struct VudBiggerFace {
  bool operator()(const VudFaceDetector::VudObject& a, const VudFaceDetector::VudObject& b) const {
    return a.rect.area() > b.rect.area();
  }
};

// The settings every cascade detector shares; thresholds are refused.
class CvBasedCascadeClassifierFaceDetector : public VudFaceDetector {
 public:
  static constexpr uint32_t kThresholdRefused = 0x68514ee2;

  CvBasedCascadeClassifierFaceDetector(int min_face_size, int max_face_size, int min_neighbors);

  void setMinNeighbors(int min_neighbors) override { min_neighbors_ = min_neighbors; }
  // Truncated towards zero.
  void setMinFaceSize(double min_size) override { min_face_size_ = static_cast<int32_t>(min_size); }
  void setMaxFaceSize(int max_size) override { max_face_size_ = max_size; }
  void setScaleFactor(double scale_factor) override {
    scale_factor_ = static_cast<float>(scale_factor);
  }
  // Always throws rassert::Error kThresholdRefused.
  void setDetectionThreshold(double threshold) override;

  int32_t minFaceSize() const { return min_face_size_; }
  int32_t maxFaceSize() const { return max_face_size_; }
  int32_t minNeighbors() const { return min_neighbors_; }
  float scaleFactor() const { return scale_factor_; }

 protected:
  // One object per rectangle, sorted largest first.
  static void toObjects(const std::vector<cv::Rect>& rects, std::vector<VudObject>& objects);
  cv::Size minSize() const { return {min_face_size_, min_face_size_}; }
  cv::Size maxSize() const { return {max_face_size_, max_face_size_}; }

  int32_t min_face_size_;
  int32_t max_face_size_;
  int32_t min_neighbors_;
  float scale_factor_ = 1.1f;
};

class CascadeClassifierFaceDetector : public CvBasedCascadeClassifierFaceDetector {
 public:
  // Throws std::logic_error for a null or missing path and a file that
  // holds no cascade.
  CascadeClassifierFaceDetector(const char* cascade_path, int min_face_size, int max_face_size);

  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  using VudFaceDetector::detect;
  bool empty() override { return cascade_.empty(); }
  // Loads another cascade file in place of the current one.
  bool load(const std::string& path) { return cascade_.load(path); }

 protected:
  cv::CascadeClassifier cascade_;
  std::vector<cv::Rect> rects_;
};

// For video: the frame-to-frame form keeps the faces of its last successful
// search and reports them through up to kMaxMisses frames without a hit.
class VideoCascadeDetector : public CascadeClassifierFaceDetector {
 public:
  static constexpr int32_t kMaxMisses = 21;

  VideoCascadeDetector(const char* cascade_path, int min_face_size, int max_face_size);

  using CascadeClassifierFaceDetector::detect;
  // `image` is 8-bit BGR or grey; any other type gives false. Rectangles are
  // in whole-image pixels.
  virtual bool detect(const cv::Mat& image, std::vector<VudObject>& objects);
  void resetHistory() override { rects_.clear(); }

 private:
  int32_t misses_ = 0;
};

// Keeps a face only when the verifying cascade finds a face-sized hit with
// both corners near the face's own.
class CascadeClassifierFaceDetector2 : public CvBasedCascadeClassifierFaceDetector {
 public:
  // Throws std::logic_error as the single cascade detector does, the face
  // cascade's path checked before the verifier's.
  CascadeClassifierFaceDetector2(const char* cascade_path, const char* verifying_cascade_path,
                                 int min_face_size, int max_face_size);

  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  using VudFaceDetector::detect;
  bool empty() override { return cascade_.empty() || verifier_.empty(); }

  // The part of an image of `image_size` the verifier searches around
  // `face`: grown by a sixth of each side, clipped; (0, 0, 0, 0) when
  // nothing is left.
  static cv::Rect verificationWindow(const cv::Rect& face, const cv::Size& image_size);
  // Whether both corners of `hit` lie closer than face.width / 8 to those
  // of `face` (both in the same coordinates).
  static bool cornersMatch(const cv::Rect& face, const cv::Rect& hit);

 private:
  bool verify(const cv::Mat& grey, const cv::Rect& face);

  cv::CascadeClassifier cascade_;
  cv::CascadeClassifier verifier_;
  std::vector<cv::Rect> rects_;
  std::vector<cv::Rect> hits_;
};

}  // namespace vud
