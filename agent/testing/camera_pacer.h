// Paces a camera node by the node that processes its frames, so that a slow
// build (a sanitizer's, a loaded machine) still sees every frame the camera
// reads, in the clip's own time.
//
// The pacer takes the camera's frames (type `cameraFrames`) and passes them
// on as `pacedFrames` with at most `window` of them not yet come out as a
// `reports` task with their frame index: a node that works in stages (the
// engine's video worker reports a frame once the frames after it have moved
// its conveyor on) needs that many to report the oldest. While frames wait the
// camera is held with its lock events; a file camera read directly resumes
// without dropping the frames that fell due meanwhile. Passed frames are
// stamped on the camera's nominal clock: the first frame's time stamp plus
// `interval` per frame passed on before it, so that what smooths over time
// sees the clip's pace however long each frame took.
//
// Until the first report arrives (the processing node is still being set up
// and drops what it gets), frames pass on at once. A frame whose report has
// not come after `patience` is given up (the node dropped it).
//
//   auto pacer = std::make_shared<CameraPacer>(queue, "cam1.frames", "cam1.paced",
//                                              "vw.tracking", 3, std::chrono::milliseconds(100));
//   queue->addWorker(pacer);  // link the cropper's input to "cam1.paced"
//
// Deliveries on any thread; frames are passed on from the pacer's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/camera_handler_locker.h"
#include "queue/queue.h"

namespace camera_testing {

class CameraPacer : public QueueWorkerBase {
 public:
  CameraPacer(std::weak_ptr<Queue> queue, std::string cameraFrames, std::string pacedFrames,
              std::string reports, std::size_t window, std::chrono::milliseconds interval,
              std::chrono::milliseconds patience = std::chrono::seconds(60));
  // Stops the thread and lets the camera go.
  ~CameraPacer() override;

  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override;
  bool getFilterResult(const Queue::Task&) override { return true; }

  // The node dropped the frames it held (it was rebuilt): forgets the frames
  // not reported yet and passes frames on at once until its next report, as
  // at the start.
  void restart();

 private:
  void run();
  // Lets the camera go once the window has room and no frame waits.
  void releaseWhenHungry();
  bool hungry() const;

  const std::string cameraFrames;
  const std::string pacedFrames;
  const std::string reports;
  const std::size_t window;
  const std::chrono::milliseconds interval;
  const std::chrono::milliseconds patience;
  Queue::Task::__TaskTypeCollection accepted;

  // Taken before `mutex` when both are needed.
  std::mutex lockMutex;
  CameraLocker::PseudoLocker locker;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queue::Task> waiting;
  // A lock of the camera is held (set and cleared under both mutexes).
  bool held = false;
  bool paced = false;
  struct InFlight {
    uint64_t index;
    std::chrono::steady_clock::time_point since;
  };
  // Passed on and not reported yet, oldest first.
  std::deque<InFlight> inFlight;
  bool stopping = false;
  bool stamped = false;
  uint64_t firstStamp = 0;
  std::size_t passedCount = 0;
  std::thread thread;
};

}  // namespace camera_testing
