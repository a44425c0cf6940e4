// The object process handler node (ObjectsProcessHandler): one tracking task
// with 1, 10 or 100 objects of the followed class, each in a region, published
// on a real queue, handled on the node's worker (the records updated, their
// region events inferred) until the node's process update reaches a
// subscriber; against the plain worker that stood in for the node in the
// agent's road tests (an inbox, its own thread, a record per track updated
// and its region events inferred the same way, then the same update), on the
// same queue. Both check after the loop that every task gave one update
// listing every object.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handlers/objects_process_handler.h"
#include "handlers/region_events.h"
#include "pipeline/module_registry.h"
#include "processes/events.h"
#include "processes/tracked_processes.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "settings_answerer.h"
#include "update_sink.h"
#include "vud/data/blob_data.h"

namespace objects_process_handler_bench {

using Context = vud::data::context::v2::Context;
namespace processes = vud::data::processes;
namespace events = vud::data::events;

using Sink = bench_support::UpdateSink;

// The stay record of object `i` in region "r<i>", from 0 to `end`.
Context stay(int i, uint64_t end) {
  Context record;
  record["process_uuid"] = "stay-" + std::to_string(i);
  record["begin"] = uint64_t{0};
  record["end"] = end;
  record["frame_interval"].push_back(uint64_t{0});
  record["frame_interval"].push_back(end / 40);
  record["finalised"] = false;
  record["object"]["id"] = "r" + std::to_string(i);
  record["object"]["name"] = "region " + std::to_string(i);
  record["object"]["polygon"] =
      std::vector<cv::Point_<float>>{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  return record;
}

// Tracking tasks of a 1080p stream with `count` bodies, one per track.
class Frames {
 public:
  explicit Frames(int count) : picture(1080, 1920, CV_8UC3, cv::Scalar(40, 80, 120)) {
    for (int i = 0; i < count; ++i) {
      Context object{{"id", int64_t{i}}, {"class", std::string("body")}, {"confidence", 0.9}};
      object["__cv_bbox"] = cv::Rect_<int>(10 + (i % 16) * 110, 100 + (i / 16) * 60, 100, 200);
      objects.push_back(std::move(object));
    }
    if (count == 0) objects.reserve(0);
  }

  // The next frame: 40 ms after the last one, every object still in its
  // region.
  Queue::Task next(const std::string& type) {
    timestamp += 40;
    Queue::Task task;
    task["timestamp_millisec"] = timestamp;
    task["stream_uuid"] = std::string("cam1");
    task["stream_name"] = std::string("Cam 1");
    task["camera_frame_data"]["frame_index"] = timestamp / 40;
    task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 1920, 1080);
    task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
    Context list = objects;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Context& presence = list[static_cast<long>(i)]["presence"];
      presence.push_back(stay(static_cast<int>(i), timestamp));
    }
    task["objects"] = std::move(list);
    task.type = type;
    return task;
  }

 private:
  cv::Mat picture;
  Context objects;
  uint64_t timestamp = 1000;
};

// --- Through the node --------------------------------------------------------------------

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context nodeSettings() {
  Context entry{{"id", "objects"},
                {"internal_name", "ObjectsProcessHandler"},
                {"stream_uuid", "cam1"},
                {"class_name", "body"}};
  Context gates;
  gates.push_back(gate("in", "objects.tracks", "objects_tracking"));
  gates.push_back(gate("out", "objects.update", "process_update"));
  gates.push_back(gate("out", "objects.events", "event_post"));
  entry["gates"] = std::move(gates);
  Context global;
  global["system"]["pipelines"].push_back(std::move(entry));
  global["system"]["relations"]["objects.tracks"].push_back(Context("src.tracks"));
  return global;
}

void BM_TrackingTaskThroughObjectsHandler(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ModuleRegistry::getInstance().registerClassicModule<ObjectsProcessHandler>("");
  auto queue = std::make_shared<Queue>(nullptr, 1);
  queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, nodeSettings()));
  auto sink = std::make_shared<Sink>(queue, "objects.update");
  queue->addWorker(sink);
  std::shared_ptr<Logger> noLogger;
  std::shared_ptr<ConfigurationPath> noPaths;
  auto handler = std::make_shared<ObjectsProcessHandler>(queue, noLogger, noPaths, "objects");
  queue->addWorker(handler);
  sink->waitFor(1);  // the start-up settings
  Frames frames(count);
  // Through the inbox once: the link's subscription is then in place.
  handler->pushTask(frames.next("src.tracks"));
  sink->waitFor(2);

  std::int64_t expected = 2;
  for (auto _ : state) {
    queue->addTask(frames.next("src.tracks"), Queue::DispatchModes::SYNCHRONOUS);
    sink->waitFor(++expected);
  }
  if (sink->count() != expected) state.SkipWithError("an update too many");
  if (sink->listed() != static_cast<std::size_t>(count)) state.SkipWithError("objects missing");
  state.SetItemsProcessed(state.iterations() * count);
  handler.reset();
  queue->purgeQueueRuntime();
}
BENCHMARK(BM_TrackingTaskThroughObjectsHandler)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// --- The retired worker's loop -----------------------------------------------------------

