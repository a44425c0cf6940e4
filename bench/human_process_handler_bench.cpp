// The human process handler node (HumanProcessHandler) and its region events.
// - One task through the node: a body-tracking task published on a real
//   queue, dispatched to its gate (running marker, verbose switch), and the
//   process update (an empty person table) the node publishes after it,
//   until that update reaches a subscriber; against one hop through a
//   worker built as the agent's plain inbox workers are (inbox, own thread,
//   a handler per task type) that publishes the same update, on the same
//   queue.
// - inferRegionEvents for a body with 10 stays and 4 crossings due, against
//   making the same 14 event records directly from a picture, boxes and
//   data prepared beforehand.
// - A face tracking task with 1, 10 and 50 faces (all tracks known, the
//   steady state) through the node on a real queue until its update
//   reaches a subscriber, against the same face record updates and person
//   refreshes, under the persons' locks, in a bare loop.
// - A body-tracking task with 1, 10 and 100 bodies, each staying in two
//   regions (all tracks known, the stays reported, the steady state),
//   through the node on a real queue until its update reaches a
//   subscriber, against the same body record updates, region inference and
//   person refreshes, under the persons' locks, in a bare loop.
// All check their result after the loop.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deze/raw_sample.h"
#include "fake_engine.h"
#include "handlers/human_process_handler.h"
#include "handlers/region_events.h"
#include "processes/events.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "settings_answerer.h"
#include "update_sink.h"
#include "vud/data/blob_data.h"

namespace human_process_handler_bench {

using Context = vud::data::context::v2::Context;
namespace processes = vud::data::processes;
namespace events = vud::data::events;

// --- One task through the node ---------------------------------------------------------

using Sink = bench_support::UpdateSink;

// The baseline: an inbox, its thread, and a handler that publishes the
// update the node would.
class PlainWorker : public QueueWorkerBase {
 public:
  PlainWorker(std::weak_ptr<Queue> queue)
      : QueueWorkerBase(queue, "PlainWorker"), accepted{"plain.in"}, inbox(nullptr), queue(queue) {}
  ~PlainWorker() override {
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
        if (!q) continue;
        Context list;
        list.reserve(0);
        Queue::Task update;
        update["processes"] = std::move(list);
        update["triggered_by"] = task.type;
        update["stream_uuid"] = std::string("cam1");
        update.type = "plain.update";
        q->addTask(std::move(update), Queue::DispatchModes::SYNCHRONOUS);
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
  Queue::Task::__TaskTypeCollection accepted;
  QueueModuleTaskManager inbox;
  std::weak_ptr<Queue> queue;
  std::atomic<bool> running{false};
  std::thread thread;
};

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context nodeSettings() {
  Context entry{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  Context gates;
  gates.push_back(gate("in", "human.bodies", "body_tracking"));
  gates.push_back(gate("out", "human.update", "process_update"));
  entry["gates"] = std::move(gates);
  Context global;
  global["system"]["pipelines"].push_back(std::move(entry));
  global["system"]["relations"]["human.bodies"].push_back(Context("src.bodies"));
  return global;
}

Queue::Task bodyTask(const std::string& type) {
  Queue::Task task;
  task["stream_uuid"] = std::string("cam1");
  task["timestamp_millisec"] = uint64_t{1000};
  task["is_benchmark_frame"] = false;
  task["objects"].reserve(0);
  task.type = type;
  return task;
}

// Hands `task` to a human handler node of `settings` on a real queue per
// iteration and waits for its update, which must list `persons` persons.
void throughHumanHandler(benchmark::State& state, Context settings, const Queue::Task& task,
                         std::size_t persons) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, std::move(settings)));
  auto sink = std::make_shared<Sink>(queue, "human.update");
  queue->addWorker(sink);
  std::shared_ptr<Logger> noLogger;
  std::shared_ptr<ConfigurationPath> noPaths;
  auto handler = std::make_shared<HumanProcessHandler>(queue, noLogger, noPaths, "human");
  queue->addWorker(handler);
  sink->waitFor(1);  // the start-up settings
  // The first task makes the tracks and persons (and reports region stays),
  // and puts the link's subscription in place.
  handler->pushTask(Queue::Task(task));
  sink->waitFor(2);

  std::int64_t expected = 2;
  for (auto _ : state) {
    queue->addTask(Queue::Task(task), Queue::DispatchModes::SYNCHRONOUS);
    sink->waitFor(++expected);
  }
  if (sink->count() != expected) state.SkipWithError("an update too many");
  if (sink->listed() != persons) state.SkipWithError("not one person per track");
  if (persons > 0) state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(persons));
  handler.reset();
  queue->purgeQueueRuntime();
}

