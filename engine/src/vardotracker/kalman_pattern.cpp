/*
 * Keeps a float image of a head and blends each new view into it with one gain for all pixels. The
 * public update call hands over to a private one, which predicts the variance and then walks the
 * pixels once, sorting them into accepted and rejected and collecting the correction in a separate
 * image. Only when enough head values agree does it apply that correction and recompute the noise
 * levels; the stored residuals set the rejection threshold of the next call. Rejection counts per
 * pixel carry over between calls, and a version number tells the 8-bit cache when to convert
 * again.
 */
#include "vardotracker/kalman_pattern.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {
namespace {

constexpr float kNoResidualDeviation = 255.f;
constexpr float kNoResidualVariance = 65025.f;  // 255²
// A view may be this much brighter or darker than the pattern.
constexpr float kMinBrightness = 0.9f;
constexpr float kMaxBrightness = 1.1f;
constexpr uchar kRejectedHead = 255;
constexpr uchar kRejectedOther = 128;

}  // namespace

// All three variances start at R, so the first gain is 2R / 3R = 2/3. The mask is cloned, which
// keeps later changes to the caller's image out of the statistics.
KalmanPattern::KalmanPattern(cv::Mat pattern_, cv::Mat_<uchar> mask_, float measurementVariance_,
                             float maxProcessVariance_, float minOutlierThreshold_,
                             int residualHistoryLength_, uchar maxOutlierFrames_,
                             float outlierSigmaFactor_, float residualScale_,
                             float minInlierFraction_)
    : channels(pattern_.channels()),
      mask(mask_.clone()),
      outlierFrames(cv::Mat_<uchar>::zeros(pattern_.size())),
      measurementVariance(measurementVariance_),
      estimateVariance(measurementVariance_),
      processVariance(measurementVariance_),
      maxProcessVariance(maxProcessVariance_),
      minOutlierThreshold(minOutlierThreshold_),
      residualHistoryLength(residualHistoryLength_),
      maxOutlierFrames(maxOutlierFrames_),
      outlierSigmaFactor(outlierSigmaFactor_),
      residualScale(residualScale_),
      minInlierFraction(minInlierFraction_) {
  pattern_.convertTo(pattern, CV_MAKETYPE(CV_32F, channels), 1, 0);
  // The update reads the mask pixel for pixel alongside the pattern.
  RASSERT(mask.size() == pattern.size(), 0x00000000);
}

float KalmanPattern::getResidualStandardDeviation() const {
  if (residuals.empty()) return kNoResidualDeviation;
  float sum = 0.f;
  for (float r : residuals) sum += r;
  return std::sqrt(sum / static_cast<float>(residuals.size()));
}

const cv::Mat& KalmanPattern::getPattern() const {
  // Both versions start at 0, so it is the test for an empty image that triggers the first
  // conversion.
  if (!patternImage.empty() && patternImageVersion == patternVersion) return patternImage;
  convert_32F_2_8U(pattern, patternImage);
  patternImageVersion = patternVersion;
  return patternImage;
}

void KalmanPattern::updatePattern(cv::Mat I, cv::Mat externalOcclusionMap,
                                  cv::Mat_<uchar>* outlierMap, bool* lost) {
  try {
    update(I, externalOcclusionMap, outlierMap, lost);
  } catch (const std::exception& e) {
    wrapTrackerError(e);
  }
}

