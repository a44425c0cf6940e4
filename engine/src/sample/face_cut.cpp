// Face cuts: the three cut geometries of a sample and the two producers that
// write a cut, from the working image or from the caller's frame.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "preprocessing/similarity.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::fitter::VudKeyPoints;
using vud::preprocessors::common::getTransf;

namespace {

// Token frontal proportions: eye distance a quarter of the width, eye line
// at 0.6 of the width, height width / 0.75.
constexpr double kTokenEyeDistanceShare = 0.25;
constexpr double kTokenEyeLine = 0.6;
constexpr double kTokenAspect = 0.75;

// Full frontal: the least chin depth and half head width in eye distances,
// head length in chin depths, the cut's width in heights, and the descent.
constexpr double kFullMinChinDepth = 2.0;
constexpr double kFullMinHalfWidth = 1.43;
constexpr double kFullHeadLength = 1.9;
constexpr double kFullStartHeight = 1.34;
constexpr double kFullWidthShare = 0.77;
constexpr double kFullStep = 0.1;
constexpr int kFullMaxEvaluations = 20;

// The producers' warp: bilinear through the inverse map, black border.
constexpr int kWarpFlags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;

cv::Matx<float, 2, 3> toMatx(const cv::Mat& m) {
  cv::Matx<float, 2, 3> out;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<float>(r, c);
  }
  return out;
}

cv::Size evenSides(cv::Size size) {
  size.width += size.width % 2;
  size.height += size.height % 2;
  return size;
}

// One constraint c_H·H + c_b·b ≤ c of the full frontal fit.
struct Constraint {
  double c_h;
  double c_b;
  double c;
};

// The penalty descent on (H, b): from the start point, at most a fixed
// number of evaluations, keeping the cheapest pair seen.
cv::Point2d fitFullFrontal(double x, double a, double t) {
  const Constraint constraints[] = {
      {-1, 0, -1.82 * (2 * x)}, {1, 0, 2.6 * (2 * x)}, {-1, 0, -1.25 * a}, {1, 0, 1.43 * a},
      {-1, 2, -2 * t},          {1, -2, 3.333 * t},    {0, -1, 0},         {-1, 1, a},
  };
  double h = kFullStartHeight * a;
  double b = 0.5 * (kFullStartHeight * a - a);
  double best_cost = 1e9, best_h = h, best_b = b;
  for (int i = 0; i < kFullMaxEvaluations; ++i) {
    double cost = 0, grad_h = 0, grad_b = 0;
    for (const auto& k : constraints) {
      const double e = k.c_h * h + k.c_b * b - k.c;
      if (e > 0) {
        cost += e * e;
        grad_h += 2 * e * k.c_h;
        grad_b += 2 * e * k.c_b;
      }
    }
    if (cost < best_cost) {
      best_cost = cost;
      best_h = h;
      best_b = b;
    }
    if (cost == 0) break;
    h -= kFullStep * grad_h;
    b -= kFullStep * grad_b;
  }
  return {best_h, best_b};
}

// Before the warp allocates it: a cut of sides the record or the caller made
// absurd is refused (RawSample::max_cut_side, max_cut_in_diagonals).
void checkCutSize(const cv::Size& size, const imaget::ImageT& picture) {
  const double bound = std::min<double>(
      RawSample::max_cut_side,
      RawSample::max_cut_in_diagonals *
          std::hypot(static_cast<double>(picture.cols), static_cast<double>(picture.rows)));
  RASSERT_HINT(
      size.width > 0 && size.height > 0 && size.width <= bound && size.height <= bound, 0xa47b2c5e,
      "RawSample: a face cut of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
          " exceeds " + std::to_string(RawSample::max_cut_side) + " pixels or " +
          std::to_string(static_cast<int>(RawSample::max_cut_in_diagonals)) + " diagonals of " +
          std::to_string(picture.cols) + "x" + std::to_string(picture.rows),
      "");
}

