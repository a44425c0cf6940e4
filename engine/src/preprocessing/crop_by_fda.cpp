#include "preprocessing/crop_by_fda.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>

#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::crop_by_fda {

const std::array<cv::Point3f, kFdaPointsCount> kMeanShape = {{
    {-52.82f, 2.35f, 59.f},   {-35.17f, -8.34f, 65.2f},   {-16.14f, -12.2f, 59.88f},
    {16.14f, -12.2f, 59.88f}, {35.17f, -8.34f, 65.2f},    {52.82f, 2.35f, 59.f},
    {-49.08f, 6.86f, 44.74f}, {-34.12f, -2.64f, 44.92f},  {-19.73f, -0.27f, 43.7f},
    {19.73f, -0.27f, 43.7f},  {34.12f, -2.64f, 44.92f},   {49.08f, 6.86f, 44.74f},
    {-72.89f, 45.18f, 4.57f}, {-17.21f, -24.43f, 5.94f},  {0.f, -42.69f, 8.87f},
    {17.21f, -24.43f, 5.94f}, {72.89f, 45.18f, 4.57f},    {-26.69f, -11.26f, -27.76f},
    {0.f, -26.34f, -26.91f},  {26.69f, -11.26f, -27.76f}, {0.f, -23.58f, -62.17f},
}};

const std::array<ConversionTable, 4> kConversionTables = {{
    {470,
     {70,  105, 107, 336, 334, 300, 33, 468, 133, 362, 469,
      263, 93,  218, 1,   294, 361, 78, -1,  308, 152},
     {13, 14}},
    {31, {0, 1, 2, 3, 4, 5, 11, 29, 14, 17, 30, 20, -1, -1, -1, -1, -1, 23, -1, 25, -1}, {27, 28}},
    {101,
     {18, 19, 21, 22, 24, 25, 36, 68, 39, 42, 69, 45, 3, -1, 30, -1, 14, 48, -1, 54, 8},
     {62, 66}},
    {47, {0, -1, 2, 3, -1, 1, 8, 16, 10, 11, 17, 9, 43, 18, 20, 19, 44, 22, -1, 23, 38}, {38, 31}},
}};

const cv::Point2f kMaskEyeLine(56.f, 51.5f);
const cv::Point2f kMaskMouth(56.f, 92.2f);

namespace {

using Matx23 = cv::Matx<float, 2, 3>;

constexpr int kInsightfaceSolves = 11;
constexpr int kMaskReweightings = 5;

// Extent of crop types 0 to 2, in mean-shape units.
constexpr float kExtent[3] = {170.f, 60.f, 100.f};

// u = a·x + b·y + tx, v = −b·x + a·y + ty from crop (x, y) to image (u, v),
// by least squares reweighted toward the median residual, so one landmark
// gone astray (or a placeholder) pulls the crop little.
Matx23 fitFivePoints(const cv::Point2f (&crop)[5], const cv::Point2f (&image)[5]) {
  float w[5] = {1, 1, 1, 1, 1};
  float a = 0, b = 0, tx = 0, ty = 0;
  for (int solve = 1;; ++solve) {
    // b. Normal equations, in single precision.
    cv::Matx44f n = cv::Matx44f::zeros();
    cv::Vec4f r(0, 0, 0, 0);
    for (int i = 0; i < 5; ++i) {
      const float x = crop[i].x, y = crop[i].y, u = image[i].x, v = image[i].y;
      const float rr = x * x + y * y;
      const cv::Matx44f term(rr, 0, x, y,   //
                             0, rr, y, -x,  //
                             x, y, 1, 0,    //
                             y, -x, 0, 1);
      n += w[i] * term;
      r += w[i] * cv::Vec4f(x * u + y * v, y * u - x * v, u, v);
    }
    // c. Scaled to a unit diagonal, solved by SVD.
    float d[4];
    for (int i = 0; i < 4; ++i)
      d[i] = static_cast<float>(1.0 / std::sqrt(std::fabs(n(i, i)) + 1e-6));
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) n(i, j) *= d[i] * d[j];
      r[i] *= d[i];
    }
    cv::Vec4f s;
    RASSERT_NOEXPR(cv::solve(n, r, s, cv::DECOMP_SVD), 0xb412a730);
    a = s[0] * d[0];
    b = s[1] * d[1];
    tx = s[2] * d[2];
    ty = s[3] * d[3];
    // d. Reweight by the median residual.
    if (solve == kInsightfaceSolves) break;
    float residual[5];
    bool finite = true;
    for (int i = 0; i < 5; ++i) {
      const float x = crop[i].x, y = crop[i].y;
      const float du = image[i].x - (a * x + b * y + tx);
      const float dv = image[i].y - (-b * x + a * y + ty);
      residual[i] = std::sqrt(du * du + dv * dv);
      finite = finite && std::isfinite(residual[i]);
    }
    // Non-finite landmarks leave nothing to order; more rounds cannot help.
    if (!finite) break;
    float sorted[5];
    std::copy(residual, residual + 5, sorted);
    std::nth_element(sorted, sorted + 2, sorted + 5);
    const float median = sorted[2];
    for (int i = 0; i < 5; ++i) w[i] = 1.f / (median + residual[i] + 1e-6f);
  }
  return Matx23(a, b, tx, -b, a, ty);
}

