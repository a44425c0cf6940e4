// The agent's detection road as a user runs it: the agent itself (QLantrix)
// started in-process on a workspace whose pipeline holds N chains of camera
// -> frame cropper -> body detector (the generated bright-box network on the
// accelerator stand-in) -> tracker -> region node, each camera reading a
// 1080p H.264 clip of its own at the clip's rate (25 fps), as a live camera
// delivers, decoding every frame into fresh pixels. Baseline, in the same
// run: a plain OpenCV read loop of the same clips, one thread per clip,
// paced to 25 fps.
//
// A row is N streams beside B busy loops: B processes that only spin, at the
// bench's priority and on its CPUs, started before the read loop and the
// agent and killed after both, as other programs sharing an edge computer.
// B = 0 is the quiet machine.
//
// Each run goes in a child process of its own, so that its CPU time, page
// faults, switches and resident memory are its own. Counters per row:
//   fps_mean, fps_worst       frames per second at the tracker, over the
//                             streams and of the slowest stream
//   fps_worst_vs_loop         fps_worst over the read loop's mean
//   lost_per_stream           camera frames that never reached the tracker,
//                             per stream over the window, of which
//     lost_in_queue_per_stream  published by the camera and replaced in an
//                               inbox on the way
//     camera_dropped_per_stream skipped by the camera, which reads a frame
//                               that fell behind its due time no more
//   p50_ms, p99_ms            camera time stamp to tracker output
//   cpu_ms_per_frame          process CPU time per frame at the tracker
//   cpu_ms_per_grabbed_frame  the same per frame the cameras decoded: a
//                             frame lost on the way cost its decoding and
//                             what was done to it before it was dropped
//   minflt_per_frame          minor page faults per frame at the tracker
//   vcsw_per_frame            voluntary context switches (a thread waits:
//                             each is followed by a wake-up) per frame
//   ivcsw_per_frame           involuntary ones (a thread lost its core)
//   runq_ms_per_frame         time the process's threads waited runnable for
//                             a core, per frame
//   rss_MiB                   resident memory at the end of the window
//   loop_*                    the same of the read loop, per frame read
//
// BM_RoadMemory: N such chains, their cameras at a size and rate, the agent
// on the first C of the bench's CPUs beside B busy loops, for
// kMemoryWindow. A camera faster than its road costs bounded memory:
// rss_peak_MiB (sampled every 100 ms from the start) stays flat whatever the
// rate and size, the road works on the newest frames, and what it dropped
// is lost_in_queue (per stream, over the window).
#include <benchmark/benchmark.h>
#include <csignal>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "busy_loops.h"
#include "in_process_agent.h"
#include "queue/queue.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"

namespace detection_road_bench {

using vud::data::context::v2::Context;
namespace fs = std::filesystem;

constexpr int kMaxStreams = 8;
constexpr int kClipSeconds = 24;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kWindow = std::chrono::seconds(10);

// --- Media ---------------------------------------------------------------------------

// kMaxStreams clips of a dimmed moving test pattern (darker than the
// detector's level) with a white 200 x 400 rectangle crossing it, each at
// its own height and speed.
struct Media {
  fs::path dir;
  std::vector<std::string> clips;

  bool kept = false;  // clips of an earlier run, in VUD_ROAD_BENCH_CLIPS

