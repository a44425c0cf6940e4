// The video-worker node on the real video worker: frames per second and the
// time from a frame task's arrival to the node's raw tracking task of that
// frame (median, 99th percentile), for 1 and 4 nodes, each on its own
// playback of the face clip (640 x 480, 10 fps, 4 s with the astronaut's
// head, 2 s of grey), with the committed configuration
// video_worker_fdatracker_uld_mesh.xml and the kind's default settings
// (one age-gender and one emotions thread). Each node's frame tasks enter
// its input on a feeding thread of their own, as on the camera's thread; its
// raw tracking tasks leave through the queue. The recognition service comes
// from the recognition-service node.
//
// Baseline: the same decoded frames fed straight to a worker of the same
// configuration and parameters through the client wrapper, its tracking
// callback only noting the time (the same number of workers, one feeding
// thread each).
//
// Each feeder keeps at most kWindow frames without a report, so that the
// worker is never flooded and every frame is reported; a frame whose report
// has not come after kStall is given up, counted in "stalled". One play of
// the clip warms every worker up (its first detections, its estimators'
// first runs, the allocator) before the kPlays that are measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "Camera/camera_provider.h"
#include "camera_test_media.h"
#include "configuration_path.h"
#include "deze/service.h"
#include "face/ruzode_service_handler.h"
#include "face/videoworker_callbacks_handler.h"
#include "face_engine_workspace.h"
#include "logger.h"
#include "queue/queue.h"
#include "settings_answerer.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"

namespace videoworker_node_bench {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpPlays = 1;
constexpr int kPlays = 3;
constexpr int kWindow = 3;
constexpr auto kStall = std::chrono::seconds(2);
constexpr const char* kWorkerConfig = "video_worker_fdatracker_uld_mesh";

// --- Frames and the workspace ----------------------------------------------------------

// The face clip's frames, decoded once.
const std::vector<cv::Mat>& clipFrames(const fs::path& folder) {
  static const std::vector<cv::Mat> frames = [&] {
    const std::string clip = (folder / "face.mp4").string();
    camera_testing::makeFaceClip(clip);
    cv::VideoCapture capture(clip);
    std::vector<cv::Mat> out;
    for (cv::Mat frame; capture.read(frame);) out.push_back(frame.clone());
    if (out.size() != static_cast<std::size_t>(camera_testing::kFaceClipFrames))
      throw std::runtime_error("the face clip decoded to " + std::to_string(out.size()) +
                               " frames");
    return out;
  }();
  return frames;
}

// A workspace whose engine configuration folder holds the committed files,
// the test keys and the test engine root's share/.
struct Workspace {
  Workspace() {
    setenv("VUD_SOURCE_DIR", VUD_BENCH_SOURCE_DIR, 0);
    setenv("VUD_ENGINE_TEST_ROOT", VUD_BENCH_ENGINE_ROOT, 0);
    setenv("VUD_FACE_MODELS", VUD_BENCH_FACE_MODELS, 0);
    // The folder the engine may load ONNX Runtime from.
    setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 0);
    std::string pattern = (fs::temp_directory_path() / "videoworker_node_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    confDir = face_engine_workspace::layOut((folder / "ws").string());
    std::ofstream(folder / "log_params.json") << R"({"sev_level": "ERROR"})";
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::string engineLibrary() const { return std::string(VUD_BENCH_ORT_LINKS) + "/rozurezrec.so"; }

  fs::path folder;
  std::string confDir;
};

Workspace& workspace() {
  static Workspace made;
  return made;
}

// Arrival times by frame index, and the report times of the same frames.
class Timing {
 public:
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    latencies_.clear();
    outstanding_ = 0;
    stalled_ = 0;
  }
  void sent(int64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[index] = Clock::now();
    ++outstanding_;
  }
  void reported(int64_t index) {
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto at = sent_.find(index);
      if (at == sent_.end()) return;
      latencies_.push_back(now - at->second);
      sent_.erase(at);
      --outstanding_;
    }
    wake_.notify_all();
  }
  // Waits until fewer than kWindow frames are unreported; gives the oldest
  // up after kStall.
  void waitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (outstanding_ >= kWindow) {
      if (!wake_.wait_for(lock, kStall, [&] { return outstanding_ < kWindow; })) {
        sent_.erase(sent_.begin());
        --outstanding_;
        ++stalled_;
      }
    }
  }
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_.wait_for(lock, kStall, [&] { return outstanding_ == 0; })) {
      stalled_ += outstanding_;
      outstanding_ = 0;
      sent_.clear();
    }
  }
  std::vector<Clock::duration> latencies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_;
  }
  int stalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalled_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<int64_t, Clock::time_point> sent_;
  std::vector<Clock::duration> latencies_;
  int outstanding_ = 0;
  int stalled_ = 0;
};

