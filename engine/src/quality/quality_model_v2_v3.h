// The second and third per-factor quality models: lighting from the
// left-right balance of brightness and sharpness from what a blur takes from
// the gradients, with a configurable number of classes. Version 2 keeps the
// network noise of version 1; version 3 mixes a network score with three
// classical noise estimates, adds a watermark network ("qm_destr") and
// reports dynamic range as a raw count.
#pragma once

#include <string>
#include <utility>

#include "quality/quality_model.h"

namespace vud {

class QualityModelV2 : public QualityModel {
 public:
  // "qm_fne" must take 3 × 200 × 200; the "qm_ill" path is not read.
  QualityModelV2(const std::string& fne_path, const std::string& ill_path, int num_gradations,
                 const vud::cnn::LoadCNNParams& params);

  void load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) override;
  // Entries 0 … 4; entry 0 is 5 or 1 whatever the gradations.
  void run_estimate(int* outputs, Contours& contours) const override;
  ~QualityModelV2() override;
  float model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const override;
  float dynamic_range() const override;
  float estimate_noise() const override;
  float estimate_sharpness() const override;
  float estimate_lighting() const override;

 private:
  cv::Mat normalized_image;  // 200 × 200 CV_32FC3
  cv::Mat aligned_face;      // 200 × 200 CV_8UC3
  int num_gradations;

  friend struct QualityModelTestAccess;
};

class QualityModelV3 : public QualityModel {
 public:
  // "qm_fne" must take 3 × 112 × 112 and "qm_destr" 3 × 90 × 68.
  QualityModelV3(const std::string& fne_path, const std::string& destr_path, int num_gradations,
                 const vud::cnn::LoadCNNParams& params);

  void load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) override;
  // Entries 0 … 5; entry 0 is the count of distinct values.
  void run_estimate(int* outputs, Contours& contours) const override;
  ~QualityModelV3() override;
  float model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const override;
  float dynamic_range() const override;
  // The network score alone; run_estimate grades combined_noise instead.
  float estimate_noise() const override;
  float estimate_sharpness() const override;
  float estimate_lighting() const override;

  // (network score a, classical estimate b).
  std::pair<float, float> estimate_noise_impl() const;
  float estimate_watermark() const;

 private:
  cv::Ptr<vud::cnn::Module> model_destr;
  cv::Mat aligned_face_small;  // 112 × 112 CV_8UC3
  cv::Mat aligned_face;        // 200 × 200 CV_8UC3
  int num_gradations;

  friend struct QualityModelTestAccess;
};

// The sharpness badness of a gradient loss x: 1 / (1 + e^(0.006 (x − 400))).
float sharpness_curve(float x);
// Version 3's noise value of a network score a and a classical estimate b:
// 0.5 (1 − 0.8 σ(10a − 5)) + 0.5 σ(20b − 5).
float combined_noise(float a, float b);

}  // namespace vud
