// Face templates from best shots, over the engine linked in with the agent's
// recognition method (method9v300 on the real template network):
// - ArrayOnQueue: the face clip's shots as template requests, published in
//   single dispatch to a three-member "RuzodeRecognitionProcessingBlock"
//   array; templates per second, and the latency from publishing a request
//   to its fulfilled promise (the bench thread polls the futures, as the
//   coalescing node does);
// - Direct/1 and Direct/3: Recognizer::processing on the same shots on one
//   thread, and on three threads with a recogniser each (the baselines);
// - Splitter: the best-shot splitter on a tracking record of 8 faces,
//   against PassThrough, a generic node whose functor does nothing, on the
//   same records.
//
// The shots: the face clip's frames with the head (the astronaut's head,
// 160 px wide, moving at 80 px/s over a grey 640 x 480 frame at 10 fps),
// made here without the clip's H.264 step, and captured by the engine's
// capturer, as the video worker would find them.
//
// Networks and pictures: the folder scripts/setup.sh makes
// (VUD_BENCH_FACE_MODELS); the parts: the build's test engine root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "configuration_path.h"
#include "database/ruzode_service_request.h"
#include "deze/service.h"
#include "direct_node.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognition_attribute_splitter.h"
#include "face/face_recognizer_array.h"
#include "face/ruzode_service_handler.h"
#include "face_calibration.h"
#include "face_engine_workspace.h"
#include "logger.h"
#include "pipeline/generic_handlers_array_constructor.h"
#include "queue/queue.h"
#include "settings_answerer.h"
#include "vud/data/json_serializer.h"

namespace face_templates_bench {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using vud::data::ContextPath;

constexpr const char kMethodFile[] = "method9v300_recognizer.xml";
constexpr const char kCapturerFile[] = "fld_capturer_uld_mesh.xml";
constexpr const char kRequests[] = "splitter.requests";

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The face clip's frames with the head in view.
std::vector<cv::Mat> clipFrames() {
  const cv::Mat photo = cv::imread(std::string(VUD_BENCH_FACE_MODELS) + "/astronaut.png");
  if (photo.empty()) return {};
  cv::Mat head;
  cv::resize(photo(cv::Rect(135, 5, 180, 200)), head, cv::Size(160, 178));
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 40; ++i) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    head.copyTo(frame(cv::Rect(40 + 8 * i, (480 - head.rows) / 2, head.cols, head.rows)));
    frames.push_back(std::move(frame));
  }
  return frames;
}

