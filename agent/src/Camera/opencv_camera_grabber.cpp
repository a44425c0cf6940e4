#include "Camera/opencv_camera_grabber.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <utility>

#include "Camera/frame_buffer_pool.h"

OpenCVCameraHackaroundImpl::~OpenCVCameraHackaroundImpl() {
  gate.open();
  stop();
  frames.reset();
}

void OpenCVCameraHackaroundImpl::start(std::shared_ptr<cv::VideoCapture> capture) {
  stop();
  Promise promise;
  frames = promise.getStateWithConstruction();
  grab_count.store(-1);
  stop_requested.store(false);
  grab_pending.store(false);
  thread = std::thread(&OpenCVCameraHackaroundImpl::threadLoop, this, std::move(capture),
                       std::move(promise));
}

void OpenCVCameraHackaroundImpl::stop() {
  stop_requested.store(true);
  gate.wake();
  if (thread.joinable()) thread.join();
  grab_pending.store(false);
  grab_count.store(-1);
}


void OpenCVCameraHackaroundImpl::threadLoop(std::shared_ptr<cv::VideoCapture> capture,
                                            Promise promise) {
  constexpr auto kRetryPause = std::chrono::milliseconds(10);
  FrameBufferPool buffers;
  while (!stop_requested.load()) {
    gate.pass(&stop_requested);
    if (stop_requested.load()) return;

    const bool grabbedNow = capture->grab();
    if (grabbedNow) grab_count.fetch_add(1);
    grab_pending.store(grabbedNow);
    if (!grabbedNow) std::this_thread::sleep_for(kRetryPause);

    InterventionResult result;
    result.frame = buffers.acquire();
    result.grabbed = grab_pending.exchange(false);
    result.frame_index = grab_count.load();
    if (result.grabbed) {
      if (!capture->retrieve(result.frame)) result.frame = cv::Mat();
    } else {
      // One more try after the pause.
      result.grabbed = capture->grab();
      if (result.grabbed) {
        grab_pending.store(true);
        const bool retrieved = capture->retrieve(result.frame);
        grab_pending.store(false);
        if (retrieved) {
          result.frame_index = grab_count.fetch_add(1) + 1;
        } else {
          result.frame = cv::Mat();
        }
      }
    }
    if (result.grabbed) {
      result.position_ms = capture->get(cv::CAP_PROP_POS_MSEC);
    } else {
      result.frame = cv::Mat();
    }
    buffers.keep(result.frame);
    promise.set_value(std::move(result));
  }
}
