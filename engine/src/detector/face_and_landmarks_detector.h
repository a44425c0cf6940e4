// Detectors that find faces and fit landmarks to each in one call: every
// face comes back as a rotated box, the engine's key-point set, three head
// angles and a score.
//
// LBFFaceDetectorWithAngles runs the random-forest detector (through its
// cache) and places every fitter by the detected eyes.
// CombinedFaceAndLandmarksDetector runs any VudFaceDetector and places one
// fitter of any kind by the detected rectangle, or several LBF fitters by
// the eyes.
//
// Both are configured at construction and keep nothing between calls; they
// take no lock, so whether concurrent calls are safe is up to the wrapped
// detector and the fitters. Failures throw vud::utils::rassert::Error and
// return no partial list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "detector/face_detector.h"
#include "detector/lbf_detector.h"
#include "fitters/fitter.h"
#include "keypoints/vud_key_points.h"

namespace vud {

class FaceAndLandmarksDetector {
 public:
  struct Object {
    int32_t id = -1;
    cv::RotatedRect rect;  // pixels of the input image, angle in degrees
    fitter::VudKeyPoints keypoints;
    // The last three pose values of the first fitter, in its order.
    std::array<float, 3> pose_angles{};
    float score = 1.0f;
    // How many frames before the current one the face's position belongs to
    // (detectors that track keep some frames back; the others leave 0).
    int32_t frames_back = 0;
  };

  virtual ~FaceAndLandmarksDetector();
  virtual std::vector<Object> detect(const imaget::ImageT::Ptr& image) = 0;
  virtual void resetHistory() = 0;
  virtual void setMinNeighbors(int min_neighbors) = 0;
  virtual void setMinFaceSize(double min_size) = 0;
  virtual void setMaxFaceSize(int max_size) = 0;
  virtual void setScaleFactor(double scale_factor) = 0;
  virtual void setDetectionThreshold(double threshold) = 0;
};

class LBFFaceDetectorWithAngles : public FaceAndLandmarksDetector {
 public:
  using DetectParams = detector::FaceDetector::DetectParams;
  using FitterPtr = cv::Ptr<fitter::IFitter>;

  // Loads the detector file into the cache on first use; needs at least one
  // fitter and no null one. Images whose width plus height exceed
  // max_processed_width + max_processed_height are searched shrunk.
  LBFFaceDetectorWithAngles(fitter::VudKeyPoints::PointsSource points_source,
                            const std::vector<FitterPtr>& _fitters, DetectParams params,
                            const std::string& lbf_detector_file, int max_processed_width,
                            int max_processed_height);
  ~LBFFaceDetectorWithAngles() override;

  std::vector<Object> detect(const imaget::ImageT::Ptr& image) override;
  void resetHistory() override {}
  void setMinNeighbors(int min_neighbors) override;
  void setMinFaceSize(double min_size) override;
  void setMaxFaceSize(int max_size) override;
  void setScaleFactor(double scale_factor) override;
  void setDetectionThreshold(double threshold) override;

  DetectParams getParams() const { return params; }

  // Merges detections of one face: eyes within 0.3 of the group's eye
  // distance join it and move its eyes to their mean. Groups of fewer than
  // min_count are dropped. Fewer than two detections come back unchanged;
  // otherwise every one must have eyes.
  static std::vector<detector::FaceDetector::Object> groupObjects(
      const std::vector<detector::FaceDetector::Object>& objects, int min_count);

 private:
  fitter::VudKeyPoints::PointsSource points_source;
  std::unique_ptr<lbf_detector_loader::Handle> handle;
  DetectParams params;
  std::vector<FitterPtr> fitters;
  int32_t max_processed_width;
  int32_t max_processed_height;
};

class CombinedFaceAndLandmarksDetector : public FaceAndLandmarksDetector {
 public:
  using FitterPtr = cv::Ptr<fitter::IFitter>;

  // One fitter of any kind, or any number of LBF fitters. Images larger
  // than max_image4detector_size are shrunk for the face detector; 0 in
  // either side turns that off.
  CombinedFaceAndLandmarksDetector(cv::Ptr<VudFaceDetector> face_detector,
                                   fitter::VudKeyPoints::PointsSource points_source,
                                   const std::vector<FitterPtr>& _fitters,
                                   cv::Size max_image4detector_size);
  ~CombinedFaceAndLandmarksDetector() override;

  std::vector<Object> detect(const imaget::ImageT::Ptr& image) override;
  void resetHistory() override;
  void setMinNeighbors(int min_neighbors) override;
  void setMinFaceSize(double min_size) override;
  void setMaxFaceSize(int max_size) override;
  void setScaleFactor(double scale_factor) override;
  void setDetectionThreshold(double threshold) override;

  const cv::Ptr<VudFaceDetector>& faceDetector() const { return face_detector; }
  fitter::VudKeyPoints::PointsSource pointsSource() const { return points_source; }
  const std::vector<FitterPtr>& fitterList() const { return fitters; }
  cv::Size maxImageForDetectorSize() const { return max_image4detector_size; }

 private:
  cv::Ptr<VudFaceDetector> face_detector;
  fitter::VudKeyPoints::PointsSource points_source;
  std::vector<FitterPtr> fitters;
  bool all_fitters_lbf = true;
  cv::Size max_image4detector_size;
};

}  // namespace vud