  Media() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/road-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    // Making the clips takes minutes on a busy machine; A/B runs can share
    // them through a folder of their own.
    const char* keep = std::getenv("VUD_ROAD_BENCH_CLIPS");
    const fs::path clipDir = keep != nullptr && *keep != 0 ? fs::path(keep) : dir;
    if (clipDir != dir) fs::create_directories(clipDir);
    for (int i = 0; i < kMaxStreams; ++i) {
      const std::string clip = (clipDir / ("road" + std::to_string(i) + ".mp4")).string();
      if (clipDir != dir && fs::exists(clip)) {
        clips.push_back(clip);
        continue;
      }
      const int speed = 6 + i;
      const std::string command =
          "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
          "-f lavfi -i color=c=white:s=200x400:r=25 -filter_complex "
          "\"[0]lutrgb=r=val*0.4:g=val*0.4:b=val*0.4[dim];[dim][1]overlay=x='mod(" +
          std::to_string(speed) + "*n," + std::to_string(2120) +
          ")-200':y=" + std::to_string(80 + 70 * i) + "\" -t " + std::to_string(kClipSeconds) +
          " -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p " + clip + ".part.mp4";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
      fs::rename(clip + ".part.mp4", clip);
      clips.push_back(clip);
    }
  }
  ~Media() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Media& media() {
  static const Media instance;
  return instance;
}

// A clip of the same kind, `width` x `height` at `fps`, made once (or kept in
// VUD_ROAD_BENCH_CLIPS).
std::string sizedClip(int width, int height, int fps) {
  const char* keep = std::getenv("VUD_ROAD_BENCH_CLIPS");
  const fs::path clipDir = keep != nullptr && *keep != 0 ? fs::path(keep) : media().dir;
  fs::create_directories(clipDir);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string clip =
      (clipDir / ("road_" + size + "_" + std::to_string(fps) + ".mp4")).string();
  if (fs::exists(clip)) return clip;
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
      ":rate=" + std::to_string(fps) + " -f lavfi -i color=c=white:s=" +
      std::to_string(width / 10) + "x" + std::to_string(height * 2 / 5) + ":r=" +
      std::to_string(fps) +
      " -filter_complex \"[0]lutrgb=r=val*0.4:g=val*0.4:b=val*0.4[dim];[dim][1]overlay=x='mod(" +
      std::to_string(width / 200) + "*n," + std::to_string(width * 11 / 10) + ")-" +
      std::to_string(width / 10) + "':y=" + std::to_string(height / 3) + "\" -t " +
      std::to_string(kClipSeconds) + " -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p " +
      clip + ".part.mp4";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  fs::rename(clip + ".part.mp4", clip);
  return clip;
}

// --- Measurements --------------------------------------------------------------------

// Nanoseconds each thread of this process has waited runnable for a core,
// by thread id.
std::map<long, double> runQueueWaits() {
  std::map<long, double> waits;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return waits;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    double onCpu = 0;
    double waiting = 0;
    if (stat >> onCpu >> waiting) waits[std::atol(entry->d_name)] = waiting;
  }
  closedir(tasks);
  return waits;
}

struct Usage {
  double cpuSeconds = 0;
  long minorFaults = 0;
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
  std::map<long, double> runQueueNs;
};

Usage usageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt, usage.ru_nvcsw,
          usage.ru_nivcsw, runQueueWaits()};
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What a child reports; zeros mean it failed.
struct Report {
  double fpsMean = 0;
  double fpsWorst = 0;
  double lostPerStream = 0;
  double lostInQueuePerStream = 0;
  double cameraDroppedPerStream = 0;
  double p50 = 0;
  double p99 = 0;
  double cpuMsPerFrame = 0;
  double cpuMsPerGrabbedFrame = 0;
  double minorFaultsPerFrame = 0;
  double voluntarySwitchesPerFrame = 0;
  double involuntarySwitchesPerFrame = 0;
  double runQueueMsPerFrame = 0;
  double rss = 0;
  double rssPeak = 0;
};

// The per-frame figures of the window between `before` and `after`.
void perFrame(Report& report, const Usage& before, const Usage& after, double frames) {
  if (frames <= 0) return;
  report.cpuMsPerFrame = (after.cpuSeconds - before.cpuSeconds) * 1000 / frames;
  report.minorFaultsPerFrame = static_cast<double>(after.minorFaults - before.minorFaults) / frames;
  report.voluntarySwitchesPerFrame =
      static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / frames;
  report.involuntarySwitchesPerFrame =
      static_cast<double>(after.involuntarySwitches - before.involuntarySwitches) / frames;
  // Threads that ended in the window are not counted; the roads' threads
  // live through it.
  double waitedNs = 0;
  for (const auto& [thread, ns] : after.runQueueNs) {
    const auto earlier = before.runQueueNs.find(thread);
    waitedNs += ns - (earlier != before.runQueueNs.end() ? earlier->second : 0);
  }
  report.runQueueMsPerFrame = waitedNs / 1e6 / frames;
}

// --- The agent -----------------------------------------------------------------------

