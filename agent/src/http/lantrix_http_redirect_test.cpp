// The "/redirect" route of the local HTTP server on loopback, with a real
// queue and the real host redirection module in front of a platform peer of
// the test's own, or a test worker in the module's place.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_redirection_module.h"
#include "http/lantrix_http_server.h"
#include "http_test_client.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"

namespace lantrix_http_redirect_test {

using Context = vud::data::context::v2::Context;
using HeaderMap = HttpRedirectionModule::HeaderMap;
using http_server::LantrixHttpServer;
using agent::testing::curlRequest;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
namespace types = QueueBaseTypes::SystemTypes;

Context withHost(const std::string& host) {
  Context settings = node_testing::compiledSettings({});
  settings["static_configuration"]["platform"]["host"] = host;
  settings["static_configuration"]["platform"]["no_proxy_for_server"] = "yes";
  return settings;
}

// The server with the redirection route on a queue; the module in front of
// `host`, or nothing when a test adds its own answerer.
class RedirectRig {
 public:
  explicit RedirectRig(const std::string& host, bool withModule = true) : rig(withHost(host)) {
    if (withModule) {
      rig.queue->addWorker(
          std::make_shared<HttpRedirectionModule>(rig.queue, rig.logger, rig.paths));
      rig.feed.publish(withHost(host));
    }
    server = std::make_unique<LantrixHttpServer>(rig.queue, rig.logger, rig.paths, 2, 0);
    server->addRedirectToHostCallback();
    server->addStatusCallback();
    server->start();
    server->waitForStarted();
  }
  ~RedirectRig() { server.reset(); }

  agent::testing::CurlAnswer request(const std::string& method, const std::string& target,
                                     const std::string& body = {},
                                     const std::vector<std::pair<std::string, std::string>>&
                                         headers = {}) {
    return curlRequest(server->port(), method, target, body, headers);
  }

  node_testing::PipelineRig rig;
  std::unique_ptr<LantrixHttpServer> server;
};

std::string headerOf(const agent::testing::CurlAnswer& answer, const std::string& name) {
  auto found = answer.headers.find(name);
  return found == answer.headers.end() ? std::string() : found->second;
}

TEST(LantrixHttpRedirectTest, RequestsReachThePlatformAndItsAnswersComeBack) {
  HttpTestServer peer;
  peer.handle("/api/items", [](const HttpRequest& r) { return HttpReply::text(200, r.method); });
  peer.handle("/upload", [](const HttpRequest& r) { return HttpReply::text(201, r.body); });
  HttpReply missing = HttpReply::text(404, "no such thing");
  missing.headers = {{"X-Platform", "p1"}, {"Content-Type", "text/plain"},
                     {"Connection", "X-Hop"}, {"X-Hop", "h"}, {"Keep-Alive", "timeout=5"}};
  peer.reply("/missing", missing);
  RedirectRig rig(peer.url(""));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string answer;
    std::string peerTarget;  // "" when the peer is not reached
    const char* why;
  };
  const Case kCases[] = {
      {"GET", "/redirect/api/items?limit=5", "", 200, "GET", "/api/items?limit=5", "query kept"},
      {"POST", "/redirect/upload", "abc", 201, "abc", "/upload", "body and status relayed"},
      {"GET", "/redirect/missing", "", 404, "no such thing", "/missing", "a 404 relayed"},
      {"GET", "/redirect", "", 404, "", "", "no path after /redirect: no route"},
      {"PUT", "/redirect/upload", "x", 404, "", "", "only GET and POST are routed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const size_t before = peer.requests().size();
    const agent::testing::CurlAnswer answer =
        rig.request(c.method, c.target, c.body, {{"X-Client", "c1"}});
    EXPECT_EQ(answer.status, c.status) << answer.body << answer.error;
    EXPECT_EQ(answer.body, c.answer);
    const std::vector<HttpRequest> requests = peer.requests();
    if (c.peerTarget.empty()) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.peerTarget);
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_EQ(requests.back().header("X-Client"), "c1");
    EXPECT_EQ(requests.back().header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  }
  const agent::testing::CurlAnswer notFound = rig.request("GET", "/redirect/missing");
  EXPECT_EQ(headerOf(notFound, "x-platform"), "p1");
  EXPECT_EQ(headerOf(notFound, "content-length"), "13");
  // The platform's connection fields stay with its connection.
  EXPECT_EQ(headerOf(notFound, "x-hop"), "");
  EXPECT_EQ(headerOf(notFound, "keep-alive"), "");
  EXPECT_NE(headerOf(notFound, "connection"), "X-Hop");
}

TEST(LantrixHttpRedirectTest, ModuleErrorsAnswer500WithTheirText) {
  vud::testing::ClosedPort closed;
  {
    RedirectRig rig("not configured");
    const agent::testing::CurlAnswer answer = rig.request("GET", "/redirect/x");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Redirection module was not initialized");
  }
  RedirectRig rig("http://127.0.0.1:" + std::to_string(closed.port()));
  const agent::testing::CurlAnswer answer = rig.request("POST", "/redirect/x", "abc");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.rfind("*HttpRedirectionModuleImpl*: Failed to connect", 0), 0u)
      << answer.body;
}

