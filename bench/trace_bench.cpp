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
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "preview/dump_frames_handler.h"
#include "preview/trace_handler.h"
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

BENCHMARK(BM_TraceFile)->Arg(0)->Arg(1)->ArgName("framedump")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceFileBaseline)->Arg(0)->Arg(1)->ArgName("framedump")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameStoreRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStoreRequestBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace trace_bench

BENCHMARK_MAIN();
