/*
 * Runs frames through real conveyors with stub stages and lets a test wait for what comes out. A
 * test calls start, then feed; stage threads call back into the rig, which appends visits,
 * finished states and errors to lists under one mutex and signals one condition variable. The wait
 * functions sleep on that variable, and the plain getters return copies taken under the mutex.
 * Only the wait for an emptied queue polls, under the tracking block's own per-stream mutex.
 */
#include "conveyor_rig.h"

#include <opencv2/core/mat.hpp>

#include "image/image_t.h"

namespace deze::facerec::vw_testing {

namespace vvw = vardovideoworker;

namespace {
constexpr auto kPatience = std::chrono::seconds(10);
}

vvw::TrackingSettings rigSettings() {
  vvw::TrackingSettings settings;
  settings.max_frame_delay_store = 2;
  settings.max_frames_queue_size = 1000;
  settings.timestamp_distance_threshold_in_microsecs = 20000;
  settings.max_frames_number_to_synch_depth = 5;
  settings.max_frames_number_to_synch_ir = 5;
  return settings;
}

std::shared_ptr<imaget::ImageT> testImage(bool colored) {
  return imaget::ImageT::makeFromMat(cv::Mat(4, 4, colored ? CV_8UC3 : CV_8UC1, cv::Scalar::all(7)),
                                     false, false);
}

ConveyorRig::ConveyorRig(int streams_count, int conveyor_size,
                         const vvw::TrackingSettings& settings, bool need_stable_results,
                         vvw::TickClock clock)
    : block(streams_count, false, 0.f, 0.f),
      gates(streams_count),
      intake(block, gates, streams_count, debug_log, std::move(clock)),
      _streams_count(streams_count),
      _conveyor_size(conveyor_size),
      _need_stable_results(need_stable_results),
      _image(testImage()) {
  block.takeIntakeSettings(settings);
}

// The recording lists, mutex and condition variable are declared after _conveyors, so they would
// be destroyed before it; joining the threads here keeps the stages from touching dead members.
ConveyorRig::~ConveyorRig() { stopConveyors(); }

StageFunction ConveyorRig::recorder(int stage) {
  return [this, stage](TrackingState& state) {
    StageVisit visit{stage, state.stream_id, state.frame_id, state.reset_tracker, {}};
    for (const vvw::Frame& frame : state.last_frames) visit.last_frame_ids.push_back(frame.frame_id);
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      _visits.push_back(std::move(visit));
    }
    _changed.notify_all();
  };
}

void ConveyorRig::start(std::vector<std::vector<StageFunction>> stages,
                        vvw::StateCreator creator) {
  // Without stages given, a conveyor size of 3 yields three stages of one function each, recording
  // as stages 0, 1 and 2.
  if (stages.empty())
    for (int k = 0; k < _conveyor_size; ++k) stages.push_back({recorder(k)});
  _conveyors = std::make_unique<farray<vvw::Conveyor>>(_streams_count);
  // Set before the conveyors are built, because conveyor() reads through this pointer as soon as a
  // stage asks for it.
  _conveyors_view = _conveyors.get();
  _stopped = false;
  vvw::buildConveyors(*this, *_conveyors, stages, creator);
}

void ConveyorRig::stopConveyors() {
  // The stages reach their conveyor through the view while they are being
  // joined; it goes only once they are all gone.
  _conveyors.reset();
  _conveyors_view = nullptr;
  // Set only after the join, so states finished while the threads wind down do not count as late.
  _stopped = true;
}

int ConveyorRig::feed(int stream_id, uint64_t timestamp) {
  return intake.addVideoFrame(_image, stream_id, timestamp);
}

// The predicate runs with _mutex held, so it must read the lists directly; calling finished() or
// visits() from it would lock the mutex twice. A condition that already holds returns at once, and
// a timeout returns the predicate's last value.
template <typename Ready>
bool ConveyorRig::waitUntil(Ready&& ready) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, kPatience, ready);
}

bool waitQueueTaken(vvw::TrackingBlock& block, int stream_id) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Held for the check alone and released before the sleep, so that a stage thread can get in
      // to take the frame.
      const std::lock_guard<std::mutex> lock(block.frames_queue_mutex[stream_id]);
      if (block.frames_queue[stream_id].empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool ConveyorRig::waitTaken(int stream_id) { return waitQueueTaken(block, stream_id); }

int ConveyorRig::feedTaken(int stream_id) {
  const int id = feed(stream_id);
  waitTaken(stream_id);
  return id;
}

std::vector<std::pair<int, int>> ConveyorRig::finished() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _finished;
}

std::vector<int> ConveyorRig::finishedFrames(int stream_id) const {
  std::vector<int> frames;
  for (const auto& [stream, frame] : finished())
    if (stream == stream_id) frames.push_back(frame);
  return frames;
}

bool ConveyorRig::waitFinished(size_t count) const {
  return waitUntil([&] { return _finished.size() >= count; });
}

bool ConveyorRig::waitFinishedFrame(int stream_id, int frame_id) const {
  return waitUntil([&] {
    for (const auto& [stream, frame] : _finished)
      if (stream == stream_id && frame == frame_id) return true;
    return false;
  });
}

std::vector<StageVisit> ConveyorRig::visits() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _visits;
}

bool ConveyorRig::waitVisit(const std::function<bool(const StageVisit&)>& match) const {
  return waitUntil([&] {
    for (const StageVisit& visit : _visits)
      if (match(visit)) return true;
    return false;
  });
}

std::vector<vud::utils::rassert::Error> ConveyorRig::errors() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _errors;
}

bool ConveyorRig::waitErrors(size_t count) const {
  return waitUntil([&] { return _errors.size() >= count; });
}

void ConveyorRig::reportError(const vud::utils::rassert::Error& error) {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _errors.push_back(error);
  }
  _changed.notify_all();
}

void ConveyorRig::finishFrameTracking(TrackingState& state, int stream_id) {
  if (_stopped) ++_late_finishes;
  // Runs outside the mutex, so the hook may call the rig's getters, and before the recording, so
  // once waitFinished sees a state its hook has returned.
  if (on_finish) on_finish(state, stream_id);
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _finished.emplace_back(stream_id, state.frame_id);
  }
  _changed.notify_all();
}

}  // namespace deze::facerec::vw_testing
