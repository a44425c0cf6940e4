// The whole video worker through the client wrapper, on the test engine
// root's "fdatracker" worker (ULD detector, face-mesh fitter, every check,
// 2 processing threads, matching against 10,000 templates, short-time
// identification, one age-gender and one emotions thread): frames per
// second per stream and in total, and the time from addVideoFrame to the
// frame's tracking callback, for 1, 4 and 8 streams of the face clip at
// 640 × 480 and 1280 × 720.
//   - Fed: need_stable_results on (nothing dropped), each stream's next
//     frame as soon as fewer than kWindow of its frames are unfinished.
//   - Paced: 25 frames per second per stream, max_frames_queue_size 3;
//     frames the worker dropped are counted.
// Baseline: the engine's own single-thread capture and recognise loop on
// the same frames (one FDA tracker capturer per stream, then processing and
// a search of the same 10,000 templates for every captured face, all
// streams one after another on one thread). And the worker's creation and
// destruction against its settings pass alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "deze/service.h"
#include "deze/video_worker.h"
#include "fda_capturer_inputs.h"
#include "util/overridden_config.h"
#include "vardo_settings_harness.h"
#include "video_worker/vardo_settings.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "wrapper_worker_road.h"

namespace {

using VW = deze::VideoWorker;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100;
constexpr int kGallery = 10000;
constexpr int kFps = 25;
// Unfinished frames per stream in the fed rows: enough for the three
// conveyor stages and the callback on its way.
constexpr int kWindow = 5;
constexpr const char kWorkerConfig[] = "video_worker_fdatracker.xml";
constexpr const char kRecognizer[] = "recognizer_method6v5.xml";
const std::string kRoot = VUD_BENCH_ENGINE_ROOT;

// The test root's files, with a tracker capturer beside them for the
// baseline (links, so that the worker's two files share one root).
class BenchRoot {
 public:
  BenchRoot() {
    namespace fs = std::filesystem;
    vud::modules::model_keys::loadFile(kRoot + "/keys.json");
    fs::create_directories(dir_.path() + "/conf/facerec");
    fs::create_directory_symlink(kRoot + "/share", dir_.path() + "/share");
    fs::create_directory_symlink(kRoot + "/lib", dir_.path() + "/lib");
    for (const auto& entry : fs::directory_iterator(kRoot + "/conf/facerec"))
      fs::create_symlink(entry.path(), dir_.path() + "/conf/facerec/" +
                                           entry.path().filename().string());
    std::ofstream(dir_.path() + "/conf/facerec/bench_tracker_capturer.xml")
        << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
           "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>"
        << engine_testing::kMeshMembers << engine_testing::uldMembers(kRoot + "/lib")
        << "</opencv_storage>\n";
    service = deze::RorurudAreravo::createService(dir_.path() + "/lib/vardorec.so",
                                                  dir_.path() + "/conf/facerec");
    recognizer = service->createRecognizer(deze::Config(kRecognizer), true, true, false);
    threshold = wrapper_road::matchThreshold(*recognizer);
    const cv::Mat astronaut =
        cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
    gallery = wrapper_road::capturedFaces(*service, *recognizer, astronaut, 42, threshold);
    if (gallery.size() != 1) throw std::runtime_error("no astronaut face");
    // The other persons: the astronaut's feature words shuffled, so that
    // every value stays one a network makes.
    std::ostringstream saved;
    gallery[0].face_template->save(saved);
    const std::string bytes = saved.str();
    std::mt19937 random(7);
    for (uint64_t i = 1; i < kGallery; ++i) {
      std::string other = bytes;
      std::vector<uint32_t> words((other.size() - 8) / 4);
      std::memcpy(words.data(), other.data() + 4, words.size() * 4);
      std::shuffle(words.begin(), words.end(), random);
      std::memcpy(other.data() + 4, words.data(), words.size() * 4);
      std::istringstream in(other);
      gallery.push_back({i, 1000 + i, recognizer->loadTemplate(in), threshold});
    }
  }

  std::string confDir() const { return dir_.path() + "/conf/facerec/"; }

  deze::light_shared_ptr<deze::RorurudAreravo> service;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  float threshold = 0;
  std::vector<VW::DatabaseElement> gallery;

