/*
 * Computes scalar measures of a grey image by handing whole matrices to OpenCV and reducing the
 * result to one double. The three noise estimates share one second-difference response and one
 * normalisation, and differ only in the pixels they zero in between. The lighting and flare
 * measures both pair blocks of one region with mirrored blocks of another, compare their means and
 * average the similarities by variance. ImFocus stretches the contrast of the image's centre,
 * blurs a copy and compares the filter energy of the two. Nothing is kept between calls except
 * ImFocus's constant kernel.
 */
#include "quality/image_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vud {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sqrt(3.14159265 / 2): π to eight decimals, as the measure was calibrated.
constexpr double kNoiseConstant = 1.2533141365994402;

// Edge pixels above this normalised strength are left out of the second
// noise estimate.
constexpr double kEdgeStrength = 0.35;

// Canny's thresholds and aperture for the third noise estimate.
constexpr double kCannyLow = 70;
constexpr double kCannyHigh = 210;

// Flare blocks with a variance sum below this weigh against the result.
constexpr double kFlareVarianceOffset = 50;

// Blocks are a twelfth of the width.
constexpr int kBlocksPerWidth = 12;

// getFocus: the clip percentage of the normalisation and the blur's side.
constexpr float kFocusClipPercent = 1.f;
constexpr int kFocusBlur = 16;

// The second-difference kernel of the noise estimates, correlated with the
// image as doubles.
cv::Mat noiseResponse(const cv::Mat& grey) {
  // Rows and columns each sum to 0, so flat areas and patterns that vary along one axis only give
  // no response. The border is OpenCV's default reflection, so the response is as large as the
  // image.
  static const cv::Matx33d kKernel(1, -2, 1, -2, 4, -2, 1, -2, 1);
  cv::Mat image, response;
  grey.convertTo(image, CV_64F);
  cv::filter2D(image, response, CV_64F, kKernel);
  return response;
}

// c × Σ|F| / (6 (W − 2)(H − 2)), for an image of at least 3 × 3.
double noiseOf(const cv::Mat& response, int width, int height) {
  // The sum covers every pixel, border included, while the divisor counts interior pixels only: 6
  // × 4 × 4 = 96 for a 6 × 6 image.
  return kNoiseConstant * cv::norm(response, cv::NORM_L1) / (6 * (width - 2) * (height - 2));
}

// 256 float bins of width 1 over [0, 256).
cv::Mat histogramOf(const cv::Mat& grey) {
  cv::Mat hist;
  const int channels[] = {0};
  const int sizes[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  // The upper range limit is exclusive, so it has to be 256 for grey value 255 to be counted.
  cv::calcHist(&grey, 1, channels, cv::Mat(), hist, 1, sizes, ranges);
  return hist;
}

// Σ l w / Σ w over the block pairs, 0 when the weights cancel.
struct WeightedIndex {
  double sum = 0;
  double weights = 0;
  void add(double index, double weight) {
    sum += index * weight;
    weights += weight;
  }
  // Weights may be negative, so a sum of 0 does not mean that no block was added; the test keeps
  // the division defined in both cases.
  double value() const { return weights == 0 ? 0 : sum / weights; }
};

}  // namespace

double dynamic_range(const cv::Mat& image) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(image, &lo, &hi);
  return hi - lo;
}

void histogram_calculation(const cv::Mat& grey, double& mean, double& deviation, bool) {
  const cv::Mat hist = histogramOf(grey);
  const int n = static_cast<int>(cv::sum(hist)[0]);
  if (n == 0) {
    mean = kNaN;
    deviation = kNaN;
    return;
  }
  // Accumulates onto the caller's value, so a mean that does not start at 0 also shifts the
  // deviation below. The second loop needs the finished mean, hence two passes.
  for (int i = 0; i < 256; ++i) mean += i * static_cast<double>(hist.at<float>(i)) / n;
  for (int i = 0; i < 256; ++i) {
    deviation += (i - mean) * (i - mean) * static_cast<double>(hist.at<float>(i)) / n;
  }
  deviation = std::sqrt(deviation);
}

double contrast_assessment(const cv::Mat& grey) {
  double mean = 0, deviation = 0;
  histogram_calculation(grey, mean, deviation, false);
  double hi = 0;
  cv::minMaxLoc(grey, nullptr, &hi);
  return 2 * deviation / hi;
}

double luminance_quality_index(const cv::Mat& a, const cv::Mat& b, double& sigma_a,
                               double& sigma_b) {
  cv::Scalar mean_a, dev_a, mean_b, dev_b;
  cv::meanStdDev(a, mean_a, dev_a);
  cv::meanStdDev(b, mean_b, dev_b);
  sigma_a = dev_a[0];
  sigma_b = dev_b[0];
  const double denominator = mean_a[0] * mean_a[0] + mean_b[0] * mean_b[0];
  // At most 1 for non-negative means, and 1 only when they are equal: means 50 and 100 give 2 ×
  // 5000 / 12500 = 0.8.
  return denominator == 0 ? 0 : 2 * mean_a[0] * mean_b[0] / denominator;
}

