// The first stage of the region detector: "image" (8-bit grey or BGR, or
// 16-bit grey) becomes "image@in", a grey image standardised by a mean and
// a deviation, re-centred on 128 with a spread of 33 and spread over three
// equal channels.
#pragma once

#include "mask_rcnn/processing_block.h"

namespace cv {
class Mat;
}

namespace vud::processing {

class MeanStdNormalizer : public ProcessingBlock {
 public:
  static constexpr float RENORMALIZATION_STD = 33.0f;
  static constexpr float RENORMALIZATION_MEAN = 128.0f;

  // Per sample: each picture's own mean and population deviation (a
  // uniform picture's deviation of 0 counts as 1); otherwise the set ones.
  explicit MeanStdNormalizer(bool per_sample);

  // Throws std::runtime_error in per-sample mode, changing nothing.
  void setMeanStd(float mean, float std);

  // 8-bit input gives CV_32FC3, 16-bit input CV_8UC3 (see
  // normalize_16UC1_image); other types throw std::runtime_error. A missing
  // or mistyped "image" throws the tree's error and writes nothing.
  void operator()(StageTree& tree) override;

  // Divides by 8 and clamps to 0 .. 255, standardises, subtracts 0.5,
  // clamps again and rounds to CV_8UC3.
  void normalize_16UC1_image(const cv::Mat& src, cv::Mat& dst) const;

  bool per_sample;
  float mean = 0.0f;
  float std = 1.0f;
};

}  // namespace vud::processing
