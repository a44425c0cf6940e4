/*
 * Holds the steps the versions of the quality model share. colourInput and alignFace prepare a
 * crop and normalize_image scales it. predictAtInputSize takes an input buffer from the model's
 * pool, checks the image against the network's size, and lets forwardImage copy the pixels in and
 * run the network. A measure becomes a class in get_class_quality or grade, which differ only in
 * what they make of a not-a-number.
 */
#include "quality/quality_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "preprocessing/face_alignment.h"
#include "vud/utils/rassert.h"

namespace vud {

QualityModel::QualityModel() : allocator(std::make_unique<vud::cnn::FloatsAllocator>()) {}

QualityModel::~QualityModel() = default;

cv::Mat QualityModel::normalize_image(const cv::Mat& img) const {
  cv::Mat out = img.clone();
  // Both are taken while the pixels are still 8-bit, because calc_std_for_img reads bytes.
  const float mean = qualityutils::calc_mean_for_img(out);
  const float deviation = qualityutils::calc_std_for_img(out, mean);
  out.convertTo(out, CV_MAKETYPE(CV_32F, out.channels()), 1, 0);
  cv::subtract(out, cv::Scalar(mean, 0, 0, 0), out);
  // Scaled on its own, so that a zero deviation gives 0 × ∞ only where the
  // value was centred.
  const float inverse = 1.f / deviation;
  out.convertTo(out, -1, static_cast<double>(inverse), 0);
  return out;
}

cv::Mat QualityModel::get_sobel_magnitude(cv::Mat img) const {
  cv::Mat gx, gy, magnitude;
  // The 64-bit output keeps negative slopes, which 8 bits would cut to 0.
  cv::Sobel(img, gx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT);
  cv::Sobel(img, gy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT);
  cv::magnitude(gx, gy, magnitude);
  return magnitude;
}

int QualityModel::get_class_quality(float value, int gradations) const {
  // 0.2 × 5 + 0.5 = 1.5 rounds to 2, and 0 gives 0.5 and so 1, as std::round takes halves away
  // from zero.
  float r = std::round(std::fma(value, static_cast<float>(gradations), 0.5f));
  if (std::isnan(r)) return 1;
  // Limited before the cast, since converting an infinite or huge float to int is undefined.
  r = std::min(r, static_cast<float>(gradations));
  if (r <= 0) return 1;
  return static_cast<int>(r);
}

int QualityModel::grade(float value, int gradations) const {
  return std::isnan(value) ? gradations : get_class_quality(value, gradations);
}

double QualityModel::sum_value_pixels(cv::Mat img) const {
  // Same size and type in place, so the result lands in pixels the caller shares; pass a clone to
  // keep the BGR values.
  cv::cvtColor(img, img, cv::COLOR_BGR2HSV);
  std::vector<cv::Mat> channels;
  cv::split(img, channels);
  return cv::sum(channels[2])[0];
}

void QualityModel::checkInput(const cv::Ptr<vud::cnn::Module>& model,
                              const vud::cnn::Size& expected, const std::string& file) {
  RASSERT_HINT(model->input_size() == expected, 0x2b0c6e53,
               "QualityModel: the network " + file + " must take " +
                   std::to_string(expected.channels) + " x " + std::to_string(expected.rows) +
                   " x " + std::to_string(expected.cols),
               "");
}

vud::cnn::Data QualityModel::inputBlob(const vud::cnn::Module& model) const {
  vud::cnn::Data input;
  input.resize(model.input_size(), allocator.get());
  return input;
}

float QualityModel::forwardImage(const vud::cnn::Module& model, vud::cnn::Data& input,
                                 const cv::Mat& img) const {
  RASSERT(img.type() == CV_32FC3, 0x299b0c58);
  RASSERT(img.isContinuous(), 0x7df2ffbb);
  // The count is the network's, so `img` must hold as many floats; predictAtInputSize checks rows
  // and columns first.
  std::memcpy(input.ptr(), img.ptr<float>(), input.size().total() * sizeof(float));
  vud::cnn::Data output;
  model.forward(input, output, allocator.get());
  return output.ptr()[0];
}

float QualityModel::predictAtInputSize(const vud::cnn::Module& model, const cv::Mat& img) const {
  vud::cnn::Data input = inputBlob(model);
  const vud::cnn::Size& size = model.input_size();
  if (static_cast<uint64_t>(img.rows) != size.rows ||
      static_cast<uint64_t>(img.cols) != size.cols) {
    ::vud::utils::rassert::failPlain(
        "img.rows == model->input_size().rows && img.cols == model->input_size().cols", 0x3f024ca6);
  }
  return forwardImage(model, input, img);
}

cv::Mat QualityModel::colourInput(const cv::Mat& image) {
  cv::Mat rgb_img = image;
  // Grey expands into a new matrix; a BGR image is returned sharing the caller's pixels.
  if (image.type() == CV_8UC1) cv::cvtColor(image, rgb_img, cv::COLOR_GRAY2BGR);
  RASSERT(rgb_img.type() == CV_8UC3, 0xb84a9997);
  return rgb_img;
}

cv::Mat QualityModel::alignFace(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                                int side, cv::Mat& transform) {
  return vud::preprocessing_utils::face_alignment(
      image, keypoints, side, vud::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, true);
}

void QualityModel::squareTransform() {
  // Once per alignment: a second call would add a fourth row, and estimate_flare needs a square
  // matrix to invert.
  alignment_transform.push_back(cv::Mat(cv::Matx13d(0, 0, 1)));
}

float QualityModel::greyLevels(const cv::Mat& image) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_32F);
  return static_cast<float>(qualityutils::unique(grey, true).size());
}

