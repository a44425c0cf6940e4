#include "Camera/opencv_camera.h"

#include <boost/filesystem/operations.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Camera/ffmpeg_capture.h"
#include "Camera/gstreamer_capture.h"
#include "Camera/gstreamer_pipeline_check.h"
#include "Camera/opencv_camera_grabber.h"
#include "Camera/stream_probe.h"
#include "logger.h"
#include "vud/utils/base64.h"

namespace opencv_camera_detail {

[[noreturn]] void failCheck(const char* detail, int line) {
  throw std::runtime_error(std::string("Assertion 'false' failed (") + detail + "). [" +
                           __FILE__ + " : " + std::to_string(line) + "]");
}

constexpr const char kStaticImageTag[] = "static_image@";
constexpr size_t kStaticImageTagLength = sizeof(kStaticImageTag) - 1;

bool isSymlink(const std::string& path) {
  boost::system::error_code error;
  return boost::filesystem::is_symlink(boost::filesystem::symlink_status(path, error));
}

std::shared_ptr<cv::VideoCapture> openDevice(int index) {
#if defined(__linux__)
  // Not CAP_ANY: probing the other back ends for a device that is absent
  // leaves thousands of allocations behind at every attempt (gPhoto2's), and
  // an absent camera is retried every second.
  return std::make_shared<cv::VideoCapture>(index, cv::CAP_V4L2);
#else
  return std::make_shared<cv::VideoCapture>(index, cv::CAP_ANY);
#endif
}

// A live stream held to the rate it states would fall behind for good
// after a pause or with a slow clock, and a fast one would fall ever later:
// only a file, which can be read at any pace, is held to it.
bool playsAsFile(const cv::VideoCapture& capture) {
  if (const auto* ffmpeg = dynamic_cast<const camera_ffmpeg::FfmpegCapture*>(&capture)) {
    return !ffmpeg->isLive();
  }
  if (const auto* gstreamer = dynamic_cast<const camera_gstreamer::GstreamerCapture*>(&capture)) {
    return !gstreamer->isLive();
  }
  // A capture device.
  return false;
}

}  // namespace opencv_camera_detail

bool resolveDeviceLink(const std::string& path, int& device_id) {
  namespace fs = boost::filesystem;
  if (!opencv_camera_detail::isSymlink(path)) return false;
  boost::system::error_code error;
  const std::string target = fs::canonical(path, error).string();
  if (error) return false;
  size_t start = target.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(target[start - 1])) != 0) --start;
  if (start == target.size()) return false;
  device_id = static_cast<int>(std::stoull(target.substr(start)));
  return true;
}

OpenCVCamera::OpenCVCamera(int width, int height, int device_id, bool is_nonlocking_camera,
                           std::string stream, std::string title, std::string id,
                           std::string stream_backend, std::shared_ptr<Logger> logger,
                           long stime_ms)
    : grabber(std::make_shared<OpenCVCameraHackaroundImpl>()),
      width_(width),
      height_(height),
      device_id(device_id),
      stream_url(stream),
      camera_id(id),
      stream_backend(std::move(stream_backend)),
      logger(std::move(logger)),
      stime_ms(stime_ms),
      read_mode(is_nonlocking_camera ? 1 : 0) {
  using opencv_camera_detail::failCheck;
  setStatus(CAMERA_NOT_OPENED);
  type = "native";
  this->id = std::move(id);
  if (device_id == -1) {
    if (stream == "-1") failCheck("Color stream url not provided.", __LINE__);
    const bool staticImage =
        this->stream_backend.find(opencv_camera_detail::kStaticImageTag) != std::string::npos;
    if (this->stream_backend != "ffmpeg" && this->stream_backend != "gstreamer" && !staticImage) {
      failCheck("Unknown stream backend.", __LINE__);
    }
    if (this->stream_backend == "gstreamer") checkGstreamerPipeline(stream_url);
    if (this->stream_backend == "ffmpeg") {
      const std::string refusal = camera_ffmpeg::refusalOf(stream_url);
      if (!refusal.empty()) {
        throw std::runtime_error("Refused FFmpeg stream \"" +
                                 gstreamer_check::withoutPasswords(stream_url) + "\": " + refusal);
      }
    }
    this->stream = std::move(stream);
  } else {
    if (width == -1 || height == -1) {
      failCheck("Color have no or invalid width or height.", __LINE__);
    }
    // A device link names the camera wherever it is plugged in; the index
    // it points to may change.
    this->stream = opencv_camera_detail::isSymlink(stream) ? std::move(stream)
                                                           : std::to_string(device_id);
  }
  this->title = std::move(title);
}

