// The end of the face road, per task:
// - CoalesceTrackTask: the coalescing node's track handler on a frame of 20
//   faces while 100 template and 100 match results of those 20 tracks are
//   pending (each task polls them all), against PassThroughTrackTask: a
//   node whose in-out functor does nothing, on the same frame in the same
//   harness;
// - TrackingEvent: the face tracking handler's tracking event on a frame of
//   8 faces with emotions (identity, match record and smoothing written,
//   the task published), against DeepCopyTask: one copy of that task;
// - MatchEntry: the match event of one found entry of a known face, against
//   SearchAndUpdate: LocalMatcher::searchAndUpdate of the same template
//   alone (both find it stored).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "direct_node.h"
#include "face/coalesce_face_recognition_attributes.h"
#include "face/face_tracking_handler.h"
#include "face/local_matcher.h"
#include "queue/queue.h"
#include "queue/settings_data.h"
#include "recognition_service_rig.h"
#include "vud/data/linked_context_wrapper.h"

namespace face_identity_bench {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;

const char* const kRecognizerFile = bench_support::RecognitionServiceRig::kRecognizerFile;

Context arrayOf(std::vector<Context> items) {
  Context list = Context(std::initializer_list<Context::ArrayElement>{});
  for (Context& item : items) list.push_back(std::move(item));
  return list;
}

Context frame(int faces, bool withEmotions) {
  Context f;
  f["timestamp_millisec"] = uint64_t{1000};
  f["stream_uuid"] = std::string("cam1");
  f["objects"].reserve(0);
  for (int i = 0; i < faces; ++i) {
    Context o;
    o["id"] = static_cast<long>(i);
    o["is_about_to_end"] = false;
    o["bbox"] = Context{0.1, 0.2, 0.3, 0.4};
    o["quality"] = 0.8f;
    if (withEmotions) {
      o["emotions"] = arrayOf({Context{{"emotion", std::string("neutral")}, {"confidence", 0.4f}},
                               Context{{"emotion", std::string("happy")}, {"confidence", 0.6f}}});
    }
    f["objects"].push_back(std::move(o));
  }
  return f;
}

// --- Coalescing ----------------------------------------------------------------------------

void plantAll(Context& content, std::vector<cash::ContextPromise>& requests) {
  const long n = static_cast<long>(content.at("objects").size());
  for (long i = 0; i < n; ++i) {
    for (const char* kind : {"template", "match_result"}) {
      const ContextPath at = ContextPath() / ContextPath::StringEntry("objects") /
                             ContextPath::IntegerEntry(i) / ContextPath::StringEntry(kind);
      cash::ContextPromise promise;
      Context& slot = at[content];
      slot["future"] = promise.get_future();
      slot["promise"] = cash::ContextPromise(promise);
      content[std::string(kind) == "template" ? "face_template_paths" : "face_match_result_paths"]
          .push_back(ContextPath(at));
      requests.emplace_back(promise);
    }
  }
}

void BM_CoalesceTrackTask(benchmark::State& state) {
  node_testing::DirectNode node(getCoalesceFaceRecognitionAttributesConstructor());
  node.settle(R"({"stream_uuid": "cam1"})");
  std::vector<cash::ContextPromise> requests;
  requests.reserve(200);
  for (int round = 0; round < 5; ++round) {
    Context planted = frame(20, false);
    plantAll(planted, requests);
    node.push("tracks_inout", std::move(planted));
  }
  const Context plain = frame(20, false);
  for (auto _ : state) {
    node.push("tracks_inout", plain);
    node.sent.clear();
  }
  state.counters["pending"] = static_cast<double>(requests.size());
}

void BM_PassThroughTrackTask(benchmark::State& state) {
  GenericHandlerConstructor description("PassThrough");
  description.addInputOutputHandler(
      "tracks_inout", QueueBaseTypes::PredefinedBaseTaskContentTypes::TRACKING,
      QueueBaseTypes::PredefinedBaseTaskContentTypes::TRACKING,
      [](Queue::Task&, GenericHandlerConstructor::AccessHelper&) {},
      GenericHandlerConstructor::TaskFilter{}, true);
  node_testing::DirectNode node(std::move(description));
  const Context plain = frame(20, false);
  for (auto _ : state) {
    node.push("tracks_inout", plain);
    node.sent.clear();
  }
}

// --- The face tracking handler --------------------------------------------------------------

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// The engine service on a queue without subscribers to the handler's
// outputs, and a handler implementation set up as the pipeline would.
struct Rig : bench_support::RecognitionServiceRig {
  Rig() : RecognitionServiceRig("face_identity_bench") {
    matcher = std::make_shared<LocalMatcher>(deze::Config(kRecognizerFile), service, 1000);

    Context entry = Context{{"id", "ft"},
                            {"internal_name", "FaceTrackingHandler"},
                            {"stream_uuid", "cam1"},
                            {"templates_history_config", Context{{"timeout", 10}}}};
    entry["gates"] =
        arrayOf({gate("out", "ft.tracking", "tracking_inout"), gate("out", "ft.match", "match_out"),
                 gate("out", "ft.non_match", "non_match_out")});
    Context global;
    global["system"]["pipelines"] = arrayOf({std::move(entry)});
    global["system"]["relations"] = Context{};
    Queue::SettingsData data;
    data.linked = vud::data::LinkedContextWrapper(std::make_shared<Context>(global));
    data.rendered = std::make_shared<const Context>(global);
    Queue::Task fetch;
    fetch["last_update"] = std::chrono::steady_clock::now();
    fetch["settings"] = std::move(data);
    fetch.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
    handler = std::make_shared<FaceTrackingHandlerImpl>(logger, paths, queue, "ft", Context());
    handler->handleSettingsFetch(queue, fetch);
  }
  // The handler goes before the queue it was set up on.
  ~Rig() { handler.reset(); }

