// The camera node (CameraHandler) on a real queue, reading 1080p H.264 clips
// made by ffmpeg at start-up; a small worker answers its settings request in
// place of the settings store.
// - Resident memory per camera: N nodes against N bare cameras, both reading
//   directly at the clip's rate (as a live camera delivers), each set
//   measured in a child process of its own (first, while the program's heap
//   is still fresh).
// - Frames per second through the node: a benchmark camera reads the clip
//   as fast as it decodes and ends with SIGINT at the clip's end; against the
//   camera's own get loop on the same clip, each after one untimed clip.
//   Both count the frame-sized pixel
//   buffers OpenCV allocates per frame (a counting cv::MatAllocator): the
//   node publishes the decoded pixels themselves, so both allocate only when
//   every buffer of the camera's pool is still held.
// - Frame-to-subscriber latency: from the frame's capture time stamp to its
//   arrival in each subscriber's inbox, the clip played at its own rate
//   (25 fps), with 1 and 4 subscribers.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Camera/opencv_camera.h"
#include "nodes/camera_handler.h"
#include "pipeline/module_registry.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "queue/settings_data.h"
#include "settings_answerer.h"

namespace camera_handler_bench {

using Context = vud::data::context::v2::Context;
namespace types = QueueBaseTypes::SystemTypes;

constexpr int kClipFrames = 100;
constexpr std::size_t kFrameBytes = 1920 * 1080 * 3;

// --- Media ---------------------------------------------------------------------------

struct Media {
  std::string dir;
  std::string clip;  // 1080p H.264, kClipFrames frames at 25 fps

  Media() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/camera-handler-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    clip = dir + "/clip1080.mp4";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
        "-frames:v " +
        std::to_string(kClipFrames) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + clip;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  ~Media() { std::system(("rm -rf " + dir).c_str()); }
};

const Media& media() {
  static const Media instance;
  return instance;
}

// --- Pixel buffers -------------------------------------------------------------------

// OpenCV's standard allocator, counting the buffers of at least one frame.
class CountingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* made = plain->allocate(dims, sizes, type, data, step, flags, usage);
    if (made != nullptr && data == nullptr && made->size >= kFrameBytes) frames.fetch_add(1);
    return made;
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return plain->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { plain->deallocate(data); }

  std::int64_t frameBuffers() const { return frames.load(); }

 private:
  cv::MatAllocator* plain = cv::Mat::getStdAllocator();
  mutable std::atomic<std::int64_t> frames{0};
};

CountingAllocator& counting() {
  static CountingAllocator* allocator = [] {
    auto* made = new CountingAllocator;
    cv::Mat::setDefaultAllocator(made);
    return made;
  }();
  return *allocator;
}

// --- The node's surroundings ---------------------------------------------------------

// A subscriber as the agent's handlers are built: an inbox and a thread
// that empties it. A frame's latency is taken when it enters the inbox.
class Subscriber : public QueueWorkerBase {
 public:
  Subscriber(std::weak_ptr<Queue> queue, const std::string& frameType)
      : QueueWorkerBase(std::move(queue), "Subscriber"),
        accepted{frameType, types::CAMERA_DROP_EVENT},
        inbox(nullptr) {}
  ~Subscriber() override {
    running.store(false);
    inbox.setDisabledState();
    if (thread.joinable()) thread.join();
  }

  void start() override {
    running.store(true);
    thread = std::thread([this] { drain(); });
  }
  void pushTask(const Queue::Task& task) override { pushTask(Queue::Task(task)); }
  void pushTask(Queue::Task&& task) override {
    if (task.type != types::CAMERA_DROP_EVENT) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const auto captured =
          task.at("camera_frame_data").at("timestamp_microsec").as<std::uint64_t>();
      std::lock_guard<std::mutex> lock(mutex);
      latencies.push_back(static_cast<double>(now - static_cast<std::int64_t>(captured)));
    }
    inbox.pushNewTask(std::move(task));
  }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task& task) override { return inbox.getFilterResult(task); }

  // Waits until the camera's stream has ended (its drop task taken).
  bool waitForDrop(std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [this] { return dropped; });
  }
  // Waits until `count` frames were taken.
  bool waitForFrames(std::int64_t count, std::chrono::seconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return frames >= count; });
  }
  std::int64_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  std::vector<double> latencyMicros() {
    std::lock_guard<std::mutex> lock(mutex);
    return latencies;
  }

 private:
  void drain() {
    while (running.load()) {
      Queue::Task task = inbox.getTask();
      if (!running.load()) break;
      std::lock_guard<std::mutex> lock(mutex);
      if (task.type == types::CAMERA_DROP_EVENT) {
        dropped = true;
      } else {
        ++frames;
      }
      changed.notify_all();
    }
  }

  Queue::Task::__TaskTypeCollection accepted;
  QueueModuleTaskManager inbox;
  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> latencies;
  std::int64_t frames = 0;
  bool dropped = false;
};

