// The frame road cropper -> body detector -> tracker on the real queue: per
// frame latency (median and 99th percentile, publication to "tracks_out")
// and sustained frames per second for 1, 4 and 8 streams of synthetic 1080p
// frames published at 25 fps each, each stream with a chain of its own (as
// the presets per camera make them), the frames the newest-per-stream
// inboxes replaced and the process's CPU time per frame. The detector runs
// a constant-output model on the accelerator stand-in, so inference costs
// next to nothing. Baseline: the same cut, detection and tracking one
// after another on one thread, without nodes or queue. Also the cropper's
// cut of a 1080p frame against a plain OpenCV region copy.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "Camera/camera_provider.h"
#include "configuration_path.h"
#include "nodes/detection_nodes.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "queue/settings_data.h"
#include "settings_answerer.h"
#include "vud/data/linked_context_wrapper.h"
#include "vud/data/blob_data.h"
#include "vud/modules/detection/detection_modules.h"

namespace detection_nodes_bench {

using vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;
constexpr auto kRun = std::chrono::seconds(4);

const cv::Mat& picture() {
  static const cv::Mat image = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    return m;
  }();
  return image;
}

// A camera frame task over the shared picture (no pixel copy), stamped
// with its publication time.
Context frameTask(const std::string& stream, uint64_t index) {
  ColorProvider::CameraData camera;
  camera.setImage(picture());
  camera.crop_rect = cv::Rect(0, 0, 1920, 1080);
  Context frameData;
  frameData["frame_index"] = index;
  frameData["crop_rect"] = cv::Rect_<int>(camera.crop_rect);
  frameData["camera_data"] = std::move(camera);
  Context task;
  task["camera_frame_data"] = std::move(frameData);
  task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture(), false), "BGR");
  task["stream_uuid"] = stream;
  task["bench_sent_ns"] = static_cast<int64_t>(Clock::now().time_since_epoch().count());
  return task;
}

Context detectorSettings() {
  Context settings;
  settings["modelzoo_path"] = std::string(VUD_BENCH_MODELS) + "/";
  settings["model_file_name"] = "det_worked.accmodel";
  return settings;
}

Context trackerSettings() {
  Context settings;
  Context classes({});
  classes.push_back(Context(std::string("body")));
  settings["objects_class_name"] = std::move(classes);
  settings["detector_confidence"] = 0.5;
  settings["detector_start_tracking_confidence"] = 0.5;
  return settings;
}

Context cropSettings() {
  Context settings;
  settings["crop_config"]["x"] = 0.25;
  settings["crop_config"]["width"] = 0.5;
  return settings;
}

Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  Context g;
  g["kind"] = kind;
  g["id"] = id;
  g["internal_link"] = link;
  return g;
}

Context entry(const std::string& id, const std::string& kind, Context settings,
              std::vector<Context> gates) {
  settings["id"] = id;
  settings["internal_name"] = kind;
  Context list({});
  for (Context& g : gates) list.push_back(std::move(g));
  settings["gates"] = std::move(list);
  return settings;
}

Context one(const std::string& type) {
  Context list({});
  list.push_back(Context(type));
  return list;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// A queue whose nodes take `global` as their settings, in a workspace of
// its own.
struct BenchRig {
  explicit BenchRig(const Context& global)
      : directory(std::filesystem::temp_directory_path() /
                  ("detection-nodes-bench-" + std::to_string(::getpid()))),
        queue(std::make_shared<Queue>(nullptr, 1)) {
    std::filesystem::create_directories(directory);
    paths = std::make_shared<ConfigurationPath>(directory.string());
    queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, global));
  }
  ~BenchRig() {
    queue->purgeQueueRuntime();
    std::filesystem::remove_all(directory);
  }
  std::filesystem::path directory;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
};

