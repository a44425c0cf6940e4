// The video worker's tracking conveyors over stub stages that each
// busy-work 1 ms: frames per second per stream and in total, and the time
// from addVideoFrame to the finishing step, for 1, 4 and 8 streams of 3 and
// 4 stages, against a bare loop that runs the same stage functions one
// after another on one thread. Then queue thinning on a queue of 30 frames
// and depth pairing at 30 frames per second, per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "conveyor_rig.h"
#include "video_worker/frames.h"
#include "video_worker/tracking_state.h"
#include "video_worker/video_worker.h"

namespace {

namespace vvw = deze::facerec::vardovideoworker;
using deze::facerec::vw_testing::ConveyorRig;
using deze::facerec::vw_testing::rigSettings;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 60;

void busyWork() {
  const auto end = Clock::now() + std::chrono::milliseconds(1);
  while (Clock::now() < end) {
  }
}

uint64_t nowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count());
}

// Every stream fed kFrames frames by a thread of its own, each frame once
// the previous one is taken (a camera no faster than the conveyor), then
// stages - 1 more to push the last through. The timestamp carries the
// moment of addVideoFrame.
void BM_Conveyor(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int stages = static_cast<int>(state.range(1));
  double finished_total = 0;
  double seconds_total = 0;
  double latency_sum = 0;
  for (auto _ : state) {
    ConveyorRig rig(streams, stages, rigSettings());
    std::atomic<int64_t> latency_us{0};
    std::atomic<int> finished{0};
    rig.on_finish = [&](vvw::TrackingState& tracking, int) {
      latency_us += static_cast<int64_t>(nowMicros() - tracking.frame.timestamp_microsec);
      ++finished;
    };
    std::vector<std::vector<vvw::StageFunction>> functions(
        static_cast<size_t>(stages), {[](vvw::TrackingState&) { busyWork(); }});
    rig.start(functions);
    const auto begin = Clock::now();
    std::vector<std::thread> feeders;
    for (int s = 0; s < streams; ++s)
      feeders.emplace_back([&, s] {
        for (int i = 0; i < kFrames + stages - 1; ++i) {
          rig.feed(s, nowMicros());
          rig.waitTaken(s);
        }
      });
    for (std::thread& feeder : feeders) feeder.join();
    rig.waitFinished(static_cast<size_t>(streams * kFrames));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    rig.stopConveyors();
    finished_total += finished.load();
    seconds_total += seconds;
    latency_sum += static_cast<double>(latency_us.load());
  }
  state.counters["fps_per_stream"] = finished_total / seconds_total / streams;
  state.counters["fps_total"] = finished_total / seconds_total;
  state.counters["latency_ms"] = latency_sum / finished_total / 1000.0;
}
BENCHMARK(BM_Conveyor)
    ->ArgsProduct({{1, 4, 8}, {3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The baseline: the same stage functions, one frame after another, every
// stream in turn, on one thread.
void BM_BareLoop(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int stages = static_cast<int>(state.range(1));
  const std::vector<vvw::StageFunction> functions(static_cast<size_t>(stages),
                                                  [](vvw::TrackingState&) { busyWork(); });
  double frames = 0;
  double seconds = 0;
  double latency_us = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    for (int i = 0; i < kFrames / 4; ++i)
      for (int s = 0; s < streams; ++s) {
        const auto added = Clock::now();
        const std::shared_ptr<vvw::TrackingState> tracking = vvw::TrackingStateFDATracker::make(s, i);
        for (const vvw::StageFunction& function : functions) function(*tracking);
        latency_us += std::chrono::duration<double, std::micro>(Clock::now() - added).count();
        ++frames;
      }
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  state.counters["fps_per_stream"] = frames / seconds / streams;
  state.counters["fps_total"] = frames / seconds;
  state.counters["latency_ms"] = latency_us / frames / 1000.0;
}
BENCHMARK(BM_BareLoop)
    ->ArgsProduct({{1, 4, 8}, {3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Thinning a queue of 30 frames to 5.
void BM_SkipFrames(benchmark::State& state) {
  std::deque<vvw::Frame> queue(30);
  for (size_t i = 0; i < queue.size(); ++i) {
    queue[i].frame_tick = static_cast<int64_t>(i + 1);
    queue[i].timestamp_microsec = i * 33333 + (i * 7919) % 5000;
  }
  for (auto _ : state) {
    std::deque<vvw::Frame> frames = queue;
    vvw::skipFrames(frames, 5, false);
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_SkipFrames);

// Copying the same queue alone, the part of the above that is not thinning.
void BM_CopyQueue(benchmark::State& state) {
  const std::deque<vvw::Frame> queue(30);
  for (auto _ : state) {
    std::deque<vvw::Frame> frames = queue;
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_CopyQueue);

// One colour frame and one depth map (the argument's width, 4:3) 33,333 us
// apart with the depth map 5 ms late, per call pair; the released frames
// are cleared now and then outside the timing.
void BM_DepthPairing(benchmark::State& state) {
  vvw::TrackingSettings settings = rigSettings();
  settings.depth_data_flag = true;
  ConveyorRig rig(1, 3, settings);
  const int cols = static_cast<int>(state.range(0));
  const int rows = cols * 3 / 4;
  std::vector<uint16_t> pixels(static_cast<size_t>(rows * cols), 1000);
  deze::DepthMapRaw depth;
  depth.depth_map_rows = rows;
  depth.depth_map_cols = cols;
  depth.depth_unit_in_millimeters = 1;
  depth.depth_data = pixels.data();
  depth.depth_data_stride_in_bytes = cols * 2;
  uint64_t t = 0;
  for (auto _ : state) {
    rig.feed(0, t);
    rig.intake.addDepthFrame(depth, 0, t + 5000);
    t += 33333;
    if (rig.block.frames_queue[0].size() > 30) {
      state.PauseTiming();
      rig.block.frames_queue[0].clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DepthPairing)->Arg(64)->Arg(640);

}  // namespace

BENCHMARK_MAIN();
