// Decides whether one tracked face is a 3-D object or a flat or simply bent
// picture from its 2-D key points over many frames: keeps up to 30 frames
// spread over the widest range of head angles, then fits free per-point
// depths, one plane and one quadratic surface to them (DepthSolver). Only a
// real face needs the free depths to be explained well. A plain value of
// one passive estimator; one caller at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace vud::face_liveness {

class DepthJudge {
 public:
  struct Angles {
    float yaw;
    float pitch;
  };
  struct Frame {
    Angles angles;
    std::vector<cv::Point2d> points;
  };
  struct Verdict {
    enum Type : int32_t { NOT_ENOUGH_DATA = 0, FAKE = 1, REAL = 2 };
    int32_t frames_count = 0;
    float free_depth_error = 0;
    float flat_error = 0;
    float polynomial_error = 0;
    int32_t type = NOT_ENOUGH_DATA;
  };

  static constexpr int kFramesKept = 30;
  // Degrees: the yaw must pass these on both sides, and yaw plus pitch
  // ranges must exceed the spread.
  static constexpr float kSideYaw = 10;
  static constexpr float kAngleSpread = 25;
  static constexpr float kStep = 0.4f;
  static constexpr int kMaxSteps = 100;
  static constexpr int kBadSteps = 3;
  static constexpr double kProgress = 0.00001;
  static constexpr float kPolynomialFactor = 2.5f;
  static constexpr float kFlatFactor = 1.5f;

  DepthJudge() = default;

  // Keeps the frame while fewer than 30 are kept; afterwards exchanges it
  // for the kept frame whose loss costs least spread, or drops it.
  void addFrame(const std::vector<cv::Point2d>& points, float yaw, float pitch);
  // Fits the three models when the kept frames turn far enough; the
  // solver's initialisation failures (unequal or too few points) pass on.
  Verdict judge() const;
  Angles getMinAngles() const;
  Angles getMaxAngles() const;
  static float distance(const Angles& a, const Angles& b);
  // REAL when the quadratic and the plane both explain the points clearly
  // worse than free depths.
  static int32_t kind(float free_depth_error, float flat_error, float polynomial_error);

  const std::vector<Frame>& frames() const { return _frames; }

 private:
  std::vector<Frame> _frames;
  mutable Verdict _last_verdict;
};

}  // namespace vud::face_liveness