Context gate(const char* kind, const std::string& id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context listOf(std::vector<Context> items) {
  Context list({});
  for (Context& item : items) list.push_back(std::move(item));
  return list;
}

// A chain for each clip; chain i's tracker publishes "tracks<i>".
Context roadDeclaration(const std::vector<std::string>& clips) {
  Context pipelines({});
  Context relations;
  for (int i = 0; i < static_cast<int>(clips.size()); ++i) {
    const std::string n = std::to_string(i);
    Context camera{{"id", "cam" + n}, {"internal_name", "CameraHandler"}};
    camera["color_camera"] = Context{{"provider", "native"},
                                     {"stream", clips[static_cast<std::size_t>(i)]},
                                     {"id", "cam" + n},
                                     {"title", "Road " + n},
                                     {"is_nonlocking_camera", true}};
    camera["gates"] = listOf({gate("out", "frames" + n, "frame_update")});

    Context cropper{{"id", "cropper" + n}, {"internal_name", "FrameCropper"}};
    cropper["crop_config"] = Context{{"x", 0.25}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}};
    cropper["gates"] =
        listOf({gate("in", "crop_in" + n, "frame_in"), gate("out", "cut" + n, "frame_out")});

    Context detector{{"id", "detector" + n},
                     {"internal_name", "YoloV5BodyDetectionProcessingBlock"}};
    detector["modelzoo_path"] = std::string(VUD_BENCH_MODELS) + "/";
    detector["model_file_name"] = "det_bright6.accmodel";
    detector["gates"] = listOf({gate("in", "detect_in" + n, "detector_inout"),
                                gate("out", "detected" + n, "detector_inout")});

    Context tracker{{"id", "tracker" + n}, {"internal_name", "ByteTrackerProcessingBlock"}};
    tracker["objects_class_name"] = listOf({Context("body")});
    tracker["detector_confidence"] = 0.5;
    tracker["detector_start_tracking_confidence"] = 0.5;
    tracker["detections_input_timeout"] = 2000;
    tracker["max_time_lostconfig"] = 10;
    tracker["gates"] =
        listOf({gate("in", "track_in" + n, "detections_in"),
                gate("out", "tracks" + n, "tracks_out"), gate("out", "lost" + n, "lost_out")});

    Context roi = vud::data::JSONSerializer::deserialize(R"({"internal_name": "UniversalRoiHandler",
      "regions": [{"id": "line", "name": "Half way",
        "points": [{"x": 0.5, "y": 0}, {"x": 0.5, "y": 1}],
        "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}],
        "trigger_settings": {"is_roi": false, "direction": {"x": 1, "y": 0}}}]})");
    roi["id"] = "roi" + n;
    roi["gates"] = listOf({gate("in", "roi_tracks_in" + n, "tracking_inout"),
                           gate("out", "roi_tracks" + n, "tracking_inout"),
                           gate("in", "roi_lost_in" + n, "lost_inout"),
                           gate("out", "roi_lost" + n, "lost_inout")});

    for (Context* node : {&camera, &cropper, &detector, &tracker, &roi}) pipelines.push_back(*node);
    relations["crop_in" + n] = listOf({Context("frames" + n)});
    relations["detect_in" + n] = listOf({Context("cut" + n)});
    relations["track_in" + n] = listOf({Context("detected" + n)});
    relations["roi_tracks_in" + n] = listOf({Context("tracks" + n)});
    relations["roi_lost_in" + n] = listOf({Context("lost" + n)});
  }
  Context root;
  root["pipelines"] = std::move(pipelines);
  root["relations"] = std::move(relations);
  return root;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void writeWorkspace(const fs::path& dir, const std::vector<std::string>& clips) {
  const fs::path config = dir / "config";
  writeFile(config / "zazad_system.json",
            vud::data::JSONSerializer::serialize(roadDeclaration(clips), 2));
  writeFile(config / "static_configuration.json", R"({"frontend": {"http_server_port": )" +
                                                      std::to_string(20000 + getpid() % 20000) +
                                                      R"(}, "preview": {"draw_flag": "no"}})");
  writeFile(config / "run_params.json", R"({"run_params": "VUD"})");
  writeFile(config / "log_params.json", R"({"sev_level": "INFO", "auto_flush": "yes"})");
}

