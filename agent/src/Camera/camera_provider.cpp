#include "Camera/camera_provider.h"

CameraProvider::~CameraProvider() = default;

void CameraProvider::setPauseState(bool paused) {
  if (paused) {
    std::lock_guard<std::mutex> lock(status_mutex);
    if (status != CAMERA_PAUSED) {
      last_status.store(status);
      status = CAMERA_PAUSED;
    }
    return;
  }
  const int32_t restored = last_status.load();
  std::lock_guard<std::mutex> lock(status_mutex);
  if (restored != status) {
    status = restored;
    last_status.store(restored);
  }
}

std::pair<int, std::string> CameraProvider::getStatus() const {
  std::lock_guard<std::mutex> lock(status_mutex);
  return {status, statusName(status)};
}

const char* CameraProvider::statusName(int32_t code) {
  switch (code) {
    case CAMERA_NOT_OPENED: return "CAMERA_NOT_OPENED";
    case CAMERA_EMPTY_FRAME: return "CAMERA_EMPTY_FRAME";
    case CAMERA_OK: return "CAMERA_OK";
    case CAMERA_PAUSED: return "CAMERA_PAUSED";
    case CAMERA_CLOSED: return "CAMERA_CLOSED";
    case CAMERA_NO_FRAMES: return "CAMERA_NO_FRAMES";
    default: return "CAMERA_ERROR";
  }
}

void CameraProvider::setStatus(int32_t value) {
  std::lock_guard<std::mutex> lock(status_mutex);
  if (status != value) {
    last_status.store(value);
    status = value;
  }
}

ColorCameraImage::~ColorCameraImage() = default;

void ColorCameraImage::setFrame(const cv::Mat& image) {
  frame = image;
  width_ = image.cols;
  height_ = image.rows;
  switch (image.type()) {
    case CV_8UC1: format_ = 0; break;
    case CV_8UC3: format_ = 2; break;
    default: format_ = -1; break;
  }
  const bool plain = image.dims == 2 && image.isContinuous() && format_ != -1 && !image.empty();
  data_ = plain ? image.data : nullptr;
}

ColorProvider::CameraData& ColorProvider::CameraData::operator=(CameraData&& other) noexcept {
  if (this == &other) return *this;
  image = other.image;
  full_frame = std::move(other.full_frame);
  other.full_frame = cv::Mat();
  timestamp_us = other.timestamp_us;
  position_us = other.position_us;
  frame_index = other.frame_index;
  format_name = other.format_name;
  crop_rect = other.crop_rect;
  return *this;
}

void ColorProvider::CameraData::setImage(const cv::Mat& frame) {
  image.setFrame(frame);
  switch (image.format()) {
    case 0: format_name = "GRAY"; break;
    case 2: format_name = "BGR"; break;
    default: format_name = nullptr; break;
  }
}

ColorProvider::~ColorProvider() = default;

ColorProvider::CameraData ColorProvider::getLastFrame() const {
  std::lock_guard<std::mutex> lock(last_frame_mutex);
  return last_frame;
}
