// The video worker's whole road ("fdatracker" with the real ULD detector
// and face mesh, frame finishing, one template processing thread and the
// matching thread on the real recogniser, short-time identification):
// frames per second per stream and in total, and the time from
// addVideoFrame to the frame's tracking callback, for 1, 4 and 8 streams of
// the 480p face clip, against the engine's own single-thread loop (one FDA
// tracker capturer per stream, the recogniser's processing and search of
// every captured face, stream after stream). And the matching thread's
// templates per second against databases of 1,000, 10,000 and 100,000
// templates with search_k 1 and 5, against the recogniser's search of the
// same templates in a bare loop. Each row: one warm-up run, then the
// median of three.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "astronaut_fda.h"
#include "engine_scratch_root.h"
#include "recognizer_keys.h"
#include "whole_road_rig.h"

namespace {

namespace road = engine_testing::road;
namespace vvw = deze::facerec::vardovideoworker;
using Clock = std::chrono::steady_clock;
using deze::facerec::RawSample;
using deze::facerec::vw_testing::Delivery;

constexpr int kFrames = 100;
const std::string kRoot = VUD_BENCH_ENGINE_ROOT;

// The recogniser's key blocks (again for every root, whose making loads
// the key table afresh) and its file in `root`; once per root, since the
// model cache refuses a path asked with other key blocks.
std::string recognizerFile(const engine_bench::ScratchRoot& root) {
  engine_bench::setRecognizerKeyBlocks(VUD_BENCH_ENGINE_TEST_MODELS);
  return road::writeRecognizerFile(root, kRoot + "/conf/facerec");
}

const std::vector<cv::Mat>& clip() {
  static const std::vector<cv::Mat> frames =
      road::clipFrames(std::string(VUD_BENCH_CLIPS) + "/face_walk_480p.mp4", kFrames);
  return frames;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, int streams, Clock::duration elapsed,
            std::vector<Clock::duration> latencies) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double frames = static_cast<double>(streams) * kFrames;
  state.counters["fps_total"] = frames / seconds;
  state.counters["fps_stream"] = frames / seconds / streams;
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["latency_ms_p50"] = ms(latencies[latencies.size() / 2]);
  state.counters["latency_ms_p90"] = ms(latencies[latencies.size() * 9 / 10]);
}

// The whole road; the tracking callback notes when each frame arrived.
void BM_RoadWorker(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const engine_bench::ScratchRoot root;
  road::RoadOptions options;
  // A distance the real network keeps between one person's faces.
  options.sti_threshold = 1000;
  options.streams = streams;
  road::RoadWorker run(root, VUD_BENCH_ORT_LINKS, recognizerFile(root), options);
  run.harness.keep = false;
  std::mutex mutex;
  std::map<std::pair<int, int>, Clock::time_point> added, arrived;
  std::function<void(const Delivery&)> note = [&](const Delivery& d) {
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex);
    arrived[{static_cast<int>(d.slots[0]), static_cast<int>(d.slots[1])}] = now;
  };
  deze::facerec::apiException* e = nullptr;
  run.worker->addTrackingCallback(
      deze::facerec::vw_testing::subscriber(&deze::facerec::vw_testing::functionSubscriber),
      &note, &e);
  const auto pass = [&] {
    const auto start = Clock::now();
    for (const cv::Mat& frame : clip()) {
      for (int s = 0; s < streams; ++s) {
        const auto at = Clock::now();
        const int id = run.feed(frame, s);
        const std::lock_guard<std::mutex> lock(mutex);
        added[{s, id}] = at;
      }
    }
    return Clock::now() - start;
  };
  // Warm-up: networks loaded, threads running, the face tracked.
  pass();
  for (auto _ : state) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      added.clear();
      arrived.clear();
    }
    const auto elapsed = pass();
    std::vector<Clock::duration> latencies;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, at] : arrived) {
      const auto from = added.find(key);
      if (from != added.end()) latencies.push_back(at - from->second);
    }
    report(state, streams, elapsed, latencies);
  }
  // Before the subscriber's state goes.
  run.worker.reset();
}
BENCHMARK(BM_RoadWorker)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A database of `size` elements: jittered crops of the astronaut's face,
// 50 different templates repeated to size.
road::Database database(const deze::facerec::Recognizer& recognizer, int size) {
  static std::vector<road::TemplatePtr> crops;
  if (crops.empty()) {
    const cv::Mat picture =
        cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
    const auto image = imaget::ImageT::makeFromMat(picture, false, true);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> jitter(-4, 4);
    for (int i = 0; i < 50; ++i) {
      std::vector<cv::Point2f> points;
      const float dx = jitter(random), dy = jitter(random);
      for (const cv::Point2d& p : engine_testing::astronautFda().getAllCvPoints())
        points.emplace_back(static_cast<float>(p.x) + dx + jitter(random) / 4,
                            static_cast<float>(p.y) + dy + jitter(random) / 4);
      bool rejected = true;
      const RawSample sample = RawSample::makeRawSample(
          image, vud::fitter::constructFdaKeyPoints(points, {}),
          cv::RotatedRect({224 + dx, 118 + dy}, {150, 170}, 0), i,
          deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected, 0.99f,
          vud::fitter::VudKeyPoints(), -1);
      crops.emplace_back(recognizer.processing(sample));
    }
  }
  road::Database out;
  for (int i = 0; i < size; ++i)
    out.add(static_cast<uint64_t>(i), static_cast<uint64_t>(i / 10),
            crops[static_cast<size_t>(i) % crops.size()], 500);
  return out;
}

