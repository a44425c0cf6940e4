/*
 * Follows faces from frame to frame and turns detections into new tracks. A known face goes
 * through track(): phase 1 estimates how far the head moved, phase 2 runs the fitter at the moved
 * rectangle and derives the new face and head rectangles, quality flags and counters. A detection
 * enters through makeStateFromDetection(), which runs the same fitter without a past. filter()
 * then drops failed, expired and duplicate faces of one frame and hands out new ids where a track
 * can't keep its own. The head rectangle made for one frame is what phase 1 follows into the next.
 */
#include "fdatracker/fda_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "facetrackerscommon/color_pattern.h"
#include "keypoints/vud_key_points.h"
#include "vud/utils/jet.h"
#include "vud/utils/rassert.h"

namespace vud::fdatracker {
namespace {

using vud::fitter::CNNFitter;
using vud::fitter::FitterParams;
using vud::fitter::IShape;
using vud::fitter::MeanPoints;

// Colour-pattern phase 1: the pattern window is 26 × 26 cells of h / 26
// pixels around the head's centre, the search window 128 × 128 cells.
constexpr int kPatternCells = 26;
// Half of 26 - 1: the window's centre falls between cells 12 and 13, as cells are counted by their
// centres. kSearchHalf is 63.5 for 128 cells in the same way.
constexpr float kPatternHalf = 12.5f;
constexpr int kSearchCells = 128;
constexpr float kSearchHalf = 63.5f;
// The smallest search window still worth searching, per axis; it must stay above the pattern's 26
// cells, or the pattern would have no room to move.
constexpr int kMinSearchCells = 29;
constexpr int kMinMaskPixels = 100;
constexpr int kCpTolerance = 20;
constexpr int kCpTopClusters = 30;
constexpr int kCpMaxRegionSize = 1000000;
constexpr int kCpRadius = 9;
// Nearest-neighbour sampling, the matrix mapping window cells to image points.
constexpr int kCellWarpFlags = cv::INTER_NEAREST | cv::WARP_INVERSE_MAP;

// rrectFromShape's similarity fit.
constexpr int kMaxSteps = 10;
constexpr int kMinSteps = 3;
constexpr float kStallFactor = 0.95f;
// The fitted rectangle is taken when its cost is at most this share of the starting cost. From
// 100, a best cost of 85 is accepted, while 92 gives back the fitter's own rectangle.
constexpr float kGainFactor = 0.9f;
// Keeps the scaling finite when a parameter has no influence on the points, as when all weights
// are 0.
constexpr double kScaleEpsilon = 1e-6;
constexpr float kFaceWidthRatio = 0.8f;

// makeHeadRrect.
constexpr float kHeadGrowth = 1.3f;
constexpr double kHeadRaise = 0.15;
constexpr double kHeadYawShift = 0.5;

float visibility(const FDATracker::FaceState& state) {
  return state.shape ? state.shape->face_visibility_score : 0.0f;
}

// The right and bottom edges are outside: in an image 640 wide, x = 639.9 is inside and 640 is
// not. NaN coordinates fail the comparisons and count as outside.
bool inside(const cv::Point2f& p, const imaget::ImageT& image) {
  return p.x >= 0 && p.y >= 0 && p.x < static_cast<float>(image.cols) &&
         p.y < static_cast<float>(image.rows);
}

cv::RotatedRect moved(const cv::RotatedRect& r, cv::Point_<float> shift) {
  return {r.center + shift, r.size, r.angle};
}

// The frames of the stream that second stands for: itself and those left
// out since first (1 for consecutive frames, and for the same frame twice).
int32_t framesSince(const FDATracker::Frame& first, const FDATracker::Frame& second) {
  // Subtracted in 64 bits, since the difference of two 32-bit ids may overflow. From frame 10 to
  // frame 14 the result is 4, three of them left out; ids that run backwards give 1.
  const int64_t step = static_cast<int64_t>(second.frame_id) - first.frame_id;
  return static_cast<int32_t>(std::clamp<int64_t>(step, 1, std::numeric_limits<int32_t>::max()));
}

// Stops at the largest int32_t instead of wrapping to a negative count, which would make an
// expired face look fresh to filter().
int32_t grown(int32_t count, int32_t frames) {
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count) + frames,
                                                std::numeric_limits<int32_t>::max()));
}

