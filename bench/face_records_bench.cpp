// The face records road per task, each row beside what it cannot do
// without:
// - Samplify/N: the sample conversion node's tracking functor on a raw
//   tracking task of N faces (1, 8), each round on a fresh deep copy of the
//   raw task, against DeepCopy/N: the deep copy alone. The difference is the
//   conversion (the "image" leaf stays lazy: nobody reads it).
// - FloatingState and VectorSingleState (the five-emotion set): one update
//   per frame (40 ms) of an input that flips every 25 frames, against a bare
//   exponential smoothing loop over the same inputs (one state, or five).
// - Attention/8: the attention node's tracking functor on a record task of
//   8 faces (their angles alternate between attentive and not), the clock 40
//   ms on per round, against PassThrough/8: a generic node whose
//   input-output functor does nothing, called the same way.
// The samples come from the fake engine's entry table, so every accessor the
// conversion calls crosses the client wrapper as with the real engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "deze/video_worker.h"
#include "face/attentions_handler.h"
#include "face/videoworker_samplify_handler.h"
#include "fake_engine.h"
#include "pipeline/generic_handler_constructor.h"
#include "vud/utils/floating_state.h"

namespace face_records_bench {

using Context = vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using Verdict = deze::SampleCheckStatus::Verdict;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;

constexpr uint64_t kT0 = 1700000000000ULL;
// Each row first runs this long unmeasured: the first rounds pay for the
// allocator's first chunks, cold caches and a clock still ramping up.
constexpr double kWarmUpSeconds = 0.5;

// A raw tracking task of `faces` fake samples spread over a 640 x 480 frame,
// as the video-worker node sends it.
Context rawTrackingTask(deze_testing::Destructions& destructions, int faces) {
  const auto table = deze_testing::fakeEngineTable();
  deze::VideoWorker::TrackingCallbackData data;
  Context additional({});
  for (int i = 0; i < faces; ++i) {
    auto* fake = new deze_testing::FakeSample(&destructions);
    fake->rectX = 20 + 75 * i;
    fake->rectY = 100 + 10 * i;
    fake->rectWidth = 60;
    fake->rectHeight = 70;
    fake->originalCols = 640;
    fake->originalRows = 480;
    data.samples.push_back(SampleHandle::make(table, fake));
    data.samples_quality.push_back(0.5f);
    data.samples_weak.push_back(false);
    data.samples_detector_confirmed.push_back(static_cast<Verdict>(0));
    data.samples_good_face_size.push_back(static_cast<Verdict>(0));
    data.samples_good_light_and_blur.push_back(static_cast<Verdict>(0));
    data.samples_good_angles.push_back(static_cast<Verdict>(0));
    data.samples_track_emotions_set.push_back(false);
    data.samples_track_emotions.emplace_back();
    data.samples_track_age_gender_set.push_back(false);
    data.samples_track_age_gender.emplace_back();
    additional.push_back(Context{{"hashed_face_id", static_cast<int64_t>(1000 + i)}});
  }
  Context task;
  task["timestamp_millisec"] = kT0;
  task["stream_uuid"] = "cam1";
  task["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 640, 480);
  task["camera_frame_data"]["frame_index"] = uint64_t{7};
  task["module_cropped_rect"] = cv::Rect();
  task["full_frame_mat"] = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
  task["is_benchmark_frame"] = false;
  task["tracking_sender_data"]["data"] = std::move(data);
  task["tracking_sender_data"]["additional"] = std::move(additional);
  return task;
}

// One node kind's input-output functor `link`, settled with `settings`.
struct NodeFunctor {
  NodeFunctor(GenericHandlerConstructor description, const std::string& link,
              const Context& settings) {
    helper.getNodeContext = [this]() -> Context& { return data; };
    Context& node = description.nodeDescription;
    for (Context& entry : node["input_output_handlers"])
      if (entry.at("link").as<std::string>() == link)
        functor = entry.at("functor").as<GenericHandlerConstructor::InputFunctor>();
    if (Context* fetch = node.findMember("settings_fetch_functor")) {
      std::shared_ptr<Queue> noQueue;
      GenericHandlerConstructor::ProcessingBlockConstructor noBlock;
      fetch->as<GenericHandlerConstructor::SettingsFetchFunctor>()(settings, noQueue, helper,
                                                                   noBlock);
    }
  }
  void operator()(Queue::Task& task) { functor(task, helper); }

  Context data;
  Helper helper;
  GenericHandlerConstructor::InputFunctor functor;
};

void BM_Samplify(benchmark::State& state) {
  deze_testing::Destructions destructions;
  const int faces = static_cast<int>(state.range(0));
  const Context raw = rawTrackingTask(destructions, faces);
  NodeFunctor samplify(getVideoworkerSamplifyHandlerConstructor(), "tracking_event_inout",
                       Context{{"with_landmarks", 0}});
  std::size_t records = 0;
  for (auto _ : state) {
    Queue::Task task{Context(raw)};
    samplify(task);
    records += task.at("objects").size();
    benchmark::DoNotOptimize(task);
  }
  if (records != static_cast<std::size_t>(faces) * state.iterations())
    state.SkipWithError("a face lost its record");
}
BENCHMARK(BM_Samplify)->Arg(1)->Arg(8)->MinWarmUpTime(kWarmUpSeconds);

void BM_DeepCopy(benchmark::State& state) {
  deze_testing::Destructions destructions;
  const int faces = static_cast<int>(state.range(0));
  const Context raw = rawTrackingTask(destructions, faces);
  std::size_t ids = 0;
  for (auto _ : state) {
    Queue::Task task{Context(raw)};
    ids += task.at("tracking_sender_data").at("additional").size();
    benchmark::DoNotOptimize(task);
  }
  if (ids != static_cast<std::size_t>(faces) * state.iterations())
    state.SkipWithError("the copy lost faces");
}
BENCHMARK(BM_DeepCopy)->Arg(1)->Arg(8)->MinWarmUpTime(kWarmUpSeconds);

// --- Smoothing ---------------------------------------------------------------------------

using State = vud::FloatingState<bool>;

// The emotion smoothing of one face (the agent's settings).
State emotion() { return State(0.5f, 0.5f, 0.0005f, 0.0005f); }

constexpr int kFlipEvery = 25;
constexpr uint64_t kStep = 40;

const std::vector<std::string>& emotionNames() {
  static const std::vector<std::string> names = {"neutral", "happy", "angry", "surprised",
                                                 "sad"};
  return names;
}

void BM_FloatingState(benchmark::State& state) {
  State s = emotion();
  uint64_t now = kT0;
  int64_t round = 0;
  int on = 0;
  for (auto _ : state) {
    s.update((round++ / kFlipEvery) % 2 == 0, now += kStep);
    on += s.getState() ? 1 : 0;
  }
  benchmark::DoNotOptimize(on);
}
BENCHMARK(BM_FloatingState)->MinWarmUpTime(kWarmUpSeconds);

// Level += rate * dt towards the input, clamped, with a threshold: what a
// smoothing cannot do without.
struct BareSmoothing {
  float level = 0.f;
  uint64_t last = 0;
  bool on = false;
  void update(bool input, uint64_t now) {
    const float dt = last == 0 ? 0.f : static_cast<float>(now - last);
    last = now;
    const float target = input ? 1.f : 0.f;
    level += (target - level) * std::min(1.f, 0.0005f * dt);
    on = level > 0.5f;
  }
};

void BM_BareSmoothing(benchmark::State& state) {
  BareSmoothing s;
  uint64_t now = kT0;
  int64_t round = 0;
  int on = 0;
  for (auto _ : state) {
    s.update((round++ / kFlipEvery) % 2 == 0, now += kStep);
    on += s.on ? 1 : 0;
  }
  benchmark::DoNotOptimize(on);
}
BENCHMARK(BM_BareSmoothing)->MinWarmUpTime(kWarmUpSeconds);

void BM_VectorSingleState(benchmark::State& state) {
  vud::VectorSingleState<std::string>::Members members;
  for (const std::string& name : emotionNames()) members.emplace(name, emotion());
  vud::VectorSingleState<std::string> set(std::move(members));
  const std::vector<std::string>& names = emotionNames();
  uint64_t now = kT0;
  int64_t round = 0;
  std::size_t chosen = 0;
  for (auto _ : state) {
    const std::string& active = names[static_cast<std::size_t>(round++ / kFlipEvery) % names.size()];
    chosen += set.update(active, now += kStep).size();
  }
  benchmark::DoNotOptimize(chosen);
}
BENCHMARK(BM_VectorSingleState)->MinWarmUpTime(kWarmUpSeconds);

void BM_BareSmoothingOfFive(benchmark::State& state) {
  const std::vector<std::string>& names = emotionNames();
  std::vector<BareSmoothing> levels(names.size());
  uint64_t now = kT0;
  int64_t round = 0;
  std::size_t chosen = 0;
  for (auto _ : state) {
    const std::size_t active = static_cast<std::size_t>(round++ / kFlipEvery) % names.size();
    now += kStep;
    std::size_t best = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      levels[i].update(i == active, now);
      if (levels[i].level > levels[best].level) best = i;
    }
    chosen += levels[best].on ? names[best].size() : 0;
  }
  benchmark::DoNotOptimize(chosen);
}
BENCHMARK(BM_BareSmoothingOfFive)->MinWarmUpTime(kWarmUpSeconds);

// --- Attention ---------------------------------------------------------------------------

// A record task of `faces` faces as the sample conversion leaves it; face i
// looks away (yaw 30) when i is odd.
Context recordTask(int faces) {
  Context objects({});
  for (int i = 0; i < faces; ++i) {
    Context face{{"id", static_cast<int64_t>(1000 + i)}, {"class", "face"}};
    face["angles"] = Context{{"yaw", i % 2 == 0 ? 3.f : 30.f}, {"pitch", -4.f}, {"roll", 1.f}};
    face["bbox"] = Context{0.1, 0.2, 0.3, 0.4};
    objects.push_back(std::move(face));
  }
  Context task;
  task["timestamp_millisec"] = kT0;
  task["stream_uuid"] = "cam1";
  task["objects"] = std::move(objects);
  return task;
}

void attentionRow(benchmark::State& state, NodeFunctor& node, bool marks) {
  const int faces = static_cast<int>(state.range(0));
  Queue::Task task{recordTask(faces)};
  uint64_t now = kT0;
  for (auto _ : state) {
    task["timestamp_millisec"] = now += kStep;
    node(task);
    benchmark::DoNotOptimize(task);
  }
  // By now the even faces have looked long enough to count as attentive.
  if (marks && !task.at("objects")[0].at("has_attention").get<bool>() && state.iterations() > 50)
    state.SkipWithError("an attentive face never got attention");
}

void BM_Attention(benchmark::State& state) {
  NodeFunctor node(getAttentionsHandlerConstructor(), "tracking_inout", Context());
  attentionRow(state, node, true);
}
BENCHMARK(BM_Attention)->Arg(8)->MinWarmUpTime(kWarmUpSeconds);

void BM_PassThrough(benchmark::State& state) {
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor description("PassThrough");
  description.addInputOutputHandler(
      "tracking_inout", content::TRACKING | content::FRAME | content::SAMP_TRACKING,
      content::TRACKING | content::FRAME | content::SAMP_TRACKING, [](Queue::Task&, Helper&) {},
      GenericHandlerConstructor::TaskFilter{}, true);
  NodeFunctor node(std::move(description), "tracking_inout", Context());
  attentionRow(state, node, false);
}
BENCHMARK(BM_PassThrough)->Arg(8)->MinWarmUpTime(kWarmUpSeconds);

}  // namespace face_records_bench

BENCHMARK_MAIN();