// An inbox, its thread, and per task: each object's record made or updated
// under its lock and its region events inferred, then the update of all
// records. No settings, gates or links.
class RetiredWorker : public QueueWorkerBase {
 public:
  explicit RetiredWorker(std::weak_ptr<Queue> queue)
      : QueueWorkerBase(queue, "RetiredWorker"),
        accepted{"plain.tracks"},
        inbox(nullptr),
        queue(queue) {
    owner.streamUuid = "cam1";
  }
  ~RetiredWorker() override {
    running.store(false);
    inbox.setDisabledState();
    if (thread.joinable()) thread.join();
  }
  void start() override {
    running.store(true);
    thread = std::thread([this] {
      while (running.load()) {
        Queue::Task task = inbox.getTask();
        if (!running.load()) break;
        std::shared_ptr<Queue> q = queue.lock();
        if (q) onTracks(task, q);
      }
    });
  }
  void pushTask(const Queue::Task& task) override { inbox.pushNewTask(task); }
  void pushTask(Queue::Task&& task) override { inbox.pushNewTask(std::move(task)); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task& task) override { return inbox.getFilterResult(task); }

 private:
  void onTracks(Queue::Task& task, std::shared_ptr<Queue>& q) {
    const Context& objects = task.at("objects");
    const uint64_t timestamp = task.at("timestamp_millisec").get<uint64_t>();
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const Context& object = objects[static_cast<long>(i)];
      const int64_t track = object.at("id").get_as<int64_t>();
      std::shared_ptr<processes::ObjectProcess>& process = records[track];
      if (!process) {
        process = std::make_shared<processes::ObjectProcess>(
            counter, timestamp, task.at("stream_uuid").get<std::string>(),
            task.at("stream_name").get<std::string>(), object.at("class").get<std::string>());
        process->contextualizeSettings = settings;
      }
      processes::DataAdapter adapter;
      adapter.objectIndex = static_cast<int64_t>(i);
      auto lock = process->getLocker();
      process->update(task, adapter);
      auto found = process_handlers::inferRegionEvents(process, owner, task, timestamp);
      benchmark::DoNotOptimize(found.data());
    }
    Context list;
    list.reserve(records.size());
    for (const auto& entry : records)
      list.push_back(std::shared_ptr<processes::ProcessBase>(entry.second));
    Queue::Task update;
    update["processes"] = std::move(list);
    update["stream_uuid"] = std::string("cam1");
    update.type = "plain.update";
    q->addTask(std::move(update), Queue::DispatchModes::SYNCHRONOUS);
  }

  Queue::Task::__TaskTypeCollection accepted;
  QueueModuleTaskManager inbox;
  std::weak_ptr<Queue> queue;
  std::atomic<bool> running{false};
  std::thread thread;
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<events::details::UniversalContextualizeSettings> settings =
      std::make_shared<events::details::UniversalContextualizeSettings>();
  process_handlers::RegionEventOwner owner;
  std::map<int64_t, std::shared_ptr<processes::ObjectProcess>> records;
};

void BM_TrackingTaskThroughRetiredWorker(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto sink = std::make_shared<Sink>(queue, "plain.update");
  queue->addWorker(sink);
  auto worker = std::make_shared<RetiredWorker>(queue);
  queue->addWorker(worker);
  Frames frames(count);
  worker->pushTask(frames.next("plain.tracks"));
  sink->waitFor(1);

  std::int64_t expected = 1;
  for (auto _ : state) {
    queue->addTask(frames.next("plain.tracks"), Queue::DispatchModes::SYNCHRONOUS);
    sink->waitFor(++expected);
  }
  if (sink->count() != expected) state.SkipWithError("an update too many");
  if (sink->listed() != static_cast<std::size_t>(count)) state.SkipWithError("objects missing");
  state.SetItemsProcessed(state.iterations() * count);
  worker.reset();
  queue->purgeQueueRuntime();
}
BENCHMARK(BM_TrackingTaskThroughRetiredWorker)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace objects_process_handler_bench

BENCHMARK_MAIN();
