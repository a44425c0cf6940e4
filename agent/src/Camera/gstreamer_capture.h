// A GStreamer pipeline that ends in an appsink, read behind OpenCV's capture
// interface so that the camera and its grabbing thread treat it as any other
// capture.
//
// Why not OpenCV's GStreamer back end: its grab waits for a sample without
// a time-out, so a camera whose video stops while its RTSP session stays up
// (rtspsrc's own time-outs fire only before the first packet) holds its
// reading thread, and the stop that joins it, for ever. Here a grab waits at
// most the read time-out for data and gives up at once when interrupted;
// the open waits at most the open time-out for the first sample, with the
// name lookup of a source on the pipeline's own threads; a pipeline whose
// teardown does not finish at once (a source stuck in a lookup) is torn
// down on a thread of its own (camera_abandonable).
//
// The appsink delivers BGR or GRAY8 video unless the pipeline gives it caps
// of its own; it keeps one sample unless told otherwise ("max-buffers").
//
// One thread at a time uses an object (the camera's reading or grabbing
// thread).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <opencv2/videoio.hpp>

namespace camera_gstreamer {

class GstreamerCapture : public cv::VideoCapture {
 public:
  // Starts `pipeline`; isOpened() tells whether its first sample came
  // within `open_timeout_ms`, failure() why not. A grab waits at most
  // `read_timeout_ms` (0: no limit) for a sample, and both give up within a
  // few tens of milliseconds once `interrupted` (may be null) is set.
  GstreamerCapture(const std::string& pipeline, int open_timeout_ms, int read_timeout_ms,
                   std::shared_ptr<const std::atomic<bool>> interrupted = nullptr);
  ~GstreamerCapture() override;

  bool isOpened() const override;
  // Live: a source upstream of the appsink says it is (a camera, rtspsrc, a
  // live test source), or the pipeline cannot be sought in time (a live
  // HTTP stream). Otherwise the pipeline plays as a file. Known from the
  // open on.
  bool isLive() const;
  void release() override;
  // False at the end of the stream, on a pipeline error, after the read
  // time-out and once interrupted.
  bool grab() override;
  // The last grabbed sample as 8-bit BGR (GRAY8 as one channel). OpenCV's
  // read and operator>> call grab and retrieve.
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  // CAP_PROP_FRAME_WIDTH, _HEIGHT, _FPS (of the caps), _POS_MSEC (of the
  // last sample's time stamp), _POS_FRAMES (samples grabbed); 0 otherwise.
  double get(int propId) const override;
  bool set(int propId, double value) override;
  const std::string& failure() const;

  // How long a teardown is waited for before it is left to finish alone.
  static constexpr int kTeardownWaitMs = 500;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace camera_gstreamer
