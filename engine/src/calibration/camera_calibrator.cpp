/*
 * Reduces each detected pattern to a four-number pose and steers everything else by distances
 * between such poses. The constructor builds the flat model and the grid of target poses. Points
 * then go from searchPattern to addPattern, which drops near repeats, marks nearby targets and
 * stores points and pose under one index. Progress reads the marks, getTip scores random
 * placements against marks and stored poses, and calibrate hands a spread subset of the stored
 * views to OpenCV. Points keep the model's row-by-row order throughout, because distances and
 * object points are paired by index.
 */
#include "calibration/camera_calibrator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "vud/utils/rassert.h"

namespace vud::calibration {

namespace {

// Start value of the minimum searches, far above the distances between ordinary poses. It survives
// when there is nothing to compare with, and getTip relies on that: no accepted view counts as
// very far, no open target as out of reach.
constexpr float kNoDistance = 1e9f;
// The grid of target poses runs up to its bounds plus this much, so that the
// single-precision steps reach the bounds.
constexpr float kGridStep = 0.1f;
constexpr float kGridSlack = 0.01f;

bool isAsymmetric(int pattern_type) {
  return pattern_type == CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID;
}

// The range must not be empty, as the length is the divisor. The thirds passed by patternPose
// never are: the smallest pattern, 3 x 3, already gives 13 distances on the asymmetric grid and 20
// on the others.
float mean(std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end) {
  return std::accumulate(begin, end, 0.f) / static_cast<float>(end - begin);
}

// Bounds are inclusive. A field that is not a number fails its comparisons, so such a pose counts
// as outside.
bool within(const CameraCalibrator::PatternPose& p, const CameraCalibrator::PatternPose& low,
            const CameraCalibrator::PatternPose& high) {
  return p.x >= low.x && p.x <= high.x && p.y >= low.y && p.y <= high.y && p.size >= low.size &&
         p.size <= high.size && p.tilt >= low.tilt && p.tilt <= high.tilt;
}

// Lays the model in the plane z = 0. Its unit is the element size in pixels, not a printed length;
// that scales only the distances to the camera, not the camera matrix or the distortion.
std::vector<cv::Point3f> objectPoints(const CameraCalibrator::Points& base) {
  std::vector<cv::Point3f> points;
  points.reserve(base.size());
  for (const auto& p : base) points.emplace_back(p.x, p.y, 0.f);
  return points;
}

}  // namespace

// The order of steps matters: patternElementSize checks the sizes in the initializer list, before
// the body allocates anything, and makePatternDistances reads _settings, which is declared first
// and so already set.
CameraCalibrator::CameraCalibrator(CalibrationSettings settings)
    : _settings(settings),
      _element_size(patternElementSize(settings.image_size, settings.pattern_size)) {
  RASSERT_HINT(settings.pattern_type == CalibrationSettings::PATTERN_CHESSBOARD ||
                   settings.pattern_type == CalibrationSettings::PATTERN_CIRCLES_GRID ||
                   settings.pattern_type == CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID,
               0x299c44aa, "CameraCalibrator::initCalibration error: unrecognized pattern type",
               "");
  _base_pattern = makeBasePattern(_element_size, settings.pattern_size, settings.pattern_type);
  _base_pattern_distances = makePatternDistances(_base_pattern);

  // x outermost, tilt innermost; 9 x 9 x 4 x 3 poses.
  for (float x = _min_pose.x; x < _max_pose.x + kGridSlack; x += kGridStep)
    for (float y = _min_pose.y; y < _max_pose.y + kGridSlack; y += kGridStep)
      for (float size = _min_pose.size; size < _max_pose.size + kGridSlack; size += kGridStep)
        for (float tilt = _min_pose.tilt; tilt < _max_pose.tilt + kGridSlack; tilt += kGridStep)
          _target_poses.push_back({x, y, size, tilt});
  // One flag per target pose, under the same index; both lists keep this length from here on.
  _target_covered.assign(_target_poses.size(), false);
}

// Picks the spacing at which the longer pattern side spans about the shorter image side: 1920 x
// 1080 with a 9 x 6 pattern gives 1080 / 9 = 120 pixels.
float CameraCalibrator::patternElementSize(cv::Size image_size, cv::Size pattern_size) {
  // At least three points a side also guarantees that two-row steps on the asymmetric grid find a
  // neighbour and that no third in patternPose is empty.
  RASSERT(pattern_size.width > 2, 0x04714993);
  RASSERT(pattern_size.height > 2, 0xb65f05af);
  RASSERT(image_size.width > 0, 0x30ca43d6);
  RASSERT(image_size.height > 0, 0x7ffa50c0);
  const float element_size = static_cast<float>(std::min(image_size.width, image_size.height)) /
                             static_cast<float>(std::max(pattern_size.width, pattern_size.height));
  // Both before anything is sized by the pattern: the model, its distances
  // and every found view hold a value per point.
  RASSERT_HINT(element_size >= kMinElementSize, 0xe9593747,
               "CameraCalibrator::initCalibration error: pattern elements smaller than " +
                   std::to_string(static_cast<int>(kMinElementSize)) + " pixels in the image",
               "");
  // Widened before multiplying, so that two large sides cannot overflow an int. The limit is not
  // implied by the element check: 300 x 300 points in a 1200-pixel image have elements of exactly
  // 4 pixels, yet their 90000 points exceed 65536.
  const int64_t points = static_cast<int64_t>(pattern_size.width) * pattern_size.height;
  RASSERT_HINT(points <= kMaxPatternPoints, 0x69ae46d0,
               "CameraCalibrator::initCalibration error: pattern of more than " +
                   std::to_string(kMaxPatternPoints) + " points",
               "");
  return element_size;
}

CameraCalibrator::Points CameraCalibrator::makeBasePattern(float element_size,
                                                           cv::Size pattern_size,
                                                           int pattern_type) {
  const float half_width = pattern_size.width * 0.5f;
  const float half_height = pattern_size.height * 0.5f;
  Points points;
  points.reserve(static_cast<size_t>(pattern_size.width) *
                 static_cast<size_t>(pattern_size.height));
  // The order must match that of OpenCV's finders, since calibrate pairs points by index. With 9 x
  // 6 points and elements of 120, x runs from -540 to 420 and y from -360 to 240.
  for (int i = 0; i < pattern_size.height; ++i) {
    for (int j = 0; j < pattern_size.width; ++j) {
      // Asymmetric rows have their points two elements apart and odd rows shifted by one: with
      // four points a row, row 0 starts at x = -4 elements and row 1 at -3.
      const float x = isAsymmetric(pattern_type) ? 2 * (j - half_width) + static_cast<float>(i % 2)
                                                 : j - half_width;
      points.emplace_back(x * element_size, (i - half_height) * element_size);
    }
  }
  return points;
}

// Expects width x height points in model order. The constructor also calls it for the model
// itself, so it must not depend on _base_pattern_distances.
std::vector<float> CameraCalibrator::makePatternDistances(const Points& pattern) const {
  const int width = _settings.pattern_size.width;
  const int height = _settings.pattern_size.height;
  // Two rows down, an asymmetric row has the same shift again, so the same column lies straight
  // below.
  const int step = isAsymmetric(_settings.pattern_type) ? 2 : 1;
  const auto distance = [&](int a, int b) {
    const double dx = static_cast<double>(pattern[a].x) - pattern[b].x;
    const double dy = static_cast<double>(pattern[a].y) - pattern[b].y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
  };
  std::vector<float> distances;
  const int count = static_cast<int>(pattern.size());
  for (int i = 0; i < count; ++i) {
    const int row = i / width;
    const int column = i - row * width;
    const bool right = column + 1 < width;
    const bool lower = row + step < height;
    const int below = i + step * width;
    // The tests depend only on the index, never on coordinates, so the k-th distance of every
    // pattern joins the same two points as the k-th of the model. A 9 x 6 chessboard gives 48 + 40
    // + 45 + 40 = 173 values.
    if (right) distances.push_back(distance(i, i + 1));
    if (lower && right) distances.push_back(distance(i, below + 1));
    if (lower) distances.push_back(distance(i, below));
    if (lower && column > 0) distances.push_back(distance(i, below - 1));
  }
  return distances;
}

CameraCalibrator::PatternPose CameraCalibrator::patternPose(const Points& pattern) const {
  RASSERT(pattern.size() == _base_pattern.size(), 0x4e3a32d4);
  float min_x = pattern[0].x, max_x = pattern[0].x;
  float min_y = pattern[0].y, max_y = pattern[0].y;
  for (const auto& p : pattern) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  PatternPose pose;
  // Divides the left margin by the room left over beside the box. In an image 641 wide, a box from
  // 160 to 480 gives 160 / (640 - 320) = 0.5, centred whatever its size.
  pose.x = min_x / (static_cast<float>(_settings.image_size.width - 1) - (max_x - min_x));
  pose.y = min_y / (static_cast<float>(_settings.image_size.height - 1) - (max_y - min_y));

  std::vector<float> distances = makePatternDistances(pattern);
  RASSERT(distances.size() == _base_pattern_distances.size(), 0x22f7039a);
  // Each distance is divided by its own model length, so straight and diagonal neighbours become
  // comparable: 60 seen for 120 counts as 0.5, just like a diagonal shrunk by half.
  for (size_t k = 0; k < distances.size(); ++k) distances[k] /= _base_pattern_distances[k];
  // Thirds of the scale ratios: small, middle, large.
  const size_t n = distances.size();
  // For 173 ratios the thirds are 57, 58 and 58 values long.
  const size_t small_end = n / 3;
  const size_t middle_end = (2 * n) / 3;
  // Two partial sorts are enough: the first moves the smallest third to the front, the second
  // splits the rest. Order inside a third is left open, as only means are taken.
  std::nth_element(distances.begin(), distances.begin() + (small_end - 1), distances.end());
  std::nth_element(distances.begin() + small_end, distances.begin() + (middle_end - 1),
                   distances.end());
  const auto d = distances.cbegin();
  pose.size = mean(d + small_end, d + middle_end);
  pose.tilt = mean(d, d + small_end) / mean(d + middle_end, distances.cend());
  return pose;
}

// Placement weighs twice as much as size or tilt. A shift of 0.075 of the free width alone gives
// about 0.3, the kSameView limit, while size alone must change by 0.15.
float CameraCalibrator::poseMetric(const PatternPose& a, const PatternPose& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return 4.f * std::sqrt(dx * dx + dy * dy) + 2.f * std::fabs(a.size - b.size) +
         2.f * std::fabs(a.tilt - b.tilt);
}

CameraCalibrator::Points CameraCalibrator::searchPattern(cv::Mat src) const {
  RASSERT_HINT(!src.empty(), 0x8c7652f8, "CameraCalibrator::addImage error: image is empty", "");
  // Poses are ratios of the settings' image size and calibrate passes that one size for all views,
  // so an image of another size would not fit.
  RASSERT(src.size() == _settings.image_size, 0x9dbecbb4);
  Points pattern;
  bool found = false;
  switch (_settings.pattern_type) {
    case CalibrationSettings::PATTERN_CHESSBOARD:
      found = cv::findChessboardCorners(
          src, _settings.pattern_size, pattern,
          cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK);
      break;
    case CalibrationSettings::PATTERN_CIRCLES_GRID:
      found = cv::findCirclesGrid(src, _settings.pattern_size, pattern, cv::CALIB_CB_SYMMETRIC_GRID,
                                  cv::SimpleBlobDetector::create());
      break;
    case CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID:
      found = cv::findCirclesGrid(src, _settings.pattern_size, pattern,
                                  cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
      break;
  }
  // OpenCV can leave some of the corners in the output even when it reports failure, so the output
  // is dropped instead of returned.
  if (!found) return {};
  RASSERT(pattern.size() == _base_pattern.size(), 0xfef94495);
  return pattern;
}

bool CameraCalibrator::addPattern(const Points& pattern) {
  RASSERT(pattern.size() == _base_pattern.size(), 0x96e96dac);
  const PatternPose pose = patternPose(pattern);
  // Runs before any state changes, so a refused view leaves coverage and both lists as they were.
  for (const auto& accepted : _accepted_poses)
    if (poseMetric(pose, accepted) < kSameView) return false;
  // One view can cover several targets: a grid step in x costs 0.4 and one in size or tilt 0.2, so
  // a target one step off in both x and size, at 0.6, is still covered.
  for (size_t t = 0; t < _target_poses.size(); ++t)
    if (!_target_covered[t] && poseMetric(pose, _target_poses[t]) < kCoverRadius)
      _target_covered[t] = true;
  // Points and pose are added together, because calibrate chooses by index among the poses and
  // fetches the points under the same index.
  _accepted_patterns.push_back(pattern);
  _accepted_poses.push_back(pose);
  return true;
}

// Measures covered targets, not views: 243 of 972 give 0.25. An accepted view whose surroundings
// are already covered leaves the figure unchanged.
float CameraCalibrator::getPatternSpaceCoverProgress() const {
  const auto covered = std::count(_target_covered.begin(), _target_covered.end(), true);
  if (static_cast<size_t>(covered) == _target_covered.size()) return 1.f;
  return static_cast<float>(covered) / static_cast<float>(_target_covered.size());
}

// Random search: it projects the model from random placements through an assumed camera, drops
// those out of view, out of bounds or of no use, and keeps the best scored. The draws advance
// _generator, so their number and order decide which tips follow.
CameraCalibrator::Points CameraCalibrator::getTip() {
  const std::vector<cv::Point3f> object = objectPoints(_base_pattern);
  const float width = static_cast<float>(_settings.image_size.width);
  const float height = static_cast<float>(_settings.image_size.height);
  const cv::Matx33f camera(width * 0.5f, 0.f, width * 0.5f, 0.f, height * 0.5f, height * 0.5f, 0.f,
                           0.f, 1.f);
  // The C library's rand() range: the generator's value modulo 2^31.
  const auto draw = [this] { return static_cast<int>(_generator() & 0x7fffffffu) % 10000; };

  float best = -kNoDistance;
  Points result;
  // The previous tip goes first, without drawing, and passes the same tests again. A later
  // candidate replaces it only with a strictly higher score.
  for (int j = 0; j < kTipCandidates; ++j) {
    Points candidate;
    if (j == 0 && !_last_tip.empty()) {
      candidate = _last_tip;
    } else {
      cv::Vec3f rotation;
      for (int k = 0; k < 3; ++k) rotation[k] = static_cast<float>((draw() - 5000) * 0.01);
      // For a square image of 1000 pixels the focal length is 500, so a facing pattern reaches the
      // size bounds 0.5 and 0.2 at depths of 1000 and 2500.
      const float z = static_cast<float>(draw()) * 0.0001f * (width + height) * 10.f;
      // The offset runs from -z to just under z. As focal length and centre are both half the
      // image, the pattern's origin lands somewhere from the left edge (-z) through the middle (0)
      // to the right.
      const float tx = (static_cast<float>(draw()) * 0.0001f - 0.5f) * z * 2.f;
      const float ty = (static_cast<float>(draw()) * 0.0001f - 0.5f) * z * 2.f;
      cv::projectPoints(object, rotation, cv::Vec3f(tx, ty, z), camera, cv::noArray(), candidate);
    }
    // Written so that a point that is not a number is outside too.
    const bool inside = std::all_of(candidate.begin(), candidate.end(), [&](const cv::Point2f& p) {
      return p.x >= 0.f && p.x <= width && p.y >= 0.f && p.y <= height;
    });
    if (!inside) continue;
    const PatternPose pose = patternPose(candidate);
    if (!within(pose, _min_pose, _max_pose)) continue;

    float to_target = kNoDistance;
    for (size_t t = 0; t < _target_poses.size(); ++t)
      if (!_target_covered[t]) to_target = std::min(to_target, poseMetric(pose, _target_poses[t]));
    // Once all targets are covered, to_target is still kNoDistance, so no candidate passes and the
    // result is empty.
    if (to_target > kCoverRadius) continue;
    float to_view = kNoDistance;
    for (const auto& accepted : _accepted_poses)
      to_view = std::min(to_view, poseMetric(pose, accepted));
    // addPattern would refuse a view this close to an accepted one, so the tip would lead nowhere.
    if (to_view < kSameView) continue;

    // Favours placements far from the accepted views and near an open target. Without any view
    // yet, to_target is lost in rounding against 1e9, so all candidates tie and the first to
    // qualify stays.
    const float score = to_view - to_target;
    if (score > best) {
      best = score;
      result = std::move(candidate);
    }
  }
  // An empty result is stored too, which makes the next call start with a random candidate.
  _last_tip = result;
  return result;
}

CameraParameters CameraCalibrator::calibrate(uint64_t views_count) const {
  const size_t n = _accepted_poses.size();
  if (views_count <= 1 || n <= 1) return {};

  // Farthest-point selection: the view farthest from the middle one, then
  // each time the view farthest from all chosen so far.
  std::vector<size_t> chosen;
  // With no more views than asked for, all are used and the selection is skipped; below, n is
  // therefore at least 3.
  if (views_count >= n) {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), size_t{0});
  } else {
    const PatternPose& reference = _accepted_poses[n / 2];
    size_t first = 0;
    float farthest = 0.f;
    for (size_t i = 0; i < n; ++i) {
      const float metric = poseMetric(_accepted_poses[i], reference);
      if (metric > farthest) farthest = metric, first = i;
    }
    chosen.push_back(first);
    while (chosen.size() < views_count) {
      size_t next = 0;
      float largest = -1.f;
      // A view already chosen has a nearest distance of 0 and so loses to any view at a positive
      // distance. On a tie the lower index wins, which keeps the choice repeatable.
      for (size_t i = 0; i < n; ++i) {
        float nearest = kNoDistance;
        for (const size_t c : chosen)
          nearest = std::min(nearest, poseMetric(_accepted_poses[i], _accepted_poses[c]));
        if (nearest > largest) largest = nearest, next = i;
      }
      chosen.push_back(next);
    }
  }