// The search window along one axis: its origin (moved onto the image when
// it starts left of it) and its cell count (cut where it leaves the image).
void searchAxis(float& origin, int& count, float cell, int extent) {
  // Example with cell 2, origin -20.6 and extent 200: i is -20, so the origin moves by whole
  // pixels to -0.6 and 128 - 20 / 2 = 118 cells remain. The last one then lies at pixel 233, 34
  // past the last valid pixel, so 17 more go and 101 are left. The count may end up too small to
  // use; the caller checks it.
  const int i = static_cast<int>(origin);
  int last = kSearchCells - 1;
  count = kSearchCells;
  if (i < 0) {
    origin -= static_cast<float>(i);
    count = static_cast<int>(static_cast<float>(kSearchCells) - static_cast<float>(-i) / cell);
    last = count - 1;
  }
  const int j = static_cast<int>(origin + static_cast<float>(last) * cell);
  if (j >= extent)
    count = static_cast<int>(static_cast<float>(count) - static_cast<float>(j - extent + 1) / cell);
}

cv::Mat cellWarp(const std::shared_ptr<imaget::ImageT>& image, float cell, float ox, float oy,
                 cv::Size size) {
  // Cell (c, r) samples the image point (ox + c * cell, oy + r * cell), without rotation. Cells
  // beyond the image come out black.
  const cv::Matx<float, 2, 3> m(cell, 0, ox, 0, cell, oy);
  return imaget::ImageT::warpAffine(false, image, m, size, false, kCellWarpFlags,
                                    cv::BORDER_CONSTANT, cv::Scalar(0))
      ->getBGRorRGBorGray();
}

}  // namespace

// fitter_params is computed from fitter, so the class must declare fitter first: members are
// initialised in the order of their declaration.
FDATracker::FDATracker(int fitter_id, const std::string& model_path, bool use_color_pattern_,
                       bool use_mobile_gpu)
    : use_color_pattern(use_color_pattern_),
      fitter(static_cast<vud::fitter::IFitter::FITTER_ID>(fitter_id), model_path, use_mobile_gpu,
             false),
      fitter_params(CNNFitter::get_fitter_params(fitter.getID())) {
  // The optical flow tracker exists only in this mode, so track_phase1() must test
  // use_color_pattern before it touches the pointer.
  if (!use_color_pattern)
    optical_flow_tracker = std::make_shared<facetrackerscommon::cvOpticalFlowTracker>();
}

FDATracker::FaceState FDATracker::track(const Params& params, const Frame& first_frame,
                                        const Frame& second_frame,
                                        const FaceState& state_on_first) const {
  // The state must belong to the first frame and must not have failed, because a failed state may
  // lack usable rectangles. The shift only chooses where the fit starts; with phase 1 disabled the
  // fit starts at the old place.
  RASSERT(state_on_first.frame_id == first_frame.frame_id, 0xbe6c197e);
  RASSERT(!state_on_first.tracker_fail, 0x56054cbc);
  const cv::Point_<float> shift =
      params.disable_tracking_phase1
          ? cv::Point_<float>(0, 0)
          : track_phase1(params, first_frame, second_frame, state_on_first);
  return track_phase2(params, first_frame, second_frame, state_on_first, shift);
}

cv::Point_<float> FDATracker::track_phase1(const Params& /*params*/, const Frame& first_frame,
                                           const Frame& second_frame,
                                           const FaceState& state_on_first) const {
  RASSERT(state_on_first.frame_id == first_frame.frame_id, 0xb3cb68fb);
  RASSERT(first_frame.image, 0x97ac9114);
  RASSERT(second_frame.image, 0xea0a4e18);
  RASSERT(first_frame.image->colored, 0xa800a21e);
  RASSERT(second_frame.image->colored, 0x86b3cb9f);
  RASSERT(first_frame.image->original_format == second_frame.image->original_format, 0xbb422e0d);
  RASSERT(!state_on_first.tracker_fail, 0x09b57484);
  // Both methods follow the head rectangle, not the face rectangle. The colour pattern uses
  // nothing else of the state, while optical flow also takes the key points, empty ones if there
  // is no shape, and the track's id.
  if (use_color_pattern) return colorPatternShift(first_frame, second_frame, state_on_first);
  const vud::fitter::VudKeyPoints key_points =
      state_on_first.shape ? state_on_first.shape->getKeyPoints() : vud::fitter::VudKeyPoints();
  return optical_flow_tracker->track(first_frame.image, state_on_first.head_rrect, key_points,
                                     second_frame.image, state_on_first.id);
}

