// The task queue carrying a frame-like task to 1, 3 and 8 subscribers, each
// a worker with its own inbox and thread (as every handler of the agent is),
// against a plain mutex-and-condition-variable queue per subscriber that
// carries one shared pointer to an immutable frame.
//
// The frame task is what a detector node sends on: a 1080p image (a cv::Mat
// leaf, whose copies share the pixels) and 50 detection maps, made afresh
// for every publication. The receivers share the task's nodes; in the
// "Writing" variants each receiver also writes one key into its task and
// into one detection, paying for the nodes on those paths.
//
// Latency: one task published, the publisher waits until every subscriber's
// thread has taken it. Throughput: bursts of kBurst tasks, waiting only for
// the last one. Each checks after the loop that every subscriber got every
// task. A third variant sends the baseline's shared frame through the queue,
// which separates the queue's own cost from that of the tree. The
// FrameTree/PlainFrame pairs show what the two payloads cost on one thread,
// and made on one thread and dropped on another without the queue.
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace queue_bench {

using vud::data::context::v2::Context;

constexpr int kDetections = 50;
constexpr int kBurst = 64;
const std::string kFrameType = "detector-out";

// --- The payload, in both forms ----------------------------------------------------

Context makeDetection(int i) {
  Context detection;
  detection["class"] = std::string(i % 2 == 0 ? "face" : "body");
  detection["score"] = 0.5 + i / 200.0;
  detection["track_id"] = static_cast<long>(i);
  detection["bbox"] = Context{10.0 * i, 20.0 * i, 64.0, 128.0};
  Context keypoints;
  keypoints.reserve(10);
  for (int k = 0; k < 10; ++k) keypoints.push_back(static_cast<double>(i + k));
  detection["keypoints"] = std::move(keypoints);
  return detection;
}

// The tree with everything but the frame index, made once.
const Context& frameTemplate() {
  static const Context made = [] {
    Context frame;
    frame["frame"] = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
    frame["stream_uuid"] = std::string("6f1c2a58-4a0e-4a55-9d59-0d3f5e0c8b11");
    frame["timestamp"] = static_cast<long>(1700000000000);
    Context& objects = frame["objects"];
    objects.reserve(kDetections);
    for (int i = 0; i < kDetections; ++i) objects.push_back(makeDetection(i));
    return frame;
  }();
  return made;
}

struct Detection {
  std::string label;
  double score;
  long trackId;
  double bbox[4];
  double keypoints[10];
};

struct Frame {
  cv::Mat image;
  std::string streamUuid;
  long timestamp;
  long index;
  std::vector<Detection> objects;
};

std::shared_ptr<const Frame> makeFrame(long index) {
  static const cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  auto frame = std::make_shared<Frame>();
  frame->image = image;
  frame->streamUuid = "6f1c2a58-4a0e-4a55-9d59-0d3f5e0c8b11";
  frame->timestamp = 1700000000000;
  frame->index = index;
  frame->objects.resize(kDetections);
  for (int i = 0; i < kDetections; ++i) {
    Detection& d = frame->objects[i];
    d.label = i % 2 == 0 ? "face" : "body";
    d.score = 0.5 + i / 200.0;
    d.trackId = i;
    for (int k = 0; k < 4; ++k) d.bbox[k] = i + k;
    for (int k = 0; k < 10; ++k) d.keypoints[k] = i + k;
  }
  return frame;
}

// --- Counting what arrived -----------------------------------------------------------

// Tasks taken by all subscribers; the publisher waits on it.
class Tally {
 public:
  void add(long index) {
    lastIndex.store(index, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
  }
  void waitFor(std::uint64_t total) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return count >= total; });
  }
  std::uint64_t total() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  std::atomic<long> lastIndex{-1};
  // A receiver saw what another one wrote into its own task.
  std::atomic<bool> leaked{false};

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};

// --- The queue's side ------------------------------------------------------------------

// A subscriber as the agent's handlers are: inbox, own thread, reads a field.
class BenchWorker : public QueueWorkerBase {
 public:
  BenchWorker(std::weak_ptr<Queue> queue, int number, Tally& tally, bool writes)
      : QueueWorkerBase(std::move(queue), "bench worker " + std::to_string(number)),
        accepted{kFrameType},
        inbox(nullptr),
        tally(tally),
        number(number),
        writes(writes) {}

