#include "video_worker/worker_tracking.h"

#include <utility>

#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/fitter.h"
#include "quality/face_quality_model.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "video_worker/check_stages.h"
#include "video_worker/tracker_packs.h"
#include "video_worker/tracker_stages.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"

namespace deze::facerec::vardovideoworker {

namespace {

std::shared_ptr<TrackerPack> vardotrackerPack(const VardotrackerTemplate& t,
                                              int max_frame_delay_store) {
  auto pack = std::make_shared<TrackerPackVardotracker>();
  pack->tracker = std::make_shared<vud::FaceTrackerAndSeparateLandmarksDetection>(
      t.fitter, t.tracker_params, cv::Size(t.max_processed_width, t.max_processed_height),
      max_frame_delay_store);
  pack->fitter = t.fitter;
  pack->detector_loader = t.detector_loader;
  pack->detector = t.detector;
  pack->detect_params = t.detect_params;
  return pack;
}

std::shared_ptr<TrackerPack> fdaPack(std::shared_ptr<vud::fdatracker::FDATrackerWithState> tracker) {
  auto pack = std::make_shared<TrackerPackFDATracker>();
  pack->tracker = std::move(tracker);
  return pack;
}

}  // namespace

WorkerTracking::WorkerTracking(const VardoSettings& settings)
    : _tracker_type(settings.worker.tracker_type),
      _settings(settings.tracking),
      _quality_model(settings.objects.face_quality_model),
      _packs(settings.worker.streams_count) {
  RASSERT(_quality_model, 0x5d1c7a02);
  for (int s = 0; s < _packs.size(); ++s) {
    if (_tracker_type == TrackerType::facetracker) {
      RASSERT(settings.objects.vardotracker.fitter && settings.objects.vardotracker.detector,
              0x5d1c7a03);
      _packs[s] = vardotrackerPack(settings.objects.vardotracker, _settings.max_frame_delay_store);
    } else {
      RASSERT(settings.objects.fda_trackers[s], 0x5d1c7a04);
      _packs[s] = fdaPack(settings.objects.fda_trackers[s]);
    }
  }
}

StateCreator WorkerTracking::stateCreator() const {
  if (_tracker_type == TrackerType::facetracker) return TrackingStateVardotracker::make;
  return TrackingStateFDATracker::make;
}

TrackingStageFunctions WorkerTracking::bind(VardoVideoWorker& worker) const {
  // The stage functions keep this object, and with it the packs, alive.
  const std::shared_ptr<const WorkerTracking> self = shared_from_this();
  VardoVideoWorker* const w = &worker;
  // The state that last left the stream's conveyor.
  const auto finished = [w](const TrackingState& state) {
    return w->conveyor(state.stream_id).states.back().get();
  };
  const auto pack = [self](const TrackingState& state) -> const std::shared_ptr<TrackerPack>& {
    return self->_packs[state.stream_id];
  };
  const auto max_track_id = [w](const TrackingState& state) -> int32_t& {
    return w->trackingBlock().max_track_id[state.stream_id];
  };
  TrackingStageFunctions f;
  if (_tracker_type == TrackerType::facetracker) {
    f.tracker = [=](TrackingState& state) {
      const auto& p = pack(state);
      const int slot = TrackerPackVardotracker::cast(p)->fitter_stage_index + 1;
      TrackingState* fitted = w->conveyor(state.stream_id).states.at(slot).get();
      vardotrackerTrackerWork(state, p, finished(state), fitted, max_track_id(state));
    };
    f.fitter = [=](TrackingState& state) {
      vardotrackerFitterWork(state, pack(state), finished(state));
    };
    f.first_check = [=](TrackingState& state) {
      const auto p = TrackerPackVardotracker::cast(pack(state));
      RASSERT(p->detector, 0x5d1c7a05);
      vardotrackerDetectorCheckWork(state, self->_settings, *p->detector, p->detect_params,
                                    finished(state));
    };
  } else {
    f.tracker = [=](TrackingState& state) {
      fdaTrackerWork(state, pack(state), finished(state), max_track_id(state));
    };
    f.first_check = [=](TrackingState& state) {
      const auto p = TrackerPackFDATracker::cast(pack(state));
      fdaChecksAndSamplesWork(state, self->_settings, p->tracker->hasSecondStageFitter(),
                              finished(state));
    };
  }
  f.angles = [=](TrackingState& state) {
    anglesCheckWork(state, self->_settings, finished(state));
  };
  f.face_size = [=](TrackingState& state) {
    faceSizeCheckWork(state, self->_settings, finished(state));
  };
  f.quality = [=](TrackingState& state) {
    qualityWork(state, self->_settings, *self->_quality_model, finished(state));
  };
  return f;
}

std::vector<std::vector<StageFunction>> WorkerTracking::stageLists(
    VardoVideoWorker& worker, const std::vector<StageFunction>& extra_checks) const {
  const TrackingStageFunctions f = bind(worker);
  std::vector<StageFunction> checks = {f.first_check, f.angles, f.face_size};
  checks.insert(checks.end(), extra_checks.begin(), extra_checks.end());
  if (_tracker_type == TrackerType::facetracker) return {{f.tracker}, {f.fitter}, checks, {f.quality}};
  return {{f.tracker}, checks, {f.quality}};
}

VardoStages trackingStages(const VardoSettings& settings, std::vector<StageFunction> extra_checks) {
  return trackingStages(settings, [extra = std::move(extra_checks)](VardoVideoWorker&) {
    return extra;
  });
}

VardoStages trackingStages(const VardoSettings& settings, ExtraChecks extra_checks) {
  const auto tracking = std::make_shared<WorkerTracking>(settings);
  VardoStages stages;
  stages.state_creator = tracking->stateCreator();
  stages.bind_stages = [tracking, extra = std::move(extra_checks)](VardoVideoWorker& worker) {
    return tracking->stageLists(worker, extra ? extra(worker) : std::vector<StageFunction>{});
  };
  return stages;
}

}  // namespace deze::facerec::vardovideoworker