// One camera node entry over the clip; "is_nonlocking_camera" picks direct
// reading paced at the clip's rate, otherwise the detached grabbing thread
// reads as fast as it decodes.
Context cameraEntry(const std::string& id, bool paced, bool benchmarkCamera) {
  Context camera{{"provider", "native"},
                 {"stream", media().clip},
                 {"id", id},
                 {"is_nonlocking_camera", paced},
                 {"is_benchmark_camera", benchmarkCamera}};
  Context gate{{"internal_link", "frame_update"}, {"id", id + ".out"}, {"kind", "out"}};
  Context gates;
  gates.push_back(std::move(gate));
  return Context{{"id", id},
                 {"internal_name", "CameraHandler"},
                 {"color_camera", std::move(camera)},
                 {"gates", std::move(gates)}};
}

// A queue with the settings answerer, `subscribers` subscribers of every
// node's frames and one node per id, started in that order.
struct Pipeline {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(nullptr, 1);
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::vector<std::shared_ptr<CameraHandler>> nodes;

  Pipeline(const std::vector<std::string>& ids, int subscriberCount, bool paced,
           bool benchmarkCamera) {
    ModuleRegistry::getInstance().registerClassicModule<CameraHandler>("");
    Context settings;
    Context entries;
    for (const std::string& id : ids) entries.push_back(cameraEntry(id, paced, benchmarkCamera));
    settings["system"]["pipelines"] = std::move(entries);
    settings["system"]["relations"] = Context();
    queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, settings));
    for (int i = 0; i < subscriberCount; ++i) {
      for (const std::string& id : ids) {
        subscribers.push_back(std::make_shared<Subscriber>(queue, id + ".out"));
        queue->addWorker(subscribers.back());
      }
    }
    std::shared_ptr<Logger> logger;
    std::shared_ptr<ConfigurationPath> paths;
    for (const std::string& id : ids) {
      nodes.push_back(std::make_shared<CameraHandler>(queue, logger, paths, id));
      queue->addWorker(nodes.back());
    }
  }
  ~Pipeline() {
    queue->purgeQueueRuntime();
    nodes.clear();
    subscribers.clear();
  }
};

// --- Resident memory -----------------------------------------------------------------

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Runs `measure` in a child process and returns what it wrote; -1 when the
// child failed.
std::int64_t inChild(const std::function<std::int64_t()>& measure) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::int64_t value = -1;
    try {
      value = measure();
    } catch (...) {
    }
    const ssize_t written = write(fds[1], &value, sizeof value);
    _exit(written == sizeof value ? 0 : 1);
  }
  close(fds[1]);
  std::int64_t value = -1;
  if (child < 0 || read(fds[0], &value, sizeof value) != sizeof value) value = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return value;
}

// Arg: the number of cameras. Resident bytes once every camera has
// delivered 10 frames.
void BM_ResidentPerCameraNode(benchmark::State& state) {
  media();
  const auto cameras = static_cast<int>(state.range(0));
  std::int64_t perCamera = -1;
  for (auto _ : state) {
    perCamera = inChild([cameras] {
      const std::int64_t before = residentBytes();
      std::vector<std::string> ids;
      for (int i = 0; i < cameras; ++i) ids.push_back("cam" + std::to_string(i));
      Pipeline pipeline(ids, 1, true, false);
      for (const auto& subscriber : pipeline.subscribers) {
        if (!subscriber->waitForFrames(10, std::chrono::seconds(60))) return std::int64_t{-1};
      }
      return (residentBytes() - before) / cameras;
    });
  }
  if (perCamera < 0) state.SkipWithError("a node delivered no frames");
  state.counters["MiB_per_camera"] = static_cast<double>(perCamera) / (1 << 20);
}
BENCHMARK(BM_ResidentPerCameraNode)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResidentPerBareCamera(benchmark::State& state) {
  media();
  const auto count = static_cast<int>(state.range(0));
  std::int64_t perCamera = -1;
  for (auto _ : state) {
    perCamera = inChild([count] {
      const std::int64_t before = residentBytes();
      std::vector<std::unique_ptr<OpenCVCamera>> cameras;
      std::vector<ColorProvider::CameraData> last(count);
      for (int i = 0; i < count; ++i) {
        cameras.push_back(std::make_unique<OpenCVCamera>(
            -1, -1, -1, true, media().clip, "bench", "cam" + std::to_string(i), "ffmpeg", nullptr));
        cameras.back()->open();
      }
      // One reading thread per camera, as each node has.
      std::vector<std::thread> readers;
      for (int i = 0; i < count; ++i) {
        readers.emplace_back([&, i] {
          for (int frame = 0; frame < 10; ++frame) last[i] = cameras[i]->get();
        });
      }
      for (std::thread& reader : readers) reader.join();
      for (const auto& frame : last) {
        if (frame.image.frame.empty()) return std::int64_t{-1};
      }
      return (residentBytes() - before) / count;
    });
  }
  if (perCamera < 0) state.SkipWithError("a camera delivered no frames");
  state.counters["MiB_per_camera"] = static_cast<double>(perCamera) / (1 << 20);
}
BENCHMARK(BM_ResidentPerBareCamera)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Frames per second and pixel buffers ----------------------------------------------