void BM_TaskThroughHumanHandler(benchmark::State& state) {
  throughHumanHandler(state, nodeSettings(), bodyTask("src.bodies"), 0);
}
BENCHMARK(BM_TaskThroughHumanHandler)->UseRealTime();

void BM_TaskThroughPlainWorker(benchmark::State& state) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto sink = std::make_shared<Sink>(queue, "plain.update");
  queue->addWorker(sink);
  auto worker = std::make_shared<PlainWorker>(queue);
  queue->addWorker(worker);
  std::int64_t expected = 0;
  for (auto _ : state) {
    queue->addTask(bodyTask("plain.in"), Queue::DispatchModes::SYNCHRONOUS);
    sink->waitFor(++expected);
  }
  if (sink->count() != expected) state.SkipWithError("an update too many");
  worker.reset();
  queue->purgeQueueRuntime();
}
BENCHMARK(BM_TaskThroughPlainWorker)->UseRealTime();

// --- Region events -----------------------------------------------------------------------

constexpr int kStays = 10;
constexpr int kCrossings = 4;

Context presence(const std::string& uuid, const std::string& region, const char* direction) {
  Context record;
  record["process_uuid"] = uuid;
  record["begin"] = uint64_t{0};
  record["end"] = uint64_t{1000};
  record["frame_interval"].push_back(uint64_t{0});
  record["frame_interval"].push_back(uint64_t{10});
  record["finalised"] = direction != nullptr;
  if (direction != nullptr) record["direction"] = std::string(direction);
  record["object"]["id"] = region;
  record["object"]["name"] = "name " + region;
  record["object"]["polygon"] =
      std::vector<cv::Point_<float>>{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  return record;
}

// A 1080p frame and a body of a person, its presence records applied.
struct RegionScene {
  RegionScene() : picture(1080, 1920, CV_8UC3, cv::Scalar(40, 80, 120)) {
    Context object{{"id", int64_t{7}}, {"confidence", 0.9}};
    object["__cv_bbox"] = cv::Rect_<int>(800, 300, 120, 360);
    for (int i = 0; i < kStays; ++i)
      object["presence"].push_back(
          presence("stay-" + std::to_string(i), "r" + std::to_string(i), nullptr));
    for (int i = 0; i < kCrossings; ++i)
      object["presence"].push_back(
          presence("cross-" + std::to_string(i), "l" + std::to_string(i), "in"));
    frame["timestamp_millisec"] = uint64_t{1000};
    frame["camera_frame_data"]["frame_index"] = uint64_t{10};
    frame["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 1920, 1080);
    frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
    frame["objects"].push_back(std::move(object));

    person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
    body = std::make_shared<processes::BodyProcess>(counter, 1000);
    body->parent = person;
    body->contextualizeSettings = settings;
    person->bodies.push_back(body);
    body->update(frame, processes::DataAdapter());
    owner.streamUuid = "cam1";
    owner.person = person;
    owner.hideControlRegionIds = &hideControl;
  }

  // Everything due again.
  void rearm() {
    for (auto& entry : body->presences) entry.second->inReported = false;
    for (auto& entry : body->crossings) entry.second->reported = false;
  }

  cv::Mat picture;
  Context frame;
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<events::details::UniversalContextualizeSettings> settings =
      std::make_shared<events::details::UniversalContextualizeSettings>();
  std::shared_ptr<processes::HumanProcess> person;
  std::shared_ptr<processes::BodyProcess> body;
  std::set<std::string> hideControl;
  process_handlers::RegionEventOwner owner;
};

void BM_InferRegionEvents(benchmark::State& state) {
  RegionScene scene;
  std::size_t made = 0;
  for (auto _ : state) {
    scene.rearm();
    auto found = process_handlers::inferRegionEvents(scene.body, scene.owner, scene.frame, 1000);
    made = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  if (made != kStays + kCrossings) state.SkipWithError("not every event was made");
}
BENCHMARK(BM_InferRegionEvents);

void BM_MakeRegionEventsDirectly(benchmark::State& state) {
  RegionScene scene;
  const cv::Mat original = scene.picture;
  const cv::Mat crop = scene.picture(cv::Rect(800, 300, 120, 360)).clone();
  const Context corner = process_handlers::normalizeBoundingBoxes(
      cv::Rect_<int>(800, 300, 120, 360), scene.frame, false);
  const Context size = process_handlers::normalizeBoundingBoxes(cv::Rect_<int>(800, 300, 120, 360),
                                                                scene.frame, true);
  std::size_t made = 0;
  for (auto _ : state) {
    scene.rearm();
    std::vector<std::shared_ptr<events::BaseEvent>> found;
    found.reserve(kStays + kCrossings);
    for (auto& [key, stay] : scene.body->presences) {
      Context data;
      data["direction"] = std::string("in");
      data["polygon"] = stay->polygon;
      data["uuid"] = stay->id;
      data["name"] = stay->name;
      data["object"]["class"] = scene.body->className;
      data["object"]["id"] = scene.body->id;
      std::vector<events::ExplicitProcessLink> parents{{scene.person->process_uuid, "human"},
                                                       {scene.body->process_uuid, "body"}};
      found.push_back(std::make_shared<events::RoiCrossingEvent>(
          std::move(data), crop, original, corner, size, 1000, "cam1", std::move(parents), stay->id,
          stay->name));
      stay->inReported = true;
    }
    for (auto& [key, crossing] : scene.body->crossings) {
      Context data;
      data["direction"] = crossing->direction;
      data["polygon"] = crossing->polygon;
      data["uuid"] = crossing->id;
      data["name"] = crossing->name;
      data["object"]["class"] = scene.body->className;
      data["object"]["id"] = scene.body->id;
      std::vector<events::ExplicitProcessLink> parents{{scene.person->process_uuid, "human"},
                                                       {scene.body->process_uuid, "body"}};
      found.push_back(std::make_shared<events::LineCrossingEvent>(
          std::move(data), crop, original, corner, size, 1000, "cam1", std::move(parents),
          crossing->id, crossing->name));
      crossing->reported = true;
    }
    made = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  if (made != kStays + kCrossings) state.SkipWithError("not every event was made");
}
BENCHMARK(BM_MakeRegionEventsDirectly);

// --- Face tracks ------------------------------------------------------------------------

// N faces of known tracks in one 640 x 480 frame; each sample is a handle
// over the fake engine table. The time stamp stays the same, so that the
// box histories keep one entry however long the run.
struct FaceScene {
  explicit FaceScene(int faces) : picture(480, 640, CV_8UC3, cv::Scalar(40, 80, 120)) {
    task["stream_uuid"] = std::string("cam1");
    task["stream_name"] = std::string("Cam 1");
    task["timestamp_millisec"] = uint64_t{1000};
    task["is_benchmark_frame"] = false;
    task["camera_frame_data"]["frame_index"] = uint64_t{25};
    task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 640, 480);
    task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
    Context& objects = task["objects"];
    objects.reserve(static_cast<std::uint64_t>(faces));
    for (int i = 0; i < faces; ++i) {
      Context o;
      o["id"] = int64_t{i + 1};
      o["__cv_bbox"] = cv::Rect_<int>(10 * i % 600, 20, 40, 40);
      o["sdk_sample"] = deze::light_shared_ptr<deze::RawSample>::make(
          table, new deze_testing::FakeSample(&destructions));
      o["quality"] = 0.5f;
      o["is_weak"] = false;
      o["face_uuid"] = "base-" + std::to_string(i + 1);
      o["face_uuid_type"] = std::string("base");
      o["has_attention"] = false;
      objects.push_back(std::move(o));
    }
    task.type = "src.faces";
  }

  deze_testing::Destructions destructions;
  deze::light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
  cv::Mat picture;
  Queue::Task task;
};

Context faceNodeSettings() {
  Context entry{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  Context gates;
  gates.push_back(gate("in", "human.faces", "face_tracking"));
  gates.push_back(gate("out", "human.update", "process_update"));
  entry["gates"] = std::move(gates);
  Context global;
  global["system"]["pipelines"].push_back(std::move(entry));
  global["system"]["relations"]["human.faces"].push_back(Context("src.faces"));
  return global;
}

void BM_FaceTrackingThroughHumanHandler(benchmark::State& state) {
  const auto faces = static_cast<std::size_t>(state.range(0));
  FaceScene scene(static_cast<int>(faces));
  throughHumanHandler(state, faceNodeSettings(), scene.task, faces);
}
BENCHMARK(BM_FaceTrackingThroughHumanHandler)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

void BM_FaceUpdatesInABareLoop(benchmark::State& state) {
  const auto faces = static_cast<std::size_t>(state.range(0));
  FaceScene scene(static_cast<int>(faces));
  auto counter = std::make_shared<unsigned int>(0);
  auto settings = std::make_shared<events::details::UniversalContextualizeSettings>();
  std::vector<std::shared_ptr<processes::HumanProcess>> persons;
  std::vector<std::shared_ptr<processes::FaceProcess>> records;
  for (std::size_t i = 0; i < faces; ++i) {
    auto person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
    auto face = std::make_shared<processes::FaceProcess>(counter, 1000);
    face->contextualizeSettings = settings;
    face->parent = person;
    person->faces.push_back(face);
    persons.push_back(std::move(person));
    records.push_back(std::move(face));
  }
  const processes::DataAdapter refresh;
  for (auto _ : state) {
    for (std::size_t i = 0; i < faces; ++i) {
      processes::DataAdapter adapter;
      adapter.objectIndex = static_cast<int64_t>(i);
      auto lock = persons[i]->getLocker();
      records[i]->update(scene.task, adapter);
      persons[i]->update(Context(), refresh);
    }
  }
  for (const auto& face : records) {
    if (face->rectHistory.size() != 1) state.SkipWithError("a face missed its update");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(faces));
}
BENCHMARK(BM_FaceUpdatesInABareLoop)->Arg(1)->Arg(10)->Arg(50);

// --- Body tracks ------------------------------------------------------------------------

// N bodies of known tracks in one 640 x 480 frame, each in the regions "r1"
// and "r2". The time stamp stays the same, so that the box histories keep
// one entry however long the run.
struct BodyScene {
  explicit BodyScene(int bodies) : picture(480, 640, CV_8UC3, cv::Scalar(40, 80, 120)) {
    task["stream_uuid"] = std::string("cam1");
    task["stream_name"] = std::string("Cam 1");
    task["timestamp_millisec"] = uint64_t{1000};
    task["is_benchmark_frame"] = false;
    task["camera_frame_data"]["frame_index"] = uint64_t{25};
    task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 640, 480);
    task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
    Context& objects = task["objects"];
    objects.reserve(static_cast<std::uint64_t>(bodies));
    for (int i = 0; i < bodies; ++i) {
      Context o{{"id", int64_t{i + 1}}, {"confidence", 0.9}};
      o["__cv_bbox"] = cv::Rect_<int>(5 * i % 600, 40, 40, 120);
      for (const char* region : {"r1", "r2"}) {
        o["presence"].push_back(
            presence("stay-" + std::to_string(i) + "-" + region, region, nullptr));
      }
      objects.push_back(std::move(o));
    }
    task.type = "src.bodies";
  }

  cv::Mat picture;
  Queue::Task task;
};

void BM_BodyTrackingThroughHumanHandler(benchmark::State& state) {
  const auto bodies = static_cast<std::size_t>(state.range(0));
  BodyScene scene(static_cast<int>(bodies));
  throughHumanHandler(state, nodeSettings(), scene.task, bodies);
}
BENCHMARK(BM_BodyTrackingThroughHumanHandler)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

void BM_BodyUpdatesInABareLoop(benchmark::State& state) {
  const auto bodies = static_cast<std::size_t>(state.range(0));
  BodyScene scene(static_cast<int>(bodies));
  auto counter = std::make_shared<unsigned int>(0);
  auto settings = std::make_shared<events::details::UniversalContextualizeSettings>();
  const std::set<std::string> hideControl;
  std::vector<std::shared_ptr<processes::HumanProcess>> persons;
  std::vector<std::shared_ptr<processes::BodyProcess>> records;
  std::vector<process_handlers::RegionEventOwner> owners(bodies);
  for (std::size_t i = 0; i < bodies; ++i) {
    auto person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
    auto body = std::make_shared<processes::BodyProcess>(counter, 1000);
    body->contextualizeSettings = settings;
    body->parent = person;
    person->bodies.push_back(body);
    owners[i].streamUuid = "cam1";
    owners[i].person = person;
    owners[i].hideControlRegionIds = &hideControl;
    persons.push_back(std::move(person));
    records.push_back(std::move(body));
  }
  const processes::DataAdapter refresh;
  std::size_t made = 0;
  // As the node's first task: the stays reported once.
  const auto pass = [&] {
    for (std::size_t i = 0; i < bodies; ++i) {
      processes::DataAdapter adapter;
      adapter.objectIndex = static_cast<int64_t>(i);
      auto lock = persons[i]->getLocker();
      records[i]->update(scene.task, adapter);
      const std::shared_ptr<processes::ProcessBase> record = records[i];
      made += process_handlers::inferRegionEvents(record, owners[i], scene.task, 1000).size();
      persons[i]->update(Context(), refresh);
    }
  };
  pass();
  if (made != 2 * bodies) state.SkipWithError("the stays were not reported");
  for (auto _ : state) pass();
  if (made != 2 * bodies) state.SkipWithError("a stay reported twice");
  for (const auto& body : records) {
    if (body->rectHistory.size() != 1) state.SkipWithError("a body missed its update");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bodies));
}
BENCHMARK(BM_BodyUpdatesInABareLoop)->Arg(1)->Arg(10)->Arg(100);

}  // namespace human_process_handler_bench

BENCHMARK_MAIN();
