#include "recognizer/fda_crop_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/module.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "util/cnn_loader.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace deze::facerec::cnnrimpl::crop_by_fda {

namespace {

using Matx23 = cv::Matx<float, 2, 3>;
using vud::fitter::VudKeyPoints;
namespace cbf = vud::crop_by_fda;

constexpr int kInsightfaceRounds = 10;
constexpr int kMaskRounds = 5;
// 1/255 in single precision: 255 becomes exactly 1.
constexpr float kPixelScale = 0.003921569f;

Matx23 insightfaceMatrix(const std::vector<cv::Point2f>& p, int S) {
  const auto s = static_cast<float>(S * (1.0 / 112));
  std::vector<cv::Point2f> reference, image;
  for (int i = 0; i < 5; ++i) {
    reference.emplace_back(cbf::kInsightfaceTemplate[i][0] * s,
                           cbf::kInsightfaceTemplate[i][1] * s);
    image.push_back(p[static_cast<size_t>(cbf::kInsightfacePoints[i])]);
  }
  return vud::utils::estimate_scaled_rigid_transform(reference, image, kInsightfaceRounds);
}

Matx23 maskMatrix(const std::vector<cv::Point2f>& p, const std::vector<float>& vis, int S) {
  const int base_crop_size = S;
  RASSERT(base_crop_size == 112, 0xe0b8111a);
  const cv::Point2f eye = (p[7] + p[10]) / 2.f;
  cv::Point2f mouth;
  if (vis[17] > 0.5f && vis[19] > 0.5f) {
    mouth = (p[17] + p[18] + p[19]) / 3.f;
  } else {
    mouth = vis[17] > vis[19] ? p[17] : p[19];
  }
  // The tangent of the eye line's slope, not the slope: the masked-face
  // networks were trained on crops placed so.
  const float dy = p[10].y - p[7].y, dx = p[10].x - p[7].x;
  const auto m1 = static_cast<float>(std::tan(static_cast<double>(dy) / (dx + 1e-6)));
  const float m2 = std::tan(std::atan(m1) + 1.5707964f);
  float gx = 0, gy = 0;
  for (const auto& q : p) {
    gx += q.x;
    gy += q.y;
  }
  gx /= 21;
  gy /= 21;
  // In double: for level eyes m2 is about -2e7, and single precision would
  // cancel both points onto the centre.
  const double dm1 = m1, dm2 = m2;
  auto project = [&](const cv::Point2f& q) {
    const double x = (dm2 * gx - dm1 * q.x - (gy - static_cast<double>(q.y))) / (dm2 - dm1);
    return cv::Point2f(static_cast<float>(x), static_cast<float>(dm2 * (x - gx) + gy));
  };
  return vud::utils::estimate_scaled_rigid_transform({cbf::kMaskEyeLine, cbf::kMaskMouth},
                                                     {project(eye), project(mouth)}, kMaskRounds);
}

cv::Vec3f unit(const cv::Vec3d& v) {
  const cv::Vec3d u = v / cv::norm(v);
  return {static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])};
}

