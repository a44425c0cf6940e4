// Each stream's tracker and what its tracker stages need beside it, one
// variant per tracker family. The worker keeps one pack per stream for its
// whole life; a pack's tracker carries the stream's tracking history from
// frame to frame. Members are released in reverse order of declaration.
#pragma once

#include <cstdint>
#include <memory>

#include "detector/face_detector.h"

namespace vud {
class FaceTrackerAndSeparateLandmarksDetection;
namespace fdatracker {
class FDATrackerWithState;
}
namespace fitter {
class IFitter;
}
}  // namespace vud

namespace deze::facerec::vardovideoworker {

struct TrackerPack {
  virtual ~TrackerPack();

  const uint32_t type_uuid;

 protected:
  explicit TrackerPack(uint32_t type_uuid) : type_uuid(type_uuid) {}
};

// "facetracker": a head tracker of the stream's own; the fitter, the
// detector's loader and the detector are shared by all streams' packs.
struct TrackerPackVardotracker : TrackerPack {
  static constexpr uint32_t TYPE_UUID = 0x3d5be651;

  TrackerPackVardotracker() : TrackerPack(TYPE_UUID) {}
  // Throws 0xd2b19d54 for a null pack, 0xb33041c5 for the other variant.
  static std::shared_ptr<TrackerPackVardotracker> cast(const std::shared_ptr<TrackerPack>& tracking_pack);

  std::shared_ptr<vud::FaceTrackerAndSeparateLandmarksDetection> tracker;
  std::shared_ptr<vud::fitter::IFitter> fitter;
  // Keeps the detector loaded in the process-wide cache.
  std::shared_ptr<void> detector_loader;
  // For the detector check of fitted faces.
  std::shared_ptr<vud::detector::FaceDetector> detector;
  vud::detector::FaceDetector::DetectParams detect_params;
  // The conveyor index of the fitter stage, whose output feeds the head
  // tracker back.
  int32_t fitter_stage_index = 1;
};

// "fdatracker": the stream's own tracker over the network landmark fitter.
struct TrackerPackFDATracker : TrackerPack {
  static constexpr uint32_t TYPE_UUID = 0x41e54ff7;

  TrackerPackFDATracker() : TrackerPack(TYPE_UUID) {}
  // Throws 0x871bc3a0 for a null pack, 0x03865930 for the other variant.
  static std::shared_ptr<TrackerPackFDATracker> cast(const std::shared_ptr<TrackerPack>& tracking_pack);

  std::shared_ptr<vud::fdatracker::FDATrackerWithState> tracker;
};

}  // namespace deze::facerec::vardovideoworker