// Takes the trackers' outputs and the cameras' frames on the publishing
// threads and keeps, per stream, the frame indexes and latencies of the
// measuring window at the tracker, and which frames each camera published.
class TrackerSink : public QueueWorkerBase {
 public:
  TrackerSink(std::weak_ptr<Queue> queue, int streams)
      : QueueWorkerBase(std::move(queue), "TrackerSink"), perStream(streams) {
    for (int i = 0; i < streams; ++i) {
      accepted.add("tracks" + std::to_string(i));
      accepted.add("frames" + std::to_string(i));
    }
  }
  void start() override {}
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  // A frame of a stream: frame indexes count the camera's grabs and start
  // again with each play of the clip, which both ends count.
  using Frame = std::pair<int, std::uint64_t>;  // play, index

  struct Stream {
    std::vector<Frame> frames;  // at the tracker, in the window
    std::vector<double> latencies;
    std::set<Frame> published;  // by the camera, over the whole run
    bool tracked = false;       // a frame with objects came (before or in the window)
  };

  void startWindow() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Stream& s : perStream) {
      s.frames.clear();
      s.latencies.clear();
    }
    measuring = true;
  }
  std::vector<Stream> endWindow() {
    std::lock_guard<std::mutex> lock(mutex);
    measuring = false;
    return perStream;
  }
  bool allTracked() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Stream& s : perStream)
      if (!s.tracked) return false;
    return true;
  }

 private:
  struct Plays {
    int count = 0;
    std::uint64_t last = 0;
    int of(std::uint64_t index) {
      if (index < last) ++count;
      last = index;
      return count;
    }
  };

  void take(const Queue::Task& task) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const bool atCamera = task.type.compare(0, 6, "frames") == 0;
    const std::size_t stream = std::stoul(task.type.substr(6));
    const Context& frame = task.at("camera_frame_data");
    const auto index = frame.at("frame_index").get<std::uint64_t>();
    std::lock_guard<std::mutex> lock(mutex);
    Stream& s = perStream.at(stream);
    if (atCamera) {
      s.published.emplace(cameraPlays[stream].of(index), index);
      return;
    }
    const int play = trackerPlays[stream].of(index);
    const Context* objects = task.findMember("objects");
    if (objects != nullptr && !objects->empty()) s.tracked = true;
    if (!measuring) return;
    const auto captured = frame.at("timestamp_microsec").get<std::uint64_t>();
    s.frames.emplace_back(play, index);
    s.latencies.push_back(static_cast<double>(now - static_cast<std::int64_t>(captured)) / 1000);
  }

  Queue::Task::__TaskTypeCollection accepted;
  std::mutex mutex;
  std::vector<Stream> perStream;
  std::map<std::size_t, Plays> cameraPlays;
  std::map<std::size_t, Plays> trackerPlays;
  bool measuring = false;
};