// A test worker in the module's place answers each record with the next
// scripted answer; an empty script entry keeps the promise unanswered, and
// `drop` lets it go.
TEST(LantrixHttpRedirectTest, ModuleAnswersAreRelayedOrRefused) {
  RedirectRig rig("", false);
  auto module = std::make_shared<queue_testing::InboxWorker>(rig.rig.queue, "FakeRedirection",
                                                             rig.rig.logger);
  struct Script {
    Context answer;
    bool drop = false;
    bool hold = false;
  };
  std::mutex mutex;
  std::vector<Script> script;
  std::vector<HttpRedirectionModule::AnswerPromise> held;
  module->handle(types::HTTP_REDIRECTION_EVENT, [&](Queue::Task& task) {
    auto promise = task.at("redirection_data").at("response").as<HttpRedirectionModule::AnswerPromise>();
    std::lock_guard<std::mutex> lock(mutex);
    Script next = script.front();
    script.erase(script.begin());
    if (next.hold) {
      held.push_back(promise);
    } else if (!next.drop) {
      promise->set_value(next.answer);
    }
  });
  rig.rig.queue->addWorker(module);

  auto answerOf = [](const std::string& status, const std::string& content) {
    Context answer;
    answer["status_code"] = status;
    answer["content"] = content;
    answer["header"] = HeaderMap{{"X-Relayed", "yes"}};
    return answer;
  };
  Context withEmptyError = answerOf("201 Created", "made");
  withEmptyError["error"] = std::string();
  Context withoutHeader;
  withoutHeader["status_code"] = std::string("200 OK");
  struct Case {
    Script script;
    long status;
    std::string body;
    bool relayedField;
    const char* why;
  };
  const Case kCases[] = {
      {{answerOf("404 Not Found", "nf")}, 404, "nf", true, "any status relayed"},
      {{answerOf("299 Whatever", "w")}, 299, "w", true, "a status without a name"},
      {{answerOf("20", "short")}, 502, "short", true, "status of two characters"},
      {{answerOf("2x0 OK", "bad")}, 502, "bad", true, "status not three digits"},
      {{withEmptyError}, 201, "made", true, "an empty error is a success"},
      {{withoutHeader}, 500, "map::at: no member \"header\"", false, "no header: the tree's error"},
      {{Context(), true}, 500, "std::future_error: Broken promise", false, "promise dropped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard<std::mutex> lock(mutex);
      script.push_back(c.script);
    }
    const agent::testing::CurlAnswer answer = rig.request("GET", "/redirect/a");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(headerOf(answer, "x-relayed"), c.relayedField ? "yes" : "");
  }

  // A module that never answers: the route gives up after its wait, and
  // the next request is served.
  rig.server->setRedirectionWait(300);
  {
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back(Script{Context(), false, true});
    script.push_back(Script{answerOf("200 OK", "next")});
  }
  const agent::testing::CurlAnswer late = rig.request("GET", "/redirect/a");
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, "Queue: no answer to the request 'redirectToHostCallback' within 300 ms");
  EXPECT_EQ(rig.request("GET", "/redirect/a").body, "next");
}

