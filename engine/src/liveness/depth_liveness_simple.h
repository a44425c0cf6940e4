// "the_one": the depth liveness estimator of surface fits. The depth pixels
// of an elliptic region round the eyes become 3-D points in millimetres; a
// plane or a quadric surface that fits them closely means a photo or a
// screen (FAKE), neither a live face (REAL).
//
//   <depth_liveness_impl_name>the_one</depth_liveness_impl_name>
//   <min_face_depth>200</min_face_depth>                  (mm; points nearer are dropped)
//   <max_face_depth>1500</max_face_depth>                 (mm; pixels farther are ignored)
//   <max_face_depth_range>250</max_face_depth_range>      (mm behind the nearest point)
//   <plane_error_threshold>3</plane_error_threshold>      (mm, RMS)
//   <sqsurf_error_threshold>1.5</sqsurf_error_threshold>  (mm, RMS)
//   <min_face_points>200</min_face_points>
//   <min_valid_depth_proportion>0.5</min_valid_depth_proportion>
//   <max_face_threshold_neighbours>60</max_face_threshold_neighbours>  (mm)
//
// Keeps nothing between calls: one object serves several threads.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "liveness/depth_liveness.h"

namespace deze::facerec {

class OverriddenConfig;

// The least-squares solution of the rows `a` (m rows of n) against `b`,
// columns scaled to unit length first; a singular system still gives one.
std::vector<float> solve(const std::vector<std::vector<float>>& a, const std::vector<float>& b);

class DepthLivenessEstimatorSimple : public DepthLivenessEstimator {
 public:
  // The points of one estimate: x across, y the distance, z up (mm).
  using Points = std::vector<cv::Point3_<float>>;

  // What the fit saw of a frame, for tests and tuning.
  struct Fit {
    Verdict verdict = NOT_ENOUGH_DATA;
    // Pixels of the face region, and the points kept in the depth window.
    int region_pixels = 0;
    int kept_points = 0;
    // RMS residuals (mm); -1 when not computed.
    float plane_error = -1;
    float sqsurf_error = -1;
  };

  // Throws the configuration checks' errors. The root is not used.
  DepthLivenessEstimatorSimple(const OverriddenConfig& config, const std::string& sdk_root);

  Verdict estimate(const RawSampleImpl& sample, const DepthFrame& frame) const override;
  // estimate with what it computed on the way.
  Fit fit(const RawSampleImpl& sample, const DepthFrame& frame) const;

  static float compute_plane_error(const Points& points);
  static float compute_sqsurf_error(const Points& points);

 private:
  float _max_face_threshold_neighbours = 0;
  float _max_face_depth = 0;
  float _min_face_depth = 0;
  float _max_face_depth_range = 0;
  float _plane_error_threshold = 0;
  float _sqsurf_error_threshold = 0;
  int _min_face_points = 0;
  float _min_valid_depth_proportion = 0;
};

// The face ellipse round two eyes: the points whose distances to the foci
// a and b add up to at most s, a scanned inside the box rows [row0, row1)
// and columns [col0, col1) of a width x height map (clipped).
struct FaceEllipse {
  cv::Point2f a, b;
  float s = 0;
  int row0 = 0, row1 = 0, col0 = 0, col1 = 0;

  // Foci at c - before * n and c + after * n, n the eye line turned down
  // the face, the sum `sum_factor` times the eye distance (the product in
  // double precision when `product_in_double`).
  static FaceEllipse around(cv::Point2f left, cv::Point2f right, float before, float after,
                            float sum_factor, bool product_in_double, int width, int height);
  bool holds(int col, int row) const;
};

}  // namespace deze::facerec
