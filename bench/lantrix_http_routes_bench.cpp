// Route bodies of the local HTTP API.
//
// GET /status and GET /config against GET /about with 1, 2 and 8
// keep-alive clients: /about needs no other worker, /config asks the real
// settings store through the queue (the cost of the queue round trip and of
// the parallel request), /status reads the server's own state.
//
// Preview events per second at 1080p to 1 and 4 stream clients, in the plain
// (base64) and the JSON form, against cvMatToString of the same image alone:
// each iteration hands one preview to updatePreview and waits until every
// client has its event.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "http/lantrix_http_server.h"
#include "logger.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "settings/reconfiguration_handler.h"

namespace {

using http_server::LantrixHttpServer;
using Context = vud::data::context::v2::Context;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workspace with a few settings documents, the queue, the settings store
// and the server, made once for the program.
struct Agent {
  Agent() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lantrix_routes_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    writeFile(folder / "log_params.json", R"({"sev_level": "ERROR"})");
    writeFile(folder / "ws/config/zazad_system.json", R"({"pipelines": [], "relations": {}})");
    writeFile(folder / "ws/config/static_configuration.json",
              R"({"frontend": {"http_server_port": 8080}, "preview": {"draw_flag": "yes"}})");
    writeFile(folder / "ws/config/platform.json",
              R"({"host": "127.0.0.1", "port": 443, "token": "secret", "timeout": 30})");
    logger = std::make_shared<Logger>((folder / "log_params.json").string(), (folder / "log").string());
    paths = std::make_shared<ConfigurationPath>((folder / "ws").string());
    queue = std::make_shared<Queue>(logger, 1);
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::hours(1);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
    server = std::make_unique<LantrixHttpServer>(queue, logger, paths, 2, 0);
    server->addStatusCallback();
    server->addConfigContentCallback();
    server->addPreviewImageCallback();
    server->addAboutCallback();
    server->start();
    server->waitForStarted();
    Context camera;
    camera["stream_uuid"] = std::string("cam1");
    camera["stream_name"] = std::string("clip");
    camera["camera_status"] = 2;
    camera["camera_status_msg"] = std::string("CAMERA_OK");
    camera["camera_type"] = std::string("native");
    camera["__positional_camera_index"] = 0;
    server->addCameraStatusData(camera);
  }
  ~Agent() {
    server.reset();
    store.reset();
    queue->purgeQueueRuntime();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ReconfigurationHandler> store;
  std::unique_ptr<LantrixHttpServer> server;
};

Agent& agent() {
  static Agent* instance = new Agent();  // outlives the benchmark threads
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

  // The status of the answer.
  int get() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) {
      throw std::runtime_error("send");
    }
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const int status = std::stoi(buffer_.substr(9, 3));
        const size_t field = buffer_.find("Content-Length: ");
        const size_t length = std::stoul(buffer_.substr(field + 16));
        while (buffer_.size() < end + 4 + length) fill();
        buffer_.erase(0, end + 4 + length);
        return status;
      }
      fill();
    }
  }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("closed");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string request_;
  std::string buffer_;
};

void runClients(benchmark::State& state, const std::string& path) {
  Client client(agent().server->port(), path);
  int64_t answered = 0;
  for (auto _ : state) answered += client.get() == 200 ? 1 : 0;
  if (answered != state.iterations()) state.SkipWithError("an answer was not 200");
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetStatus(benchmark::State& state) { runClients(state, "/status"); }
void BM_GetConfig(benchmark::State& state) { runClients(state, "/config"); }
void BM_GetAbout(benchmark::State& state) { runClients(state, "/about"); }

BENCHMARK(BM_GetAbout)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetStatus)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetConfig)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// A 1080p preview: smooth gradients with a little texture, closer to a
// camera picture than noise or a flat colour.
const cv::Mat& preview1080p() {
  static const cv::Mat image = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    for (int y = 0; y < m.rows; ++y) {
      auto* row = m.ptr<cv::Vec3b>(y);
      for (int x = 0; x < m.cols; ++x) {
        row[x] = cv::Vec3b(static_cast<uchar>(x / 8), static_cast<uchar>(y / 5),
                           static_cast<uchar>((x * y / 97 + (x ^ y)) & 0x0f));
      }
    }
    return m;
  }();
  return image;
}

void BM_CvMatToString(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes += LantrixHttpServer::cvMatToString(preview1080p()).size();
  if (bytes == 0) state.SkipWithError("no image text");
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CvMatToString)->UseRealTime()->Unit(benchmark::kMillisecond);

// Stream clients of one preview stream; each read waits for one event.
class PreviewClients {
 public:
  PreviewClients(uint16_t port, int count, bool json) {
    const std::string request = std::string("GET /preview_image/sse/cam1") +
                                (json ? "?jsonSerializer=true" : "") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      buffers_.emplace_back();
      headerDone_.push_back(false);
    }
  }
  ~PreviewClients() {
    for (int fd : fds_) ::close(fd);
  }
  // Waits until every client has one more event; returns the bytes read.
  size_t awaitOneEach() {
    std::vector<bool> done(fds_.size(), false);
    size_t remaining = fds_.size();
    size_t bytes = 0;
    std::vector<pollfd> polls(fds_.size());
    while (remaining > 0) {
      for (size_t i = 0; i < fds_.size(); ++i) polls[i] = {fds_[i], POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 10000) <= 0) throw std::runtime_error("no event");
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        char chunk[1 << 16];
        const ssize_t n = ::recv(fds_[i], chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("stream closed");
        buffers_[i].append(chunk, static_cast<size_t>(n));
        if (!headerDone_[i]) {
          const size_t header = buffers_[i].find("\r\n\r\n");
          if (header == std::string::npos) continue;
          buffers_[i].erase(0, header + 4);
          headerDone_[i] = true;
        }
        const size_t end = buffers_[i].find("\n\n");
        if (!done[i] && end != std::string::npos) {
          bytes += end;
          buffers_[i].erase(0, end + 2);
          done[i] = true;
          --remaining;
        }
      }
    }
    return bytes;
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
  std::vector<bool> headerDone_;
};

void BM_PreviewEvents(benchmark::State& state) {
  LantrixHttpServer& server = *agent().server;
  const bool json = state.range(1) != 0;
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::PREVIEW_UPDATE_EVENT;
  task["stream_uuid"] = std::string("cam1");
  task["preview"] = preview1080p();
  task["timestamp"] = std::string("2026-12-13T10:00:00.000Z");
  task["frame_index"] = uint64_t{1};
  // The writers of an earlier run's clients notice at a preview that they left.
  const auto subscribers = [&] {
    return server.subscribers().subscriberCount("cam1", "previewImageCallback");
  };
  while (subscribers() > 0) {
    server.updatePreview(task, "cam1");
    ::usleep(1000);
  }
  PreviewClients clients(server.port(), static_cast<int>(state.range(0)), json);
  while (subscribers() < clients.count()) ::usleep(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    server.updatePreview(task, "cam1");
    bytes += clients.awaitOneEach();
  }
  if (bytes == 0) state.SkipWithError("no events");
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["event_kB"] = static_cast<double>(bytes) / 1024.0 /
                               static_cast<double>(state.iterations() * clients.count());
}

// Arguments: clients, JSON form.
BENCHMARK(BM_PreviewEvents)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
