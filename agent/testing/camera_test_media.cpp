/*
 * The clip makers build an ffmpeg command line, run it to its end and turn a failing exit code
 * into an exception. The two stream servers are Python scripts run as child processes; each picks
 * its port in the constructor, so its URL stays the same across stop and start. The silent
 * endpoint instead runs its own accept loop on a thread, which the destructor wakes through a pipe
 * and joins before it closes any descriptor. The fake clock hands out callbacks that work on its
 * atomics.
 */
#include "camera_test_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "logger.h"
#include "vud/testing/loopback.h"

namespace camera_testing {

void makeClip(const std::string& path, ClipKind kind, int width, int height, int fps,
              int frames) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" +
                                       std::to_string(height) + ":rate=" + std::to_string(fps),
                                   "-frames:v", std::to_string(frames)};
  // H264Mp4 names no container, so ffmpeg chooses it by the ending of `path`; only H264Flv forces
  // one.
  if (kind == ClipKind::H264Mp4 || kind == ClipKind::H264Flv) {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (kind == ClipKind::H264Flv) argv.insert(argv.end(), {"-f", "flv"});
  } else {
    argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"});
  }
  argv.push_back(path);
  if (vud::testing::runProgram(argv) != 0) {
    throw std::runtime_error("ffmpeg could not write " + path);
  }
}

void makeJoinedClip(const std::string& path, const std::vector<ClipPart>& parts, int fps) {
  std::ofstream joined(path, std::ios::binary | std::ios::trunc);
  int64_t framesBefore = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ClipPart& part = parts[i];
    const std::string segment = path + ".part" + std::to_string(i) + ".ts";
    // Seconds taken by the parts before this one: after 30 frames at 25 fps the next part starts
    // at 1.2 s. The cast keeps the fraction, which an integer division would cut to 1.
    const double offset = static_cast<double>(framesBefore) / fps;
    const std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "color=c=" + part.colour + ":s=" + std::to_string(part.width) + "x" +
            std::to_string(part.height) + ":r=" + std::to_string(fps),
        "-frames:v", std::to_string(part.frames), "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p", "-output_ts_offset", std::to_string(offset), segment};
    if (vud::testing::runProgram(argv) != 0) {
      throw std::runtime_error("ffmpeg could not write " + segment);
    }
    std::ifstream in(segment, std::ios::binary);
    // MPEG-TS segments can be joined byte by byte. An empty or unreadable segment inserts nothing,
    // which sets the stream's fail bit and makes the check after the loop throw.
    joined << in.rdbuf();
    std::remove(segment.c_str());
    framesBefore += part.frames;
  }
  if (!joined.flush()) throw std::runtime_error("could not write " + path);
}

std::string damageVideoData(const std::string& path, double from, double to) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Reads four bytes at `at`, most significant first. The bytes 00 00 01 00 give 256 as big-endian
  // and 65536 as little-endian. The cast to unsigned char keeps bytes above 127 from turning
  // negative.
  const auto number = [&](std::size_t at, bool bigEndian) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : 3 - i)]);
      value = (value << 8) | byte;
    }
    return static_cast<std::size_t>(value);
  };
  // MP4: a box is a 32-bit big-endian size (header included) and a type.
  // AVI: "LIST", a 32-bit little-endian size (header excluded), "movi".
  std::size_t begin = 0;
  std::size_t end = 0;
  const std::size_t mdat = bytes.find("mdat");
  const std::size_t movi = bytes.find("movi");
  // "ftyp" at byte 4 marks an MP4. The size sits in the four bytes before "mdat" and counts from
  // there: with "mdat" at 48 and a size of 1000, the box runs from 44 to 1044 and its data starts
  // at 52. The min keeps a truncated file within its bytes.
  if (mdat != std::string::npos && mdat >= 4 && bytes.compare(4, 4, "ftyp") == 0) {
    begin = mdat + 4;
    end = std::min(bytes.size(), mdat - 4 + number(mdat - 4, true));
  } else if (movi != std::string::npos && movi >= 8) {
    begin = movi + 4;
    // The list's size counts from "movi" itself: with "movi" at 300 and a size of 1000 the data
    // runs from 304 to 1300.
    end = std::min(bytes.size(), movi + number(movi - 4, false));
  } else {
    throw std::runtime_error(path + " is neither MP4 nor AVI");
  }
  // Maps a fraction to a byte position and expects 0 <= from <= to <= 1. For data from 52 to 1044,
  // the stretch 0.25 to 0.5 is bytes 300 up to 548.
  const auto at = [&](double fraction) {
    return begin + static_cast<std::size_t>(fraction * static_cast<double>(end - begin));
  };
  std::string damaged = bytes;
  std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at(from)),
            damaged.begin() + static_cast<std::ptrdiff_t>(at(to)), '\0');
  restoreFile(path, damaged);
  return bytes;
}

