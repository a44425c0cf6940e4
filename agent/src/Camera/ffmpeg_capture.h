// A stream or file (RTSP, HTTP, a local clip, ...) read through the FFmpeg
// libraries directly, behind OpenCV's capture interface so that the camera
// and its grabbing thread treat it as any other capture.
//
// Why not OpenCV's FFmpeg back end: it opens every stream of the process
// under one lock of its own, so a server that answers the first request and
// then hangs would hold every other camera's open for the whole open
// time-out; and it converts every frame at the size the stream had when it
// was opened, so a recording whose size changes part-way comes out cut or
// garbled. This capture takes no lock shared with another capture, bounds
// its open and its reads by their own time-outs through FFmpeg's interrupt
// callback, and converts each frame at its own size. Frames of a stream
// that carries a rotation are turned upright.
//
// The read time-out counts time without data: each packet that comes sets
// it again, so a camera that sends a picture every few seconds is not cut.
// The first read after the open has twice the time-out: FFmpeg's parser
// gives a picture out only when the next one begins.
// A live stream (one that cannot be sought: RTSP, a camera's HTTP stream)
// is decoded with slice threads or one thread, never frame threads, which
// would hold a frame back for each thread beyond the first: each picture
// comes out as soon as its data is in, whatever the stream's rate.
//
// The open runs on a thread of its own (camera_abandonable): the name
// lookup inside it cannot be cut short by FFmpeg's interrupt callback, so
// the caller leaves an open that outlasts its time-out or its interrupt,
// and the open closes itself on its own thread when it returns.
//
// Options: OPENCV_FFMPEG_CAPTURE_OPTIONS ("key;value|key;value") and
// OPENCV_FFMPEG_LOGLEVEL (FFmpeg's level number), as OpenCV reads them;
// without them RTSP goes over TCP and FFmpeg tells only errors, as with
// OpenCV.
//
// FFmpeg's messages go to standard error, at most kMessagesPerKind of one
// kind (one format text) a minute, for the whole process: a stream that
// fails the same way on every packet, and is opened again every second,
// would otherwise fill it.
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

// What a camera's stream may be read through. A stream names its protocol
// by its scheme (kSchemes; no scheme is a file); FFmpeg reads it, and what
// it opens in turn, only through kProtocols, and only as a container or
// stream format of kFormats. Not among them: raw pictures (rawvideo, image
// files and their sequences), lists of other files (concat, HLS, DASH), and
// protocols that read parts of files, descriptors or inline data (subfile,
// pipe, fd, data, concat, cache, crypto), which would show a file that is
// no video as pictures.
inline constexpr const char* kSchemes[] = {"file", "http",  "https", "rtsp",   "rtsps",
                                           "rtmp", "rtmps", "rtmpt", "rtmpts", "udp",
                                           "rtp",  "srt",   "tcp"};
inline constexpr char kProtocols[] =
    "file,http,https,httpproxy,tcp,tls,udp,rtp,srtp,rtmp,rtmps,rtmpt,rtmpts,srt";
inline constexpr char kFormats[] =
    "mov,matroska,avi,flv,live_flv,mpegts,mpeg,mpegvideo,asf,ogg,ivf,m4v,h264,hevc,mjpeg,"
    "mpjpeg,rtsp,rtp,dv,mxf";

// Why `url` is not a camera's stream by its protocol (one outside kSchemes);
// empty when it may be one. Its content is judged when it is opened.
std::string refusalOf(const std::string& url);

class FfmpegCapture : public cv::VideoCapture {
 public:
  // Opens `url`; isOpened() tells whether it worked, failure() why not. The
  // open, and each grab, give up after their time-out in milliseconds (0:
  // no limit), and within a few tens of milliseconds once `interrupted` (may
  // be null) is set, for good.
  FfmpegCapture(const std::string& url, int open_timeout_ms, int read_timeout_ms,
                std::shared_ptr<const std::atomic<bool>> interrupted = nullptr);
  ~FfmpegCapture() override;

  bool isOpened() const override;
  // Live: the demuxer reads a connection of its own (RTSP, RTP) or the bytes
  // cannot be sought (a live HTTP stream, UDP, a pipe). Otherwise the stream
  // plays as a file, a local one or one served over HTTP with ranges.
  bool isLive() const;
  void release() override;
  // Reads until the next video frame is decoded, passing over packets that
  // do not decode (a damaged stretch of a file, a broken packet of a
  // stream); false at the end of the stream, on a read error, after the read
  // time-out, or after kMaxUndecodable packets in a row that did not decode.
  bool grab() override;
  // The last grabbed frame as 8-bit BGR, at its own size, upright.
  bool retrieve(cv::OutputArray image, int flag = 0) override;
  bool read(cv::OutputArray image) override;
  using cv::VideoCapture::operator>>;
  cv::VideoCapture& operator>>(cv::Mat& image) override;
  // CAP_PROP_FRAME_WIDTH, _HEIGHT (upright), _FPS, _POS_MSEC (of the last
  // frame, from the stream's start), _POS_FRAMES (frames grabbed); 0
  // otherwise.
  double get(int propId) const override;
  // Nothing can be set.
  bool set(int propId, double value) override;
  // Why the open failed or the last grab ended; empty otherwise.
  const std::string& failure() const;

  // Long enough for a damaged stretch up to the next key frame of a usual
  // stream; short enough that a clip that decodes nothing is not read to
  // its end on every open.
  static constexpr int kMaxUndecodable = 100;
  static constexpr int kMessagesPerKind = 10;

  struct State;

 private:
  // Shared with an open that may be left behind.
  std::shared_ptr<State> state_;
};

}  // namespace camera_ffmpeg
