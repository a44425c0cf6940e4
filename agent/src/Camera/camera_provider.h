// The camera interface of the agent and the frames it captures.
//
// CameraProvider is the abstract camera (identity texts, status, open, close,
// preview); ColorProvider the abstract colour camera whose get() returns one
// ColorProvider::CameraData per call. The concrete cameras are OpenCVCamera
// and VideoBatchCamera; CamerasFabrica builds them from settings.
//
// A camera is driven by its handler's reading thread (open, get, close); the
// handler's worker thread pauses it and reads its status and last frame.
// `status`/`last_status` are guarded by `status_mutex`, `last_frame` by
// `last_frame_mutex`; a CameraData itself is a plain value owned by one
// thread at a time.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

// Camera status codes.
enum CameraStatusCode : int32_t {
  CAMERA_NOT_OPENED = 0,
  CAMERA_EMPTY_FRAME = 1,
  CAMERA_OK = 2,
  CAMERA_PAUSED = 3,
  CAMERA_CLOSED = 4,
  CAMERA_ERROR = 5,
  // Open, but no frame for longer than the stream's frames are apart (its
  // handler reports it; the camera, blocked in a read, cannot).
  CAMERA_NO_FRAMES = 6,
};

class CameraProvider {
 public:
  virtual ~CameraProvider();

  // Success shows in the status and in isOpened().
  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpened() = 0;
  virtual int32_t width() = 0;
  virtual int32_t height() = 0;
  // A base64 JPEG of the last frame, resized to width x height unless one of
  // them is 0; empty when there is nothing to encode.
  virtual std::string getPreviewImage(int width, int height) = 0;
  // true: the status becomes CAMERA_PAUSED and the one before is kept; false:
  // the kept status comes back. Pausing twice keeps the first one.
  virtual void setPauseState(bool paused);
  // Makes the camera's blocking open, read and probe return within a few
  // tens of milliseconds, now and from then on: the camera is being let go.
  // Any thread; nothing by default.
  virtual void interrupt() {}
  // Why the last open failed, naming the peer where there is one; empty when
  // the camera does not know. The reading thread's.
  virtual std::string openFailure() const { return {}; }

  // (status code, its name), read together under `status_mutex`.
  std::pair<int, std::string> getStatus() const;
  // "CAMERA_NOT_OPENED" ... "CAMERA_CLOSED", "CAMERA_NO_FRAMES"; every other
  // code "CAMERA_ERROR".
  static const char* statusName(int32_t code);

  std::string title;   // display title
  std::string stream;  // URL, path or pipeline, or the device index in decimal
  std::string id;      // published as the stream's UUID
  std::string type;    // "native" for the OpenCV cameras

 protected:
  CameraProvider() = default;

  // The rule of every status change but a pause: a new value replaces both
  // the status and the one a pause would restore.
  void setStatus(int32_t value);

  mutable std::mutex status_mutex;
  int32_t status = CAMERA_NOT_OPENED;
  std::atomic<int32_t> last_status{CAMERA_NOT_OPENED};
};

// One frame image; copies share the pixels.
class ColorCameraImage {
 public:
  ColorCameraImage() = default;
  virtual ~ColorCameraImage();
  ColorCameraImage(const ColorCameraImage&) = default;
  ColorCameraImage& operator=(const ColorCameraImage&) = default;

  // Makes `image` the frame and derives data, size and format from it.
  void setFrame(const cv::Mat& image);

  // The first pixel of a continuous two-dimensional 8-bit grey or BGR frame;
  // null otherwise.
  virtual const uint8_t* data() const { return data_; }
  virtual int32_t width() const { return width_; }
  virtual int32_t height() const { return height_; }
  // 0 grey (CV_8UC1), 2 BGR (CV_8UC3), -1 any other type.
  virtual int32_t format() const { return format_; }

  cv::Mat frame;
  // Microseconds: the stream position (OpenCVCamera) or the rewritten capture
  // time (VideoBatchCamera).
  int64_t time_us = 0;

 private:
  const uint8_t* data_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t format_ = -1;
};

class ColorProvider : public virtual CameraProvider {
 public:
  // One captured frame. Copies share both matrices; a move assignment copies
  // the image and moves the full frame out of the source.
  struct CameraData {
    CameraData() = default;
    CameraData(const CameraData&) = default;
    CameraData& operator=(const CameraData&) = default;
    CameraData& operator=(CameraData&& other) noexcept;
    ~CameraData() = default;

    // Fills image and format_name from a frame.
    void setImage(const cv::Mat& frame);

    ColorCameraImage image;  // as delivered, after cropping
    cv::Mat full_frame;      // as read, before cropping
    // Microseconds; -1 (all bits set) means none, as for frame_index.
    int64_t timestamp_us = -1;
    int64_t position_us = -1;
    int64_t frame_index = -1;
    const char* format_name = nullptr;  // "GRAY", "BGR" or null
    cv::Rect crop_rect;                 // the part of full_frame that image shows
  };

  // The crop rectangle as fractions of the frame's width and height.
  struct Crop {
    float x = 0;
    float y = 0;
    float width = 1;
    float height = 1;
  };

  ~ColorProvider() override;

  virtual CameraData get() = 0;
  virtual void setBrightnessLevel(const cv::Rect& region) = 0;
  virtual float getPlaybackFPS() { return 0; }
  // Hold and release the stream's advancement; nothing by default.
  virtual void forceNoDetachedStreamAdvancement() {}
  virtual void enableDetachedStreamAdvancement() {}

  // A copy of the frame get() returned last (pixels shared).
  CameraData getLastFrame() const;

  // Written by the factory before the camera is used.
  bool crop_enabled = false;
  Crop crop;
  int32_t width_align = 0;  // the cropped width is a multiple of it when >= 1

 protected:
  ColorProvider() = default;

  bool opened = false;
  CameraData last_frame;
  mutable std::mutex last_frame_mutex;
};
