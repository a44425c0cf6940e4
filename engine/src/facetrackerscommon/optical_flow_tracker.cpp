/*
 * Measures a face's shift by finding corners near its eyes in one frame and following them into
 * the next. track() collects corners in image coordinates, maps them into a crop cut from both
 * frames with one matrix, runs the flow there and maps both ends back before averaging.
 * fill_matrix() makes the 2 × 3 matrices square so that ProjectPoint() can apply them in either
 * direction.
 */
#include "facetrackerscommon/optical_flow_tracker.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "vud/utils/rassert.h"

namespace facetrackerscommon {
namespace {

// So low a threshold also lets faint corners through; sorting by response and the cap in
// getEyeKeypoints() then choose among them.
constexpr int kFastThreshold = 1;
constexpr int kFlowIterations = 30;
// A point's search on a pyramid level ends once a step is smaller than this, or after
// kFlowIterations steps.
constexpr double kFlowEpsilon = 0.01;
// Points in areas with too little texture fall below this and come back with status 0.
constexpr double kMinEigenThreshold = 0.0001;
// The answer when corners were found but none could be followed.
constexpr float kLost = 10000.0f;

}  // namespace

// The true turns on non-maximum suppression, so one corner does not use up several of the few
// places with its neighbours.
cvOpticalFlowTracker::cvOpticalFlowTracker()
    : detector(cv::FastFeatureDetector::create(kFastThreshold, true,
                                               cv::FastFeatureDetector::TYPE_9_16)) {}

std::vector<cv::Point_<float>> cvOpticalFlowTracker::getEyeKeypoints(const cv::Mat& image,
                                                                     cv::Point_<float> centre,
                                                                     float face_size) const {
  // Truncated to whole pixels: a face of 200 gives a patch of 30.
  const int side = static_cast<int>(face_size * eye_patch_scale);
  // A patch that does not fit leaves no valid position (the clamp bound
  // would be negative).
  if (side < 1 || side >= image.cols || side >= image.rows) return {};
  int x0 = static_cast<int>(centre.x - static_cast<float>(side) / 2);
  int y0 = static_cast<int>(centre.y - static_cast<float>(side) / 2);
  // Near a border the patch is moved inwards, not cut, so the centre may lie off its middle. For
  // 640 columns and side 30, x0 stays within 0..609.
  x0 = std::min(std::max(x0, 0), image.cols - side - 1);
  y0 = std::min(std::max(y0, 0), image.rows - side - 1);

  cv::Mat patch;
  cv::resize(image(cv::Rect(x0, y0, side, side)), patch, cv::Size(eye_patch_size, eye_patch_size),
             0, 0, cv::INTER_LINEAR);
  std::vector<cv::KeyPoint> corners;
  detector->detect(patch, corners);
  // The cut below keeps the front of the list, so the strongest corners must come first.
  std::sort(corners.begin(), corners.end(),
            [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
  if (static_cast<int>(corners.size()) > max_eye_points) corners.resize(max_eye_points);

  // Maps image to patch, and the inverse brings corners back. With side 20 and x0 = 100, s is 2
  // and a corner at patch x = 20 lies at image x = (20 + 200) / 2 = 110.
  const double s = static_cast<double>(eye_patch_size) / side;
  const cv::Mat to_patch = fill_matrix((cv::Mat_<double>(2, 3) << s, 0, -x0 * s, 0, s, -y0 * s));
  std::vector<cv::Point_<float>> points;
  points.reserve(corners.size());
  for (const cv::KeyPoint& corner : corners)
    points.push_back(ProjectPoint(corner.pt, to_patch, true));
  return points;
}

cv::Mat cvOpticalFlowTracker::makeCrop(const std::shared_ptr<imaget::ImageT>& image,
                                       const cv::Matx<float, 2, 3>& m) const {
  return imaget::ImageT::warpAffine(false, image, m, cv::Size(crop_size, crop_size), false,
                                    cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0))
      ->getBGRorGray();
}

cv::Point_<float> cvOpticalFlowTracker::track(const std::shared_ptr<imaget::ImageT>& previous,
                                              const cv::RotatedRect& rect,
                                              const vud::fitter::VudKeyPoints& keypoints,
                                              const std::shared_ptr<imaget::ImageT>& next,
                                              int /*id*/) const {
  using KP = vud::fitter::VudKeyPoints;
  // The upright box around the rotated rectangle, so a tilted face gives a larger face_size and
  // with it larger patches and a larger crop.
  const cv::Rect box = rect.boundingRect();
  const auto face_size = static_cast<float>(std::max(box.width, box.height));

  // --- corners around the eyes ---
  std::vector<cv::Point_<float>> prev_points;
  for (const KP::VudPoint& point : keypoints.points) {
    if (point.feature != KP::FF_LEFT_EYE && point.feature != KP::FF_RIGHT_EYE) continue;
    const std::vector<cv::Point_<float>> eye =
        getEyeKeypoints(previous->getBGRorGray(), cv::Point_<float>(point), face_size);
    // Patches of neighbouring eye points can overlap; a corner found in two of them is kept twice
    // and weighs double in the mean.
    prev_points.insert(prev_points.end(), eye.begin(), eye.end());
  }
  // Going on also implies that some patch had a side of at least 1, hence a face_size of at least
  // 7, so crop_side below cannot be zero when zoom divides by it.
  if (prev_points.empty()) return {0, 0};

  // --- the face crop of both frames ---
  int crop_side = static_cast<int>(face_size * crop_scale);
  if (crop_side % 2 != 0) ++crop_side;
  const float zoom = static_cast<float>(crop_size) / static_cast<float>(crop_side);
  // The crop is centred on the box. A box at x = 100 of size 50 × 50 gives crop_side 100, zoom 2
  // and ox = 100 + 25 - 50 = 75. The offset may be negative near a border.
  const auto ox = static_cast<int>(static_cast<float>(box.x) + static_cast<float>(box.width) / 2 -
                                   static_cast<float>(crop_side) / 2);
  const auto oy = static_cast<int>(static_cast<float>(box.y) + static_cast<float>(box.height) / 2 -
                                   static_cast<float>(crop_side) / 2);
  const cv::Matx<float, 2, 3> m(zoom, 0, -ox * zoom, 0, zoom, -oy * zoom);
  const cv::Mat m3 = fill_matrix(cv::Mat(m));
  // Both frames must use the same matrix: a crop that followed the face would hide the very shift
  // to be measured.
  const cv::Mat prev_crop = makeCrop(previous, m);
  const cv::Mat next_crop = makeCrop(next, m);

  // --- flow on the crop ---
  std::vector<cv::Point2f> prevPts;
  for (const auto& p : prev_points) prevPts.push_back(ProjectPoint(p, m3, false));
  std::vector<cv::Point2f> nextPts;
  std::vector<unsigned char> status;
  std::vector<float> errors;
  // The pyramid lets the small window catch larger moves: at level 3 the 200-pixel crop is 25
  // pixels wide, so a move of 16 is only 2 there.
  cv::calcOpticalFlowPyrLK(prev_crop, next_crop, prevPts, nextPts, status, errors, win_size,
                           max_level,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                            kFlowIterations, kFlowEpsilon),
                           cv::OPTFLOW_LK_GET_MIN_EIGENVALS, kMinEigenThreshold);
  RASSERT(prevPts.size() == nextPts.size(), 0xe21b71f5);

  // --- mean displacement of the followed points, in image pixels ---
  float dx = 0;
  float dy = 0;
  int n = 0;
  for (size_t i = 0; i < prevPts.size(); ++i) {
    if (status[i] == 0) continue;
    // Mapping both ends back cancels the crop offset and divides by zoom: 6 crop pixels at zoom 2
    // are 3 image pixels.
    const cv::Point_<float> a = ProjectPoint(prevPts[i], m3, true);
    const cv::Point_<float> b = ProjectPoint(nextPts[i], m3, true);
    dx += b.x - a.x;
    dy += b.y - a.y;
    ++n;
  }
  // Also keeps the mean below from dividing by zero.
  if (n == 0) return {kLost, kLost};
  return {dx / static_cast<float>(n), dy / static_cast<float>(n)};
}

cv::Mat fill_matrix(const cv::Mat& t_mat) {
  RASSERT(t_mat.rows == 2, 0x7ce8cc6e);
  RASSERT(t_mat.cols == 3, 0xce166bf8);
  cv::Mat top;
  // vconcat needs both parts to have one type, and callers pass float as well as double matrices.
  t_mat.convertTo(top, CV_64F);
  cv::Mat result;
  cv::vconcat(top, cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 1)), result);
  return result;
}

cv::Point_<float> ProjectPoint(cv::Point_<float> point, const cv::Mat& matrix_transform,
                               bool inverse) {
  RASSERT(matrix_transform.rows == 3, 0xdd30a60f);
  cv::Mat_<float> m;
  matrix_transform.convertTo(m, CV_32F);
  if (inverse) m = cv::Mat_<float>(m.inv(cv::DECOMP_LU));
  // For matrices from fill_matrix() the last row is (0, 0, 1), also after inversion, so the third
  // component would be 1.
  return {m(0, 0) * point.x + m(0, 1) * point.y + m(0, 2),
          m(1, 0) * point.x + m(1, 1) * point.y + m(1, 2)};
}

}  // namespace facetrackerscommon
