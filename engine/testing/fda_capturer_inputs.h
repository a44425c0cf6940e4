// Inputs of the FDA tracker capturer's tests and benchmark: configuration
// blocks over the test engine root's models, and clips generated with
// OpenCV. No test framework, so that benchmarks include it too.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace engine_testing {

// The generated FDA network with thresholds it passes on a bright face.
inline const std::string kFdaMembers =
    "<fda_file>share/fitters/fda.model</fda_file>"
    "<fda_good_threshold>0.8</fda_good_threshold>"
    "<fda_continue_tracking_threshold>0.5</fda_continue_tracking_threshold>"
    "<fda_bad_visibility_threshold>0.2</fda_bad_visibility_threshold>"
    "<fda_max_weak_count_wait>10</fda_max_weak_count_wait>"
    "<fda_max_bad_count_wait>5</fda_max_bad_count_wait>\n";

// The face mesh network with thresholds its scores of a real face pass.
inline const std::string kMeshMembers =
    "<fitter_type>mesh</fitter_type><mesh_file>share/fitters/mesh.model</mesh_file>"
    "<fda_good_threshold>0.5</fda_good_threshold>"
    "<fda_continue_tracking_threshold>0.3</fda_continue_tracking_threshold>"
    "<fda_bad_visibility_threshold>0.1</fda_bad_visibility_threshold>"
    "<fda_max_weak_count_wait>10</fda_max_weak_count_wait>"
    "<fda_max_bad_count_wait>5</fda_max_bad_count_wait>\n";

// The real ULD parts of the detectors' folder under their test keys, run by
// the ONNX Runtime of `lib_dir`, with their thresholds; no size.
inline std::string uldNetworkMembers(const std::string& lib_dir) {
  return "<uld_part1_filepath>share/engine_detectors/uld/part1.enc</uld_part1_filepath>"
         "<uld_part2_filepath>share/engine_detectors/uld/part2.enc</uld_part2_filepath>"
         "<uld_part3_filepath>share/engine_detectors/uld/part3.enc</uld_part3_filepath>"
         "<uld1_id>uld-part1</uld1_id><uld2_id>uld-part2</uld2_id><uld3_id>uld-part3</uld3_id>"
         "<coarse_score_threshold>0.5</coarse_score_threshold>"
         "<nms_iou_threshold>0.2</nms_iou_threshold>"
         "<mask_score_threshold>1</mask_score_threshold>"
         "<score_threshold>0.7</score_threshold><path_to_lib_dir>" +
         lib_dir + "</path_to_lib_dir>\n";
}

// The tracker's detector: those parts finding faces from a tenth of the
// width up.
inline std::string uldMembers(const std::string& lib_dir) {
  return "<detector_sub_type>uld</detector_sub_type><min_size>0.1</min_size>" +
         uldNetworkMembers(lib_dir);
}

// astronaut.png's 175 × 175 face region, pasted on a 640 × 480 grey canvas
// at (100 + step × t, 110) on frame t.
inline const cv::Rect kWalkFaceRegion(137, 26, 175, 175);
inline const cv::Point kWalkFirstCorner(100, 110);

inline std::vector<cv::Mat> astronautWalk(const cv::Mat& astronaut, int frames = 40, int step = 2) {
  const cv::Mat face = astronaut(kWalkFaceRegion);
  std::vector<cv::Mat> clip;
  for (int t = 0; t < frames; ++t) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(128));
    face.copyTo(canvas(cv::Rect(kWalkFirstCorner + cv::Point(step * t, 0), face.size())));
    clip.push_back(canvas);
  }
  return clip;
}

// A bright disc of radius 40 with two dark eye spots on black, its centre at
// (160 + 3t, 240) on frame t; frames kBlobFirstDim to kBlobLastDim are dimmed
// to a quarter, where the generated FDA network scores the face between the
// bad visibility (0.2) and the continue-tracking threshold (0.5).
inline const int kBlobFirstDim = 15;
inline const int kBlobLastDim = 17;

inline cv::Point blobCentre(int t) { return {160 + 3 * t, 240}; }

inline std::vector<cv::Mat> blobWalk(int frames = 40) {
  std::vector<cv::Mat> clip;
  for (int t = 0; t < frames; ++t) {
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(0));
    const cv::Point c = blobCentre(t);
    cv::circle(canvas, c, 40, cv::Scalar::all(255), cv::FILLED);
    cv::circle(canvas, c + cv::Point(-15, -10), 6, cv::Scalar::all(0), cv::FILLED);
    cv::circle(canvas, c + cv::Point(15, -10), 6, cv::Scalar::all(0), cv::FILLED);
    if (t >= kBlobFirstDim && t <= kBlobLastDim) canvas *= 0.25;
    clip.push_back(canvas);
  }
  return clip;
}

}  // namespace engine_testing
