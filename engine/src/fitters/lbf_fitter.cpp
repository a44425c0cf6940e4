/*
 * Turns a face rectangle or two eye centres into landmarks with a head pose. Both fit overloads
 * reduce their input to a box and a rotated rectangle and meet in fitInBox, which runs the model
 * and then fills the pose through runPOSIT. The constructor and save go through the same sequence
 * of fields, so a change to the order in one needs the same change in the other.
 */
#include "fitters/lbf_fitter.h"

#include <cmath>
#include <memory>

#include <opencv2/core.hpp>

#include "cnn/binaryio.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {

namespace {

using vud::utils::binaryio::loadFloats;
using vud::utils::binaryio::loadIntBin;
using vud::utils::binaryio::saveFloats;
using vud::utils::binaryio::saveIntBin;

constexpr double kRadiansPerDegree = 0.017453292519943295;
// π/2, from which the yaw is measured.
constexpr double kYawZero = 1.5707963267948966;
// Colour kinds of the image view.
constexpr int kGrey = 0;
constexpr int kRgb = 1;
constexpr int kBgr = 2;

// The image view already available and its colour kind.
std::pair<cv::Mat, int> viewOf(const imaget::ImageT& image) {
  // Any format other than BGR and RGB is reported as grey, and LbfFitterImpl::fit then accepts the
  // view only if it has one 8-bit channel.
  const imaget::ImageT::TempMat view = image.getEasiestTempMat();
  const int kind = view.format == irawimage::FORMAT_BGR   ? kBgr
                   : view.format == irawimage::FORMAT_RGB ? kRgb
                                                          : kGrey;
  return {view.m, kind};
}

// Ignores the rectangle's angle: centre (50, 40) with size 20 × 10 gives x 40, y 35, width 20,
// height 10 whatever the turn. The turn reaches the model separately, through the rectangle given
// to fitInBox.
lbftypes::bbox_t uprightBox(const cv::RotatedRect& rect) {
  return {rect.center.x - rect.size.width / 2, rect.center.y - rect.size.height / 2,
          rect.size.width, rect.size.height};
}

}  // namespace

VudKeyPoints LbfFitter::Shape::getKeyPoints() const {
  const size_t size = _points.size();
  RASSERT(size == 68 || size == 29, 0x00000000);
  cv::Point2f left;
  cv::Point2f right;
  getEyes(left, right);
  std::vector<cv::Point2d> points(_points.begin(), _points.end());
  points.emplace_back(left);
  points.emplace_back(right);
  return size == 68 ? constructLbf68KeyPoints(points) : constructLbf29KeyPoints(points);
}

void LbfFitter::Shape::getEyes(cv::Point2f& left, cv::Point2f& right) const {
  RASSERT(_points.size() == 68 || _points.size() == 29, 0x00000000);
  lbfutils::get_eyes_poses(_points, left, right);
}

LbfFitter::LbfFitter(std::string path) {
  std::ifstream in(path, std::ios::binary);
  RASSERT(in.is_open() && in.good(), 0x00000000);
  const int start_label = loadIntBin(in);
  RASSERT(start_label == fitter_start_label, 0x00000000);
  lbffitter.load(in);
  const int G = loadIntBin(in);
  // The count is screened before it sizes the vector, at 8 bytes for each x, y pair of floats.
  lbfutils::checkStreamCount(in, G, 8);
  meanShapeForTracker.resize(static_cast<size_t>(G));
  loadFloats(reinterpret_cast<float*>(meanShapeForTracker.data()), 2 * G, in);
  // clang-format off
  RASSERT((int) meanShapeForTracker.size() == lbffitter.getParams().num_points, 0x00000000);
  // clang-format on
  lbfutils::checkStoredShape(meanShapeForTracker, "meanShapeForTracker");
  const int num_points = loadIntBin(in);
  RASSERT(num_points == lbffitter.getParams().num_points, 0x00000000);
  const int rows = loadIntBin(in);
  const int cols = loadIntBin(in);
  RASSERT(rows == 4 && cols == 4, 0x00000000);
  // create gives one continuous block, so the sixteen floats can be read through the first row's
  // pointer, row by row.
  boxTransform.create(4, 4, CV_32F);
  loadFloats(boxTransform.ptr<float>(), 16, in);
  const int end_label = loadIntBin(in);
  RASSERT(end_label == fitter_end_label, 0x00000000);
}

