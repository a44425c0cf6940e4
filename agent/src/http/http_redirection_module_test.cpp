// The host redirection module on a real queue against peers of the test on
// 127.0.0.1: a plain and a TLS server, and a real tinyproxy.
#include "http/http_redirection_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/testing/tiny_proxy.h"
#include "vud/utils/http_session.h"

namespace http_redirection_module_test {

using Context = vud::data::context::v2::Context;
using HeaderMap = HttpRedirectionModule::HeaderMap;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
namespace types = QueueBaseTypes::SystemTypes;
namespace logging = boost::log::trivial;

constexpr char kPrefix[] = "*HttpRedirectionModuleImpl*: ";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Context withPlatform(const Context& platform) {
  Context settings = node_testing::compiledSettings({});
  settings["static_configuration"]["platform"] = platform;
  return settings;
}

// One redirection record as the route publishes it; the promise's future.
std::pair<Queue::Task, std::future<Context>> record(const std::string& method,
                                                    const std::string& path,
                                                    const std::string& content = {},
                                                    HeaderMap header = {}) {
  auto promise = std::make_shared<std::promise<Context>>();
  std::future<Context> future = promise->get_future();
  Context data;
  data["method"] = method;
  data["path"] = path;
  data["content"] = content;
  data["header"] = std::move(header);
  data["response"] = HttpRedirectionModule::AnswerPromise(std::move(promise));
  Queue::Task task;
  task.type = types::HTTP_REDIRECTION_EVENT;
  task["redirection_data"] = std::move(data);
  return {std::move(task), std::move(future)};
}

// The module on a real queue whose settings feed plays the store.
class RedirectionRig {
 public:
  explicit RedirectionRig(const Context& platform) : rig(withPlatform(platform)) {
    rig.queue->addWorker(
        std::make_shared<HttpRedirectionModule>(rig.queue, rig.logger, rig.paths));
    // A broadcast orders the settings before every record that follows;
    // the start-up answer, older, is then passed over.
    configure(platform);
  }
  // A settings change; records sent afterwards see it.
  void configure(const Context& platform) { rig.feed.publish(withPlatform(platform)); }

  Context send(const std::string& method, const std::string& path,
               const std::string& content = {}, HeaderMap header = {}) {
    auto [task, answer] = record(method, path, content, std::move(header));
    rig.queue->addUnskippableTask(std::move(task));
    if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Context();
    }
    return answer.get();
  }
  // The "error" of an answer; empty for an answer of the host.
  static std::string errorOf(const Context& answer) {
    return answer.get<std::string>("error", std::string());
  }

  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig;
};

Context hostAt(const std::string& url, Context platform = Context()) {
  platform["host"] = url;
  platform["no_proxy_for_server"] = "yes";
  return platform;
}

std::vector<std::pair<std::string, std::string>> fieldsOf(const Context& answer) {
  const HeaderMap& header = answer.at("header").as<HeaderMap>();
  return {header.begin(), header.end()};
}

// ---------------------------------------------------------------- requests

TEST(HttpRedirectionModuleTest, RelaysMethodTargetBodyAndFieldsLessHopByHop) {
  HttpTestServer peer;
  peer.handle("/api/items", [](const HttpRequest& r) { return HttpReply::text(200, r.body); });
  RedirectionRig module(hostAt(peer.url("")));
  const HeaderMap header = {
      {"Host", "evil.example"},     {"Connection", "keep-alive, X-Secret"},
      {"X-Secret", "s"},            {"Keep-Alive", "timeout=5"},
      {"Proxy-Authorization", "p"}, {"proxy-authenticate", "p"},
      {"TE", "trailers"},           {"Trailer", "X-T"},
      {"Transfer-Encoding", "chunked"}, {"Upgrade", "websocket"},
      {"Content-Length", "99"},     {"Accept", "a/b"},
      {"X-Keep", "1"},              {"x-keep", "2"}};

  const Context get = module.send("GET", "/api/items?limit=5", "", header);
  const Context post = module.send("POST", "/api/items", std::string("a\0b", 3), header);

  EXPECT_EQ(RedirectionRig::errorOf(get), "");
  EXPECT_EQ(get.at("status_code").get<std::string>(), "200 OK");
  EXPECT_EQ(post.at("content").get<std::string>(), std::string("a\0b", 3));
  const std::vector<HttpRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/items?limit=5");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/items");
  for (const HttpRequest& request : requests) {
    std::vector<std::string> fields;
    for (const auto& [name, value] : request.headers) fields.push_back(name + "=" + value);
    const std::string host = "Host=127.0.0.1:" + std::to_string(peer.port());
    std::vector<std::string> expected = {host, "Accept=a/b", "X-Keep=1", "x-keep=2"};
    if (request.method == "POST") expected.push_back("Content-Length=3");
    EXPECT_EQ(fields, expected);
  }
}

