// How a followed face looks: the hue and saturation of the pixels inside
// the ellipse of its face rectangle, cut upright and counted in a coarse
// histogram. Brightness is left out, so that light that changes over a few
// seconds changes the look little; colours of skin, hair and eyes tell two
// people apart. The FDA tracker compares a face's look before and after
// frames it did not see (face_look_test.cpp measures the faces of the
// face clip). Immutable once made; the states of one track share it.
#pragma once

#include <memory>
#include <utility>

#include <opencv2/core.hpp>

#include "image/image_t.h"

namespace vud::fdatracker {

class FaceLook {
 public:
  // Bins of the histogram: hue (OpenCV's 0 to 180) by saturation.
  static constexpr int kHueBins = 16;
  static constexpr int kSaturationBins = 8;
  // The upright crop the histogram counts, in pixels: the face rectangle's
  // 0.8 aspect.
  static constexpr int kCropWidth = 40;
  static constexpr int kCropHeight = 50;
  // Pixels counted: value (the largest channel) from kDarkest to
  // kBrightest.
  static constexpr int kDarkest = 16;
  static constexpr int kBrightest = 249;

  // The look of the face under `rrect` in a colour image; null when the
  // rectangle has no area, the image is grey or no pixel of the face is lit
  // for a colour (nothing to compare then).
  static std::shared_ptr<const FaceLook> of(const std::shared_ptr<imaget::ImageT>& image,
                                            const cv::RotatedRect& rrect);

  // 0 for equal looks up to 1 for looks without a colour in common (the
  // Bhattacharyya distance of the two histograms).
  double distance(const FaceLook& other) const;

 private:
  explicit FaceLook(cv::Mat histogram) : histogram_(std::move(histogram)) {}

  // kHueBins × kSaturationBins floats summing to 1.
  cv::Mat histogram_;
};

}  // namespace vud::fdatracker
