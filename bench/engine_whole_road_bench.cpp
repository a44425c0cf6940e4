// The video worker's whole road ("fdatracker" with the real ULD detector
// and face mesh, frame finishing, one template processing thread and the
// matching thread on the real recogniser, short-time identification):
// frames per second per stream and in total, and the time from
// addVideoFrame to the frame's tracking callback and to the match callback
// of a face of that frame, for 1, 4 and 8 streams of the 480p face clip,
// against the engine's own single-thread loop (one FDA tracker capturer per
// stream, the recogniser's processing and search of every captured face,
// stream after stream). And the matching thread's
// templates per second against databases of 1,000, 10,000 and 100,000
// templates with search_k 1 and 5, against the recogniser's search of the
// same templates in a bare loop. Each row: one warm-up run, then the
// median of three. The road rows and their baseline report the faces of
// the delivered (or captured) frames: a row without any measured no
// recognition and is not valid.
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
#include "worker_road_rows.h"

namespace {

namespace road = engine_testing::road;
namespace vvw = deze::facerec::vardovideoworker;
using Clock = std::chrono::steady_clock;
using deze::facerec::RawSample;
using deze::facerec::vw_testing::Delivery;

constexpr int kFrames = 100;
const std::string kRoot = VUD_BENCH_ENGINE_ROOT;
// The database of the road rows and of their baseline.
constexpr int kRoadDatabase = 1000;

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

// The k nearest elements of one search.
struct Nearest {
  explicit Nearest(int k)
      : elements(static_cast<size_t>(k)), distances(elements.size()), fars(elements.size()),
        frrs(elements.size()), scores(elements.size()) {}
  void search(const deze::facerec::Recognizer& recognizer, const deze::facerec::TemplateImpl& templ,
              const deze::facerec::TemplatesIndexImpl& index) {
    const deze::facerec::TemplateImpl* query[] = {&templ};
    recognizer.search(false, 1, query, index, static_cast<int>(elements.size()),
                      {elements.data(), distances.data(), fars.data(), frrs.data(), scores.data()});
  }
  std::vector<int64_t> elements;
  std::vector<float> distances, fars, frrs, scores;
};

// Every stream's last clip frame delivered: flush frames (the clip's
// last) push it out of the conveyor.
void flush(road::RoadWorker& run, engine_bench::FrameTiming& timing, int streams) {
  for (int round = 0;
       !timing.waitDelivered(round == 0 ? Clock::duration() : std::chrono::milliseconds(200));
       ++round) {
    if (round == 50) throw std::runtime_error("the clip's last frames were never delivered");
    for (int s = 0; s < streams; ++s) run.feed(clip().back(), s);
  }
}

// The whole road; the tracking callback notes when each frame arrived.
// The first pass over the clip warms the worker up (networks loaded,
// threads running); the next starts the clip again on the same streams.
void BM_RoadWorker(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const engine_bench::ScratchRoot root;
  road::RoadOptions options;
  // A distance the real network keeps between one person's faces.
  options.sti_threshold = 1000;
  options.streams = streams;
  // The database holds nobody of the clip: a match callback for every
  // series, found or not, times the matching.
  options.changes = {{"not_found_match_found_callback", "1"}};
  const std::string run_file = recognizerFile(root);
  road::RoadWorker run(root, VUD_BENCH_ORT_LINKS, run_file, options);
  run.harness.keep = false;
  const auto recognizer = road::recognizer(run_file);
  run.setDatabase(database(*recognizer, kRoadDatabase));
  std::unique_ptr<engine_bench::FrameTiming> timing;
  std::mutex mutex;
  std::function<void(const Delivery&)> note = [&](const Delivery& d) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (timing)
      timing->tracked(static_cast<int>(d.slots[0]), d.slots[1],
                      static_cast<int>(d.sample_ids.size()));
  };
  std::function<void(const Delivery&)> match = [&](const Delivery& d) {
    using F = deze::StructStorageFields;
    const std::lock_guard<std::mutex> lock(mutex);
    if (timing) timing->matched(static_cast<int>(d.slots[F::stream_id]), d.slots[F::frame_id]);
  };
  const auto subscriber =
      deze::facerec::vw_testing::subscriber(&deze::facerec::vw_testing::functionSubscriber);
  deze::facerec::apiException* e = nullptr;
  run.worker->addTrackingCallback(subscriber, &note, &e);
  run.worker->addMatchFoundCallbackExt(subscriber, &match, &e);
  const auto pass = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      timing = std::make_unique<engine_bench::FrameTiming>(streams);
    }
    const auto start = Clock::now();
    for (const cv::Mat& frame : clip()) {
      for (int s = 0; s < streams; ++s) {
        const auto at = Clock::now();
        timing->added(s, run.feed(frame, s), at);
      }
    }
    flush(run, *timing, streams);
    return timing->figures(start);
  };
  engine_bench::measurePasses(state, pass);
  const std::string error = run.firstError();
  if (!error.empty()) state.SkipWithError(error.c_str());
  // Before the subscriber's state goes.
  run.worker.reset();
}
BENCHMARK(BM_RoadWorker)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
    block.matching_queue_cv.notify_one();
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
  Nearest nearest(k);
  const auto pass = [&] {
    for (int i = 0; i < kQueries; ++i)
      nearest.search(*recognizer, *pointers[static_cast<size_t>(i) % pointers.size()], *index);
  };
  pass();
  for (auto _ : state) pass();
  state.counters["templates_per_s"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate);
}

void matchingArgs(benchmark::internal::Benchmark* b) {
  // Half a second of passes: a pass against 1,000 templates takes a few
  // milliseconds, one against 100,000 a fifth of a second.
  b->ArgsProduct({{1000, 10000, 100000}, {1, 5}})
      ->MinTime(0.5)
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

// One FDA tracker capturer per stream on this thread, detecting as often
// as the worker's trackers, every captured face made into a template and
// searched in the worker's database with the worker's search_k.
void BM_CaptureRecogniseLoopBaseline(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const engine_bench::ScratchRoot root;
  const auto recognizer = road::recognizer(recognizerFile(root));
  const road::Database db = database(*recognizer, kRoadDatabase);
  const auto pointers = db.pointers();
  const std::unique_ptr<deze::facerec::TemplatesIndexImpl> index(
      recognizer->createIndex(true, 1, pointers.size(), pointers.data()));
  const std::string worker_file = kRoot + "/conf/facerec/video_worker_fdatracker.xml";
  const int k = std::stoi(engine_bench::workerSetting(worker_file, "search_k"));
  const std::string path = root.write(
      "tracker", "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" +
                     engine_testing::kMeshMembers + engine_testing::uldMembers(VUD_BENCH_ORT_LINKS) +
                     engine_bench::detectionPeriodMembers(worker_file));
  std::vector<std::unique_ptr<deze::facerec::CapturerImpl>> capturers;
  for (int s = 0; s < streams; ++s)
    capturers.push_back(deze::facerec::Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr));
  Nearest nearest(k);
  const auto pass = [&] {
    engine_bench::PassFigures f;
    f.streams = streams;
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
          nearest.search(*recognizer, *templ, *index);
        }
        f.faces += static_cast<int64_t>(faces.size());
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
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return engine_bench::runWithRuntimeFolders(argc, argv, VUD_BENCH_ORT_LINKS, kRoot);
}
