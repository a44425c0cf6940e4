/*
 * Finds faces in an image and fits landmarks to each of them. Both detectors follow the same path:
 * search a reduced copy when the image is too large, bring rectangles and eyes back to full-size
 * pixels, then fit on the full-size image. One searches with a cached LBF detector and merges
 * detections whose eyes lie close together; the other wraps any VudFaceDetector and can also run
 * without fitters. Where several fitters are used, their points are joined into one set that is
 * checked before it is stored.
 */
#include "detector/face_and_landmarks_detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vud/utils/rassert.h"

namespace vud {

namespace {

using detector::FaceDetector;
using fitter::VudKeyPoints;

// Fits every fitter by the eyes and joins their points into one set: the
// first fitter gives the set's other fields and the pose, later fitters'
// points carry no face feature.
void fitByEyes(const std::vector<cv::Ptr<fitter::IFitter>>& fitters,
               VudKeyPoints::PointsSource points_source, const imaget::ImageT::Ptr& image,
               float scale, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
               FaceAndLandmarksDetector::Object& face) {
  // The joined set takes its base fields from the first fitter, so there must be one. The LBF
  // detector's constructor refuses an empty list, and the combined detector returns before
  // reaching this call.
  RASSERT(fitters.size() > 0, 0);
  VudKeyPoints all;
  std::vector<VudKeyPoints::VudPoint> all_points;
  bool visible = true;
  for (size_t j = 0; j < fitters.size(); ++j) {
    RASSERT(fitters[j], 0);
    const fitter::IFitter::ShapePtr shape = fitters[j]->fit(image, scale, left_eye, right_eye);
    const VudKeyPoints this_keypoints = shape->getKeyPoints();
    if (j == 0) {
      const fitter::IShape::Pose pose = shape->getPose();
      face.pose_angles = {pose.roll, pose.yaw, pose.pitch};
      all = this_keypoints;
    }
    // The joined set claims point visibility only if every fitter supplies it.
    visible = visible && this_keypoints.with_points_visibility;
    // A single fitter must already produce the requested kind of points. With several, no part has
    // to match, and the joined set is given the requested source below.
    if (fitters.size() == 1) {
      RASSERT(this_keypoints.points_source == points_source, 0xE9C6FA13);
    }
    const std::vector<VudKeyPoints::VudPoint> points = this_keypoints.getAllPoints();
    RASSERT(points.size() > 0, 0);
    for (VudKeyPoints::VudPoint p : points) {
      if (j > 0) p.feature = -1;
      all_points.push_back(p);
    }
  }
  all.points_source = points_source;
  all.with_points_visibility = visible;
  all.setPoints(all_points);
  // Runs once source, visibility and points are all in place, since the base copied from the first
  // fitter still described only that fitter's points.
  all.assertCorrect();
  face.keypoints = all;
}

cv::Size2f scaled(const cv::Size2f& size, float t) { return {size.width * t, size.height * t}; }

}  // namespace

FaceAndLandmarksDetector::~FaceAndLandmarksDetector() = default;

LBFFaceDetectorWithAngles::LBFFaceDetectorWithAngles(
    fitter::VudKeyPoints::PointsSource points_source_, const std::vector<FitterPtr>& _fitters,
    DetectParams params_, const std::string& lbf_detector_file, int max_processed_width_,
    int max_processed_height_)
    : points_source(points_source_),
      handle(std::make_unique<lbf_detector_loader::Handle>(lbf_detector_file)),
      params(params_),
      fitters(_fitters),
      max_processed_width(max_processed_width_),
      max_processed_height(max_processed_height_) {
  // Member initialisers run before this body, so the handle has already been created from the
  // detector file when the fitters are checked.
  RASSERT(_fitters.size() > 0, 0);
  for (size_t i = 0; i < _fitters.size(); ++i) RASSERT(_fitters[i], 0);
}

LBFFaceDetectorWithAngles::~LBFFaceDetectorWithAngles() = default;

// This and the setters below only change the stored parameters; detect passes them along on each
// call, so a change takes effect with the next image.
void LBFFaceDetectorWithAngles::setMinNeighbors(int min_neighbors) {
  params.min_neighbors = min_neighbors;
}

void LBFFaceDetectorWithAngles::setMinFaceSize(double min_size) {
  detector::setMinFaceSize(params, min_size);
}

void LBFFaceDetectorWithAngles::setMaxFaceSize(int max_size) {
  detector::setMaxFaceSize(params, max_size);
}

void LBFFaceDetectorWithAngles::setScaleFactor(double scale_factor) {
  params.scale_factor = static_cast<float>(scale_factor);
}

void LBFFaceDetectorWithAngles::setDetectionThreshold(double threshold) {
  params.threshold = static_cast<float>(threshold);
}

// Greedy grouping by eye positions: each object not yet taken opens a group and collects later
// ones near its running mean, so the result depends on the input order. With eyes at (0, 0) and
// (100, 0) the radius is 30; a detection at (10, 0) and (110, 0) joins, and the mean moves to (5,
// 0) and (105, 0).
std::vector<FaceDetector::Object> LBFFaceDetectorWithAngles::groupObjects(
    const std::vector<FaceDetector::Object>& objects, int min_count) {
  // A list of none or one is returned as it is, whatever min_count says and without looking at the
  // eye flags.
  if (objects.size() < 2) return objects;
  for (size_t i = 0; i < objects.size(); ++i) RASSERT(objects[i].eyes_flag, 0);
  std::vector<bool> used(objects.size(), false);
  std::vector<FaceDetector::Object> groups;
  auto distance = [](const cv::Point2f& a, const cv::Point2f& b) {
    return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
  };
  for (size_t i = 0; i < objects.size(); ++i) {
    if (used[i]) continue;
    cv::Point2f left = objects[i].left_eye;
    cv::Point2f right = objects[i].right_eye;
    int n = 1;
    for (size_t j = i + 1; j < objects.size(); ++j) {
      if (used[j]) continue;
      // Recomputed for each candidate because the mean eyes move as the group grows. Both eyes
      // must lie strictly within the radius, so a group whose two eyes coincide has radius 0 and
      // takes in nothing.
      const double r = 0.3 * distance(left, right);
      if (distance(left, objects[j].left_eye) < r && distance(right, objects[j].right_eye) < r) {
        used[j] = true;
        // The mean so far counts n times: a mean of 5 from two members and a new value of 20 give
        // (5 * 2 + 20) / 3 = 10.
        const float fn = static_cast<float>(n);
        left = (left * fn + objects[j].left_eye) / (fn + 1);
        right = (right * fn + objects[j].right_eye) / (fn + 1);
        ++n;
      }
    }
    if (n >= min_count) {
      // Only the eyes are averaged; the rectangle and the other fields stay those of the group's
      // first member.
      FaceDetector::Object group = objects[i];
      group.left_eye = left;
      group.right_eye = right;
      groups.push_back(group);
    }
  }
  return groups;
}

std::vector<FaceAndLandmarksDetector::Object> LBFFaceDetectorWithAngles::detect(
    const imaget::ImageT::Ptr& image) {
  RASSERT(image, 0);
  const int rows = image->rows;
  const int cols = image->cols;
  imaget::ImageT::Ptr search = image;
  float t = 1.0f;
  // The limit applies to the sum of the sides, not to each side. With limits 640 and 480, a
  // 1920x1080 image has 3000 against 1120, so f is about 0.373 and t about 2.68, while a 1000x100
  // image is searched at full size.
  if (rows + cols > max_processed_width + max_processed_height) {
    const float f = static_cast<float>(max_processed_width + max_processed_height) /
                    static_cast<float>(rows + cols);
    search = imaget::ImageT::makeResize(image, f);
    t = 1.0f / f;
  }
  FaceDetector* lbf = lbf_detector_loader::cachedDetector(handle.get());
  // A minimum count of 0 keeps groups of a single detection, so grouping here only merges and
  // never discards a lone face.
  const std::vector<FaceDetector::Object> detected =
      groupObjects(lbf->detect(search, params, cv::Mat_<unsigned char>()), 0);
  // Taken from the original sides, not the reduced ones, because the fitters below work on the
  // original image.
  const float scale = static_cast<float>(std::max(rows, cols));
  std::vector<Object> faces;
  for (size_t i = 0; i < detected.size(); ++i) {
    const cv::Rect& r = detected[i].rect;
    Object face;
    // The centre is computed in floating point before scaling, so an odd width keeps its half
    // pixel: x 10 and width 5 give 12.5, and 25 with t = 2.
    face.rect = cv::RotatedRect(
        cv::Point2f(static_cast<float>((r.x + r.width * 0.5) * t),
                    static_cast<float>((r.y + r.height * 0.5) * t)),
        scaled(cv::Size2f(static_cast<float>(r.width), static_cast<float>(r.height)), t), 0.0f);
    // Grouping skips its own eye check for a single detection, so the flag has to be tested again
    // before the eyes are used.
    RASSERT(detected[i].eyes_flag, 0);
    fitByEyes(fitters, points_source, image, scale, detected[i].left_eye * t,
              detected[i].right_eye * t, face);
    faces.push_back(face);
  }
  return faces;
}

CombinedFaceAndLandmarksDetector::CombinedFaceAndLandmarksDetector(
    cv::Ptr<VudFaceDetector> face_detector_, fitter::VudKeyPoints::PointsSource points_source_,
    const std::vector<FitterPtr>& _fitters, cv::Size max_image4detector_size_)
    : face_detector(std::move(face_detector_)),
      points_source(points_source_),
      fitters(_fitters),
      max_image4detector_size(max_image4detector_size_) {
  // The pointer is checked before the next line calls through it.
  RASSERT(face_detector, 0);
  RASSERT(!face_detector->empty(), 0);
  // Zero is allowed and means no limit: detect reduces an image only when both sides of this size
  // are positive.
  RASSERT(max_image4detector_size.width >= 0, 0);
  RASSERT(max_image4detector_size.height >= 0, 0);
  for (size_t i = 0; i < _fitters.size(); ++i) {
    RASSERT(_fitters[i], 0);
    // A lone fitter may be of any kind, but two or more must all be LBF, since joining points is
    // done only on the eye-based path. An empty list passes and leaves a detector that reports
    // rectangles without landmarks.
    all_fitters_lbf = all_fitters_lbf && _fitters[i]->getID() == fitter::IFitter::FITTER_LBF;
    RASSERT(_fitters.size() == 1 || all_fitters_lbf, 0);
  }
}

CombinedFaceAndLandmarksDetector::~CombinedFaceAndLandmarksDetector() = default;

void CombinedFaceAndLandmarksDetector::resetHistory() { face_detector->resetHistory(); }

// The settings live in the wrapped detector, not here, so every other holder of the same pointer
// sees the change too.
void CombinedFaceAndLandmarksDetector::setMinNeighbors(int min_neighbors) {
  face_detector->setMinNeighbors(min_neighbors);
}

void CombinedFaceAndLandmarksDetector::setMinFaceSize(double min_size) {
  face_detector->setMinFaceSize(min_size);
}

void CombinedFaceAndLandmarksDetector::setMaxFaceSize(int max_size) {
  face_detector->setMaxFaceSize(max_size);
}

void CombinedFaceAndLandmarksDetector::setScaleFactor(double scale_factor) {
  face_detector->setScaleFactor(scale_factor);
}

void CombinedFaceAndLandmarksDetector::setDetectionThreshold(double threshold) {
  face_detector->setDetectionThreshold(threshold);
}

std::vector<FaceAndLandmarksDetector::Object> CombinedFaceAndLandmarksDetector::detect(
    const imaget::ImageT::Ptr& image) {
  RASSERT(image, 0);
  const int rows = image->rows;
  const int cols = image->cols;
  const int max_w = max_image4detector_size.width;
  const int max_h = max_image4detector_size.height;
  // A negative factor marks that nothing was reduced, and the mapping back below is then skipped.
  float s = -1.0f;
  imaget::ImageT::Ptr search = image;
  if (max_w > 0 && max_h > 0 && (rows > max_h || cols > max_w)) {
    // The smaller ratio makes both sides fit. A 1920x1080 image with limits 640x480 gives
    // min(0.444, 0.333), so it is searched at about 640x360.
    s = std::min(static_cast<float>(max_h) / static_cast<float>(rows),
                 static_cast<float>(max_w) / static_cast<float>(cols));
    search = imaget::ImageT::makeResize(image, s);
  }
  std::vector<VudFaceDetector::VudObject> detected_rects;
  const bool detected = face_detector->detect(search, detected_rects);
  // A false result is an error here, so a detector that finds no face has to return true with an
  // empty list.
  RASSERT(detected, 0);

  std::vector<Object> faces(detected_rects.size());
  for (size_t i = 0; i < detected_rects.size(); ++i) {
    VudFaceDetector::VudObject& o = detected_rects[i];
    // A reference into o, so r changes once o.rect is assigned below. The face rectangle is
    // therefore filled from the unscaled values first and scaled separately.
    const cv::Rect& r = o.rect;
    Object& face = faces[i];
    face.id = o.id;
    face.rect =
        cv::RotatedRect(cv::Point2f(static_cast<float>(r.x) + static_cast<float>(r.width) * 0.5f,
                                    static_cast<float>(r.y) + static_cast<float>(r.height) * 0.5f),
                        cv::Size2f(static_cast<float>(r.width), static_cast<float>(r.height)),
                        o.angle_flag ? o.angle : 0.0f);
    face.score = o.score;
    if (s > 0) {
      const float inv = 1.0f / s;
      auto back = [inv](int value) { return static_cast<int>(static_cast<float>(value) * inv); };
      // All four values are read before the assignment overwrites them through r. Each is cut to
      // an int, so 5 with a factor of 1.5 becomes 7, while face.rect keeps its fractions. The
      // angle needs no change because both axes share one factor.
      o.rect = cv::Rect(back(r.x), back(r.y), back(r.width), back(r.height));
      face.rect.center *= inv;
      face.rect.size = scaled(face.rect.size, inv);
      o.points[0] *= inv;
      o.points[1] *= inv;
    }
  }
  // Besides ending the work early, this guarantees that fitters[0] exists below.
  if (fitters.empty()) return faces;

  const float scale = static_cast<float>(std::max(rows, cols));
  for (size_t i = 0; i < detected_rects.size(); ++i) {
    const VudFaceDetector::VudObject& o = detected_rects[i];
    // LBF fitters start from the two eyes alone, so the detector must have supplied them. Any
    // other kind comes as a single fitter, by the constructor's check, and is started from the
    // rectangle and the eye points, both already in full-size pixels.
    if (all_fitters_lbf) {
      RASSERT(detected_rects[i].eyes_flag, 0);
      fitByEyes(fitters, points_source, image, scale, o.points[0], o.points[1], faces[i]);
      continue;
    }
    const fitter::VudKeyPoints k0 = fitter::constructEyesKeyPoints(o.points[0], o.points[1]);
    const fitter::IFitter::ShapePtr shape = fitters[0]->fit(image, scale, o.rect, k0);
    const fitter::VudKeyPoints landmarks = shape->getKeyPoints();
    RASSERT(!landmarks.empty(), 0);
    faces[i].keypoints = landmarks;
    const fitter::IShape::Pose pose = shape->getPose();
    faces[i].pose_angles = {pose.roll, pose.yaw, pose.pitch};
  }
  return faces;
}

}  // namespace vud