Matx23 headPoseMatrix(const std::vector<cv::Point2f>& p, const std::vector<float>& vis,
                      const cv::Vec3f& top, const cv::Vec3f& front, int S, cbf::CropType type) {
  // The more visible side goes above the crop's diagonal.
  const float lv = vis[6] + vis[7] + vis[8], rv = vis[9] + vis[10] + vis[11];
  float ls = lv, rs = rv;
  if (type != cbf::EYE_CROP) {
    ls = (lv + vis[0] + vis[1] + vis[2]) / 3 + vis[12] + vis[13] + vis[17];
    rs = (rv + vis[3] + vis[4] + vis[5]) / 3 + vis[16] + vis[15] + vis[19];
  }
  const bool mirrored = ls > rs;

  const float a = mirrored ? top[0] - top[1] : -top[0] - top[1];
  const float b = mirrored ? -top[0] - top[1] : top[1] - top[0];
  const double extent = type == cbf::FACE_CROP ? 170 : type == cbf::EYE_CROP ? 60 : 100;
  const double length = std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b);
  const auto A = static_cast<float>(extent * a / length);
  const auto B = static_cast<float>(extent * b / length);

  auto weighted = [&](std::initializer_list<int> indices) {
    float sx = 0, sy = 0, sw = 0;
    for (int i : indices) {
      sx += vis[i] * p[i].x;
      sy += vis[i] * p[i].y;
      sw += vis[i];
    }
    return cv::Point2f(sx / sw, sy / sw);
  };
  cv::Point2f c;
  if (type == cbf::FACE_CROP) {
    c = weighted({6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  } else if (type == cbf::NOSE_MOUTH_CROP) {
    c = weighted({13, 14, 15, 17, 18, 19});
  } else {
    c = mirrored ? (p[1] + p[7]) / 2.f : (p[4] + p[10]) / 2.f;
  }

  // Pixels per model unit: the head model seen along the head's
  // directions, fitted to the points with weights vis².
  const cv::Vec3d td(top[0], top[1], top[2]), fd(front[0], front[1], front[2]);
  const cv::Vec3f t = unit(td), f = unit(fd), x = unit(td.cross(fd));
  float W = 0, Su = 0, Sw = 0, Suu = 0, Sx = 0, Sy = 0, Sux = 0;
  for (size_t i = 0; i < cbf::kMeanShape.size(); ++i) {
    const cv::Point3f& m = cbf::kMeanShape[i];
    const float u = x[0] * m.x - f[0] * m.y + t[0] * m.z;
    const float w = x[1] * m.x - f[1] * m.y + t[1] * m.z;
    const float o = vis[i] * vis[i];
    W += o;
    Su += o * u;
    Sw += o * w;
    Suu += o * (u * u + w * w);
    Sx += o * p[i].x;
    Sy += o * p[i].y;
    Sux += o * (u * p[i].x + w * p[i].y);
  }
  const float k = (W * Sux - Su * Sx - Sw * Sy) / (W * Suu - Su * Su - Sw * Sw);

  const float q = k / static_cast<float>(S), h = static_cast<float>(S) / 2;
  if (mirrored) {
    return Matx23(-q * A, q * B, c.x - h * (q * B - q * A),  //
                  q * B, q * A, c.y - h * (q * A + q * B));
  }
  return Matx23(q * A, q * B, c.x - h * (q * A + q * B),  //
                -q * B, q * A, c.y - h * (q * A - q * B));
}

}  // namespace

cv::Matx<float, 2, 3> fdaCropMatrix(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& visibilities, const cv::Vec3f& top,
                                    const cv::Vec3f& front, int S,
                                    vud::crop_by_fda::CropType crop_type) {
  switch (crop_type) {
    case cbf::FACE_CROP:
    case cbf::EYE_CROP:
    case cbf::NOSE_MOUTH_CROP:
      return headPoseMatrix(points, visibilities, top, front, S, crop_type);
    case cbf::FACE_CROP_INSIGHTFACE:
      return insightfaceMatrix(points, S);
    case cbf::MASK_CROP:
      return maskMatrix(points, visibilities, S);
    default:
      RASSERT(false, 0x8c46c545);
  }
  return {};
}