void LbfFitter::save(std::ofstream& out) const {
  RASSERT(out.is_open() && out.good(), 0x00000000);
  saveIntBin(fitter_start_label, out);
  lbffitter.save(out);
  saveIntBin(static_cast<int>(meanShapeForTracker.size()), out);
  saveFloats(reinterpret_cast<const float*>(meanShapeForTracker.data()),
             2 * static_cast<int>(meanShapeForTracker.size()), out);
  saveIntBin(lbffitter.getParams().num_points, out);
  saveIntBin(boxTransform.rows, out);
  saveIntBin(boxTransform.cols, out);
  saveFloats(boxTransform.ptr<float>(), 16, out);
  saveIntBin(fitter_end_label, out);
}

IFitter::ShapePtr LbfFitter::fitInBox(const cv::Mat& view, int kind, const lbftypes::bbox_t& box,
                                      const cv::RotatedRect& rect) const {
  // OpenCV measures the rectangle's angle in degrees, clockwise on screen, while the model turns
  // its start shape counter-clockwise for a positive angle in radians; hence the minus sign. A
  // rectangle at 90 becomes about -1.571.
  const auto angle = static_cast<float>(-rect.angle * kRadiansPerDegree);
  auto shape = std::make_shared<Shape>(
      lbffitter.fit(view, box, angle, rect.center, kind == kBgr, kind == kRgb), IShape::Pose{},
      rect);
  runPOSIT(*shape);
  return shape;
}

IFitter::ShapePtr LbfFitter::fit(const ImagePtr& image, float /*scale*/,
                                 const cv::RotatedRect& rect) const {
  RASSERT(image, 0x51769feb);
  const lbftypes::bbox_t upright = uprightBox(rect);
  const cv::Vec4f v(upright.x, upright.y, upright.width, upright.height);
  // The matrix multiplies (x, y, w, h) as a column, so each output is one matrix row times the
  // four inputs. Only the box changes: the angle and the turning centre still come from the
  // caller's rectangle.
  const cv::Vec4f b = cv::Matx44f(boxTransform.ptr<float>()) * v;
  const auto [view, kind] = viewOf(*image);
  return fitInBox(view, kind, {b[0], b[1], b[2], b[3]}, rect);
}

IFitter::ShapePtr LbfFitter::fit(const ImagePtr& image, float /*scale*/,
                                 const cv::Point2f& left_eye, const cv::Point2f& right_eye) const {
  RASSERT(image, 0x8e9a74f2);
  const cv::RotatedRect rect = lbfutils::getRotatedRectFromEyes(
      lbffitter.getParams(), left_eye, right_eye, image->cols, image->rows);
  const auto [view, kind] = viewOf(*image);
  return fitInBox(view, kind, uprightBox(rect), rect);
}

IFitter::ShapePtr LbfFitter::getMeanShape() const {
  return std::make_shared<Shape>(meanShapeForTracker, IShape::Pose{},
                                 cv::RotatedRect(cv::Point2f(0.5f, 0.5f), cv::Size2f(1, 1), 0));
}

void LbfFitter::runPOSIT(Shape& shape) const {
  shape._pose = IShape::Pose{};
  lbfutils::Shape p29;
  // The pose works on the 29-point layout, so a 68-point shape is first reduced with the 29-point
  // block's landmark indexes.
  if (shape._points.size() == 68) {
    lbfutils::projectShape(shape._points, p29, lbffitter.params29Block().facial_points_indexes);
  } else if (shape._points.size() == 29) {
    p29 = shape._points;
  } else {
    return;
  }
  if (p29.empty()) return;
  cv::Mat R;
  cv::Mat t;
  lbffitter.runPOSIT(p29, R, t);
  const cv::Matx33f r = R;
  shape._pose.x = p29[7].x;
  shape._pose.y = p29[7].y;
  // The columns of R are the image's right and up axes in model space and their cross product. For
  // the identity, roll is -atan2(0, 1) = 0, yaw is π/2 - atan2(1, 0) = 0 and pitch is atan2(0, 1)
  // = 0, so a face aligned with the model has zero angles.
  shape._pose.roll = -std::atan2(r(0, 1), r(0, 0));
  shape._pose.yaw = static_cast<float>(kYawZero - std::atan2(r(2, 2), r(2, 0)));
  shape._pose.pitch = std::atan2(r(2, 1), r(2, 2));
}

}  // namespace vud::fitter
