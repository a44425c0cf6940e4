// The video worker's tracking conveyors, tracking and checks only (the
// finishing step only notes the time): frames per second per stream and
// in total, and the time from addVideoFrame to the finished state, for 1,
// 4 and 8 streams of the face clip at 640 × 480 and 1280 × 720 with
// "fdatracker" (the real ULD detector and face-mesh network), against the
// engine's own single-thread capture loop: one FDA tracker capturer per
// stream, capturing the same frames of all streams one after another on
// one thread (baseline). "facetracker" rows run the drawn-pattern clip.
// And checkLightAndBlur per call against the bare OpenCV recipe. Each
// frame row: one warm-up run, then the median of three.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/api_object.h"
#include "astronaut_fda.h"
#include "capturer/capturer.h"
#include "engine_scratch_root.h"
#include "fda_capturer_inputs.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "preprocessing/similarity.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vardo_settings_harness.h"
#include "video_worker/check_stages.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker/worker_tracking.h"
#include "video_worker_harness.h"
#include "whole_road_rig.h"

namespace {

namespace vvw = deze::facerec::vardovideoworker;
using deze::facerec::apiException;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100;

const char* clipName(int height, bool pattern) {
  if (pattern) return "pattern_walk_720p.mp4";
  return height == 480 ? "face_walk_480p.mp4" : "face_walk_720p.mp4";
}

// The clip's first frames, kept for every run.
const std::vector<cv::Mat>& clip(int height, bool pattern) {
  static std::map<std::string, std::vector<cv::Mat>> clips;
  const std::string name = clipName(height, pattern);
  std::vector<cv::Mat>& frames = clips[name];
  if (frames.empty()) {
    cv::VideoCapture capture(std::string(VUD_BENCH_CLIPS) + "/" + name);
    for (cv::Mat frame; static_cast<int>(frames.size()) < kFrames && capture.read(frame);)
      frames.push_back(frame.clone());
    if (frames.size() != kFrames) throw std::runtime_error("short clip " + name);
  }
  return frames;
}

std::unique_ptr<vvw::VardoSettings> settings(const engine_bench::ScratchRoot& root, int streams,
                                             bool facetracker) {
  const std::string members =
      facetracker
          ? deze::facerec::vw_testing::workerConfigMembers("video_worker_facetracker.xml")
          : deze::facerec::vw_testing::workerConfigMembers("video_worker_fdatracker.xml",
                                                           engine_testing::road::meshTrackerChanges()) +
                engine_testing::uldNetworkMembers(VUD_BENCH_ORT_LINKS);
  const cv::FileStorage file(root.write("video_worker", members), cv::FileStorage::READ);
  deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
  auto params = deze::facerec::vw_testing::creationParams();
  params.streams_count = streams;
  params.processing_threads_count = 0;
  vvw::EngineMakers makers;
  return vvw::readVardoSettings(config, params, root.sdkDir(), makers);
}

// A worker whose finishing step notes when each frame was finished.
class TimedWorker {
 public:
  TimedWorker(const engine_bench::ScratchRoot& root, int streams, bool facetracker)
      : _streams(streams), _added(static_cast<size_t>(streams)) {
    auto s = settings(root, streams, facetracker);
    vvw::VardoStages stages = vvw::trackingStages(*s);
    stages.finisher = [this](vvw::TrackingState& state, int stream_id) {
      const auto now = Clock::now();
      const std::lock_guard<std::mutex> lock(_mutex);
      const auto& added = _added[static_cast<size_t>(stream_id)];
      const auto at = added.find(state.frame_id);
      if (at != added.end()) _latencies.push_back(now - at->second);
    };
    _worker = std::make_unique<vvw::VardoVideoWorker>(_harness.params(), std::move(s),
                                                      std::move(stages));
    _worker->setThisVW(&_harness, &_error);
  }

  // Every frame to every stream, each stream's next frame as soon as its
  // conveyor took the previous one, so that none is thinned out. Returns
  // when the last frames have been taken; the conveyors still hold their
  // last few frames then.
  void run(const std::vector<cv::Mat>& frames) {
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      for (auto& added : _added) added.clear();
      _latencies.clear();
    }
    for (const cv::Mat& frame : frames)
      for (int s = 0; s < _streams; ++s) add(frame, s);
  }

  std::vector<Clock::duration> latencies() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _latencies;
  }

 private:
  void add(const cv::Mat& frame, int s) {
    vvw::TrackingBlock& block = _worker->trackingBlock();
    // Waits for the stream's conveyor to take its previous frame.
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(block.frames_queue_mutex[s]);
        if (block.frames_queue[s].empty()) break;
      }
      std::this_thread::yield();
    }
    const auto at = Clock::now();
    const int id = _worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0,
                                          s, vvw::kNoTimestamp, &_error);
    if (id < 0) throw std::runtime_error("frame refused");
    const std::lock_guard<std::mutex> lock(_mutex);
    _added[static_cast<size_t>(s)][id] = at;
  }

  const int _streams;
  deze::facerec::vw_testing::Harness _harness;
  apiException* _error = nullptr;
  mutable std::mutex _mutex;
  std::vector<std::map<int, Clock::time_point>> _added;
  std::vector<Clock::duration> _latencies;
  std::unique_ptr<vvw::VardoVideoWorker> _worker;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, int streams, size_t frames, Clock::duration elapsed,
            std::vector<Clock::duration> latencies) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["fps_total"] = static_cast<double>(frames) / seconds;
  state.counters["fps_stream"] = static_cast<double>(frames) / seconds / streams;
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["latency_ms_p50"] = ms(latencies[latencies.size() / 2]);
  state.counters["latency_ms_p90"] = ms(latencies[latencies.size() * 9 / 10]);
}

