// The colour camera over OpenCV's video capture: a capture device by index, a
// URL, file or pipeline through the FFmpeg or GStreamer back end, or a still
// image delivered again on every read. Frames are cropped and width-aligned
// as configured and stamped with capture time, stream position and index.
//
// A stream that is a device link (/dev/v4l/by-id/...-video-index0 ->
// ../../video2) is followed at every open, so a camera plugged in after the
// start, or back under another index, is opened without a restart.
//
// Read modes: 0 detached (a grabbing thread of its own keeps the stream
// drained, OpenCVCameraHackaroundImpl), 1 direct ("is_nonlocking_camera":
// each read grabs, a file is paced to its frame rate), 2 still image (stream
// back end "static_image@" + path). Only what plays as a file is paced: a
// live stream (a capture device, RTSP, a live HTTP stream, a live pipeline)
// comes at its sender's pace, whatever rate it states, in either mode.
//
// open, get and close run on the camera handler's reading thread; the
// advancement calls and pauses come from its worker thread. One process-wide
// mutex serialises the opening of capture devices; network streams, files and
// images open side by side.
//
//   OpenCVCamera camera(-1, -1, -1, false, "rtsp://127.0.0.1:8554/cam", "Gate",
//                       "cam-1", "ffmpeg", logger);
//   camera.open();
//   ColorProvider::CameraData frame = camera.get();  // empty image: stream ended
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>

#include "Camera/advancement_gate.h"
#include "Camera/camera_clock.h"
#include "Camera/camera_provider.h"
#include "Camera/frame_buffer_pool.h"

class Logger;
class OpenCVCameraHackaroundImpl;

namespace cv {
class VideoCapture;
}

// Sets `device_id` to the number that ends the resolved target of `path`
// and returns true, when `path` is a symbolic link whose target exists and
// ends in a number; false, `device_id` unchanged, otherwise. Throws
// std::out_of_range for a number beyond 64 bits.
bool resolveDeviceLink(const std::string& path, int& device_id);

class OpenCVCamera : public ColorProvider {
 public:
  // device_id -1 opens `stream` through `stream_backend` ("ffmpeg",
  // "gstreamer" or one containing "static_image@"); otherwise the device
  // index, for which width and height are required. stime_ms, when not -1,
  // rebases time stamps and positions to start at that time. Throws
  // std::runtime_error for a missing stream, an unknown back end, a device
  // without size, and a "gstreamer" pipeline with a sink other than its
  // final appsink (a settings change must not make the agent write files or
  // send data elsewhere).
  OpenCVCamera(int width, int height, int device_id, bool is_nonlocking_camera, std::string stream,
               std::string title, std::string id, std::string stream_backend,
               std::shared_ptr<Logger> logger, long stime_ms = -1);
  ~OpenCVCamera() override;

  CameraData get() override;
  void setBrightnessLevel(const cv::Rect& region) override;
  float getPlaybackFPS() override;
  // Close and open the grabbing thread's gate, then the camera's own.
  void forceNoDetachedStreamAdvancement() override;
  void enableDetachedStreamAdvancement() override;
  void open() override;
  void close() override;
  bool isOpened() override;
  int32_t width() override;
  int32_t height() override;
  std::string getPreviewImage(int width, int height) override;
  void setPauseState(bool paused) override;
  void interrupt() override;
  std::string openFailure() const override { return open_failure; }

  // What the next open opens; the `stream` text stays.
  void __setNewStreamName(const std::string& name);
  // Opens a capture device's motion-JPEG stream through GStreamer as the
  // camera's capture; whether it opened.
  bool openCameraGstreamerMjpeg(const std::string& device, int width, int height, int fps);
  // The pipeline text that openCameraGstreamerMjpeg opens.
  static std::string gstreamerMjpegPipeline(const std::string& device, int width, int height,
                                            int fps);
  static std::mutex& getOpencvSharedMutex();
  // Time-outs of FFmpeg and GStreamer streams, in milliseconds: for the
  // open, and for a read without data after which a silent stream counts as
  // broken. Before open.
  void setNetworkTimeouts(int open_ms, int read_ms);
  // How long a direct read of a file behind its schedule drops frames to
  // catch up before it delivers one and starts the schedule again from it;
  // well inside the time after which a camera counts as silent.
  static constexpr int64_t kMaxCatchUpMicros = 1000000;
  static constexpr int kDefaultOpenTimeoutMs = 5000;
  static constexpr int kDefaultReadTimeoutMs = 10000;
  // Replaces how a capture device is opened by its index (V4L2 on Linux);
  // before the first open.
  using DeviceOpener = std::function<std::shared_ptr<cv::VideoCapture>(int index)>;
  void setDeviceOpener(DeviceOpener opener);

  // Replaces the clocks and the sleep; before the first open.
  virtual void setClock(CameraClock clock);
  // Stamps frames on `stamps`, shared with the other cameras of one stream;
  // before the first read.
  void shareTimeStamps(std::shared_ptr<StreamTimeStamps> stamps);

  int32_t readMode() const { return read_mode; }
  // Of the frame read last; -1 after close.
  int64_t frameIndex() const;
  // The device index of the last open (a device link's as it pointed then).
  int32_t deviceId() const { return device_id; }
  const std::string& streamUrl() const { return stream_url; }
  const std::shared_ptr<OpenCVCameraHackaroundImpl>& detachedGrabber() const { return grabber; }

 protected:
  CameraClock clock = CameraClock::real();

 private:
  // `why` gets the reason of a failed open.
  std::shared_ptr<cv::VideoCapture> openStream(std::string& why) const;
  cv::Mat retrieveFrame(double& position_ms);
  cv::Mat retrieveDirect(double& position_ms);
  cv::Mat retrieveDetached(double& position_ms);
  void cropInto(CameraData& record) const;
  // The capture time of the frame just read.
  int64_t stampFrame();

  std::shared_ptr<OpenCVCameraHackaroundImpl> grabber;
  int64_t frame_index = -1;
  std::shared_ptr<cv::VideoCapture> capture;
  int32_t width_ = -1;
  int32_t height_ = -1;
  int32_t device_id = -1;
  std::string stream_url;
  std::string camera_id;
  std::string stream_backend;
  std::shared_ptr<Logger> logger;
  bool open_failure_reported = false;
  int64_t stime_ms = -1;
  int64_t first_position_us = 0;  // valid once first_capture_us is set
  int64_t first_capture_us = -1;
  std::shared_ptr<StreamTimeStamps> time_stamps = std::make_shared<StreamTimeStamps>();
  int64_t stamped_index = -1;  // frame_index of the frame stamped last
  std::atomic<int64_t> pacing_start_us{-1};
  // Direct reads hold the stream to its rate (set by open).
  bool plays_as_file = false;
  std::atomic<bool> held{false};           // the advancement gate is closed
  std::atomic<bool> rebase_pacing{false};  // the next direct read restarts the schedule
  AdvancementGate advancement;
  cv::Mat static_image;  // read mode 2: the image as loaded
  // Direct and still-image reading decode into these (the grabbing thread
  // has its own).
  FrameBufferPool buffers;
  int32_t read_mode = 0;
  DeviceOpener open_device;
  bool device_link = false;  // stream_url was found to be a device link
  int open_timeout_ms = kDefaultOpenTimeoutMs;
  int read_timeout_ms = kDefaultReadTimeoutMs;
  // Set by interrupt(); the captures and the probe look at it.
  const std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
  std::string open_failure;
};
