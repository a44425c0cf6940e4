// A face detector for video: every detect call is one step of a
// detection-based tracker on the next frame, and the faces returned are the
// tracker's shown objects with their stable identifiers. The face capturer
// owns it and calls it from one thread; the tracker's worker thread runs
// from construction to destruction.
#pragma once

#include <memory>
#include <vector>

#include "detector/detection_based_tracker.h"
#include "detector/face_detector.h"

namespace vud {

class CvContribFaceDetector : public VudFaceDetector {
 public:
  static constexpr uint32_t kThresholdRefused = 0x22bf1d7f;

  // The order of the returned faces.
  enum Flags : int {
    BIGGER_FIRST = 0,   // widest first
    OLDER_FIRST = 1,    // smallest identifier first
    YOUNGER_FIRST = 2,  // largest identifier first
  };

  // Throws std::logic_error for a null path or an unknown flag, and the
  // tracker's cv::Exception for a bad size or a cascade that does not load.
  // `seams` reach the tracker's worker (tests).
  CvContribFaceDetector(const char* cascade_path, int min_face_size, int max_face_size,
                        int detection_period_ms, Flags flags,
                        cv2::DetectionBasedTracker::Seams seams = {});
  // Stops the tracker's worker.
  ~CvContribFaceDetector() override;

  // False, with no faces, for a null image. Faces touching the image border
  // are left out.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  using VudFaceDetector::detect;
  bool empty() override { return empty_; }
  // The setters change one tracker parameter; a value the tracker refuses
  // changes nothing.
  void setMinNeighbors(int min_neighbors) override;
  void setMinFaceSize(double min_size) override;
  void setMaxFaceSize(int max_size) override;
  void setScaleFactor(double scale_factor) override;
  // Always throws rassert::Error kThresholdRefused.
  void setDetectionThreshold(double threshold) override;

  const cv2::DetectionBasedTracker& tracker() const { return *tracker_; }

 private:
  template <typename Change>
  void changeParameters(Change change);

  std::shared_ptr<cv2::DetectionBasedTracker> tracker_;
  bool empty_ = true;
  Flags flags_;
};

}  // namespace vud
