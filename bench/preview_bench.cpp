// The preview handler on a real queue, one 1080p stream.
// - Drawn previews per second with a crop outline and "width" 960, frames
//   arriving at 100 a second, at drawing fps 5, 25 and 60: against the
//   configured rate, and against a bare loop of frame copy plus cv::resize
//   to 960 x 540 (what one drawing pass cannot do without).
// - Intake of one frame task on the handler's worker (stored under its time
//   stamp for the stream's drawing thread): against pushing the same task
//   into a bare inbox (QueueModuleTaskManager) and taking it out again.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Camera/camera_provider.h"
#include "preview/preview_handler.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "settings_answerer.h"

namespace preview_bench {

using Context = vud::data::context::v2::Context;
namespace types = QueueBaseTypes::SystemTypes;

constexpr const char* kFrames = "bench_frames";
const cv::Rect kCut(192, 108, 1536, 864);

Context settings(double fps) {
  Context preview{{"draw_flag", "opencv"}, {"draw_fps", fps}, {"draw_delay", 0}, {"width", 960}};
  Context gate{{"kind", "in"}, {"id", "preview_frames"},
               {"internal_link", "camera_frame_update_event"}};
  preview["gates"] = Context({});
  preview["gates"].push_back(gate);
  Context global;
  global["static_configuration"]["preview"] = preview;
  global["system"]["pipelines"] = Context({});
  global["system"]["relations"]["preview_frames"] = Context({});
  global["system"]["relations"]["preview_frames"].push_back(Context(kFrames));
  return global;
}

const cv::Mat& frame1080() {
  static const cv::Mat frame = [] {
    cv::Mat made(1080, 1920, CV_8UC3);
    cv::randu(made, cv::Scalar::all(0), cv::Scalar::all(255));
    return made;
  }();
  return frame;
}

Queue::Task frameTask(std::uint64_t timestamp) {
  Queue::Task task;
  task.type = kFrames;
  task["stream_uuid"] = std::string("cam1");
  ColorProvider::CameraData camera;
  camera.setImage(frame1080());
  Context frameData;
  frameData["timestamp_millisec"] = timestamp;
  frameData["frame_index"] = timestamp;
  frameData["crop_rect"] = cv::Rect(0, 0, 1920, 1080);
  frameData["camera_data"] = std::move(camera);
  task["camera_frame_data"] = std::move(frameData);
  return task;
}

Queue::Task cropTask(std::uint64_t timestamp) {
  Queue::Task task;
  task.type = types::PREVIEW_DRAW_CROP;
  task["stream_uuid"] = std::string("cam1");
  task["id"] = std::string("cropper");
  task["module_cropped_rect"] = kCut;
  task["camera_frame_data"] = Context{{"timestamp_millisec", timestamp}};
  return task;
}

// Counts the previews published.
class PreviewCounter : public QueueWorkerBase {
 public:
  explicit PreviewCounter(std::weak_ptr<Queue> queue)
      : QueueWorkerBase(std::move(queue), "PreviewCounter"), accepted{types::PREVIEW_UPDATE_EVENT} {}
  void start() override {}
  void pushTask(const Queue::Task& task) override { count(task); }
  void pushTask(Queue::Task&& task) override { count(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  std::atomic<std::int64_t> previews{0};
  std::atomic<int> lastWidth{0};

 private:
  void count(const Queue::Task& task) {
    lastWidth.store(task.at("preview").as<cv::Mat>().cols);
    previews.fetch_add(1);
  }
  Queue::Task::__TaskTypeCollection accepted;
};

void BM_DrawnPreviewsPerSecond(benchmark::State& state) {
  const double fps = static_cast<double>(state.range(0));
  auto queue = std::make_shared<Queue>(nullptr, 1);
  queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, settings(fps)));
  auto counter = std::make_shared<PreviewCounter>(queue);
  queue->addWorker(counter);
  std::shared_ptr<Logger> noLog;
  std::shared_ptr<ConfigurationPath> noPaths;
  auto handler =
      std::make_shared<PreviewHandler>(queue, noLog, noPaths, std::make_shared<PreviewData>());
  queue->addWorker(handler);

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (std::uint64_t t = 1000; feeding.load(); t += 10) {
      queue->addTask(cropTask(t), Queue::SYNCHRONOUS);
      queue->addTask(frameTask(t), Queue::SYNCHRONOUS);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Until the subscriptions are in place and drawing has begun.
  while (counter->previews.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::int64_t drawn = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::int64_t before = counter->previews.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drawn += counter->previews.load() - before;
  }
  feeding.store(false);
  feeder.join();
  if (counter->lastWidth.load() != 960) state.SkipWithError("previews are not 960 wide");
  state.counters["configured_fps"] = fps;
  state.counters["drawn_fps"] = static_cast<double>(drawn) / seconds;
  state.counters["of_configured"] = static_cast<double>(drawn) / seconds / fps;
  handler.reset();
  counter.reset();
  queue->purgeQueueRuntime();
}
BENCHMARK(BM_DrawnPreviewsPerSecond)->Arg(5)->Arg(25)->Arg(60)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The least a drawing pass does: a copy of the frame and its scaling.
void BM_BareCopyAndResize(benchmark::State& state) {
  cv::Mat copy;
  cv::Mat scaled;
  for (auto _ : state) {
    frame1080().copyTo(copy);
    cv::resize(copy, scaled, cv::Size(960, 540), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(scaled.data);
  }
  if (scaled.cols != 960) state.SkipWithError("not scaled");
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCopyAndResize)->UseRealTime()->Unit(benchmark::kMillisecond);

// The handler's intake of one frame task, on the calling thread as its
// worker (the handler is not started; its settings are applied directly).
void BM_FrameIntake(benchmark::State& state) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  std::shared_ptr<Logger> noLog;
  std::shared_ptr<ConfigurationPath> noPaths;
  PreviewHandler handler(queue, noLog, noPaths, std::make_shared<PreviewData>());
  PreviewHandlerImpl& impl = handler.implementation();
  // Drawing at 5 a second: the drawing thread takes the stored frames away.
  Queue::Task settingsTask;
  {
    Queue::SettingsData data;
    data.rendered = std::make_shared<const Context>(settings(5));
    data.linked = vud::data::LinkedContextWrapper(std::make_shared<Context>(settings(5)));
    settingsTask["last_update"] = std::chrono::steady_clock::now();
    settingsTask["settings"] = std::move(data);
  }
  impl.onSettingsFetchEvent(queue, settingsTask);
  const Queue::Task task = frameTask(1000);
  std::uint64_t t = 1000;
  for (auto _ : state) {
    Queue::Task copy = task;
    copy.at("camera_frame_data")["timestamp_millisec"] = ++t;
    impl.onCameraFrameUpdateEvent(copy, queue);
  }
  if (impl.streamCount() != 1) state.SkipWithError("no stream state");
}
BENCHMARK(BM_FrameIntake);

void BM_BareInboxPush(benchmark::State& state) {
  QueueModuleTaskManager inbox(nullptr);
  const Queue::Task task = frameTask(1000);
  std::uint64_t t = 1000;
  for (auto _ : state) {
    Queue::Task copy = task;
    copy.at("camera_frame_data")["timestamp_millisec"] = ++t;
    inbox.pushNewTask(std::move(copy));
    Queue::Task taken = inbox.getTask();
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_BareInboxPush);

}  // namespace preview_bench

BENCHMARK_MAIN();
