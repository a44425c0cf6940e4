/*
 * Tasks enter through pushTask on the caller's thread: camera frames are appended to `waiting`,
 * while reports clear entries from `inFlight`. The loop in run, on the pacer's own thread, takes
 * one waiting frame at a time, restamps it and adds it to the queue under the paced type. `mutex`
 * guards the deques and flags, and `lockMutex` guards the camera lock. A path that needs both
 * takes `lockMutex` first.
 */
#include "camera_pacer.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace camera_testing {

namespace {

// All ones stands for a missing index, so such a report matches no frame that carries a real one.
uint64_t frameIndexOf(const Queue::Task& task) {
  const auto* frameData = task.findMember("camera_frame_data");
  const auto* index = frameData ? frameData->findMember("frame_index") : nullptr;
  return index ? index->get_as<uint64_t>() : ~uint64_t{0};
}

}  // namespace

CameraPacer::CameraPacer(std::weak_ptr<Queue> queue, std::string cameraFrames,
                         std::string pacedFrames, std::string reports,
                         std::size_t window, std::chrono::milliseconds interval,
                         std::chrono::milliseconds patience)
    : QueueWorkerBase(std::move(queue), "camera_pacer"),
      cameraFrames(std::move(cameraFrames)),
      pacedFrames(std::move(pacedFrames)),
      reports(std::move(reports)),
      window(window),
      interval(interval),
      patience(patience) {
  // The parameters of the same names are moved from by now, so the members are read.
  accepted.add(this->cameraFrames);
  accepted.add(this->reports);
}

CameraPacer::~CameraPacer() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopping = true;
    changed.notify_all();
  }
  // Joined before `lockMutex` is taken, because the loop may be inside releaseWhenHungry, which
  // needs that mutex to finish.
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> guard(lockMutex);
  locker.reset();
}

void CameraPacer::start() {
  thread = std::thread([this] { run(); });
}

void CameraPacer::workerThreadFunc() { run(); }

const Queue::Task::__TaskTypeCollection& CameraPacer::getAcceptedTaskTypes() const {
  return accepted;
}

void CameraPacer::pushTask(const Queue::Task& task) { pushTask(Queue::Task(task)); }

void CameraPacer::pushTask(Queue::Task&& task) {
  if (task.type == reports) {
    const uint64_t index = frameIndexOf(task);
    std::lock_guard<std::mutex> guard(mutex);
    // The first report has nothing to erase: run records frames in flight only once `paced` is
    // set.
    if (!paced) {
      paced = true;
    } else {
      // Frames the node skipped before this one will not be reported.
      const auto found = std::find_if(inFlight.begin(), inFlight.end(),
                                      [&](const InFlight& frame) { return frame.index == index; });
      if (found != inFlight.end()) inFlight.erase(inFlight.begin(), std::next(found));
    }
    changed.notify_all();
    return;
  }
  // The lock first: the camera reads no more while the window is full.
  std::lock_guard<std::mutex> holding(lockMutex);
  std::lock_guard<std::mutex> guard(mutex);
  // The 1 is the frame being pushed. With a window of 3, one frame waiting and one in flight, this
  // push locks the camera; the frame itself is still queued below.
  if (paced && !held && waiting.size() + inFlight.size() + 1 >= window) {
    if (std::shared_ptr<Queue> locked = queue.lock()) {
      locker = CameraLocker::PseudoLocker::make(locked);
      held = true;
    }
  }
  waiting.push_back(std::move(task));
  changed.notify_all();
}

void CameraPacer::restart() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    inFlight.clear();
    paced = false;
    changed.notify_all();
  }
  releaseWhenHungry();
}

bool CameraPacer::hungry() const {
  return waiting.empty() && (!paced || inFlight.size() < window);
}

// Checks hungry again, as a frame may have arrived since the caller looked. `lockMutex` stays held
// until the reset, so pushTask cannot take a new lock that the reset would then drop.
void CameraPacer::releaseWhenHungry() {
  std::lock_guard<std::mutex> holding(lockMutex);
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!hungry()) return;
    held = false;
  }
  locker.reset();
}

void CameraPacer::run() {
  for (;;) {
    Queue::Task next;
    {
      std::unique_lock<std::mutex> guard(mutex);
      const auto due = [&] { return !waiting.empty() && !(paced && inFlight.size() >= window); };
      // The 100 ms limit lets `patience` be checked even when nothing notifies.
      changed.wait_for(guard, std::chrono::milliseconds(100),
                       [&] { return stopping || due() || (held && hungry()); });
      if (stopping) return;
      if (!inFlight.empty() &&
          std::chrono::steady_clock::now() - inFlight.front().since > patience) {
        inFlight.pop_front();
      }
      if (!due()) {
        const bool release = held && hungry();
        // releaseWhenHungry locks `mutex` itself, after `lockMutex`, so it must be free here.
        guard.unlock();
        if (release) releaseWhenHungry();
        continue;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      const uint64_t stamp = next.get_as<uint64_t>("timestamp_millisec", 0);
      if (!stamped) {
        stamped = true;
        firstStamp = stamp;
      }
      // With a first stamp of 1000 and an interval of 100 ms, the fourth frame gets 1000 + 100 * 3
      // = 1300. restart leaves this clock running.
      const uint64_t pacedStamp =
          firstStamp + static_cast<uint64_t>(interval.count()) * passedCount;
      next["timestamp_millisec"] = pacedStamp;
      next["camera_frame_data"]["timestamp_millisec"] = pacedStamp;
      next["camera_frame_data"]["timestamp_microsec"] = pacedStamp * 1000;
      ++passedCount;
      // Recorded before the frame is queued, so its report cannot come before the entry exists.
      if (paced) inFlight.push_back({frameIndexOf(next), std::chrono::steady_clock::now()});
    }
    next.type = pacedFrames;
    if (std::shared_ptr<Queue> locked = queue.lock()) {
      locked->addTask(std::move(next), Queue::SYNCHRONOUS);
    }
  }
}

}  // namespace camera_testing
