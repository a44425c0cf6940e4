#include "vud/data/face_crop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "vud/utils/recognizer_utils.h"

namespace vud::utils::recognizer_utils {

namespace {

constexpr int kFacePointCount = 21;
// Positions filled with a centre of several landmarks afterwards.
constexpr int kCentrePlaceholder = -1;
constexpr int kMouthPosition = 18;
constexpr int kLeftEyePosition = 7;
constexpr int kRightEyePosition = 10;
constexpr int kNosePosition = 14;
constexpr int kMouthLeftPosition = 17;
constexpr int kMouthRightPosition = 19;

// Which landmark of each fitter's set gives each face point.
constexpr std::array<int, kFacePointCount> kMeshFacePoints = {
    70, 105, 107, 336, 334, 300, 33, -1, 133, 362, -1, 263, 93, 218, 1, 294, 361, 78, -1, 308, 152};
constexpr std::array<int, kFacePointCount> kTddfaFacePoints = {
    17, 19, 21, 22, 24, 26, 36, -1, 39, 42, -1, 45, 2, 31, 30, 35, 14, 48, 62, 54, 8};

// Reference face in a 112 x 112 crop: left eye, right eye, nose, left and
// right mouth corner.
constexpr float kReferenceFaceSide = 112.0f;
const cv::Point_<float> kReferenceFace[] = {
    {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
constexpr int kAlignIterations = 10;

struct FitterTables {
  std::vector<int> main;
  std::vector<int> mouth;
  std::vector<int> left_eye;
  std::vector<int> right_eye;
};

FitterTables fitterTables(const std::string& type) {
  FitterTables t;
  if (type == "fda") {
    for (int i = 0; i < kFacePointCount; ++i) t.main.push_back(i);
  } else if (type == "mesh") {
    t.main.assign(kMeshFacePoints.begin(), kMeshFacePoints.end());
    t.mouth = {13, 14};
    t.left_eye = {160, 158, 144, 153};
    t.right_eye = {385, 387, 380, 373};
  } else if (type == "tddfa") {
    t.main.assign(kTddfaFacePoints.begin(), kTddfaFacePoints.end());
    for (int i = 48; i <= 67; ++i) t.mouth.push_back(i);
    t.left_eye = {36, 37, 38, 39, 40};
    t.right_eye = {42, 43, 44, 45, 46};
  } else {
    // The fitters write only the three schemes; anything else would index
    // an empty table.
    throw std::runtime_error("Unknown fitter type: " + type);
  }
  return t;
}

const Context& landmarkProj(const Context& points, int index) {
  return points.at(static_cast<long>(index)).at("proj");
}

}  // namespace

const std::vector<std::string>& fda_string_mapping() {
  static const std::vector<std::string> names = {
      "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left",
      "right_eye_brow_up",  "right_eye_brow_right", "left_eye_left",   "left_eye",
      "left_eye_right",     "right_eye_left",   "right_eye",           "right_eye_right",
      "left_ear_bottom",    "nose_left",        "nose",                "nose_right",
      "right_ear_bottom",   "mouth_left",       "mouth",               "mouth_right",
      "chin"};
  return names;
}

void placePoint2Ctx(Context& ctx, cv::Point_<float> point, std::string name) {
  ctx[name]["proj"] = Context{static_cast<double>(point.x), static_cast<double>(point.y)};
}

cv::Point_<float> getSpecialPointCenter(const Context& kp, std::vector<int>& indices,
                                        cv::Size_<int> size) {
  if (indices.empty()) throw std::invalid_argument("getSpecialPointCenter: no landmarks");
  const Context& points = kp.at("points");
  double sum_x = 0, sum_y = 0;
  for (int i : indices) {
    const Context& proj = landmarkProj(points, i);
    sum_x += proj.at(0L).get<double>();
    sum_y += proj.at(1L).get<double>();
  }
  const double inv = 1.0 / static_cast<double>(indices.size());
  return {static_cast<float>(size.width * sum_x * inv), static_cast<float>(size.height * sum_y * inv)};
}

void construct_fda_points(const Context& kp, std::vector<cv::Point_<float>>& points, int width,
                          int height) {
  FitterTables tables = fitterTables(kp.at("fitter_type").get<std::string>());
  const Context& landmarks = kp.at("points");
  const size_t first = points.size();
  for (int index : tables.main) {
    if (index == kCentrePlaceholder) {
      points.emplace_back(-1.0f, -1.0f);
      continue;
    }
    const Context& proj = landmarkProj(landmarks, index);
    points.emplace_back(static_cast<float>(width * proj.at(0L).get<double>()),
                        static_cast<float>(height * proj.at(1L).get<double>()));
  }
  if (tables.mouth.empty()) return;  // "fda" has its own centres
  const cv::Size_<int> size(width, height);
  points[first + kMouthPosition] = getSpecialPointCenter(kp, tables.mouth, size);
  points[first + kLeftEyePosition] = getSpecialPointCenter(kp, tables.left_eye, size);
  points[first + kRightEyePosition] = getSpecialPointCenter(kp, tables.right_eye, size);
}

void constructFdaPoints2Context(Context& kp) {
  const std::vector<std::string>& names = fda_string_mapping();
  std::vector<cv::Point_<float>> points;
  construct_fda_points(kp, points, 1, 1);
  for (size_t i = 0; i < points.size(); ++i) placePoint2Ctx(kp, points[i], names[i]);
}

cv::Matx<float, 2, 3> makeCrop2ImageByPoints(const Context& kp, cv::Mat& image, int side) {
  std::vector<cv::Point_<float>> face;
  construct_fda_points(kp, face, image.cols, image.rows);
  const std::vector<cv::Point_<float>> target = {face[kLeftEyePosition], face[kRightEyePosition],
                                                 face[kNosePosition], face[kMouthLeftPosition],
                                                 face[kMouthRightPosition]};
  const auto s = static_cast<float>(side * (1.0 / static_cast<double>(kReferenceFaceSide)));
  std::vector<cv::Point_<float>> reference;
  for (const auto& p : kReferenceFace) reference.emplace_back(p.x * s, p.y * s);
  return estimate_scaled_rigid_transform(reference, target, kAlignIterations);
}

}  // namespace vud::utils::recognizer_utils

namespace vud::data {

namespace {

// Margins of the face region, as fractions of the eye distance (sideways)
// and of the eye-to-mouth distance (up and down).
constexpr double kCropSideMargin = 0.55;
constexpr double kCropTopMargin = 0.9;
constexpr double kCropBottomMargin = 0.55;

}  // namespace

void keypointsBasedCrop(cv::Mat& image, const context::v2::Context& frame) {
  using context::v2::Context;
  const int id = frame.at("objects@current_id").get<int>();
  const Context& kp = frame.at("objects").at(static_cast<long>(id)).at("keypoints");
  const Context& left = kp.at("left_eye").at("proj");
  const Context& right = kp.at("right_eye").at("proj");
  const Context& mouth = kp.at("mouth").at("proj");

  const double W = image.cols, H = image.rows;
  const double lx = W * left.at(0L).get<double>(), ly = H * left.at(1L).get<double>();
  const double rx = W * right.at(0L).get<double>(), ry = H * right.at(1L).get<double>();
  static_cast<void>(mouth.at(0L).get<double>());  // must be a double like the others
  const double my = H * mouth.at(1L).get<double>();

  // Sideways from the eye distance, up and down from eyes to mouth.
  const double d = rx - lx;
  double x0 = lx - kCropSideMargin * d;
  const double x1 = rx + kCropSideMargin * d;
  double w = x1 - x0;
  const double ey = (ly + ry) * 0.5;
  const double g = my - ey;
  double y0 = ey - kCropTopMargin * g;
  const double y1 = my + kCropBottomMargin * g;
  double h = y1 - y0;

  // Square: grow the shorter side equally at both ends.
  if (w > h) {
    y0 -= (w - h) / 2;
    h = y1 + (w - h) / 2 - y0;
  } else {
    x0 -= (h - w) / 2;
    w = x1 + (h - w) / 2 - x0;
  }

  // Keep inside the frame. The region's far end stops two pixels short of
  // the frame's, as it always has.
  const double X = std::max(x0, 0.0), Y = std::max(y0, 0.0);
  if (w + X >= W - 1) w = W - 2 - X;
  if (h + Y >= H - 1) h = H - 2 - Y;

  // A face at or past the far edge, reversed landmarks or non-finite ones
  // leave nothing to cut: the whole frame stays.
  if (!(std::isfinite(X) && std::isfinite(Y) && std::isfinite(w) && std::isfinite(h))) return;
  if (!(X < W && Y < H && w >= 1 && h >= 1)) return;
  image = image(cv::Rect(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(w),
                         static_cast<int>(h)));
}

}  // namespace vud::data