// Relays wait on threads of their own: while the platform keeps them the
// agent's own routes answer, past kMaxRelays a relay is refused at once,
// and a server that goes answers those still waiting instead of waiting
// out their time.
TEST(LantrixHttpRedirectTest, WaitingRelaysHoldNoWorkerAndAreBounded) {
  RedirectRig rig("", false);
  auto module = std::make_shared<queue_testing::InboxWorker>(rig.rig.queue, "FakeRedirection",
                                                             rig.rig.logger);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<HttpRedirectionModule::AnswerPromise> held;
  module->handle(types::HTTP_REDIRECTION_EVENT, [&](Queue::Task& task) {
    auto promise =
        task.at("redirection_data").at("response").as<HttpRedirectionModule::AnswerPromise>();
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(promise);
    arrived.notify_all();
  });
  rig.rig.queue->addWorker(module);
  const auto heldReach = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, queue_testing::kPatience, [&] { return held.size() >= count; });
  };
  // Beyond the test's patience: only an answer or the server's end frees
  // a relay.
  const std::chrono::milliseconds kLong = std::chrono::minutes(10);
  rig.server->setRedirectionWait(static_cast<std::uint32_t>(kLong.count()));
  const uint16_t port = rig.server->port();
  const auto relay = [port, kLong] {
    return std::async(std::launch::async, [port, kLong] {
      return curlRequest(port, "GET", "/redirect/a", {}, {}, kLong);
    });
  };

  std::vector<std::future<agent::testing::CurlAnswer>> relays;
  for (size_t i = 0; i < LantrixHttpServer::kMaxRelays; ++i) relays.push_back(relay());
  ASSERT_TRUE(heldReach(LantrixHttpServer::kMaxRelays));
  EXPECT_EQ(rig.request("GET", "/status").status, 200);
  const agent::testing::CurlAnswer refused = rig.request("GET", "/redirect/b");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, LantrixHttpServer::kRelaysBusy);
  EXPECT_EQ(headerOf(refused, "retry-after"), "1");

  // One answered: its client has it, and there is room for another.
  Context answer;
  answer["status_code"] = std::string("200 OK");
  answer["content"] = std::string("first");
  answer["header"] = HeaderMap();
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.front()->set_value(answer);
  }
  // Which client's relay that was is not known: the one that answers.
  auto answered = relays.end();
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (answered == relays.end() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = relays.begin(); it != relays.end(); ++it) {
      if (it->wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) answered = it;
    }
  }
  ASSERT_NE(answered, relays.end());
  const agent::testing::CurlAnswer first = answered->get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "first");
  relays.erase(answered);
  relays.push_back(relay());
  ASSERT_TRUE(heldReach(LantrixHttpServer::kMaxRelays + 1));
  EXPECT_EQ(rig.request("GET", "/status").status, 200);

  rig.server.reset();
  for (auto& waiting : relays) {
    const agent::testing::CurlAnswer stopped = waiting.get();
    EXPECT_EQ(stopped.status, 500);
    EXPECT_EQ(stopped.body, LantrixHttpServer::kRelayStopped);
  }
}

TEST(LantrixHttpRedirectTest, GoneQueueAnswers400AndPublishesNothing) {
  node_testing::PipelineRig base(withHost(""));
  auto queue = std::make_shared<Queue>(base.logger, 1);
  LantrixHttpServer server(queue, base.logger, base.paths, 2, 0);
  server.addRedirectToHostCallback();
  server.start();
  server.waitForStarted();
  queue->purgeQueueRuntime();
  queue.reset();

  const agent::testing::CurlAnswer answer = curlRequest(server.port(), "GET", "/redirect/a");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Unable to access the task queue");
}

}  // namespace lantrix_http_redirect_test
