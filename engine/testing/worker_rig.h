// The video worker's implementation under test before its tracker and
// finishing stages exist: a worker made from hand-filled settings whose
// conveyors run stub stages, with the public object's static entries of the
// video worker harness. The first stage acts as a tracker reporting one
// track per frame (track id = frame id + kTrackIdOffset); every stage and
// the finishing step can record what they see and run a hook. Included as
// "worker_rig.h".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "video_worker/vardo_video_worker.h"
#include "video_worker_harness.h"

namespace deze::facerec {
class Recognizer;
}

namespace deze::facerec::vw_testing {

inline constexpr int kTrackIdOffset = 100;

// A worker whose implementation operations the tests may call directly.
class OpenWorker : public vardovideoworker::VardoVideoWorker {
 public:
  using VardoVideoWorker::VardoVideoWorker;
  using VardoVideoWorker::cloneTemplate;
  // Deliveries call virtual members, whose table changes as soon as this
  // derived part goes: the callbacker stops first.
  ~OpenWorker() override { stopCallbacker(); }
};

struct WorkerRigOptions {
  int streams = 2;
  int conveyor_size = 3;
  int processing_threads = 0;
  std::shared_ptr<Recognizer> free_recognizer;
  bool debug_log = false;
  int search_k = 5;
  // Each stage call busy-works this long.
  int busy_microseconds = 0;
  // Keep every visit and finished frame (the long runs only check).
  bool record = true;
  // Run in every stage call (after the stub tracker's work), and on every
  // finished state; any thread.
  std::function<void(vardovideoworker::TrackingState&, int stage)> on_stage;
  std::function<void(vardovideoworker::TrackingState&, int stream_id)> on_finish;
  // Changes the rig's settings before the worker is made.
  std::function<void(vardovideoworker::VardoSettings&)> adjust_settings;
};

// What a stage or the finishing step saw.
struct Seen {
  int stage = 0;  // -1: the finishing step
  int stream_id = 0;
  int frame_id = 0;
  bool reset_tracker = false;
};

class WorkerRig {
 public:
  explicit WorkerRig(WorkerRigOptions options = {});
  // Destroys the worker first.
  ~WorkerRig();

  // A colour frame through the public object; its id (-1 and the error in
  // `last_error` on failure).
  int feed(int stream_id);
  // Waits until the stream's frame queue is empty; false after 10 s.
  bool waitTaken(int stream_id);
  std::vector<Seen> seen() const;
  // Waits until a record matches; false after 10 s.
  bool waitSeen(const std::function<bool(const Seen&)>& match) const;
  void destroyWorker() { worker.reset(); }

  const WorkerRigOptions options;
  Harness harness;
  std::unique_ptr<OpenWorker> worker;
  apiException* last_error = nullptr;

 private:
  void note(const Seen& seen);

  // Set once before any frame; the stages use it while the worker is
  // being destroyed, when `worker` is already null.
  vardovideoworker::TrackingBlock* _block = nullptr;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Seen> _seen;
};

// Settings of a worker without files: `streams` streams, no depth or IR
// data, a queue never thinned in the tests' runs.
std::unique_ptr<vardovideoworker::VardoSettings> rigWorkerSettings(const WorkerRigOptions& options);

}  // namespace deze::facerec::vw_testing
