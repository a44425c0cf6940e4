// Counts eye movements of one tracked face that a rigid flat picture cannot
// make: each usable frame becomes a 100 x 60 grey crop with the eyes at fixed
// places, consecutive crops are compared by dense optical flow, the part one
// homography explains is removed, and a swing of the Gaussian-weighted
// vertical residual round the eyes of more than a crop pixel within six
// pairs counts as a movement. A plain value of one passive estimator; one
// caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "keypoints/vud_key_points.h"

namespace imaget {
class ImageT;
}

namespace vud::face_liveness {

struct TrackData {
  cv::Mat image;  // CV_8UC1, 100 x 60, or empty when the frame is unusable
  vud::fitter::VudKeyPoints keypoints;  // in crop coordinates
};

struct FaceMoveMap {
  vud::fitter::VudKeyPoints keypoints1;
  vud::fitter::VudKeyPoints keypoints2;
  cv::Mat_<cv::Vec<float, 2> > move_map;  // per pixel of the earlier crop
};

// An empty result when the eye centres are less than 45 pixels apart.
TrackData prepare4track(const std::shared_ptr<imaget::ImageT>& image,
                        const vud::fitter::VudKeyPoints& keypoints);
FaceMoveMap copmuteFaceMoveMap(const TrackData& data1, const TrackData& data2);
// What is left of `flow` after the one homography that best explains it;
// empty when no homography can be fitted.
cv::Mat_<cv::Vec<float, 2> > eliminateHomography(cv::Mat_<cv::Vec<float, 2> > flow);

class MoveJudge {
  friend class MoveJudgeInternals;  // the tests' way to put in a flow

 public:
  struct Verdict {
    int32_t moves_count;
    int32_t frames_count;
  };

  static constexpr float kMinEyeDistance = 45;
  static constexpr int kMeasuresKept = 6;
  static constexpr float kMoveFactor = 0.0222222f;

  MoveJudge() = default;

  void addFrame(const std::shared_ptr<imaget::ImageT>& image,
                const vud::fitter::VudKeyPoints& keypoints);
  // Forgets the previous frame and the measures; the counters stay.
  void addOcclusion();
  Verdict judge() const { return {_moves_count, _frames_count}; }
  // max(0, largest) - min(0, smallest) of the measures.
  static float spread(const std::deque<float>& measures);

  bool hasPrevious() const { return _has_previous; }
  const std::deque<float>& measures() const { return _measures; }

 private:
  // Measures the pair `map` of the previous frame and `current`, which
  // then becomes the previous frame unless the pair was an occlusion.
  void measurePair(const FaceMoveMap& map, TrackData current);
  // Appends a measure of eye distance `eye_distance`, counting a movement
  // when the measures swing far enough.
  void addMeasure(float measure, float eye_distance);

  bool _has_previous = false;
  TrackData _previous;
  int32_t _frames_count = 0;
  int32_t _moves_count = 0;
  std::deque<float> _measures;
};

}  // namespace vud::face_liveness