// The first frame index after the warm-up.
int64_t warmUpFrames(const std::vector<cv::Mat>& frames) {
  return static_cast<int64_t>(frames.size()) * kWarmUpPlays;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, int feeds, Clock::duration elapsed,
            const std::vector<const Timing*>& timings) {
  std::vector<Clock::duration> all;
  int stalled = 0;
  for (const Timing* timing : timings) {
    const auto some = timing->latencies();
    all.insert(all.end(), some.begin(), some.end());
    stalled += timing->stalled();
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["fps_total"] = static_cast<double>(all.size()) / seconds;
  state.counters["fps_node"] = static_cast<double>(all.size()) / seconds / feeds;
  state.counters["stalled"] = stalled;
  if (all.empty()) {
    state.SkipWithError("no frame was reported");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["latency_ms_p50"] = ms(all[all.size() / 2]);
  state.counters["latency_ms_p99"] = ms(all[std::min(all.size() - 1, all.size() * 99 / 100)]);
}

// Runs `feed(node, index, frame)` for every node on a thread of its own,
// `plays` times over the clip; frame indexes grow over the plays from
// `firstIndex`.
template <typename Feed>
Clock::duration play(int feeds, const std::vector<cv::Mat>& frames,
                     const std::vector<Timing*>& timings, Feed feed, int plays,
                     int64_t firstIndex) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int n = 0; n < feeds; ++n) {
    threads.emplace_back([&, n] {
      int64_t index = firstIndex;
      for (int p = 0; p < plays; ++p) {
        for (const cv::Mat& frame : frames) {
          timings[static_cast<std::size_t>(n)]->waitForRoom();
          timings[static_cast<std::size_t>(n)]->sent(index);
          feed(n, index++, frame);
        }
      }
      timings[static_cast<std::size_t>(n)]->drain();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return Clock::now() - start;
}

// --- The node -------------------------------------------------------------------------

std::string nodeId(int n) { return "vw" + std::to_string(n); }
std::string framesType(int n) { return "cam" + std::to_string(n) + ".source"; }
std::string trackingType(int n) { return nodeId(n) + ".tracking"; }

// Every node's settings as the pipeline compiler leaves them: the kind's
// default document, the node's id and gates, and the relation of its input
// to its camera's frames.
Context pipelineOf(int nodes) {
  const std::string defaults =
      face_engine_workspace::modulesSettings() + "/VideoworkerCallbacksHandler.json";
  std::ifstream in(defaults);
  const Context kind = vud::data::JSONSerializer::deserialize(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  Context global;
  Context& pipelines = global["system"]["pipelines"];
  pipelines = Context({});
  for (int n = 0; n < nodes; ++n) {
    Context entry = kind;
    entry["id"] = nodeId(n);
    entry["internal_name"] = "VideoworkerCallbacksHandler";
    Context gates({});
    gates.push_back(Context{{"kind", "in"},
                            {"id", nodeId(n) + ".frames"},
                            {"internal_link", "camera_frame_update_event"}});
    gates.push_back(
        Context{{"kind", "out"}, {"id", trackingType(n)}, {"internal_link", "raw_tracking_out"}});
    gates.push_back(
        Context{{"kind", "out"}, {"id", nodeId(n) + ".lost"}, {"internal_link", "raw_lost_out"}});
    entry["gates"] = std::move(gates);
    pipelines.push_back(std::move(entry));
    global["system"]["relations"][nodeId(n) + ".frames"] = Context({Context(framesType(n))});
  }
  global["static_configuration"]["platform"]["VUD_method_version"]["last_template_version"] =
      "template9v300";
  return global;
}

// Notes the arrival of each node's raw tracking tasks.
class TrackingTimer : public QueueWorkerBase {
 public:
  TrackingTimer(std::weak_ptr<Queue> queue, std::vector<Timing*> timings)
      : QueueWorkerBase(std::move(queue), "TrackingTimer"), timings_(std::move(timings)) {
    for (std::size_t n = 0; n < timings_.size(); ++n) {
      byType_[trackingType(static_cast<int>(n))] = timings_[n];
      types_.add(trackingType(static_cast<int>(n)));
    }
  }
  void start() override {}
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return types_;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  std::atomic<int> received{0};

 private:
  void take(const Queue::Task& task) {
    ++received;
    const auto found = byType_.find(task.type);
    if (found == byType_.end()) return;
    found->second->reported(
        static_cast<int64_t>(task.at("camera_frame_data").at("frame_index").get<uint64_t>()));
  }
  std::vector<Timing*> timings_;
  std::map<std::string, Timing*> byType_;
  Queue::Task::__TaskTypeCollection types_;
};

Queue::Task cameraFrame(const cv::Mat& picture, int n, int64_t index) {
  ColorProvider::CameraData camera;
  camera.setImage(picture);
  camera.frame_index = index;
  camera.crop_rect = cv::Rect(0, 0, picture.cols, picture.rows);
  Queue::Task task;
  task.type = framesType(n);
  task["stream_uuid"] = "cam" + std::to_string(n);
  Context& frameData = task["camera_frame_data"];
  frameData["camera_data"] = camera;
  frameData["timestamp_millisec"] = static_cast<uint64_t>(100 * (index + 1));
  frameData["crop_rect"] = cv::Rect_<int>(camera.crop_rect);
  frameData["frame_index"] = static_cast<uint64_t>(index);
  return task;
}

void BM_Node(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  Workspace& ws = workspace();
  const std::vector<cv::Mat>& frames = clipFrames(ws.folder);
  auto logger = std::make_shared<Logger>((ws.folder / "log_params.json").string(),
                                         (ws.folder / "log").string());
  auto paths = std::make_shared<ConfigurationPath>((ws.folder / "ws").string());
  paths->setPaths();
  auto queue = std::make_shared<Queue>(logger, 1);
  queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, pipelineOf(nodes)));
  addRuzodeServiceHandler(queue, logger, paths, ws.engineLibrary());
  std::vector<Timing> timing(static_cast<std::size_t>(nodes));
  std::vector<Timing*> timings;
  for (Timing& t : timing) timings.push_back(&t);
  auto timer = std::make_shared<TrackingTimer>(queue, timings);
  queue->addWorker(timer);
  std::vector<std::shared_ptr<VideoworkerCallbacksHandler>> handlers;
  for (int n = 0; n < nodes; ++n) {
    handlers.push_back(
        std::make_shared<VideoworkerCallbacksHandler>(queue, logger, paths, nodeId(n)));
    queue->addWorker(handlers.back());
  }
  // Grey frames until every node reports: its worker is built.
  const cv::Mat grey(480, 640, CV_8UC3, cv::Scalar::all(128));
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int n = 0; n < nodes; ++n) {
    TrackingTimer* probe = timer.get();
    const int before = probe->received.load();
    while (probe->received.load() == before && Clock::now() < deadline) {
      handlers[static_cast<std::size_t>(n)]->implementation().onCameraFrameUpdateEvent(
          cameraFrame(grey, n, -1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (Clock::now() >= deadline) {
    std::string errors;
    for (const auto& file : fs::recursive_directory_iterator(ws.folder / "log")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("[fatal]") != std::string::npos || line.find("[error]") != std::string::npos)
          errors += line + "\n";
    }
    std::fprintf(stderr, "%s", errors.c_str());
    state.SkipWithError("the nodes built no worker");
  } else {
    const auto feed = [&](int n, int64_t index, const cv::Mat& f) {
      handlers[static_cast<std::size_t>(n)]->implementation().onCameraFrameUpdateEvent(
          cameraFrame(f, n, index));
    };
    play(nodes, frames, timings, feed, kWarmUpPlays, 0);
    for (auto _ : state) {
      for (Timing& t : timing) t.reset();
      const auto elapsed = play(nodes, frames, timings, feed, kPlays, warmUpFrames(frames));
      report(state, nodes, elapsed, {timings.begin(), timings.end()});
    }
  }
  handlers.clear();
  queue->purgeQueueRuntime();
}
BENCHMARK(BM_Node)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Baseline: the client wrapper alone ------------------------------------------------

struct BareWorker {
  BareWorker(const deze::light_shared_ptr<deze::RorurudAreravo>& service, Timing* timing)
      : timing(timing) {
    deze::VideoWorker::Params params;
    params.video_worker_config = deze::Config(std::string(kWorkerConfig) + ".xml");
    params.streams_count = 1;
    params.processing_threads_count = 0;
    params.matching_threads_count = 0;
    params.age_gender_estimation_threads_count = 1;
    params.emotions_estimation_threads_count = 1;
    params.short_time_identification_enabled = false;
    worker = service->createVideoWorker(params);
    worker->addTrackingCallbackU(&BareWorker::tracked, this);
  }
  static void tracked(const deze::VideoWorker::TrackingCallbackData& data, void* user) {
    auto& self = *static_cast<BareWorker*>(user);
    int64_t index = -1;
    {
      std::lock_guard<std::mutex> lock(self.mutex);
      const auto found = self.indexOf.find(data.frame_id);
      if (found == self.indexOf.end()) return;
      index = found->second;
      self.indexOf.erase(found);
    }
    self.timing->reported(index);
  }
  void feed(int64_t index, const cv::Mat& frame) {
    const deze::RawImage image(frame.cols, frame.rows, deze::IRawImage::FORMAT_BGR, frame.data);
    std::lock_guard<std::mutex> lock(mutex);
    indexOf[worker->addVideoFrame(image, 0)] = index;
  }

  Timing* timing;
  std::mutex mutex;
  std::map<int64_t, int64_t> indexOf;
  deze::light_shared_ptr<deze::VideoWorker> worker;
};

void BM_BareWorker(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Workspace& ws = workspace();
  const std::vector<cv::Mat>& frames = clipFrames(ws.folder);
  // The model keys, as the recognition-service node loads them.
  vud::modules::model_keys::loadFile(ws.confDir + "keys.json");
  auto service = deze::RorurudAreravo::createService(ws.engineLibrary(), ws.confDir);
  std::vector<Timing> timing(static_cast<std::size_t>(workers));
  std::vector<Timing*> timings;
  for (Timing& t : timing) timings.push_back(&t);
  std::vector<std::unique_ptr<BareWorker>> bare;
  try {
    for (int n = 0; n < workers; ++n)
      bare.push_back(std::make_unique<BareWorker>(service, timings[static_cast<std::size_t>(n)]));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto feed = [&](int n, int64_t index, const cv::Mat& f) {
    bare[static_cast<std::size_t>(n)]->feed(index, f);
  };
  play(workers, frames, timings, feed, kWarmUpPlays, 0);
  for (auto _ : state) {
    for (Timing& t : timing) t.reset();
    const auto elapsed = play(workers, frames, timings, feed, kPlays, warmUpFrames(frames));
    report(state, workers, elapsed, {timings.begin(), timings.end()});
  }
}
BENCHMARK(BM_BareWorker)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace videoworker_node_bench

BENCHMARK_MAIN();
