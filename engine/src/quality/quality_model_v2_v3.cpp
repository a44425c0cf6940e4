/*
 * Holds two face graders that share their lighting and sharpness code but differ in crops, noise
 * measure and number of entries. In both, load aligns the face and stores the images that the
 * const estimate methods read, so it has to come before run_estimate. The shared helpers receive
 * the model as an argument because they call its pixel-sum and gradient methods. Badness values,
 * larger being worse, become classes through grade; dynamic range bypasses it.
 */
#include "quality/quality_model_v2_v3.h"

#include <algorithm>
#include <bitset>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quality/image_measures.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace {

constexpr int kAlignedSide = 200;
constexpr int kSmallSide = 112;
// Version 2's dynamic-range entry keeps version 1's two values.
constexpr int kDynamicRangeWorst = 5;
constexpr float kV2MinGreyLevels = 128;
// A value-channel difference this large between the halves is the worst.
constexpr double kLightingScale = 1000000;
// Network inputs of version 3 in [−1, 1].
constexpr double kToUnit = 1 / 127.5;

const cv::Rect kV2Left(30, 20, 70, 160);
const cv::Rect kV2Right(100, 20, 70, 160);
const cv::Rect kV3Left(30, 40, 70, 140);
const cv::Rect kV3Right(100, 40, 70, 140);

// For a 200-pixel face the crop is 120 × 160, kept at its own scale. sharpnessOf relies on that
// size: its region ends exactly at column 120 and row 160.
cv::Mat faceCentre(const cv::Mat& aligned) {
  return aligned(cv::Rect(40, 20, aligned.cols - 80, aligned.rows - 40)).clone();
}

// The two regions must have the same area, since their raw sums are compared. Example: 5000 pixels
// that are 100 brighter on one side differ by 500 000, which gives 0.5; from 1 000 000 on the
// result stays at 1.
float lightingOf(const QualityModel& model, const cv::Mat& aligned, const cv::Rect& left,
                 const cv::Rect& right) {
  cv::Mat img = aligned.clone();
  const double s_left = model.sum_value_pixels(img(left));
  const double s_right = model.sum_value_pixels(img(right));
  const double difference = std::fabs(s_left - s_right) / kLightingScale;
  return static_cast<float>(difference < 1 ? difference : 1);
}

float sharpnessOf(const QualityModel& model, const cv::Mat& cropped_image_reduced) {
  RASSERT(cropped_image_reduced.channels() == 3, 0x299b0c57);
  // A region of the copy: the filters below read the rows around it.
  const cv::Mat c = cropped_image_reduced.clone()(cv::Rect(0, 30, 120, 130));
  // A sharp picture loses much gradient to the blur, while one that is already soft loses little.
  // The mean squared loss is therefore small for a soft picture, and sharpness_curve maps small
  // values to high badness.
  const cv::Mat m1 = model.get_sobel_magnitude(c);
  cv::Mat blurred;
  cv::GaussianBlur(c, blurred, cv::Size(5, 5), 3.0, 3.0);
  const cv::Mat m2 = model.get_sobel_magnitude(blurred);
  const cv::Mat difference = m1 - m2;
  const cv::Scalar means = cv::mean(difference.mul(difference));
  return sharpness_curve(static_cast<float>((means[0] + means[1] + means[2]) / 3));
}

}  // namespace

// Falls as x grows. For x = 0, f = e^2.4 ≈ 11.02 and the result is 1 − 1/12.02 ≈ 0.917; for x =
// 400, f = 1 and the result is 0.5.
float sharpness_curve(float x) {
  const float shifted = x - 400.f;
  const double f = std::exp(-0.006 * shifted);
  return static_cast<float>(1 - 1 / (f + 1));
}

// The inputs pull in opposite directions: a larger a lowers the result, a larger b raises it.
// Example: a = 0.5 and b = 0.25 make j = k = 1, so the sum is 0.5 × 0.6 + 0.5 × 0.5 = 0.55.
float combined_noise(float a, float b) {
  const float j = std::exp(5.f - 10.f * a);
  const float k = std::exp(5.f - 20.f * b);
  const float classical = 1.f / (k + 1.f);
  return static_cast<float>(0.5 * (1 - 0.8 / (static_cast<double>(j) + 1)) + 0.5 * classical);
}

// ---- version 2

QualityModelV2::QualityModelV2(const std::string& fne_path, const std::string&, int num_gradations,
                               const vud::cnn::LoadCNNParams& params)
    : num_gradations(num_gradations) {
  model_fne = vud::cnn::loadCNN(fne_path, params);
  checkInput(model_fne, {3, kAlignedSide, kAlignedSide}, fne_path);
}

QualityModelV2::~QualityModelV2() = default;

void QualityModelV2::load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) {
  aligned_face = alignFace(colourInput(image), keypoints, kAlignedSide, alignment_transform);
  cropped_image_reduced = faceCentre(aligned_face);
  normalized_image = normalize_image(aligned_face);
  squareTransform();
}

void QualityModelV2::run_estimate(int* outputs, Contours& contours) const {
  outputs[0] = dynamic_range() < kV2MinGreyLevels ? kDynamicRangeWorst : 1;
  estimate_flare(contours);
  outputs[1] = contours.empty() ? 1 : num_gradations;
  outputs[2] = grade(estimate_lighting(), num_gradations);
  outputs[3] = grade(estimate_noise(), num_gradations);
  outputs[4] = grade(estimate_sharpness(), num_gradations);
}

float QualityModelV2::model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const {
  return predictAtInputSize(*model, img);
}

float QualityModelV2::dynamic_range() const { return greyLevels(cropped_image_reduced); }

float QualityModelV2::estimate_lighting() const {
  return lightingOf(*this, aligned_face, kV2Left, kV2Right);
}

