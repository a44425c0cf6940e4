// How a head looks by the colour saturation of its pixels: about 2000
// pixels sampled in whole rows over the head's bounding box, kept where the
// head's shape holds them, and counted in a Rows × Cols grid of cells laid
// over the head's unit square, Bins saturation bins per cell. Two such
// descriptions compare by the median of their cell distances. A value type
// with no shared state apart from the once-built weight table; comparators
// may be built and compared on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "vardotracker/free_rect.h"

namespace vardotracker {

// Seeds the calling thread's generator of the row offsets, so that two
// comparators built after the same seed sample the same rows.
void seedAppearanceSampling(unsigned int seed);

// The saturation bin of a pixel among `bins` (the channels are treated
// alike): sat = (max − min) · 255 / max, 0 for black.
int saturationBin(const cv::Vec3b& colour, int bins);

// The rows a comparator samples of `r` with a row offset `offset` in
// [0, 1): the points (column, row) inside the image and their colours.
void sampleRows(const cv::Mat_<cv::Vec3b>& image, const cv::Rect& r, float offset,
                std::vector<cv::Point2f>* points, std::vector<cv::Vec3b>* colours);

// Each bin collects itself and the bins up to three above it, weighted by a
// Gaussian of the bin distance with width Sigma saturation units.
template <int Bins, int Sigma>
cv::Matx<float, Bins, 1> applyBinsSimilarity(const cv::Matx<float, Bins, 1>& x);

template <int Rows, int Cols, int Bins>
class ImageComparatorHSV {
 public:
  // Flags the points (unit coordinates of the rectangle) that belong to the
  // head, e.g. &FreeRect::containsEllipseInside.
  using Contains = void (FreeRect::*)(const std::vector<cv::Point2f>&, std::vector<int>*) const;

  struct histogram {
    // 1e9 when either side counted nothing.
    static float compare(const histogram& a, const histogram& b);

    // 64-bit: a head's kept comparator accumulates weighted observations
    // for as long as the head stays visible.
    std::array<int64_t, Bins> bins{};
    int64_t total = 0;
  };

  // Invalid, every count 0.
  ImageComparatorHSV() = default;
  // Samples `image` over the bounding box of `rect` at a row offset drawn
  // from the calling thread's generator.
  ImageComparatorHSV(const cv::Mat_<cv::Vec3b>& image, FreeRect rect, Contains contains);

  // The median of the cell distances; 0 for equal appearance.
  float compare(const ImageComparatorHSV& other) const;

  // Adds `observation`'s counts `weight` (≥ 0) times. An invalid comparator
  // takes over the observation's flag. The counts are halved together
  // whenever a cell would pass 2^50 points, so the proportions, and with them
  // every distance, stay as they were.
  void accumulate(const ImageComparatorHSV& observation, int64_t weight);

  // Counts the flagged points, given in unit coordinates, with their
  // colours into the cells (a coordinate slightly below 0 falls in the first
  // cell); `invalid` tells whether none was counted.
  void countPoints(const std::vector<cv::Point2f>& unitPoints,
                   const std::vector<cv::Vec3b>& colours, const std::vector<int>& flags);

  bool invalid = true;
  std::array<std::array<histogram, Cols>, Rows> cells{};  // row of cells first
};

extern template class ImageComparatorHSV<3, 3, 6>;
extern template cv::Matx<float, 6, 1> applyBinsSimilarity<6, 55>(const cv::Matx<float, 6, 1>&);

}  // namespace vardotracker
