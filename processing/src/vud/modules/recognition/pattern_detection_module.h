// PatternDetectionModule: whether the skin of a face, over a run of video
// frames, reflects a colour pattern shown to it (a live face does, a photo
// or a replayed video does not).
//
// Request: "video_frames" [{"image": blob, "objects": [face, ...]}, ...] in
// time order, a face holding "keypoints" with "left_eye", "right_eye",
// "nose", "mouth_left", "mouth_right" ("proj" [x, y], fractions) and, when
// a frame has several, "bbox" [x1, y1, x2, y2]; "pattern" (numbers, one
// per time step), "color_value" (up to three channel weights, each 0.33 by
// default; further elements are ignored), "pts" (the frame times).
// Result in the request: "pattern_result" {"confidence" >= 0, "value"} and
// "info": "" when measured, else "FEW_FRAMES_WITH_FACE",
// "MANY_EMPTY_FRAMES" or "STRONG_FACE_MOVEMENT" (confidence 0, false).
//
// Settings, each read only when present and then of exactly its kind:
// "model_path" (string, the mesh fitter's network), "confidence_threshold"
// (double, 0.285), "max_allowed_empty_frames" (double, 0.5),
// "move_threshold" (double, 0.01), "min_frames_count" (int64, 20),
// "is_copy_frame" (bool, false). The request's frame pixels are never
// written. One caller at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/fitter_module.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

// Centred moving average of half-width `half`; the window narrows at both
// ends. Points are summed in single precision.
template <typename T>
std::vector<T> windowSmoothing(const std::vector<T>& values, int half);

// The per-pixel median of 8-bit three-channel frames of one size: the
// (h + 1)-th smallest value per channel, h = n / 2 rounded for channel 0 and
// truncated for channels 1 and 2. An empty run gives an empty image.
cv::Mat medianImage(const std::vector<cv::Mat>& frames);

// Tells whether the face moved strongly: the largest mean of ten
// consecutive landmark shifts, relative to the face size, above the
// threshold.
class MoveDetector {
 public:
  explicit MoveDetector(double threshold);

  void addFrame(const std::vector<cv::Point2f>& landmarks);
  bool checkMove();

  double lastMeasure() const { return last_measure_; }
  const std::vector<cv::Point2f>& shifts() const { return shifts_; }

 private:
  int window_ = 10;
  int has_previous_ = 0;
  double threshold_;
  double last_measure_ = 0.0;
  std::vector<cv::Point2f> previous_;
  std::vector<cv::Point2f> shifts_;
};

class PatternDetectionModule : public ProcessingBlock {
 public:
  explicit PatternDetectionModule(const vud::data::context::v2::Context& config);
  ~PatternDetectionModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

  void process(vud::data::context::v2::Context& data);
  // The parts below keep no state; they are static so that each can be
  // run alone.
  // Index of the face whose box centre is nearest the reference point
  // {"x", "y"}, which then moves to that centre.
  static int findFaceAndLandmarks(const vud::data::context::v2::Context& objects,
                           vud::data::context::v2::Context& reference);
  // 255 on the triangles of the face mesh (points "proj" fractions of the
  // image) that lie inside the outer contour, outside eyes and lips.
  static cv::Mat createRegionMasks(cv::Mat& image, vud::data::context::v2::Context& points);
  static double checkVideoByFourier(const std::vector<cv::Mat>& frames, const cv::Mat& mask,
                             std::vector<double>& pattern, const std::vector<double>& weights,
                             const std::vector<std::int64_t>& times);
  static std::vector<double> timeStraightening(std::vector<double> signal,
                                        const std::vector<std::int64_t>& times);
  static std::vector<std::complex<long double>> fourierTransform(const std::vector<double>& values);
  static double checkFourier(std::vector<double>& signal, std::vector<double>& pattern);

 private:
  FitterModule fitter_;
  double confidence_threshold_ = 0.285;
  double max_empty_share_ = 0.5;
  double move_threshold_ = 0.01;
  int min_frames_count_ = 20;
  bool copy_frames_ = false;
};

}  // namespace vud::modules
