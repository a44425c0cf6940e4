/*
 * Plays a JSON list of video files as one stream with two file cameras: one delivers the current
 * file while the other opens the next during the pause, and they swap roles when the pause ends.
 * get() calls step(), which returns a restamped frame or, once the file yields an empty one, a
 * paced repeat of the last. Frame indexes run on through index_offset, while times restart at a
 * file's own start time. The visible status follows the current file camera, except in a pause,
 * where it is CAMERA_OK.
 */
#include "Camera/video_batch_camera.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "qjson_functions.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"

using VideoBatchContext = vud::data::context::v2::Context;

class VideoBatchCamera::VideoBatchCameraImpl {
 public:
  struct SingleStreamData {
    std::string source;
    uint64_t start_time = ~uint64_t{0};  // microseconds; all bits set: none
    uint64_t pause_length = 0;           // milliseconds
    float frame_rate = kDefaultFrameRate;
  };

  // A file whose camera reports no rate is paced at this one.
  static constexpr float kDefaultFrameRate = 15.0f;

  static VideoBatchContext readStreamJsons(const std::string& path);
  void fillData(const VideoBatchContext& document);

  // One step of the batch; `followCamera` says whether the batch camera's
  // status follows the current file camera's.
  CameraData step(bool& followCamera);

  void openFirstFile();
  CameraData stampedCopy(const CameraData& frame);

  std::deque<SingleStreamData> streams;
  // Set when the first pause begins and not cleared again. From then on isOpened() reports true
  // and the first file is not reopened.
  bool started = false;
  uint64_t current_index = 0;
  uint64_t current_start = ~uint64_t{0};
  // The file camera's own stamp of the first frame delivered from the current file; stampedCopy()
  // measures from it.
  uint64_t first_capture_time = 0;
  uint64_t pause_count = 0;
  uint64_t index_offset = 0;
  bool new_file = false;
  // The frame last returned, and the template for pause frames: step() moves its stamps and index
  // forward in place.
  CameraData last_frame;
  // Keeps the next file from being opened again at every step of one pause.
  bool read_ahead_done = false;
  bool read_ahead_empty = false;
  std::shared_ptr<OpenCVCamera> current_camera;
  std::shared_ptr<OpenCVCamera> next_camera;
  CameraClock clock = CameraClock::real();
};

VideoBatchContext VideoBatchCamera::VideoBatchCameraImpl::readStreamJsons(
    const std::string& path) {
  const std::string text = QJsonFunctions::getFileContents(path);
  if (text.empty()) return {};
  return vud::data::JSONSerializer::deserialize(text);
}

void VideoBatchCamera::VideoBatchCameraImpl::fillData(const VideoBatchContext& document) {
  const VideoBatchContext files = document.at("files");
  for (const VideoBatchContext& entry : files) {
    SingleStreamData data;
    data.source = entry.at("source").as<std::string>();
    data.start_time = entry.get_as<unsigned long>("start_timestamp", ~0UL);
    // The "none" marker must stay as it is: multiplied, it would wrap to another value and be
    // taken for a real start time.
    if (data.start_time != ~uint64_t{0}) data.start_time *= 1000;
    data.pause_length = entry.get_as<unsigned long>("interleave_timespan", 0UL);
    streams.push_back(std::move(data));
  }
  if (streams.size() < 2) {
    throw std::runtime_error("Video batch camera needs at least 2 streams!!!");
  }
}

void VideoBatchCamera::VideoBatchCameraImpl::openFirstFile() {
  new_file = true;
  current_camera->__setNewStreamName(streams.front().source);
  current_camera->open();
  current_index = 0;
  current_start = streams.front().start_time;
}

ColorProvider::CameraData VideoBatchCamera::VideoBatchCameraImpl::stampedCopy(
    const CameraData& frame) {
  CameraData stamped = frame;
  // A file without a start time keeps its own stamps.
  if (current_start != ~uint64_t{0}) {
    // With a start of 1600000000000000, a first stamp of 500 and a frame stamped 40500, the result
    // is 1600000000040000.
    const uint64_t time =
        current_start + (static_cast<uint64_t>(frame.timestamp_us) - first_capture_time);
    stamped.timestamp_us = static_cast<int64_t>(time);
    stamped.image.time_us = static_cast<int64_t>(time);
  } else {
    stamped.image.time_us = frame.timestamp_us;
  }
  stamped.frame_index = static_cast<int64_t>(index_offset) + frame.frame_index;
  return stamped;
}