  ~BenchWorker() override {
    running = false;
    inbox.setDisabledState();
    if (thread.joinable()) thread.join();
  }

  void start() override {
    running = true;
    thread = std::thread(&BenchWorker::workerThreadFunc, this);
  }
  void pushTask(const Queue::Task& task) override { inbox.pushNewTask(task); }
  void pushTask(Queue::Task&& task) override { inbox.pushNewTask(std::move(task)); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  bool getFilterResult(const Queue::Task& task) override { return inbox.getFilterResult(task); }

  void workerThreadFunc() override {
    while (running) {
      Queue::Task task = inbox.getTask();
      if (!running) break;
      if (writes) {
        if (std::as_const(task).findMember("seen_by") != nullptr) tally.leaked = true;
        task["seen_by"] = static_cast<long>(number);
        task["objects"][number % kDetections]["score"] = 1.0;
      }
      const Context* index = std::as_const(task).findMember("frame_index");
      if (index != nullptr) tally.add(index->get<long>());
    }
  }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  QueueModuleTaskManager inbox;
  Tally& tally;
  const int number;
  const bool writes;
  std::atomic<bool> running{false};
  std::thread thread;
};

// The queue with the frame tree.
struct QueueRig {
  explicit QueueRig(int subscribers, bool writes = false) {
    for (int i = 0; i < subscribers; ++i)
      queue->addWorker(std::make_shared<BenchWorker>(queue, i, tally, writes));
  }
  ~QueueRig() { queue->purgeQueueRuntime(); }

  void publish(long index) {
    Queue::Task task(frameTemplate());
    task.type = kFrameType;
    task["frame_index"] = index;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  Tally tally;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(nullptr, 1);
};

// The same, and every receiver writes into its task.
struct QueueWritingRig : QueueRig {
  explicit QueueWritingRig(int subscribers) : QueueRig(subscribers, true) {}
};

// The queue carrying the baseline's payload: one leaf holding the shared
// pointer to the immutable frame. Separates the queue's own cost from the
// cost of building and copying the tree.
struct QueueSharedFrameRig : QueueRig {
  using QueueRig::QueueRig;
  void publish(long index) {
    Queue::Task task;
    task.type = kFrameType;
    task["frame_index"] = index;
    task["frame"] = makeFrame(index);
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
};

// --- The baseline ------------------------------------------------------------------------

// A thread taking payloads from its own mutex-and-condition-variable inbox;
// `take` runs on that thread for each payload.
template <typename Payload, typename Take>
class InboxThread {
 public:
  explicit InboxThread(Take take) : take(std::move(take)), thread([this] { run(); }) {}
  ~InboxThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    available.notify_one();
    thread.join();
  }
  void push(Payload payload) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      payloads.push_back(std::move(payload));
    }
    available.notify_one();
  }

 private:
  void run() {
    while (true) {
      Payload payload;
      {
        std::unique_lock<std::mutex> lock(mutex);
        available.wait(lock, [this] { return stopping || !payloads.empty(); });
        if (stopping) return;
        payload = std::move(payloads.front());
        payloads.pop_front();
      }
      take(payload);
    }
  }

  Take take;
  std::mutex mutex;
  std::condition_variable available;
  std::deque<Payload> payloads;
  bool stopping = false;
  std::thread thread;
};

// The baseline's subscriber reads the frame's index.
struct CountFrame {
  Tally& tally;
  void operator()(const std::shared_ptr<const Frame>& frame) const { tally.add(frame->index); }
};
using PlainSubscriber = InboxThread<std::shared_ptr<const Frame>, CountFrame>;

struct PlainRig {
  explicit PlainRig(int count) {
    for (int i = 0; i < count; ++i)
      subscribers.push_back(std::make_unique<PlainSubscriber>(CountFrame{tally}));
  }
  void publish(long index) {
    std::shared_ptr<const Frame> frame = makeFrame(index);
    for (auto& subscriber : subscribers) subscriber->push(frame);
  }
  Tally tally;
  std::vector<std::unique_ptr<PlainSubscriber>> subscribers;
};

// --- Benchmarks ----------------------------------------------------------------------------

