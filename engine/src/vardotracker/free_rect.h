// The head tracker's region: one 3 × 3 matrix that maps the unit square onto
// the region in the image, so a region can be moved, turned, scaled, blended
// with another, tested for overlap and cut out of a frame upright. A plain
// value with no synchronisation of its own.
//
// Unit point (u, v) maps to H·(u, v, 1)ᵀ; its corners, always in this order,
// are the images of (0, 0), (0, 1), (1, 1), (1, 0). Point mappings use only
// the first two rows of H; products keep all nine entries.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace vardotracker {

class FreeRect {
 public:
  // The unit square at the image origin.
  FreeRect();
  // The axis-aligned box.
  explicit FreeRect(const cv::Rect_<int>& r);
  // A deep copy of `m`; the size is not checked here.
  explicit FreeRect(cv::Mat_<float> m);
  FreeRect(const FreeRect& other);
  FreeRect& operator=(const FreeRect& other);

  // Shares the rect's storage; for reading.
  cv::Mat_<float> getHomography() const { return homography; }

  // Applies the image-plane transform `m` to the region (H becomes m·H).
  void move(const cv::Mat_<float>& m);
  // Shifts an affine region by (dx, dy).
  void move(float dx, float dy);
  // The image-plane transform that, given to move(), scales the region along
  // its own axes about its centre, turns it by `angle` radians (image x
  // towards image y) about that centre and shifts it by (dx, dy).
  cv::Mat_<float> makeTransform(float angle, float dx, float dy, float scaleX, float scaleY) const;

  std::vector<cv::Point2f> getCorners() const;
  // Unit points to image points.
  std::vector<cv::Point2f> getOutside(const std::vector<cv::Point2f>& unitPoints) const;
  // Image points to unit points.
  std::vector<cv::Point2f> getInside(const std::vector<cv::Point2f>& imagePoints) const;

  // Inside the unit square, bounds included; one entry per point.
  void containsRectInside(const std::vector<cv::Point2f>& unitPoints,
                          std::vector<bool>* result) const;
  std::vector<bool> containsRectInside(const std::vector<cv::Point2f>& unitPoints) const;
  std::vector<bool> containsRect(const std::vector<cv::Point2f>& imagePoints) const;
  // Inside the ellipse inscribed in the unit square, bound included.
  void containsEllipseInside(const std::vector<cv::Point2f>& unitPoints,
                             std::vector<bool>* result) const;
  void containsEllipseInside(const std::vector<cv::Point2f>& unitPoints,
                             std::vector<int>* result) const;
  std::vector<bool> containsEllipseInside(const std::vector<cv::Point2f>& unitPoints) const;
  std::vector<bool> containsEllipse(const std::vector<cv::Point2f>& imagePoints) const;
  // The share of `other`'s area inside this region, sampled on a 20 × 20
  // grid; 0 when this region is degenerate (its matrix has no inverse).
  float containsFactor(const FreeRect& other) const;

  // The bounding box of the corners, one pixel wider and taller than their
  // span.
  explicit operator cv::Rect_<int>() const;
  // Centre, side lengths and the angle of the u axis in degrees.
  explicit operator cv::RotatedRect() const;

  // Drawing does nothing on a null image.
  void draw(cv::Mat* image, const cv::Scalar& colour, int thickness) const;
  void drawEllipse(cv::Mat* image, const cv::Scalar& colour, int thickness) const;

  // The similarity that carries the region onto an upright box of `size`
  // inside a margin of `border` pixels.
  cv::Matx<float, 3, 3> getExtractHomography(float border, cv::Size_<float> size) const;
  // The region cut out upright with its margin; a `dsize` without area takes
  // the box's size plus both margins, rounded.
  cv::Mat extractRect(cv::Mat image, float border, cv::Size_<float> size, int flags, int borderMode,
                      const cv::Scalar& borderValue, cv::Size dsize) const;

 private:
  cv::Mat_<float> homography;
};

// The weighted mean of the two matrices; the weights must not sum to 0.
FreeRect combineFreeRects(const FreeRect& a, const FreeRect& b, float wa, float wb);
// `target` moved by the image transform that carries `from` onto `to`.
FreeRect moveWithRect(const FreeRect& from, const FreeRect& to, const FreeRect& target);
// The largest displacement between the two regions' rotated-rectangle
// corners, relative to their mean side length.
float relativeDistance(const FreeRect& a, const FreeRect& b);

// Writes the points carried by the first two rows of `m` (`dst` may be `src`).
void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          cv::Matx<float, 3, 3> m);
// Checks that `mat` is 3 × 3.
void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          const cv::Mat_<float>& mat);
// Checks that `mat` holds single-channel floats, then that it is 3 × 3.
void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          const cv::Mat& mat);

}  // namespace vardotracker
