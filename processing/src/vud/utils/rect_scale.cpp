#include "vud/utils/rect_scale.h"

namespace vud {

namespace {
constexpr float kFirstFactor = 1.1f;
constexpr double kFactorStep = 0.1;
}  // namespace

cv::Rect getRectScale(const cv::Rect& rect, const cv::Size& size, float scale) {
  cv::Rect result = rect;
  if (scale <= 1) return result;
  // The single-precision steps make a requested 2.7 end at 2.7999995.
  for (float f = kFirstFactor;; f = static_cast<float>(static_cast<double>(f) + kFactorStep)) {
    const int width = static_cast<int>(static_cast<float>(rect.width) * f);
    const int height = static_cast<int>(static_cast<float>(rect.height) * f);
    const int x = rect.x - (width - rect.width) / 2;
    const int y = rect.y - (height - rect.height) / 2;
    if (x < 0 || y < 0) return result;
    if (x + width >= size.width || y + height >= size.height) return result;
    result = cv::Rect(x, y, width, height);
    if (scale <= f) return result;
  }
}

}  // namespace vud
