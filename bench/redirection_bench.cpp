// A GET relayed through the host redirection module (record in through the
// queue, answer out through its promise) beside the same GET made directly
// with the module's client, against a cpp-httplib peer on loopback serving
// 1 KiB and 1 MiB bodies on keep-alive connections.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/http_redirection_module.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "vud/utils/http_session.h"

namespace {

using Context = vud::data::context::v2::Context;

struct Peer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Peer() {
    // Without it Nagle holds back the body behind the header.
    server.set_tcp_nodelay(true);
    server.Get("/blob", [](const httplib::Request& request, httplib::Response& response) {
      const size_t size = std::stoul(request.get_param_value("size"));
      response.set_content(std::string(size, 'b'), "application/octet-stream");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Peer() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Peer& peer() {
  static Peer instance;
  return instance;
}

std::string target(int64_t size) { return "/blob?size=" + std::to_string(size); }

void BM_DirectExchange(benchmark::State& state) {
  auto session = vud::utils::Curl::getCurl().createSession(peer().url(), "noproxy", 30);
  const std::string path = target(state.range(0));
  for (auto _ : state) {
    vud::utils::CurlExchange answer = session->exchange("GET", path, "", {});
    benchmark::DoNotOptimize(answer.content.data());
  }
  const vud::utils::CurlExchange last = session->exchange("GET", path, "", {});
  if (last.content.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("wrong body size");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The module on a queue, configured as a settings broadcast would.
struct Relay {
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(nullptr, 1);
  Relay() {
    queue->addWorker(std::make_shared<HttpRedirectionModule>(queue, logger, paths));
    auto global = std::make_shared<Context>();
    (*global)["static_configuration"]["platform"]["host"] = peer().url();
    (*global)["static_configuration"]["platform"]["no_proxy_for_server"] = "yes";
    (*global)["system"]["relations"] = Context();
    Queue::SettingsData data;
    data.linked = vud::data::LinkedContextWrapper(std::make_shared<Context>(*global));
    data.rendered = global;
    Queue::Task settings;
    settings.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
    settings["last_update"] = std::chrono::steady_clock::now() + std::chrono::hours(1);
    settings["settings"] = data;
    settings["diff"] = std::shared_ptr<const Context>(global);
    queue->addTask(std::move(settings), Queue::SYNCHRONOUS);
  }
  ~Relay() { queue->purgeQueueRuntime(); }

  Context get(const std::string& path) {
    auto promise = std::make_shared<std::promise<Context>>();
    std::future<Context> future = promise->get_future();
    Context data;
    data["method"] = std::string("GET");
    data["path"] = path;
    data["content"] = std::string();
    data["header"] = HttpRedirectionModule::HeaderMap{{"Accept", "*/*"}};
    data["response"] = HttpRedirectionModule::AnswerPromise(std::move(promise));
    Queue::Task task;
    task.type = QueueBaseTypes::SystemTypes::HTTP_REDIRECTION_EVENT;
    task["redirection_data"] = std::move(data);
    queue->addUnskippableTask(std::move(task));
    return future.get();
  }
};

void BM_RelayThroughModule(benchmark::State& state) {
  Relay relay;
  const std::string path = target(state.range(0));
  // The first settings may still be on their way.
  for (int i = 0; i < 100 && relay.get(path).findMember("error") != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    Context answer = relay.get(path);
    benchmark::DoNotOptimize(answer);
  }
  const Context last = relay.get(path);
  if (last.get<std::string>("content", std::string()).size() !=
      static_cast<size_t>(state.range(0))) {
    state.SkipWithError(last.get<std::string>("error", std::string("wrong body size")).c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_DirectExchange)->Arg(1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK(BM_RelayThroughModule)->Arg(1024)->Arg(1024 * 1024)->UseRealTime();
BENCHMARK_MAIN();