TEST(HttpRedirectionModuleTest, AnswersComeBackAsTheHostSentThem) {
  HttpTestServer peer;
  HttpReply missing;
  missing.raw =
      "HTTP/1.1 404 Not Found\r\nX-Id: 1\r\nx-id: 2\r\nContent-Type: text/plain\r\n"
      "Connection: X-Hop\r\nX-Hop: h\r\nKeep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\n"
      "Trailer: X-T\r\nUpgrade: h2c\r\nContent-Length: 5\r\n\r\ngone!";
  peer.reply("/missing", missing);
  HttpReply chunked = HttpReply::text(200, std::string(50000, 'c'));
  chunked.framing = HttpReply::Framing::kChunked;
  chunked.chunkSize = 1000;
  peer.reply("/chunked", chunked);
  peer.reply("/moved", HttpReply::redirect(302, peer.url("/missing")));
  RedirectionRig module(hostAt(peer.url("")));

  const Context notFound = module.send("GET", "/missing");
  EXPECT_EQ(notFound.at("status_code").get<std::string>(), "404 Not Found");
  EXPECT_EQ(notFound.at("content").get<std::string>(), "gone!");
  // Less the fields of the host's connection: the caller's is another.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Content-Type", "text/plain"}, {"X-Id", "1"}, {"x-id", "2"}};
  EXPECT_EQ(fieldsOf(notFound), fields);

  const Context whole = module.send("GET", "/chunked");
  EXPECT_EQ(whole.at("content").get<std::string>(), std::string(50000, 'c'));
  EXPECT_EQ(whole.at("header").as<HeaderMap>().count("Transfer-Encoding"), 0u);

  const Context moved = module.send("GET", "/moved");
  EXPECT_EQ(moved.at("status_code").get<std::string>(), "302 Found");
  EXPECT_EQ(moved.at("header").as<HeaderMap>().find("location")->second, peer.url("/missing"));
  EXPECT_EQ(peer.requests().size(), 3u) << "the host's redirect was followed";
}