cv::Point_<float> FDATracker::colorPatternShift(const Frame& first_frame, const Frame& second_frame,
                                                const FaceState& state) const {
  // Returns the head's move in image pixels, or no move when too little of a window is usable.
  // Cells scale with the head: one 130 pixels high gives cells of 5 pixels, a pattern window of
  // 130 pixels and a search window of 640, so the cost doesn't grow with the face.
  const cv::RotatedRect& head = state.head_rrect;
  const float cx = head.center.x;
  const float cy = head.center.y;
  const float cell = head.size.height / static_cast<float>(kPatternCells);

  // --- the two windows ---
  const float ox = cx - kPatternHalf * cell;
  const float oy = cy - kPatternHalf * cell;
  float x0 = cx - kSearchHalf * cell;
  float y0 = cy - kSearchHalf * cell;
  int nx = 0;
  int ny = 0;
  searchAxis(x0, nx, cell, second_frame.image->cols);
  searchAxis(y0, ny, cell, second_frame.image->rows);
  if (nx < kMinSearchCells || ny < kMinSearchCells) return {0, 0};

  // --- the head ellipse, kept where the pattern lies inside the first image ---
  facetrackerscommon::Mask mask = facetrackerscommon::Mask::zeros(kPatternCells, kPatternCells);
  cv::ellipse(
      mask,
      cv::RotatedRect(cv::Point2f(kPatternHalf, kPatternHalf),
                      cv::Size2f(head.size.width / cell, head.size.height / cell), head.angle),
      cv::Scalar(255), cv::FILLED, cv::LINE_8);
  // Limits of the pattern cells that lie on the first image, with half a pixel of tolerance. With
  // oy = -20.5 and cell 5, row_min is 20 / 5 = 4: row 4 samples y = -0.5 and is kept, row 3
  // samples -5.5 and is not.
  const auto h1 = static_cast<float>(first_frame.image->rows);
  const auto w1 = static_cast<float>(first_frame.image->cols);
  const int row_min = static_cast<int>(-(oy + 0.5f) / cell);
  const int row_max = static_cast<int>((h1 - oy - 0.5f) / cell);
  const int col_min = static_cast<int>(-(ox + 0.5f) / cell);
  const int col_max = static_cast<int>((w1 - ox - 0.5f) / cell);
  int count = 0;
  float sum_c = 0;
  float sum_r = 0;
  for (int r = 0; r < kPatternCells; ++r) {
    for (int c = 0; c < kPatternCells; ++c) {
      if (mask(r, c) == 0) continue;
      // Such cells would be sampled as black border and taken for a colour of the head.
      if (r < row_min || r > row_max || c < col_min || c > col_max) {
        mask(r, c) = 0;
        continue;
      }
      ++count;
      sum_c += static_cast<float>(c);
      sum_r += static_cast<float>(r);
    }
  }
  if (count < kMinMaskPixels) return {0, 0};
  // The centroid of the kept cells, which shifts away from 12.5 when the image's edge cuts the
  // ellipse.
  const float mc = sum_c / static_cast<float>(count);
  const float mr = sum_r / static_cast<float>(count);

  // --- both windows resampled into cells; the pattern's move ---
  const cv::Mat pattern_image =
      cellWarp(first_frame.image, cell, ox, oy, cv::Size(kPatternCells, kPatternCells));
  RASSERT(pattern_image.type() == CV_8UC3, 0xcb3cfeab);
  // Odd sizes are rounded up to even ones, 101 to 102; the added cell may lie past the image and
  // is then black.
  const cv::Size search_size(nx + nx % 2, ny + ny % 2);
  const cv::Mat search_image = cellWarp(second_frame.image, cell, x0, y0, search_size);
  RASSERT(search_image.type() == CV_8UC3, 0x14fb4958);
  float unused_error = 0;
  const cv::Matx<float, 2, 3> move = facetrackerscommon::trackCP(
      pattern_image, mask,
      cv::Point(static_cast<int>(std::nearbyint(mc)), static_cast<int>(std::nearbyint(mr))), 0,
      search_image, cv::Point(0, 0), search_size, kCpTolerance, kCpTopClusters, kCpMaxRegionSize,
      kCpRadius, false, false, true, true, &unused_error);
  // From search cells back to image pixels, relative to the head's centre. With an uncut search
  // window and mc = 12.5, a move of 51 cells lands on 63.5, the window's centre, and gives a shift
  // of 0; 53 cells of 5 pixels give 10.
  return {x0 + (mc + move(0, 2)) * cell - cx, y0 + (mr + move(1, 2)) * cell - cy};
}

