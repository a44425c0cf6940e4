// The enlargement of a face rectangle into the crop that the two-scale
// liveness checks cut around it.
#pragma once

#include <opencv2/core/types.hpp>

namespace vud {

// `rect` grown about its own position by the factors 1.1, 1.2, ... (each
// the previous one plus 0.1, kept in single precision) up to the first one
// at or past `scale`, while the grown rectangle keeps x and y at 0 or more
// and its right and bottom edges strictly inside `size`; the largest
// rectangle that fits, or `rect` itself when even 1.1 does not or `scale`
// is not above 1. Half of the growth goes to each side (the left and top
// halves rounded toward zero).
cv::Rect getRectScale(const cv::Rect& rect, const cv::Size& size, float scale);

}  // namespace vud