// Each record goes out on its own: one the host never answers holds none
// of those after it, and is answered with the abandoned transfer's error
// when the module goes.
TEST(HttpRedirectionModuleTest, ASilentRecordHoldsNoOther) {
  HttpTestServer peer;
  peer.handle("/n", [](const HttpRequest& r) { return HttpReply::text(200, r.body); });
  peer.reply("/silent", HttpReply::never());
  const auto silentArrived = [&peer] {
    for (const HttpRequest& request : peer.requests()) {
      if (request.path() == "/silent") return true;
    }
    return false;
  };
  std::future<Context> silent;
  {
    // Beyond the test's patience: only the module's end answers it.
    RedirectionRig module(hostAt(peer.url(""), Context{{"timeout", 3600}}));
    auto [task, answer] = record("GET", "/silent");
    silent = std::move(answer);
    module.rig.queue->addUnskippableTask(std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (!silentArrived() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(silentArrived());
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(module.send("POST", "/n", std::to_string(i)).at("content").get<std::string>(),
                std::to_string(i));
    }
    EXPECT_EQ(silent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  ASSERT_EQ(silent.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(RedirectionRig::errorOf(silent.get()),
            std::string(kPrefix) + vud::utils::CurlCancel::kAbandoned);
}

// ---------------------------------------------------------------- failures

TEST(HttpRedirectionModuleTest, FailuresAnswerWithAnErrorAndTheNextRecordIsServed) {
  HttpTestServer peer;
  peer.reply("/silent", HttpReply::never());
  peer.reply("/ok", HttpReply::text(200, "ok"));
  vud::testing::ClosedPort closed;
  RedirectionRig module(Context{{"host", std::string("none")}});

  EXPECT_EQ(RedirectionRig::errorOf(module.send("GET", "/ok")),
            "Redirection module was not initialized");

  module.configure(hostAt("http://127.0.0.1:" + std::to_string(closed.port())));
  const std::string refused = RedirectionRig::errorOf(module.send("GET", "/ok"));
  EXPECT_TRUE(startsWith(refused, std::string(kPrefix) + "Failed to connect")) << refused;
  const std::vector<queue_testing::LogCapture::Line> errors =
      module.capture.matching(std::string(kPrefix));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, logging::error);
  EXPECT_EQ(errors[0].message, refused);

  module.configure(hostAt(peer.url(""), Context{{"timeout", 1}}));
  const std::string silent = RedirectionRig::errorOf(module.send("GET", "/silent"));
  EXPECT_TRUE(startsWith(silent, std::string(kPrefix) + "Operation timed out after")) << silent;
  EXPECT_EQ(module.send("GET", "/ok").at("content").get<std::string>(), "ok");
}

TEST(HttpRedirectionModuleTest, AnswerPastItsBoundIsRefused) {
  HttpTestServer peer;
  const std::string bound(HttpRedirectionModule::kMaxAnswerBytes, 'b');
  peer.reply("/bound", HttpReply::text(200, bound));
  peer.reply("/endless", HttpReply::endlessBody(200, std::string(64 * 1024, 'e')));
  RedirectionRig module(hostAt(peer.url("")));

  EXPECT_TRUE(module.send("GET", "/bound").at("content").get<std::string>() == bound);
  EXPECT_EQ(RedirectionRig::errorOf(module.send("GET", "/endless")),
            std::string(kPrefix) + "answer refused: larger than 16 MiB (16777216 bytes)");
  EXPECT_EQ(module.send("GET", "/bound").at("content").get<std::string>().size(), bound.size())
      << "the session serves the next relay";
}

TEST(HttpRedirectionModuleTest, UnreadableRecordsAreLoggedAndTheLoopGoesOn) {
  HttpTestServer peer;
  peer.reply("/ok", HttpReply::text(200, "ok"));
  RedirectionRig module(hostAt(peer.url("")));

  // "method" not text: answered with the tree's error.
  auto [badMethod, badAnswer] = record("GET", "/ok");
  badMethod["redirection_data"]["method"] = 5;
  module.rig.queue->addUnskippableTask(std::move(badMethod));
  ASSERT_EQ(badAnswer.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(startsWith(RedirectionRig::errorOf(badAnswer.get()), kPrefix));

  // No "redirection_data": nothing to answer (a DEBUG line).
  Queue::Task empty;
  empty.type = types::HTTP_REDIRECTION_EVENT;
  empty["other"] = 1;
  module.rig.queue->addUnskippableTask(std::move(empty));
  EXPECT_EQ(module.send("GET", "/ok").at("content").get<std::string>(), "ok");
}

// ---------------------------------------------------------------- settings

TEST(HttpRedirectionModuleTest, BadSettingsKeepTheCurrentClient) {
  HttpTestServer peer;
  peer.reply("/ok", HttpReply::text(200, "first"));
  RedirectionRig module(hostAt(peer.url("")));
  ASSERT_EQ(module.send("GET", "/ok").at("content").get<std::string>(), "first");
  struct Case {
    Context platform;
    std::string logged;  // "" for a change that is silently ignored
    const char* why;
  };
  const Case kCases[] = {
      {Context{{"host", std::string("FTP://127.0.0.1:21")}},
       "Unknown host protocol FTP://127.0.0.1:21", "scheme compared with case"},
      {Context{{"host", std::string("127.0.0.1:9")}}, "", "no scheme: nothing changes"},
      {hostAt("http://127.0.0.1:9", Context{{"timeout", std::string("soon")}}),
       "\"timeout\" must be a positive number of seconds", "time-out not a number"},
      {hostAt("http://127.0.0.1:9", Context{{"timeout", 0}}),
       "\"timeout\" must be a positive number of seconds", "time-out zero"},
      {Context{{"host", std::string("http://127.0.0.1:9")},
               {"use_system_proxy", std::string("no")}},
       "\"proxy\" must be a text naming the proxy", "explicit proxy missing"},
      {Context{{"host", std::string("http://127.0.0.1:9")},
               {"use_system_proxy", std::string("no")},
               {"proxy", 3128}},
       "\"proxy\" must be a text naming the proxy", "explicit proxy not a text"},
      {hostAt("http://user@127.0.0.1:9"), "Invalid host 'user@127.0.0.1:9'", "user part"},
      {hostAt("http://user:pa#ss@127.0.0.1:9"), "Invalid host 'user:***@127.0.0.1:9'",
       "user part with a password: masked"},
      {Context{{"host", std::string("ftp://user:pa55@127.0.0.1:21")}},
       "Unknown host protocol ftp://user:***@127.0.0.1:21", "another scheme, masked"},
      {hostAt("http://127.0.0.1:9/base"), "Invalid host '127.0.0.1:9/base'", "a path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    module.configure(c.platform);
    EXPECT_EQ(module.send("GET", "/ok").at("content").get<std::string>(), "first");
    EXPECT_TRUE(module.capture.matching("pa#ss").empty());
    EXPECT_TRUE(module.capture.matching("pa55").empty());
    if (!c.logged.empty()) {
      const auto lines = module.capture.matching(c.logged);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().severity, logging::warning);
      EXPECT_TRUE(startsWith(lines.back().message,
                             std::string("*HttpRedirectionModuleImpl* task handling error: ") +
                                 kPrefix))
          << lines.back().message;
    }
  }
}

TEST(HttpRedirectionModuleTest, AnswerWaitFollowsTheTimeout) {
  struct Case {
    Context platform;
    uint32_t waitMs;
    const char* why;
  };
  const Case kCases[] = {
      {Context(), 35000, "default"},
      {Context{{"timeout", 2}}, 7000, "whole seconds"},
      {Context{{"timeout", 0.2}}, 6000, "a fraction rounds up"},
      {Context{{"timeout", std::string("x")}}, 35000, "unreadable: the default"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(HttpRedirectionModule::answerWaitMs(withPlatform(c.platform)), c.waitMs);
  }
  EXPECT_EQ(HttpRedirectionModule::answerWaitMs(Context()), 35000u);
}

// ---------------------------------------------------------------- TLS

class HttpRedirectionTlsTest : public ::testing::Test {
 protected:
  vud::testing::TempDir dir_;
  HttpTestServer::TlsFiles files_ = vud::testing::makeSelfSignedCertificate(dir_.path(), {"127.0.0.1"});
  HttpTestServer secure_{files_};
  HttpTestServer plain_;

  void SetUp() override {
    secure_.reply("/p", HttpReply::text(200, "secure"));
    plain_.reply("/p", HttpReply::text(200, "plain"));
  }
};

TEST_F(HttpRedirectionTlsTest, PeerIsVerifiedUnlessTurnedOff) {
  const std::string host = secure_.url("");
  RedirectionRig module(hostAt(plain_.url("")));
  ASSERT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "plain");

  // Switching to https drops the plain client: nothing more reaches it.
  module.configure(hostAt(host));
  const std::string refused = RedirectionRig::errorOf(module.send("GET", "/p"));
  EXPECT_TRUE(startsWith(refused, kPrefix)) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_EQ(plain_.requests().size(), 1u);

  module.configure(hostAt(host, Context{{"ca_file", files_.certFile}}));
  EXPECT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "secure");
  EXPECT_TRUE(module.capture.matching("verification").empty());

  module.configure(hostAt(host, Context{{"disable_ssl_verification", true}}));
  EXPECT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "secure");
  const auto warnings = module.capture.matching("TLS verification of the platform host");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, logging::warning);

  module.configure(hostAt(plain_.url("")));
  EXPECT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "plain");
}

