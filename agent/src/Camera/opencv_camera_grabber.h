// The detached grabbing thread of an OpenCVCamera in its default read mode:
// it grabs and decodes frames at the stream's own pace and hands each one to
// the camera through a spoilable promise, so that a slow reader gets the
// newest frame instead of a backlog.
//
// Owned by its camera. start and stop come from the camera's reading thread,
// the gate from the camera handler's worker thread.
#pragma once

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "Camera/advancement_gate.h"
#include "vud/utils/spoilable_future.h"

namespace cv {
class VideoCapture;
}

class OpenCVCameraHackaroundImpl {
 public:
  // One decoded frame handed to the camera.
  struct InterventionResult {
    cv::Mat frame;              // empty when decoding failed
    int64_t frame_index = -1;   // the grab count when the frame was taken
    bool grabbed = false;       // false: the stream failed
    double position_ms = 0;     // the capture's position, taken with the frame
  };
  using Promise = vud::spoilable_future::promise<InterventionResult, false, false, true>;
  using Future = vud::spoilable_future::future<InterventionResult, false, false, true>;
  using State = vud::spoilable_future::details::future_state<InterventionResult>;

  OpenCVCameraHackaroundImpl() = default;
  // Opens the gate and stops the thread.
  ~OpenCVCameraHackaroundImpl();
  OpenCVCameraHackaroundImpl(const OpenCVCameraHackaroundImpl&) = delete;
  OpenCVCameraHackaroundImpl& operator=(const OpenCVCameraHackaroundImpl&) = delete;

  // Stops a running thread, makes a new frame state and starts grabbing from
  // `capture`, which the thread shares with the camera.
  void start(std::shared_ptr<cv::VideoCapture> capture);
  // Asks the thread to end and joins it; a thread held at the closed gate
  // ends too. The frame state keeps what the thread left in it; when it
  // handed over nothing, the state is spoiled.
  void stop();

  // While closed the thread grabs nothing.
  void closeGate() { gate.close(); }
  void openGate() { gate.open(); }

  // The state of the frames, empty before the first start.
  std::shared_ptr<State> frameState() const { return frames; }
  // Whether the thread waits at the closed gate.
  bool heldAtGate() const { return gate.waiting() > 0; }
  // The index of the newest grabbed frame; -1 before the first grab.
  int64_t grabCount() const { return grab_count.load(); }

 private:
  void threadLoop(std::shared_ptr<cv::VideoCapture> capture, Promise promise);

  std::thread thread;
  AdvancementGate gate;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> grab_pending{false};
  std::atomic<int64_t> grab_count{-1};
  std::shared_ptr<State> frames;
};
