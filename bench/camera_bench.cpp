// Cameras on clips made by ffmpeg at start-up (testsrc2):
// - detached reading of a 1080p H.264 clip against a plain
//   cv::VideoCapture::read loop over the same clip (the least any camera
//   must do);
// - the lateness of frames against their due time in direct mode, on a
//   100 fps clip played in real time;
// - crop and width alignment per frame, against the same still image read
//   uncropped;
// - the preview of a 1080p frame against cv::imencode alone;
// - a reopen (open, first frame, close) of the 100 fps clip, alone and while
//   another camera waits in its open on an endpoint that accepts and never
//   answers;
// - the latency of a live H.264 stream from capture to frame at 0.2, 1, 10
//   and 25 fps: the bench is the camera, writing each encoded picture into a
//   pipe at its capture time, and the FFmpeg capture decodes it (the decoder
//   must hold no picture back, whatever the rate and the number of cores;
//   FFmpeg's parser gives a picture out when the next one begins).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "Camera/ffmpeg_capture.h"
#include "Camera/opencv_camera.h"
#include "Camera/opencv_camera_grabber.h"

namespace camera_bench {

struct Media {
  std::string dir;
  std::string clip1080;  // 1080p H.264, 100 frames at 25 fps
  std::string clip100;   // 320x240 MJPEG, 100 frames at 100 fps
  std::string still;     // 1920x1080 PNG
  std::string live;      // 640x360 H.264 elementary stream, a delimiter before each picture

  Media() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/camera-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    clip1080 = dir + "/clip1080.mp4";
    clip100 = dir + "/clip100.avi";
    still = dir + "/still.png";
    live = dir + "/live.h264";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
        "-frames:v 80 -c:v libx264 -preset ultrafast -bf 0 -x264-params aud=1:keyint=25 "
        "-f h264 " +
        live);
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
        "-frames:v 100 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + clip1080);
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=100 "
        "-frames:v 100 -c:v mjpeg -pix_fmt yuvj420p " + clip100);
    cv::Mat image(1080, 1920, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::imwrite(still, image);
  }
  ~Media() { std::system(("rm -rf " + dir).c_str()); }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
};

const Media& media() {
  static const Media instance;
  return instance;
}