  LocalMatcher::TemplatePtr face() const { return templateOf(std::string(featureBytes(), '\x37')); }

  std::shared_ptr<LocalMatcher> matcher;
  std::shared_ptr<FaceTrackingHandlerImpl> handler;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

void BM_TrackingEvent(benchmark::State& state) {
  Rig& r = rig();
  Queue::Task task(frame(static_cast<int>(state.range(0)), true));
  uint64_t time = 1000;
  for (auto _ : state) {
    Queue::Task copy(task);
    copy["timestamp_millisec"] = time += 33;
    r.handler->trackingEvent(copy, r.queue);
  }
}

void BM_DeepCopyTask(benchmark::State& state) {
  const Queue::Task task(frame(static_cast<int>(state.range(0)), true));
  for (auto _ : state) {
    Queue::Task copy(task);
    copy["timestamp_millisec"] = uint64_t{1};
    benchmark::DoNotOptimize(copy);
  }
}

Context matchTask(Rig& r, const LocalMatcher::TemplatePtr& made) {
  Context entry;
  entry["object"]["id"] = 0L;
  entry["object"]["quality"] = 0.9f;
  Context& result = entry["object"]["match_result"];
  result["template"] = made;
  result["considered_found"] = true;
  Context candidate{{"person_id", uint64_t{12}},
                    {"distance", 210.5},
                    {"score", 0.97},
                    {"fa_r", 0.0001},
                    {"fr_r", 0.02}};
  candidate["person_matched_data"] =
      Context{{"person_uuid", std::string("p-12")}, {"profile_uuid", std::string("prof-12")}};
  candidate["person_meta_data"]["profile_groups"] = arrayOf({Context(std::string("g1"))});
  result["candidates"] = arrayOf({std::move(candidate)});
  entry["local_matcher_ptr"] = r.matcher;
  Context task;
  task["matches"] = arrayOf({std::move(entry)});
  return task;
}

void BM_MatchEntry(benchmark::State& state) {
  Rig& r = rig();
  Queue::Task known(frame(1, false));
  r.handler->trackingEvent(known, r.queue);
  const Context task = matchTask(r, r.face());
  for (auto _ : state) {
    Queue::Task copy(task);
    r.handler->matchEvent(copy, r.queue);
  }
}

void BM_SearchAndUpdate(benchmark::State& state) {
  Rig& r = rig();
  const LocalMatcher::TemplatePtr made = r.face();
  r.matcher->searchAndUpdate(made, "");
  for (auto _ : state) benchmark::DoNotOptimize(r.matcher->searchAndUpdate(made, "u"));
}

BENCHMARK(BM_CoalesceTrackTask)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassThroughTrackTask)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackingEvent)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepCopyTask)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchAndUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace face_identity_bench

BENCHMARK_MAIN();
