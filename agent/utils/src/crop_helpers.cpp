/*
 * Cuts a float rectangle out of an image at a guaranteed minimum size, and maps a module's
 * coordinates to the frame. The crop refuses degenerate rectangles, rounds the bounds outwards and
 * clips them to the image. It then copies the clipped part or, if that is too small, cuts a larger
 * one around the unclipped centre, padding where needed. Both outputs are assigned only after the
 * last check that can refuse, so false leaves them as they were.
 */
#include "crop_helpers.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace crop_helpers_detail {

// A floored or ceiled float that an int holds exactly; false for NaN, the
// infinities and values beyond the int range, whose conversion is undefined.
bool toIntBound(float value, int& result) {
  constexpr float kIntMin = static_cast<float>(std::numeric_limits<int>::min());  // -2^31 exactly
  constexpr float kIntEnd = -kIntMin;                                             // 2^31
  // Negated so that NaN, which fails both comparisons, is refused. The upper bound is exclusive
  // because INT_MAX as a float rounds up to 2^31, which an int cannot hold.
  if (!(value >= kIntMin && value < kIntEnd)) {
    return false;
  }
  result = static_cast<int>(value);
  return true;
}

// Whether [start, start + length) lies in the int range, so that the
// rectangle's far edge can be computed in int.
bool fitsIntSpan(int start, int length) {
  // Added in 64 bits, since the int sum could itself overflow. The lower end needs no test: both
  // callers pass a positive length.
  return static_cast<int64_t>(start) + length <= std::numeric_limits<int>::max();
}

}  // namespace crop_helpers_detail

bool cropWithMinSizeKeepCenter(const cv::Mat& img, const cv::Rect_<float>& rect, int minW,
                               int minH, cv::Mat& out, cv::Rect& outRect, const cv::Scalar& fill,
                               bool checkOverlap) {
  using crop_helpers_detail::fitsIntSpan;
  using crop_helpers_detail::toIntBound;

  CV_Assert(!img.empty());
  CV_Assert(minW > 0 && minH > 0);

  const float x = rect.x;
  const float y = rect.y;
  const float w = rect.width;
  const float h = rect.height;
  // A NaN size passes here, as its comparison with 0 is false; the far edge then becomes NaN and
  // is refused below.
  if (w <= 0 || h <= 0) {
    return false;
  }
  const int cols = img.cols;
  const int rows = img.rows;
  if (checkOverlap && !(x + w > 0 && y + h > 0 && x < cols && y < rows)) {
    return false;
  }

  // --- Integer bounds of the rectangle, then clipped to the image ---
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  // Rounding outwards keeps partly covered pixels: x 10.5 and width 30 give 10 to 41, so 31
  // columns.
  if (!toIntBound(std::floor(x), left) || !toIntBound(std::floor(y), top) ||
      !toIntBound(std::ceil(x + w), right) || !toIntBound(std::ceil(y + h), bottom)) {
    return false;
  }
  const int clipX = std::max(left, 0);
  const int clipY = std::max(top, 0);
  // Clipped before subtracting, because right - left could overflow for two bounds that each fit
  // in an int.
  const int clipW = std::min(right, cols) - clipX;
  const int clipH = std::min(bottom, rows) - clipY;
  if (clipW <= 0 || clipH <= 0) {
    return false;
  }

  // --- Large enough: a plain copy of the clipped region ---
  if (clipW >= minW && clipH >= minH) {
    outRect = cv::Rect(clipX, clipY, clipW, clipH);
    out = img(outRect).clone();
    return true;
  }

  // --- Enlarge around the rectangle's own centre ---
  const int newW = std::max(clipW, minW);
  const int newH = std::max(clipH, minH);
  const float centerX = x + w * 0.5f;
  const float centerY = y + h * 0.5f;
  int cutX = 0;
  int cutY = 0;
  if (!toIntBound(std::floor(centerX - newW * 0.5f), cutX) ||
      !toIntBound(std::floor(centerY - newH * 0.5f), cutY) || !fitsIntSpan(cutX, newW) ||
      !fitsIntSpan(cutY, newH)) {
    return false;
  }
  const cv::Rect cut(cutX, cutY, newW, newH);
  outRect = cut;
  // These sums cannot overflow, as fitsIntSpan has accepted both spans.
  if (cut.x >= 0 && cut.y >= 0 && cut.x + cut.width <= cols && cut.y + cut.height <= rows) {
    out = img(cut).clone();
    return true;
  }

  // --- Pad: fill, then copy what of the image lies under the cut ---
  out.create(newH, newW, img.type());
  // Must precede the copy, which overwrites only the part lying over the image.
  out.setTo(fill);
  const int isectX = std::max(cut.x, 0);
  const int isectY = std::max(cut.y, 0);
  const int isectW = std::min(cut.x + cut.width, cols) - isectX;
  const int isectH = std::min(cut.y + cut.height, rows) - isectY;
  // The enlarged cut can miss the image although the clipped part did not: x -95 and width 100
  // centre on -45, so 16 columns start at -53 and end before 0.
  if (isectW >= 1 && isectH >= 1) {
    img(cv::Rect(isectX, isectY, isectW, isectH))
        .copyTo(out(cv::Rect(isectX - cut.x, isectY - cut.y, isectW, isectH)));
  }
  return true;
}

CroppNormalizer::CroppNormalizer(const cv::Rect& frameRect, const cv::Rect& moduleCropRect,
                                 bool cropped)
    : frameRect(frameRect), moduleCropRect(moduleCropRect), cropped(cropped) {}

cv::Point_<float> CroppNormalizer::normalizePoint(const cv::Point_<float>& point) const {
  if (!cropped) {
    return point;
  }
  const cv::Rect& m = moduleCropRect;
  // To frame pixels, then to a fraction: 0.5 in a crop 960 wide at x 960 is 1440, or 0.75 of 1920.
  return {(static_cast<float>(m.width) * point.x + static_cast<float>(m.x)) /
              static_cast<float>(frameRect.width),
          (static_cast<float>(m.height) * point.y + static_cast<float>(m.y)) /
              static_cast<float>(frameRect.height)};
}

cv::Rect CroppNormalizer::normalizeRect(const cv::Rect_<float>& rect) const {
  if (cropped) {
    const cv::Rect& m = moduleCropRect;
    // Position takes scale and offset, size only the scale.
    return {static_cast<int>(static_cast<float>(m.x) + static_cast<float>(m.width) * rect.x),
            static_cast<int>(static_cast<float>(m.y) + static_cast<float>(m.height) * rect.y),
            static_cast<int>(rect.width * static_cast<float>(m.width)),
            static_cast<int>(rect.height * static_cast<float>(m.height))};
  }
  const auto frameW = static_cast<float>(frameRect.width);
  const auto frameH = static_cast<float>(frameRect.height);
  return {static_cast<int>(rect.x * frameW), static_cast<int>(rect.y * frameH),
          static_cast<int>(rect.width * frameW), static_cast<int>(rect.height * frameH)};
}

void CroppNormalizer::normalizeFaceCenter(cv::Point_<float>& point) const {
  // The point is already in pixels, so it is shifted and not scaled.
  if (cropped) {
    point.x += static_cast<float>(moduleCropRect.x);
    point.y += static_cast<float>(moduleCropRect.y);
  }
}
