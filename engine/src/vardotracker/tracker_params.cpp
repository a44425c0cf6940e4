/*
 * Fills the head tracker's parameters from configuration keys in one pass, with a flag that
 * chooses between two readings. A parameter whose key is not read, or whose value fails its test,
 * keeps the default from the struct. The offline flag is settled before the occlusion limit,
 * because it decides which of the two limits is read.
 */
#include "vardotracker/tracker_params.h"

#include <utility>

#include "util/overridden_config.h"

namespace vardotracker {

namespace {
constexpr int kHybridKalman = 3;
constexpr int kNoAppearanceCheck = 2;
// The tracker's head region is smaller than the detector's face box.
constexpr double kHeadOfFaceSize = 0.75;
}  // namespace

TrackerParams fillTrackerParams(const deze::facerec::OverriddenConfig& config,
                                std::shared_ptr<vud::detector::FaceDetector> detector,
                                bool forVideoWorker) {
  TrackerParams p;
  p.trackingMethod = kHybridKalman;
  if (forVideoWorker) p.lostCheckMethod = kNoAppearanceCheck;
  p.faceDetector = std::move(detector);

  auto& d = p.detectParams;
  const int minSize = config.getInt("min_size");
  d.min_size = {minSize, minSize};
  const int maxSize = config.getInt("max_size");
  d.max_size = {maxSize, maxSize};
  d.min_neighbors = config.getInt("min_neighbors");
  const double threshold = config.getDouble("lbf_threshold");
  // The video worker takes only positive thresholds; the other reading takes whatever a non-empty
  // key holds, 0 included.
  if (forVideoWorker ? threshold > 0 : !config.isEmpty("lbf_threshold"))
    d.threshold = static_cast<float>(threshold);
  if (forVideoWorker) {
    const double scale = config.getDouble("scale_factor");
    if (scale > 1.0) d.scale_factor = static_cast<float>(scale);
    const int original = config.getInt("lbf_original_size");
    if (original > 0) d.original_size = {original, original};
  }

  p.minDetectionPeriod = static_cast<float>(config.getDouble("min_detection_period"));
  p.maxDetectionPeriod = config.getInt("max_detection_period");
  p.moveDetectionThreshold = config.getInt("move_detection_threshold");
  // The product is truncated: a minimum size of 25 gives 18.75, stored as 18.
  p.minHeadSize = static_cast<int>(minSize * kHeadOfFaceSize);

  if (forVideoWorker) p.offlineWork = config.getInt("tracking_offline_work_i_e_dont_use_time") != 0;
  if (p.offlineWork)
    p.maxOcclusionCountWait = config.getInt("max_occlusion_count_wait");
  else
    p.maxOcclusionTimeWait = static_cast<float>(config.getDouble("max_occlusion_time_wait"));
  return p;
}

}  // namespace vardotracker
