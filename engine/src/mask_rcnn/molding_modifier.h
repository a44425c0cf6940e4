// The second stage of the region detector: "image@in" resized and padded to
// the network's input size, then standardised by (x − mean) / std. Writes
// "image@in" (CV_32F, the input's channel count), "window" (where the
// picture lies in the input, cv::Rect_<float> in pixels) and "scale" (the
// resize factor, float).
#pragma once

#include <opencv2/core/types.hpp>

#include "mask_rcnn/processing_block.h"

namespace vud::processing {

enum ResizeMode : int {
  Stretch = 0,  // to the target size, ignoring the aspect ratio
  Square = 1,   // fitted into a square of the longer target side
  Fit = 2,      // fitted into the target size
};

class MoldingModifier : public ProcessingBlock {
 public:
  // `mean` is also the padding value of the first three channels.
  MoldingModifier(const cv::Size& target_size, ResizeMode mode, float mean, float std);

  // An unknown mode throws std::runtime_error; a missing or mistyped
  // "image@in" the tree's error. Nothing is written then.
  void operator()(StageTree& tree) override;

  cv::Size target_size;
  ResizeMode _resizeMode;
  float mean;
  float std;
};

}  // namespace vud::processing
