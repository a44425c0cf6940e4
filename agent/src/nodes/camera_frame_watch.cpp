#include "nodes/camera_frame_watch.h"

#include <algorithm>
#include <cmath>
#include <utility>

constexpr std::chrono::milliseconds CameraFrameWatch::kFloor;

std::chrono::milliseconds CameraFrameWatch::limitFor(double fps) {
  // Below one frame a minute a rate is taken for no rate at all.
  if (!(fps > 1.0 / 60) || !std::isfinite(fps)) return kFloor;
  const auto intervals = std::chrono::milliseconds(std::llround(kIntervals * 1000.0 / fps));
  return std::max(kFloor, intervals);
}

CameraFrameWatch::CameraFrameWatch(Alarm alarmFunction)
    : alarm(std::move(alarmFunction)), thread([this] { run(); }) {}

CameraFrameWatch::~CameraFrameWatch() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void CameraFrameWatch::arm(std::chrono::milliseconds newLimit) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!isArmed) {
      isArmed = true;
      raised = false;
      last = Clock::now();
    }
    limit = newLimit;
  }
  wake.notify_all();
}

void CameraFrameWatch::disarm() {
  std::lock_guard<std::mutex> guard(mutex);
  isArmed = false;
  raised = false;
}

bool CameraFrameWatch::armed() const {
  std::lock_guard<std::mutex> guard(mutex);
  return isArmed;
}

bool CameraFrameWatch::frameArrived() {
  bool ended = false;
  {
    std::lock_guard<std::mutex> guard(mutex);
    last = Clock::now();
    ended = raised;
    raised = false;
  }
  // The watch sleeps while a silence is told; the next one is due now.
  if (ended) wake.notify_all();
  return ended;
}

void CameraFrameWatch::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    if (!isArmed || raised) {
      wake.wait(lock);
      continue;
    }
    const Clock::time_point due = last + limit;
    if (Clock::now() < due) {
      wake.wait_until(lock, due);
      continue;
    }
    // Due. The report lock comes first, then the state is judged again: a
    // frame or a disarm meanwhile wins.
    lock.unlock();
    {
      std::lock_guard<std::mutex> reporting(reportMutex);
      std::chrono::milliseconds silent{0};
      bool fire = false;
      {
        std::lock_guard<std::mutex> guard(mutex);
        const Clock::time_point now = Clock::now();
        if (!stopping && isArmed && !raised && now >= last + limit) {
          raised = true;
          fire = true;
          silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        }
      }
      if (fire) {
        try {
          alarm(silent);
        } catch (...) {
          // The reading thread's next report tells the state again.
        }
      }
    }
    lock.lock();
  }
}
