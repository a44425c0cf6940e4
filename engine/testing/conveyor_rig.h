// The video worker's frame intake and tracking conveyors under test, before
// the worker itself exists: a host that owns the tracking block, the stream
// gates, the intake and one conveyor per stream over stub stage functions,
// with a finishing step that records what it finishes. Included as
// "conveyor_rig.h".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "thread_count.h"
#include "util/farray.h"
#include "video_worker/conveyor.h"
#include "video_worker/debug_log.h"
#include "video_worker/frames.h"
#include "video_worker/tracking_block.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"

namespace imaget {
class ImageT;
}

namespace deze::facerec::vw_testing {

using vardovideoworker::StageFunction;
using vardovideoworker::TrackingState;

// The settings of a rig: no depth or IR data, a queue that is never thinned
// in the tests' small runs, two frames of delay kept.
vardovideoworker::TrackingSettings rigSettings();

// Waits, at most the rigs' patience, until the stage threads have taken every
// queued frame of the stream; false if they have not.
bool waitQueueTaken(vardovideoworker::TrackingBlock& block, int stream_id);

// One stage function's view of a state.
struct StageVisit {
  int stage = 0;
  int stream_id = 0;
  int frame_id = 0;
  bool reset_tracker = false;
  // The frame ids of last_frames, newest first.
  std::vector<int> last_frame_ids;
};

class ConveyorRig : public vardovideoworker::ConveyorHost {
 public:
  ConveyorRig(int streams_count, int conveyor_size,
              const vardovideoworker::TrackingSettings& settings = rigSettings(),
              bool need_stable_results = false, vardovideoworker::TickClock clock = {});
  // Stops the conveyors first.
  ~ConveyorRig() override;

  // Starts every stream's conveyor; `stages[k]` are stage k's functions
  // (default: one recording function per stage).
  void start(std::vector<std::vector<StageFunction>> stages = {},
             vardovideoworker::StateCreator creator =
                 vardovideoworker::TrackingStateFDATracker::make);
  // Destroys the conveyors (their threads joined); finishing after that is
  // counted in lateFinishes.
  void stopConveyors();
  // A stage function that records its visits.
  StageFunction recorder(int stage);

  // A colour frame into the stream; its id.
  int feed(int stream_id, uint64_t timestamp = vardovideoworker::kNoTimestamp);
  // Waits until the stream's queue is empty (the first stage took the
  // frame); false after 10 s.
  bool waitTaken(int stream_id);
  // Feeds a frame and waits until it is taken.
  int feedTaken(int stream_id);

  // (stream, frame id) of the finished states, in order.
  std::vector<std::pair<int, int>> finished() const;
  std::vector<int> finishedFrames(int stream_id) const;
  // Waits until `count` states have been finished; false after 10 s.
  bool waitFinished(size_t count) const;
  // Waits until the stream's state of `frame_id` has been finished.
  bool waitFinishedFrame(int stream_id, int frame_id) const;
  std::vector<StageVisit> visits() const;
  // Waits until a visit matches; false after 10 s.
  bool waitVisit(const std::function<bool(const StageVisit&)>& match) const;
  std::vector<vud::utils::rassert::Error> errors() const;
  bool waitErrors(size_t count) const;
  // Finishing calls after stopConveyors returned.
  int lateFinishes() const { return _late_finishes; }

  // Runs on every finished state before it is recorded.
  std::function<void(TrackingState&, int)> on_finish;

  vardovideoworker::TrackingBlock block;
  vardovideoworker::StreamGates gates;
  vardovideoworker::DebugLog debug_log;
  vardovideoworker::FrameIntake intake;

  // ConveyorHost
  vardovideoworker::TrackingBlock& trackingBlock() override { return block; }
  vardovideoworker::StreamGates& streamGates() override { return gates; }
  int conveyorSize() const override { return _conveyor_size; }
  bool needStableResults() const override { return _need_stable_results; }
  vardovideoworker::Conveyor& conveyor(int stream_id) override {
    return (*_conveyors_view)[stream_id];
  }
  void reportError(const vud::utils::rassert::Error& error) override;
  void finishFrameTracking(TrackingState& state, int stream_id) override;

 private:
  template <typename Ready>
  bool waitUntil(Ready&& ready) const;

  const int _streams_count;
  const int _conveyor_size;
  const bool _need_stable_results;
  std::unique_ptr<farray<vardovideoworker::Conveyor>> _conveyors;
  farray<vardovideoworker::Conveyor>* _conveyors_view = nullptr;
  std::atomic<bool> _stopped{false};
  std::atomic<int> _late_finishes{0};
  std::shared_ptr<imaget::ImageT> _image;

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<std::pair<int, int>> _finished;
  std::vector<StageVisit> _visits;
  std::vector<vud::utils::rassert::Error> _errors;
};

// A small colour or grey image.
std::shared_ptr<imaget::ImageT> testImage(bool colored = true);

// The threads of this process; a count after joins is waited for with
// threadCountSettledAt.
inline int processThreads() { return thread_count::threadCount(); }
using thread_count::threadCountSettledAt;

}  // namespace deze::facerec::vw_testing
