// A network stream (RTSP, HTTP, ...) read through the FFmpeg libraries
// directly, behind OpenCV's capture interface so that the camera and its
// grabbing thread treat it as any other capture.
//
// OpenCV's FFmpeg back end opens every stream of the process under one lock
// of its own, so a server that answers the first request and then hangs
// would hold every other camera's open for the whole open time-out. This
// capture takes no lock shared with another capture: its open and its reads
// are bounded by their own time-outs through FFmpeg's interrupt callback.
//
// Options: OPENCV_FFMPEG_CAPTURE_OPTIONS ("key;value|key;value"), as OpenCV
// reads it; without it RTSP goes over TCP, as with OpenCV.
//
// One thread at a time uses an object (the camera's reading or grabbing
// thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

namespace camera_ffmpeg {

// True for the URLs this capture reads: a scheme other than "file".
bool isNetworkUrl(const std::string& url);

class NetworkCapture : public cv::VideoCapture {
 public:
  // Opens `url`; isOpened() tells whether it worked. The open, and each
  // grab, give up after their time-out in milliseconds (0: no limit).
  NetworkCapture(const std::string& url, int open_timeout_ms, int read_timeout_ms);
  ~NetworkCapture() override;

  bool isOpened() const override;
  void release() override;
  // Reads until the next video frame is decoded; false at the end of the
  // stream, on a read error or after the read time-out.
  bool grab() override;
  // The last grabbed frame as 8-bit BGR.
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  bool read(cv::OutputArray image) override;
  using cv::VideoCapture::operator>>;
  cv::VideoCapture& operator>>(cv::Mat& image) override;
  // CAP_PROP_FRAME_WIDTH, _HEIGHT, _FPS, _POS_MSEC (of the last frame,
  // from the stream's start), _POS_FRAMES (frames grabbed); 0 otherwise.
  double get(int propId) const override;
  // Nothing can be set on a network stream.
  bool set(int propId, double value) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace camera_ffmpeg
