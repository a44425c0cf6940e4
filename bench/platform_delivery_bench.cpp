// The platform road in process: a body-tracking task published on a real
// queue enters the human process handler, whose update reaches the platform
// projection node, whose snapshot goes to the standing platform sender,
// whose link posts it to a cpp-httplib peer on loopback; timed until the
// peer has read the post. Against a bare CurlSession post of the same bytes
// to the same peer (a new session per post, as the link makes).
//
// The handler's persons come from body tracks, which it does not build yet:
// its updates carry no person, and the projection (empty snapshots at most
// every 0 ms) posts an empty snapshot for each, so the figure is the road's
// own cost for the smallest document.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "configuration_path.h"
#include "delivery/server_data_projection_handler.h"
#include "delivery/server_post_event_handler.h"
#include "handlers/human_process_handler.h"
#include "pipeline/module_registry.h"
#include "queue/queue.h"
#include "settings_answerer.h"
#include "vud/data/bson_serializer.h"
#include "vud/utils/http_session.h"

namespace platform_delivery_bench {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

constexpr const char* kToken = "bench-token";

// Counts the posts it reads and keeps the last sample.
struct Peer {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t posts = 0;
  std::string lastSample;
  int port = 0;

  Peer() {
    server.set_tcp_nodelay(true);
    const auto take = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (request.has_file("sample")) lastSample = request.get_file_value("sample").content;
        ++posts;
      }
      changed.notify_all();
      response.set_content("ok", "text/plain");
    };
    server.Post("/rest-api/v1/post-event/", take);
    server.Post("/event-service/event", take);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Peer() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool waitWithin(std::int64_t count, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return posts >= count; });
  }
  void waitFor(std::int64_t count) {
    if (!waitWithin(count, std::chrono::seconds(20))) throw std::runtime_error("the post did not come");
  }
  std::int64_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return posts;
  }
};

// A workspace folder for the spool, removed with the object.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "platform_delivery_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context globalSettings(const std::string& host) {
  Context human{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  human["gates"].push_back(gate("in", "human.bodies", "body_tracking"));
  human["gates"].push_back(gate("out", "human.update", "process_update"));
  Context platform{{"id", "platform"},
                   {"internal_name", "ServerDataProjectionHandler"},
                   {"ongoings_interval_in_msec", 0},
                   {"empty_ongoings_interval_in_msec", 0}};
  platform["gates"].push_back(gate("in", "platform.update", "process_update"));
  Context global;
  global["system"]["pipelines"].push_back(std::move(human));
  global["system"]["pipelines"].push_back(std::move(platform));
  global["system"]["relations"]["human.bodies"].push_back(Context("src.bodies"));
  global["system"]["relations"]["platform.update"].push_back(Context("human.update"));
  global["static_configuration"]["platform"] =
      Context{{"host", host},       {"authorize_token", kToken}, {"token", kToken},
              {"dispatchers_count", 1}, {"no_proxy_for_server", "yes"}};
  return global;
}

// What the road posts for each task: an empty snapshot.
std::string emptySnapshot() {
  Context empty;
  empty["processes"].reserve(0);
  const std::vector<unsigned char> bytes = vud::data::context::v2::BSONSerializer::serialize(
      empty, "IMAGE", ".png", "__force_no_compression", "", 100);
  return std::string(bytes.begin(), bytes.end());
}

Queue::Task bodyTask() {
  Queue::Task task;
  task["stream_uuid"] = std::string("cam1");
  task["timestamp_millisec"] = uint64_t{1000};
  task["is_benchmark_frame"] = false;
  task["objects"].reserve(0);
  task.type = "src.bodies";
  return task;
}

void BM_TrackingTaskToPlatformPeer(benchmark::State& state) {
  Peer peer;
  Scratch scratch;
  auto paths = std::make_shared<ConfigurationPath>(scratch.path.string());
  std::shared_ptr<Logger> noLogger;
  ModuleRegistry::getInstance().registerClassicModule<ServerDataProjectionHandler>("");
  auto queue = std::make_shared<Queue>(nullptr, 1);
  queue->addWorker(
      std::make_shared<bench_support::SettingsAnswerer>(queue, globalSettings(peer.host())));
  auto sender = std::make_shared<ServerPostEventHandler>(queue, noLogger, paths);
  auto projection =
      std::make_shared<ServerDataProjectionHandler>(queue, noLogger, paths, "platform");
  auto human = std::make_shared<HumanProcessHandler>(queue, noLogger, paths, "human");
  queue->addWorker(sender);
  queue->addWorker(projection);
  queue->addWorker(human);
  // Tasks until one reaches the peer: each node links its gates once its
  // own first settings have come. Then quiet, so that no late post counts.
  bool linked = false;
  for (int i = 0; i < 100 && !linked; ++i) {
    queue->addTask(bodyTask(), Queue::DispatchModes::SYNCHRONOUS);
    linked = peer.waitWithin(1, std::chrono::milliseconds(200));
  }
  if (!linked) throw std::runtime_error("the road does not reach the peer");
  std::int64_t expected = peer.count();
  while (peer.waitWithin(expected + 1, std::chrono::milliseconds(500))) expected = peer.count();

  for (auto _ : state) {
    queue->addTask(bodyTask(), Queue::DispatchModes::SYNCHRONOUS);
    peer.waitFor(++expected);
  }
  state.counters["bytes"] = static_cast<double>(peer.lastSample.size());
  if (peer.lastSample != emptySnapshot()) state.SkipWithError("not the bytes of the baseline");
  human.reset();
  projection.reset();
  sender.reset();
  queue->purgeQueueRuntime();
  if (peer.count() < expected) state.SkipWithError("a post missing");
}
BENCHMARK(BM_TrackingTaskToPlatformPeer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareCurlPostOfTheSameBytes(benchmark::State& state) {
  Peer peer;
  const std::string sample = emptySnapshot();
  const std::string url = peer.host() + "/rest-api/v1/post-event/";
  std::int64_t expected = 0;
  for (auto _ : state) {
    auto session = vud::utils::Curl::getCurl().createSession(url, "noproxy", 30);
    const vud::utils::CurlSession::Parts parts{
        {"sample", {sample.data(), static_cast<uint64_t>(sample.size())}}};
    session->post(parts, {{"TOKEN", kToken}});
    peer.waitFor(++expected);
  }
  state.counters["bytes"] = static_cast<double>(sample.size());
}
BENCHMARK(BM_BareCurlPostOfTheSameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace platform_delivery_bench

BENCHMARK_MAIN();