cv::RotatedRect fdaFittingSquare(const VudKeyPoints& keypoints) {
  const std::vector<cv::Point2d> q = keypoints.getAllCvPoints();
  const size_t n = q.size();
  cv::Point2d mean(0, 0);
  for (const auto& p : q) mean += p;
  mean = n ? cv::Point2d(mean.x * (1.0 / n), mean.y * (1.0 / n)) : mean;
  // Five face-axis vectors from eye level to mouth or chin, averaged.
  auto axis = [&q](std::initializer_list<std::pair<int, int>> pairs) {
    cv::Point2d s(0, 0);
    for (const auto& pr : pairs)
      s += q[static_cast<size_t>(pr.second)] - q[static_cast<size_t>(pr.first)];
    return s;
  };
  const double f08 = 0.800000011920929;
  cv::Point2d centre, down;
  switch (n) {
    case 2: {
      RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_UNDEFINED, 0x749f4782);
      const cv::Point2d l = keypoints[VudKeyPoints::FF_LEFT_EYE];
      const cv::Point2d r = keypoints[VudKeyPoints::FF_RIGHT_EYE];
      centre = {mean.x + 0.5 * (l.y - r.y), mean.y + 0.5 * (r.x - l.x)};
      down = 1.100000023841858 * cv::Point2d(l.y - r.y, r.x - l.x);
      break;
    }
    case 21:
      RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_FDA, 0x842398cb);
      centre = {(2 * mean.x + q[12].x + q[16].x) / 4, (2 * mean.y + q[12].y + q[16].y) / 4};
      down = 0.2 * f08 * axis({{6, 17}, {8, 20}, {14, 20}, {9, 20}, {11, 19}});
      break;
    case 31: {
      RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_LBF29, 0x245149a8);
      const cv::Point2d s = 0.2 * axis({{11, 23}, {14, 23}, {6, 26}, {17, 25}, {20, 25}});
      centre = mean + 0.1 * s;
      down = 1.1 * s;
      break;
    }
    case 47:
      RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_ESR, 0xa59c699d);
      centre = mean;
      down = 0.2 * 0.8500000238418579 * axis({{8, 22}, {10, 37}, {21, 38}, {11, 39}, {9, 23}});
      break;
    case 70:
    case 101:
      if (n == 70) {
        RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_LBF68, 0xdf94eef1);
      } else {
        RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_LBF68_29, 0x6f1c444d);
      }
      centre = mean;
      down = 0.2 * f08 * axis({{36, 48}, {39, 7}, {42, 9}, {45, 54}, {27, 8}});
      break;
    case 470:
      RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_MESH, 0x91e3434a);
      centre = q[5];
      down = q[175] - q[5];
      break;
    default:
      RASSERT(false, 0xd3e8afbf);
  }
  const double side = 2 * std::sqrt(down.x * down.x + down.y * down.y);
  const double angle = std::atan2(-down.x, down.y) * 57.29577951308232;
  return cv::RotatedRect(cv::Point2f(static_cast<float>(centre.x), static_cast<float>(centre.y)),
                         cv::Size2f(static_cast<float>(side), static_cast<float>(side)),
                         static_cast<float>(angle));
}

void checkFittedKeypoints(const VudKeyPoints& result) {
  RASSERT(result.points_source == vud::fitter::VudKeyPoints::PS_FDA, 0x2315aa2c);
  RASSERT(result.with_directions, 0xf4d94e4a);
  RASSERT(result.with_points_visibility, 0x85582bcc);
}

CnnRunner& CnnRunner::operator=(CnnRunner&& other) {
  divide_by_255 = other.divide_by_255;
  use_color = other.use_color;
  input_size = other.input_size;
  crop_type = other.crop_type;
  if (fda_fitter != other.fda_fitter) fda_fitter = other.fda_fitter;
  if (cnn != other.cnn) cnn = other.cnn;
  return *this;
}

VudKeyPoints CnnRunner::makeFdaKeypoints(std::shared_ptr<imaget::ImageT> image,
                                         const VudKeyPoints& keypoints) const {
  RASSERT(!empty(), 0x6f944fbd);
  RASSERT(!keypoints.empty(), 0x0fd4f1d5);
  keypoints.assertCorrect();
  if (keypoints.points_source == VudKeyPoints::PS_FDA && keypoints.with_directions &&
      keypoints.with_points_visibility) {
    return keypoints;
  }
  const cv::RotatedRect square = fdaFittingSquare(keypoints);
  VudKeyPoints result =
      fda_fitter->fit_impl(image, square, VudKeyPoints(), vud::fitter::IShape::Pose())
          ->getKeyPoints();
  checkFittedKeypoints(result);
  return result;
}

