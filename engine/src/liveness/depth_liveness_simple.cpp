/*
 * Judges a face by how closely simple surfaces fit its depth: a small error means FAKE. A call
 * maps the eyes into the depth map, lays an ellipse over the face, turns its usable pixels into
 * points in millimetres, keeps those in a window behind the nearest one and centres them. A plane
 * is fitted first and a second-degree surface only when the plane fits badly. The verdict is one
 * part of the result, beside the counts and errors that led to it. The ellipse also serves the
 * network estimator, with other factors.
 */
#include "liveness/depth_liveness_simple.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// Rounded to single precision from a double-precision root of the squares.
float distance(cv::Point2f p, cv::Point2f q) {
  const float dx = p.x - q.x, dy = p.y - q.y;
  // The product of two floats is exact in double, so nothing is lost before the sum and the root.
  return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// trunc(v) clamped to [0, limit].
int boxEdge(float v, int limit) {
  // Written as a negation so that NaN ends here too. Examples with a limit of 64: -3.5 gives 0,
  // 12.9 gives 12, 70 gives 64.
  if (!(v > 0)) return 0;
  // Compared before the cast, because converting a float beyond the range of int is undefined.
  return v < static_cast<float>(limit) ? static_cast<int>(v) : limit;
}

// The least-squares solution of the rows of `a` (CV_32FC1, scaled in
// place) against `b`: the columns scaled to unit length, the normal
// equations solved by SVD, so that a singular system still gives one.
std::vector<float> solveScaled(cv::Mat a, const cv::Mat& b) {
  const int n = a.cols;
  std::vector<float> q(static_cast<size_t>(n), 0.f), scale(static_cast<size_t>(n));
  for (int i = 0; i < a.rows; ++i) {
    const float* row = a.ptr<float>(i);
    for (int j = 0; j < n; ++j) q[j] += row[j] * row[j];
  }
  // The 1e-9 keeps a column of zeros from dividing by zero: its scale becomes about 31623, and the
  // column stays zero.
  for (int j = 0; j < n; ++j)
    scale[j] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(q[j]) + 1e-9));
  // A cv::Mat passed by value still shares its pixels, so this changes the caller's matrix; a
  // caller that needs the terms afterwards passes a clone.
  for (int i = 0; i < a.rows; ++i) {
    float* row = a.ptr<float>(i);
    for (int j = 0; j < n; ++j) row[j] *= scale[j];
  }
  cv::Mat result;
  // The normal equations are only n x n, however many points there are, but they square the
  // condition number, which is why the columns are scaled first.
  const bool success = cv::solve(a, b, result, cv::DECOMP_SVD | cv::DECOMP_NORMAL);
  RASSERT(success, 0x40aace24);
  RASSERT(result.rows == n, 0xed4547e7);
  RASSERT(result.cols == 1, 0x91bbd390);
  std::vector<float> solution(scale.size());
  // Undoes the scaling: a column of length 50 was multiplied by 0.02, so a scaled coefficient of
  // 10 stands for 0.2 of the original column.
  for (int j = 0; j < n; ++j) solution[j] = result.at<float>(j) * scale[j];
  return solution;
}

// The fit of the distances by the terms 1, x, z and, for six unknowns, x z,
// x^2, z^2; fails with `size_code` unless the solution has n elements.
float rmsResidual(const DepthLivenessEstimatorSimple::Points& points, size_t n,
                  uint32_t size_code) {
  const int rows = static_cast<int>(points.size());
  if (rows == 0) vud::utils::rassert::failPlain("a.size() > 0", 0x684ffdf5);
  // The matrices start uninitialised. n must be 3 or 6, since the loop fills just those layouts.
  cv::Mat terms(rows, static_cast<int>(n), CV_32FC1), distances(rows, 1, CV_32FC1);
  float* distance = distances.ptr<float>();
  for (int i = 0; i < rows; ++i) {
    const auto& p = points[static_cast<size_t>(i)];
    float* row = terms.ptr<float>(i);
    row[0] = 1.f;
    row[1] = p.x;
    row[2] = p.z;
    if (n == 6) {
      row[3] = p.x * p.z;
      row[4] = p.x * p.x;
      row[5] = p.z * p.z;
    }
    // The depth is the fitted quantity, as a function of the sideways and upward positions.
    distance[i] = p.y;
  }
  // The terms as given, for the residuals.
  const std::vector<float> solution = solveScaled(terms.clone(), distances);
  RASSERT(solution.size() == n, size_code);
  float sum = 0;
  for (int i = 0; i < rows; ++i) {
    const float* row = terms.ptr<float>(i);
    float fitted = 0;
    for (size_t j = 0; j < n; ++j) fitted += solution[j] * row[j];
    const float r = distance[i] - fitted;
    sum += r * r;
  }
  // The root of the mean square, in the points' own unit: residuals of 3 and -4 give sqrt(25 / 2),
  // about 3.54.
  return std::sqrt(sum / static_cast<float>(rows));
}

}  // namespace