ColorProvider::CameraData VideoBatchCamera::VideoBatchCameraImpl::step(bool& followCamera) {
  followCamera = true;
  if (!started && !current_camera->isOpened()) openFirstFile();

  CameraData frame = current_camera->get();
  if (!frame.image.frame.empty()) {
    if (new_file) {
      first_capture_time = static_cast<uint64_t>(frame.timestamp_us);
      new_file = false;
    }
    read_ahead_done = false;
    read_ahead_empty = false;
    // Noted while frames still arrive, because the pause after the file is paced at this rate.
    streams[current_index].frame_rate = current_camera->getPlaybackFPS();
    last_frame = stampedCopy(frame);
    return last_frame;
  }

  // Only the first file can end here. A later file without frames still finds the last_frame of an
  // earlier one.
  if (last_frame.image.frame.empty()) {
    throw std::runtime_error("Previous stream '" + streams[current_index].source +
                             "' had 0 frames");
  }
  followCamera = false;
  // Taken before the next file is opened, so the time spent opening it counts as part of the first
  // pause period.
  const int64_t t0 = clock.steadyMicros();
  started = true;
  const bool lastFile = current_index + 1 >= streams.size();
  if (!read_ahead_done) {
    read_ahead_done = true;
    if (!lastFile) {
      next_camera->__setNewStreamName(streams[current_index + 1].source);
      next_camera->open();
      const CameraData ahead = next_camera->get();
      read_ahead_empty = ahead.image.frame.empty();
      // Holds the file opened early until its turn; both branches at the end of the pause undo
      // this.
      next_camera->forceNoDetachedStreamAdvancement();
    }
  }

  // Pause frame.
  const float rate = streams[current_index].frame_rate;
  const PausePlan plan = pausePlan(rate, streams[current_index].pause_length);
  const int64_t period_us = plan.period_us;
  const uint64_t pause_frames = plan.frames;
  ++pause_count;
  last_frame.timestamp_us += period_us;
  last_frame.image.time_us += period_us;
  last_frame.frame_index += 1;

  // The count is checked after a pause frame was made, so even a pause of 0 ms gives one frame
  // between files. After the last file the step that reaches the count returns an empty frame
  // instead: 200 ms at 25 fps is 5 steps, 4 of them with an image. pause_count is not reset there,
  // so later reads stay empty too.
  if (pause_count >= pause_frames) {
    if (lastFile) {
      followCamera = true;
      return CameraData();
    }
    ++current_index;
    pause_count = 0;
    if (read_ahead_empty) {
      // The next file yielded nothing: it is played as an empty file, whose
      // own pause follows at the rate last seen.
      next_camera->enableDetachedStreamAdvancement();
      next_camera->close();
      streams[current_index].frame_rate = rate;
      read_ahead_done = false;
      read_ahead_empty = false;
      // The cameras are not swapped here. The closed current camera yields an empty frame at the
      // next step, which starts the empty file's own pause, and next_camera is free for the file
      // after it.
      current_camera->close();
    } else {
      // The read-ahead already used up the next file's frame 0, so its first delivered frame has
      // index 1. If the last pause frame was 49, that frame becomes 49 + 1 = 50.
      index_offset = static_cast<uint64_t>(last_frame.frame_index);
      current_start = streams[current_index].start_time;
      current_camera->close();
      next_camera->enableDetachedStreamAdvancement();
      new_file = true;
      std::swap(current_camera, next_camera);
      read_ahead_done = false;
    }
  }

  // Sleeps only for what is left of the period: with 40000 us and 15000 us already spent, 25000 us
  // remain. When opening a file took longer than the period, there is no sleep.
  const int64_t wait = period_us - (clock.steadyMicros() - t0);
  if (wait > 0) clock.sleepMicros(wait);
  return last_frame;
}