// A workspace laid out as the agent's tests lay it, the queue with the
// recognition-service node (a real engine service), the shots, and the
// three-member array, for the whole program.
struct Rig {
  Rig() {
    ::setenv("VUD_ENGINE_TEST_ROOT", VUD_BENCH_ENGINE_ROOT, 0);
    ::setenv("VUD_SOURCE_DIR", VUD_BENCH_SOURCE_DIR, 0);
    folder = fs::temp_directory_path() / ("face-templates-bench-" + std::to_string(::getpid()));
    const fs::path workspace = folder / "ws";
    fs::create_directories(workspace);
    const std::string confDir = face_engine_workspace::layOut(workspace.string());
    face_calibration::loadKeys(confDir);
    fs::copy_file(fs::path(VUD_BENCH_ENGINE_ROOT) / "conf" / "facerec" / kCapturerFile,
                  fs::path(confDir) / kCapturerFile);
    std::ofstream(folder / "log_params.json") << R"({"sev_level": "ERROR"})";
    logger = std::make_shared<Logger>((folder / "log_params.json").string(),
                                      (folder / "log").string());
    paths = std::make_shared<ConfigurationPath>(workspace.string());
    paths->setPaths();
    queue = std::make_shared<Queue>(logger, 1);
    queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(queue, global()));
    addRuzodeServiceHandler(queue, logger, paths,
                            std::string(VUD_BENCH_ENGINE_ROOT) + "/lib/rozurezrec.so");
    service = ruzode_service::request(queue);
    deze::light_shared_ptr<deze::Capturer> capturer;
    service->access([&](const ruzode_service::Handle& engine) {
      capturer = engine->createCapturer(deze::Config(kCapturerFile));
      for (int i = 0; i < 3; ++i)
        recognizers.push_back(engine->createRecognizer(deze::Config(kMethodFile), true, false, false));
    });
    for (const cv::Mat& frame : clipFrames()) {
      const auto found = capturer->capture(
          deze::RawImage(frame.cols, frame.rows, deze::IRawImage::FORMAT_BGR, frame.data));
      if (found.size() == 1) shots.push_back(found[0]);
    }
    GenericHandlersArrayConstructor array = getFaceRecognizersArray();
    queue->addWorker(array.createAndAddToQueue(queue, logger, paths, "recognizers"));
  }
  ~Rig() {
    queue->purgeQueueRuntime();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static Context global() {
    Context node = vud::data::JSONSerializer::deserialize(R"({"ref_count": 2,
      "processing_scale_factor": 1.5, "enable_templates_generation": true,
      "recognizer_override_parameters": {}, "single_recognizer_queue_size": 300,
      "VUD_method_version": {"last_template_version": "template9v300"}})");
    node["id"] = "recognizers";
    node["internal_name"] = "RuzodeRecognitionProcessingBlock";
    const auto gate = [](const char* kind, const char* id, const char* link) {
      return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
    };
    Context gates({});
    gates.push_back(gate("in", "recognizers.requests", "template_generation_request"));
    gates.push_back(gate("out", "recognizers.matching", "face_matching_request"));
    node["gates"] = std::move(gates);
    Context settings;
    settings["system"]["pipelines"].push_back(std::move(node));
    Context from({});
    from.push_back(Context(kRequests));
    settings["system"]["relations"]["recognizers.requests"] = std::move(from);
    return settings;
  }

  fs::path folder;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ruzode_service::Container> service;
  std::vector<deze::light_shared_ptr<deze::Recognizer>> recognizers;
  std::vector<SampleHandle> shots;
};

Rig& rig() {
  static Rig made;
  return made;
}

bool ready() {
  return std::ifstream(std::string(VUD_BENCH_FACE_MODELS) + "/astronaut.png").good() &&
         fs::exists(std::string(VUD_BENCH_ENGINE_ROOT) + "/share/facerec/METHOD9v300/part1.enc");
}

// A request for one shot's template, as the splitter sends it.
Context request(const SampleHandle& shot, cash::ContextFuture& future) {
  Context r;
  Context object;
  object["sdk_sample"] = shot;
  cash::ContextPromise promise;
  future = promise.get_future();
  object["template"]["future"] = promise.get_future();
  object["template"]["promise"] = std::move(promise);
  r["objects"].push_back(std::move(object));
  r["face_template_paths"].push_back(ContextPath() / ContextPath::StringEntry("objects") /
                                     ContextPath::IntegerEntry(0) /
                                     ContextPath::StringEntry("template"));
  return r;
}

// Publishes one request per shot and waits until every promise is
// fulfilled; the latency of each, in milliseconds. Empty when one spoiled.
std::vector<double> throughTheArray(Rig& r) {
  const std::size_t n = r.shots.size();
  std::vector<cash::ContextFuture> futures(n);
  std::vector<Clock::time_point> sent(n);
  for (std::size_t i = 0; i < n; ++i) {
    Queue::Task task(request(r.shots[i], futures[i]));
    task.type = kRequests;
    sent[i] = Clock::now();
    r.queue->addTask(std::move(task),
                     static_cast<Queue::DispatchModes>(Queue::QUEUED | Queue::SINGLE_DISPATCH));
  }
  std::vector<double> latencies(n, -1);
  std::size_t done = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  while (done < n && Clock::now() < deadline) {
    for (std::size_t i = 0; i < n; ++i) {
      if (latencies[i] >= 0) continue;
      const auto status = futures[i].status();
      if (status == vud::spoilable_future::future_status::spoiled) return {};
      if (status != vud::spoilable_future::future_status::ready) continue;
      latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count();
      ++done;
    }
    std::this_thread::yield();
  }
  if (done < n) return {};
  return latencies;
}

