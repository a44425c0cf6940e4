// The calibration engine: finds the printed pattern in an image, keeps the
// views whose pose adds something new, measures how much of a fixed grid of
// target poses they cover, advises where to hold the pattern next, and
// calibrates the camera from the kept views. Owned by the calibrator object
// of the engine's C interface; one caller at a time.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "calibration/calibration_settings.h"
#include "calibration/camera_parameters.h"

namespace vud::calibration {

class CameraCalibrator {
 public:
  // Where and how a pattern was seen, each field a ratio (below).
  struct PatternPose {
    // Placement of the pattern's box within the free width (0 left, 1
    // right) and height (0 top, 1 bottom) of the image.
    float x;
    float y;
    // Typical observed neighbour distance over the model's.
    float size;
    // Small local scales over large ones: 1 when the pattern faces the
    // camera.
    float tilt;
  };
  using Points = std::vector<cv::Point2f>;

  // Fails on a pattern smaller than 3 x 3, an image size below 1, pattern
  // elements smaller than kMinElementSize pixels in the image, a pattern of
  // more than kMaxPatternPoints points or an unknown pattern type, in that
  // order; nothing sized by the pattern is made before.
  explicit CameraCalibrator(CalibrationSettings settings);

  // The pattern's points in model order, or none when it is not found. The
  // image is BGR, RGB or grey, of the settings' size.
  Points searchPattern(cv::Mat src) const;
  // Keeps the points as a new view unless an accepted view lies closer
  // than kSameView.
  bool addPattern(const Points& pattern);
  float getPatternSpaceCoverProgress() const;
  // The image points of a placement that would cover a target not yet
  // covered, far from every accepted view; none when nothing qualifies.
  // Remembered and re-examined first by the next call.
  Points getTip();
  size_t acceptedCount() const { return _accepted_patterns.size(); }

  // Uses at most views_count well spread views; empty parameters for fewer
  // than two views or a count below two, or when the numbers are not
  // finite.
  CameraParameters calibrate(uint64_t views_count) const;
  // The destination keeps its buffer when it already has the source's size
  // and type. The camera matrix is scaled to the source's size.
  static void undistortImg(cv::Mat& dst, cv::Mat src, const CameraParameters& camera_parameters,
                           float alpha);
  static cv::Mat undistortImg(cv::Mat src, const CameraParameters& camera_parameters, float alpha);

  static float patternElementSize(cv::Size image_size, cv::Size pattern_size);
  // Row by row, centred half an element before the origin.
  static Points makeBasePattern(float element_size, cv::Size pattern_size, int pattern_type);
  // Distances to the right, lower right, lower and lower left neighbour of
  // each point (two rows down on the asymmetric grid), those that exist.
  std::vector<float> makePatternDistances(const Points& pattern) const;
  PatternPose patternPose(const Points& pattern) const;
  static float poseMetric(const PatternPose& a, const PatternPose& b);

  // Views closer than this are the same view; targets closer than
  // kCoverRadius are covered by a view.
  static constexpr float kSameView = 0.3f;
  static constexpr float kCoverRadius = 0.8f;
  static constexpr int kTipCandidates = 1000;
  // No finder places points closer than a few pixels, and a printed
  // pattern has tens of points a side: sizes past these serve no image.
  static constexpr float kMinElementSize = 4.f;
  static constexpr int64_t kMaxPatternPoints = 1 << 16;

 private:
  friend struct CameraCalibratorTestAccess;

  CalibrationSettings _settings;
  float _element_size;
  Points _base_pattern;
  std::vector<float> _base_pattern_distances;
  PatternPose _min_pose{0.1f, 0.1f, 0.2f, 0.75f};
  PatternPose _max_pose{0.9f, 0.9f, 0.5f, 0.95f};
  std::vector<Points> _accepted_patterns;
  std::vector<PatternPose> _accepted_poses;
  std::vector<PatternPose> _target_poses;
  std::vector<bool> _target_covered;
  Points _last_tip;
  // The tips' own generator, so that a fresh engine's tips repeat and no
  // other user of a shared generator disturbs them.
  std::mt19937 _generator{5489u};
};

}  // namespace vud::calibration
