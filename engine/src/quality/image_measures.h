// Measures of one grey face image: brightness and contrast, left-right
// lighting symmetry, flare, noise, sharpness and focus. Pure functions of
// their arguments (no state; any thread); inputs are not changed. A measure
// that cannot be taken on an image too small for it is not a number.
#pragma once

#include <opencv2/core/mat.hpp>

namespace vud {

// Maximum minus minimum of a one-channel matrix.
double dynamic_range(const cv::Mat& image);

// Adds the mean grey value to `mean` and sets `deviation` to the square
// root of (deviation + the variance) over the 256-bin histogram of an 8-bit
// image; callers pass both 0. Both are not a number for an empty image.
// `unused` is kept for the callers' argument list.
void histogram_calculation(const cv::Mat& grey, double& mean, double& deviation, bool unused);

// 2 × deviation / the largest grey value; 8-bit.
double contrast_assessment(const cv::Mat& grey);

// 2 μa μb / (μa² + μb²), 0 when both means are 0; writes the two blocks'
// standard deviations.
double luminance_quality_index(const cv::Mat& a, const cv::Mat& b, double& sigma_a,
                               double& sigma_b);

// How alike the left half and the mirrored right half are, block by block,
// weighted by the blocks' variances; at most 1 for 8-bit input, 0 for an
// image under 12 columns or without texture.
double lighting_assessment(const cv::Mat& grey);

// The upper band against the mirrored central band, at most 1; both bands
// are taken from the width, so the image should be about square (OpenCV
// throws when a band leaves it).
double flare_assessment(const cv::Mat& grey);

// The standard deviation of the noise from the image's second differences;
// any depth. Under 3 × 3 pixels it is not a number.
double fast_noise_variance_estimation(const cv::Mat& grey);
// The same without the pixels on strong edges (normalised Sobel strength
// above 0.35).
double fast_noise_variance_estimation2(const cv::Mat& grey);
// The same without Canny's edge pixels; 8-bit.
double fast_noise_variance_estimation3(const cv::Mat& grey);

// The mean absolute difference from the 3 × 3 box mean.
double sharpness_assessment(const cv::Mat& grey);

class ImFocus {
 public:
  ImFocus();
  ~ImFocus();

  // Stretches src (8-bit, 1, 3 or 4 channels) so that its grey values span
  // 0 … 255 after clipping clipHistPercent % of the histogram, half at each
  // end; a fourth channel is copied unchanged. An image whose clipped range
  // is empty is copied as it is. Fails with OpenCV's assertion (-215).
  void BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst, float clipHistPercent) const;

  // 0 (blurred) … 100 (sharp) from the filter energy of the normalised
  // centre ninth against its 16 × 16 box blur; not a number for a centre
  // without any energy. 8-bit grey.
  double getFocus(const cv::Mat& grey) const;

 private:
  cv::Mat kernel;  // 8 × 8 CV_32FC1, sums to 0
};

}  // namespace vud