std::atomic<int> interrupts{0};

// Frames per second, frames per clip and frame-sized buffers per frame.
void setFrameCounters(benchmark::State& state, std::int64_t delivered, std::int64_t buffers) {
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_per_clip"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
  state.counters["frame_buffers_per_frame"] =
      static_cast<double>(buffers) / static_cast<double>(std::max<std::int64_t>(delivered, 1));
}

void BM_NodeFramesPerSecond(benchmark::State& state) {
  media();
  counting();
  struct sigaction action {};
  action.sa_handler = [](int) { interrupts.fetch_add(1); };
  sigaction(SIGINT, &action, nullptr);
  std::int64_t delivered = 0;
  std::int64_t buffers = 0;
  // One clip untimed, as the get loop has: the first camera of the program
  // pays its one-time start (codec tables, the heap's first pages), about
  // a clip's time, which would otherwise count against whichever runs first.
  {
    Pipeline warmUp({"cam1"}, 1, false, true);
    if (!warmUp.subscribers.front()->waitForDrop(std::chrono::seconds(60))) {
      state.SkipWithError("the clip did not end");
      return;
    }
  }
  const int interruptsBefore = interrupts.load();
  for (auto _ : state) {
    Pipeline pipeline({"cam1"}, 1, false, true);
    const std::int64_t buffersBefore = counting().frameBuffers();
    if (!pipeline.subscribers.front()->waitForDrop(std::chrono::seconds(60))) {
      state.SkipWithError("the clip did not end");
      break;
    }
    buffers += counting().frameBuffers() - buffersBefore;
    delivered += pipeline.subscribers.front()->frameCount();
  }
  signal(SIGINT, SIG_DFL);
  if (delivered == 0) state.SkipWithError("no frame");
  if (interrupts.load() - interruptsBefore != static_cast<int>(state.iterations()))
    state.SkipWithError("not one SIGINT per clip");
  setFrameCounters(state, delivered, buffers);
}
BENCHMARK(BM_NodeFramesPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CameraGetLoop(benchmark::State& state) {
  media();
  counting();
  std::int64_t delivered = 0;
  std::int64_t buffers = 0;
  {
    OpenCVCamera warmUp(-1, -1, -1, false, media().clip, "bench", "cam1", "ffmpeg", nullptr);
    warmUp.open();
    while (!warmUp.get().image.frame.empty()) {
    }
  }
  for (auto _ : state) {
    const std::int64_t buffersBefore = counting().frameBuffers();
    OpenCVCamera camera(-1, -1, -1, false, media().clip, "bench", "cam1", "ffmpeg", nullptr);
    camera.open();
    while (!camera.get().image.frame.empty()) ++delivered;
    buffers += counting().frameBuffers() - buffersBefore;
  }
  if (delivered == 0) state.SkipWithError("no frame");
  setFrameCounters(state, delivered, buffers);
}
BENCHMARK(BM_CameraGetLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// --- Latency -------------------------------------------------------------------------

// Arg: the number of subscribers. The clip plays at its own rate; the
// latencies of every subscriber's every frame are pooled.
void BM_FrameToSubscriberLatency(benchmark::State& state) {
  media();
  std::vector<double> latencies;
  for (auto _ : state) {
    Pipeline pipeline({"cam1"}, static_cast<int>(state.range(0)), true, false);
    for (const auto& subscriber : pipeline.subscribers) {
      if (!subscriber->waitForFrames(kClipFrames - 1, std::chrono::seconds(60))) {
        state.SkipWithError("frames lost");
        return;
      }
    }
    // Only the clip's own frames: at its end the node sends the last frame
    // once more, with its old time stamp.
    for (const auto& subscriber : pipeline.subscribers) {
      const std::vector<double> own = subscriber->latencyMicros();
      latencies.insert(latencies.end(), own.begin(), own.begin() + (kClipFrames - 1));
    }
  }
  if (latencies.empty()) {
    state.SkipWithError("no frame");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double value : latencies) sum += value;
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["mean_us"] = sum / static_cast<double>(latencies.size());
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latencies.back();
}
BENCHMARK(BM_FrameToSubscriberLatency)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace camera_handler_bench

BENCHMARK_MAIN();
