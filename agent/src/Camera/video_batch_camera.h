// A colour camera that plays a list of video files one after another as one
// stream, with a pause of configured length between two files. Frame indexes
// run on across the files and each file's time stamps start at its own
// recording start time.
//
// The stream document (the node's "stream") is a JSON file:
//   {"files": [{"source": "a.mp4", "start_timestamp": 1600000000000,
//               "interleave_timespan": 1000},
//              {"source": "b.mp4"}]}
// "start_timestamp" and "interleave_timespan" are milliseconds; at least two
// entries. Each file is played by an OpenCVCamera of its own in direct mode
// over FFmpeg; pause frames repeat the ended file's last image at its frame
// rate while the next file is opened.
//
// Every call runs on the camera handler's reading thread.
#pragma once

#include <cstdint>
#include <memory>

#include "Camera/opencv_camera.h"

namespace vud::data::context::v2 {
class Context;
}

class VideoBatchCamera : public OpenCVCamera {
 public:
  // Reads the node's "stream", "id" and "title" and loads the stream
  // document. Throws std::runtime_error "Context has no item files" for a
  // missing or empty document, std::out_of_range for one without "files",
  // and "Video batch camera needs at least 2 streams!!!".
  VideoBatchCamera(const vud::data::context::v2::Context& node, std::shared_ptr<Logger> logger);
  ~VideoBatchCamera() override;

  // Throws "Previous stream '<source>' had 0 frames" when the first file
  // yields no frame.
  CameraData get() override;
  void forceNoDetachedStreamAdvancement() override;
  void enableDetachedStreamAdvancement() override;
  void open() override;
  void close() override;
  bool isOpened() override;

  void setClock(CameraClock clock) override;

  // The pacing of the pause after a file played at `fps` frames per second
  // with a pause of `length_ms`: the frame period and the number of pause
  // frames, in single precision. A rate of 0 counts as 15.
  struct PausePlan {
    int64_t period_us;
    uint64_t frames;
  };
  static PausePlan pausePlan(float fps, uint64_t length_ms);

  class VideoBatchCameraImpl;

 private:
  void takeStatusOf(const OpenCVCamera& camera, bool keepLastStatus);

  std::shared_ptr<VideoBatchCameraImpl> impl;
};
