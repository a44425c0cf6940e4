#include "quality/quality_model_v1.h"

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "preprocessing/face_alignment.h"
#include "quality/image_measures.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace {

constexpr int kV1Classes = 5;
constexpr int kV1CropSide = 200;
// A face centre with fewer grey levels has too little dynamic range.
constexpr float kV1MinGreyLevels = 128;
constexpr double kV1SharpnessScale = 0.8;

}  // namespace

float focus_badness(double focus) {
  if (std::isnan(focus)) return std::numeric_limits<float>::quiet_NaN();
  if (focus >= 60) return 0;
  if (focus >= 40) return 0.2f;
  if (focus >= 20) return 0.4f;
  if (focus >= 10) return 0.6f;
  return 0.8f;
}

QualityModelV1::QualityModelV1(const std::string& fne_path, const std::string& ill_path,
                               const vud::cnn::LoadCNNParams& params) {
  const vud::cnn::Size expected{3, kV1CropSide, kV1CropSide};
  model_fne = vud::cnn::loadCNN(fne_path, params);
  checkInput(model_fne, expected, fne_path);
  model_ill = vud::cnn::loadCNN(ill_path, params);
  checkInput(model_ill, expected, ill_path);
}

QualityModelV1::~QualityModelV1() = default;

void QualityModelV1::load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) {
  cv::Mat rgb_img = image;
  if (image.type() == CV_8UC1) cv::cvtColor(image, rgb_img, cv::COLOR_GRAY2BGR);
  RASSERT(rgb_img.type() == CV_8UC3, 0xb84a9997);
  aligned_face = vud::preprocessing_utils::face_alignment(
      rgb_img, std::move(keypoints), kV1CropSide, vud::crop_by_fda::FACE_CROP_INSIGHTFACE,
      alignment_transform, true, true);
  const cv::Rect centre(40, 20, aligned_face.cols - 80, aligned_face.rows - 40);
  cv::resize(aligned_face(centre), cropped_image_reduced, cv::Size(kV1CropSide, kV1CropSide), 0, 0,
             cv::INTER_LINEAR);
  normalized_image = normalize_image(aligned_face);
  alignment_transform.push_back(cv::Mat(cv::Matx13d(0, 0, 1)));
}

void QualityModelV1::run_estimate(int* outputs, Contours& contours) const {
  outputs[0] = dynamic_range() < kV1MinGreyLevels ? kV1Classes : 1;
  estimate_flare(contours);
  outputs[1] = contours.empty() ? 1 : kV1Classes;
  outputs[2] = grade(estimate_lighting(), kV1Classes);
  outputs[3] = grade(estimate_noise(), kV1Classes);
  outputs[4] = grade(estimate_sharpness(), kV1Classes);
}

float QualityModelV1::model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const {
  vud::cnn::Data input = inputBlob(*model);
  const int input_size = kV1CropSide;
  RASSERT(img.rows == input_size && img.cols == input_size, 0x3f024ca6);
  return forwardImage(*model, input, img);
}

float QualityModelV1::dynamic_range() const {
  cv::Mat grey;
  cv::cvtColor(cropped_image_reduced, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_32F);
  return static_cast<float>(qualityutils::unique(grey, true).size());
}

float QualityModelV1::estimate_lighting() const {
  const float p = model_predict(model_ill, normalized_image.clone());
  if (p > 1) return 0;
  if (p < 0) return 1;
  return 1 - p;
}

float QualityModelV1::estimate_noise() const {
  const float x = 1.5f * model_predict(model_fne, normalized_image.clone());
  if (x > 1) return 1;
  if (x < 0) return 0;
  return x;
}

float QualityModelV1::estimate_sharpness() const {
  const ImFocus focus;
  const cv::Rect region(25, 35, aligned_face.cols - 50, aligned_face.rows - 35);
  cv::Mat reduced, grey;
  cv::resize(aligned_face(region), reduced, cv::Size(), kV1SharpnessScale, kV1SharpnessScale,
             cv::INTER_LINEAR);
  cv::cvtColor(reduced, grey, cv::COLOR_BGR2GRAY);
  return focus_badness(focus.getFocus(grey));
}

}  // namespace vud
