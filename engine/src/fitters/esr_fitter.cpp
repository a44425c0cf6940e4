/*
 * Turns an image, a face rectangle and an optional focal length into landmark points and a head
 * pose. The constructor loads the model and only then hands its 3-D points to the pose solver. The
 * eye overload derives a rectangle and calls the rectangle overload, which calls fitSeeded with a
 * default-seeded generator. There the face is warped into an upright crop, the mean shape is moved
 * through the stages in crop coordinates, and the points are mapped back to the image before the
 * pose is solved. Random draws are consumed in stage, group and fern order, so changing that order
 * can change the result.
 */
#include "fitters/esr_fitter.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {

namespace {

using esr::random_func::RandomFunc;

// The face centre lands at (kCentre s, kCentre s) in a crop of side
// kCrop s, s the model's face size.
constexpr float kCentre = 0.8f;
// Twice kCentre, so the face centre is the middle of the crop. Load limits the crop side with its
// own copy of this ratio (kCropPerFace), so the two must change together.
constexpr float kCrop = 1.6f;
constexpr float kPitchOffset = 0.15f;
constexpr double kDegreesPerRadian = 57.29577951308232;
// Rectangle side in eye distances.
constexpr double kEyeSpan = 2.5;
// Nearest neighbour, the matrix taken as the inverse map.
constexpr int kCropWarp = cv::INTER_NEAREST | cv::WARP_INVERSE_MAP;

}  // namespace

VudKeyPoints EsrFitter::Shape::getKeyPoints() const {
  return constructEsrKeyPoints(std::vector<cv::Point2d>(_points.begin(), _points.end()));
}

void EsrFitter::Shape::getEyes(cv::Point2f& left, cv::Point2f& right) const {
  const VudKeyPoints key_points = getKeyPoints();
  left = cv::Point2f(key_points[VudKeyPoints::FF_LEFT_EYE]);
  right = cv::Point2f(key_points[VudKeyPoints::FF_RIGHT_EYE]);
}

EsrFitter::EsrFitter(std::string esr_database) {
  RASSERT_FILE(_esr_data.Load(esr_database) == 0, 0x727ff182, esr_database, "");
  _posit.Init(_esr_data.model_points);
}

IFitter::ShapePtr EsrFitter::fit(const ImagePtr& image, float focal,
                                 const cv::RotatedRect& rect) const {
  return fitSeeded(image, focal, rect, RandomFunc{});
}

