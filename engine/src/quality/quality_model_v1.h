// The first per-factor quality model: lighting and noise from two networks
// ("qm_ill", "qm_fne"), dynamic range, flare and focus-based sharpness from
// image measures; five classes.
#pragma once

#include <string>

#include "quality/quality_model.h"

namespace vud {

class QualityModelV1 : public QualityModel {
 public:
  // Both networks must take 3 × 200 × 200.
  QualityModelV1(const std::string& fne_path, const std::string& ill_path,
                 const vud::cnn::LoadCNNParams& params);

  void load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) override;
  // Entries 0 … 4; entry 5 is not written.
  void run_estimate(int* outputs, Contours& contours) const override;
  ~QualityModelV1() override;
  float model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const override;
  float dynamic_range() const override;
  float estimate_noise() const override;
  float estimate_sharpness() const override;
  float estimate_lighting() const override;

 private:
  cv::Mat normalized_image;  // 200 × 200 CV_32FC3, the networks' input
  cv::Mat aligned_face;      // 200 × 200 CV_8UC3

  friend struct QualityModelTestAccess;
};

// The sharpness badness of a focus value (0 … 100, larger is sharper):
// 0, 0.2, 0.4, 0.6 or 0.8; not a number stays so.
float focus_badness(double focus);

}  // namespace vud
