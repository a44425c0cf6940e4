// Small GETs on keep-alive connections: the agent's server frame (2 loop
// threads, as the agent runs it, and as many as cpp-httplib has workers)
// against a cpp-httplib server (its default thread pool) answering the same
// route. Each benchmark thread is one client
// with its own connection; "p99_us" is the 99th percentile latency of one
// request, averaged over the clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_server/http_server_interface.h"

namespace {

const char kBody[] = "{\"status\":\"ok\"}";
const char kRequest[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::unique_ptr<http_server::HttpServerInterface> startFrameServer(uint16_t threads) {
  auto s = std::make_unique<http_server::HttpServerInterface>(0, threads, "127.0.0.1");
    s->get_resource("^/ping$", "GET") = [](std::shared_ptr<http_server::Response> response,
                                           std::shared_ptr<http_server::Request>) {
      response->write(200, kBody, {{"Content-Type", "application/json"}});
    };
    s->start();
    s->waitForStarted();
    return s;
}

uint16_t frameServerPort() {
  static const auto server = startFrameServer(2);
  return server->port();
}

// As many loop threads as cpp-httplib has workers on this machine.
uint16_t wideFrameServerPort() {
  static const auto server = startFrameServer(
      static_cast<uint16_t>(std::max(8u, std::thread::hardware_concurrency() - 1)));
  return server->port();
}

uint16_t httplibServerPort() {
  static const auto holder = [] {
    struct Holder {
      httplib::Server server;
      std::thread thread;
      int port = 0;
      ~Holder() {
        server.stop();
        thread.join();
      }
    };
    auto h = std::make_unique<Holder>();
    h->server.set_keep_alive_max_count(1000000000);
    // Like the frame: no waiting for delayed acknowledgements between the
    // header and the body it writes separately.
    h->server.set_tcp_nodelay(true);
    h->server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kBody, "application/json");
    });
    h->port = h->server.bind_to_any_port("127.0.0.1");
    h->thread = std::thread([raw = h.get()] { raw->server.listen_after_bind(); });
    while (!h->server.is_running()) std::this_thread::yield();
    return h;
  }();
  return static_cast<uint16_t>(holder->port);
}

// A blocking keep-alive client that reads answers framed by Content-Length.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) { connect(); }
  ~Client() { ::close(fd_); }

  // One request and its whole answer; the body size for checking.
  size_t get() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::send(fd_, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
        reconnect();
        continue;
      }
      size_t body = 0;
      if (readAnswer(body)) return body;
      reconnect();
    }
    throw std::runtime_error("no answer");
  }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
    buffer_.clear();
  }
  void reconnect() {
    ::close(fd_);
    connect();
  }

  bool readAnswer(size_t& bodySize) {
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const size_t field = head.find("content-length:");
        const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 15));
        while (buffer_.size() < end + 4 + length) {
          if (!fill()) return false;
        }
        bodySize = length;
        buffer_.erase(0, end + 4 + length);
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

void runClients(benchmark::State& state, uint16_t port) {
  Client client(port);
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes += client.get();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (bytes != state.iterations() * (sizeof kBody - 1)) state.SkipWithError("wrong answers");
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FrameServerGet(benchmark::State& state) { runClients(state, frameServerPort()); }
void BM_WideFrameServerGet(benchmark::State& state) { runClients(state, wideFrameServerPort()); }
void BM_HttplibServerGet(benchmark::State& state) { runClients(state, httplibServerPort()); }

BENCHMARK(BM_FrameServerGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_WideFrameServerGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_HttplibServerGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
