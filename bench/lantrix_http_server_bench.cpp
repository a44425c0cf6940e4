// The local HTTP API server: a small JSON GET through the two request
// workers against the same answer written directly on the loop thread (the
// cost of the worker hop), with 1, 2 and 8 keep-alive clients; and the time
// from a status change until all of 50 status-stream clients have its
// event. "p99_us" is the 99th percentile latency of one request, averaged
// over the clients.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/lantrix_http_server.h"

namespace {

const char kBody[] = "{\"status\":\"ok\"}";

using http_server::LantrixHttpServer;

LantrixHttpServer& server() {
  static const auto instance = [] {
    auto s = std::make_unique<LantrixHttpServer>(std::weak_ptr<Queue>(), nullptr, nullptr, 2, 0);
    s->registerRoute("^/workers$", "GET",
                     [](LantrixHttpServer&, LantrixHttpServer::ResponsePtr response,
                        LantrixHttpServer::RequestPtr) {
                       response->write(200, kBody, {{"Content-Type", "application/json"}});
                     });
    s->get_resource("^/direct$", "GET") = [](LantrixHttpServer::ResponsePtr response,
                                             LantrixHttpServer::RequestPtr) {
      response->write(200, kBody, {{"Content-Type", "application/json"}});
    };
    s->registerRoute("^/status/sse$", "GET",
                     [](LantrixHttpServer& self, LantrixHttpServer::ResponsePtr response,
                        LantrixHttpServer::RequestPtr) { self.spawnStatusStream(response); });
    s->start();
    s->waitForStarted();
    return s;
  }();
  return *instance;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  return fd;
}

// A blocking keep-alive client for answers framed by Content-Length.
class Client {
 public:
  Client(uint16_t port, const std::string& path)
      : fd_(connectTo(port)), request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {}
  ~Client() { ::close(fd_); }

  size_t get() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) {
      throw std::runtime_error("send");
    }
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t field = buffer_.find("Content-Length: ");
        const size_t length = std::stoul(buffer_.substr(field + 16));
        while (buffer_.size() < end + 4 + length) fill();
        buffer_.erase(0, end + 4 + length);
        return length;
      }
      fill();
    }
  }

 private:
  void fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string request_;
  std::string buffer_;
};

void runClients(benchmark::State& state, const std::string& path) {
  Client client(server().port(), path);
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

void BM_GetThroughWorkers(benchmark::State& state) { runClients(state, "/workers"); }
void BM_GetOnLoopThread(benchmark::State& state) { runClients(state, "/direct"); }

BENCHMARK(BM_GetThroughWorkers)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetOnLoopThread)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Counts the events ("\n\n") that arrive on each stream.
class StreamClients {
 public:
  StreamClients(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      const std::string request = "GET /status/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      buffers_.emplace_back();
    }
  }
  ~StreamClients() {
    for (int fd : fds_) ::close(fd);
  }
  // Reads whatever comes until the streams stay quiet for 200 ms.
  void drainUntilQuiet() {
    std::vector<pollfd> polls(fds_.size());
    for (;;) {
      for (size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 200) <= 0) break;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        char chunk[65536];
        if (::recv(fds_[i], chunk, sizeof chunk, 0) <= 0) throw std::runtime_error("stream closed");
      }
    }
    for (auto& buffer : buffers_) buffer.clear();
  }
  // Reads until every stream has one more event than it had; the initial
  // events (the header and the first document) are taken at construction.
  void awaitOneEachAndDrain() {
    std::vector<bool> done(fds_.size(), false);
    size_t remaining = fds_.size();
    std::vector<pollfd> polls(fds_.size());
    while (remaining > 0) {
      for (size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 10000) <= 0) throw std::runtime_error("no event");
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fds_[i], chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("stream closed");
        buffers_[i].append(chunk, static_cast<size_t>(n));
        const size_t header = buffers_[i].find("\r\n\r\n");
        const size_t from = header == std::string::npos ? 0 : header + 4;
        if (!done[i] && buffers_[i].find("\n\n", from) != std::string::npos) {
          done[i] = true;
          --remaining;
          buffers_[i].erase(0, buffers_[i].rfind("\n\n") + 2);
        }
      }
    }
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
};

void BM_StatusChangeToEvent(benchmark::State& state) {
  LantrixHttpServer& s = server();
  StreamClients clients(s.port(), static_cast<int>(state.range(0)));
  // Each new client wakes every status client: let that settle first.
  clients.awaitOneEachAndDrain();
  clients.drainUntilQuiet();
  bool waiting = false;
  for (auto _ : state) {
    waiting = !waiting;
    s.setLantrixStatus(waiting ? LantrixHttpServer::WAITING : LantrixHttpServer::RUNNING, "");
    clients.awaitOneEachAndDrain();
  }
}

BENCHMARK(BM_StatusChangeToEvent)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
