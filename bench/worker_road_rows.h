// What the video worker's road benches share. The bookkeeping of a pass
// over a clip: when each frame was handed to the worker, when its tracking
// callback came and with how many faces, and the row's counters from that.
// A worker keeps a stream's newest frames in its conveyor until later
// frames push them out, so a pass ends with flush frames until every
// stream's last clip frame has been delivered; the flush frames count
// nowhere. And the baseline loop's capturer settings, and main.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace engine_bench {

using Clock = std::chrono::steady_clock;

// What a row reports.
struct PassFigures {
  int streams = 1;
  // Clip frames handed over, and those whose tracking callback came.
  int64_t added = 0;
  int64_t tracked = 0;
  // Faces in the tracked frames (or captured, for a baseline loop).
  int64_t faces = 0;
  // From the first frame handed over to the last clip frame's callback.
  Clock::duration elapsed{};
  std::vector<Clock::duration> latencies;
  // From a frame handed over to a match callback for a face of that frame.
  std::vector<Clock::duration> match_latencies;
};

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// fps over the tracked frames, latency percentiles, faces, and the clip
// frames the worker dropped (handed over, never tracked). A row whose
// faces counter is 0 measured no recognition and is not valid.
inline std::map<std::string, double> counters(PassFigures f) {
  std::map<std::string, double> out;
  const double seconds = std::chrono::duration<double>(f.elapsed).count();
  out["fps_total"] = static_cast<double>(f.tracked) / seconds;
  out["fps_stream"] = static_cast<double>(f.tracked) / seconds / f.streams;
  out["faces"] = static_cast<double>(f.faces);
  out["dropped"] = static_cast<double>(f.added - f.tracked);
  const auto percentiles = [&](std::vector<Clock::duration>& all, const std::string& name,
                                std::initializer_list<size_t> percents) {
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    for (const size_t percent : percents)
      out[name + "_p" + std::to_string(percent)] = ms(all[all.size() * percent / 100]);
  };
  percentiles(f.latencies, "latency_ms", {50, 90, 99});
  if (!f.match_latencies.empty()) out["matches"] = static_cast<double>(f.match_latencies.size());
  percentiles(f.match_latencies, "match_ms", {50, 99});
  return out;
}

// Passes a row measures after its warm-up pass.
constexpr int kPasses = 3;

// Each counter's median over the passes, with the lowest and highest
// total fps beside it to show the spread.
inline void reportMedian(benchmark::State& state, const std::vector<PassFigures>& passes) {
  std::map<std::string, std::vector<double>> all;
  for (const PassFigures& f : passes)
    for (const auto& [name, value] : counters(f)) all[name].push_back(value);
  for (auto& [name, values] : all) {
    std::sort(values.begin(), values.end());
    state.counters[name] = values[values.size() / 2];
  }
  const std::vector<double>& fps = all["fps_total"];
  state.counters["fps_total_min"] = fps.front();
  state.counters["fps_total_max"] = fps.back();
}

// A warm-up pass, then kPasses measured ones, reported as medians.
template <typename Pass>
void measurePasses(benchmark::State& state, Pass pass) {
  pass();
  for (auto _ : state) {
    std::vector<PassFigures> passes;
    for (int i = 0; i < kPasses; ++i) passes.push_back(pass());
    reportMedian(state, passes);
  }
}

class FrameTiming {
 public:
  explicit FrameTiming(int streams) : _streams(static_cast<size_t>(streams)) {}

  // A clip frame handed over at `at`, under the id the worker gave it.
  void added(int stream, int64_t id, Clock::time_point at) {
    const std::lock_guard<std::mutex> lock(_mutex);
    Stream& s = _streams.at(static_cast<size_t>(stream));
    s.added[id] = at;
    s.last_clip_id = std::max(s.last_clip_id, id);
  }