VideoBatchCamera::PausePlan VideoBatchCamera::pausePlan(float fps, uint64_t length_ms) {
  // A camera that reports no rate would make the period infinite.
  const float rate = fps > 0 ? fps : VideoBatchCameraImpl::kDefaultFrameRate;
  const float period_ms = 1000.0f / rate;
  // The period is cut to whole microseconds, but the count is rounded up: 90 ms at 25 fps is 2.25
  // periods of 40 ms and gives 3 frames.
  return {static_cast<int64_t>(period_ms * 1000.0f),
          static_cast<uint64_t>(std::ceil(static_cast<float>(length_ms) / period_ms))};
}

// The base camera gets an empty source, since the two inner cameras play the files. The document
// is read before those are made, so a bad one throws without any file being opened.
VideoBatchCamera::VideoBatchCamera(const VideoBatchContext& node, std::shared_ptr<Logger> logger)
    : OpenCVCamera(-1, -1, -1, true, "", "__undefined", node.get("id", std::string()), "ffmpeg",
                   logger) {
  impl = std::make_shared<VideoBatchCameraImpl>();
  impl->fillData(VideoBatchCameraImpl::readStreamJsons(node.get("stream", std::string())));
  const std::string nodeTitle = node.get("title", std::string());
  title = nodeTitle.empty() ? id : nodeTitle;
  const std::string nodeId = node.get("id", std::string());
  // One stream: its files' times run on across the two cameras.
  auto stamps = std::make_shared<StreamTimeStamps>();
  for (auto* camera : {&impl->current_camera, &impl->next_camera}) {
    *camera = std::make_shared<OpenCVCamera>(-1, -1, -1, true, "", nodeTitle, nodeId, "ffmpeg",
                                             logger);
    (*camera)->shareTimeStamps(stamps);
  }
}

VideoBatchCamera::~VideoBatchCamera() {
  close();
  impl.reset();
}

void VideoBatchCamera::setClock(CameraClock newClock) {
  impl->current_camera->setClock(newClock);
  impl->next_camera->setClock(newClock);
  impl->clock = newClock;
  OpenCVCamera::setClock(std::move(newClock));
}

void VideoBatchCamera::takeStatusOf(const OpenCVCamera& camera, bool keepLastStatus) {
  const int value = camera.getStatus().first;
  std::lock_guard<std::mutex> lock(status_mutex);
  // last_status is what enableDetachedStreamAdvancement() restores. open() leaves it alone, while
  // a status change seen by get() is written to both.
  if (keepLastStatus) {
    status = value;
  } else if (status != value) {
    status = value;
    last_status.store(value);
  }
}

void VideoBatchCamera::open() {
  if (!impl->started && !impl->current_camera->isOpened()) impl->openFirstFile();
  takeStatusOf(*impl->current_camera, true);
}

ColorProvider::CameraData VideoBatchCamera::get() {
  bool followCamera = true;
  CameraData frame = impl->step(followCamera);
  if (followCamera) {
    takeStatusOf(*impl->current_camera, false);
  } else {
    // The file camera has just reported the end of its file, which must not show as a fault while
    // the pause still delivers images.
    setStatus(CAMERA_OK);
  }
  // Kept for previews and raw-frame requests, like any camera's last frame.
  if (!frame.image.frame.empty()) {
    // The empty frame at the end of the batch is not stored, so the last real image stays
    // available.
    std::lock_guard<std::mutex> lock(last_frame_mutex);
    last_frame = frame;
  }
  return frame;
}

void VideoBatchCamera::close() {
  if (!impl) return;
  impl->current_camera->close();
  impl->next_camera->close();
}

bool VideoBatchCamera::isOpened() {
  return impl->started || impl->current_camera->isOpened();
}

void VideoBatchCamera::forceNoDetachedStreamAdvancement() {
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    // A second call must not save CAMERA_PAUSED as the status to restore.
    if (status != CAMERA_PAUSED) {
      last_status.store(status);
      status = CAMERA_PAUSED;
    }
  }
  impl->current_camera->forceNoDetachedStreamAdvancement();
}

void VideoBatchCamera::enableDetachedStreamAdvancement() {
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    const int32_t restored = last_status.load();
    if (status != restored) status = restored;
  }
  impl->current_camera->enableDetachedStreamAdvancement();
}
