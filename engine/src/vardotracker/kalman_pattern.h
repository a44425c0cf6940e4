// The appearance of one tracked head as an image (the pattern), brought up
// to date from every new view by one scalar Kalman filter shared by all
// pixels: pixels that differ too much from the pattern (something covers the
// head there) are rejected for a few updates, the rest move towards the view
// with a common gain, and the noise levels follow the recent residuals. An
// update in which fewer than the required share of the head's pixels agree
// is refused, which tells the caller that the head is no longer seen.
// Owned by its head through a shared pointer; not thread-safe, not even
// for readers (getPattern fills a cache).
#pragma once

#include <deque>

#include <opencv2/core.hpp>

namespace vardotracker {

class KalmanPattern {
 public:
  // `pattern` is the first view (8-bit, any channel count); `mask` (the
  // pattern's size, checked) is non-zero where the head is, and only those
  // pixels enter the statistics and the decision.
  KalmanPattern(cv::Mat pattern, cv::Mat_<uchar> mask, float measurementVariance,
                float maxProcessVariance, float minOutlierThreshold, int residualHistoryLength,
                uchar maxOutlierFrames, float outlierSigmaFactor, float residualScale,
                float minInlierFraction);

  // `I` is the new view aligned to the pattern (same size and channels,
  // 8-bit); a non-empty `externalOcclusionMap` (8-bit, one channel, the
  // pattern's size) marks pixels known to be hidden. `outlierMap` receives
  // 255 for rejected head pixels, 128 for rejected others, 0 for the
  // accepted; `lost` whether the update was refused. Either may be null.
  // Every failure comes out as vud::utils::rassert::Error "Error 'bj…'".
  void updatePattern(cv::Mat I, cv::Mat externalOcclusionMap, cv::Mat_<uchar>* outlierMap,
                     bool* lost);

  // The pattern in 8 bits, converted at most once per accepted update.
  const cv::Mat& getPattern() const;
  cv::Size getPatternSize() const { return pattern.size(); }
  // sqrt of the mean kept residual; 255 before the first accepted update.
  float getResidualStandardDeviation() const;

  int channels;
  cv::Mat pattern;  // 32-bit float
  cv::Mat_<uchar> mask;
  cv::Mat_<uchar> outlierFrames;  // consecutive rejections per pixel
  float measurementVariance;      // R
  float estimateVariance;         // P
  float processVariance;          // Q
  float maxProcessVariance;
  float minOutlierThreshold;
  int residualHistoryLength;
  std::deque<float> residuals;  // oldest first
  uchar maxOutlierFrames;
  float outlierSigmaFactor;
  float residualScale;
  float minInlierFraction;
  mutable cv::Mat patternImage;
  mutable int patternImageVersion = 0;
  int patternVersion = 0;

 private:
  void update(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat_<uchar>* outlierMap,
              bool* lost);
};

}  // namespace vardotracker
