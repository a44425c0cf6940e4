// The liveness stages of the tracking conveyor: depth and infrared liveness
// of each track from the depth map or IR frame paired with the track's
// frame, and active liveness, in which the person performs a run of
// challenges followed by one estimator per track over many frames. Each
// fills its verdicts with its "not computed" default first and sets its
// flag; the worker binds them to its estimators and the stream's state.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "liveness/active_liveness.h"
#include "vud/data/context.h"

namespace deze::facerec {
class DepthLivenessEstimator;
class IRLivenessEstimator;
}  // namespace deze::facerec

namespace deze::facerec::vardovideoworker {

class TrackingState;
struct TrackingBlock;

// A stream's active-liveness estimators by track id.
using ActiveLivenessEstimators = std::map<int, std::shared_ptr<ActiveLivenessEstimator>>;

// What the active-liveness stage takes of the worker's settings.
struct ActiveLivenessSetup {
  bool enable_active_liveness = false;
  // Every track's estimator is made from it.
  vud::data::context::v2::Context config;
  int emotions_threads_count = 0;
  int streams_count = 0;
  // Makes a track's estimator; the engine's constructor when empty.
  std::function<std::shared_ptr<ActiveLivenessEstimator>(const vud::data::context::v2::Context&)>
      make_estimator;
};

// The verdict of every visible track that passed its detector, angle and
// size checks and is not removed by size, from the depth map of its frame;
// 3 (not computed) for the others and for a frame without a depth map.
// `estimator` is shared by all streams.
void depthLivenessWork(TrackingState& state, const DepthLivenessEstimator& estimator,
                       const TrackingState* finished);
// The same from the IR frame.
void irLivenessWork(TrackingState& state, const IRLivenessEstimator& estimator,
                    const TrackingState* finished);

// One step of every visible track's estimator (made on the track's first
// frame and kept in the state's new_active_liveness_estimators until
// finishing adopts it), once the track is among the stream's tracked faces
// and, with the smile check, has an emotions estimate, whose happiness it
// is given. Reads the tracks' emotions under the stream's track-list lock.
// Does nothing when active liveness is off.
void activeLivenessCheckWork(TrackingState& state, const ActiveLivenessSetup& setup,
                             TrackingBlock& block, const ActiveLivenessEstimators& stream_estimators,
                             const TrackingState* finished);

}  // namespace deze::facerec::vardovideoworker