FDATracker::FaceState FDATracker::track_phase2(const Params& params, const Frame& first_frame,
                                               const Frame& second_frame,
                                               const FaceState& state_on_first,
                                               cv::Point_<float> shift) const {
  RASSERT(second_frame.image, 0xf1d0cfc4);
  RASSERT(state_on_first.frame_id == first_frame.frame_id, 0x5b645307);
  RASSERT(!state_on_first.tracker_fail, 0x80994ac1);
  // On failure the state returns early with its id, frame and tracker_fail set but its flags and
  // counters not filled in, so tracker_fail must be tested before them.
  FaceState result;
  result.id = state_on_first.id;
  result.frame_id = second_frame.frame_id;

  const cv::Point2f predicted = state_on_first.rrect.center + shift;
  if (!inside(predicted, *second_frame.image)) {
    result.tracker_fail = true;
    return result;
  }
  const auto& old_shape = state_on_first.shape;
  // The fit starts from the old size and angle at the predicted centre, helped by the old key
  // points and pose if there is a shape.
  result.shape = fitter.fit_impl(
      second_frame.image,
      cv::RotatedRect(predicted, state_on_first.rrect.size, state_on_first.rrect.angle),
      old_shape ? old_shape->getKeyPoints() : vud::fitter::VudKeyPoints(),
      old_shape ? old_shape->pose : IShape::Pose());
  result.rrect = rrectFromShape(*result.shape, fitter_params);
  if (!inside(result.rrect.center, *second_frame.image)) {
    result.tracker_fail = true;
    return result;
  }

  const float v = result.shape->face_visibility_score;
  const int32_t frames = framesSince(first_frame, second_frame);
  result.head_rrect = makeHeadRrect(result.rrect, result.shape->pose);
  result.good = v >= params.good_threshold;
  // Speaks of earlier frames only: a face good for the first time now has good set and was_good
  // still false. filter() relies on this to tell established tracks from new ones.
  result.was_good = state_on_first.was_good || state_on_first.good;
  result.detection_score = state_on_first.detection_score;
  // Frames left out count as weak too: going from frame 10 to 14 with a weak fit adds 4. One good
  // fit clears the count.
  result.weak_count = v < params.good_threshold ? grown(state_on_first.weak_count, frames) : 0;
  result.look = state_on_first.look;
  if (v < params.continue_tracking_threshold) {
    // Too weak to follow: the old place, moved by the shift; the new shape
    // stays for the visibility.
    result.bad_count = grown(state_on_first.bad_count, frames);
    result.rrect = moved(state_on_first.rrect, shift);
    result.head_rrect = moved(state_on_first.head_rrect, shift);
    return result;
  }
  // A fit strong enough to follow clears bad_count even if it isn't good. weak_count goes on
  // growing then, so a face that stays mediocre still expires in filter().
  result.bad_count = 0;

  // --- the look: kept at each good fit, compared across frames left out ---
  // In the frames nobody saw, the face may have gone long enough to be
  // given up and another may have taken its place.
  const bool unseen = frames - 1 > params.max_bad_count_wait;
  // With max_bad_count_wait at 3, going from frame 10 to 14 leaves out 3 frames and compares
  // nothing; frame 15 leaves out 4 and does, provided the track has a look.
  const bool compare = unseen && state_on_first.look;
  if (!result.good && !compare) return result;
  std::shared_ptr<const FaceLook> now = FaceLook::of(second_frame.image, result.rrect);
  // Without a usable look now, the old one stays for a later comparison.
  if (!now) return result;
  // A changed look replaces the old one even on a fit that isn't good, as the old one belongs to
  // another face; filter() then gives the face a new id. An unchanged look is refreshed only by a
  // good fit, so poor fits don't make it drift.
  if (compare && now->distance(*state_on_first.look) > kLookChangeDistance) {
    result.look_changed = true;
    result.look = std::move(now);
  } else if (result.good) {
    result.look = std::move(now);
  }
  return result;
}

