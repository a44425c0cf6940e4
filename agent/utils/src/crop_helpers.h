// Image geometry shared by pipeline nodes and process handlers: object crops
// of a minimum size, and the mapping of a cropped module's coordinates back
// to the frame. Stateless; callable from any thread.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

// Cuts the part of `img` under `rect` (pixels of `img`) into a new image of at
// least minW x minH. A smaller cut is enlarged around the rectangle's own
// centre; where the enlarged cut leaves the image it is filled with `fill`,
// and then `out` keeps its buffer when it already has that size and type.
// `outRect` is the cut in pixels of `img`, possibly reaching past its edges.
// With `checkOverlap`, a rectangle that does not overlap the image is refused
// first. Returns false, leaving `out` and `outRect` untouched, when nothing is
// left to cut, also for a non-finite rectangle or one beyond the int range.
// Throws cv::Exception (StsAssert) for an empty image, then for a minimum
// size that is not positive.
bool cropWithMinSizeKeepCenter(const cv::Mat& img, const cv::Rect_<float>& rect, int minW,
                               int minH, cv::Mat& out, cv::Rect& outRect, const cv::Scalar& fill,
                               bool checkOverlap);

// Maps coordinates of a module that worked on a sub-region of the frame (the
// module crop, pixels of the frame) to the frame. Without the cropped flag
// the module saw the whole frame. Arithmetic in float; integer results are
// truncated toward zero. The rectangles are not checked: a zero frame size
// gives non-finite points.
class CroppNormalizer {
 public:
  CroppNormalizer(const cv::Rect& frameRect, const cv::Rect& moduleCropRect, bool cropped);

  // Fractions of the module crop to fractions of the frame.
  cv::Point_<float> normalizePoint(const cv::Point_<float>& point) const;

  // Fractions of the module crop (or of the frame, uncropped) to pixels of
  // the frame.
  cv::Rect normalizeRect(const cv::Rect_<float>& rect) const;

  // Pixels of the module crop to pixels of the frame, in place.
  void normalizeFaceCenter(cv::Point_<float>& point) const;

 private:
  cv::Rect frameRect;
  cv::Rect moduleCropRect;
  bool cropped;
};
