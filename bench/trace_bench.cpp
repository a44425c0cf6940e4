// Trace files and the frame store against their obvious alternatives.
//
// Trace files: a trace of 100 steps on 1080p frames (25 frames, each passing
// four traced nodes, as on a road), with and without frame dumps, written
// as the trace node writes it (packed copy, serialised, temporary file,
// rename) against packing the same copy, BSONSerializer::serialize and one
// write(2) to the final name. Bytes per second count the file's bytes.
//
// Frame store: one request for 50 frames over 500 stored frames against a
// std::map keyed by time stamp alone, walked from lower_bound to
// upper_bound into the same answer.
//
// A trace node whose files cannot be written (its disk at the reserve),
// with frame dumps, on 1280x720 frames: the process's peak resident memory
// (reset by clear_refs 5) over two minutes of steps at 5 and 25 frames a
// second, a new frame each, through the node's real inbox and handler, with
// the steady clock stepped by the frame time; then the peak of the one
// write once room returns. Against the same node told of the full disk only
// after it serialised the trace. Then a worker that does not read at all:
// 500 steps waiting in its inbox, against a bare inbox. Run each of these
// alone (--benchmark_filter): the allocator keeps what an earlier one
// freed, which hides the next one's growth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "configuration_path.h"
#include "preview/dump_frames_handler.h"
#include "preview/trace_handler.h"
#include "process_memory.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/blob_data.h"
#include "vud/data/bson_serializer.h"
#include "vud/data/trace.h"
#include "vud/utils/uuid.h"

namespace trace_bench {

using vud::data::Trace;
using vud::data::context::v2::Context;

// A folder of its own under the system's temporary folder, removed at the end.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trace-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~Workspace() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

constexpr int kSteps = 100;
constexpr int kFrames = 25;

Trace makeTrace(const std::vector<cv::Mat>& frames, bool framedump) {
  Context meta;
  meta["source_id"] = "cam1";
  Trace trace(meta);
  for (int i = 0; i < kSteps; ++i) {
    Context block;
    block["id"] = "block-" + std::to_string(i % 4);
    block["type"] = "bench";
    Context object;
    object["id"] = static_cast<long>(i);
    object["bbox"] = Context{0.1, 0.2, 0.3, 0.4};
    Context objects;
    objects.push_back(object);
    trace.insert(vud::data::ImageBlobData(vud::data::RawBlobData(frames[i / 4], false), "BGR"),
                 std::move(block), vud::data::TraceElement(std::move(objects), 1000, 1001),
                 framedump ? 0 : Trace::kSkipImage);
  }
  return trace;
}

const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> made = [] {
    std::vector<cv::Mat> f;
    for (int i = 0; i < kFrames; ++i) f.emplace_back(1080, 1920, CV_8UC3, cv::Scalar(i, 2 * i, 3));
    return f;
  }();
  return made;
}