void BM_PlainReadLoop(benchmark::State& state) {
  media();
  int64_t frames = 0;
  for (auto _ : state) {
    cv::VideoCapture capture(media().clip1080, cv::CAP_FFMPEG);
    cv::Mat frame;
    while (capture.read(frame)) ++frames;
  }
  if (frames != 100 * static_cast<int64_t>(state.iterations())) state.SkipWithError("frames lost");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DetachedCamera(benchmark::State& state) {
  int64_t delivered = 0;
  for (auto _ : state) {
    OpenCVCamera camera(-1, -1, -1, false, media().clip1080, "bench", "bench", "ffmpeg", nullptr);
    camera.open();
    while (!camera.get().image.frame.empty()) ++delivered;
  }
  if (delivered == 0) state.SkipWithError("no frame");
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_per_clip"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetachedCamera)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DirectLateness(benchmark::State& state) {
  double lateSum = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    OpenCVCamera camera(-1, -1, -1, true, media().clip100, "bench", "bench", "ffmpeg", nullptr);
    camera.open();
    const auto start = std::chrono::steady_clock::now();
    int64_t firstPosition = -1;
    for (;;) {
      const ColorProvider::CameraData frame = camera.get();
      if (frame.image.frame.empty()) break;
      const double elapsed =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (firstPosition == -1) firstPosition = frame.position_us;
      lateSum += elapsed - static_cast<double>(frame.position_us - firstPosition);
      ++frames;
    }
  }
  if (frames == 0) state.SkipWithError("no frame");
  state.counters["mean_late_us"] = lateSum / static_cast<double>(frames);
  state.counters["frames_per_clip"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DirectLateness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arg 0: uncropped; 1: crop 0.25..0.625 of the width, aligned to 64.
void BM_StillFrame(benchmark::State& state) {
  OpenCVCamera camera(-1, -1, -1, false, "still", "bench", "bench", "static_image@" + media().still,
                      nullptr);
  if (state.range(0) == 1) {
    camera.crop_enabled = true;
    camera.crop = {0.25f, 0, 0.375f, 1};
    camera.width_align = 64;
  }
  camera.open();
  int width = 0;
  for (auto _ : state) {
    const ColorProvider::CameraData frame = camera.get();
    width = frame.image.width();
    benchmark::DoNotOptimize(frame.image.frame.data);
  }
  if (width != (state.range(0) == 1 ? 704 : 1920)) state.SkipWithError("wrong crop");
}
BENCHMARK(BM_StillFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PreviewImage(benchmark::State& state) {
  OpenCVCamera camera(-1, -1, -1, false, "still", "bench", "bench", "static_image@" + media().still,
                      nullptr);
  camera.open();
  camera.get();
  size_t size = 0;
  for (auto _ : state) size = camera.getPreviewImage(0, 0).size();
  if (size == 0) state.SkipWithError("no preview");
}
BENCHMARK(BM_PreviewImage)->Unit(benchmark::kMillisecond);

void BM_ImencodeAlone(benchmark::State& state) {
  const cv::Mat image = cv::imread(media().still);
  std::vector<uchar> jpeg;
  for (auto _ : state) cv::imencode(".jpg", image, jpeg);
  if (jpeg.empty()) state.SkipWithError("no jpeg");
}
BENCHMARK(BM_ImencodeAlone)->Unit(benchmark::kMillisecond);

// Listens on 127.0.0.1 and never accepts: the kernel completes the
// connections, nobody answers them.
class SilentListener {
 public:
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent";
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::string url;
};

void BM_Reopen(benchmark::State& state) {
  const bool silentNeighbour = state.range(0) != 0;
  SilentListener listener;
  std::atomic<bool> stop{false};
  std::thread neighbour;
  if (silentNeighbour) {
    neighbour = std::thread([&] {
      // Opens again and again, so that one is always waiting.
      while (!stop.load()) {
        OpenCVCamera silent(-1, -1, -1, false, listener.url, "Silent", "silent", "ffmpeg", nullptr);
        silent.setNetworkTimeouts(1000, 1000);
        silent.open();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  OpenCVCamera camera(-1, -1, -1, true, media().clip100, "Bench", "bench", "ffmpeg", nullptr);
  long frames = 0;
  for (auto _ : state) {
    camera.open();
    frames += camera.get().image.frame.empty() ? 0 : 1;
    camera.close();
  }
  stop.store(true);
  if (neighbour.joinable()) neighbour.join();
  if (frames != static_cast<long>(state.iterations())) state.SkipWithError("no frame");
}
BENCHMARK(BM_Reopen)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("silent_neighbour")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pictures of an H.264 elementary stream, split at its access unit
// delimiters.
std::vector<std::string> accessUnits(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string delimiter("\0\0\0\1\x09", 5);
  std::vector<std::string> units;
  size_t start = bytes.find(delimiter);
  while (start != std::string::npos) {
    const size_t next = bytes.find(delimiter, start + delimiter.size());
    units.push_back(
        bytes.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return units;
}

// Arg: the camera's rate in millihertz. Latency: from the moment a picture's
// last byte is written (its capture) to the camera's delivery of it, over
// the pictures written after the open.
void BM_LiveLatencyByRate(benchmark::State& state) {
  const double fps = static_cast<double>(state.range(0)) / 1000.0;
  const int measured = fps < 0.5 ? 3 : fps < 5 ? 5 : 40;
  const std::vector<std::string> units = accessUnits(media().live);
  using Clock = std::chrono::steady_clock;
  std::vector<double> latenciesMs;
  size_t skippedAtOpen = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    std::mutex mutex;
    std::vector<Clock::time_point> written;
    std::atomic<bool> stop{false};
    // Enough pictures for the open's look at the stream come at once, as a
    // camera's buffered start; the rest at the camera's rate.
    constexpr int kBurst = 3;
    std::thread camera([&] {
      const auto interval =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
      auto due = Clock::now();
      for (size_t i = 0; i < units.size() && !stop.load(); ++i) {
        if (static_cast<int>(i) >= kBurst) {
          while (Clock::now() < due && !stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          due += interval;
        } else {
          due = Clock::now() + interval;
        }
        const std::string& unit = units[i];
        if (::write(fds[1], unit.data(), unit.size()) != static_cast<ssize_t>(unit.size())) break;
        std::lock_guard<std::mutex> guard(mutex);
        written.push_back(Clock::now());
      }
      ::close(fds[1]);
    });
    camera_ffmpeg::FfmpegCapture reader("pipe:" + std::to_string(fds[0]), 60000, 60000);
    size_t openedAt = 0;
    {
      std::lock_guard<std::mutex> guard(mutex);
      openedAt = written.size();
    }
    skippedAtOpen = openedAt;

    int delivered = 0;
    int kept = 0;
    while (kept < measured) {
      cv::Mat frame;
      if (!reader.read(frame)) {
        state.SkipWithError(("the stream ended: " + reader.failure()).c_str());
        break;
      }
      const auto now = Clock::now();
      const size_t index = static_cast<size_t>(delivered++);
      if (index < openedAt) continue;
      std::lock_guard<std::mutex> guard(mutex);
      if (index >= written.size()) {
        state.SkipWithError("a picture came before it was written");
        break;
      }
      latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(now - written[index]).count());
      ++kept;
    }
    stop.store(true);
    reader.release();
    camera.join();
    ::close(fds[0]);
  }
  if (latenciesMs.empty()) {
    state.SkipWithError("no picture measured");
    return;
  }
  state.counters["skipped_at_open"] = static_cast<double>(skippedAtOpen);
  std::sort(latenciesMs.begin(), latenciesMs.end());
  state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
  state.counters["max_ms"] = latenciesMs.back();
  state.counters["frame_interval_ms"] = 1000.0 / fps;
}
BENCHMARK(BM_LiveLatencyByRate)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(25000)
    ->ArgName("millihertz")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace camera_bench

BENCHMARK_MAIN();