double lighting_assessment(const cv::Mat& grey) {
  const int half = grey.cols / 2;
  // A 120-column image gives 10-pixel blocks, 6 across each half and 12 down a height of 120.
  // Remainders that do not fill a block are ignored.
  const int t = grey.cols / kBlocksPerWidth;
  if (t == 0) return 0;
  const cv::Mat left = grey(cv::Rect(0, 0, half, grey.rows));
  const cv::Mat right = grey(cv::Rect(half, 0, half, grey.rows));
  const int nx = half / t;
  const int ny = grey.rows / t;
  WeightedIndex index;
  double sigma_l = 0, sigma_r = 0;
  for (int bx = 0; bx < nx; ++bx) {
    const int x = bx * t;
    for (int by = 0; by < ny; ++by) {
      const int y = by * t;
      // The left block is counted from the centre line outwards, the right one from its own left
      // edge. With width 120 and bx = 0, image columns 50 … 59 meet 60 … 69. The pixels inside a
      // block need no flipping, since mean and deviation do not depend on their order.
      const double l = luminance_quality_index(left(cv::Rect(half - x - t, y, t, t)),
                                               right(cv::Rect(x, y, t, t)), sigma_l, sigma_r);
      index.add(l, sigma_l * sigma_l + sigma_r * sigma_r);
    }
  }
  return index.value();
}

double flare_assessment(const cv::Mat& grey) {
  const int w = grey.cols;
  // For 120 × 120 both bands span columns 30 … 89; the upper one has rows 0 … 39 and the central
  // one rows 30 … 69, so they overlap by ten rows.
  const int band_x = w / 2 - w / 4;
  const cv::Mat upper = grey(cv::Rect(band_x, 0, w / 2, w / 3));
  const cv::Mat centre = grey(cv::Rect(band_x, grey.rows / 2 - w / 4, w / 2, w / 3));
  const int t = w / kBlocksPerWidth;
  if (t == 0) return 0;
  const int nx = (w / 2) / t;
  const int ny = (w / 3) / t;
  WeightedIndex index;
  double sigma_c = 0, sigma_u = 0;
  for (int bx = 0; bx < nx; ++bx) {
    const int x = bx * t;
    for (int by = 0; by < ny; ++by) {
      const int y = by * t;
      const double l = luminance_quality_index(centre(cv::Rect(w / 2 - x - t, y, t, t)),
                                               upper(cv::Rect(x, y, t, t)), sigma_c, sigma_u);
      // Two flat blocks weigh 0 + 0 − 50. If all pairs are like that, the negative signs cancel in
      // the quotient and the similarity survives.
      index.add(l, sigma_c * sigma_c + sigma_u * sigma_u - kFlareVarianceOffset);
    }
  }
  // With weights of mixed sign the quotient is no true average and can exceed 1, so it is capped.
  // It has no lower limit: similarities 0.4 and 1 with weights 100 and −50 give −10 / 50 = −0.2.
  return std::min(index.value(), 1.0);
}

double fast_noise_variance_estimation(const cv::Mat& grey) {
  // A side of 2 would make the divisor in noiseOf 0. Empty images leave here too, before any
  // filter sees them.
  if (grey.cols < 3 || grey.rows < 3) return kNaN;
  return noiseOf(noiseResponse(grey), grey.cols, grey.rows);
}

double fast_noise_variance_estimation2(const cv::Mat& grey) {
  if (grey.cols < 3 || grey.rows < 3) return kNaN;
  cv::Mat response = noiseResponse(grey);
  cv::Mat image, gx, gy;
  grey.convertTo(image, CV_64F);
  cv::Sobel(image, gx, CV_64F, 1, 0, 3);
  cv::Sobel(image, gy, CV_64F, 0, 1, 3);
  const cv::Mat strength = cv::abs(gx) + cv::abs(gy);
  double strongest = 0;
  cv::minMaxLoc(strength, nullptr, &strongest);
  // A flat image has no gradient at all; skipping the loop avoids 0 / 0 and keeps every pixel.
  if (strongest > 0) {
    // Divided pixel by pixel, so that a strength of exactly 0.35 of the
    // largest compares as such.
    for (int y = 0; y < strength.rows; ++y) {
      const double* s = strength.ptr<double>(y);
      double* f = response.ptr<double>(y);
      for (int x = 0; x < strength.cols; ++x) {
        // A zeroed pixel leaves the sum but not the divisor, so this estimate is never above the
        // plain one.
        if (s[x] / strongest > kEdgeStrength) f[x] = 0;
      }
    }
  }
  return noiseOf(response, grey.cols, grey.rows);
}