 private:
  vud::testing::TempDir dir_;
};

const BenchRoot& root() {
  static const BenchRoot made;
  return made;
}

const std::vector<cv::Mat>& clip(int height) {
  static std::map<int, std::vector<cv::Mat>> clips;
  std::vector<cv::Mat>& frames = clips[height];
  if (frames.empty()) {
    const std::string name = height == 480 ? "face_walk_480p.mp4" : "face_walk_720p.mp4";
    cv::VideoCapture capture(std::string(VUD_BENCH_CLIPS) + "/" + name);
    for (cv::Mat frame; static_cast<int>(frames.size()) < kFrames && capture.read(frame);)
      frames.push_back(frame.clone());
    if (frames.size() != kFrames) throw std::runtime_error("short clip " + name);
  }
  return frames;
}

VW::Params params(int streams, bool stable) {
  VW::Params p;
  p.video_worker_config = deze::Config(kWorkerConfig);
  p.video_worker_config.overrideParameter("need_stable_results", stable ? 1 : 0);
  p.video_worker_config.overrideParameter("max_frames_queue_size", 3);
  p.recognizer_ini_file = kRecognizer;
  p.streams_count = streams;
  p.processing_threads_count = 2;
  p.matching_threads_count = 1;
  p.age_gender_estimation_threads_count = 1;
  p.emotions_estimation_threads_count = 1;
  p.short_time_identification_enabled = true;
  p.short_time_identification_distance_threshold = root().threshold;
  p.short_time_identification_outdate_time_seconds = 5;
  return p;
}

// When each frame was handed over, and when its tracking callback came.
struct Timing {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::map<int64_t, Clock::time_point>> added;
  std::vector<int64_t> tracked;
  std::vector<Clock::duration> latencies;
  Clock::time_point last;

  explicit Timing(int streams) : added(streams), tracked(streams, 0) {}

  static void onTracking(const VW::TrackingCallbackData& d, void* user) {
    const auto now = Clock::now();
    auto& t = *static_cast<Timing*>(user);
    {
      const std::lock_guard<std::mutex> lock(t.mutex);
      auto& added = t.added[static_cast<size_t>(d.stream_id)];
      const auto at = added.find(d.frame_id);
      if (at != added.end()) {
        t.latencies.push_back(now - at->second);
        added.erase(at);
      }
      ++t.tracked[static_cast<size_t>(d.stream_id)];
      t.last = now;
    }
    t.finished.notify_all();
  }

