// The tests' way into the per-factor quality models' images, so that a
// measure runs on an exact picture; product code never uses it.
#pragma once

#include <opencv2/core/mat.hpp>

#include "quality/quality_model.h"
#include "quality/quality_model_v1.h"
#include "quality/quality_model_v2_v3.h"

namespace vud {

struct QualityModelTestAccess {
  static cv::Mat& croppedImageReduced(QualityModel& m) { return m.cropped_image_reduced; }
  static cv::Mat& alignmentTransform(QualityModel& m) { return m.alignment_transform; }
  static cv::Mat& alignedFace(QualityModelV1& m) { return m.aligned_face; }
  static cv::Mat& alignedFace(QualityModelV2& m) { return m.aligned_face; }
  static cv::Mat& alignedFace(QualityModelV3& m) { return m.aligned_face; }
  static cv::Mat& alignedFaceSmall(QualityModelV3& m) { return m.aligned_face_small; }
  static cv::Ptr<vud::cnn::Module>& modelFne(QualityModel& m) { return m.model_fne; }
  static vud::cnn::FloatsAllocator& allocator(QualityModel& m) { return *m.allocator; }
};

// The base alone, for the helpers and the flare measure, which need no
// network.
class BareQualityModel : public QualityModel {
 public:
  void load(const cv::Mat&, vud::fitter::VudKeyPoints) override {}
  void run_estimate(int*, Contours&) const override {}
  float model_predict(cv::Ptr<vud::cnn::Module>, const cv::Mat&) const override { return 0; }
  float dynamic_range() const override { return 0; }
  float estimate_noise() const override { return 0; }
  float estimate_sharpness() const override { return 0; }
  float estimate_lighting() const override { return 0; }
};

}  // namespace vud