  const std::vector<cv::Point3f> object = objectPoints(_base_pattern);
  std::vector<std::vector<cv::Point3f>> object_points(chosen.size(), object);
  std::vector<Points> image_points;
  image_points.reserve(chosen.size());
  for (const size_t c : chosen) image_points.push_back(_accepted_patterns[c]);

  const cv::Size& size = _settings.image_size;
  // With a fixed aspect ratio the solver keeps fx / fy as it starts: 1, for
  // the square pixels of nearly every camera. The image's own aspect says
  // nothing about its pixels.
  cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat dist_coeffs = cv::Mat::zeros(8, 1, CV_64F);
  // No flag offers the starting matrix as a guess, so a fixed principal point stays at the image
  // centre.
  int flags = 0;
  if (_settings.fix_aspect_ratio) flags |= cv::CALIB_FIX_ASPECT_RATIO;
  if (_settings.fix_principal_point) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
  if (_settings.zero_tangent_dist) flags |= cv::CALIB_ZERO_TANGENT_DIST;
  if (_settings.rational_model) flags |= cv::CALIB_RATIONAL_MODEL;
  const double error = cv::calibrateCamera(
      object_points, image_points, size, camera_matrix, dist_coeffs, cv::noArray(), cv::noArray(),
      flags, cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON));

  // OpenCV hands back as many coefficients as its model has (k1 ... k3
  // without the rational model, which holds k4, k5 and k6 at 0): the
  // result always has eight.
  if (dist_coeffs.total() != 8 && dist_coeffs.type() == CV_64FC1) {
    // Reshaped to one column first, since the output may be a row. Five coefficients fill rows 0
    // to 4 and the last three stay 0.
    const int count = static_cast<int>(std::min<size_t>(dist_coeffs.total(), 8));
    cv::Mat eight = cv::Mat::zeros(8, 1, CV_64F);
    dist_coeffs.reshape(1, static_cast<int>(dist_coeffs.total()))
        .rowRange(0, count)
        .copyTo(eight.rowRange(0, count));
    dist_coeffs = eight;
  }
  // Catches values that are not a number or infinite and, being quiet, returns false instead of
  // throwing. A solution that went astray thus gives empty parameters, while a wrong shape or type
  // fails the checks below.
  if (!cv::checkRange(camera_matrix, true, nullptr, -DBL_MAX, DBL_MAX) ||
      !cv::checkRange(dist_coeffs, true, nullptr, -DBL_MAX, DBL_MAX))
    return {};
  RASSERT(camera_matrix.rows == 3, 0x7df04f85);
  RASSERT(camera_matrix.cols == 3, 0x965d6f6e);
  RASSERT(camera_matrix.type() == CV_64FC1, 0xb36dfa55);
  RASSERT(dist_coeffs.rows == 8, 0xf586f598);
  RASSERT(dist_coeffs.cols == 1, 0xabf4451e);
  RASSERT(dist_coeffs.type() == CV_64FC1, 0x95b1f50b);

  CameraParameters parameters;
  parameters.empty = false;
  parameters.reprojection_error = static_cast<float>(error);
  parameters.calibration_image_size = size;
  // Row by row, narrowed to float: i = 5 reads row 1, column 2, the vertical principal point.
  for (int i = 0; i < 9; ++i)
    parameters.camera_matrix.val[i] = static_cast<float>(camera_matrix.at<double>(i / 3, i % 3));
  for (int i = 0; i < 8; ++i)
    parameters.distortion_coeffs.push_back(static_cast<float>(dist_coeffs.at<double>(i)));
  return parameters;
}

