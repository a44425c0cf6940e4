// CameraFrameWatch: notices a camera that delivers no frames.
//
// A camera blocked inside an open or a read (an endpoint that accepts and
// never answers, a server that froze) cannot say so itself: the reading
// thread sits in the call. The watch has a thread of its own that raises its
// alarm once when no frame came for the armed limit, and the reading thread
// learns from frameArrived() that the next frame ended the silence.
//
// The reading thread arms, disarms and feeds the watch; the alarm runs on the
// watch's thread. Status reports of both threads go through exclusive(), so
// that the alarm's report and the reading thread's reports reach the queue in
// the order of the state they tell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CameraFrameWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Gets how long the camera has been silent.
  using Alarm = std::function<void(std::chrono::milliseconds silent)>;

  // Floor and factor of the limit: a few seconds at least, else some frame
  // intervals.
  static constexpr std::chrono::milliseconds kFloor{3000};
  static constexpr int kIntervals = 10;
  // The limit for a stream of `fps` frames a second (0: unknown).
  static std::chrono::milliseconds limitFor(double fps);

  explicit CameraFrameWatch(Alarm alarm);
  // Joins the watch's thread; no alarm runs after it returns.
  ~CameraFrameWatch();
  CameraFrameWatch(const CameraFrameWatch&) = delete;
  CameraFrameWatch& operator=(const CameraFrameWatch&) = delete;

  // Frames are due from now on, at most `limit` apart. Re-arming an armed
  // watch only changes the limit.
  void arm(std::chrono::milliseconds limit);
  // No frames are due (paused, failing to open, stopped).
  void disarm();
  bool armed() const;
  // A frame came. True when it ends a silence the alarm reported: the
  // caller reports the recovery.
  bool frameArrived();

  // Runs `report` so that it never crosses an alarm's report.
  template <typename F>
  void exclusive(F&& report) {
    std::lock_guard<std::mutex> guard(reportMutex);
    report();
  }

 private:
  void run();

  const Alarm alarm;
  std::mutex reportMutex;  // taken before `mutex` when both are held
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool isArmed = false;
  bool raised = false;
  std::chrono::milliseconds limit{kFloor};
  Clock::time_point last;  // arming or the last frame
  std::thread thread;
};
