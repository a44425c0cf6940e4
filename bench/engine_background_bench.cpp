// The video worker's background blocks. Template processing: templates per
// second of the astronaut's face with 1, 2 and 4 processing threads (each
// with its own METHOD6v6 recogniser over the reference part set), against
// Recognizer::processing called in a bare loop on one thread. The age and
// gender block: estimates per second with 1 and 4 threads against the
// estimator called in a bare loop (a block calls its estimator from one
// thread at a time, so more threads do not add estimates). And one merge of
// a new sample into a queue of 100 tasks. The estimator rows load the engine
// root's ONNX Runtime: run with VUD_ONNXRUNTIME_DIRS naming its lib folder.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "astronaut_fda.h"
#include "cnn/adapter_onnx.h"
#include "estimators/estimators.h"
#include "image/image_t.h"
#include "recognizer/recognizer.h"
#include "recognizer_keys.h"
#include "sample/raw_sample.h"
#include "video_worker/estimator_block.h"
#include "video_worker/processing.h"
#include "video_worker/tracking_block.h"
#include "vud/modules/model_keys.h"
#include "worker_rig.h"

namespace {

using namespace deze::facerec;
using namespace deze::facerec::vardovideoworker;

const std::string kRoot = VUD_BENCH_ENGINE_ROOT;

// The reference part set's keys and the root's ONNX Runtime, once.
void prepareEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    vud::cnn::AdapterONNX::setONNXDllPath(kRoot + "/lib/libonnxruntime.so");
    engine_bench::setRecognizerKeyBlocks(VUD_BENCH_ENGINE_TEST_MODELS);
  });
}

std::shared_ptr<Recognizer> makeRecognizer() {
  prepareEngine();
  return std::shared_ptr<Recognizer>(Recognizer::createRecognizer(
      (kRoot + "/conf/facerec/recognizer_method6v6.xml").c_str(), 0, nullptr, nullptr,
      Recognizer::Flags{true, false, true, false}, 0));
}

RawSample astronaut(int id) {
  static const auto image = imaget::ImageT::makeFromMat(
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR), false,
      true);
  bool rejected = true;
  return RawSample::makeRawSample(image, engine_testing::astronautFda(),
                                  cv::RotatedRect({224, 118}, {150, 170}, 0), id,
                                  RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected, 0.99f,
                                  vud::fitter::VudKeyPoints(), -1);
}

std::shared_ptr<TrackedFace> trackOf(int id, const RawSample& sample) {
  auto face = std::make_shared<TrackedFace>();
  face->track_id = id;
  face->best_quality_init = face->last_good_sample_set = true;
  face->best_quality = 0.5f;
  face->best_quality_sample = face->last_good_sample = sample;
  return face;
}

