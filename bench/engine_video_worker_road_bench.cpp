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
// Each row: a warm-up pass over the clip, then the median of three passes.
// A pass ends once every stream's last clip frame was delivered, so
// `dropped` counts the clip frames the worker thinned out and never
// delivered (none in the fed rows), and `faces` the faces of the delivered
// frames (the captured faces in the baseline; a row without any measured
// no recognition and is not valid).
// Baseline: the engine's own single-thread capture and recognise loop on
// the same frames (one FDA tracker capturer per stream, then processing and
// a search of the same 10,000 templates for every captured face, all
// streams one after another on one thread), detecting as often as the
// worker's file says (beside the paced rows) or on every frame (beside the
// fed rows, whose need_stable_results waits for a detection on every
// frame). And the worker's creation and destruction against its settings
// pass alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include "worker_road_rows.h"
#include "wrapper_worker_road.h"

namespace {

using VW = deze::VideoWorker;
using engine_bench::Clock;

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
    for (const bool every_frame : {false, true})
      std::ofstream(dir_.path() + "/conf/facerec/" + capturerFile(every_frame))
          << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
             "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>"
          << engine_testing::kMeshMembers << engine_testing::uldMembers(kRoot + "/lib")
          << engine_bench::detectionPeriodMembers(kRoot + "/conf/facerec/" + kWorkerConfig,
                                                  every_frame)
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

  // The baseline's tracker capturer, detecting as often as the worker's
  // file says or, as need_stable_results makes the worker do, on every
  // frame.
  static std::string capturerFile(bool every_frame) {
    return every_frame ? "bench_tracker_capturer_every_frame.xml" : "bench_tracker_capturer.xml";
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

void onTracking(const VW::TrackingCallbackData& d, void* user) {
  static_cast<engine_bench::FrameTiming*>(user)->tracked(
      static_cast<int>(d.stream_id), d.frame_id, static_cast<int>(d.samples.size()));
}

// One worker per row. Fed: each stream's next frame once fewer than
// kWindow of its frames are without callback. Paced: every stream's next
// frame 1/kFps after the last. A pass ends once every stream's last clip
// frame (or a later flush frame) was delivered.
void workerRow(benchmark::State& state, bool paced) {
  const int streams = static_cast<int>(state.range(0));
  const std::vector<cv::Mat>& frames = clip(static_cast<int>(state.range(1)));
  const BenchRoot& r = root();
  const auto vw = r.service->createVideoWorker(params(streams, !paced));
  vw->setDatabase(r.gallery);
  uint64_t time = 0;
  const auto pass = [&] {
    engine_bench::FrameTiming timing(streams);
    std::vector<int64_t> handed(static_cast<size_t>(streams), 0);
    const int id = vw->addTrackingCallbackU(&onTracking, &timing);
    const auto start = Clock::now();
    auto next = start;
    // One frame to each stream; `clip_frame` whether it counts.
    const auto round = [&](const cv::Mat& frame, bool clip_frame) {
      if (paced) std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 / kFps);
      for (int s = 0; s < streams; ++s) {
        if (!paced) timing.waitWindow(s, handed[static_cast<size_t>(s)], kWindow);
        const auto at = Clock::now();
        const int32_t frame_id = vw->addVideoFrame(wrapper_road::rawImage(frame), s, time);
        ++handed[static_cast<size_t>(s)];
        if (clip_frame) timing.added(s, frame_id, at);
      }
      time += 1000000 / kFps;
    };
    for (const cv::Mat& frame : frames) round(frame, true);
    for (int flush = 0;
         !timing.waitDelivered(paced || flush == 0 ? Clock::duration()
                                                   : std::chrono::milliseconds(200));
         ++flush) {
      if (flush == 50) throw std::runtime_error("the clip's last frames were never delivered");
      round(frames.back(), false);
    }
    vw->removeTrackingCallback(id);
    return timing.figures(start);
  };
  engine_bench::measurePasses(state, pass);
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

// The same frames through one tracker capturer per stream, detecting as
// often as the worker's trackers (the paced rows) or on every frame (the
// fed rows, whose need_stable_results waits for a detection on every
// frame), with processing and a search with the worker's search_k for
// every captured face, on this thread.
void BM_CaptureRecogniseLoopBaseline(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::vector<cv::Mat>& frames = clip(static_cast<int>(state.range(1)));
  const BenchRoot& r = root();
  std::vector<deze::light_shared_ptr<deze::Capturer>> capturers;
  for (int s = 0; s < streams; ++s)
    capturers.push_back(
        r.service->createCapturer(deze::Config(BenchRoot::capturerFile(state.range(2) != 0))));
  std::vector<deze::light_shared_ptr<deze::Template>> templates;
  for (const auto& e : r.gallery) templates.push_back(e.face_template);
  const auto index = r.recognizer->createIndex(templates, 1, 1);
  const int k = std::stoi(engine_bench::workerSetting(kRoot + "/conf/facerec/" + kWorkerConfig,
                                                      "search_k"));
  const auto pass = [&] {
    engine_bench::PassFigures f;
    f.streams = streams;
    const auto start = Clock::now();
    for (const cv::Mat& frame : frames) {
      for (const auto& capturer : capturers) {
        const auto at = Clock::now();
        for (const auto& sample : capturer->capture(wrapper_road::rawImage(frame))) {
          const auto templ = r.recognizer->processing(*sample);
          benchmark::DoNotOptimize(
              r.recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, {templ}, *index, k));
          ++f.faces;
        }
        f.latencies.push_back(Clock::now() - at);
      }
    }
    f.elapsed = Clock::now() - start;
    f.added = f.tracked = static_cast<int64_t>(f.latencies.size());
    return f;
  };
  engine_bench::measurePasses(state, pass);
}
BENCHMARK(BM_CaptureRecogniseLoopBaseline)
    // The last argument 1: detection on every frame, as in the fed rows.
    ->ArgsProduct({{1, 4, 8}, {480, 720}, {0, 1}})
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

int main(int argc, char** argv) {
  return engine_bench::runWithRuntimeFolders(argc, argv, VUD_BENCH_ORT_LINKS, kRoot);
}
