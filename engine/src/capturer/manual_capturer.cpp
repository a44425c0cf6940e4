#include "capturer/manual_capturer.h"

#include <algorithm>
#include <cmath>

#include "fitters/cnn_fitter.h"
#include "fitters/fitter.h"
#include "fitters/lbf_fitter.h"
#include "image/image_t.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

using vud::fitter::VudKeyPoints;

namespace points_set_sizes {
constexpr size_t only_eyes_points_count = 2;
constexpr size_t fda_points_count = 21;
constexpr size_t lbf_29_points_count = 31;
constexpr size_t esr_points_count = 47;
constexpr size_t lbf_68_points_count = 70;
constexpr size_t lbf_68_29_points_count = 101;
constexpr size_t mesh_points_count = 470;
}  // namespace points_set_sizes

constexpr const char kTooSmall[] = "Capturer::manualCapture error: too low size";

std::vector<cv::Point2d> flat(const std::vector<cv::Point3f>& points) {
  std::vector<cv::Point2d> list;
  list.reserve(points.size());
  for (const auto& p : points) list.emplace_back(p.x, p.y);
  return list;
}

VudKeyPoints keypointsFromPoints(const std::vector<cv::Point3f>& points) {
  switch (points.size()) {
    case points_set_sizes::only_eyes_points_count:
      return vud::fitter::constructEyesKeyPoints({points[0].x, points[0].y},
                                                 {points[1].x, points[1].y});
    case points_set_sizes::fda_points_count: {
      std::vector<cv::Point2f> list;
      for (const auto& p : points) list.emplace_back(p.x, p.y);
      return vud::fitter::constructFdaKeyPoints(list, {});
    }
    case points_set_sizes::lbf_29_points_count:
      return vud::fitter::constructLbf29KeyPoints(flat(points));
    case points_set_sizes::esr_points_count:
      return vud::fitter::constructEsrKeyPoints(flat(points));
    case points_set_sizes::lbf_68_points_count:
    case points_set_sizes::lbf_68_29_points_count:
      return vud::fitter::constructLbf68KeyPoints(flat(points));
    default:
      return vud::fitter::constructMeshKeyPoints(points, {});
  }
}

// The midpoint of the eyes, three eye distances wide.
cv::RotatedRect eyesRect(const cv::Point2f& left, const cv::Point2f& right) {
  const double dx = double(right.x) - left.x;
  const double dy = double(right.y) - left.y;
  const auto side = static_cast<float>(3 * std::sqrt(dx * dx + dy * dy));
  return {(left + right) * 0.5f, {side, side}, 0};
}

template <typename Points>
cv::RotatedRect boundingRect(const Points& points) {
  float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool first = true;
  for (const auto& p : points) {
    const auto x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    if (first) {
      min_x = max_x = x;
      min_y = max_y = y;
      first = false;
    }
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  return {{(min_x + max_x) / 2, (min_y + max_y) / 2}, {max_x - min_x, max_y - min_y}, 0};
}

}  // namespace

ManualCapturer::ManualCapturer(const OverriddenConfig& config, const std::string& sdk_dir) {
  _downscale = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
  if (config.getInt("DONOTHING") == 1) return;
  const std::string fitter_type = config.getString("fitter_type");
  RASSERT_HINT(!fitter_type.empty(), 0x4569c640,
               "error creating ManualCapturer: fitter_type not specified", "");
  if (fitter_type == "fda") {
    const std::string fda_file = config.getString("fda_file");
    RASSERT_HINT(!fda_file.empty(), 0x16b54ef2,
                 "error creating ManualCapturer: fda_file not specified", "");
    _fitters.push_back(std::make_shared<vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                                sdk_dir + fda_file, false, false));
    _points_source = VudKeyPoints::PS_FDA;
  } else if (fitter_type == "doublelbf") {
    const std::string lbf_fitter1 = config.getString("lbf_fitter1_file");
    const std::string lbf_fitter2 = config.getString("lbf_fitter2_file");
    RASSERT_HINT(!lbf_fitter1.empty(), 0xbca75ab0,
                 "error creating Capturer: lbf_fitter1_file not specified", "");
    RASSERT_HINT(!lbf_fitter2.empty(), 0x950d460c,
                 "error creating Capturer: lbf_fitter2_file not specified", "");
    _fitters.push_back(std::make_shared<vud::fitter::LbfFitter>(sdk_dir + lbf_fitter1));
    _fitters.push_back(std::make_shared<vud::fitter::LbfFitter>(sdk_dir + lbf_fitter2));
    _points_source = VudKeyPoints::PS_LBF68_29;
  } else if (fitter_type == "mesh") {
    const std::string mesh_file = config.getString("mesh_file");
    RASSERT_HINT(!mesh_file.empty(), 0xad8fb712, "error creating Capturer: mesh_file not specified",
                 "");
    // The same meaning as in the other capturers: the warp's smoothing flag.
    const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
    _fitters.push_back(std::make_shared<vud::fitter::CNNFitter>(
        vud::fitter::IFitter::FITTER_MESH, sdk_dir + mesh_file, use_mobile_gpu, false));
    _points_source = VudKeyPoints::PS_MESH;
  } else {
    RERROR(0xa2743080, "error creating Capturer: wrong fitter_type");
  }
}