template <typename Rig>
void latency(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Rig rig(subscribers);
  long index = 0;
  for (auto _ : state) {
    rig.publish(index);
    ++index;
    rig.tally.waitFor(static_cast<std::uint64_t>(index) * subscribers);
  }
  if (rig.tally.total() != static_cast<std::uint64_t>(index) * subscribers ||
      rig.tally.lastIndex != index - 1) {
    state.SkipWithError("a subscriber missed a task");
  }
  if (rig.tally.leaked) state.SkipWithError("a receiver saw another one's write");
  state.SetItemsProcessed(index);
}

template <typename Rig>
void throughput(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Rig rig(subscribers);
  long index = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) rig.publish(index++);
    rig.tally.waitFor(static_cast<std::uint64_t>(index) * subscribers);
  }
  if (rig.tally.total() != static_cast<std::uint64_t>(index) * subscribers) {
    state.SkipWithError("a subscriber missed a task");
  }
  if (rig.tally.leaked) state.SkipWithError("a receiver saw another one's write");
  state.SetItemsProcessed(index);
}

void BM_QueueLatency(benchmark::State& state) { latency<QueueRig>(state); }
void BM_QueueWritingLatency(benchmark::State& state) { latency<QueueWritingRig>(state); }
void BM_QueueSharedFrameLatency(benchmark::State& state) { latency<QueueSharedFrameRig>(state); }
void BM_PlainLatency(benchmark::State& state) { latency<PlainRig>(state); }
void BM_QueueThroughput(benchmark::State& state) { throughput<QueueRig>(state); }
void BM_QueueWritingThroughput(benchmark::State& state) { throughput<QueueWritingRig>(state); }
void BM_QueueSharedFrameThroughput(benchmark::State& state) {
  throughput<QueueSharedFrameRig>(state);
}
void BM_PlainThroughput(benchmark::State& state) { throughput<PlainRig>(state); }

// What the tree itself costs on one thread: the copy a publication makes
// and its destruction, against making and dropping the plain frame.
void BM_FrameTreeCopyAndFree(benchmark::State& state) {
  long index = 0;
  for (auto _ : state) {
    Queue::Task task(frameTemplate());
    task["frame_index"] = index++;
    benchmark::DoNotOptimize(task);
  }
  state.SetItemsProcessed(index);
}
void BM_PlainFrameMakeAndFree(benchmark::State& state) {
  long index = 0;
  for (auto _ : state) {
    std::shared_ptr<const Frame> frame = makeFrame(index++);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(index);
}

// Drops each payload it is given, then counts it.
struct Drop {
  std::atomic<long>& dropped;
  template <typename Payload>
  void operator()(Payload& payload) const {
    payload = Payload();
    dropped.fetch_add(1, std::memory_order_release);
  }
};

// The same payloads made on one thread and dropped on another, in bursts as
// in the throughput case but without the queue: what moving a payload's
// memory between two cores costs.
template <typename Payload, typename Make>
void acrossThreads(benchmark::State& state, Make make) {
  std::atomic<long> dropped{0};
  InboxThread<Payload, Drop> dropper(Drop{dropped});
  long index = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) dropper.push(make(index++));
    while (dropped.load(std::memory_order_acquire) < index) std::this_thread::yield();
  }
  state.SetItemsProcessed(index);
}
void BM_FrameTreeAcrossThreads(benchmark::State& state) {
  acrossThreads<Queue::Task>(state, [](long index) {
    Queue::Task task(frameTemplate());
    task["frame_index"] = index;
    return task;
  });
}
void BM_PlainFrameAcrossThreads(benchmark::State& state) {
  acrossThreads<std::shared_ptr<const Frame>>(state, makeFrame);
}

BENCHMARK(BM_FrameTreeCopyAndFree);
BENCHMARK(BM_PlainFrameMakeAndFree);
BENCHMARK(BM_FrameTreeAcrossThreads)->UseRealTime();
BENCHMARK(BM_PlainFrameAcrossThreads)->UseRealTime();

BENCHMARK(BM_QueueLatency)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_QueueWritingLatency)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_QueueSharedFrameLatency)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_PlainLatency)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_QueueThroughput)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_QueueWritingThroughput)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_QueueSharedFrameThroughput)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();
BENCHMARK(BM_PlainThroughput)->Arg(1)->Arg(3)->Arg(8)->UseRealTime();

}  // namespace queue_bench

BENCHMARK_MAIN();