void restoreFile(const std::string& path, const std::string& bytes) {
  // Opening for both reading and writing neither truncates nor creates the file, so a reader that
  // has it open sees the new bytes, and a missing file is an error. A file longer than `bytes`
  // keeps its tail.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file) throw std::runtime_error("cannot write " + path + " in place");
  file.seekp(0);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path + " in place");
}

void makeFaceClip(const std::string& path) {
  const char* models = std::getenv("VUD_FACE_MODELS");
  // A null pointer must not reach std::string, so an unset variable becomes an empty prefix here
  // and is reported below.
  const std::string photo = std::string(models != nullptr ? models : "") + "/astronaut.png";
  if (models == nullptr || !std::ifstream(photo)) {
    throw std::runtime_error("no face photograph at " + photo + ": run setup.sh, then ctest");
  }
  const std::string fps = std::to_string(kFaceClipFps);
  // The head is the square-ish region above the suit's collar.
  const std::string filter =
      "[1:v]crop=180:200:135:5,scale=160:-2,setsar=1[face];"
      "[0:v][face]overlay=x='40+80*t':y='(main_h-overlay_h)/2':enable='lt(t," +
      std::to_string(kFaceClipInView) + ")':eval=frame,format=yuv420p";
  // The photo is looped into an endless input; the frame count is what ends the clip.
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "color=c=gray:s=640x480:r=" + fps, "-loop", "1", "-framerate", fps, "-i", photo,
      "-filter_complex", filter, "-r", fps, "-frames:v", std::to_string(kFaceClipFrames),
      "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-g", fps, path};
  if (vud::testing::runProgram(argv) != 0) {
    throw std::runtime_error("ffmpeg could not write " + path);
  }
}

// The callbacks keep a pointer to this object, which must outlive every camera using them. A sleep
// returns at once and moves the time instead: sleeping 40000 puts both the steady and the system
// clock 40 ms on. advance moves the time too, but only sleeps count in `slept_` and `sleeps_`.
CameraClock FakeCameraClock::clock() {
  CameraClock result;
  result.steadyMicros = [this] { return now_.load(); };
  result.systemMicros = [this] { return wall(); };
  result.sleepMicros = [this](int64_t micros) {
    now_ += micros;
    slept_ += micros;
    ++sleeps_;
  };
  return result;
}

namespace {

// Without VUD_SOURCE_DIR the script is looked for below the working directory.
std::string testingScript(const std::string& name) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/agent/testing/" + name;
}

// Starts `argv` and waits until it listens on `port`; throws, naming `what`,
// when it does not.
std::unique_ptr<vud::testing::ChildProcess> startListener(const std::vector<std::string>& argv,
                                                          uint16_t port, const char* what) {
  auto process = std::make_unique<vud::testing::ChildProcess>(argv);
  // Returning only once the port accepts connections lets a test open its camera right after
  // start.
  if (!vud::testing::waitForListener(port, std::chrono::seconds(60))) {
    throw std::runtime_error(std::string("the ") + what + " did not start");
  }
  return process;
}

}  // namespace

RtspTestServer::RtspTestServer(std::string rate, std::string stated, std::string pause)
    : rate_(std::move(rate)),
      stated_(std::move(stated)),
      pause_(std::move(pause)),
      port_(vud::testing::freeLoopbackPort()) {}

RtspTestServer::~RtspTestServer() { stop(); }

void RtspTestServer::start() {
  // The system python, which has the GStreamer bindings.
  process_ = startListener({"/usr/bin/python3", testingScript("rtsp_test_server.py"),
                            std::to_string(port_), "320x240", "smpte", rate_, stated_, pause_},
                           port_, "RTSP test server");
}

