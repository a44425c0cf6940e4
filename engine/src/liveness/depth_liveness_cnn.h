// "cnn": the depth liveness estimator of a network. A depth crop aligned by
// the eyes is cut from the map; when enough of the face lies near its median
// distance, the crop's depths are moved to the model's target distance and
// the network's first two outputs give the probability of a live face.
//
//   <depth_liveness_impl_name>cnn</depth_liveness_impl_name>
//   <depth_liveness_cnn>share/depth_liveness/model.bin</depth_liveness_cnn>  (under the root)
//   <liveness_threshold>0.5</liveness_threshold>            (REAL from this probability)
//   <min_valid_depth_proportion>0.5</min_valid_depth_proportion>
//   <min_median_mm>300</min_median_mm>
//   <max_median_mm>1200</max_median_mm>
//
// The model file (32-bit little-endian values, not enciphered): 0x520A6AC4,
// the crop's width and height, the left and right eyes' x and y in it, the
// target median and the depth window's width (mm), 0x3093D33F, the network
// container (one channel of height x width in, 6 x 1 x 1 out), 0x9582D4B2.
//
// Keeps nothing between calls: one object serves several threads.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "liveness/depth_liveness.h"

namespace vud::cnn {
class Module;
}

namespace deze::facerec {

class OverriddenConfig;

class DepthLivenessEstimatorCNN : public DepthLivenessEstimator {
 public:
  // Throws the model's and the configuration's check errors.
  DepthLivenessEstimatorCNN(const OverriddenConfig& config, const std::string& sdk_root);
  ~DepthLivenessEstimatorCNN() override;

  Verdict estimate(const RawSampleImpl& sample, const DepthFrame& frame) const override;

  // The aligned crop of `depth` (CV_16UC1) ready for the network (CV_32FC1),
  // or empty when the face has too little depth near its median. Eyes in
  // map pixels; unit in mm per raw value.
  cv::Mat make_face_img(const cv::Mat& depth, cv::Point2d left_eye, cv::Point2d right_eye,
                        float depth_unit) const;
  // Depths (mm) within the window round `median_mm` moved to the target
  // median, the others set to it.
  cv::Mat processDepth(const cv::Mat& crop, float median_mm, float depth_unit) const;
  // The probability of a live face, in double precision; NaN when an
  // output is not a number.
  static float liveProbability(float live_output, float fake_output);

 private:
  float _liveness_threshold = 0;
  float _min_valid_depth_proportion = 0;
  float _min_median_mm = 0;
  float _max_median_mm = 0;
  cv::Size _target_size;
  cv::Point2f _target_left_eye;
  cv::Point2f _target_right_eye;
  float _target_median_mm = 0;
  float _max_face_depth_range_mm = 0;
  std::shared_ptr<vud::cnn::Module> _liveness_cnn;
};

}  // namespace deze::facerec
