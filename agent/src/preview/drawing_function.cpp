/*
 * Draws the shared pieces of the preview: dashed crop outlines with a label, and text with or
 * without a FreeType font. A crop outline is prepared once, when its label is chosen to fit, and
 * the returned function later draws four dashed sides and the label from its own copies. Text goes
 * to the FreeType font when there is one, else to a Hershey font scaled to the same height.
 */
#include "preview/drawing_function.h"

#include <algorithm>
#include <cmath>

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

namespace preview_drawing {

namespace {

const cv::Scalar kCropColor(0, 0, 255);
constexpr int kCropThickness = 4;
constexpr double kLabelScale = 0.8;
constexpr int kLabelThickness = 2;
constexpr int kLabelMargin = 20;
constexpr std::size_t kShortLabel = 5;

// The point at `fraction` of the way, rounded to the nearest pixel; 0 gives `from` and 1 gives
// `to`.
cv::Point along(cv::Point from, cv::Point to, float fraction) {
  return cv::Point(static_cast<int>(std::lround(from.x + fraction * (to.x - from.x))),
                   static_cast<int>(std::lround(from.y + fraction * (to.y - from.y))));
}

}  // namespace

void drawDashedLine(cv::Mat& image, cv::Point from, cv::Point to, const cv::Scalar& color,
                    int thickness) {
  const float dx = static_cast<float>(to.x - from.x);
  const float dy = static_cast<float>(to.y - from.y);
  const float length = std::sqrt(dx * dx + dy * dy);
  // Both ends coincide, and the divisions by `length` below would be by zero.
  if (length == 0.0f) return;
  // A line of 110 pixels gets dashes at 0-20, 50-70 and 100-110, the last one cut by the min.
  for (int k = 0; kDashPeriod * static_cast<float>(k) < length; ++k) {
    const float start = kDashPeriod * static_cast<float>(k);
    const float end = std::min(start + kDashLength, length);
    cv::line(image, along(from, to, start / length), along(from, to, end / length), color,
             thickness, cv::LINE_8);
  }
}

std::string cropLabel(const cv::Rect& rect, const std::string& id) {
  int baseline = 0;
  const cv::Size text =
      cv::getTextSize(id, cv::FONT_HERSHEY_SIMPLEX, kLabelScale, kLabelThickness, &baseline);
  if (text.width < rect.width - kLabelMargin && text.height < rect.height - kLabelMargin) {
    return id;
  }
  return id.substr(0, std::min(id.size(), kShortLabel));
}

PreviewDrawingFunction makeCropOutline(const cv::Rect& rect, const std::string& id) {
  // The label is worked out here, once, not on each frame.
  return [rect, label = cropLabel(rect, id)](cv::Mat& image, const PreviewFont&) {
    const cv::Point a(rect.x, rect.y);
    const cv::Point b(rect.x + rect.width, rect.y);
    const cv::Point c(rect.x + rect.width, rect.y + rect.height);
    const cv::Point d(rect.x, rect.y + rect.height);
    // Each side starts its dashes afresh, so every corner has a dash leading away from it.
    drawDashedLine(image, a, b, kCropColor, kCropThickness);
    drawDashedLine(image, b, c, kCropColor, kCropThickness);
    drawDashedLine(image, c, d, kCropColor, kCropThickness);
    drawDashedLine(image, d, a, kCropColor, kCropThickness);
    cv::putText(image, label, cv::Point(rect.x + 10, rect.y + 30), cv::FONT_HERSHEY_SIMPLEX,
                kLabelScale, kCropColor, kLabelThickness, cv::LINE_AA);
  };
}

void drawPreviewText(cv::Mat& image, const PreviewFont& font, const std::string& text,
                     cv::Point origin, int height, const cv::Scalar& color, int thickness) {
  if (font) {
    font->putText(image, text, origin, height, color, thickness, cv::LINE_AA, true);
    return;
  }
  // The scale is computed for the same thickness, at least 1, that putText then draws with, so the
  // height comes out as asked.
  const double scale =
      cv::getFontScaleFromHeight(cv::FONT_HERSHEY_SIMPLEX, height, std::max(thickness, 1));
  cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, std::max(thickness, 1),
              cv::LINE_AA);
}

}  // namespace preview_drawing
