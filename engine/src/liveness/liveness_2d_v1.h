// "the_one": the colour-image liveness estimator of a region detector. The
// face is turned upright and scaled into the detector's input; a region the
// detector is sure enough of that covers enough of the face's box makes the
// sample FAKE (score 0), else it is REAL (score 1).
//
//   <liveness_2d_impl_name>the_one</liveness_2d_impl_name>
//   <liveness_2d_data>share/liveness_2d/detector.bin</liveness_2d_data>  (under the root)
//   <liveness_2d_impl>detector_key</liveness_2d_impl>       (the key block's name)
//   <liveness_2d_iou_threshold>0.3</liveness_2d_iou_threshold>
//   <liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>
//
// Keeps nothing between calls; the detector runs one call at a time, so one
// object serves several threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detector/mrcnn_detector.h"
#include "liveness/liveness_2d.h"

namespace deze::facerec {

class RawSample;

// What the check needs of a region detector.
class LivenessRegionDetector {
 public:
  virtual ~LivenessRegionDetector() = default;
  // Regions in pixels of `image`.
  virtual std::vector<vud::detector::MRCNNDetector::Out> detect(
      imaget::ImageT::Ptr image) const = 0;
  virtual int inputHeight() const = 0;
  virtual int inputWidth() const = 0;
};

// The two-stage region detector in that form.
class MRCNNRegionDetector : public LivenessRegionDetector {
 public:
  explicit MRCNNRegionDetector(std::shared_ptr<const vud::detector::MRCNNDetector> detector)
      : _detector(std::move(detector)) {}
  std::vector<vud::detector::MRCNNDetector::Out> detect(imaget::ImageT::Ptr image) const override {
    return _detector->detect(std::move(image));
  }
  int inputHeight() const override { return _detector->inputHeight(); }
  int inputWidth() const override { return _detector->inputWidth(); }

 private:
  std::shared_ptr<const vud::detector::MRCNNDetector> _detector;
};

// (live, score): (false, 0) as soon as a region of class 1 with a score of
// at least `score_threshold` covers at least `iou_threshold` of the face's
// box on the detector's canvas, else (true, 1). Any other class fails with
// 0x4a77556c; so do samples without key points (the sample's error).
std::pair<bool, float> checkLiveness2D_prototype(const RawSample& sample,
                                                 const LivenessRegionDetector& detector,
                                                 float iou_threshold, float score_threshold);

class Liveness2DEstimatorV1 : public Liveness2DEstimator {
 public:
  // `sdk_root` ends with a slash; "liveness_2d_data" is named under it.
  // Throws the configuration checks' errors and the detector's.
  Liveness2DEstimatorV1(const OverriddenConfig& config, const std::string& sdk_root);

  std::pair<Liveness, float> estimate(const RawSampleImpl& sample) const override;

 private:
  float _iou_threshold = 0;
  float _score_threshold = 0;
  std::shared_ptr<vud::detector::MRCNNDetector> _detector;
};

}  // namespace deze::facerec
