// The lantrix program with clients of its local HTTP API that a field
// device meets: a preview subscriber that stops reading, and relays to a
// platform host that accepts and never answers. Neither may keep the agent
// from stopping or from moving its port, nor keep its own routes waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"

namespace lantrix_http_clients_test {

using Context = vud::data::context::v2::Context;
using agent::testing::curlRequest;
using Agent = agent::testing::LantrixProcess;

// Only so that a broken agent fails the test instead of hanging it; an
// agent that a client holds never gets there.
constexpr std::chrono::seconds kPatience(60);

// Two minutes of noise: its previews are large, so that a subscriber's
// connection fills within a few of them.
void makeNoiseClip(const std::string& path) {
  const std::string noise = "nullsrc=size=640x360:rate=5,geq=lum='random(1)*255':cb=128:cr=128";
  const std::vector<std::string> argv = {
      "ffmpeg",    "-nostdin", "-loglevel", "error", "-y",   "-f", "lavfi",    "-i",       noise,
      "-frames:v", "600",      "-c:v",      "mjpeg", "-q:v", "20", "-pix_fmt", "yuvj420p", path};
  if (vud::testing::runProgram(argv) != 0) {
    throw std::runtime_error("ffmpeg could not write " + path);
  }
}

// A workspace with the camera "cam1" on `clip` and its previews on; the port.
uint16_t writePreviewWorkspace(const std::string& dir, const std::string& clip) {
  Context camera{{"id", "cam1"}, {"internal_name", "CameraHandler"}};
  camera["color_camera"] = Context{
      {"provider", "native"}, {"stream", clip}, {"id", "cam1"}, {"is_nonlocking_camera", true}};
  camera["gates"] = node_testing::arrayOf({agent_road_rig::gate("out", "frames", "frame_update")});
  Context declaration;
  declaration["pipelines"] = node_testing::arrayOf({camera});
  declaration["relations"]["preview_frames"] = node_testing::arrayOf({Context("frames")});
  Context preview{{"draw_flag", "yes"}, {"draw_fps", 10}, {"draw_delay", 0}, {"width", 960}};
  preview["gates"] = node_testing::arrayOf(
      {agent_road_rig::gate("in", "preview_frames", "camera_frame_update_event")});
  return static_cast<uint16_t>(agent_road_rig::writeWorkspace(dir, declaration, preview));
}

// The bytes the kernel holds unsent (or unacknowledged) on the connection
// from 127.0.0.1:`from` to 127.0.0.1:`to`; -1 when there is none.
long unsentBytes(uint16_t from, uint16_t to) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local[64];
  char remote[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", from);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", to);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, self, peer, state, queues;
    fields >> slot >> self >> peer >> state >> queues;
    if (self == local && peer == remote) {
      return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return -1;
}

// An event-stream subscriber with a small receive buffer that reads the
// answer's header and then nothing, as a frozen browser tab does.
class StalledSubscriber {
 public:
  StalledSubscriber(uint16_t port, const std::string& target) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Before the connection: the window it offers follows.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    self_ = ntohs(address.sin_port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("the request did not go out");
    }
    // The status line only: the rest stays unread.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char c = 0;
    while (header_.find("\r\n") == std::string::npos && readSome(&c, 1, deadline) == 1) {
      header_ += c;
    }
  }
  StalledSubscriber(const StalledSubscriber&) = delete;
  StalledSubscriber& operator=(const StalledSubscriber&) = delete;
  ~StalledSubscriber() { ::close(fd_); }

  const std::string& statusLine() const { return header_; }

