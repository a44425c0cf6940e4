// The background-uniformity model of the face attribute estimator
// ("background_uniformity"): whether the background behind a face is
// plain. On a crop around the face's key points, scaled so that its longer
// side is 205 pixels, a graph cut splits face from background, seeded by
// discs in the upper corners and a thick line through the key points; the
// background's strong edges, away from the face, are then measured as the
// mean edge strength over its spread. Few strong edges give a small score
// and the verdict "uniform".
//
// Fixed values and no state: any thread, calls may overlap.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "estimators/face_attribute.h"

namespace vud::faceattributes {

class BackgroundUniform : public FaceAttribute {
 public:
  static constexpr uint32_t kImageTypeCode = 0xe83b0012;

  const int face_label = 2;
  const int background_label = 1;
  // The crop reaches 0.9 of the points' box beyond it on every side.
  const float crop_scale = 1.8f;
  // The crop's longer side in pixels, and the unit of prior_radius.
  const float crop_size = 205.0f;
  const float prior_radius = 0.35f;
  // Pixels above the points' mean.
  const int prior_shift = 37;
  const int gradient_threshold = 50;
  const int border = 5;
  const float min_background_ratio = 0.06f;

  BackgroundUniform() = default;
  ~BackgroundUniform() override;

  using FaceAttribute::estimate;
  // `image`: the whole frame, 8-bit BGR (else kImageTypeCode, nothing
  // written). Writes false and 1 first; where the measure cannot be made
  // (under 12 rows, nothing left above the face, no inner gradient) they
  // stay. Otherwise verdict = threshold > raw score, score = min(raw, 1).
  void estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                float score_threshold, bool& verdict, float& score) const override;

  // The raw score: the background's mean edge strength over its spread;
  // `score_threshold` itself when the background covers at most
  // min_background_ratio of the crop; nothing where estimate stops early.
  // The image must be 8-bit BGR.
  std::optional<float> rawScore(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                                float score_threshold) const;

  // The crop around the points, scaled; moves `points` into its
  // coordinates. The crop never leaves the image.
  cv::Mat makeExtendedCrop(const cv::Mat& image, std::vector<cv::Point_<double>>& points) const;
  // Cuts `crop` below the face and draws the seeds into `cuemap` (0 unknown,
  // background_label, face_label) and the face prior into `fprob` (1 for
  // dark pixels near the face's centre), both CV_8UC1 of the cut size;
  // both empty when nothing is left above the face.
  void makeCuemap(cv::Mat& crop, const std::vector<cv::Point_<double>>& points, cv::Mat& cuemap,
                  cv::Mat& fprob) const;

 protected:
  // Called with the inner gradient just before it is measured; a seam for
  // tests, which may replace it.
  virtual void inspectInnerGradient(cv::Mat& /*gradient*/) const {}
};

// The integer box of the points (coordinates truncated); an empty list gives
// (100000, 100000, -100000, -100000).
cv::Rect kpsRange(const std::vector<cv::Point_<double>>& points);
// 1 where the median-filtered grey value is at or below Otsu's threshold,
// else 0; `image` 8-bit BGR.
cv::Mat Binarization(cv::Mat image);
// The grey mean of the absolute Scharr derivatives of the blurred image,
// values below `threshold` set to 0; `image` 8-bit BGR (else 0xc1f040ce).
cv::Mat getGradient(const cv::Mat& image, int threshold);
// Clears `grad_xy` wherever the 11 x 11 mean of `blured_object_mask` is not
// 0; both CV_8UC1 of one size (0xdf19549a ... 0xdf19549d, in that order).
void removeAura(cv::Mat& grad_xy, const cv::Mat& blured_object_mask);
int clip(int value, int low, int high);
float distance(const cv::Point_<float>& a, const cv::Point_<float>& b);

}  // namespace vud::faceattributes