void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_TemplatesBareLoop(benchmark::State& state) {
  const auto recognizer = makeRecognizer();
  const RawSample sample = astronaut(1);
  for (auto _ : state) {
    std::unique_ptr<const TemplateImpl> made(recognizer->processing(sample));
    benchmark::DoNotOptimize(made.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplatesBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per iteration 32 allowed tasks of 32 tracks, until every one is a template.
void BM_TemplatesByBlock(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kTasks = 32;
  deze::facerec::vw_testing::WorkerRigOptions options;
  options.streams = 1;
  options.processing_threads = 1;
  options.free_recognizer = makeRecognizer();
  deze::facerec::vw_testing::WorkerRig rig(options);
  ProcessingBlock block(1, threads);
  for (int i = 0; i < threads; ++i) block.recognizers4processing[i] = makeRecognizer();
  block.consecutive_match_count_for_match_found_callback = 3;
  ProcessingHost host;
  host.tracking_block = &rig.worker->trackingBlock();
  host.stream_gates = &rig.worker->streamGates();
  host.worker = rig.worker.get();
  host.report = [&state](const vud::utils::rassert::Error& e) { state.SkipWithError(e.what()); };
  block.start(host);
  std::vector<Face4Processing> tasks;
  std::vector<std::shared_ptr<TrackedFace>> faces;
  for (int k = 0; k < kTasks; ++k) {
    faces.push_back(trackOf(k, astronaut(k)));
    Face4Processing task;
    task.quality = 0.5f;
    task.sample = faces.back()->best_quality_sample;
    task.this_is_best_quality = true;
    task.tracked_face = faces.back();
    tasks.push_back(task);
  }
  for (auto _ : state) {
    for (const auto& face : faces) face->in_template_processing = 1;
    block.addNewAndRemoveDeadProcessingTasks(0, tasks, {});
    waitUntil([&] {
      for (const auto& face : faces)
        if (face->in_template_processing != 0) return false;
      return true;
    });
  }
  block.stop();
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TemplatesByBlock)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<AgeGenderEstimator> makeAgeGender() {
  prepareEngine();
  return AgeGenderEstimator::createAgeGenderEstimator(
      (kRoot + "/conf/facerec/age_gender_estimator_v3.xml").c_str());
}

void BM_EstimatesBareLoop(benchmark::State& state) {
  const auto estimator = makeAgeGender();
  const RawSample sample = astronaut(1);
  for (auto _ : state) benchmark::DoNotOptimize(estimator->estimateAgeGender(sample));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstimatesBareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per iteration every one of 16 tracks' best quality rises, until each is
// estimated again.
void BM_EstimatesByBlock(benchmark::State& state) {
  constexpr int kTracks = 16;
  const bool off = false;
  const float zero = 0;
  const int streams = 1;
  TrackingBlock tracking(streams, off, zero, zero);
  std::vector<std::shared_ptr<TrackedFace>> faces;
  for (int k = 0; k < kTracks; ++k) {
    faces.push_back(trackOf(k, astronaut(k)));
    tracking.tracked_face_lists[0].push_back(faces.back());
  }
  AgeGenderBlock block(1, static_cast<int>(state.range(0)));
  block.estimator = makeAgeGender();
  block.start(tracking, [&state](const vud::utils::rassert::Error& e) {
    state.SkipWithError(e.what());
  });
  float quality = 0.5f;
  for (auto _ : state) {
    quality += 0.01f;
    {
      const std::lock_guard<std::mutex> lock(tracking.tracked_face_lists_mutex[0]);
      for (const auto& face : faces) face->best_quality = quality;
    }
    waitUntil([&] {
      const std::lock_guard<std::mutex> lock(tracking.tracked_face_lists_mutex[0]);
      for (const auto& face : faces)
        if (face->estimation_result<AgeGenderBlock>().estimated_key != quality) return false;
      return true;
    });
  }
  block.stop();
  state.SetItemsProcessed(state.iterations() * kTracks);
}
BENCHMARK(BM_EstimatesByBlock)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new sample of a track with one queued task, among 100 queued tasks of
// 100 tracks; it replaces the track's task, so the queue stays at 100.
void BM_MergeInto100(benchmark::State& state) {
  ProcessingBlock block(2, 0);
  block.consecutive_match_count_for_match_found_callback = 3;
  std::vector<std::shared_ptr<TrackedFace>> faces;
  for (int k = 0; k < 100; ++k) {
    faces.push_back(trackOf(k, astronaut(k)));
    Face4Processing task;
    task.stream_id = k % 2;
    task.quality = 0.5f;
    task.sample = faces.back()->best_quality_sample;
    task.tracked_face = faces.back();
    block.processing_task.push_back(task);
  }
  Face4Processing added = block.processing_task[51];
  added.need_more_matches = false;
  added.quality = 0.6f;
  for (auto _ : state) {
    added.quality += 1e-6f;
    block.addNewAndRemoveDeadProcessingTasks(1, {added}, {});
  }
  if (block.tasks().size() != 100) state.SkipWithError("the queue changed size");
}
BENCHMARK(BM_MergeInto100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