cv::Matx<float, 2, 3> CnnRunner::cropMatrix(const VudKeyPoints& keypoints) const {
  RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_FDA, 0xbb897187);
  RASSERT(keypoints.with_directions, 0x9a764c30);
  RASSERT(keypoints.with_points_visibility, 0xb93f558a);
  std::vector<cv::Point2f> points;
  std::vector<float> points_visibility;
  for (const auto& p : keypoints.getAllPoints()) {
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    points_visibility.push_back(p.visibility_score);
  }
  const auto base_crop_size = static_cast<int32_t>(std::max(input_size.rows, input_size.cols));
  // The runner always works on FDA points; the name keeps the check's text.
  constexpr bool construct_fda_kps = false;
  RASSERT(base_crop_size > 0, 0xb90dcb06);
  RASSERT(points.size() == 21 || construct_fda_kps, 0x027cf904);
  RASSERT(points_visibility.size() == 21 || construct_fda_kps, 0x127c4cf3);
  return fdaCropMatrix(points, points_visibility, keypoints.top_direction,
                       keypoints.front_direction, base_crop_size, crop_type);
}

void CnnRunner::fillInput(imaget::ImageT& crop, vud::cnn::Data& input,
                          vud::cnn::FloatsAllocator* allocator) const {
  input.resize(this->input_size, allocator);
  float* out = input.ptr();
  const float factor = divide_by_255 ? kPixelScale : 1.f;
  // Signed copies, so the checks compare like with like.
  const struct {
    int64_t rows, cols;
  } input_size{static_cast<int64_t>(this->input_size.rows),
               static_cast<int64_t>(this->input_size.cols)};
  if (!use_color) {
    const cv::Mat cv_input = crop.getGray();
    RASSERT(cv_input.type() == CV_8UC1, 0x9104db6d);
    for (int r = 0; r < cv_input.rows; ++r) {
      const uchar* row = cv_input.ptr<uchar>(r);
      for (int c = 0; c < cv_input.cols; ++c) *out++ = row[c] * factor;
    }
    return;
  }
  const cv::Mat cv_input = crop.getBGRorGray();
  RASSERT(cv_input.rows == input_size.rows, 0x6e8f1e99);
  RASSERT(cv_input.cols == input_size.cols, 0xf058aa03);
  const size_t total = cv_input.total();
  size_t counter = 0;
  if (cv_input.channels() > 1) {
    RASSERT(cv_input.type() == CV_8UC3, 0x731ffbba);
    for (int r = 0; r < cv_input.rows; ++r) {
      const cv::Vec3b* row = cv_input.ptr<cv::Vec3b>(r);
      for (int c = 0; c < cv_input.cols; ++c, counter += 3) {
        *out++ = row[c][2] * factor;
        *out++ = row[c][1] * factor;
        *out++ = row[c][0] * factor;
      }
    }
  } else {
    RASSERT(cv_input.type() == CV_8UC1, 0x59904079);
    for (int r = 0; r < cv_input.rows; ++r) {
      const uchar* row = cv_input.ptr<uchar>(r);
      for (int c = 0; c < cv_input.cols; ++c, counter += 3) {
        const float v = row[c] * factor;
        *out++ = v;
        *out++ = v;
        *out++ = v;
      }
    }
  }
  RASSERT(counter == total * 3, 0x7a9eefe4);
}

void CnnRunner::run(std::shared_ptr<imaget::ImageT> image, const VudKeyPoints& keypoints,
                    vud::cnn::Data& output, vud::cnn::FloatsAllocator* allocator) const {
  RASSERT(!empty(), 0xe6900fa6);
  const Matx23 m = cropMatrix(makeFdaKeypoints(image, keypoints));
  const auto crop = imaget::ImageT::warpAffine(
      !use_color, image, m,
      cv::Size(static_cast<int>(input_size.cols), static_cast<int>(input_size.rows)), true,
      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
  vud::cnn::Data input;
  fillInput(*crop, input, allocator);
  cnn->get().forward(input, output, allocator);
  RASSERT(output.size() == output_size(), 0xb772b728);
}

vud::cnn::Size CnnRunner::output_size() const {
  RASSERT(!empty(), 0x588e44e1);
  return cnn->get().output_size();
}

}  // namespace deze::facerec::cnnrimpl::crop_by_fda