// Keeps the latency of every task it takes, and nothing of the task.
class LatencySink : public QueueWorkerBase {
 public:
  LatencySink(std::weak_ptr<Queue> queue, const std::vector<std::string>& types)
      : QueueWorkerBase(std::move(queue), "LatencySink") {
    for (const std::string& type : types) accepted.add(type);
  }
  void start() override {}
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> withObjects{0};

 private:
  void take(const Queue::Task& task) {
    const auto now = Clock::now().time_since_epoch().count();
    const double ms = static_cast<double>(now - task.at("bench_sent_ns").get<int64_t>()) / 1e6;
    if (!task.at("objects").empty()) ++withObjects;
    std::lock_guard<std::mutex> lock(mutex);
    latencies.push_back(ms);
  }

  Queue::Task::__TaskTypeCollection accepted;
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_RoadOnQueue(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(getFrameCropperConstructor(), "");
  registry.registerModule(getYoloV5BodyDetectorNodeConstructor(), "");
  registry.registerModule(getByteTrackerHandlerNodeConstructor(), "");
  std::vector<Context> entries;
  Context relations;
  std::vector<std::string> outputs;
  for (int s = 0; s < streams; ++s) {
    const std::string n = std::to_string(s);
    entries.push_back(entry("crop" + n, "FrameCropper", cropSettings(),
                            {gate("in", "crop.in" + n, "frame_in"),
                             gate("out", "crop.out" + n, "frame_out")}));
    entries.push_back(entry("det" + n, "YoloV5BodyDetectionProcessingBlock", detectorSettings(),
                            {gate("in", "det.in" + n, "detector_inout"),
                             gate("out", "det.out" + n, "detector_inout")}));
    entries.push_back(entry("track" + n, "ByteTrackerProcessingBlock", trackerSettings(),
                            {gate("in", "track.in" + n, "detections_in"),
                             gate("out", "tracks" + n, "tracks_out"),
                             gate("out", "lost" + n, "lost_out")}));
    relations["crop.in" + n] = one("frames" + n);
    relations["det.in" + n] = one("crop.out" + n);
    relations["track.in" + n] = one("det.out" + n);
    outputs.push_back("tracks" + n);
  }

  for (auto _ : state) {
    Context global;
    Context pipelines({});
    for (const Context& e : entries) pipelines.push_back(e);
    global["system"]["pipelines"] = std::move(pipelines);
    global["system"]["relations"] = relations;
    BenchRig rig(global);
    auto sink = std::make_shared<LatencySink>(rig.queue, outputs);
    rig.queue->addWorker(sink);
    std::mutex& mutex = sink->mutex;
    std::vector<double>& latencies = sink->latencies;
    std::atomic<int>& withObjects = sink->withObjects;
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);

    // Warm-up: every chain has its block once a frame comes out of it.
    for (int s = 0; s < streams; ++s) {
      const std::string n = std::to_string(s);
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      for (;;) {
        std::size_t before;
        {
          std::lock_guard<std::mutex> lock(mutex);
          before = latencies.size();
        }
        Queue::Task task(frameTask("s" + n, 0));
        task.type = "frames" + n;
        rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(mutex);
        if (latencies.size() > before && withObjects.load() > 0) break;
        if (Clock::now() > deadline) {
          state.SkipWithError("the chains did not start");
          return;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      latencies.clear();
    }

    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    uint64_t published = 0;
    for (uint64_t tick = 1;; ++tick) {
      const auto due = start + tick * std::chrono::microseconds(1000000 / kFps);
      if (due - start > kRun) break;
      std::this_thread::sleep_until(due);
      for (int s = 0; s < streams; ++s) {
        Queue::Task task(frameTask("s" + std::to_string(s), tick));
        task.type = "frames" + std::to_string(s);
        rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
        ++published;
      }
    }
    // Frames per second over the publishing time; the last ones may still
    // be on the road and are waited for.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = latencies;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.counters["p50_ms"] = percentile(seen, 0.5);
    state.counters["p99_ms"] = percentile(seen, 0.99);
    state.counters["fps"] = static_cast<double>(seen.size()) / seconds;
    // Less sensitive to a busy machine than the rates: the whole process's
    // CPU time (the publishing thread's share is small) per frame tracked.
    state.counters["cpu_ms_per_frame"] = seen.empty() ? 0 : cpu * 1000 / static_cast<double>(seen.size());
    state.counters["published"] = static_cast<double>(published);
    state.counters["replaced"] = static_cast<double>(published - seen.size());
  }
}
BENCHMARK(BM_RoadOnQueue)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same work per frame on one thread: cut (region copy and blob copy),
// detection, tracking; one stream's frames at 25 fps, as the road gets them
// (back to back, the detector's processing server answers far later).
void BM_SequentialBaseline(benchmark::State& state) {
  detection_nodes::YoloV5BodyDetectionProcessingBlock detector(detectorSettings());
  detection_nodes::ByteTrackerProcessingBlock tracker(trackerSettings());
  const cv::Rect cut = detection_nodes::computeCut({0.25F, 0.0F, 0.5F, 1.0F, 64}, 1920, 1080);
  std::vector<double> times;
  uint64_t index = 0;
  auto due = Clock::now();
  for (auto _ : state) {
    due += std::chrono::microseconds(1000000 / kFps);
    std::this_thread::sleep_until(due);
    const auto begin = Clock::now();
    Context frame;
    cv::Mat cutPixels = picture()(cut).clone();
    frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(cutPixels, true), "BGR");
    frame["camera_frame_data"]["frame_index"] = ++index;
    detector(frame);
    tracker(frame);
    const std::chrono::duration<double> spent = Clock::now() - begin;
    times.push_back(spent.count() * 1000);
    state.SetIterationTime(spent.count());
    benchmark::DoNotOptimize(frame);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
  // What one thread could sustain at the median cost.
  state.counters["capacity_fps"] = 1000.0 / percentile(times, 0.5);
}
BENCHMARK(BM_SequentialBaseline)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// The cropper's frame functor on a 1080p frame (cut to 960 x 1080): the
// region copy, the blob copy and the task keys.
void BM_CropperCut1080p(benchmark::State& state) {
  GenericHandlerConstructor description = getFrameCropperConstructor();
  Context& node = description.nodeDescription;
  auto settings = node.at("settings_fetch_functor").as<GenericHandlerConstructor::SettingsFetchFunctor>();
  auto input = node.at("input_handlers")[0].at("functor").as<GenericHandlerConstructor::InputFunctor>();
  Context data;
  std::size_t sent = 0;
  GenericHandlerConstructor::AccessHelper helper;
  helper.getNodeContext = [&]() -> Context& { return data; };
  helper.callOutputFunctor = [&](const std::string&, Context& task) {
    sent += task.at("module_cropped_rect").as<cv::Rect_<int>>().width > 0 ? 1 : 0;
  };
  helper.log = [](const std::string&, boost::log::trivial::severity_level) {};
  std::shared_ptr<Queue> queue;
  GenericHandlerConstructor::ProcessingBlockConstructor none;
  settings(cropSettings(), queue, helper, none);
  for (auto _ : state) {
    state.PauseTiming();
    Queue::Task task(frameTask("s", 1));
    state.ResumeTiming();
    input(task, helper);
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_CropperCut1080p)->Unit(benchmark::kMicrosecond);

void BM_OpenCvRegionCopy1080p(benchmark::State& state) {
  const cv::Rect cut(480, 0, 960, 1080);
  for (auto _ : state) {
    cv::Mat cutPixels = picture()(cut).clone();
    benchmark::DoNotOptimize(cutPixels.data);
  }
}
BENCHMARK(BM_OpenCvRegionCopy1080p)->Unit(benchmark::kMicrosecond);

}  // namespace detection_nodes_bench

int main(int argc, char** argv) {
  // The accelerator stand-in loads its runtime from the links folder.
  ::setenv("VUD_ACCEL_ONNXRUNTIME_DIR", VUD_BENCH_ORT_LINKS, 1);
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