std::vector<float> solve(const std::vector<std::vector<float>>& a, const std::vector<float>& b) {
  // The order of the checks matters: a[0] may be read only once a is known to have a row.
  RASSERT(a.size() > 0, 0x684ffdf5);
  RASSERT(a.size() == b.size(), 0x28d749d0);
  RASSERT(a[0].size() > 0, 0x937f0d85);
  const size_t n = a[0].size();
  for (size_t i = 0; i < a.size(); ++i) RASSERT(a[i].size() == n, 0x5421ab76);
  cv::Mat rows(static_cast<int>(a.size()), static_cast<int>(n), CV_32FC1);
  for (size_t i = 0; i < a.size(); ++i)
    std::copy(a[i].begin(), a[i].end(), rows.ptr<float>(static_cast<int>(i)));
  // solveScaled may overwrite rows, which is a local copy, so the caller's a stays as it was.
  return solveScaled(rows, cv::Mat(b, true));
}

// n is the eye line turned by 90 degrees; for level eyes it points down the image, so focus a lies
// above the eyes and b below. Eyes (20, 24) and (44, 24) with factors 0.25, 1.05 and 2.3 give foci
// (32, 18) and (32, 49.2) and s = 55.2. The centre is (32, 33.6) and the half axes 27.6 and about
// 22.8, so the box covers rows from about 6 to 61 and columns 9 to 54, ends excluded.
FaceEllipse FaceEllipse::around(cv::Point2f left, cv::Point2f right, float before, float after,
                                float sum_factor, bool product_in_double, int width, int height) {
  const float d = distance(left, right);
  const cv::Point2f c((left.x + right.x) / 2, (left.y + right.y) / 2);
  const cv::Point2f n(left.y - right.y, right.x - left.x);
  FaceEllipse e;
  e.a = c - before * n;
  e.b = c + after * n;
  e.s =
      product_in_double ? static_cast<float>(static_cast<double>(sum_factor) * d) : sum_factor * d;
  const float half_major = e.s / 2;
  const float half_focal = distance(e.a, e.b) / 2;
  // The foci are (before + after) * d apart, which must not exceed s or the root is NaN: 1.3
  // against 2.3 and 1.4 against 2.5 for the factors in use.
  const float half_minor = std::sqrt(half_major * half_major - half_focal * half_focal);
  const cv::Point2f m((e.a.x + e.b.x) / 2, (e.a.y + e.b.y) / 2);
  e.row0 = boxEdge(m.y - half_major, height);
  e.row1 = boxEdge(m.y + half_major, height);
  e.col0 = boxEdge(m.x - half_minor, width);
  e.col1 = boxEdge(m.x + half_minor, width);
  return e;
}

bool FaceEllipse::holds(int col, int row) const {
  const cv::Point2f p(static_cast<float>(col), static_cast<float>(row));
  const float to_a = distance(p, a);
  // An ellipse is the set of points whose distances to the foci add up to at most s. The first
  // comparison spares the second root for points already too far from a.
  return to_a <= s && to_a + distance(p, b) <= s;
}

DepthLivenessEstimatorSimple::DepthLivenessEstimatorSimple(const OverriddenConfig& config,
                                                           const std::string& /*sdk_root*/) {
  const auto real = [&](const char* key) { return static_cast<float>(config.getDouble(key)); };
  _min_face_depth = real("min_face_depth");
  _max_face_depth = real("max_face_depth");
  _max_face_depth_range = real("max_face_depth_range");
  _plane_error_threshold = real("plane_error_threshold");
  _sqsurf_error_threshold = real("sqsurf_error_threshold");
  _min_face_points = config.getInt("min_face_points");
  _min_valid_depth_proportion = real("min_valid_depth_proportion");
  _max_face_threshold_neighbours = real("max_face_threshold_neighbours");

  RASSERT(_min_face_depth > 0, 0xb56fbeae);
  RASSERT(_max_face_depth > 0, 0xc23a14bd);
  RASSERT(_max_face_depth_range > 0, 0x365b4b90);
  RASSERT(_plane_error_threshold > 0, 0xab33c72c);
  RASSERT(_sqsurf_error_threshold > 0, 0xab6d5be0);
  // Fifty points keep both fits well overdetermined, the larger one having six unknowns.
  RASSERT(_min_face_points >= 50, 0xdebba16a);
  RASSERT(_min_valid_depth_proportion > 0.4f, 0xa9e6f3c6);
  RASSERT(_max_face_threshold_neighbours > 1.0f, 0x50af7b08);
}