FDATracker::FaceState FDATracker::makeStateFromDetection(
    int32_t& next_id, const Params& params, vud::detector::FaceDetector::Object detection,
    const Frame& frame) const {
  RASSERT(frame.image, 0xbdcc5e68);
  FaceState state;
  // The id is used up even if the detection fails below, so ids may have gaps.
  state.id = next_id++;
  state.frame_id = frame.frame_id;
  const cv::Rect& box = detection.rect;
  const cv::Point2f centre(static_cast<float>(box.x) + static_cast<float>(box.width) / 2,
                           static_cast<float>(box.y) + static_cast<float>(box.height) / 2);
  if (!inside(centre, *frame.image)) {
    state.tracker_fail = true;
    return state;
  }
  // The fit starts from a square as wide as the box; the box's height only helps to place the
  // centre.
  const auto side = static_cast<float>(box.width);
  state.shape = fitter.fit_impl(
      frame.image, cv::RotatedRect(centre, cv::Size2f(side, side), detection.angle),
      vud::fitter::constructEyesKeyPoints(detection.left_eye, detection.right_eye), IShape::Pose());
  state.rrect = rrectFromShape(*state.shape, fitter_params);
  if (!inside(state.rrect.center, *frame.image)) {
    state.tracker_fail = true;
    return state;
  }
  const float v = state.shape->face_visibility_score;
  state.head_rrect = makeHeadRrect(state.rrect, state.shape->pose);
  state.detection_score = detection.score;
  state.good = v >= params.good_threshold;
  state.was_good = false;
  // This frame already counts, so a weak first fit starts at 1. The look is taken from a good fit
  // only, and later comparisons wait until there is one.
  state.weak_count = state.good ? 0 : 1;
  state.bad_count = v < params.continue_tracking_threshold ? 1 : 0;
  if (state.good) state.look = FaceLook::of(frame.image, state.rrect);
  return state;
}

std::vector<FDATracker::FaceState> FDATracker::filter(int32_t& next_id, const Params& params,
                                                      std::vector<FaceState> faces) {
  // The order of the steps matters: removed faces can't displace others as duplicates, and changed
  // faces get their new identity before duplicates are judged. Faces are only marked until the
  // end, so that the indexes of faces, removed and directions keep matching.
  if (faces.empty()) return faces;
  const int32_t frame_id = faces[0].frame_id;
  for (size_t i = 0; i < faces.size(); ++i) RASSERT(faces[i].frame_id == frame_id, 0xe078ff45);

  // --- failed, expired, invisible and small faces ---
  std::vector<bool> removed(faces.size(), false);
  for (size_t i = 0; i < faces.size(); ++i) {
    const FaceState& f = faces[i];
    // A count equal to its limit is still kept; the face goes once it exceeds it. A face without a
    // shape has visibility 0.
    removed[i] = f.tracker_fail || f.bad_count > params.max_bad_count_wait ||
                 f.weak_count > params.max_weak_count_wait ||
                 visibility(f) < params.bad_visibility_threshold ||
                 f.rrect.size.height < params.min_face_size;
  }

  // --- faces that changed while nobody saw them: tracks of their own ---
  for (size_t i = 0; i < faces.size(); ++i) {
    if (removed[i] || !faces[i].look_changed) continue;
    faces[i].id = next_id++;
    // Clearing was_good makes the changed face a newcomer, so it gives way to an established track
    // at the same place.
    faces[i].was_good = false;
    faces[i].look_changed = false;
  }

  // --- duplicates ---
  const std::vector<cv::Point_<float>> directions = impl0x67589ff8::make_directions(faces);
  for (size_t i = 0; i < faces.size(); ++i) {
    // Once face i is removed its comparisons end, so it can't remove any further face.
    for (size_t j = i + 1; j < faces.size() && !removed[i]; ++j) {
      if (removed[j]) continue;
      const float hi = faces[i].rrect.size.height;
      const float hj = faces[j].rrect.size.height;
      const float m = std::max(hi, hj);
      // Size and distance limits grow with the larger face. For heights 100 and 80 and a size
      // factor of 0.3, the difference of 20 is under 30 and passes; the directions must agree and
      // the centres be close as well.
      const bool same =
          std::abs(hi - hj) < m * params.duplicate_size_factor &&
          directions[i].dot(directions[j]) >= 1 - params.duplicate_direction_tolerance &&
          cv::norm(faces[i].rrect.center - faces[j].rrect.center) <
              m * params.duplicate_distance_factor;
      if (!same) continue;
      const float vi = visibility(faces[i]);
      const float vj = visibility(faces[j]);
      // An established track beats a new one whatever their visibility. Between two new ones the
      // less visible goes, and on a tie face i. Between two established ones the choice is the
      // same, but the survivor gets a new id and counts as new in the comparisons that follow.
      if (!faces[i].was_good) {
        if (!faces[j].was_good && vj < vi)
          removed[j] = true;
        else
          removed[i] = true;
      } else if (!faces[j].was_good) {
        removed[j] = true;
      } else {
        // Two established tracks on one face: the survivor starts afresh.
        const size_t gone = vi <= vj ? i : j;
        const size_t kept = gone == i ? j : i;
        removed[gone] = true;
        faces[kept].id = next_id++;
        faces[kept].was_good = false;
      }
    }
  }

  std::vector<FaceState> result;
  for (size_t i = 0; i < faces.size(); ++i) {
    if (!removed[i]) result.push_back(std::move(faces[i]));
  }
  return result;
}