float QualityModelV2::estimate_noise() const { return networkNoise(normalized_image); }

float QualityModelV2::estimate_sharpness() const {
  return sharpnessOf(*this, cropped_image_reduced);
}

// ---- version 3

QualityModelV3::QualityModelV3(const std::string& fne_path, const std::string& destr_path,
                               int num_gradations, const vud::cnn::LoadCNNParams& params)
    : num_gradations(num_gradations) {
  model_fne = vud::cnn::loadCNN(fne_path, params);
  checkInput(model_fne, {3, kSmallSide, kSmallSide}, fne_path);
  model_destr = vud::cnn::loadCNN(destr_path, params);
  // Channels, rows, columns: 90 rows by 68 columns is the size of the region cut in
  // estimate_watermark, so the two must change together.
  checkInput(model_destr, {3, 90, 68}, destr_path);
}

QualityModelV3::~QualityModelV3() = default;

void QualityModelV3::load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) {
  const cv::Mat rgb_img = colourInput(image);
  // The small face feeds both networks, the classical noise estimates and the dynamic range; the
  // 200-pixel face feeds lighting and, through its centre crop, sharpness.
  aligned_face_small = alignFace(rgb_img, keypoints, kSmallSide, alignment_transform);
  aligned_face = alignFace(rgb_img, keypoints, kAlignedSide, alignment_transform);
  cropped_image_reduced = faceCentre(aligned_face);
  squareTransform();
}

void QualityModelV3::run_estimate(int* outputs, Contours& contours) const {
  outputs[0] = static_cast<int>(dynamic_range());
  estimate_flare(contours);
  outputs[1] = contours.empty() ? 1 : num_gradations;
  // Taken as a pair because the grade needs both values; estimate_noise would run the same work
  // and drop b.
  const auto [a, b] = estimate_noise_impl();
  outputs[2] = grade(estimate_lighting(), num_gradations);
  outputs[3] = grade(combined_noise(a, b), num_gradations);
  outputs[4] = grade(estimate_sharpness(), num_gradations);
  outputs[5] = grade(estimate_watermark(), num_gradations);
}

float QualityModelV3::model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const {
  return predictAtInputSize(*model, img);
}

float QualityModelV3::dynamic_range() const {
  // The clone keeps the in-place blur from changing the stored face, and also stops the filter
  // from reading pixels outside the region.
  cv::Mat region = aligned_face_small(cv::Rect(20, 60, 70, 40)).clone();
  cv::GaussianBlur(region, region, cv::Size(3, 3), 0, 0);
  std::bitset<256> seen;
  for (int y = 0; y < region.rows; ++y) {
    const unsigned char* row = region.ptr<unsigned char>(y);
    // The three channels share one set, so a value seen in blue and again in red counts once and
    // the result cannot exceed 256.
    for (int x = 0; x < region.cols * region.channels(); ++x) seen.set(row[x]);
  }
  return static_cast<float>(seen.count());
}

float QualityModelV3::estimate_lighting() const {
  return lightingOf(*this, aligned_face, kV3Left, kV3Right);
}

float QualityModelV3::estimate_noise() const { return estimate_noise_impl().first; }

std::pair<float, float> QualityModelV3::estimate_noise_impl() const {
  cv::Mat rgb_small, unit;
  cv::cvtColor(aligned_face_small, rgb_small, cv::COLOR_BGR2RGB);
  // Maps 0 to −1 and 255 to 255 / 127.5 − 1 = 1.
  rgb_small.convertTo(unit, CV_32F, kToUnit, -1);
  const float a = model_predict(model_fne, unit);

  const cv::Mat patch = rgb_small(cv::Rect(20, 20, 75, 75));
  cv::Mat grey_patch;
  cv::cvtColor(patch, grey_patch, cv::COLOR_RGB2GRAY);
  // The smallest estimate dominates the combination below: 1, 1 and 0.5 give 1.5 / (1 + 1 + 2) =
  // 0.375. Three equal estimates e give e / 2, so the cap of 1 takes effect above e = 2.
  const auto e1 = static_cast<float>(fast_noise_variance_estimation(patch));
  const auto e2 = static_cast<float>(fast_noise_variance_estimation2(grey_patch));
  const auto e3 = static_cast<float>(fast_noise_variance_estimation3(patch));
  // Half the harmonic mean.
  const float b = 0.5f * 3.f / (1.f / e1 + 1.f / e2 + 1.f / e3);
  return {a, std::min(b, 1.f)};
}

float QualityModelV3::estimate_watermark() const {
  const cv::Mat region = aligned_face_small(cv::Rect(22, 11, 68, 90)).clone();
  cv::Mat gx, gy;
  // Signed 16-bit output keeps negative gradients, which an 8-bit result would cut to 0.
  // convertScaleAbs then takes the magnitude and limits it to 255.
  cv::Sobel(region, gx, CV_16S, 1, 0, 3, 1, 0);
  cv::Sobel(region, gy, CV_16S, 0, 1, 3, 1, 0);
  cv::convertScaleAbs(gx, gx, 1, 0);
  cv::convertScaleAbs(gy, gy, 1, 0);
  // Converted to float before averaging, so that halves such as 0.5 × 3 + 0.5 × 0 = 1.5 are not
  // rounded.
  gx.convertTo(gx, CV_32F);
  gy.convertTo(gy, CV_32F);
  cv::Mat g;
  cv::addWeighted(gx, 0.5, gy, 0.5, 0, g);
  g.convertTo(g, CV_32F, kToUnit, -1);
  return model_predict(model_destr, g);
}

float QualityModelV3::estimate_sharpness() const {
  return sharpnessOf(*this, cropped_image_reduced);
}

}  // namespace vud
