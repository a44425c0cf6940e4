// The tracker and check stages bound to a worker: every stream's tracker
// pack made from the settings pass's objects, and the stage functions that
// reach the stream's pack, its conveyor slots (the finished state, the
// fitter stage's output) and its max_track_id. The stage functions share
// one WorkerTracking, so the packs, their trackers and the quality model
// live until the last stage thread has been joined.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "util/farray.h"
#include "video_worker/conveyor.h"
#include "video_worker/vardo_settings.h"

namespace vud {
class FaceQualityModel;
}

namespace deze::facerec::vardovideoworker {

struct TrackerPack;
class VardoVideoWorker;
struct VardoStages;

// The functions of the stages this file binds, by conveyor role.
struct TrackingStageFunctions {
  StageFunction tracker;
  // "facetracker" only.
  StageFunction fitter;
  // The detector check ("facetracker") or the FDA checks and samples.
  StageFunction first_check;
  StageFunction angles;
  StageFunction face_size;
  StageFunction quality;
};

class WorkerTracking : public std::enable_shared_from_this<WorkerTracking> {
 public:
  // Takes the packs' objects, the quality model and the tracking settings
  // from `settings` (which the worker consumes afterwards). "facetracker":
  // a head tracker per stream made from the template, the fitter and the
  // detector shared by all packs; "fdatracker": the stream's own tracker.
  explicit WorkerTracking(const VardoSettings& settings);
  WorkerTracking(const WorkerTracking&) = delete;
  WorkerTracking& operator=(const WorkerTracking&) = delete;

  TrackerType trackerType() const { return _tracker_type; }
  const farray<std::shared_ptr<TrackerPack>>& packs() const { return _packs; }
  StateCreator stateCreator() const;

  // The stage functions over `worker`'s conveyors and tracking block.
  TrackingStageFunctions bind(VardoVideoWorker& worker) const;
  // The conveyor's stage lists of the tracker type, with `extra_checks`
  // (the liveness stages) after the face-size check of the first checking
  // stage.
  std::vector<std::vector<StageFunction>> stageLists(
      VardoVideoWorker& worker, const std::vector<StageFunction>& extra_checks = {}) const;

 private:
  const TrackerType _tracker_type;
  const TrackingSettings _settings;
  const std::shared_ptr<vud::FaceQualityModel> _quality_model;
  farray<std::shared_ptr<TrackerPack>> _packs;
};

// Checks bound to the worker once it is made.
using ExtraChecks = std::function<std::vector<StageFunction>(VardoVideoWorker&)>;

// The worker's stages of the settings' tracker type (state creator and
// stage lists, the lists bound when the worker is made); the finishing
// step is the caller's.
VardoStages trackingStages(const VardoSettings& settings,
                           std::vector<StageFunction> extra_checks = {});
VardoStages trackingStages(const VardoSettings& settings, ExtraChecks extra_checks);

}  // namespace deze::facerec::vardovideoworker
