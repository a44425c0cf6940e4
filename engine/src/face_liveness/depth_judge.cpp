/*
 * Collects frames until 30 are held, then swaps single frames to keep the head angles spread out.
 * On judge() it fits the same views three times with DepthSolver and compares the errors that
 * remain. addFrame and judge share the frame list and read its ranges through getMinAngles and
 * getMaxAngles. Key points are first checked when the solver is initialised, so unequal sets
 * surface as an exception out of judge().
 */
#include "face_liveness/depth_judge.h"

#include <algorithm>
#include <cmath>

#include "face_liveness/depth_solver.h"
#include "vud/utils/rassert.h"

namespace vud::face_liveness {

namespace depth_judge_detail {

// Indexed by fit: 0 frees the depth of each point, 1 leaves all depths at their start value, 2
// moves them with the shared quadratic.
constexpr uint8_t use_z_flag[3] = {1, 0, 0};
constexpr uint8_t polinomial_z_flag[3] = {0, 0, 1};
constexpr float kNoAngle = 1e9f;
constexpr float kNearestStart = 100000;
constexpr float kScoreStart = 1e9f;
constexpr double kPreviousStart = 1e9;

// The earliest kept frame holding each extreme, or -1 without frames.
struct ExtremeHolders {
  int min_yaw = -1;
  int max_yaw = -1;
  int min_pitch = -1;
  int max_pitch = -1;
};

ExtremeHolders extremeHolders(const std::vector<DepthJudge::Frame>& frames) {
  ExtremeHolders h;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    const DepthJudge::Angles& a = frames[i].angles;
    // -1 means unset, so frame 0 first takes all four roles. The strict comparison leaves ties
    // with the earlier frame.
    if (h.min_yaw < 0 || a.yaw < frames[h.min_yaw].angles.yaw) h.min_yaw = i;
    if (h.max_yaw < 0 || a.yaw > frames[h.max_yaw].angles.yaw) h.max_yaw = i;
    if (h.min_pitch < 0 || a.pitch < frames[h.min_pitch].angles.pitch) h.min_pitch = i;
    if (h.max_pitch < 0 || a.pitch > frames[h.max_pitch].angles.pitch) h.max_pitch = i;
  }
  return h;
}

}  // namespace depth_judge_detail

// City-block distance in degrees: from (10, 0) to (7, 4) it is 3 + 4 = 7.
float DepthJudge::distance(const Angles& a, const Angles& b) {
  return std::abs(a.yaw - b.yaw) + std::abs(a.pitch - b.pitch);
}

DepthJudge::Angles DepthJudge::getMinAngles() const {
  Angles result{depth_judge_detail::kNoAngle, depth_judge_detail::kNoAngle};
  for (const Frame& f : _frames) {
    result.yaw = std::min(result.yaw, f.angles.yaw);
    result.pitch = std::min(result.pitch, f.angles.pitch);
  }
  return result;
}

DepthJudge::Angles DepthJudge::getMaxAngles() const {
  Angles result{-depth_judge_detail::kNoAngle, -depth_judge_detail::kNoAngle};
  for (const Frame& f : _frames) {
    result.yaw = std::max(result.yaw, f.angles.yaw);
    result.pitch = std::max(result.pitch, f.angles.pitch);
  }
  return result;
}