constexpr int kQueries = 100;

// The worker's matching thread: kQueries templates queued at once, until
// the thread has decided on every one.
void BM_MatchingThread(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const engine_bench::ScratchRoot root;
  road::RoadOptions options;
  options.sti = false;
  options.changes = {{"search_k", std::to_string(k)}, {"matching_queue_size_limit", "0"}};
  const std::string file = recognizerFile(root);
  road::RoadWorker run(root, VUD_BENCH_ORT_LINKS, file, options);
  run.harness.keep = false;
  const auto recognizer = road::recognizer(file);
  const road::Database db = database(*recognizer, size);
  run.setDatabase(db);
  vvw::MatchingBlock& block = run.worker->matchingBlock();
  const auto pass = [&] {
    std::vector<vvw::TrackedFacePtr> faces;
    {
      const std::lock_guard<std::mutex> lock(block.matching_queue_mutex);
      for (int i = 0; i < kQueries; ++i) {
        auto face = std::make_shared<vvw::TrackedFace>();
        face->track_id = 1000 + i;
        face->templates_in_matching = 1;
        faces.push_back(face);
        vvw::FaceTemplate4Matching task;
        task.face_template = db.templates[static_cast<size_t>(i) % db.templates.size()];
        task.tracked_face = face;
        block.matching_queue.push_back(task);
      }
    }
    for (const auto& face : faces)
      while (face->templates_in_matching > 0) std::this_thread::yield();
  };
  pass();
  for (auto _ : state) pass();
  state.counters["templates_per_s"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate);
}

// The recogniser's own search of the same templates, one at a time.
void BM_SearchBareLoop(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const engine_bench::ScratchRoot root;
  const auto recognizer = road::recognizer(recognizerFile(root));
  const road::Database db = database(*recognizer, size);
  const auto pointers = db.pointers();
  const std::unique_ptr<deze::facerec::TemplatesIndexImpl> index(
      recognizer->createIndex(true, 1, pointers.size(), pointers.data()));
  std::vector<int64_t> elements(static_cast<size_t>(k));
  std::vector<float> distances(elements.size()), fars(elements.size()), frrs(elements.size()),
      scores(elements.size());
  const auto pass = [&] {
    for (int i = 0; i < kQueries; ++i) {
      const deze::facerec::TemplateImpl* query[] = {pointers[static_cast<size_t>(i) % pointers.size()]};
      recognizer->search(false, 1, query, *index, k,
                         {elements.data(), distances.data(), fars.data(), frrs.data(),
                          scores.data()});
    }
  };
  pass();
  for (auto _ : state) pass();
  state.counters["templates_per_s"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate);
}

void matchingArgs(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1000, 10000, 100000}, {1, 5}})
      ->Iterations(3)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(BM_MatchingThread)->Apply(matchingArgs);
BENCHMARK(BM_SearchBareLoop)->Apply(matchingArgs);

void releaseInto(void* context, void* const* samples, int count) {
  auto* out = static_cast<std::vector<RawSample>*>(context);
  for (int i = 0; i < count; ++i) {
    auto* object = static_cast<deze::facerec::apiObject*>(samples[i]);
    out->push_back(dynamic_cast<RawSample&>(*object));
    deze::facerec::apiObject_destructor(object);
  }
}

// One FDA tracker capturer per stream on this thread, every captured face
// made into a template and searched in a database of 1,000.
void BM_CaptureRecogniseLoopBaseline(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const engine_bench::ScratchRoot root;
  const auto recognizer = road::recognizer(recognizerFile(root));
  const road::Database db = database(*recognizer, 1000);
  const auto pointers = db.pointers();
  const std::unique_ptr<deze::facerec::TemplatesIndexImpl> index(
      recognizer->createIndex(true, 1, pointers.size(), pointers.data()));
  const std::string path = root.write(
      "tracker", "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" +
                     engine_testing::kMeshMembers + engine_testing::uldMembers(VUD_BENCH_ORT_LINKS));
  std::vector<std::unique_ptr<deze::facerec::CapturerImpl>> capturers;
  for (int s = 0; s < streams; ++s)
    capturers.push_back(deze::facerec::Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr));
  const auto pass = [&] {
    std::vector<Clock::duration> latencies;
    const auto start = Clock::now();
    for (const cv::Mat& frame : clip()) {
      for (auto& capturer : capturers) {
        const auto at = Clock::now();
        std::vector<RawSample> faces;
        deze::facerec::apiException* e = nullptr;
        capturer->capture(frame.data, frame.cols, frame.rows, 2, false, -1, -1, -1, -1, &faces,
                          &releaseInto, &e);
        if (e) throw std::runtime_error(e->message);
        for (const RawSample& face : faces) {
          const std::unique_ptr<const deze::facerec::TemplateImpl> templ(
              recognizer->processing(face));
          int64_t element = -1;
          float distance = 0, far = 0, frr = 0, score = 0;
          const deze::facerec::TemplateImpl* query[] = {templ.get()};
          recognizer->search(false, 1, query, *index, 1, {&element, &distance, &far, &frr, &score});
        }
        latencies.push_back(Clock::now() - at);
      }
    }
    return std::make_pair(Clock::now() - start, latencies);
  };
  pass();
  for (auto _ : state) {
    auto [elapsed, latencies] = pass();
    report(state, streams, elapsed, std::move(latencies));
  }
}
BENCHMARK(BM_CaptureRecogniseLoopBaseline)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
