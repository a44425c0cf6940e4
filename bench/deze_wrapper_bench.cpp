// The client wrapper's own cost:
// - the video worker's tracking callback for an event of two samples with
//   every slot set, read through the fake table, against filling the same
//   record from plain arrays (baseline);
// - a capture plus one token cut per face through the wrapper and the
//   entries, against the still-image capturer's operation and the engine
//   sample's cut called directly (baseline). Needs VUD_ENGINE_TEST_ROOT and
//   VUD_ULD_MODELS (as the tests set them) and skips without them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "capturer/capturer_impl.h"
#include "deze/service.h"
#include "engine_root_keys.h"
#include "fake_engine.h"
#include "sample/raw_sample.h"
#include "service/rorurud_areravo.h"

namespace {

using deze::VideoWorker;
using deze_testing::FakeEvent;
using deze_testing::FakeRecord;
using deze_testing::FakeSample;

struct TrackingEvent {
  std::vector<void*> samples;
  std::vector<int32_t> ints = {1, 0};
  std::vector<float> floats = {0.5f, 0.75f};
  std::vector<int32_t> emotion_counts = {2, 1};
  std::vector<int32_t> emotions = {1, 4, 6};
  std::vector<float> confidences = {0.1f, 0.2f, 0.3f};
  FakeRecord record;

  explicit TrackingEvent(deze_testing::Destructions* d) {
    record.destructions = d;
    record.ints[0] = 3;
    record.ints[1] = 17;
    record.ints[2] = 2;
    for (int slot : {4, 21, 22, 25, 23, 24, 37, 28, 29, 30, 32, 38, 39}) {
      record.pointers[slot] = ints.data();
    }
    for (int slot : {5, 31, 40}) record.pointers[slot] = floats.data();
    record.pointers[33] = emotion_counts.data();
    record.pointers[34] = confidences.data();
    record.pointers[35] = emotions.data();
  }
  // Fresh engine samples each event: the callback takes them over.
  void newSamples(deze_testing::Destructions* d) {
    samples = {new FakeSample(d), new FakeSample(d)};
    record.pointers[3] = samples.data();
  }
};

void BM_TrackingCallbackThroughTable(benchmark::State& state) {
  deze_testing::Destructions destructions;
  deze_testing::fakeGlobals().destructions = &destructions;
  const auto service =
      deze::RorurudAreravo::createServiceWithTable(deze_testing::fakeEngineTable(), "", "");
  VideoWorker::Params params;
  params.recognizer_ini_file = "r.xml";
  const auto worker = service->createVideoWorker(params);
  auto* fake = deze_testing::fakeGlobals().lastService->lastVideoWorker;
  fake->trackingU.add(reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData& d,
                                                  void*) { benchmark::DoNotOptimize(&d); }),
                      nullptr);
  TrackingEvent event(&destructions);
  for (auto _ : state) {
    event.newSamples(&destructions);
    event.record.reads.clear();
    benchmark::DoNotOptimize(fake->fire(FakeEvent::Tracking, event.record));
  }
  deze_testing::fakeGlobals().destructions = nullptr;
}
BENCHMARK(BM_TrackingCallbackThroughTable);

void BM_TrackingRecordFromArrays(benchmark::State& state) {
  deze_testing::Destructions destructions;
  const auto table = deze_testing::fakeEngineTable();
  TrackingEvent event(&destructions);
  for (auto _ : state) {
    event.newSamples(&destructions);
    VideoWorker::TrackingCallbackData r;
    r.stream_id = event.record.ints[0];
    r.frame_id = event.record.ints[1];
    const auto* ints = event.ints.data();
    const auto* floats = event.floats.data();
    size_t emotion = 0;
    for (size_t i = 0; i < 2; ++i) {
      r.samples.push_back(deze::light_shared_ptr<deze::RawSample>::make(table, event.samples[i]));
      r.samples_track_id.push_back(static_cast<FakeSample*>(event.samples[i])->id);
      r.samples_weak.push_back(ints[i] != 0);
      r.samples_quality.push_back(floats[i]);
      r.samples_good_light_and_blur.push_back(deze::SampleCheckStatus::Verdict(ints[i]));
      r.samples_good_angles.push_back(deze::SampleCheckStatus::Verdict(ints[i]));
      r.samples_good_face_size.push_back(deze::SampleCheckStatus::Verdict(ints[i]));
      r.samples_detector_confirmed.push_back(deze::SampleCheckStatus::Verdict(ints[i]));
      r.samples_depth_liveness_confirmed.push_back(deze::DepthLivenessEstimator::Liveness(ints[i]));
      r.samples_ir_liveness_confirmed.push_back(deze::IRLivenessEstimator::Liveness(ints[i]));
      r.samples_track_age_gender_set.push_back(ints[i] != 0);
      r.samples_track_age_gender.push_back({deze::AgeGenderEstimator::Age(ints[i]),
                                            deze::AgeGenderEstimator::Gender(ints[i]), floats[i]});
      r.samples_track_emotions_set.push_back(ints[i] != 0);
      std::vector<deze::EmotionsEstimator::EmotionConfidence> own;
      for (int k = 0; k < event.emotion_counts[i]; ++k, ++emotion) {
        own.push_back({deze::EmotionsEstimator::Emotion(event.emotions[emotion]),
                       event.confidences[emotion]});
      }
      r.samples_track_emotions.push_back(std::move(own));
      r.samples_active_liveness_status.push_back({ints[i], ints[i], floats[i]});
    }
    benchmark::DoNotOptimize(&r);
  }
}
BENCHMARK(BM_TrackingRecordFromArrays);

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Photo {
  std::string root = environment("VUD_ENGINE_TEST_ROOT");
  cv::Mat image = cv::imread(environment("VUD_ULD_MODELS") + "/astronaut.png", cv::IMREAD_COLOR);
  bool ready() const { return !root.empty() && !image.empty(); }
};