IFitter::ShapePtr EsrFitter::fitSeeded(const ImagePtr& image, float focal,
                                       const cv::RotatedRect& rect, const RandomFunc& start) const {
  RASSERT(image, 0xbbf34f1c);
  // A width of 0 or a non-finite one would make every position NaN.
  if (!(std::isfinite(rect.size.width) && rect.size.width > 0)) {
    utils::rassert::failPlain("rect.size.width > 0", 0x00000000);
  }
  const esr::ESRData& m = _esr_data;
  const float s = m.face_size;
  const float centre = kCentre * s;

  // Image to crop: the rectangle upright, its centre at (0.8 s, 0.8 s).
  cv::Matx23f to_crop = cv::getRotationMatrix2D(rect.center, rect.angle, s / rect.size.width);
  // The rotation matrix leaves rect.center where it is, so adding this difference carries it to
  // the crop's centre: with s = 100 and a centre x of 300 the shift is 80 − 300 = −220.
  to_crop(0, 2) += centre - rect.center.x;
  to_crop(1, 2) += centre - rect.center.y;
  cv::Matx23f to_image;
  // The inverse is used twice: the warp reads it as its crop-to-image map, and the finished
  // landmarks return to the image through it.
  cv::invertAffineTransform(to_crop, to_image);
  const int side = static_cast<int>(kCrop * s);
  const cv::Mat crop =
      imaget::ImageT::warpAffine(true, image, to_image, cv::Size(side, side), false, kCropWarp,
                                 cv::BORDER_CONSTANT, cv::Scalar(0))
          ->getGray();

  cv::Mat shape = m.mean_shape.clone();
  if (shape.type() != CV_32FC1) {
    utils::rassert::failPlain("shape.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))",
                              0x00000000);
  }
  float* v = shape.ptr<float>();
  const int L = m.landmark_count;
  for (int i = 0; i < L; ++i) {
    v[3 * i] += centre;
    v[3 * i + 1] += centre;
  }

  RandomFunc random = start;
  const size_t ferns_per_group = static_cast<size_t>(m.ferns_per_group);
  std::vector<float> visibility(static_cast<size_t>(m.region_count));
  std::vector<int> bins(ferns_per_group);
  for (int t = 0; t < m.stage_count; ++t) {
    std::fill(visibility.begin(), visibility.end(), 0.0f);
    for (int i = 0; i < L; ++i) {
      const int g = m.landmark_regions[i];
      visibility[g] = static_cast<float>(visibility[g] + static_cast<double>(m.region_weights[g]) *
                                                             (1.0 - v[3 * i + 2]));
    }
    // The occlusion values are not limited themselves, so the sums can leave [0, 1]; unclamped, a
    // weight could amplify a fern's move or reverse it.
    for (float& entry : visibility) entry = std::clamp(entry, 0.0f, 1.0f);

    // Every fern of a group sees the shape the group started with.
    for (size_t group = 0; group < static_cast<size_t>(m.group_count); ++group) {
      // Ferns lie in one flat list per stage: with 5 ferns per group, group 2 starts at index 10.
      const size_t first = group * ferns_per_group;
      for (size_t c = 0; c < ferns_per_group; ++c) {
        bins[c] = esr::compute_fern::ComputeFern(shape, crop, m.fern_tests[t][first + c].data(),
                                                 m.features[t], m.fern_depth, random);
      }
      for (size_t c = 0; c < ferns_per_group; ++c) {
        const float weight = visibility[m.fern_regions[t][first + c]];
        const float* output = m.fern_outputs[t][first + c][bins[c]].ptr<float>();
        // The occlusion entries move along with x and y, but the visibility derived from them is
        // only recomputed at the next stage.
        for (int j = 0; j < 3 * L; ++j) v[j] += output[j] * weight;
      }
    }
  }

  std::vector<cv::Point2f> points(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i) {
    const float x = v[3 * i];
    const float y = v[3 * i + 1];
    points[i] = {to_image(0, 0) * x + to_image(0, 1) * y + to_image(0, 2),
                 to_image(1, 0) * x + to_image(1, 1) * y + to_image(1, 2)};
  }

  IShape::Pose pose;
  if (focal > 0) {
    // Row i belongs to row i of the model's 3-D points, since the file stores one landmark index
    // per model point.
    cv::Mat image_points(static_cast<int>(m.model_landmarks.size()), 2, CV_32F);
    for (int i = 0; i < image_points.rows; ++i) {
      const cv::Point2f& p = points[m.model_landmarks[i]];
      image_points.at<float>(i, 0) = p.x;
      image_points.at<float>(i, 1) = p.y;
    }
    esr::Pose solved;
    _posit.Posit(image_points, solved, {focal, image->cols / 2.0f, image->rows / 2.0f});
    pose = {solved.x, solved.y, solved.z, solved.roll, solved.yaw, solved.pitch - kPitchOffset};
  }
  return std::make_shared<Shape>(std::move(points), pose, rect);
}

IFitter::ShapePtr EsrFitter::fit(const ImagePtr& image, float focal, const cv::Point2f& left_eye,
                                 const cv::Point2f& right_eye) const {
  const float dx = right_eye.x - left_eye.x;
  const float dy = right_eye.y - left_eye.y;
  const double d = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
  const auto side = static_cast<float>(kEyeSpan * d);
  // The centre is the eyes' middle shifted by (−dy, dx) / 2. Eyes at (100, 100) and (140, 100)
  // give centre (120, 120), side 100 and angle 0.
  const cv::RotatedRect rect(
      cv::Point2f((left_eye.x + right_eye.x - dy) / 2, (left_eye.y + right_eye.y + dx) / 2),
      cv::Size2f(side, side), static_cast<float>(std::atan2(dy, dx) * kDegreesPerRadian));
  return fit(image, focal, rect);
}

IFitter::ShapePtr EsrFitter::getMeanShape() const {
  const esr::ESRData& m = _esr_data;
  const float* v = m.mean_shape.ptr<float>();
  std::vector<cv::Point2f> points(static_cast<size_t>(m.landmark_count));
  for (size_t i = 0; i < points.size(); ++i) points[i] = {v[3 * i], v[3 * i + 1]};
  return std::make_shared<Shape>(
      std::move(points), IShape::Pose{},
      cv::RotatedRect(cv::Point2f(0, 0), cv::Size2f(m.face_size, m.face_size), 0));
}

}  // namespace vud::fitter