void DepthJudge::addFrame(const std::vector<cv::Point2d>& points, float yaw, float pitch) {
  using namespace depth_judge_detail;
  Frame frame{{yaw, pitch}, points};
  if (static_cast<int>(_frames.size()) < kFramesKept) {
    _frames.push_back(std::move(frame));
    return;
  }
  const Angles lo = getMinAngles();
  const Angles hi = getMaxAngles();
  const Angles& n = frame.angles;
  // An angle equal to the present extreme does not extend the range.
  const bool extends = n.yaw < lo.yaw || n.yaw > hi.yaw || n.pitch < lo.pitch || n.pitch > hi.pitch;

  // Only the earliest holder of each extreme is kept from exchange: when
  // several frames share an extreme (a face that held still), protecting
  // them all could leave no candidate at all, and one holder is enough to
  // keep the ranges from shrinking.
  const ExtremeHolders holders = extremeHolders(_frames);
  const int count = static_cast<int>(_frames.size());
  int best_replace_candidate = -1;
  float best_score = kScoreStart;
  for (int i = 0; i < count; ++i) {
    const Angles& f = _frames[i].angles;
    // A holder is protected only while the new frame falls short of its extreme. A holder that the
    // newcomer equals or passes may go, because the newcomer then carries the range itself.
    const bool is_protected = (i == holders.min_yaw && f.yaw < n.yaw) ||
                              (i == holders.max_yaw && f.yaw > n.yaw) ||
                              (i == holders.min_pitch && f.pitch < n.pitch) ||
                              (i == holders.max_pitch && f.pitch > n.pitch);
    if (is_protected) continue;
    float a = kNearestStart;
    float b = kNearestStart;
    for (int j = 0; j < count; ++j) {
      if (j == i) continue;
      // a tells how isolated kept frame i is, b how isolated the newcomer would be in its place.
      // Frame i is left out of both, since it would be gone.
      a = std::min(a, distance(f, _frames[j].angles));
      b = std::min(b, distance(n, _frames[j].angles));
    }
    // Negative when the newcomer would stand further from the rest than frame i does. One of two
    // equal frames has a = 0, so it scores below 0 for a newcomer that matches no other frame.
    const float score = a - b;
    if (score < best_score) {
      best_score = score;
      best_replace_candidate = i;
    }
  }
  // At most four frames are protected, so this only checks consistency.
  RASSERT(best_replace_candidate >= 0, 0x25154806);
  // A frame that widens a range goes in whatever its score. It takes over the slot of the frame it
  // replaces, so the list is not in order of arrival.
  if (extends || best_score < 0) _frames[best_replace_candidate] = std::move(frame);
}

// Multiplying instead of dividing needs no special case for a free error of 0. Both comparisons
// are strict, so an error exactly at its limit gives FAKE.
int32_t DepthJudge::kind(float free_depth_error, float flat_error, float polynomial_error) {
  return polynomial_error > kPolynomialFactor * free_depth_error &&
                 flat_error > kFlatFactor * free_depth_error
             ? Verdict::REAL
             : Verdict::FAKE;
}

DepthJudge::Verdict DepthJudge::judge() const {
  using namespace depth_judge_detail;
  const Angles lo = getMinAngles();
  const Angles hi = getMaxAngles();
  const bool enough = static_cast<int>(_frames.size()) >= kFramesKept && hi.yaw > kSideYaw &&
                      lo.yaw < -kSideYaw &&
                      (hi.pitch - lo.pitch) + (hi.yaw - lo.yaw) > kAngleSpread;
  if (!enough) {
    // Frames are exchanged but never removed, and an exchange never narrows a range, so enough
    // data stays enough. The stored verdict must therefore still be the default one here.
    RASSERT(_last_verdict.type == Verdict::NOT_ENOUGH_DATA, 0xeb20e162);
    return _last_verdict;
  }

  std::vector<std::vector<cv::Point2d>> views;
  views.reserve(_frames.size());
  for (const Frame& f : _frames) views.push_back(f.points);

  DepthSolver solver;
  float errors[3];
  for (int fit = 0; fit < 3; ++fit) {
    // Each fit restarts from the mean shape, so none inherits the result of the one before.
    solver.init(views);
    double previous = kPreviousStart;
    int bad = 0;
    int steps = 0;
    float e = 0;
    do {
      solver.makeFullStep(kStep, use_z_flag[fit] != 0, polinomial_z_flag[fit] != 0);
      e = solver.computeError();
      // A step is bad when the error rises or falls by less than kProgress. Bad steps add up over
      // the fit and need not follow each other. The first step cannot be bad, as previous starts
      // at 1e9.
      if (previous < e + kProgress) ++bad;
      ++steps;
      previous = e;
    } while (steps < kMaxSteps && bad < kBadSteps);
    errors[fit] = e;
  }
  Verdict verdict;
  verdict.frames_count = static_cast<int32_t>(_frames.size());
  verdict.free_depth_error = errors[0];
  verdict.flat_error = errors[1];
  verdict.polynomial_error = errors[2];
  verdict.type = kind(errors[0], errors[1], errors[2]);
  // Stored only after all three fits have finished, so a fit that throws leaves the earlier
  // verdict in place.
  _last_verdict = verdict;
  return verdict;
}

}  // namespace vud::face_liveness