void workerRows(benchmark::State& state, bool facetracker) {
  const int streams = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const engine_bench::ScratchRoot root;
  TimedWorker worker(root, streams, facetracker);
  const std::vector<cv::Mat>& frames = clip(height, facetracker);
  // Warm-up: networks loaded, threads running, the face tracked.
  worker.run(frames);
  for (auto _ : state) {
    const auto start = Clock::now();
    worker.run(frames);
    const auto elapsed = Clock::now() - start;
    const auto latencies = worker.latencies();
    report(state, streams, static_cast<size_t>(streams) * frames.size(), elapsed, latencies);
  }
}

void BM_FdatrackerWorker(benchmark::State& state) { workerRows(state, false); }
BENCHMARK(BM_FdatrackerWorker)
    ->ArgsProduct({{1, 4, 8}, {480, 720}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FacetrackerWorkerPattern(benchmark::State& state) { workerRows(state, true); }
BENCHMARK(BM_FacetrackerWorkerPattern)
    ->ArgsProduct({{1, 4, 8}, {720}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void releaseAll(void* context, void* const* samples, int count) {
  *static_cast<int*>(context) += count;
  for (int i = 0; i < count; ++i)
    deze::facerec::apiObject_destructor(static_cast<deze::facerec::apiObject*>(samples[i]));
}

// One FDA tracker capturer per stream, all on this thread.
void BM_CapturerLoopBaseline(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const engine_bench::ScratchRoot root;
  const std::string path =
      root.write("tracker", "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" +
                                engine_testing::kMeshMembers +
                                engine_testing::uldMembers(VUD_BENCH_ORT_LINKS));
  std::vector<std::unique_ptr<deze::facerec::CapturerImpl>> capturers;
  for (int s = 0; s < streams; ++s)
    capturers.push_back(deze::facerec::Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr));
  const std::vector<cv::Mat>& frames = clip(height, false);
  // Every frame to every capturer; false when a capture failed.
  std::vector<Clock::duration> latencies;
  const auto pass = [&] {
    latencies.clear();
    for (const cv::Mat& frame : frames) {
      for (auto& capturer : capturers) {
        const auto at = Clock::now();
        int received = 0;
        apiException* e = nullptr;
        capturer->capture(frame.data, frame.cols, frame.rows, 2, false, -1, -1, -1, -1, &received,
                          &releaseAll, &e);
        if (e) {
          state.SkipWithError(e->message.c_str());
          deze::facerec::apiObject_destructor(e);
          return false;
        }
        latencies.push_back(Clock::now() - at);
      }
    }
    return true;
  };
  // Warm-up: networks loaded, the face found.
  if (!pass()) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pass()) return;
    report(state, streams, static_cast<size_t>(streams) * frames.size(), Clock::now() - start,
           latencies);
  }
}
BENCHMARK(BM_CapturerLoopBaseline)
    ->ArgsProduct({{1, 4, 8}, {480, 720}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- checkLightAndBlur --------------------------------------------------------------

cv::Mat astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return picture;
}

struct Face {
  std::shared_ptr<imaget::ImageT> image;
  vud::fitter::VudKeyPoints points = engine_testing::astronautFda();
};

Face face() {
  return {imaget::ImageT::makeFromMat(astronaut(), false, true)};
}

void BM_CheckLightAndBlur(benchmark::State& state) {
  const Face f = face();
  int32_t brightness = 0, range = 0;
  float blur = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(vvw::checkLightAndBlur(f.image, f.points, 25, 35, 0.15f, true,
                                                    &brightness, &range, &blur));
}
BENCHMARK(BM_CheckLightAndBlur)->Unit(benchmark::kMicrosecond);

// The same measures with OpenCV's calls on the picture itself.
void BM_CheckLightAndBlurBareRecipe(benchmark::State& state) {
  const cv::Mat picture = astronaut();
  const vud::fitter::VudKeyPoints points = engine_testing::astronautFda();
  const cv::Point2f left = points[vud::fitter::VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2f right = points[vud::fitter::VudKeyPoints::FF_RIGHT_EYE];
  const float a = -1.f / 128, b = 3.f / 128;
  const cv::Mat kernel = (cv::Mat_<float>(4, 4) << a, a, a, a, a, b, b, a, a, b, b, a, a, a, a, a);
  for (auto _ : state) {
    const cv::Mat m = vud::preprocessors::common::getTransf({8, 12}, {32, 12}, left, right);
    cv::Mat crop, grey, small, blurred, detail, blurred_detail, hist;
    cv::warpAffine(picture, crop, m, {40, 44}, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, 0);
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
    const int channels[] = {0};
    const int size[] = {256};
    const float span[] = {0, 256};
    const float* ranges[] = {span};
    cv::calcHist(&grey, 1, channels, cv::Mat(), hist, 1, size, ranges);
    cv::resize(grey, small, cv::Size(), 0.42f, 0.42f, cv::INTER_LINEAR);
    cv::blur(small, blurred, cv::Size(7, 7));
    cv::filter2D(small, detail, CV_32F, kernel);
    cv::filter2D(blurred, blurred_detail, CV_32F, kernel);
    benchmark::DoNotOptimize(cv::norm(blurred_detail) / cv::norm(detail) + hist.at<float>(0));
  }
}
BENCHMARK(BM_CheckLightAndBlurBareRecipe)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