ManualCapturer::~ManualCapturer() = default;

std::vector<RawSample> ManualCapturer::capture(const ImagePtr&) {
  RERROR(0x7578920a, "Capturer::capture not implemented in manual_capturer");
}

void ManualCapturer::setParameter(const std::string&, double) {
  RERROR(0xbc76fb8f, "manual capturer has no parameters to set in runtime");
}

RawSample ManualCapturer::manualCapture(const ImagePtr& image,
                                        const std::vector<cv::Point3f>& points) {
  RASSERT_HINT(points.size() == points_set_sizes::mesh_points_count ||
                   points.size() == points_set_sizes::fda_points_count ||
                   points.size() == points_set_sizes::only_eyes_points_count ||
                   points.size() == points_set_sizes::esr_points_count ||
                   points.size() == points_set_sizes::lbf_29_points_count ||
                   points.size() == points_set_sizes::lbf_68_points_count ||
                   points.size() == points_set_sizes::lbf_68_29_points_count,
               0x87eb4646, "Capturer::manualCapture error: wrong points count", "");
  const VudKeyPoints keypoints = keypointsFromPoints(points);
  RASSERT(!keypoints.empty(), 0x3d66f0b1);
  const cv::RotatedRect rect =
      points.size() == 2 ? eyesRect({points[0].x, points[0].y}, {points[1].x, points[1].y})
                         : boundingRect(points);
  bool fail_low_size = false;
  RawSample sample = makeRawSample(_downscale, image, keypoints, rect, -1, CAPTURER_TYPE_FRONTAL,
                                   {}, fail_low_size, 1.0f, {}, 0);
  RASSERT_HINT(!fail_low_size, 0x9c198240, kTooSmall, "");
  return sample;
}

RawSample ManualCapturer::manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                                        const cv::Point2f& right_eye) {
  bool fail_low_size = false;
  if (_fitters.empty()) {
    RawSample sample = makeRawSample(
        _downscale, image, vud::fitter::constructEyesKeyPoints(left_eye, right_eye),
        eyesRect(left_eye, right_eye), -1, CAPTURER_TYPE_FRONTAL, {}, fail_low_size, 1.0f, {}, 0);
    RASSERT_HINT(!fail_low_size, 0x09cbab10, kTooSmall, "");
    return sample;
  }
  const float scale = static_cast<float>(std::max(image->rows, image->cols));
  const Fit fit = fitMultipleFitters(_points_source, _fitters, image, scale, left_eye, right_eye);
  RawSample::Angles angles;
  angles.yaw = degrees(fit.yaw);
  angles.pitch = degrees(fit.pitch);
  angles.roll = degrees(fit.roll);
  RawSample sample = makeRawSample(
      _downscale, image, fit.keypoints, boundingRect(fit.keypoints.points), -1,
      CAPTURER_TYPE_FRONTAL, angles, fail_low_size, fit.keypoints.face_visibility_score, {}, 0);
  RASSERT_HINT(!fail_low_size, 0xaa171378, kTooSmall, "");
  return sample;
}

ManualCapturer::Fit ManualCapturer::fitMultipleFitters(
    int points_source, const std::vector<std::shared_ptr<vud::fitter::IFitter>>& fitters,
    const ImagePtr& image, float scale, const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
  RASSERT(fitters.size() > 0, 0x00000000);
  Fit fit;
  std::vector<VudKeyPoints::VudPoint> combined;
  fit.keypoints.with_points_visibility = true;
  for (size_t j = 0; j < fitters.size(); ++j) {
    RASSERT(fitters[j], 0x00000000);
    const auto shape = fitters[j]->fit(image, scale, left_eye, right_eye);
    const VudKeyPoints this_keypoints = shape->getKeyPoints();
    if (j == 0) {
      const auto pose = shape->getPose();
      fit.roll = pose.roll;
      fit.yaw = pose.yaw;
      fit.pitch = pose.pitch;
      fit.keypoints.with_directions = this_keypoints.with_directions;
      fit.keypoints.top_direction = this_keypoints.top_direction;
      fit.keypoints.front_direction = this_keypoints.front_direction;
      fit.keypoints.with_face_visibility = this_keypoints.with_face_visibility;
      fit.keypoints.face_visibility_score = this_keypoints.face_visibility_score;
    }
    fit.keypoints.with_points_visibility =
        fit.keypoints.with_points_visibility && this_keypoints.with_points_visibility;
    if (fitters.size() == 1) RASSERT(this_keypoints.points_source == points_source, 0xe9c6fa13);
    const auto& points = this_keypoints.points;
    RASSERT(points.size() > 0, 0x00000000);
    for (auto point : points) {
      if (j > 0) point.feature = -1;
      combined.push_back(point);
    }
  }
  fit.keypoints.points_source = points_source;
  fit.keypoints.setPoints(combined);
  fit.keypoints.assertCorrect();
  return fit;
}

}  // namespace deze::facerec
