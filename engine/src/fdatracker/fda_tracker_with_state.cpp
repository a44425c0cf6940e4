#include "fdatracker/fda_tracker_with_state.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "fdatracker/detector_workstate.h"
#include "vud/utils/rassert.h"

namespace vud::fdatracker {

namespace {

bool sameLayout(const imaget::ImageT& a, const imaget::ImageT& b) {
  return a.rows == b.rows && a.cols == b.cols && a.original_format == b.original_format &&
         a.colored == b.colored;
}

}  // namespace

FDATrackerWithState::FDATrackerWithState(int fitter_id, const std::string& model_path,
                                         bool use_legacy_tracker, bool fitter_use_mobile_gpu)
    : tracker(fitter_id, model_path, use_legacy_tracker, fitter_use_mobile_gpu) {}

FDATrackerWithState::~FDATrackerWithState() = default;

void FDATrackerWithState::setSecondStageFitter(const cv::Ptr<vud::fitter::IFitter>& fitter) {
  if (!fitter || fitter->getID() != vud::fitter::IFitter::FITTER_IRIS)
    vud::utils::rassert::failPlain("false", 0x514e8637);
  has_second_stage_fitter = true;
  second_stage_fitter = fitter;
}

std::vector<FDATrackerWithState::FaceState> FDATrackerWithState::process(
    const std::shared_ptr<imaget::ImageT>& frame_image) {
  RASSERT(frame_image, 0xa8dad041);
  Frame frame{frame_image, cv::getTickCount(), next_frame_id};
  ++next_frame_id;
  return process(std::move(frame));
}

std::vector<FDATrackerWithState::FaceState> FDATrackerWithState::process(Frame frame) {
  RASSERT(frame.image, 0xe2417f0a);
  // A camera that changed its resolution or pixel format cannot be followed
  // across the change: start over, as on a first frame, ids going on.
  if (last_frame.image && !sameLayout(*last_frame.image, *frame.image)) reset();
  next_frame_id = frame.frame_id + 1;
  frame.image = imaget::ImageT::clone(frame.image);

  // The followed faces and the previous frame change only at the end, so
  // that a throw leaves them consistent with each other.
  std::vector<FaceState> moved;
  moved.reserve(faces.size());
  for (const FaceState& face : faces)
    moved.push_back(tracker.track(params, last_frame, frame, face));

  // --- configured detections ---
  ++process_count;
  const auto w = static_cast<float>(frame.image->cols);
  const auto h = static_cast<float>(frame.image->rows);
  for (size_t k = 0; k < fake_detections.size(); ++k) {
    if (fake_detections_period >= 1 &&
        (process_count + static_cast<int32_t>(k)) % fake_detections_period != 0)
      continue;
    const FakeDetection& fake = fake_detections[k];
    const float side = std::max(w, h) * fake.size;
    const cv::RotatedRect rr({fake.center_x * w, fake.center_y * h}, {side, side}, fake.angle);
    vud::detector::FaceDetector::Object detection(rr.boundingRect());
    detection.angle = rr.angle;
    moved.push_back(tracker.makeStateFromDetection(next_track_id, params, detection, frame));
  }
  moved = FDATracker::filter(next_track_id, params, std::move(moved));

  if (singleface_rerun) return singleFace(frame, std::move(moved));

  // --- new faces from the worker ---
  std::vector<FaceState> output = moved;
  if (detector) {
    if (!workstate) workstate = std::make_shared<FDATracker::DetectorWorkstate>();
    output = tracker.workWithDetector(next_track_id, params, detection_params, frame, moved,
                                      detector, true, false, *workstate);
    moved.clear();
    std::copy_if(output.begin(), output.end(), std::back_inserter(moved),
                 [&](const FaceState& s) { return s.frame_id == frame.frame_id; });
  }

  if (has_second_stage_fitter)
    for (FaceState& state : output) fitSecondStage(frame, state);

  faces = std::move(moved);
  last_frame = std::move(frame);
  return output;
}

std::vector<FDATrackerWithState::FaceState> FDATrackerWithState::singleFace(
    const Frame& frame, std::vector<FaceState> moved) {
  // The best fit over all rounds; the first of equal maxima stays.
  std::optional<FaceState> best;
  for (int32_t n = 1;; ++n) {
    for (const FaceState& face : moved)
      if (!best || face.shape->face_visibility_score > best->shape->face_visibility_score)
        best = face;
    if (rerun_fitter_count <= n) break;
    for (FaceState& face : moved) face = tracker.track(params, frame, frame, face);
    moved = FDATracker::filter(next_track_id, params, std::move(moved));
  }
  reset();
  if (!best) return {};
  if (has_second_stage_fitter) fitSecondStage(frame, *best);
  return {*best};
}

void FDATrackerWithState::fitSecondStage(const Frame& frame, FaceState& state) const {
  state.second_stage_shape = second_stage_fitter->fit(
      frame.image, 0.0f, state.rrect,
      state.shape ? state.shape->getKeyPoints() : vud::fitter::VudKeyPoints());
}

void FDATrackerWithState::removeTrackID(int32_t id) {
  faces.erase(
      std::remove_if(faces.begin(), faces.end(), [id](const FaceState& s) { return s.id == id; }),
      faces.end());
}

void FDATrackerWithState::reset() {
  workstate.reset();
  faces.clear();
  last_frame = Frame();
}

}  // namespace vud::fdatracker