// The highest resident size while it lives, sampled every 100 ms.
class PeakResidentSize {
 public:
  PeakResidentSize()
      : sampler([this] {
          while (!done.load()) {
            peak.store(std::max(peak.load(), residentMiB()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~PeakResidentSize() {
    done.store(true);
    sampler.join();
  }
  double megabytes() const { return std::max(peak.load(), residentMiB()); }

 private:
  std::atomic<bool> done{false};
  std::atomic<double> peak{0};
  std::thread sampler;
};

Report runAgent(const std::vector<std::string>& clips,
                std::chrono::steady_clock::duration window = kWindow) {
  const int streams = static_cast<int>(clips.size());
  std::string pattern = (media().dir / "workspace-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no workspace folder");
  const fs::path workspace = pattern;
  writeWorkspace(workspace, clips);
  const PeakResidentSize peak;

  bench_support::InProcessAgent agent("lantrix", workspace);
  std::shared_ptr<Queue> queue = agent.queue(std::chrono::seconds(30));
  auto sink = std::make_shared<TrackerSink>(queue, streams);
  queue->addWorker(sink);
  queue.reset();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sink->allTracked()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("not every stream was tracked");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(kSettle);

  const Usage before = usageNow();
  sink->startWindow();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const std::vector<TrackerSink::Stream> seen = sink->endWindow();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const Usage after = usageNow();

  Report report;
  report.rss = residentMiB();
  report.rssPeak = peak.megabytes();
  std::vector<double> latencies;
  double frames = 0;
  double inQueue = 0;
  double byCamera = 0;
  report.fpsWorst = 1e9;
  for (const TrackerSink::Stream& s : seen) {
    const double fps = static_cast<double>(s.frames.size()) / seconds;
    report.fpsMean += fps / static_cast<double>(seen.size());
    report.fpsWorst = std::min(report.fpsWorst, fps);
    frames += static_cast<double>(s.frames.size());
    latencies.insert(latencies.end(), s.latencies.begin(), s.latencies.end());
    // Every index skipped between two frames of one play is a frame that did
    // not reach the tracker.
    for (std::size_t k = 1; k < s.frames.size(); ++k) {
      const auto& [play, index] = s.frames[k];
      const auto& [lastPlay, lastIndex] = s.frames[k - 1];
      if (play != lastPlay || index <= lastIndex) continue;
      for (std::uint64_t missing = lastIndex + 1; missing < index; ++missing) {
        if (s.published.count({play, missing}) != 0) {
          inQueue += 1;
        } else {
          byCamera += 1;
        }
      }
    }
  }
  const auto streamCount = static_cast<double>(seen.size());
  report.lostInQueuePerStream = inQueue / streamCount;
  report.cameraDroppedPerStream = byCamera / streamCount;
  report.lostPerStream = (inQueue + byCamera) / streamCount;
  report.p50 = bench_support::percentile(latencies, 0.5);
  report.p99 = bench_support::percentile(latencies, 0.99);
  perFrame(report, before, after, frames);
  const double grabbed = frames + inQueue + byCamera;
  if (grabbed > 0) report.cpuMsPerGrabbedFrame = report.cpuMsPerFrame * frames / grabbed;
  std::error_code ignored;
  fs::remove_all(workspace, ignored);
  return report;
}

// --- The read loop -------------------------------------------------------------------

Report runReadLoop(int streams) {
  std::vector<std::thread> readers;
  std::vector<double> counts(static_cast<std::size_t>(streams), 0);
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i] {
      cv::VideoCapture capture(media().clips[static_cast<std::size_t>(i)], cv::CAP_FFMPEG);
      cv::Mat frame;
      // The schedule starts at the first frame of each open, as the camera's
      // does: a slow open is not caught up by reading faster than the clip.
      bool scheduled = false;
      auto due = std::chrono::steady_clock::now();
      while (!done.load()) {
        if (!capture.read(frame)) {
          capture.open(media().clips[static_cast<std::size_t>(i)], cv::CAP_FFMPEG);
          scheduled = false;
          continue;
        }
        if (!scheduled) {
          due = std::chrono::steady_clock::now();
          scheduled = true;
        }
        if (measuring.load()) counts[static_cast<std::size_t>(i)] += 1;
        due += std::chrono::microseconds(40000);
        std::this_thread::sleep_until(due);
      }
    });
  }
  std::this_thread::sleep_for(kSettle);
  const Usage before = usageNow();
  const auto begin = std::chrono::steady_clock::now();
  measuring.store(true);
  std::this_thread::sleep_for(kWindow);
  measuring.store(false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const Usage after = usageNow();
  Report report;
  report.rss = residentMiB();
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  double frames = 0;
  report.fpsWorst = 1e9;
  for (double count : counts) {
    frames += count;
    report.fpsWorst = std::min(report.fpsWorst, count / seconds);
    report.fpsMean += count / seconds / static_cast<double>(streams);
  }
  perFrame(report, before, after, frames);
  return report;
}

// --- Benchmark -----------------------------------------------------------------------

// The counters both road benchmarks show.
void roadCounters(benchmark::State& state, const Report& road) {
  if (road.fpsMean <= 0) state.SkipWithError("the agent's run failed");
  state.counters["fps_mean"] = road.fpsMean;
  state.counters["lost_in_queue_per_stream"] = road.lostInQueuePerStream;
  state.counters["camera_dropped_per_stream"] = road.cameraDroppedPerStream;
  state.counters["p50_ms"] = road.p50;
  state.counters["p99_ms"] = road.p99;
  state.counters["rss_MiB"] = road.rss;
}

void BM_DetectionRoad(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int busyLoops = static_cast<int>(state.range(1));
  media();
  Report road;
  Report loop;
  for (auto _ : state) {
    bench_support::BusyLoops load(busyLoops);
    loop = bench_support::inChild<Report>("road bench", [streams] { return runReadLoop(streams); });
    road = bench_support::inChild<Report>("road bench", [streams] {
      return runAgent({media().clips.begin(), media().clips.begin() + streams});
    });
  }
  if (loop.fpsMean <= 0) state.SkipWithError("the read loop failed");
  roadCounters(state, road);
  state.counters["fps_worst"] = road.fpsWorst;
  state.counters["fps_worst_vs_loop"] = loop.fpsMean > 0 ? road.fpsWorst / loop.fpsMean : 0;
  state.counters["lost_per_stream"] = road.lostPerStream;
  state.counters["cpu_ms_per_frame"] = road.cpuMsPerFrame;
  state.counters["cpu_ms_per_grabbed_frame"] = road.cpuMsPerGrabbedFrame;
  state.counters["minflt_per_frame"] = road.minorFaultsPerFrame;
  state.counters["vcsw_per_frame"] = road.voluntarySwitchesPerFrame;
  state.counters["ivcsw_per_frame"] = road.involuntarySwitchesPerFrame;
  state.counters["runq_ms_per_frame"] = road.runQueueMsPerFrame;
  state.counters["loop_fps_mean"] = loop.fpsMean;
  state.counters["loop_fps_worst"] = loop.fpsWorst;
  state.counters["loop_cpu_ms_per_frame"] = loop.cpuMsPerFrame;
  state.counters["loop_minflt_per_frame"] = loop.minorFaultsPerFrame;
  state.counters["loop_vcsw_per_frame"] = loop.voluntarySwitchesPerFrame;
  state.counters["loop_ivcsw_per_frame"] = loop.involuntarySwitchesPerFrame;
  state.counters["loop_runq_ms_per_frame"] = loop.runQueueMsPerFrame;
  state.counters["loop_rss_MiB"] = loop.rss;
}
// {streams, busy loops}: the quiet rows, the reduced loaded row that four
// cores can hold, and the loaded row of an eight-core machine.
BENCHMARK(BM_DetectionRoad)
    ->ArgNames({"streams", "busy_loops"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({4, 4})
    ->Args({8, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

constexpr auto kMemoryWindow = std::chrono::seconds(30);

// Keeps this process to the first `count` CPUs it may use.
void useCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) throw std::runtime_error("no CPU set");
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  if (taken < count) throw std::runtime_error("fewer CPUs than the row asks for");
  if (sched_setaffinity(0, sizeof(chosen), &chosen) != 0) throw std::runtime_error("no affinity");
}

void BM_RoadMemory(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  const int cpus = static_cast<int>(state.range(2));
  const int streams = static_cast<int>(state.range(3));
  const int busyLoops = static_cast<int>(state.range(4));
  const std::vector<std::string> clips(static_cast<std::size_t>(streams),
                                       sizedClip(height * 16 / 9, height, fps));
  Report road;
  for (auto _ : state) {
    road = bench_support::inChild<Report>("road memory bench", [&] {
      useCpus(cpus);
      // On the same CPUs, as other programs of a busy machine.
      bench_support::BusyLoops load(busyLoops);
      return runAgent(clips, kMemoryWindow);
    });
  }
  roadCounters(state, road);
  state.counters["rss_peak_MiB"] = road.rssPeak;
}
// {frame height, camera fps, CPUs, streams, busy loops}: one camera of 1080p
// and 4K at 10 and 25 fps on two CPUs and 4K at 25 fps on eight; four 4K
// cameras on two CPUs shared with four busy loops, where the roads cannot
// follow, and the same four on eight quiet CPUs.
BENCHMARK(BM_RoadMemory)
    ->ArgNames({"height", "fps", "cpus", "streams", "busy_loops"})
    ->Args({1080, 25, 2, 1, 0})
    ->Args({2160, 10, 2, 1, 0})
    ->Args({2160, 25, 2, 1, 0})
    ->Args({2160, 25, 8, 1, 0})
    ->Args({2160, 25, 2, 4, 4})
    ->Args({2160, 25, 8, 4, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace detection_road_bench

int main(int argc, char** argv) {
  // The accelerator stand-in loads its runtime from the links folder.
  ::setenv("VUD_ACCEL_ONNXRUNTIME_DIR", VUD_BENCH_ORT_LINKS, 1);
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