float QualityModel::networkNoise(const cv::Mat& normalized) const {
  // The clone is continuous, as forwardImage demands, even for a region of a larger matrix. A
  // score of 0.8 gives 1.2 and is limited to 1; a not-a-number fails both comparisons and is
  // returned as it is.
  const float x = 1.5f * model_predict(model_fne, normalized.clone());
  if (x > 1) return 1;
  if (x < 0) return 0;
  return x;
}

namespace qualityutils {

float calc_mean_for_img(cv::Mat& img) {
  const cv::Scalar means = cv::mean(img);
  float sum = static_cast<float>(means[0]);
  sum = static_cast<float>(sum + means[1]);
  sum = static_cast<float>(sum + means[2]);
  return sum / 3.f;
}

float calc_std_for_img(cv::Mat& img, float mean) {
  float total = 0;
  for (int y = 0; y < img.rows; ++y) {
    // Fetched for each row, as a region has gaps between its rows.
    const unsigned char* row = img.ptr<unsigned char>(y);
    for (int x = 0; x < img.cols * 3; x += 3) {
      double pixel = 0;
      for (int c = 0; c < 3; ++c) {
        const float d = std::fabs(row[x + c] - mean);
        pixel += static_cast<double>(d) * d;
      }
      // Twelve pixels of (10, 20, 30) with mean 20 total 12 × 200 = 2400, and √(2400 / 36) ≈ 8.16.
      total = static_cast<float>(total + pixel);
    }
  }
  // The cast comes first, so the product is a float and cannot overflow int.
  const float n = static_cast<float>(img.rows) * img.cols * 3;
  return static_cast<float>(std::sqrt(total / n));
}

std::vector<float> unique(const cv::Mat& img, bool sort) {
  RASSERT_MSG(img.channels() == 1, 0xf15ce51a, "This method works only with 1-channel Mat");
  std::vector<float> values;
  // Equal under ==: 0 and −0 hash alike, and a not-a-number is never found.
  std::unordered_set<float> seen;
  for (int y = 0; y < img.rows; ++y) {
    const float* row = img.ptr<float>(y);
    for (int x = 0; x < img.cols; ++x) {
      if (seen.insert(row[x]).second || std::isnan(row[x])) values.push_back(row[x]);
    }
  }
  if (sort) {
    // Not-a-numbers have no order; sorting them with the rest would break
    // the sort's contract.
    const auto numbers =
        std::stable_partition(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
    // Stops at the first not-a-number, so the tail stays as it is.
    std::sort(values.begin(), numbers);
  }
  return values;
}

}  // namespace qualityutils

}  // namespace vud