void BM_CaptureAndCutThroughWrapper(benchmark::State& state) {
  const Photo photo;
  if (!photo.ready()) {
    state.SkipWithError("no VUD_ENGINE_TEST_ROOT or VUD_ULD_MODELS");
    return;
  }
  const engine_testing::EngineRootKeys keys(photo.root);
  const auto service = deze::RorurudAreravo::createService(photo.root + "/lib/vardorec.so",
                                                           photo.root + "/conf/facerec");
  const auto capturer = service->createCapturer(deze::Config("fld_capturer_uld_fda.xml"));
  const deze::RawImage image(photo.image.cols, photo.image.rows, deze::IRawImage::FORMAT_BGR,
                             photo.image.data);
  for (auto _ : state) {
    for (const auto& sample : capturer->capture(image)) {
      std::ostringstream cut;
      int32_t width = 0, height = 0;
      sample->cutFaceImage(cut, deze::RawSample::IMAGE_FORMAT_RAW, deze::IRawImage::FORMAT_BGR,
                           deze::RawSample::FACE_CUT_TOKEN_FRONTAL, &width, &height);
      benchmark::DoNotOptimize(cut);
    }
  }
}
BENCHMARK(BM_CaptureAndCutThroughWrapper)->Unit(benchmark::kMillisecond);

void collect(void* context, void* const* samples, int count) {
  auto& out = *static_cast<std::vector<std::unique_ptr<deze::facerec::RawSampleImpl>>*>(context);
  for (int i = 0; i < count; ++i) {
    out.emplace_back(static_cast<deze::facerec::RawSampleImpl*>(
        static_cast<deze::facerec::apiObject*>(samples[i])));
  }
}

void BM_CaptureAndCutDirect(benchmark::State& state) {
  const Photo photo;
  if (!photo.ready()) {
    state.SkipWithError("no VUD_ENGINE_TEST_ROOT or VUD_ULD_MODELS");
    return;
  }
  const engine_testing::EngineRootKeys keys(photo.root);
  // The engine objects without the wrapper or the entries.
  const auto table = deze::light_shared_ptr<deze::import::DllHandle>::make();
  deze::import::fillEntryTable(*table);
  void* e = nullptr;
  void* service =
      table->RorurudAreravo_constructor3(nullptr, (photo.root + "/conf/facerec/").c_str(), nullptr,
                                         (photo.root + "/lib/vardorec.so").c_str(), &e);
  void* capturer_object = table->RorurudAreravo_createCapturerE(
      service, (photo.root + "/conf/facerec/fld_capturer_uld_fda.xml").c_str(), 0, nullptr, nullptr,
      &e);
  auto& capturer = *static_cast<deze::facerec::CapturerImpl*>(
      static_cast<deze::facerec::apiObject*>(capturer_object));
  for (auto _ : state) {
    std::vector<std::unique_ptr<deze::facerec::RawSampleImpl>> samples;
    deze::facerec::apiException* error = nullptr;
    capturer.capture(photo.image.data, photo.image.cols, photo.image.rows, 2, false, -1, -1, -1, -1,
                     &samples, collect, &error);
    for (const auto& sample : samples) {
      std::ostringstream cut;
      deze::stl_wraps::WrapOStreamImpl stream(cut);
      int width = 0, height = 0;
      sample->cutFaceImage(stream, width, height, -1, 2, 2, &error);
      benchmark::DoNotOptimize(cut);
    }
  }
  table->apiObject_destructor(capturer_object);
  table->apiObject_destructor(service);
}
BENCHMARK(BM_CaptureAndCutDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