// The picture as the caller asked for it; the caller's failures all come
// before the first write.
void writeRaw(deze::stl_wraps::WrapOStream& out, const cv::Mat& image) {
  const size_t row_bytes = static_cast<size_t>(image.cols) * image.elemSize();
  if (image.isContinuous()) {
    out.write(reinterpret_cast<const char*>(image.data), row_bytes * image.rows);
    return;
  }
  for (int r = 0; r < image.rows; ++r)
    out.write(reinterpret_cast<const char*>(image.ptr(r)), row_bytes);
}

}  // namespace

void RawSample::prepareBaseFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const {
  const float w = _rrect.size.width;
  const float h = _rrect.size.height;
  const float cut_w = w + 0.5f * w;
  const float cut_h = h + 0.5f * w;
  size = cv::Size(detail::checkedInt(std::floor(cut_w + 0.5f), "base cut width"),
                  detail::checkedInt(std::floor(cut_h + 0.5f), "base cut height"));
  cv::Point2f corners[4];
  cv::RotatedRect(_rrect.center, cv::Size2f(cut_w, cut_h), 0).points(corners);
  // corners[0] is the bottom-left corner, corners[1] the top-left one.
  m = toMatx(getTransf({0, cut_h}, {0, 0}, corners[0], corners[1]));
}

void RawSample::prepareTokenFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const {
  RASSERT_HINT(_type == SAMPLE_TYPE_FRONTAL, 0x84f9cf1b,
               "Token Frontal cut supports only Frontal samples", "");
  RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0x83167a34);
  RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x71654c0a);
  const cv::Point2d left = _keypoints[VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right = _keypoints[VudKeyPoints::FF_RIGHT_EYE];
  const double s = cv::norm(left - right) / kTokenEyeDistanceShare;
  const double eye_x = 0.5 - kTokenEyeDistanceShare / 2;
  m = toMatx(
      getTransf({eye_x * s, kTokenEyeLine * s}, {(1 - eye_x) * s, kTokenEyeLine * s}, left, right));
  size = cv::Size(detail::checkedInt(std::floor(s + 0.5), "token cut width"),
                  detail::checkedInt(std::floor(s / kTokenAspect + 0.5), "token cut height"));
}

void RawSample::prepareFullFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const {
  RASSERT_HINT(_type == SAMPLE_TYPE_FRONTAL, 0xa6cbf4e4,
               "Full Frontal cut supports only Frontal samples", "");
  RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0x9cf8f676);
  RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0xf5d59d5e);
  const cv::Point2d left = _keypoints[VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right = _keypoints[VudKeyPoints::FF_RIGHT_EYE];
  const double d = cv::norm(left - right);

  // 1. The face frame: eye midpoint at the origin, eye line on the x axis.
  const cv::Mat to_face = getTransf(left, right, {-d / 2, 0}, {d / 2, 0});
  const std::vector<cv::Point2d> key = _keypoints.getAllCvPoints();
  std::vector<cv::Point2d> points;
  cv::transform(key, points, to_face);
  RASSERT(points.size() > 2, 0x23e4ebd2);

  // 2. The head's extent below and beside the eyes, and its length.
  double mx = 0, my = 0;
  for (const auto& p : points) {
    mx = std::max(mx, std::abs(p.x));
    my = std::max(my, p.y);
  }
  const double y = std::max(my, kFullMinChinDepth * d);
  const double x = std::max(mx, kFullMinHalfWidth * d);
  const double a = kFullHeadLength * y;
  const double t = a - y;

  // 3. The cut's height and top margin, then its size and eye line.
  const cv::Point2d fit = fitFullFrontal(x, a, t);
  const int width =
      detail::checkedInt(std::floor(kFullWidthShare * fit.x + 0.5), "full frontal cut width");
  size = cv::Size(width, detail::checkedInt(std::floor(fit.x + 0.5), "full frontal cut height"));
  const double eye_line = fit.y + t;
  m = toMatx(
      getTransf({width / 2.0 - d / 2, eye_line}, {width / 2.0 + d / 2, eye_line}, left, right));
}