  // Waits until the agent's send queue towards this client holds data and
  // stops growing, however fast previews come: the stream's writer then
  // waits in a send that cannot complete.
  bool waitUntilFull() const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    long last = -1;
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const long unsent = unsentBytes(port_, self_);
      steady = unsent > 0 && unsent == last ? steady + 1 : 0;
      // Two seconds unchanged: the time of several previews.
      if (steady >= 8) return true;
      last = unsent;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  // Reads what is left until the agent closes the connection; true when it
  // did within `patience`.
  bool readsToClose(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = readSome(buffer.data(), buffer.size(), deadline);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  // 0 at the end of the stream; -1 with errno set on an error or ETIMEDOUT.
  ssize_t readSome(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd one{fd_, POLLIN, 0};
      const int ready = ::poll(&one, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  uint16_t port_;
  uint16_t self_ = 0;
  int fd_ = -1;
  std::string header_;
};

// Opens the stalled subscribers once the camera's previews are served.
std::vector<std::unique_ptr<StalledSubscriber>> stallSubscribers(uint16_t port) {
  std::vector<std::unique_ptr<StalledSubscriber>> subscribers;
  for (const char* target :
       {"/preview_image/sse/cam1", "/preview_image/sse/cam1?jsonSerializer=true"}) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto subscriber = std::make_unique<StalledSubscriber>(port, target);
    // Refused until the camera is known.
    while (subscriber->statusLine().find(" 200 ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      subscriber = std::make_unique<StalledSubscriber>(port, target);
    }
    EXPECT_NE(subscriber->statusLine().find(" 200 "), std::string::npos) << target;
    subscribers.push_back(std::move(subscriber));
  }
  for (const auto& subscriber : subscribers) EXPECT_TRUE(subscriber->waitUntilFull());
  return subscribers;
}

// The static configuration the agent holds now, with the frontend on `port`.
std::string movedStaticConfiguration(uint16_t current, uint16_t port) {
  const agent::testing::CurlAnswer answer = curlRequest(current, "GET", "/config");
  Context files = vud::data::JSONSerializer::deserialize(answer.body).at("ConfigFiles");
  Context moved;
  moved["ConfigFiles"]["static_configuration"] = files.at("static_configuration");
  moved["ConfigFiles"]["static_configuration"]["frontend"]["http_server_port"] =
      static_cast<long>(port);
  return vud::data::JSONSerializer::serialize(moved);
}

bool answersOn(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (curlRequest(port, "GET", "/status", {}, {}, std::chrono::seconds(2)).status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Subscribers whose connections are full, plain and JSON previews alike,
// hold neither a move of the frontend's port nor the stop: their
// connections are closed instead.
TEST(LantrixHttpClientsTest, StalledPreviewSubscribersHoldNeitherAPortMoveNorTheStop) {
  vud::testing::TempDir dir;
  const std::string clip = dir.file("noise.avi");
  makeNoiseClip(clip);
  const uint16_t port = writePreviewWorkspace(dir.file("ws"), clip);
  Agent agent(dir.path(), dir.file("ws"));
  ASSERT_TRUE(agent.serves(port)) << agent.output();

  {
    std::vector<std::unique_ptr<StalledSubscriber>> stalled = stallSubscribers(port);
    const uint16_t moved = vud::testing::freeLoopbackPort();
    const agent::testing::CurlAnswer posted =
        curlRequest(port, "POST", "/config", movedStaticConfiguration(port, moved));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_TRUE(answersOn(moved)) << agent.output();
    for (const auto& subscriber : stalled) EXPECT_TRUE(subscriber->readsToClose(kPatience));

    std::vector<std::unique_ptr<StalledSubscriber>> again = stallSubscribers(moved);
    agent.interrupt();
    EXPECT_EQ(agent.wait(kPatience), 0) << agent.output();
    for (const auto& subscriber : again) EXPECT_TRUE(subscriber->readsToClose(kPatience));
  }
}

// Relays to a platform host that accepts and never answers wait apart from
// the agent's own routes, each until its time-out; past the bound a relay is
// refused at once.
TEST(LantrixHttpClientsTest, RelaysToASilentPlatformKeepNoRouteWaiting) {
  constexpr int kRelays = 8;  // the agent's bound
  // Long enough that the relays still wait after the routes' answers on a
  // busy machine.
  constexpr int kTimeoutSeconds = 20;
  vud::testing::HttpTestServer platform;
  platform.reply("/api/slow", vud::testing::HttpReply::never());
  vud::testing::TempDir dir;
  Context gate{{"internal_name", "PresetActivationHandler"},
               {"id", "sample_gate"},
               {"activation_group_id", "sample"}};
  Context declaration;
  declaration["pipelines"] = node_testing::arrayOf({gate});
  const uint16_t port = static_cast<uint16_t>(
      agent_road_rig::writeWorkspace(dir.file("ws"), declaration, Context{{"draw_flag", "no"}}));
  {
    const std::string file = dir.file("ws") + "/config/static_configuration.json";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Context settings = vud::data::JSONSerializer::deserialize(text.str());
    settings["platform"]["host"] = platform.url("");
    settings["platform"]["timeout"] = kTimeoutSeconds;
    settings["platform"]["no_proxy_for_server"] = std::string("yes");
    std::ofstream(file) << vud::data::JSONSerializer::serialize(settings, 2);
  }
  Agent agent(dir.path(), dir.file("ws"));
  ASSERT_TRUE(agent.serves(port)) << agent.output();

  std::vector<std::future<agent::testing::CurlAnswer>> relays;
  for (int i = 0; i < kRelays; ++i) {
    relays.push_back(std::async(std::launch::async, [port] {
      return curlRequest(port, "GET", "/redirect/api/slow", {}, {}, kPatience);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (platform.requests().size() < static_cast<std::size_t>(kRelays) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(platform.requests().size(), static_cast<std::size_t>(kRelays))
      << "every relay reached the platform at once";
  // The agent's own routes answer while the relays still wait.
  for (const char* route : {"/status", "/config"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(curlRequest(port, "GET", route, {}, {}, std::chrono::seconds(kTimeoutSeconds)).status,
              200);
  }
  const agent::testing::CurlAnswer refused = curlRequest(port, "GET", "/redirect/api/slow");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many requests wait for the platform host; try again later");
  int waiting = 0;
  for (auto& relay : relays) {
    if (relay.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++waiting;
  }
  EXPECT_EQ(waiting, kRelays) << "the relays waited while the routes answered";

  for (auto& relay : relays) {
    const agent::testing::CurlAnswer answer = relay.get();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind("*HttpRedirectionModuleImpl*: Operation timed out", 0), 0u)
        << answer.body << answer.error;
  }
  agent.interrupt();
  EXPECT_EQ(agent.wait(kPatience), 0) << agent.output();
}

}  // namespace lantrix_http_clients_test