OpenCVCamera::~OpenCVCamera() {
  close();
  advancement.open();
  capture.reset();
  grabber.reset();
}

std::mutex& OpenCVCamera::getOpencvSharedMutex() {
  static std::mutex mutex;
  return mutex;
}

void OpenCVCamera::setClock(CameraClock newClock) { clock = std::move(newClock); }

void OpenCVCamera::shareTimeStamps(std::shared_ptr<StreamTimeStamps> stamps) {
  time_stamps = std::move(stamps);
}

void OpenCVCamera::__setNewStreamName(const std::string& name) {
  if (stream_backend == "gstreamer") checkGstreamerPipeline(name);
  stream_url = name;
}

void OpenCVCamera::setNetworkTimeouts(int open_ms, int read_ms) {
  open_timeout_ms = open_ms;
  read_timeout_ms = read_ms;
}

void OpenCVCamera::setDeviceOpener(DeviceOpener opener) { open_device = std::move(opener); }

std::shared_ptr<cv::VideoCapture> OpenCVCamera::openStream(std::string& why) const {
  const std::string shown = gstreamer_check::withoutPasswords(stream_url);
  if (stream_backend == "ffmpeg") {
    // Asked first, a server that is down or does not answer is named in the
    // log and costs no decoder set-up.
    if (probeStream(stream_url, open_timeout_ms, why, interrupted.get()) !=
            StreamProbeResult::Answered &&
        !why.empty()) {
      if (logger) logger->log("Not opening " + shown + ": " + why, boost::log::trivial::debug);
      std::cout << ("Opening " + shown + " : 0\n") << std::flush;
      return std::make_shared<cv::VideoCapture>();
    }
    // Read through FFmpeg directly (camera_ffmpeg::FfmpegCapture says why),
    // bounded, so that an endpoint that accepts and never answers, or a
    // server that freezes, costs a few seconds and not 30.
    const auto opened = std::make_shared<camera_ffmpeg::FfmpegCapture>(
        stream_url, open_timeout_ms, read_timeout_ms, interrupted);
    why = opened->isOpened() ? std::string() : shown + ": " + opened->failure();
    // One write: lines of cameras opening at the same time do not mix.
    std::cout << ("Opening " + shown + " : " + (opened->isOpened() ? "1" : "0") + "\n")
              << std::flush;
    return opened;
  }
  // A pipeline bounds its source's own waits (rtspsrc timeout=...); the
  // first frame and every later one are bounded here too
  // (camera_gstreamer::GstreamerCapture says why).
  const auto opened = std::make_shared<camera_gstreamer::GstreamerCapture>(
      stream_url, open_timeout_ms, read_timeout_ms, interrupted);
  if (!opened->isOpened()) why = opened->failure();
  return opened;
}

void OpenCVCamera::interrupt() {
  interrupted->store(true);
  // A grabbing thread waiting at the closed gate ends too.
  grabber->openGate();
  advancement.open();
}