  void add(const VW& vw, const cv::Mat& frame, int s, uint64_t time) {
    const auto at = Clock::now();
    const int32_t id = vw.addVideoFrame(wrapper_road::rawImage(frame), s, time);
    const std::lock_guard<std::mutex> lock(mutex);
    // A callback may have come first: only its count is kept then.
    if (tracked[static_cast<size_t>(s)] <= id) added[static_cast<size_t>(s)][id] = at;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, int streams, int64_t frames, Clock::duration elapsed,
            std::vector<Clock::duration> latencies) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.counters["fps_total"] = static_cast<double>(frames) / seconds;
  state.counters["fps_stream"] = static_cast<double>(frames) / seconds / streams;
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["latency_ms_p50"] = ms(latencies[latencies.size() / 2]);
  state.counters["latency_ms_p99"] = ms(latencies[latencies.size() * 99 / 100]);
}

// One worker per row; the first pass over the clip warms it up.
void workerRow(benchmark::State& state, bool paced) {
  const int streams = static_cast<int>(state.range(0));
  const std::vector<cv::Mat>& frames = clip(static_cast<int>(state.range(1)));
  const BenchRoot& r = root();
  const auto vw = r.service->createVideoWorker(params(streams, !paced));
  vw->setDatabase(r.gallery);
  uint64_t time = 0;
  for (int pass = 0; pass < 2; ++pass) {
    Timing timing(streams);
    const int id = vw->addTrackingCallbackU(&Timing::onTracking, &timing);
    const auto start = Clock::now();
    for (size_t k = 0; k < frames.size(); ++k, time += 1000000 / kFps) {
      if (paced) std::this_thread::sleep_until(start + k * std::chrono::milliseconds(1000 / kFps));
      for (int s = 0; s < streams; ++s) {
        if (!paced) {
          std::unique_lock<std::mutex> lock(timing.mutex);
          timing.finished.wait(lock, [&] {
            return static_cast<int64_t>(k) - timing.tracked[static_cast<size_t>(s)] < kWindow;
          });
        }
        timing.add(*vw, frames[k], s, time);
      }
    }
    // Every frame's callback, or for paced rows one second without any.
    {
      std::unique_lock<std::mutex> lock(timing.mutex);
      const auto all = [&] {
        for (const int64_t n : timing.tracked)
          // The conveyor's later stages keep the two newest frames.
          if (n < static_cast<int64_t>(frames.size()) - 2) return false;
        return true;
      };
      if (paced) {
        while (!all() && !timing.finished.wait_for(lock, std::chrono::seconds(1), all)) {
          if (Clock::now() - timing.last > std::chrono::seconds(1)) break;
        }
      } else {
        timing.finished.wait(lock, all);
      }
    }
    vw->removeTrackingCallback(id);
    if (pass == 0) continue;
    for (auto _ : state) {
      const std::lock_guard<std::mutex> lock(timing.mutex);
      int64_t tracked = 0;
      for (const int64_t n : timing.tracked) tracked += n;
      report(state, streams, tracked, timing.last - start, timing.latencies);
      state.counters["dropped"] =
          static_cast<double>(static_cast<int64_t>(streams) * kFrames - tracked);
    }
  }
  try {
    vw->checkExceptions();
  } catch (const deze::Error& e) {
    state.SkipWithError(e.what());
  }
}

void BM_WorkerFed(benchmark::State& state) { workerRow(state, false); }
BENCHMARK(BM_WorkerFed)
    ->ArgsProduct({{1, 4, 8}, {480, 720}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WorkerPaced(benchmark::State& state) { workerRow(state, true); }
BENCHMARK(BM_WorkerPaced)
    ->ArgsProduct({{1, 4, 8}, {480, 720}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same frames through one tracker capturer per stream, with processing
// and search for every captured face, on this thread.
void BM_CaptureRecogniseLoopBaseline(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::vector<cv::Mat>& frames = clip(static_cast<int>(state.range(1)));
  const BenchRoot& r = root();
  std::vector<deze::light_shared_ptr<deze::Capturer>> capturers;
  for (int s = 0; s < streams; ++s)
    capturers.push_back(r.service->createCapturer(deze::Config("bench_tracker_capturer.xml")));
  std::vector<deze::light_shared_ptr<deze::Template>> templates;
  for (const auto& e : r.gallery) templates.push_back(e.face_template);
  const auto index = r.recognizer->createIndex(templates, 1, 1);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Clock::duration> latencies;
    int64_t faces = 0;
    const auto start = Clock::now();
    for (const cv::Mat& frame : frames) {
      for (const auto& capturer : capturers) {
        const auto at = Clock::now();
        for (const auto& sample : capturer->capture(wrapper_road::rawImage(frame))) {
          const auto templ = r.recognizer->processing(*sample);
          benchmark::DoNotOptimize(
              r.recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, {templ}, *index, 10));
          ++faces;
        }
        latencies.push_back(Clock::now() - at);
      }
    }
    const auto elapsed = Clock::now() - start;
    if (pass == 0) continue;
    for (auto _ : state) {
      report(state, streams, static_cast<int64_t>(streams) * kFrames, elapsed, latencies);
      state.counters["faces"] = static_cast<double>(faces);
    }
  }
}
BENCHMARK(BM_CaptureRecogniseLoopBaseline)
    ->ArgsProduct({{1, 4, 8}, {480, 720}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Creation and destruction of a 4-stream worker through the service.
void BM_WorkerCreateDestroy(benchmark::State& state) {
  const BenchRoot& r = root();
  for (auto _ : state) {
    const auto vw = r.service->createVideoWorker(params(4, false));
    benchmark::DoNotOptimize(vw.get());
  }
}
BENCHMARK(BM_WorkerCreateDestroy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The settings pass of the same worker alone, with the engine's makers
// (recognisers, estimators, trackers, quality model).
void BM_SettingsPassAlone(benchmark::State& state) {
  namespace vvw = deze::facerec::vardovideoworker;
  const BenchRoot& r = root();
  const cv::FileStorage file(r.confDir() + kWorkerConfig, cv::FileStorage::READ);
  const std::string recognizer = r.confDir() + kRecognizer;
  auto p = deze::facerec::vw_testing::creationParams(recognizer.c_str());
  p.streams_count = 4;
  p.processing_threads_count = 2;
  p.matching_threads_count = 1;
  p.age_gender_threads_count = 1;
  p.emotions_threads_count = 1;
  p.short_time_identification_enabled = true;
  p.short_time_identification_distance_threshold = r.threshold;
  p.short_time_identification_outdate_time_seconds = 5;
  for (auto _ : state) {
    deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    vvw::EngineMakers makers;
    benchmark::DoNotOptimize(vvw::readVardoSettings(config, p, r.confDir() + "../../", makers));
  }
}
BENCHMARK(BM_SettingsPassAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
BENCHMARK_MAIN();