void RawSample::prepareFaceCut(int cut_type, cv::Matx<float, 2, 3>& m, cv::Size& size) const {
  switch (cut_type) {
    case FACE_CUT_BASE:
      prepareBaseFaceCut(m, size);
      break;
    case FACE_CUT_FULL_FRONTAL:
      prepareFullFaceCut(m, size);
      break;
    case FACE_CUT_TOKEN_FRONTAL:
      prepareTokenFaceCut(m, size);
      break;
    default:
      RERROR(0x83eaad76, "wrong cut type");
  }
  size = evenSides(size);
}

void RawSample::cutFaceImage(deze::stl_wraps::WrapOStream& binary_stream, int& width, int& height,
                             int format, int color_model, int cut_type,
                             apiException** out_exception) const {
  convertErrors(out_exception, 0x14c54d8f, [&] {
    RASSERT(_image, 0xd644b16a);
    cv::Matx<float, 2, 3> m;
    cv::Size size;
    prepareFaceCut(cut_type, m, size);
    checkCutSize(size, *_image);
    const auto warped = imaget::ImageT::warpAffine(false, _image, m, size, false, kWarpFlags,
                                                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat image_to_save = warped->getBGRorGray();
    RASSERT(!image_to_save.empty(), 0x708e13ee);
    RASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xed034928);
    width = image_to_save.cols;
    height = image_to_save.rows;

    if (color_model == -1) {
      std::vector<uint8_t> encoded;
      encodeImage(image_to_save, format, encoded);
      binary_stream.write(reinterpret_cast<const char*>(encoded.data()), encoded.size());
      return;
    }
    if (color_model == irawimage::FORMAT_GRAY) {
      if (image_to_save.channels() == 3)
        cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2GRAY);
      RASSERT(image_to_save.type() == CV_8UC1, 0xe5d5fb46);
    } else {
      RASSERT(image_to_save.type() == CV_8UC3, 0x89a01794);
      if (color_model == irawimage::FORMAT_RGB) {
        cv::cvtColor(image_to_save, image_to_save, cv::COLOR_BGR2RGB);
      } else if (color_model != irawimage::FORMAT_BGR) {
        RASSERT_HINT(false, 0x95857e9a, "YUV color_model not supported yet", "");
      }
    }
    writeRaw(binary_stream, image_to_save);
  });
}

void RawSample::cutFaceImage2(const void* data, int image_width, int image_height, int format,
                              bool with_crop, int offset_x, int offset_y, int data_width,
                              int data_height, deze::stl_wraps::WrapOStream& binary_stream,
                              int image_format, int cut_type, apiException** out_exception) const {
  convertErrors(out_exception, 0x9892118f, [&] {
    const auto image = imaget::ImageT::makeFromIRawImage(
        data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
        data_height, true, "RawSample::cutFaceImage");
    cv::Matx<float, 2, 3> m;
    cv::Size size;
    prepareFaceCut(cut_type, m, size);

    // The same cut at the frame's resolution: it grows by 1/scale, so only
    // the shift changes.
    const double s = _image_scale;
    size = evenSides(cv::Size(detail::checkedInt(std::trunc(size.width / s), "cut width"),
                              detail::checkedInt(std::trunc(size.height / s), "cut height")));
    checkCutSize(size, *image);
    m(0, 2) = static_cast<float>(m(0, 2) / s + _image_offset.x);
    m(1, 2) = static_cast<float>(m(1, 2) / s + _image_offset.y);

    const auto warped = imaget::ImageT::warpAffine(false, image, m, size, false, kWarpFlags,
                                                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    const cv::Mat image_to_save = warped->getBGRorGray();
    RASSERT(!image_to_save.empty(), 0x50794254);
    RASSERT(image_to_save.type() == CV_8UC1 || image_to_save.type() == CV_8UC3, 0xa64f5e16);
    std::vector<uint8_t> encoded;
    encodeImage(image_to_save, image_format, encoded);
    binary_stream.write(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  });
}

}  // namespace deze::facerec
