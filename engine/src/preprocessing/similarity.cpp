#include "preprocessing/similarity.h"

#include <opencv2/core.hpp>

namespace vud::preprocessors::common {

cv::Mat getTransf(cv::Point_<double> a0, cv::Point_<double> a1, cv::Point_<double> b0,
                  cv::Point_<double> b1) {
  // Unknowns (c, s, tx, ty) of x' = c·x + s·y + tx, y' = −s·x + c·y + ty;
  // everything in floats, so results match those the networks were trained on.
  const auto x0 = static_cast<float>(a0.x), y0 = static_cast<float>(a0.y);
  const auto x1 = static_cast<float>(a1.x), y1 = static_cast<float>(a1.y);
  const cv::Matx44f a(x0, y0, 1.f, 0.f,   //
                      y0, -x0, 0.f, 1.f,  //
                      x1, y1, 1.f, 0.f,   //
                      y1, -x1, 0.f, 1.f);
  const cv::Vec4f b(static_cast<float>(b0.x), static_cast<float>(b0.y), static_cast<float>(b1.x),
                    static_cast<float>(b1.y));
  cv::Matx44f pseudo_inverse;
  cv::invert(a, pseudo_inverse, cv::DECOMP_SVD);
  const cv::Vec4f p = pseudo_inverse * b;
  return (cv::Mat_<float>(2, 3) << p[0], p[1], p[2], -p[1], p[0], p[3]);
}

}  // namespace vud::preprocessors::common