void BM_TraceFile(benchmark::State& state) {
  const Trace trace = makeTrace(frames(), state.range(0) != 0);
  Workspace workspace;
  const std::string folder = workspace.file("traces");
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string name = vud::utils::generateUUID();
    const std::vector<unsigned char> file = trace_files::serializeTrace(trace);
    const std::string failure = trace_files::writeTraceFile(folder, name, file);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    bytes += file.size();
    state.PauseTiming();
    ::unlink((folder + "/" + name).c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TraceFileBaseline(benchmark::State& state) {
  const Trace trace = makeTrace(frames(), state.range(0) != 0);
  Workspace workspace;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string path = workspace.file(vud::utils::generateUUID());
    Trace packed(trace);
    packed.compressDense();
    const std::vector<unsigned char> file = vud::data::context::v2::BSONSerializer::serialize(
        packed.to_context(), "IMAGE", ".png", "__force_no_compression", "", 100);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const ssize_t written = ::write(fd, file.data(), file.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(file.size())) state.SkipWithError("short write");
    bytes += file.size();
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

constexpr uint64_t kStored = 500;
constexpr uint64_t kAsked = 50;

void BM_FrameStoreRequest(benchmark::State& state) {
  FrameStore store;
  const cv::Mat frame(4, 4, CV_8UC3);
  for (uint64_t t = 0; t < kStored; ++t) store.add(1000 + 200 * t, "cam1", frame, kStored);
  const uint64_t end = 1000 + 200 * (kStored - 1);
  const uint64_t begin = end - 200 * (kAsked - 1);
  size_t answered = 0;
  for (auto _ : state) {
    Context answer = store.span(begin, end, nullptr);
    answered = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  if (answered != kAsked) state.SkipWithError("wrong answer");
}

void BM_FrameStoreRequestBaseline(benchmark::State& state) {
  std::map<uint64_t, cv::Mat> store;
  const cv::Mat frame(4, 4, CV_8UC3);
  for (uint64_t t = 0; t < kStored; ++t) store[1000 + 200 * t] = frame;
  const uint64_t end = 1000 + 200 * (kStored - 1);
  const uint64_t begin = end - 200 * (kAsked - 1);
  size_t answered = 0;
  for (auto _ : state) {
    Context answer;
    for (auto it = store.lower_bound(begin), last = store.upper_bound(end); it != last; ++it) {
      Context element;
      element["timestamp"] = it->first;
      element["image"] = it->second;
      element["stream_uuid"] = std::string("cam1");
      answer.push_back(std::move(element));
    }
    answered = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  if (answered != kAsked) state.SkipWithError("wrong answer");
}

// --- A trace node whose writes fail -------------------------------------------------

using bench_memory::resetPeak;
using bench_memory::statusMegabytes;

// A new 720p camera frame, every byte written, as a camera hands it over.
cv::Mat cameraFrame(uint64_t index) {
  return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(index % 251, 7, 9));
}

// What a traced node publishes beside an output (generic_handler_output.cpp).
Queue::Task tracedStep(uint64_t index) {
  Queue::Task traced;
  traced.type = "bench.tracked";
  traced["stream_uuid"] = "cam1";
  traced["image"] =
      vud::data::ImageBlobData(vud::data::RawBlobData(cameraFrame(index), false), "BGR");
  Context object{{"id", static_cast<long>(index)}, {"bbox", Context{0.1, 0.2, 0.3, 0.4}}};
  traced["objects"].push_back(std::move(object));
  traced["begin_timestamp"] = uint64_t{1700000000000} + index;
  traced["complete_timestamp"] = uint64_t{1700000000001} + index;
  traced["block_info"] = Context{{"id", "tracker"}, {"type", "bench"}};
  Queue::Task event;
  event.type = QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT;
  event["stream_uuid"] = "cam1";
  event["traced_task"] = std::move(traced);
  return event;
}

constexpr uint64_t kVideoSeconds = 120;

// Arguments: frames a second; 1 when the node learns of the full disk only
// after it serialised the trace.
void BM_TraceNodeWritesFail(benchmark::State& state) {
  const uint64_t fps = static_cast<uint64_t>(state.range(0));
  const bool serialiseFirst = state.range(1) != 0;
  double before = 0;
  double peakFailing = 0;
  double peakWrite = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Workspace workspace;
    auto paths = std::make_shared<ConfigurationPath>(workspace.file(""));
    auto node = std::make_shared<TraceHandlerImpl>(nullptr, paths, std::weak_ptr<Queue>(), "trace",
                                                   Context());
    node->enabled = true;
    node->withFramedump = true;
    node->traceIntervalMs = 800;
    std::atomic<uint64_t> nowNs{1'000'000'000'000};
    node->steadyNanoseconds = [&nowNs] { return nowNs.load(); };
    std::atomic<bool> full{true};
    std::atomic<uint64_t> looks{0};
    node->diskRoom = [&](const std::string&) -> uint64_t {
      if (!full) return UINT64_MAX;
      // The baseline finds room before it serialises, none after.
      return serialiseFirst && ++looks % 2 == 1 ? UINT64_MAX : 0;
    };
    std::shared_ptr<Queue> noQueue;
    auto handleWaiting = [&] {
      Queue::Task task;
      while (node->inbox.getTaskWithTimeout(task, 0)) {
        node->onDumpProcessingTraceEvent(noQueue, task);
      }
    };
    if (!resetPeak()) state.SkipWithError("no clear_refs");
    before = statusMegabytes("VmRSS");
    state.ResumeTiming();

    for (uint64_t i = 0; i < kVideoSeconds * fps; ++i) {
      node->inbox.pushNewTask(tracedStep(i));
      handleWaiting();
      nowNs += 1'000'000'000 / fps;
    }

    state.PauseTiming();
    peakFailing = statusMegabytes("VmHWM");
    resetPeak();
    full = false;
    nowNs += 1'000'000'000;
    node->inbox.pushNewTask(tracedStep(0));
    handleWaiting();
    peakWrite = statusMegabytes("VmHWM");
    written = static_cast<uint64_t>(
        std::distance(std::filesystem::directory_iterator(workspace.file("traces")),
                      std::filesystem::directory_iterator()));
    node.reset();
    state.ResumeTiming();
  }
  if (written != 1) state.SkipWithError("no trace written once room returned");
  state.counters["rss_before_MB"] = before;
  state.counters["peak_failing_growth_MB"] = peakFailing - before;
  state.counters["peak_first_write_growth_MB"] = peakWrite - before;
}

constexpr uint64_t kWaitingSteps = 500;

// Arguments: 1 for a bare inbox, which keeps every step.
void BM_WaitingTracedSteps(benchmark::State& state) {
  const bool bare = state.range(0) != 0;
  double before = 0;
  double peak = 0;
  uint64_t whole = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueueModuleTaskManager inbox(nullptr);
    if (!bare) {
      inbox.addTaskPackageHandler(QueueBaseTypes::SystemTypes::DUMP_PROCESSING_TRACE_EVENT,
                                  std::make_shared<WaitingTracedSteps>());
    }
    if (!resetPeak()) state.SkipWithError("no clear_refs");
    before = statusMegabytes("VmRSS");
    state.ResumeTiming();

    for (uint64_t i = 0; i < kWaitingSteps; ++i) inbox.pushNewTask(tracedStep(i));

    state.PauseTiming();
    peak = statusMegabytes("VmHWM");
    whole = 0;
    Queue::Task task;
    while (inbox.getTaskWithTimeout(task, 0)) whole += task.empty() ? 0 : 1;
    state.ResumeTiming();
  }
  const uint64_t expected =
      bare ? kWaitingSteps : WaitingTracedSteps::kMaxFrameBytes / (1280 * 720 * 3);
  if (whole != expected) state.SkipWithError("unexpected number of whole steps");
  state.counters["whole_steps"] = static_cast<double>(whole);
  state.counters["peak_growth_MB"] = peak - before;
}

BENCHMARK(BM_TraceNodeWritesFail)
    ->Args({5, 0})
    ->Args({25, 0})
    ->Args({5, 1})
    ->ArgNames({"fps", "serialise_first"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitingTracedSteps)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bare_inbox")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceFile)->Arg(0)->Arg(1)->ArgName("framedump")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceFileBaseline)->Arg(0)->Arg(1)->ArgName("framedump")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameStoreRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStoreRequestBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace trace_bench

BENCHMARK_MAIN();