DepthLivenessEstimator::Verdict DepthLivenessEstimatorSimple::estimate(
    const RawSampleImpl& sample, const DepthFrame& frame) const {
  return fit(sample, frame).verdict;
}

DepthLivenessEstimatorSimple::Fit DepthLivenessEstimatorSimple::fit(const RawSampleImpl& sample,
                                                                    const DepthFrame& frame) const {
  // Input checks, named as the C interface's arguments.
  const cv::Mat& depth = frame.depth;
  const int depth_map_rows = depth.rows, depth_map_cols = depth.cols;
  const float depth_map_2_image_scale_x = frame.depth_map_2_image_scale_x;
  const float depth_map_2_image_scale_y = frame.depth_map_2_image_scale_y;
  const float horizontal_fov = frame.horizontal_fov, vertical_fov = frame.vertical_fov;
  const float depth_unit_in_millimeters = frame.depth_unit_in_millimeters;
  const uchar* depth_data = depth.data;
  RASSERT(depth_map_rows > 0, 0x5f012548);
  RASSERT(depth_map_cols > 0, 0xfc004902);
  RASSERT(depth_map_2_image_scale_x > 0, 0x827a5cc8);
  RASSERT(depth_map_2_image_scale_y > 0, 0x56978f2c);
  RASSERT(horizontal_fov > 0, 0xedc422f9);
  RASSERT(vertical_fov > 0, 0x0db64537);
  RASSERT(depth_unit_in_millimeters > 0, 0xa7396d9c);
  RASSERT(depth_data, 0x7e12df77);
  // Rows are addressed through this byte stride, so a padded map works. It must hold a full row,
  // 1280 bytes for 640 columns, and be even so that each row starts on a 16-bit boundary.
  const size_t stride = depth.step[0];
  if (stride < static_cast<size_t>(depth_map_cols) * sizeof(uint16_t))
    vud::utils::rassert::failPlain(
        "depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t)", 0xb3e15d0a);
  if (stride % sizeof(uint16_t) != 0)
    vud::utils::rassert::failPlain("depth_data_stride_in_bytes % sizeof(uint16_t) == 0",
                                   0x60a94c76);
  const vud::fitter::VudKeyPoints original_keypoints =
      RawSample::cast(sample).getKeypointsOnOriginal();
  RASSERT(original_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0x8c7fe8d8);
  RASSERT(original_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x4f9758a8);

  const int rows = depth_map_rows, cols = depth_map_cols;
  const float unit = depth_unit_in_millimeters;
  Fit result;

  // 1. The eyes in the map.
  const auto toMap = [&](cv::Point2d p) {
    // Narrowed to float before the subtraction; the network estimator narrows the quotient
    // instead, so the two may differ in the last bits.
    return cv::Point2f(
        (static_cast<float>(p.x) - frame.depth_map_2_image_offset_x) / depth_map_2_image_scale_x,
        (static_cast<float>(p.y) - frame.depth_map_2_image_offset_y) / depth_map_2_image_scale_y);
  };
  const cv::Point2f left = toMap(original_keypoints[vud::fitter::VudKeyPoints::FF_LEFT_EYE]);
  const cv::Point2f right = toMap(original_keypoints[vud::fitter::VudKeyPoints::FF_RIGHT_EYE]);

  // 2. The camera.
  const float cx = static_cast<float>(cols) * 0.5f, cy = static_cast<float>(rows) * 0.5f;
  const float h = static_cast<float>(horizontal_fov * CV_PI / 180);
  const float v = static_cast<float>(vertical_fov * CV_PI / 180);
  // Pinhole focal lengths in map pixels: 640 columns and 90 degrees give 320 / tan(45 degrees) =
  // 320. The optical axis is taken through the middle of the map.
  const float fx = cx / std::tan(h / 2), fy = cy / std::tan(v / 2);
  const float inv_fx = 1 / fx, inv_fy = 1 / fy;

  // 3-5. The face region's points. The neighbour sum is 32-bit: in 16 bits
  // a pixel beside very different depths could wrap below the limit.
  const FaceEllipse region = FaceEllipse::around(left, right, 0.4f, 1.f, 2.5f, false, cols, rows);
  Points points;
  for (int j = region.row0; j < region.row1; ++j) {
    const auto* row = reinterpret_cast<const uint16_t*>(depth_data + j * stride);
    // The first and last rows stand in for their missing neighbours, so their own differences are
    // counted twice.
    const auto* above =
        j > 0 ? reinterpret_cast<const uint16_t*>(depth_data + (j - 1) * stride) : row;
    const auto* below =
        j + 1 < rows ? reinterpret_cast<const uint16_t*>(depth_data + (j + 1) * stride) : row;
    for (int i = region.col0; i < region.col1; ++i) {
      if (!region.holds(i, j)) continue;
      // Counted before any rejection, so holes, distant pixels and depth edges all lower the
      // proportion tested in step 8.
      ++result.region_pixels;
      const int w = row[i];
      if (w == 0) continue;
      const float z = static_cast<float>(w) * unit;
      if (z > _max_face_depth) continue;
      // The centre adds 0 and a hole adds the full w, so one hole beside a pixel of 600 already
      // adds 600. Nine differences of at most 65535 fit easily.
      uint32_t sum = 0;
      const int first = i > 0 ? i - 1 : 0, last = i + 1 < cols ? i + 1 : cols - 1;
      for (const uint16_t* line : {above, row, below})
        for (int k = first; k <= last; ++k) sum += static_cast<uint32_t>(std::abs(w - line[k]));
      if (unit * static_cast<float>(sum) > _max_face_threshold_neighbours) continue;
      // Sideways, depth, up. With fx and cx of 320, column 480 at 600 mm lies 160 * 600 / 320 =
      // 300 mm to the right. Rows grow downwards, hence the reversed sign for up.
      points.emplace_back((static_cast<float>(i) - cx) * z * inv_fx, z,
                          (cy - static_cast<float>(j)) * z * inv_fy);
    }
  }
  // 6.
  if (points.empty()) return result;

  // 7. The depth window behind the nearest point.
  float zmin = 1e9f;
  // With the nearest point at 560 and a range of 200, the loop below keeps depths under 760. The
  // nearest is sought among all points, before the minimum depth is applied.
  for (const auto& p : points) zmin = std::min(zmin, p.y);
  Points kept;
  for (const auto& p : points)
    if (_min_face_depth < p.y && p.y < zmin + _max_face_depth_range) kept.push_back(p);
  // At least one point came from the region, so region_pixels is not zero in the division below.
  const int k = static_cast<int>(kept.size());
  result.kept_points = k;

  // 8.
  if (static_cast<float>(k) / static_cast<float>(result.region_pixels) <
          _min_valid_depth_proportion ||
      k < _min_face_points)
    return result;

  // 9. Centred, so that the fits' columns are of like size.
  cv::Point3_<float> mean(0, 0, 0);
  // Moving the points does not change how well they can be fitted, since both sets of terms can
  // absorb a shift.
  for (const auto& p : kept) mean += p;
  mean *= 1.f / static_cast<float>(k);
  for (auto& p : kept) p -= mean;

  // 10-11.
  result.plane_error = compute_plane_error(kept);
  // A flat surface is settled here, and sqsurf_error is then not computed.
  if (result.plane_error < _plane_error_threshold) {
    result.verdict = FAKE;
    return result;
  }
  // Its terms include the plane's, so apart from rounding this error cannot exceed plane_error. It
  // is low for smoothly bent surfaces that the plane missed, and has a threshold of its own.
  result.sqsurf_error = compute_sqsurf_error(kept);
  result.verdict = result.sqsurf_error < _sqsurf_error_threshold ? FAKE : REAL;
  return result;
}

float DepthLivenessEstimatorSimple::compute_plane_error(const Points& points) {
  return rmsResidual(points, 3, 0x92c40f44);
}

float DepthLivenessEstimatorSimple::compute_sqsurf_error(const Points& points) {
  return rmsResidual(points, 6, 0x8b3b4f45);
}

}  // namespace deze::facerec