void BM_ArrayOnQueue(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  Rig& r = rig();
  if (r.shots.empty()) return state.SkipWithError("the capturer found no face in the clip");
  // Warm-up: every member has built its block and run once.
  for (int i = 0; i < 2; ++i)
    if (throughTheArray(r).empty()) return state.SkipWithError("a request was not fulfilled");
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const std::vector<double> latencies = throughTheArray(r);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (latencies.empty()) return state.SkipWithError("a request was not fulfilled");
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  state.counters["templates_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["latency_p50_ms"] = percentile(all, 0.5);
  state.counters["latency_p95_ms"] = percentile(all, 0.95);
  state.counters["shots"] = static_cast<double>(r.shots.size());
}
BENCHMARK(BM_ArrayOnQueue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Direct(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  Rig& r = rig();
  if (r.shots.empty()) return state.SkipWithError("the capturer found no face in the clip");
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::size_t made = 0;
  double seconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<std::size_t> count{0};
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&r, &count, t, threads] {
        for (std::size_t i = t; i < r.shots.size(); i += threads) {
          benchmark::DoNotOptimize(r.recognizers[t]->processing(*r.shots[i]).get());
          ++count;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    made += count.load();
  }
  state.counters["templates_per_s"] = static_cast<double>(made) / seconds;
}
BENCHMARK(BM_Direct)->Arg(1)->Arg(3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tracking record of 8 faces of the form the sample conversion node
// makes; qualities change from record to record, so that some faces find
// a better shot now and then.
Context eightFaces(uint64_t number) {
  Context record;
  record["stream_uuid"] = "cam1";
  Context objects({});
  for (int i = 0; i < 8; ++i) {
    Context face;
    face["id"] = static_cast<int64_t>(1000 + i);
    face["__index"] = static_cast<uint64_t>(i);
    face["class"] = "face";
    face["quality"] = -880.0f + static_cast<float>((number * 7 + static_cast<uint64_t>(i) * 13) % 150);
    face["is_weak"] = false;
    face["angles"] = Context{{"yaw", 5.0f}, {"pitch", -3.0f}, {"roll", 1.0f}};
    face["__cv_bbox"] = cv::Rect(70 * i, 100, 64, 72);
    face["bbox"] = Context{0.1, 0.2, 0.3, 0.4};
    face["detection_meta"] =
        Context{{"confirmed", 1}, {"good_face_size", 1}, {"good_light_and_blur", 1}};
    objects.push_back(std::move(face));
  }
  record["objects"] = std::move(objects);
  return record;
}

void runNode(benchmark::State& state, node_testing::DirectNode& node) {
  std::vector<Context> records;
  for (uint64_t i = 0; i < 250; ++i) records.push_back(eightFaces(i));
  uint64_t next = 0;
  for (auto _ : state) {
    Context record(records[next % records.size()]);
    record["timestamp_millisec"] = 1000 + 40 * next;
    node.push("tracks_in", std::move(record));
    ++next;
    node.sent.clear();
    node.dispatches.clear();
  }
}

void BM_Splitter(benchmark::State& state) {
  node_testing::DirectNode node(getFaceRecognitionAttributeSplitterConstructor());
  node.settle(vud::data::JSONSerializer::deserialize(R"({"best_shot_targets": [],
    "enable_templates_generation": true, "fras": {"seek_timeout_milliseconds": 1000}})"));
  runNode(state, node);
}
BENCHMARK(BM_Splitter);

void BM_PassThrough(benchmark::State& state) {
  GenericHandlerConstructor passThrough("PassThrough");
  passThrough.addInputOutputHandler(
      "tracks_in", {}, {}, [](Queue::Task&, GenericHandlerConstructor::AccessHelper&) {},
      GenericHandlerConstructor::TaskFilter{}, true);
  node_testing::DirectNode node(std::move(passThrough));
  runNode(state, node);
}
BENCHMARK(BM_PassThrough);

}  // namespace face_templates_bench

int main(int argc, char** argv) {
  // The folders the runtime may be loaded from, read once at the adapter's
  // first use: the links folder and the engine root's own lib/.
  ::setenv("VUD_ONNXRUNTIME_DIRS",
           (std::string(VUD_BENCH_ORT_LINKS) + ":" + VUD_BENCH_ENGINE_ROOT + "/lib").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
