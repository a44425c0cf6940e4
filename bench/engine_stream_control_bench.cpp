// The time a stream reset takes to return, called as a stage of the stream
// starts its work, while 1, 4 and 8 streams flow through stub stages that
// each busy-work 1 ms, against the time of one
// conveyor cycle of the same stream under the same load; and a track's
// match and non-match counting per call, against appending the same
// outcome to a vector.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "video_worker/track_records.h"
#include "video_worker/tracking_state.h"
#include "worker_rig.h"

namespace {

namespace vvw = deze::facerec::vardovideoworker;
using deze::facerec::vw_testing::WorkerRig;
using deze::facerec::vw_testing::WorkerRigOptions;

void busyWork() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Streams fed by a thread each, a frame whenever the stream's queue is
// empty (a camera no faster than the conveyor); stream 0's finished frames
// are counted.
class FlowingStreams {
 public:
  explicit FlowingStreams(int streams) {
    WorkerRigOptions options;
    options.streams = streams;
    options.record = false;
    options.on_stage = [this](vvw::TrackingState& state, int) {
      if (state.stream_id == 0) {
        {
          const std::lock_guard<std::mutex> lock(_mutex);
          ++_started;
        }
        _changed.notify_all();
      }
      busyWork();
    };
    options.on_finish = [this](vvw::TrackingState&, int stream_id) {
      if (stream_id != 0) return;
      {
        const std::lock_guard<std::mutex> lock(_mutex);
        ++_finished;
      }
      _changed.notify_all();
    };
    rig = std::make_unique<WorkerRig>(options);
    for (int s = 0; s < streams; ++s)
      _feeders.emplace_back([this, s] {
        while (!_stop) {
          rig->feed(s);
          rig->waitTaken(s);
        }
      });
  }
  ~FlowingStreams() {
    _stop = true;
    for (std::thread& feeder : _feeders) feeder.join();
    rig.reset();
  }

  // Waits until a stage of stream 0 starts its work.
  void nextStarted() {
    std::unique_lock<std::mutex> lock(_mutex);
    const int64_t seen = _started;
    _changed.wait(lock, [&] { return _started > seen; });
  }

  // Waits for stream 0's next finished frame.
  void nextFinished() {
    std::unique_lock<std::mutex> lock(_mutex);
    const int64_t seen = _finished;
    _changed.wait(lock, [&] { return _finished > seen; });
  }

  std::unique_ptr<WorkerRig> rig;

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int64_t _finished = 0;
  int64_t _started = 0;
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _feeders;
};

void BM_ResetStream(benchmark::State& state) {
  FlowingStreams flowing(static_cast<int>(state.range(0)));
  // Past the conveyor's filling.
  for (int i = 0; i < 5; ++i) flowing.nextFinished();
  int last = -1;
  for (auto _ : state) {
    // A reset while the stream is at work, as a caller meets it.
    state.PauseTiming();
    flowing.nextStarted();
    state.ResumeTiming();
    deze::facerec::apiException* e = nullptr;
    last = flowing.rig->worker->resetStream(0, &e);
    if (e) state.SkipWithError("resetStream failed");
  }
  if (last < 0) state.SkipWithError("no track id threshold");
}
BENCHMARK(BM_ResetStream)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: one conveyor cycle of stream 0 under the same load.
void BM_ConveyorCycle(benchmark::State& state) {
  FlowingStreams flowing(static_cast<int>(state.range(0)));
  for (int i = 0; i < 5; ++i) flowing.nextFinished();
  for (auto _ : state) flowing.nextFinished();
}
BENCHMARK(BM_ConveyorCycle)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

vvw::MatchData outcome(uint64_t person) {
  vvw::MatchData data;
  data.stream_id = 0;
  data.frame_id = 1;
  data.quality = 0.5f;
  data.search_result.push_back({person, person, 0.1, 0.01, 0.2, 0.9});
  return data;
}

// The history is emptied as often as a report empties it.
constexpr int kSeries = 64;

void BM_AddNewMatch(benchmark::State& state) {
  vvw::TrackedFace face;
  const vvw::MatchData data = outcome(7);
  int64_t reports = 0;
  for (auto _ : state) {
    reports += face.addNewMatch(data, kSeries, false);
    if (face.match_history.size() == kSeries) face.match_history.clear();
  }
  if (face.database_match_count != static_cast<int>(state.iterations()))
    state.SkipWithError("matches lost");
  benchmark::DoNotOptimize(reports);
}
BENCHMARK(BM_AddNewMatch);

void BM_AddNewUnmatch(benchmark::State& state) {
  vvw::TrackedFace face;
  const vvw::MatchData data = outcome(~uint64_t{0});
  int64_t reports = 0;
  for (auto _ : state) {
    reports += face.addNewUnmatch(data, kSeries, true, false, false);
    if (face.match_history.size() == kSeries) face.match_history.clear();
  }
  if (face.database_unmatch_count != static_cast<int>(state.iterations()))
    state.SkipWithError("non-matches lost");
  benchmark::DoNotOptimize(reports);
}
BENCHMARK(BM_AddNewUnmatch);

// Baseline: the append alone.
void BM_AppendMatchData(benchmark::State& state) {
  std::vector<vvw::MatchData> history;
  const vvw::MatchData data = outcome(7);
  int64_t appended = 0;
  for (auto _ : state) {
    history.push_back(data);
    ++appended;
    if (history.size() == kSeries) history.clear();
  }
  if (appended != static_cast<int64_t>(state.iterations())) state.SkipWithError("lost");
  benchmark::DoNotOptimize(history);
}
BENCHMARK(BM_AppendMatchData);

}  // namespace

BENCHMARK_MAIN();
