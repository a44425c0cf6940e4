/*
 * Builds an image pyramid in which each level halves the one before and is a view into a larger
 * image, with winSize pixels of margin around it. Level 0 is the caller's image itself or a copy
 * with a border; further levels are averaged down from the previous view and then get their own
 * border. Buffers already in the list are widened, reused if they fit, and shrunk back to the view
 * at the end.
 */
#include <opencv2/imgproc.hpp>

#include "vardotracker/lkpyramid.h"
#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace lkpyramid {

namespace {

using vardotracker::timeStamp;

// Widens a list element back to its bordered buffer and recreates it when it
// does not fit `size` plus the border; returns the inner view. An element
// the list does not own alone (such as a caller's image that an earlier call
// took as level 0) is replaced, never written into.
cv::Mat prepareLevel(cv::Mat& buffer, cv::Size size, cv::Size border, int type) {
  // Releasing drops only this reference; other holders keep their pixels. A null `u` means memory
  // that OpenCV does not manage.
  if (!buffer.empty() && (buffer.u == nullptr || buffer.u->refcount > 1)) buffer.release();
  if (!buffer.empty()) buffer.adjustROI(border.height, border.height, border.width, border.width);
  if (buffer.type() != type || buffer.cols != size.width + 2 * border.width ||
      buffer.rows != size.height + 2 * border.height)
    buffer.create(size.height + 2 * border.height, size.width + 2 * border.width, type);
  // `buffer` still spans the border here, so the caller has to shrink it after filling the border.
  return buffer(cv::Rect(border.width, border.height, size.width, size.height));
}

// Whether the parent of a view extends `border` beyond it on every side.
bool hasRoom(const cv::Mat& img, cv::Size border) {
  if (!img.isSubmatrix()) return false;
  cv::Size whole;
  cv::Point offset;
  img.locateROI(whole, offset);
  // With a border of 21, a view of 598 columns at offset 21 just fits a parent of 640: 21 + 598 +
  // 21 = 640.
  return offset.x >= border.width && offset.y >= border.height &&
         offset.x + img.cols + border.width <= whole.width &&
         offset.y + img.rows + border.height <= whole.height;
}

template <int kChannels>
void averageDown(const cv::Mat& src, cv::Mat& dst) {
  for (int y = 0; y < dst.rows; ++y) {
    const unsigned char* top = src.ptr(2 * y);
    const unsigned char* bottom = src.ptr(2 * y + 1);
    unsigned char* out = dst.ptr(y);
    for (int x = 0; x < dst.cols; ++x)
      for (int c = 0; c < kChannels; ++c) {
        const int left = 2 * x * kChannels + c;
        const int right = left + kChannels;
        // The sum is an int, so four times 255 does not overflow. The shift rounds down: 10, 11,
        // 11, 11 sum to 43 and give 10.
        out[x * kChannels + c] = static_cast<unsigned char>(
            (top[left] + top[right] + bottom[left] + bottom[right]) >> 2);
      }
  }
}

}  // namespace

// The checks spell the types as the OpenCV macros expand.
// clang-format off
void linearPyrDown_8UC1(cv::Mat _src, cv::Mat _dst) {
  RASSERT(_src.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0);
  RASSERT(_dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0);
  // The upper bound keeps row 2y + 1 inside the source; the lower one lets an odd last row be
  // dropped, as 5 rows become 2.
  RASSERT(_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows, 0);
  RASSERT(_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols, 0);
  averageDown<1>(_src, _dst);
}

void linearPyrDown_8UC3(cv::Mat _src, cv::Mat _dst) {
  RASSERT(_src.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)), 0);
  RASSERT(_dst.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)), 0);
  RASSERT(_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows, 0);
  RASSERT(_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols, 0);
  averageDown<3>(_src, _dst);
}
// clang-format on

int buildOpticalFlowPyramid(cv::InputArray _img, cv::OutputArrayOfArrays pyramid, cv::Size winSize,
                            int maxLevel, int pyrBorder, bool tryReuseInputImage) {
  const cv::Mat img = _img.getMat();
  RASSERT(img.depth() == 0 && winSize.width > 2 && winSize.height > 2, 0);
  pyramid.create(1, maxLevel + 1, 0, -1, true);

  if (tryReuseInputImage && (pyrBorder & cv::BORDER_ISOLATED) == 0 && hasRoom(img, winSize)) {
    pyramid.getMatRef(0) = img;
  } else {
    cv::Mat& level0 = pyramid.getMatRef(0);
    cv::Mat inner = prepareLevel(level0, img.size(), winSize, img.type());
    // Only the inner pixels are written in this mode; the margin keeps whatever the buffer held.
    if (pyrBorder == cv::BORDER_TRANSPARENT)
      img.copyTo(inner);
    else
      cv::copyMakeBorder(img, level0, winSize.height, winSize.height, winSize.width, winSize.width,
                         pyrBorder);
    level0.adjustROI(-winSize.height, -winSize.height, -winSize.width, -winSize.width);
  }

  cv::Mat previous = pyramid.getMatRef(0);
  cv::Size size = img.size();
  for (int level = 0;; ++level) {
    size = cv::Size(size.width / 2, size.height / 2);
    // A level must be larger than the window both ways. For 100 × 80 and a window of 21, level 1
    // is 50 × 40, but 25 × 20 fails, so the list is cut to two entries and 1 is returned.
    if (winSize.width >= size.width || winSize.height >= size.height) {
      pyramid.create(1, level + 1, 0, -1, true);
      return level;
    }
    if (level + 1 > maxLevel) return maxLevel;

    cv::Mat& buffer = pyramid.getMatRef(level + 1);
    cv::Mat current = prepareLevel(buffer, size, winSize, img.type());
    timeStamp(151 + level, true, "linearPyrDown", 97);
    if (img.channels() == 1)
      linearPyrDown_8UC1(previous, current);
    else if (img.channels() == 3)
      linearPyrDown_8UC3(previous, current);
    else
      cv::pyrDown(previous, current, size, cv::BORDER_REFLECT_101);
    timeStamp(151 + level, false, "linearPyrDown", 97);
    // The isolated flag makes the border come from the level's own pixels; without it the unfilled
    // margin around `current` would be taken as image content.
    if (pyrBorder != cv::BORDER_TRANSPARENT)
      cv::copyMakeBorder(current, buffer, winSize.height, winSize.height, winSize.width,
                         winSize.width, pyrBorder | cv::BORDER_ISOLATED);
    buffer.adjustROI(-winSize.height, -winSize.height, -winSize.width, -winSize.width);
    previous = buffer;
  }
}

}  // namespace lkpyramid
