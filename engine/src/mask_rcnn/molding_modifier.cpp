/*
 * Brings the picture to the network's input size and standardises it. The call operator reads
 * "image@in", lets the resize mode decide scale and placement, and then subtracts the mean and
 * divides by the deviation. Square and Fit go through resizedTo and then padded, which also
 * reports the window; Stretch fills the whole input and leaves the scale at 1. The three tree
 * entries are written together at the end, replacing "image@in", so a throw before that changes
 * none of them.
 */
#include "mask_rcnn/molding_modifier.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vud::processing {

namespace {

int rounded(float value) { return static_cast<int>(std::round(value)); }

// Resizes unless the image already has the size.
cv::Mat resizedTo(const cv::Mat& image, const cv::Size& size) {
  // The returned header shares the caller's pixels, so the result must not be written to in place.
  if (image.size() == size) return image;
  cv::Mat resized;
  cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
  return resized;
}

// Centres `image` in `size`, the odd pixel at the bottom or right; the
// window is where the image lies.
cv::Mat padded(const cv::Mat& image, const cv::Size& size, const cv::Scalar& colour,
               cv::Rect_<float>& window) {
  // For 361 rows in 640 the division gives 279 / 2 = 139 above, and the remainder of 140 goes
  // below.
  const int top = (size.height - image.rows) / 2, bottom = size.height - image.rows - top;
  const int left = (size.width - image.cols) / 2, right = size.width - image.cols - left;
  cv::Mat result;
  cv::copyMakeBorder(image, result, top, bottom, left, right, cv::BORDER_CONSTANT, colour);
  window = cv::Rect_<float>(static_cast<float>(left), static_cast<float>(top),
                            static_cast<float>(image.cols), static_cast<float>(image.rows));
  return result;
}

}  // namespace

MoldingModifier::MoldingModifier(const cv::Size& target_size, ResizeMode mode, float mean,
                                 float std)
    : target_size(target_size), _resizeMode(mode), mean(mean), std(std) {}

void MoldingModifier::operator()(StageTree& tree) {
  const cv::Mat input = tree.get<cv::Mat>("image@in");
  const int rows = input.rows, cols = input.cols;
  const int W = target_size.width, H = target_size.height;
  const cv::Scalar colour(mean, mean, mean, 0);
  float scale = 1.0f;
  cv::Rect_<float> window(0, 0, 0, 0);
  cv::Mat molded;

  switch (_resizeMode) {
    case Stretch:
      cv::resize(input, molded, target_size, 0, 0, cv::INTER_LINEAR);
      window = cv::Rect_<float>(0, 0, static_cast<float>(W), static_cast<float>(H));
      break;
    case Square: {
      // A large picture is not shrunk to the shorter side, only to fit.
      const int longer = std::max(W, H), shorter = std::min(W, H);
      const int picture_longer = std::max(rows, cols);
      // 400 x 300 into 1024 x 800 first asks for 800 / 300 = 2.67; the longer side would become
      // 1067, over 1024, so the scale drops to 1024 / 400 = 2.56.
      scale = static_cast<float>(shorter) / static_cast<float>(std::min(rows, cols));
      if (scale <= 1.0f) scale = 1.0f;
      if (rounded(static_cast<float>(picture_longer) * scale) > longer)
        scale = static_cast<float>(longer) / static_cast<float>(picture_longer);
      const cv::Mat resized = resizedTo(input, {rounded(static_cast<float>(cols) * scale),
                                                rounded(static_cast<float>(rows) * scale)});
      molded = padded(resized, {longer, longer}, colour, window);
      break;
    }
    case Fit: {
      // The smaller ratio makes both sides fit: 1280 x 720 into 640 x 640 takes min(0.5, 0.89) and
      // becomes 640 x 360.
      scale = std::min(static_cast<float>(W) / static_cast<float>(cols),
                       static_cast<float>(H) / static_cast<float>(rows));
      const cv::Mat resized = resizedTo(input, {rounded(static_cast<float>(cols) * scale),
                                                rounded(static_cast<float>(rows) * scale)});
      molded = padded(resized, target_size, colour, window);
      break;
    }
    default:
      throw std::runtime_error("Unknown resize _resizeMode");
  }

  // (x − mean) / std, so that padding of the mean becomes exactly 0.
  cv::Mat result;
  // The float output type keeps negative results when the input holds bytes, which would otherwise
  // saturate at 0. The output is a separate matrix, so the input's pixels stay unchanged.
  cv::subtract(molded, cv::Scalar::all(mean), result, cv::noArray(), CV_32F);
  result /= std;
  tree.put("image@in", result);
  tree.put("window", window);
  tree.put("scale", scale);
}

}  // namespace vud::processing
