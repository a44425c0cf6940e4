#include "worker_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "conveyor_rig.h"
#include "video_worker/tracking_state.h"

namespace deze::facerec::vw_testing {

namespace vvw = vardovideoworker;

namespace {

constexpr auto kPatience = std::chrono::seconds(10);
constexpr int kSide = 8;
const uint8_t kPixels[kSide * kSide * 3] = {};

void busyWork(int microseconds) {
  if (microseconds <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

std::unique_ptr<vvw::VardoSettings> rigWorkerSettings(const WorkerRigOptions& options) {
  auto settings = std::make_unique<vvw::VardoSettings>(options.streams, options.processing_threads);
  settings->worker.streams_count = options.streams;
  settings->worker.processing_threads_count = options.processing_threads;
  settings->worker.conveyor_size = options.conveyor_size;
  settings->worker.tracker_type = options.conveyor_size == 4 ? vvw::TrackerType::facetracker
                                                             : vvw::TrackerType::fdatracker;
  settings->tracking.max_frame_delay_store = 2;
  settings->tracking.max_frames_queue_size = 1000000;
  settings->matching.search_k = options.search_k;
  settings->debug_log = vvw::DebugLog(options.debug_log);
  settings->objects.free_recognizer = options.free_recognizer;
  if (options.adjust_settings) options.adjust_settings(*settings);
  return settings;
}

WorkerRig::WorkerRig(WorkerRigOptions rig_options) : options(std::move(rig_options)) {
  vvw::VardoStages stages;
  for (int k = 0; k < options.conveyor_size; ++k) {
    stages.stages.push_back({[this, k](vvw::TrackingState& state) {
      busyWork(options.busy_microseconds);
      if (k == 0) {
        // The stub tracker: one track per frame.
        int32_t& max_track_id = _block->max_track_id[state.stream_id];
        max_track_id = std::max(max_track_id, state.frame_id + kTrackIdOffset);
      }
      if (options.record) note({k, state.stream_id, state.frame_id, state.reset_tracker});
      if (options.on_stage) options.on_stage(state, k);
    }});
  }
  stages.state_creator = vvw::TrackingStateFDATracker::make;
  stages.finisher = [this](vvw::TrackingState& state, int stream_id) {
    if (options.record) note({-1, stream_id, state.frame_id, state.reset_tracker});
    if (options.on_finish) options.on_finish(state, stream_id);
  };
  worker = std::make_unique<OpenWorker>(harness.params(), rigWorkerSettings(options),
                                        std::move(stages));
  _block = &worker->trackingBlock();
  worker->setThisVW(&harness, &last_error);
}

WorkerRig::~WorkerRig() { destroyWorker(); }

int WorkerRig::feed(int stream_id) {
  return worker->addVideoFrame(kPixels, kSide, kSide, 1, false, 0, 0, 0, 0, stream_id,
                               vvw::kNoTimestamp, &last_error);
}

bool WorkerRig::waitTaken(int stream_id) {
  return waitQueueTaken(worker->trackingBlock(), stream_id);
}

void WorkerRig::note(const Seen& seen) {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _seen.push_back(seen);
  }
  _changed.notify_all();
}

std::vector<Seen> WorkerRig::seen() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _seen;
}

bool WorkerRig::waitSeen(const std::function<bool(const Seen&)>& match) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, kPatience, [&] {
    for (const Seen& seen : _seen)
      if (match(seen)) return true;
    return false;
  });
}

}  // namespace deze::facerec::vw_testing
