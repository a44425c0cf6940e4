// Video sources for camera tests, all made on this machine: clips written by
// ffmpeg from its lavfi test source, an RTSP server on 127.0.0.1 (the
// GStreamer RTSP server driven by rtsp_test_server.py), a clock that tests
// move themselves, and a log to read back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Camera/camera_clock.h"
#include "vud/testing/child_process.h"

class Logger;

namespace camera_testing {

enum class ClipKind {
  H264Mp4,   // H.264 in MP4 (or FLV, for a path that ends in .flv), no B-frames
  MjpegAvi,  // motion JPEG in AVI: positions exact to the last frame
  H264Flv,   // H.264 in FLV, as a camera's HTTP-FLV stream
};

// Writes a testsrc2 clip of `frames` frames at `fps` into `path`. Throws
// std::runtime_error when ffmpeg fails.
void makeClip(const std::string& path, ClipKind kind, int width, int height, int fps, int frames);

// One part of a joined clip: `frames` frames of one colour ("red", "0x2040c0")
// at one size.
struct ClipPart {
  int width;
  int height;
  std::string colour;
  int frames;
};
// Writes the parts one after another into one H.264 MPEG-TS file at `fps`,
// as a recorder does whose camera changed its size: each part its own
// segment, the time stamps running on. Throws std::runtime_error when ffmpeg
// fails.
void makeJoinedClip(const std::string& path, const std::vector<ClipPart>& parts, int fps);

// Overwrites the stretch from `from` to `to` (fractions of it) of the video
// data of the MP4 (its "mdat" box) or AVI (its "movi" list) at `path` with
// zeros, in place: the file still opens, the frames there do not decode.
// Returns the file's bytes as they were, for restoreFile. Throws
// std::runtime_error when the file has neither.
std::string damageVideoData(const std::string& path, double from = 0, double to = 1);
// Writes `bytes` over the file at `path` in place (the same file, as a
// restore by a copy over it would).
void restoreFile(const std::string& path, const std::string& bytes);

// The face clip of the face road's tests, made from the astronaut photograph
// of the face-models cache (VUD_FACE_MODELS): her head, 160 pixels wide,
// moves right at 80 px/s from x 40 across a 640 x 480 grey frame for the
// first kFaceClipInView seconds, then the frame stays grey for 2 s. 10 fps,
// H.264 in MP4, a key frame each second. Throws std::runtime_error when the
// photograph is missing or ffmpeg fails.
inline constexpr int kFaceClipFps = 10;
inline constexpr int kFaceClipFrames = 60;
inline constexpr int kFaceClipInView = 4;
void makeFaceClip(const std::string& path);

// A steady clock that moves only when a camera sleeps or the test advances
// it; the system clock is the steady one plus a fixed base, plus the steps
// the test sets the wall clock by. Thread-safe.
class FakeCameraClock {
 public:
  static constexpr int64_t kSystemBase = 1700000000000000;  // microseconds

  CameraClock clock();
  void advance(int64_t micros) { now_ += micros; }
  // Sets the system clock forward (or, negative, back) alone.
  void stepWall(int64_t micros) { wall_step_ += micros; }
  int64_t wall() const { return kSystemBase + now_.load() + wall_step_.load(); }
  int64_t now() const { return now_.load(); }
  int64_t sleptTotal() const { return slept_.load(); }
  int64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> now_{1000000};
  std::atomic<int64_t> wall_step_{0};
  std::atomic<int64_t> slept_{0};
  std::atomic<int64_t> sleeps_{0};
};

// The RTSP server on 127.0.0.1: a live 320x240 H.264 test source at 25 fps
// (or `rate`, a fraction such as "1/5") under rtspUrl(). A camera whose
// clock is off states `stated` (a fraction; empty: `rate`) in its SPS;
// `pause` "SEND:FOR" makes each client's stream send for SEND seconds, then
// nothing for FOR, and again. Ends with the object.
class RtspTestServer {
 public:
  // Picks a free port.
  explicit RtspTestServer(std::string rate = "25/1", std::string stated = "",
                          std::string pause = "");
  ~RtspTestServer();
  RtspTestServer(const RtspTestServer&) = delete;
  RtspTestServer& operator=(const RtspTestServer&) = delete;

  // Starts the server and waits until it listens; throws when it does not.
  void start();
  void stop();
  // Stops (SIGSTOP) and continues the server: a frozen server keeps its
  // connections open and sends nothing.
  void freeze();
  void thaw();
  std::string rtspUrl() const;

 private:
  std::string rate_;
  std::string stated_;
  std::string pause_;
  uint16_t port_ = 0;
  std::unique_ptr<vud::testing::ChildProcess> process_;
};

// An HTTP-FLV camera on 127.0.0.1 (http_flv_test_server.py): every client
// gets the FLV `clip` (H.264, its metadata stating its rate) as one endless
// live stream, `rate` frames a second whatever the clip states, with pauses
// as RtspTestServer's. Ends with the object.
class HttpFlvTestServer {
 public:
  // Picks a free port.
  HttpFlvTestServer(std::string clip, std::string rate = "25", std::string pause = "");
  ~HttpFlvTestServer();
  HttpFlvTestServer(const HttpFlvTestServer&) = delete;
  HttpFlvTestServer& operator=(const HttpFlvTestServer&) = delete;

  // Starts the server and waits until it listens; throws when it does not.
  void start();
  void stop();
  std::string url() const;

 private:
  std::string clip_;
  std::string rate_;
  std::string pause_;
  uint16_t port_ = 0;
  std::unique_ptr<vud::testing::ChildProcess> process_;
};

// An endpoint on 127.0.0.1 that accepts every connection and never answers
// nor closes one: a camera pointed at it waits in its open. Ends with the
// object, which closes the connections.
class SilentEndpoint {
 public:
  // With `answerFirstRequest`, every connection gets an RTSP "200 OK" to its
  // first request and nothing more: a server that answers a reachability
  // check, and a client's OPTIONS, and then hangs. Throws
  // std::runtime_error when it cannot listen.
  explicit SilentEndpoint(bool answerFirstRequest = false);
  ~SilentEndpoint();
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;

  uint16_t port() const { return port_; }
  // "rtsp://127.0.0.1:PORT/silent"
  std::string rtspUrl() const;
  // Waits until `count` connections have been accepted; false after `timeout`.
  bool waitForConnections(int count, std::chrono::milliseconds timeout);

 private:
  void run();

  bool answerFirstRequest_ = false;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::vector<int> connections_;
  int accepted_count_ = 0;
  std::thread thread_;
};

// A logger writing into `directory`, flushed after every record.
std::shared_ptr<Logger> makeTestLogger(const std::string& directory);
// Every line written so far by the logger of makeTestLogger(directory).
std::string readTestLog(const std::string& directory);

}  // namespace camera_testing