void OpenCVCamera::open() {
  if (opened && read_mode == 0) grabber->stop();
  capture.reset();
  opened = false;
  open_failure.clear();
  try {
    // A device link is followed at every open: its camera may have been
    // plugged in since, or come back under another index. Once it was one,
    // a link that is gone means a camera that is away, not a file.
    const bool linked = resolveDeviceLink(stream_url, device_id);
    device_link = device_link || linked;
    if (device_link && !linked) {
      // Away: not opened.
    } else if (device_id == -1) {
      if (stream_backend == "ffmpeg" || stream_backend == "gstreamer") {
        // No process-wide lock of ours here: every capture has its own
        // demuxer, decoder or pipeline, and the library guards what FFmpeg
        // and GStreamer share (their set-up, FFmpeg's opens) with locks of
        // its own. Ours would make every camera that must reopen wait for
        // the slowest endpoint.
        capture = openStream(open_failure);
        opened = capture->isOpened();
      } else {
        const cv::Mat image = cv::imread(
            stream_backend.substr(stream_backend.find(opencv_camera_detail::kStaticImageTag) +
                                  opencv_camera_detail::kStaticImageTagLength),
            cv::IMREAD_COLOR);
        static_image = image;
        {
          std::lock_guard<std::mutex> frameLock(last_frame_mutex);
          last_frame.setImage(image);
        }
        opened = !image.empty();
        read_mode = 2;
      }
    } else {
      // Capture devices are opened one at a time: opening one negotiates its
      // format and bus bandwidth with the driver, which fails for one of two
      // cameras on a shared USB controller that negotiate at once. Local and
      // bounded by the driver, unlike a network stream.
      std::lock_guard<std::mutex> lock(getOpencvSharedMutex());
      capture = open_device ? open_device(device_id) : opencv_camera_detail::openDevice(device_id);
      opened = capture && capture->isOpened();
      if (!opened && !open_failure_reported) {
        open_failure_reported = true;
        if (logger) {
          logger->log("Can't open camera with id " + std::to_string(device_id) +
                          ". If camera is connected, please change camera id in "
                          "run_params.json, or connect camera to another port",
                      boost::log::trivial::info);
        }
      }
      // A link camera that was away when it was built may have no size.
      if (capture && width_ != -1 && height_ != -1) {
        capture->set(cv::CAP_PROP_FRAME_WIDTH, width_);
        capture->set(cv::CAP_PROP_FRAME_HEIGHT, height_);
      }
    }
    plays_as_file = opened && capture && opencv_camera_detail::playsAsFile(*capture);
    setStatus(opened ? CAMERA_OK : CAMERA_NOT_OPENED);
  } catch (const std::exception& e) {
    if (logger) {
      logger->log(std::string("Exception occured in the camera initialisation sequence ") +
                      e.what(),
                  boost::log::trivial::error);
    }
    setStatus(CAMERA_ERROR);
  }
  if (opened && read_mode == 0) {
    // The pauses give the back end time to settle before the thread grabs.
    clock.sleepMicros(10000);
    grabber->start(capture);
    clock.sleepMicros(10000);
  }
}

void OpenCVCamera::close() {
  setStatus(CAMERA_CLOSED);
  if (read_mode == 0) {
    grabber->openGate();
    grabber->stop();
  }
  capture.reset();
  pacing_start_us.store(-1);
  frame_index = -1;
}

bool OpenCVCamera::isOpened() { return capture && capture->isOpened(); }

int32_t OpenCVCamera::width() {
  if (capture) {
    const auto value = static_cast<int32_t>(capture->get(cv::CAP_PROP_FRAME_WIDTH));
    if (value != 0) return value;
  }
  return width_;
}

