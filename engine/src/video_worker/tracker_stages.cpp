#include "video_worker/tracker_stages.h"

#include <algorithm>
#include <deque>

#include "capturer/capturer.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/cnn_fitter.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "video_worker/check_stages.h"
#include "video_worker/tracker_packs.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

// Makes the sample of track i from `frame`, the frame of id `frame_id`;
// false, with the empty sample, when the face is too small for one.
bool makeTrackSample(TrackingState& state, size_t i, const TrackingSettings& settings,
                     const Frame& frame, int frame_id, const vud::fitter::VudKeyPoints& points,
                     const cv::RotatedRect& rect, int track_id, const RawSample::Angles& angles,
                     const vud::fitter::VudKeyPoints& iris, float visibility) {
  bool failed = false;
  RawSample& sample = state.track_sample[i];
  sample = Capturer::makeRawSample(settings.downscale_rawsamples_to_preferred_size, frame.image,
                                   points, rect, track_id, RawSample::SAMPLE_TYPE_FRONTAL, angles,
                                   failed, 1.0f, iris, visibility);
  if (failed) return false;
  sample.setFrameID(frame_id);
  if (settings.store_original_frame_in_raw_sample) sample.setOriginalImage(frame.image);
  return true;
}

// Drops the finished state's deleted tracks from `state` and has `forget`
// drop each from the tracker, in list order.
template <typename Forget>
void applyTrackerDeletions(TrackingState& state, const TrackingState* finished, Forget forget) {
  applyFinishedDeletions(state, finished);
  if (!finished) return;
  for (const int id : finished->delete_track_ids) forget(id);
}

template <typename Records, typename IdOf>
void raiseMaxTrackId(int32_t& max_track_id, const Records& records, IdOf id_of) {
  for (const auto& record : records) max_track_id = std::max(max_track_id, id_of(record));
}

}  // namespace

double sampleDegrees(float radians) {
  return static_cast<double>(radians * 180.0f) / 3.141592653589793;
}

void fdaFaceStatesToTracks(TrackingStateFDATracker& state,
                           const std::vector<vud::fdatracker::FDATracker::FaceState>& face_states) {
  RASSERT(state.last_frames.size() > 0, 0xa120dbfa);
  RASSERT(state.last_frames[0].frame_id == state.frame.frame_id, 0x331e4edd);
  state.faces.clear();
  state.track_res_track_id.clear();
  state.track_res_frame_delay.clear();
  state.track_res_size = 0;
  for (const auto& face : face_states) {
    if (!face.good && !face.was_good) continue;
    int delay = -1;
    for (size_t d = 0; d < state.last_frames.size(); ++d)
      if (state.last_frames[d].frame_id == face.frame_id) delay = static_cast<int>(d);
    // Its frame has left the window: no sample could be cut from it.
    if (delay < 0) continue;
    state.faces.push_back(face);
    state.track_res_track_id.push_back(face.id);
    state.track_res_frame_delay.push_back(delay);
    ++state.track_res_size;
  }
  for (size_t i = 1; i < state.track_res_frame_delay.size(); ++i)
    RASSERT(state.track_res_frame_delay[i] <= state.track_res_frame_delay[i - 1], 0xbd30bca8);
  state.track_res_set = true;
  state.faces_set = true;
}

void fdaChecksAndSamplesWork(TrackingState& state, const TrackingSettings& settings,
                             bool iris_enabled, const TrackingState* finished) {
  TrackingStateFDATracker& fda = TrackingStateFDATracker::cast(state);
  applyFinishedDeletions(state, finished);
  RASSERT(fda.faces_set, 0xc3e20b1e);
  RASSERT(state.track_res_set, 0x37e7c53f);
  const auto size = static_cast<size_t>(state.track_res_size);
  state.track_occluded.resize(size, false);
  state.track_sample.resize(size);
  state.track_detector_confirmed.resize(size, deze::SampleCheckStatus::NOT_COMPUTED);
  for (size_t i = 0; i < size; ++i) {
    const auto& face = fda.faces[i];
    const Frame& frame = state.last_frames.at(static_cast<size_t>(state.track_res_frame_delay[i]));
    // A state that failed before fitting has no shape to cut a sample by.
    bool made = false;
    if (face.shape) {
      const auto& shape = *face.shape;
      const vud::fitter::VudKeyPoints iris = iris_enabled && face.second_stage_shape
                                                 ? face.second_stage_shape->getKeyPoints()
                                                 : vud::fitter::VudKeyPoints();
      made = makeTrackSample(state, i, settings, frame, face.frame_id, shape.getKeyPoints(),
                             face.rrect, face.id,
                             {sampleDegrees(shape.pose.yaw), sampleDegrees(shape.pose.pitch),
                              sampleDegrees(shape.pose.roll)},
                             iris, shape.face_visibility_score);
    }
    state.track_occluded[i] = !made;
    if (made)
      state.track_detector_confirmed[i] =
          face.good ? deze::SampleCheckStatus::PASSED : deze::SampleCheckStatus::FAILED;
  }
  state.track_occluded_set = true;
  state.track_sample_set = true;
  state.track_detector_confirmed_set = true;
}