double fast_noise_variance_estimation3(const cv::Mat& grey) {
  if (grey.cols < 3 || grey.rows < 3) return kNaN;
  cv::Mat response = noiseResponse(grey);
  cv::Mat edges;
  cv::Canny(grey, edges, kCannyLow, kCannyHigh, 3, false);
  // Canny writes 255 on edges and 0 elsewhere, so the comparison is the mask of the pixels to
  // drop.
  response.setTo(0, edges == 255);
  return noiseOf(response, grey.cols, grey.rows);
}

double sharpness_assessment(const cv::Mat& grey) {
  cv::Mat mean, difference;
  // The mean has the input's depth: for 8-bit images it is rounded before the difference is taken,
  // for doubles it is not.
  cv::blur(grey, mean, cv::Size(3, 3));
  cv::absdiff(grey, mean, difference);
  return cv::sum(difference)[0] / (static_cast<double>(grey.rows) * grey.cols);
}

// 48 outer cells of −1 against 16 inner cells of 3 sum to 0, so flat areas carry no energy. The
// scale of 1/512 cancels in getFocus, which uses only a ratio of energies.
ImFocus::ImFocus() : kernel(8, 8, CV_32FC1, cv::Scalar(-1)) {
  kernel(cv::Rect(2, 2, 4, 4)).setTo(3);
  kernel /= 512;
}

ImFocus::~ImFocus() = default;

void ImFocus::BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst,
                                        float clipHistPercent) const {
  CV_Assert(clipHistPercent >= 0);
  CV_Assert((src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4));

  cv::Mat grey;
  if (src.type() == CV_8UC1) {
    grey = src;
  } else if (src.type() == CV_8UC3) {
    cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
  } else {
    cv::cvtColor(src, grey, cv::COLOR_BGRA2GRAY);
  }

  int lo = 0, hi = 0;
  // The real extremes are needed here: with a clip of 0 the search below would never move lo off
  // 0.
  if (clipHistPercent == 0) {
    double min_grey = 0, max_grey = 0;
    cv::minMaxLoc(grey, &min_grey, &max_grey);
    lo = static_cast<int>(min_grey);
    hi = static_cast<int>(max_grey);
  } else {
    const cv::Mat hist = histogramOf(grey);
    float accumulated[256];
    accumulated[0] = hist.at<float>(0);
    for (int i = 1; i < 256; ++i) accumulated[i] = accumulated[i - 1] + hist.at<float>(i);
    const float total = accumulated[255];
    // For a 40 × 40 centre and 1 %, 16 of the 1600 pixels are clipped, 8 at each end.
    const float clip = static_cast<float>(total / 100.0 * clipHistPercent) * 0.5f;
    // Both searches end at the histogram's ends.
    while (lo < 255 && accumulated[lo] < clip) ++lo;
    hi = 255;
    while (hi > 0 && accumulated[hi] >= total - clip) --hi;
  }

  // A single grey value ends here, as the histogram search puts hi one below lo. This also keeps
  // the gain from dividing by 0.
  if (hi <= lo) {
    src.copyTo(dst);
    return;
  }
  const float alpha = 255.f / static_cast<float>(hi - lo);
  const float beta = -static_cast<float>(lo) * alpha;
  // Saturation does the clipping: values under lo become 0 and those over hi 255. The −1 keeps the
  // source's type.
  src.convertTo(dst, -1, alpha, beta);
  // The stretch above also changed the fourth channel, so it is restored from src, which must
  // therefore not share its pixels with dst.
  if (src.type() == CV_8UC4) {
    const int alpha_channel[] = {3, 3};
    cv::mixChannels(&src, 1, &dst, 1, alpha_channel, 1);
  }
}

double ImFocus::getFocus(const cv::Mat& grey) const {
  const cv::Mat centre = grey(cv::Rect(grey.cols / 3, grey.rows / 3, grey.cols / 3, grey.rows / 3));
  cv::Mat normalised, blurred, sharp, smooth, sharp_response, blurred_response;
  BrightnessAndContrastAuto(centre, normalised, kFocusClipPercent);
  cv::blur(normalised, blurred, cv::Size(kFocusBlur, kFocusBlur));
  // Filtered as floats, where OpenCV sums directly: its transform-based
  // path for 8-bit input leaves a flat centre a little energy, and a flat
  // centre has none.
  normalised.convertTo(sharp, CV_32F);
  blurred.convertTo(smooth, CV_32F);
  cv::filter2D(sharp, sharp_response, CV_32F, kernel);
  cv::filter2D(smooth, blurred_response, CV_32F, kernel);
  const double e1 = cv::norm(sharp_response, cv::NORM_L2SQR);
  const double e2 = cv::norm(blurred_response, cv::NORM_L2SQR);
  // An energy ratio of 0.025 or less gives 100, one of 0.125 or more gives 0. For 0 / 0 both
  // comparisons below are false, so not-a-number passes through to the caller.
  const double focus = (1.25 - 10 * e2 / e1) * 100;
  if (focus < 0) return 0;
  if (focus > 100) return 100;
  return focus;
}

}  // namespace vud
