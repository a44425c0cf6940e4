// Face-from-background segmentation by minimum cuts on a colour crop's
// pixel grid: one cut per label 0 … 8, seeds from a cue map, an optional
// foreground probability for label 1, and neighbour edges that are weak
// across colour edges. No state; any thread.
#pragma once

#include <opencv2/core/mat.hpp>

namespace vud::graphcut {

class GridSegmentator {
 public:
  // image CV_8UC3; cuemap CV_8UC1 (0 no seed, c in 1 … 9 a seed of label
  // c − 1, above 9 a seed against every label); resmap CV_8UC1, receives the
  // labels, pixels no cut claims keep their value; fprob CV_8UC1 or empty.
  // The maps must cover the image. Nothing is written when a check fails.
  static void process(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap,
                      const cv::Mat& fprob);
};

// The capacity towards a neighbour whose colour differs by `difference`
// (each channel saturated at 0): trunc(1024 / (|d|² + 1)).
int weight(const cv::Vec<unsigned char, 3>& difference);
// trunc(1024 e^(−c²/10) + 1); not used by the segmentation.
int weight(int c);

}  // namespace vud::graphcut