void fittedFacesToTracks(TrackingStateVardotracker& state,
                         std::vector<vud::FaceAndLandmarksDetector::Object> new_tracked,
                         std::vector<vardotracker::FaceTracker::FeedBackInfo> feedback) {
  state.new_tracked = std::move(new_tracked);
  state.tracker_feedback = std::move(feedback);
  const auto& faces = state.new_tracked;
  for (size_t i = 0; i < faces.size(); ++i) {
    RASSERT(faces[i].frames_back < (int) state.last_frames.size(), 0x308e7810);
    if (i > 0) RASSERT(faces[i].frames_back <= faces[i - 1].frames_back, 0x16e94472);
  }
  state.track_res_size = faces.size();
  state.new_tracked_set = true;
  state.track_res_track_id.resize(faces.size());
  state.track_res_frame_delay.resize(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    state.track_res_track_id[i] = faces[i].id;
    state.track_res_frame_delay[i] = faces[i].frames_back;
  }
  state.track_res_set = true;
}

void vardotrackerDetectorCheckWork(TrackingState& state, const TrackingSettings& settings,
                                   const vud::detector::FaceDetector& detector,
                                   const vud::detector::FaceDetector::DetectParams& detect_params,
                                   const TrackingState* finished) {
  TrackingStateVardotracker& vardo = TrackingStateVardotracker::cast(state);
  applyFinishedDeletions(state, finished);
  RASSERT(vardo.new_tracked_set, 0x76b4c7ef);
  const size_t n = vardo.new_tracked.size();
  state.track_occluded.assign(n, true);
  state.track_sample.assign(n, RawSample());
  state.track_detector_confirmed.assign(n, deze::SampleCheckStatus::NOT_COMPUTED);
  for (size_t i = 0; i < n; ++i) {
    const auto& face = vardo.new_tracked[i];
    if (face.keypoints.empty()) continue;
    const Frame& frame = state.last_frames.at(static_cast<size_t>(face.frames_back));
    // The record keeps its angles as roll, yaw, pitch.
    const RawSample::Angles angles{sampleDegrees(face.pose_angles[1]),
                                   sampleDegrees(face.pose_angles[2]),
                                   sampleDegrees(face.pose_angles[0])};
    if (!makeTrackSample(state, i, settings, frame, frame.frame_id, face.keypoints, face.rect,
                         face.id, angles, vud::fitter::VudKeyPoints(), 0))
      continue;
    state.track_occluded[i] = false;
    const RawSample& sample = state.track_sample[i];
    const vud::fitter::VudKeyPoints& points = sample.getKeypoints();
    const cv::Point2f left_eye = points[vud::fitter::VudKeyPoints::FF_LEFT_EYE];
    const cv::Point2f right_eye = points[vud::fitter::VudKeyPoints::FF_RIGHT_EYE];
    state.track_detector_confirmed[i] =
        detector.checkFace(sample.getImage(), left_eye, right_eye, detect_params)
            ? deze::SampleCheckStatus::PASSED
            : deze::SampleCheckStatus::FAILED;
  }
  state.track_occluded_set = true;
  state.track_sample_set = true;
  state.track_detector_confirmed_set = true;
}

void vardotrackerTrackerWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                             const TrackingState* finished, TrackingState* fitted,
                             int32_t& max_track_id) {
  TrackingStateVardotracker& vardo = TrackingStateVardotracker::cast(state);
  const auto tracker = TrackerPackVardotracker::cast(pack)->tracker;
  applyTrackerDeletions(state, finished, [&](int id) { tracker->deleteFace(id); });
  if (fitted) {
    const auto& feedback = TrackingStateVardotracker::cast(*fitted).tracker_feedback;
    if (!feedback.empty()) tracker->feedback(feedback, true);
  }
  if (state.reset_tracker) tracker->resetHistory();
  vardo.tracked_faces = tracker->detect(state.frame.image);
  vardo.tracked_faces_set = true;
  raiseMaxTrackId(max_track_id, vardo.tracked_faces, [](const auto& face) { return face.id; });
}

void vardotrackerFitterWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                            const TrackingState* finished) {
  TrackingStateVardotracker& vardo = TrackingStateVardotracker::cast(state);
  const auto tracker = TrackerPackVardotracker::cast(pack)->tracker;
  applyFinishedDeletions(state, finished);
  RASSERT(vardo.tracked_faces_set, 0x4e5f95f2);
  std::deque<std::shared_ptr<imaget::ImageT>> images;
  for (const Frame& frame : state.last_frames) images.push_back(frame.image);
  std::vector<vardotracker::FaceTracker::FeedBackInfo> feedback;
  auto faces = tracker->fit(state.frame.image, images, vardo.tracked_faces, true, feedback);
  fittedFacesToTracks(vardo, std::move(faces), std::move(feedback));
}

void fdaTrackerWork(TrackingState& state, const std::shared_ptr<TrackerPack>& pack,
                    const TrackingState* finished, int32_t& max_track_id) {
  TrackingStateFDATracker& fda = TrackingStateFDATracker::cast(state);
  const auto tracker = TrackerPackFDATracker::cast(pack)->tracker;
  applyTrackerDeletions(state, finished, [&](int id) { tracker->removeTrackID(id); });
  if (state.reset_tracker) tracker->reset();
  vud::fdatracker::FDATracker::Frame frame;
  frame.image = state.frame.image;
  frame.timestamp = state.frame.frame_tick;
  frame.frame_id = state.frame.frame_id;
  fdaFaceStatesToTracks(fda, tracker->process(frame));
  raiseMaxTrackId(max_track_id, fda.faces, [](const auto& face) { return face.id; });
}

}  // namespace deze::facerec::vardovideoworker