  // From the worker's tracking callback, on any thread.
  void tracked(int stream, int64_t id, int faces) {
    const auto now = Clock::now();
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      Stream& s = _streams.at(static_cast<size_t>(stream));
      // A frame of an earlier pass, pushed out by this one's.
      if (s.added.empty() || id < s.added.begin()->first) return;
      s.arrived.push_back({id, now, faces});
      s.newest = std::max(s.newest, id);
    }
    _changed.notify_all();
  }

  // From the worker's match callback: a face of frame `id` was matched.
  void matched(int stream, int64_t id) {
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(_mutex);
    Stream& s = _streams.at(static_cast<size_t>(stream));
    if (s.added.empty() || id < s.added.begin()->first) return;
    s.matched.emplace_back(id, now);
  }

  // Until fewer than `window` of the stream's `handed` frames (flush
  // frames included) are without callback.
  void waitWindow(int stream, int64_t handed, int64_t window) {
    std::unique_lock<std::mutex> lock(_mutex);
    const Stream& s = _streams.at(static_cast<size_t>(stream));
    _changed.wait(lock, [&] { return handed - static_cast<int64_t>(s.arrived.size()) < window; });
  }

  // Whether every stream's last clip frame was delivered (or a later frame
  // was, the clip frame being dropped); waits up to `timeout` for it.
  bool waitDelivered(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] {
      for (const Stream& s : _streams)
        if (s.newest < s.last_clip_id) return false;
      return true;
    });
  }

  // The pass's figures, once delivered.
  PassFigures figures(Clock::time_point start) {
    const std::lock_guard<std::mutex> lock(_mutex);
    PassFigures f;
    f.streams = static_cast<int>(_streams.size());
    Clock::time_point last = start;
    for (const Stream& s : _streams) {
      f.added += static_cast<int64_t>(s.added.size());
      for (const Arrival& a : s.arrived) {
        const auto from = s.added.find(a.id);
        if (from == s.added.end()) continue;
        ++f.tracked;
        f.faces += a.faces;
        f.latencies.push_back(a.at - from->second);
        last = std::max(last, a.at);
      }
      for (const auto& [id, at] : s.matched) {
        const auto from = s.added.find(id);
        if (from != s.added.end()) f.match_latencies.push_back(at - from->second);
      }
    }
    f.elapsed = last - start;
    return f;
  }

 private:
  struct Arrival {
    int64_t id;
    Clock::time_point at;
    int faces;
  };
  struct Stream {
    std::map<int64_t, Clock::time_point> added;
    std::vector<Arrival> arrived;
    std::vector<std::pair<int64_t, Clock::time_point>> matched;
    int64_t last_clip_id = -1;
    int64_t newest = -1;
  };

  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Stream> _streams;
};

// A number of a worker file, as its text.
inline std::string workerSetting(const std::string& worker_file, const char* key) {
  const cv::FileStorage file(worker_file, cv::FileStorage::READ);
  const cv::FileNode node = file[key];
  if (node.empty()) throw std::runtime_error(std::string("no ") + key + " in " + worker_file);
  return node.isInt() ? std::to_string(static_cast<int>(node))
                      : std::to_string(static_cast<double>(node));
}

// The detection periods of a worker file, as capturer members: the
// baseline's tracker capturer then detects as often as the worker's
// trackers do. Without them it never waits for its detector, and a loop
// faster than a detection finds no face at all. `every_frame`: a detection
// waited for on every frame, as need_stable_results makes the worker do.
inline std::string detectionPeriodMembers(const std::string& worker_file,
                                          bool every_frame = false) {
  const auto member = [](const char* key, const std::string& value) {
    return std::string("<") + key + ">" + value + "</" + key + ">";
  };
  return member("min_detection_period", workerSetting(worker_file, "min_detection_period")) +
         member("max_detection_period",
                every_frame ? "1" : workerSetting(worker_file, "max_detection_period"));
}

// The benches' main. The folders the runtime may be loaded from are read
// once, at the adapter's first use: the links folder and the engine root's
// own lib/. Without them every row stops at its first network.
inline int runWithRuntimeFolders(int argc, char** argv, const std::string& ort_links,
                                 const std::string& engine_root) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", (ort_links + ":" + engine_root + "/lib").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace engine_bench