cv::RotatedRect FDATracker::rrectFromShape(const CNNFitter::Shape& shape,
                                           const FitterParams& fda_params, int* steps) {
  using J = miniceres::Jet<float, 4>;
  // --- the mean shape turned towards the yaw ---
  const MeanPoints means = fda_params.additional_params.at("mean_points").get<MeanPoints>();
  // Fits the blended mean shape onto the fitter's points by rotation, scale and shift, and reads
  // the face rectangle off that placement. Points with a low visibility or weight pull less. If
  // steps isn't null it receives the number of steps taken.
  const std::vector<float> weights =
      fda_params.additional_params.at("points_weights").get<std::vector<float>>();
  RASSERT(fda_params.additional_params.at("means_count").get<int>() == 3, 0x5202f62f);
  // Blends the three mean shapes by the sine of the yaw, with shares that sum to 1. A yaw of 30
  // degrees gives t = 0.5 and half each of shapes 0 and 1; -90 degrees gives shape 2 alone.
  const float t = std::sin(shape.pose.yaw);
  const float a0 = t < 0 ? 1 + t : 1 - t;
  const float a1 = t < 0 ? 0 : t;
  const float a2 = t < 0 ? -t : 0;
  const int count = fda_params.points_count;
  std::vector<cv::Point2f> targets(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    targets[i] = a0 * means[i][0] + a1 * means[i][1] + a2 * means[i][2];

  // --- Gauss-Newton on (angle, side, centre x, centre y), scaled ---
  const cv::RotatedRect& start = shape.rr;
  float p[4] = {static_cast<float>(start.angle * CV_PI / 180.0),
                std::max(start.size.width, start.size.height), start.center.x, start.center.y};
  float best[4] = {p[0], p[1], p[2], p[3]};
  const auto face_size = static_cast<float>(fda_params.input_rr_size);
  const float g = static_cast<float>(fda_params.cnn_input_size - 1) / 2;
  double best_cost = 0;
  double initial_cost = 0;
  int taken = 0;
  for (int iteration = 0; iteration < kMaxSteps; ++iteration) {
    // A step may push the side to zero or below, which would collapse or mirror the shape.
    p[1] = std::max(p[1], 1.0f);
    const float c = std::cos(p[0]);
    const float s = std::sin(p[0]);
    // The jets carry derivatives by angle, side, centre x and centre y in slots 0 to 3. Cosine and
    // sine get theirs by hand, -s and c, so x and y below hold all four partial derivatives of a
    // point.
    J a[2][3];
    vud::fitter::cnnfitterutil::make_input2image_transform(J(c, 0, -s), J(s, 0, c), J(p[1], 1, 1),
                                                           J(p[2], 2, 1), J(p[3], 3, 1), face_size,
                                                           g, g, a, 1.0f);
    cv::Matx44d h = cv::Matx44d::zeros();
    cv::Vec4d b(0, 0, 0, 0);
    double cost = 0;
    for (int i = 0; i < count; ++i) {
      const cv::Point2f& target = targets[i];
      const J x = target.x * a[0][0] + target.y * a[0][1] + a[0][2];
      const J y = target.x * a[1][0] + target.y * a[1][1] + a[1][2];
      const float w = shape.points_visibility[i] * weights[i];
      const float r[2] = {shape.points[i].x - x.a, shape.points[i].y - y.a};
      cost += w * (r[0] * r[0] + r[1] * r[1]);
      const J* rows[2] = {&x, &y};
      for (int k = 0; k < 2; ++k) {
        // The residual's derivatives are minus the point's.
        cv::Vec4d wj;
        for (int q = 0; q < 4; ++q) wj[q] = -w * rows[k]->v[q];
        h += wj * wj.t();
        b += wj * (w * r[k]);
      }
    }
    // The cost belongs to the parameters before this round's step, so the first one rates the
    // start. A worse cost doesn't reset p: the loop goes on from there until three steps are
    // taken, while best keeps the lowest. The result of the tenth step is never rated and so never
    // returned.
    if (iteration == 0) {
      best_cost = initial_cost = cost;
    } else if (cost < best_cost) {
      best_cost = cost;
      std::copy(p, p + 4, best);
    } else if (cost > kStallFactor * best_cost && taken >= kMinSteps) {
      break;
    }
    cv::Vec4d d;
    cv::Matx44d hs;
    cv::Vec4d bs;
    // Radians and pixels differ widely in scale. Dividing by the root of the diagonal brings the
    // diagonal to about 1 before solving, and the update multiplies by d again to undo it.
    for (int k = 0; k < 4; ++k) d[k] = 1 / std::sqrt(h(k, k) + kScaleEpsilon);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) hs(j, k) = d[j] * h(j, k) * d[k];
      bs[j] = d[j] * b[j];
    }
    cv::Vec4d delta;
    // SVD still gives a solution when the matrix is singular, as when all weights are 0.
    cv::solve(hs, bs, delta, cv::DECOMP_SVD);
    for (int k = 0; k < 4; ++k) p[k] -= static_cast<float>(d[k] * delta[k]);
    ++taken;
  }
  if (steps) *steps = taken;
  // A starting cost of 0 passes this test, and the start's angle and centre then come back with
  // the fixed aspect below: a side of 100 gives 80 × 100. Giving back start keeps its own aspect.
  if (best_cost > kGainFactor * initial_cost) return start;
  return {cv::Point2f(best[2], best[3]), cv::Size2f(kFaceWidthRatio * best[1], best[1]),
          static_cast<float>(best[0] * 180.0 / CV_PI)};
}

cv::RotatedRect FDATracker::makeHeadRrect(const cv::RotatedRect& rrect, const IShape::Pose& pose) {
  // The raise and the yaw shift follow the rectangle's own axes, so a rolled head moves along its
  // tilt. An upright 80 × 100 face with a yaw of 30 degrees moves 0.15 * 100 = 15 pixels up and
  // 0.5 * 80 * 0.5 = 20 left, and grows to 104 × 130.
  const double a = rrect.angle * CV_PI / 180.0;
  const float sy = std::sin(pose.yaw);
  const double w = rrect.size.width;
  const double h = rrect.size.height;
  const double cx =
      rrect.center.x + kHeadRaise * h * std::sin(a) - kHeadYawShift * w * sy * std::cos(a);
  const double cy =
      rrect.center.y - kHeadRaise * h * std::cos(a) - kHeadYawShift * w * sy * std::sin(a);
  return {cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)),
          cv::Size2f(kHeadGrowth * rrect.size.width, kHeadGrowth * rrect.size.height), rrect.angle};
}

}  // namespace vud::fdatracker
