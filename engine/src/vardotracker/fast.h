// FAST-9/16 corners: a pixel is a corner when 9 contiguous pixels of the
// radius-3 circle around it are all brighter than it plus the threshold, or
// all darker than it minus the threshold. Scores are the largest threshold
// that still passes, on differences saturated to ±127; non-maximum
// suppression over 3 × 3 keeps, of equal neighbours, the later one in raster
// order. Reentrant.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace fast {

// Empties `keypoints`, then appends the corners of the 8-bit grey image row by
// row (size 7, angle −1, response the score, or 0 without suppression).
// Thresholds outside 0 … 255 are clamped.
void FAST_9_16(cv::Mat_<unsigned char> image, std::vector<cv::KeyPoint>& keypoints, int threshold,
               bool nonmaxSuppression);

// The score of the pixel at `ptr` with `pixel` the 25 offsets of
// makeOffsets(…, 16); `threshold` is not used.
int cornerScore_9_16(const unsigned char* ptr, const int* pixel, int threshold);

// Writes the circle's address offsets for the row step into the 25 entries
// of `pixel`, the first ones repeated after the pattern's own. Pattern sizes
// 16, 12 and 8.
void makeOffsets(int* pixel, int rowStride, int patternSize);

}  // namespace fast
