/*
 * Holds the parts shared by the fitters: the process-wide count of built tables, the flat shape's
 * 3D view and the default fit overloads. The defaults form a chain: an upright rectangle becomes a
 * rotated one, then the key points are dropped, and the pure virtual three-argument fit does the
 * work.
 */
#include "fitters/fitter.h"

#include <atomic>
#include <utility>

namespace vud::fitter {

namespace {

std::atomic<int64_t> tables_built{0};

}  // namespace

int64_t FitterParams::built_tables() { return tables_built.load(); }

void FitterParams::count_built_tables() { ++tables_built; }

IShape::~IShape() = default;

std::vector<cv::Point3f> FlatShape::getPoints3D() const {
  std::vector<cv::Point3f> result;
  result.reserve(_points.size());
  for (const cv::Point2f& p : _points) result.emplace_back(p.x, p.y, 0.0f);
  return result;
}

IFitter::~IFitter() = default;

IFitter::ShapePtr IFitter::fit(const ImagePtr& image, float scale, const cv::Rect& rect,
                               VudKeyPoints key_points) const {
  // RotatedRect takes a centre, not a corner: a 40 × 60 rectangle at (10, 20) gets the centre (30,
  // 50).
  const cv::RotatedRect rotated(
      cv::Point2f(static_cast<float>(rect.x) + 0.5f * static_cast<float>(rect.width),
                  static_cast<float>(rect.y) + 0.5f * static_cast<float>(rect.height)),
      cv::Size2f(static_cast<float>(rect.width), static_cast<float>(rect.height)), 0.0f);
  // A virtual call, so a fitter that overrides the rotated overload still receives the key points.
  return fit(image, scale, rotated, std::move(key_points));
}

IFitter::ShapePtr IFitter::fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
                               VudKeyPoints /*key_points*/) const {
  return fit(image, scale, rect);
}

}  // namespace vud::fitter
