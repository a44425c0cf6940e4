/*
 * Grades an aligned face on five factors, with class 1 as best and 5 as worst. load has to run
 * first: it stores the aligned colour face, its stretched centre and a normalized copy, and the
 * const estimate methods read those stored images. run_estimate gives dynamic range and flare one
 * of the two extreme classes, while lighting, noise and sharpness are badness values, larger being
 * worse, that grade turns into classes.
 */
#include "quality/quality_model_v1.h"

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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
  // Without this test a NaN would fail the comparisons below and come out as 0.8, an ordinary
  // value.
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
  aligned_face = alignFace(colourInput(image), keypoints, kV1CropSide, alignment_transform);
  // For the 200-pixel face this is 120 × 160, columns 40 to 159 and rows 20 to 179, so the resize
  // stretches it unevenly.
  const cv::Rect centre(40, 20, aligned_face.cols - 80, aligned_face.rows - 40);
  cv::resize(aligned_face(centre), cropped_image_reduced, cv::Size(kV1CropSide, kV1CropSide), 0, 0,
             cv::INTER_LINEAR);
  normalized_image = normalize_image(aligned_face);
  squareTransform();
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

float QualityModelV1::dynamic_range() const { return greyLevels(cropped_image_reduced); }

float QualityModelV1::estimate_lighting() const {
  const float p = model_predict(model_ill, normalized_image.clone());
  // The network scores good light high, so the value is inverted: 0.7 becomes 0.3, class 2. A NaN
  // fails both tests and passes through, and grade gives it the worst class.
  if (p > 1) return 0;
  if (p < 0) return 1;
  return 1 - p;
}

float QualityModelV1::estimate_noise() const { return networkNoise(normalized_image); }

float QualityModelV1::estimate_sharpness() const {
  const ImFocus focus;
  // 150 × 165 pixels reaching the lower edge of the face, 120 × 132 after the 0.8 scaling.
  const cv::Rect region(25, 35, aligned_face.cols - 50, aligned_face.rows - 35);
  cv::Mat reduced, grey;
  cv::resize(aligned_face(region), reduced, cv::Size(), kV1SharpnessScale, kV1SharpnessScale,
             cv::INTER_LINEAR);
  cv::cvtColor(reduced, grey, cv::COLOR_BGR2GRAY);
  return focus_badness(focus.getFocus(grey));
}

}  // namespace vud