// dst must not share its pixels with src, as OpenCV does not undistort in place.
void CameraCalibrator::undistortImg(cv::Mat& dst, cv::Mat src,
                                    const CameraParameters& camera_parameters, float alpha) {
  RASSERT_HINT(!src.empty(), 0x81164319, "CameraCalibrator::undistort error: image is empty", "");
  RASSERT(!camera_parameters.empty, 0xdfbc99c2);
  const float sx = static_cast<float>(src.cols) /
                   static_cast<float>(camera_parameters.calibration_image_size.width);
  const float sy = static_cast<float>(src.rows) /
                   static_cast<float>(camera_parameters.calibration_image_size.height);
  cv::Matx33f camera = camera_parameters.camera_matrix;
  // Focal length and centre are in pixels and follow the image size: calibrated at 1920 wide and
  // applied at 960, sx is 0.5 and a centre of 960 becomes 480. The distortion coefficients act on
  // normalized coordinates and need no scaling.
  camera(0, 0) *= sx, camera(0, 2) *= sx;
  camera(1, 1) *= sy, camera(1, 2) *= sy;
  // OpenCV takes no coefficients as a list of zeros, not as an empty one.
  const cv::Mat distortion = camera_parameters.distortion_coeffs.empty()
                                 ? cv::Mat::zeros(4, 1, CV_32F)
                                 : cv::Mat(camera_parameters.distortion_coeffs, false);
  // alpha weighs cropping against borders: 0 keeps only valid pixels in view, 1 keeps all source
  // pixels along with empty areas.
  const cv::Mat new_camera = cv::getOptimalNewCameraMatrix(
      camera, distortion, src.size(), static_cast<double>(alpha), cv::Size(), nullptr, false);
  cv::undistort(src, dst, camera, distortion, new_camera);
}

// Starts from an empty destination, so each call gets a new buffer; the overload above lets a
// caller reuse one.
cv::Mat CameraCalibrator::undistortImg(cv::Mat src, const CameraParameters& camera_parameters,
                                       float alpha) {
  cv::Mat dst;
  undistortImg(dst, std::move(src), camera_parameters, alpha);
  return dst;
}

}  // namespace vud::calibration
