// The motion mask that limits the trackers' face detection to moving image
// regions. One object per detection thread; it keeps the reference picture
// between calls and is not safe for concurrent use.
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "image/image_t.h"

namespace facetrackerscommon {

class Movement {
 public:
  // A mask at the resolution where a face of min_size is about 10 pixels: 1
  // where the grey level moved by more than `threshold` from the reference,
  // which those pixels then take over. Empty (search everywhere) for a
  // negative threshold, which leaves the reference alone, and on the first
  // call or a change of size, which start a new reference.
  cv::Mat_<unsigned char> getMask(const imaget::ImageT::Ptr& image, cv::Size min_size,
                                  int32_t threshold);

 private:
  cv::Mat reference;
};

}  // namespace facetrackerscommon