Matx23 insightfaceCrop(const std::vector<cv::Point2f>& fda, int base_crop_size) {
  const auto f = static_cast<float>(base_crop_size * (1.0 / 112));
  cv::Point2f crop[5], image[5];
  for (int i = 0; i < 5; ++i) {
    crop[i] = {kInsightfaceTemplate[i][0] * f, kInsightfaceTemplate[i][1] * f};
    image[i] = fda[static_cast<size_t>(kInsightfacePoints[i])];
  }
  return fitFivePoints(crop, image);
}

Matx23 maskCrop(const std::vector<cv::Point2f>& fda, const std::vector<float>& vis) {
  const cv::Point2f l = fda[7], r = fda[10];
  // a. The mouth point.
  cv::Point2f m;
  if (vis[17] > 0.5f && vis[19] > 0.5f) {
    m = (fda[17] + fda[18] + fda[19]) / 3.f;
  } else {
    m = vis[17] > vis[19] ? fda[17] : fda[19];
  }
  // b. The tangent of the ratio, not the ratio itself: the masked-face
  // networks were trained on crops placed so.
  const auto k = static_cast<float>(
      std::tan(static_cast<double>(r.y - l.y) / (static_cast<double>(r.x - l.x) + 1e-6)));
  cv::Point2d c(0, 0);
  for (const auto& p : fda) c += cv::Point2d(p.x, p.y);
  c /= static_cast<double>(fda.size());
  const float kp = std::tan(std::atan(k) + 1.5707964f);
  const cv::Point2d e((l.x + r.x) / 2.0, (l.y + r.y) / 2.0);
  // c. Both points slid along the eye line onto the face's axis through c.
  // In double: for level eyes kp is about 2e7 and the products cancel.
  const double dk = k, dkp = kp;
  auto project = [&](cv::Point2d p) {
    const double x = ((dkp * c.x - dk * p.x) - (c.y - p.y)) / (dkp - dk);
    return cv::Point2f(static_cast<float>(x), static_cast<float>((x * dkp - dkp * c.x) + c.y));
  };
  const cv::Point2f eye_line = project(e), mouth = project({m.x, m.y});
  // d. Two pairs: the fit is the exact similarity.
  return vud::utils::recognizer_utils::estimate_scaled_rigid_transform(
      {kMaskEyeLine, kMaskMouth}, {eye_line, mouth}, kMaskReweightings);
}