void KalmanPattern::update(const cv::Mat& I, const cv::Mat& externalOcclusionMap,
                           cv::Mat_<uchar>* outlierMap, bool* lost) {
  RASSERT(I.size() == pattern.size(), 0x00000000);
  RASSERT(I.channels() == channels, 0x00000000);
  RASSERT(I.depth() == 0, 0x00000000);
  if (!externalOcclusionMap.empty() && externalOcclusionMap.type() != CV_8UC1)
    vud::utils::rassert::failPlain(
        "externalOcclusionMap.empty() || externalOcclusionMap.type() == (((0) & ((1 << 3) - 1)) + "
        "(((1)-1) << 3))",
        0x00000000);
  // Read pixel for pixel too: another size would read outside the map.
  RASSERT(externalOcclusionMap.empty() || externalOcclusionMap.size() == pattern.size(),
          0x00000000);

  // --- prediction ---
  const float priorVariance = estimateVariance + processVariance;
  const float threshold =
      std::max(getResidualStandardDeviation() * outlierSigmaFactor, minOutlierThreshold);
  // New memory is left unset here; the pass below writes every pixel in one branch or the other.
  if (outlierMap != nullptr && (outlierMap->empty() || outlierMap->size() != pattern.size()))
    outlierMap->create(pattern.size());
  const float gain = priorVariance / (priorVariance + measurementVariance);
  // Held apart from the pattern so that a refused update can drop it. It must start at zero,
  // because rejected pixels leave their entries untouched.
  cv::Mat correction = cv::Mat::zeros(pattern.size(), pattern.type());
  int inliers_count = 0;
  int outliers_count = 0;
  float sumSq = 0.f;

  // --- one pass: test, statistics and correction ---
  const bool occlusion = !externalOcclusionMap.empty();
  for (int y = 0; y < pattern.rows; ++y) {
    const uchar* z = I.ptr<uchar>(y);
    const float* x = pattern.ptr<float>(y);
    float* corr = correction.ptr<float>(y);
    const uchar* inHead = mask[y];
    uchar* frames = outlierFrames[y];
    const uchar* hidden = occlusion ? externalOcclusionMap.ptr<uchar>(y) : nullptr;
    uchar* outcome = outlierMap != nullptr ? (*outlierMap)[y] : nullptr;
    for (int px = 0; px < pattern.cols; ++px, z += channels, x += channels, corr += channels) {
      float xz = 0.f, xx = 0.f;
      for (int c = 0; c < channels; ++c) {
        xz += x[c] * static_cast<float>(z[c]);
        xx += x[c] * x[c];
      }
      float g = xz / xx;
      // An all-black pattern pixel gives 0 / 0. The NaN is caught before the clamp, since std::min
      // and std::max would pass it on here and the comparison with the threshold would then be
      // false, whatever the difference.
      g = std::isnan(g) ? kMaxBrightness : std::min(std::max(g, kMinBrightness), kMaxBrightness);
      bool outlier = hidden != nullptr && hidden[px] != 0;
      for (int c = 0; c < channels && !outlier; ++c)
        outlier = std::fabs(static_cast<float>(z[c]) - g * x[c]) > threshold;

      // With a limit of 3, three rejections in a row raise the count to 3 and the fourth view is
      // taken, even where the occlusion map hides the pixel.
      if (outlier && frames[px] < maxOutlierFrames) {
        ++frames[px];
        if (outcome != nullptr) outcome[px] = inHead[px] != 0 ? kRejectedHead : kRejectedOther;
        if (inHead[px] != 0) outliers_count += channels;
        continue;
      }
      // An inlier, or a pixel rejected for long enough to be taken anyway.
      frames[px] = 0;
      if (outcome != nullptr) outcome[px] = 0;
      for (int c = 0; c < channels; ++c) {
        // Taken from the unscaled pattern, so the pattern also follows the change of brightness
        // that g evened out in the test.
        const float diff = static_cast<float>(z[c]) - x[c];
        corr[c] = gain * diff;
        if (inHead[px] != 0) {
          sumSq += diff * diff;
          ++inliers_count;
        }
      }
    }
  }
  RASSERT(inliers_count + outliers_count > 0, 0x00000000);

  // --- decision ---
  const bool refused = static_cast<float>(inliers_count) <
                       static_cast<float>(inliers_count + outliers_count) * minInlierFraction;
  if (lost != nullptr) *lost = refused;
  if (refused) {
    outlierFrames.setTo(0);
    return;
  }

  // --- correction ---
  residuals.push_back(sumSq * residualScale / static_cast<float>(inliers_count));
  // Equal to (1 − gain) · priorVariance: 30 · 60 / 90 = 20 on a first update with R = 30.
  estimateVariance = measurementVariance * priorVariance / (measurementVariance + priorVariance);
  if (residuals.size() > static_cast<size_t>(residualHistoryLength)) residuals.pop_front();
  const float deviation = getResidualStandardDeviation();
  const float variance = residuals.empty() ? kNoResidualVariance : deviation * deviation;
  // The lower bound is applied last, so R wins over a smaller cap. With R = 30, P = 20 and a cap
  // of 100, a variance of 9545 gives 9495 and is cut to 100; a variance of 0 gives −50 and is
  // raised to 30.
  processVariance =
      std::max(measurementVariance,
               std::min(variance - measurementVariance - estimateVariance, maxProcessVariance));
  pattern += correction;
  ++patternVersion;
}

}  // namespace vardotracker