int32_t OpenCVCamera::height() {
  if (capture) {
    const auto value = static_cast<int32_t>(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
    if (value != 0) return value;
  }
  return height_;
}

float OpenCVCamera::getPlaybackFPS() {
  // A video batch camera is open without a capture of its own.
  if (!capture || !isOpened()) return 0;
  return static_cast<float>(capture->get(cv::CAP_PROP_FPS));
}

void OpenCVCamera::setBrightnessLevel(const cv::Rect&) {}

void OpenCVCamera::setPauseState(bool paused) { CameraProvider::setPauseState(paused); }

void OpenCVCamera::forceNoDetachedStreamAdvancement() {
  grabber->closeGate();
  held.store(true);
  advancement.close();
}

void OpenCVCamera::enableDetachedStreamAdvancement() {
  grabber->openGate();
  // Direct reading restarts its schedule at the next frame instead of
  // dropping the frames that fell due while it was held.
  if (held.exchange(false)) rebase_pacing.store(true);
  advancement.open();
}

std::string OpenCVCamera::getPreviewImage(int width, int height) {
  cv::Mat image;
  {
    std::lock_guard<std::mutex> lock(last_frame_mutex);
    image = last_frame.image.frame;
  }
  // Nothing to show before the first frame.
  if (image.empty()) return {};
  if (width != 0 && height != 0) {
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    image = resized;
  }
  std::vector<uchar> jpeg;
  try {
    if (!cv::imencode(".jpg", image, jpeg)) return {};
  } catch (const cv::Exception&) {
    return {};
  }
  return vud::utils::base64_encode(jpeg.data(), jpeg.size(), false);
}

std::string OpenCVCamera::gstreamerMjpegPipeline(const std::string& device, int width, int height,
                                                 int fps) {
  std::string text = "v4l2src device=" + device +
                     " io-mode=2 do-timestamp=true ! image/jpeg,width=" + std::to_string(width) +
                     ",height=" + std::to_string(height);
  if (fps != 0) text += ",framerate=" + std::to_string(fps) + "/1";
  text +=
      " ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! queue leaky=downstream "
      "max-size-buffers=2 ! appsink drop=true max-buffers=1 sync=false";
  return text;
}

bool OpenCVCamera::openCameraGstreamerMjpeg(const std::string& device, int width, int height,
                                            int fps) {
  std::string path = device;
  boost::system::error_code error;
  if (boost::filesystem::is_symlink(boost::filesystem::symlink_status(device, error))) {
    path = boost::filesystem::canonical(device).string();
  }
  capture = std::make_shared<cv::VideoCapture>(gstreamerMjpegPipeline(path, width, height, fps),
                                               cv::CAP_GSTREAMER);
  plays_as_file = false;
  return isOpened();
}

int64_t OpenCVCamera::frameIndex() const { return frame_index; }

cv::Mat OpenCVCamera::retrieveFrame(double& position_ms) {
  switch (read_mode) {
    case 1:
      return retrieveDirect(position_ms);
    case 2: {
      advancement.pass();
      // From the image as loaded: the last delivered frame may be cropped.
      ++frame_index;
      position_ms = 0;
      cv::Mat copy = buffers.acquire();
      static_image.copyTo(copy);
      buffers.keep(copy);
      return copy;
    }
    default:
      return retrieveDetached(position_ms);
  }
}

cv::Mat OpenCVCamera::retrieveDirect(double& position_ms) {
  advancement.pass();
  cv::Mat result;
  if (!capture) {
    close();
    return result;
  }
  int64_t count = 0;
  // When this read first found itself behind schedule; -1 while it is not.
  int64_t behind_since = -1;
  for (;;) {
    if (!capture->grab()) {
      frame_index += count;
      close();
      return result;
    }
    const int64_t now = clock.steadyMicros();
    ++count;
    // A live stream is delivered as it comes.
    if (!plays_as_file) break;
    const int64_t start = pacing_start_us.load();
    if (start == -1) {
      pacing_start_us.store(now);
      rebase_pacing.store(false);
      break;
    }
    const float fps = getPlaybackFPS();
    // No rate: delivered as it comes.
    if (!(fps >= 0.001f)) break;
    const double position = capture->get(cv::CAP_PROP_POS_FRAMES);
    // A stream that reports no position (some decoders while draining, or
    // one before its start) is delivered at once: its due time is unknown.
    if (!(position >= 1)) break;
    const float offset =
        static_cast<float>((static_cast<uint64_t>(position) - 1) * 1000000ULL) / fps;
    if (rebase_pacing.exchange(false)) {
      pacing_start_us.store(now - static_cast<int64_t>(offset));
      break;
    }
    const float due = offset - static_cast<float>(now - start);
    if (due > 0) {
      if (due >= 1) clock.sleepMicros(static_cast<int64_t>(due));
      break;
    }
    // Behind schedule: drop this frame and grab the next, for a while. A
    // file that decodes slower than its rate never catches up, and the read
    // would drop every frame to its end: past kMaxCatchUpMicros this frame
    // is delivered and the schedule starts again from it.
    if (behind_since == -1) behind_since = now;
    if (now - behind_since >= kMaxCatchUpMicros) {
      pacing_start_us.store(now - static_cast<int64_t>(offset));
      break;
    }
  }
  frame_index += count;
  result = buffers.acquire();
  if (capture->retrieve(result)) {
    buffers.keep(result);
  } else {
    result = cv::Mat();
  }
  position_ms = capture->get(cv::CAP_PROP_POS_MSEC);
  return result;
}

cv::Mat OpenCVCamera::retrieveDetached(double& position_ms) {
  const std::shared_ptr<OpenCVCameraHackaroundImpl::State> state = grabber->frameState();
  if (!state) throw std::runtime_error("No future state");
  OpenCVCameraHackaroundImpl::Future future(state);
  future.wait();
  cv::Mat result;
  const auto status = future.status();
  if (status == vud::spoilable_future::future_status::ready) {
    OpenCVCameraHackaroundImpl::InterventionResult value = future.get();
    if (value.grabbed) {
      result = value.frame;
      frame_index = value.frame_index;
      position_ms = value.position_ms;
    } else {
      close();
    }
  } else {
    std::cerr << "OpenCVCamera retrival result: " << static_cast<int32_t>(status) << std::flush;
    close();
  }
  return result;
}

int64_t OpenCVCamera::stampFrame() {
  // Indexes start again at every open. Times rebased on a start time follow
  // the stream alone.
  const bool reopened = stime_ms == -1 && (stamped_index == -1 || frame_index <= stamped_index);
  stamped_index = std::max<int64_t>(frame_index, 0);
  const StreamTimeStamps::Stamp stamp = time_stamps->stamp(clock, reopened);
  if (logger && stamp.moved_us != 0) {
    logger->log("*OpenCVCamera* " + camera_id +
                    ": frame times moved forward to the wall clock "
                    "at the reopen, by " +
                    std::to_string(stamp.moved_us / 1000) + " ms",
                boost::log::trivial::warning);
  } else if (logger && stamp.clock_moved) {
    logger->log("*OpenCVCamera* " + camera_id + ": the wall clock is " +
                    std::to_string(stamp.wall_minus_stream_us / 1000) +
                    " ms off the frame times, which keep their pace until the stream is "
                    "opened again",
                boost::log::trivial::warning);
  }
  return stamp.time_us;
}

void OpenCVCamera::cropInto(CameraData& record) const {
  const cv::Mat& frame = record.full_frame;
  const int columns = frame.cols;
  const int rows = frame.rows;
  record.crop_rect = cv::Rect(0, 0, columns, rows);
  if (!crop_enabled || columns < 1 || rows < 1) return;

  int left = static_cast<int>(std::floor(crop.x * static_cast<float>(columns)));
  int right = static_cast<int>(std::ceil((crop.x + crop.width) * static_cast<float>(columns)));
  left = std::clamp(left, 0, columns);
  right = std::clamp(right, 0, columns);
  int cw = right - left;
  if (cw <= 0) return;
  int top = static_cast<int>(std::floor(crop.y * static_cast<float>(rows)));
  int bottom = static_cast<int>(std::ceil((crop.y + crop.height) * static_cast<float>(rows)));
  top = std::clamp(top, 0, rows);
  bottom = std::clamp(bottom, 0, rows);
  const int ch = bottom - top;
  if (ch <= 0) return;

  if (width_align >= 1) {
    int aligned = (cw / width_align) * width_align;
    if (aligned == 0) aligned = columns < width_align ? cw : width_align;
    cw = std::min(aligned, columns);
    if (left + cw > columns) left = std::max(columns - cw, 0);
  }
  record.crop_rect = cv::Rect(left, top, cw, ch);
  if (record.crop_rect != cv::Rect(0, 0, columns, rows)) {
    record.setImage(frame(record.crop_rect).clone());
  }
}

ColorProvider::CameraData OpenCVCamera::get() {
  CameraData record;
  double position_ms = 0;
  const cv::Mat frame = retrieveFrame(position_ms);
  if (frame.empty() || frame.rows == 0 || frame.cols == 0 || frame.dims == 0) {
    setStatus(CAMERA_EMPTY_FRAME);
    return record;
  }
  record.full_frame = frame;
  record.setImage(frame);
  cropInto(record);

  const int64_t now = stampFrame();
  // Signed: a client joining a live stream late gets positions before 0
  // (about -40 ms for RTSP), which must not wrap round.
  const int64_t pos = std::llround(position_ms * 1000.0);
  if (first_capture_us == -1) {
    first_capture_us = now;
    first_position_us = pos;
  }
  // Rebased like any other stream; what is still before 0 is held at 0, the
  // stream's start, as -1 would read as "none".
  const int64_t position = std::max<int64_t>(
      0, stime_ms == -1 ? pos : stime_ms * 1000 + pos - first_position_us);
  const int64_t timestamp = stime_ms == -1 ? now : now + stime_ms * 1000 - first_capture_us;
  record.image.time_us = position;
  record.position_us = position;
  record.timestamp_us = timestamp;
  record.frame_index = frame_index;
  {
    std::lock_guard<std::mutex> lock(last_frame_mutex);
    last_frame = record;
  }
  setStatus(record.image.frame.empty() ? CAMERA_EMPTY_FRAME : CAMERA_OK);
  return record;
}
