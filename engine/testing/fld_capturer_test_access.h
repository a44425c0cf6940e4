// The tests' view into the FLD capturer: its detector, iris fitter and LBF
// detector cache entry, and its capture of an image handle. Product code
// never uses it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "capturer/fld_capturer.h"
#include "detector/face_and_landmarks_detector.h"

namespace deze::facerec {

struct FLDCapturerTestAccess {
  static vud::FaceAndLandmarksDetector& detector(CapturerImpl& capturer) {
    return *dynamic_cast<FLDCapturer&>(capturer)._fld;
  }
  static const std::shared_ptr<vud::fitter::IrisFitter>& irisFitter(CapturerImpl& capturer) {
    return dynamic_cast<FLDCapturer&>(capturer)._iris_fitter;
  }
  static const std::shared_ptr<vud::lbf_detector_loader::Handle>& lbfDetectorLoader(
      CapturerImpl& capturer) {
    return dynamic_cast<FLDCapturer&>(capturer)._lbf_detector_loader;
  }
  static void replaceDetector(CapturerImpl& capturer,
                              std::shared_ptr<vud::FaceAndLandmarksDetector> detector) {
    dynamic_cast<FLDCapturer&>(capturer)._fld = std::move(detector);
  }
  // Puts `face_detector` in place of the capturer's face detector, keeping
  // the fitters and the processed size the builder attached; for a detector
  // built with test seams.
  static void replaceFaceDetector(CapturerImpl& capturer,
                                  std::shared_ptr<vud::VudFaceDetector> face_detector) {
    auto& combined = dynamic_cast<vud::CombinedFaceAndLandmarksDetector&>(detector(capturer));
    replaceDetector(capturer, std::make_shared<vud::CombinedFaceAndLandmarksDetector>(
                                  cv::Ptr<vud::VudFaceDetector>(std::move(face_detector)),
                                  combined.pointsSource(), combined.fitterList(),
                                  combined.maxImageForDetectorSize()));
  }
  // The implementation's capture, which no entry point can hand a null
  // image.
  static std::vector<RawSample> capture(CapturerImpl& capturer, const Capturer::ImagePtr& image) {
    return dynamic_cast<FLDCapturer&>(capturer).capture(image);
  }
};

}  // namespace deze::facerec