Matx23 shapeCrop(const std::vector<cv::Point2f>& p, const std::vector<float>& vis,
                 const cv::Point3f& t, const cv::Point3f& g, int base_crop_size,
                 int crop_border_size, CropType type) {
  // a. The more visible side.
  float left = 0, right = 0;
  if (type == EYE_CROP) {
    left = vis[6] + vis[7] + vis[8];
    right = vis[9] + vis[10] + vis[11];
  } else {
    left = (vis[0] + vis[1] + vis[2] + vis[6] + vis[7] + vis[8]) / 3 + vis[12] + vis[13] + vis[17];
    right =
        (vis[3] + vis[4] + vis[5] + vis[9] + vis[10] + vis[11]) / 3 + vis[16] + vis[15] + vis[19];
  }
  const bool left_side = left > right;

  // b. The crop's axis, from the top direction, `extent` long.
  const float extent = kExtent[type];
  const float qx = left_side ? t.z - t.x : -t.z - t.x;
  const float qy = left_side ? t.z + t.x : t.z - t.x;
  const double length = std::sqrt(static_cast<double>(qx) * qx + static_cast<double>(qy) * qy);
  float q0 = 0, q1 = 0;
  if (type == EYE_CROP) {
    q0 = static_cast<float>(qx * (extent / length));
    q1 = static_cast<float>(qy * (extent / length));
  } else {
    // Rounded to single precision first, as the trained networks' crops were.
    q0 = static_cast<float>(qx / length) * extent;
    q1 = static_cast<float>(qy / length) * extent;
  }

  // c. The centre.
  cv::Point2f centre;
  auto weighted = [&](std::initializer_list<int> indices) {
    float sx = 0, sy = 0, sw = 0;
    for (int i : indices) {
      sx += vis[i] * p[i].x;
      sy += vis[i] * p[i].y;
      sw += vis[i];
    }
    return cv::Point2f(sx / sw, sy / sw);
  };
  if (type == FACE_CROP) {
    centre = weighted({6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  } else if (type == NOSE_MOUTH_CROP) {
    centre = weighted({13, 14, 15, 17, 18, 19});
  } else {
    centre = left_side ? (p[1] + p[7]) / 2.f : (p[4] + p[10]) / 2.f;
  }

  // d. The face's scale: the mean shape turned by the head's directions,
  // fitted to the points by least squares, each weighted by its visibility².
  const cv::Vec3d tv(t.x, t.y, t.z), gv(g.x, g.y, g.z);
  const cv::Vec3d up = tv / cv::norm(tv);
  const cv::Vec3d toward = -gv / cv::norm(gv);
  const cv::Vec3d cross = tv.cross(gv);
  const cv::Vec3d side = cross / cv::norm(cross);
  double sw = 0, sa = 0, sb = 0, sc = 0, sg = 0, sh = 0, si = 0;
  for (int i = 0; i < kFdaPointsCount; ++i) {
    const cv::Point3f& s = kMeanShape[static_cast<size_t>(i)];
    const double px = side[0] * s.x + toward[0] * s.y + up[0] * s.z;
    const double py = -(side[2] * s.x + toward[2] * s.y + up[2] * s.z);
    const double w = static_cast<double>(vis[i]) * vis[i];
    sw += w;
    sa += w * (px * px + py * py);
    sb += w * px;
    sc += w * py;
    sg += w * p[i].x;
    sh += w * p[i].y;
    si += w * (px * p[i].x + py * p[i].y);
  }
  const double scale = (sw * si - sb * sg - sc * sh) / (sw * sa - sb * sb - sc * sc);

  // e, f. Crop pixel (h, h) on the centre; the left side mirrored, so the
  // more visible half always lands on the same side of the crop.
  const auto k = static_cast<float>(scale / base_crop_size);
  const float h = static_cast<float>(base_crop_size) * 0.5f + static_cast<float>(crop_border_size);
  if (left_side) {
    return Matx23(-k * q1, k * q0, centre.x - h * (-k * q1 + k * q0),  //
                  k * q0, k * q1, centre.y - h * (k * q0 + k * q1));
  }
  return Matx23(k * q1, k * q0, centre.x - h * (k * q1 + k * q0),  //
                -k * q0, k * q1, centre.y - h * (-k * q0 + k * q1));
}

}  // namespace

std::vector<cv::Point2f> toFdaPoints(const std::vector<cv::Point2f>& points) {
  if (points.size() == kFdaPointsCount) return points;
  RASSERT(points.size() == 21 || points.size() == 470 || points.size() == 31 ||
              points.size() == 101 || points.size() == 47,
          0x00000000);
  const auto* table = &kConversionTables[0];
  for (const auto& candidate : kConversionTables) {
    if (static_cast<size_t>(candidate.points_count) == points.size()) table = &candidate;
  }
  std::vector<cv::Point2f> fda(kFdaPointsCount);
  for (size_t k = 0; k < fda.size(); ++k) {
    const int i = table->entries[k];
    fda[k] = i < 0 ? cv::Point2f(-1, -1) : points[static_cast<size_t>(i)];
  }
  fda[18] =
      (points[static_cast<size_t>(table->pair[0])] + points[static_cast<size_t>(table->pair[1])]) /
      2.f;
  return fda;
}

cv::Matx<float, 2, 3> make_crop2image_by_points_directions_visibility(
    const std::vector<cv::Point_<float>>& points, const std::vector<float>& points_visibility,
    cv::Point3_<float> top, cv::Point3_<float> front, int base_crop_size, int crop_border_size,
    CropType crop_type, bool construct_fda_kps) {
  // 1, 2. Sizes and the input set.
  RASSERT(base_crop_size > 0, 0xb90dcb06);
  RASSERT(crop_border_size >= 0, 0x0c69a195);
  if (points.size() == 21) RASSERT(points_visibility.size() == 21 || construct_fda_kps, 0x127c4cf3);
  RASSERT(points.size() == 21 || construct_fda_kps, 0x027cf904);
  const std::vector<cv::Point2f> fda = construct_fda_kps ? toFdaPoints(points) : points;

  // 3. Dispatch on the crop type.
  switch (crop_type) {
    case FACE_CROP_INSIGHTFACE:
      RASSERT(crop_border_size == 0, 0x25e473bb);
      return insightfaceCrop(fda, base_crop_size);
    case MASK_CROP:
      RASSERT(crop_border_size == 0, 0x5299d325);
      RASSERT(base_crop_size == 112, 0xe0b8111a);
      // Converted sets keep their own visibilities, which may be fewer.
      RASSERT(points_visibility.size() > 19, 0x5c1e7a0d);
      return maskCrop(fda, points_visibility);
    default:
      break;
  }
  RASSERT_MSG(
      !construct_fda_kps, 0x3317b367,
      std::string("Construct fda kps supported only for FACE_CROP_INSIGHTFACE and MASK_CROP"));
  switch (crop_type) {
    case FACE_CROP:
    case EYE_CROP:
    case NOSE_MOUTH_CROP:
      return shapeCrop(fda, points_visibility, top, front, base_crop_size, crop_border_size,
                       crop_type);
    default:
      RASSERT(false, 0x8c46c545);
  }
  return {};
}

}  // namespace vud::crop_by_fda
