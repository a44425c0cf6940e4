// The engine's worker: the settings pass with the given makers, the tracker
// and check stages with the liveness stages after them, the real finishing
// step, and every thread in its order.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "liveness/liveness.h"
#include "video_worker/check_stages.h"
#include "video_worker/liveness_stages.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker/worker_tracking.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

// The active-liveness check, then the depth and the IR stages when their
// data is on, each bound to the worker's stream state.
ExtraChecks livenessChecks(const VardoSettings& settings) {
  // The settings are copied into the closure below, because it runs later, when a worker binds its
  // stages, and it keeps no reference to them.
  ActiveLivenessSetup active;
  active.enable_active_liveness = settings.tracking.enable_active_liveness;
  active.config = settings.objects.active_liveness_config;
  active.emotions_threads_count = settings.worker.emotions_threads_count;
  active.streams_count = settings.worker.streams_count;
  std::shared_ptr<DepthLivenessEstimator> depth;
  if (settings.tracking.depth_data_flag) {
    // The cast gives null both for an absent estimator and for one of another type, so the
    // assertion after it catches either. On success the result shares ownership, and the closure
    // keeps the estimator alive.
    depth = std::dynamic_pointer_cast<DepthLivenessEstimator>(
        settings.objects.depth_liveness_estimator);
    RASSERT(depth, 0x5d1c7a06);
  }
  std::shared_ptr<IRLivenessEstimator> ir;
  if (settings.tracking.ir_data_flag) {
    ir = std::dynamic_pointer_cast<IRLivenessEstimator>(settings.objects.ir_liveness_estimator);
    RASSERT(ir, 0x5d1c7a07);
  }
  // A flag that is off leaves its pointer null, and the closure then adds no stage for it.
  return [active = std::move(active), depth, ir](VardoVideoWorker& worker) {
    VardoVideoWorker* const w = &worker;
    // The newest state at the back of the stream's conveyor is looked up at each call, since it
    // changes as frames pass. The conveyor must not be empty then.
    const auto finished = [w](const TrackingState& state) {
      return w->conveyor(state.stream_id).states.back().get();
    };
    std::vector<StageFunction> checks;
    // The order of the vector is the order of the checks, and this one is added whatever the flags
    // say. The lambda holds a plain pointer to the worker, so it must not run after the worker is
    // gone.
    checks.push_back([w, active, finished](TrackingState& state) {
      TrackingBlock& block = w->trackingBlock();
      activeLivenessCheckWork(state, active, block,
                              block.active_liveness_estimators[state.stream_id], finished(state));
    });
    if (depth)
      checks.push_back([depth, finished](TrackingState& state) {
        depthLivenessWork(state, *depth, finished(state));
      });
    if (ir)
      checks.push_back(
          [ir, finished](TrackingState& state) { irLivenessWork(state, *ir, finished(state)); });
    return checks;
  };
}

}  // namespace

VardoVideoWorker::Assembly VardoVideoWorker::engineAssembly(const Params& params,
                                                            OverriddenConfig& config,
                                                            const std::string& sdk_path,
                                                            VardoMakers& makers,
                                                            TickClock tick_clock) {
  Assembly assembly;
  // The settings come first, because the stages on the next line are built from them.
  assembly.settings = readVardoSettings(config, params, sdk_path, makers);
  assembly.stages = trackingStages(*assembly.settings, livenessChecks(*assembly.settings));
  assembly.stages.start_all_threads = true;
  assembly.stages.tick_clock = std::move(tick_clock);
  return assembly;
}

std::unique_ptr<VideoWorker> makeVardoVideoWorker(const kinds::ConfigArgs& args,
                                                  const VideoWorker::Params& params) {
  // The empty braces pass a default-made clock.
  return makeVardoVideoWorkerOnClock(args, params, {});
}

std::unique_ptr<VardoVideoWorker> makeVardoVideoWorkerOnClock(const kinds::ConfigArgs& args,
                                                              const VideoWorker::Params& params,
                                                              TickClock tick_clock) {
  // The makers live only until this function returns, so the worker may use them during its
  // construction but not keep a reference.
  EngineMakers makers;
  return std::make_unique<VardoVideoWorker>(params, args.config, args.sdk_dir, makers,
                                            std::move(tick_clock));
}

}  // namespace deze::facerec::vardovideoworker