void RtspTestServer::stop() {
  if (process_) {
    // A process halted by SIGSTOP handles no signal but SIGKILL until it is continued, so a frozen
    // server is thawed before it is stopped.
    thaw();
    process_->stop();
  }
  // With the pointer cleared, a second stop, such as the destructor's after a test's own, does
  // nothing; freeze and thaw do nothing either.
  process_.reset();
}

void RtspTestServer::freeze() {
  if (process_) ::kill(process_->pid(), SIGSTOP);
}

void RtspTestServer::thaw() {
  if (process_) ::kill(process_->pid(), SIGCONT);
}

std::string RtspTestServer::rtspUrl() const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/test";
}

HttpFlvTestServer::HttpFlvTestServer(std::string clip, std::string rate, std::string pause)
    : clip_(std::move(clip)),
      rate_(std::move(rate)),
      pause_(std::move(pause)),
      port_(vud::testing::freeLoopbackPort()) {}

HttpFlvTestServer::~HttpFlvTestServer() { stop(); }

void HttpFlvTestServer::start() {
  process_ = startListener({"/usr/bin/python3", testingScript("http_flv_test_server.py"),
                            std::to_string(port_), clip_, rate_, pause_},
                           port_, "HTTP-FLV test server");
}

void HttpFlvTestServer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

std::string HttpFlvTestServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv";
}

SilentEndpoint::SilentEndpoint(bool answerFirstRequest) : answerFirstRequest_(answerFirstRequest) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so bind lets the kernel choose a free one and getsockname reads it
  // back into `address`. The calls depend on this order, and the first failure skips the rest.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe(wake_) != 0) {
    // The destructor does not run when the constructor throws, so the listener is closed here.
    // pipe comes last in the chain, so on failure there are no pipe ends to close.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the silent endpoint cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because run uses the listener and the pipe from its first step.
  thread_ = std::thread([this] { run(); });
}

SilentEndpoint::~SilentEndpoint() {
  const char stop = 's';
  if (::write(wake_[1], &stop, 1) != 1) ::shutdown(listener_, SHUT_RDWR);
  // After the join nobody else touches the descriptors or `connections_`, so they are closed
  // without the mutex.
  thread_.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SilentEndpoint::rtspUrl() const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/silent";
}

bool SilentEndpoint::waitForConnections(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the connections accepted since construction, not the ones still open on the client's
  // side, so a camera's repeated attempts add up.
  return accepted_.wait_for(lock, timeout, [&] {
    return accepted_count_ >= count;
  });
}

namespace {

// The CSeq header's value of a request, "1" without one.
std::string cseqOf(const std::string& request) {
  // An RTSP answer has to repeat its request's CSeq for the client to match the two. "CSeq: 3"
  // followed by a line end gives "3"; a value without a line end runs to the end of the request.
  const size_t at = request.find("CSeq:");
  if (at == std::string::npos) return "1";
  const size_t start = request.find_first_not_of(' ', at + 5);
  if (start == std::string::npos) return "1";
  return request.substr(start, request.find_first_of("\r\n", start) - start);
}

}  // namespace

void SilentEndpoint::run() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A poll interrupted by a signal is simply repeated.
    if (::poll(watched, 2, -1) < 0) continue;
    // Looked at before the listener, so that pending connections cannot delay the end of the
    // thread.
    if (watched[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (answerFirstRequest_) {
      // Clients write their first request at once; what it asks is not read.
      pollfd request{connection, POLLIN, 0};
      char bytes[4096];
      // Waits at most 2 s, as this one thread also accepts the other connections. A client that
      // sends nothing in that time gets no answer, but its connection is kept open all the same.
      const ssize_t got =
          ::poll(&request, 1, 2000) > 0 ? ::recv(connection, bytes, sizeof bytes, 0) : 0;
      if (got > 0) {
        const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " +
                                   cseqOf(std::string(bytes, static_cast<size_t>(got))) +
                                   "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    // Counted only after any answer has been sent, so waitForConnections returns once that
    // exchange is over. Storing the descriptor keeps the connection open until the destructor.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
    ++accepted_count_;
    accepted_.notify_all();
  }
}

std::shared_ptr<Logger> makeTestLogger(const std::string& directory) {
  return std::make_shared<Logger>(directory + "/no_log_params.json", directory);
}

// Gives an empty string when the log file does not exist, so a test can poll it before the first
// record is written.
std::string readTestLog(const std::string& directory) {
  std::ifstream in(directory + "/logfile_0.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace camera_testing