TEST_F(HttpRedirectionTlsTest, RelativeCaFileIsTakenFromTheConfigFolder) {
  const std::string host = secure_.url("");
  RedirectionRig module(hostAt(plain_.url("")));
  const std::string copy = module.rig.paths->configDir + "/platform-ca.pem";
  std::filesystem::create_directories(module.rig.paths->configDir);
  std::filesystem::copy_file(files_.certFile, copy);
  module.configure(hostAt(host, Context{{"ca_file", std::string("platform-ca.pem")}}));
  EXPECT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "secure");
}

// ---------------------------------------------------------------- proxies

// Sets the proxy variables for one test (before any module thread runs)
// and puts the old values back.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(HttpRedirectionTlsTest, ProxySettingsChooseTheRoute) {
  if (vud::testing::TinyProxy::program().empty()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  vud::testing::TinyProxy proxy(dir_.path());
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    Context platform;
    std::map<std::string, std::string> env;
    bool viaProxy;
    const char* why;
  };
  const Case kCases[] = {
      {Context{{"use_system_proxy", std::string("no")}, {"proxy", proxyAddress}}, {}, true,
       "an explicit proxy"},
      {Context(), {{"http_proxy", proxy.url()}}, true, "the system's proxy by default"},
      {Context{{"no_proxy_for_server", std::string("yes")}}, {{"http_proxy", proxy.url()}}, false,
       "no proxy for the server"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const ProxyEnv env(c.env);
    Context platform = c.platform;
    platform["host"] = plain_.url("");
    RedirectionRig module(platform);
    EXPECT_EQ(module.send("GET", "/p", "", {{"Authorization", "Bearer t"}})
                  .at("content")
                  .get<std::string>(),
              "plain");
    const HttpRequest last = plain_.requests().back();
    EXPECT_EQ(last.header("Via").find("tinyproxy") != std::string::npos, c.viaProxy);
    EXPECT_EQ(last.header("Authorization"), "Bearer t");
  }

  // https through the proxy is a tunnel.
  const ProxyEnv env({});
  Context platform{{"use_system_proxy", std::string("no")}, {"proxy", proxyAddress}};
  platform["host"] = secure_.url("");
  platform["ca_file"] = files_.certFile;
  RedirectionRig module(platform);
  EXPECT_EQ(module.send("GET", "/p").at("content").get<std::string>(), "secure");
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(secure_.port())),
            std::string::npos);
}

}  // namespace http_redirection_module_test
