/*
 * Runs ApiServer against HTTP servers on the local machine and checks what arrives, what is
 * dropped and what is reported. Posts are made on sender threads, so a test publishes, waits for
 * an event with kWait as the limit, and then compares. Where a Receiver is used, the order of
 * declaration matters: the HTTP server comes first, then the Receiver, then the ApiServer.
 * Destruction then stops the senders first, opens a held gate next and ends the HTTP server last.
 */
#include "vud/edge/api_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vud/data/context.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/scoped_env.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace edge_api_server_test {

using vud::data::context::v2::Context;
using vud::edge::ApiServer;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;

// An upper limit for waits that normally end much sooner, when the awaited event happens; running
// into it means a failed test.
constexpr auto kWait = std::chrono::seconds(30);

// An empty list leaves "targets" as a Context that nothing was pushed to.
Context targets(const std::vector<Context>& list) {
  Context array;
  for (const Context& t : list) array.push_back(t);
  Context settings;
  settings["targets"] = array;
  return settings;
}

Context target(const std::string& url) {
  Context t;
  t["url"] = url;
  return t;
}

Context numbered(int n) {
  Context c;
  c["n"] = n;
  return c;
}

// The exact text the server posts for numbered(n), without spaces: 5 gives {"n":5}. Bodies are
// compared as strings, so this must match the serialiser's compact form.
std::string numberedBody(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// A receiver that records the bodies posted to "/hook" and lets a test wait
// for a count of them. With hold(), the first post waits until release().
class Receiver {
 public:
  explicit Receiver(HttpTestServer& server) {
    // Runs on the HTTP server's side while the test thread reads the same fields. The body is
    // recorded before the answer is given, so waitFor() can return while the post is still held.
    server.handle("/hook", [this](const HttpRequest& r) {
      std::shared_future<void> gate;
      HttpReply answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(r.body);
        contentTypes_.push_back(r.header("Content-Type"));
        // The size is read after the push, so 1 means the first post; later posts get no gate and
        // are answered at once.
        if (bodies_.size() == 1 && gate_) gate = *gate_;
        answer = answer_;
        // Under the lock: a test that saw this body may end, and the
        // receiver with it, once the lock is free.
        changed_.notify_all();
      }
      // The receiver may be gone once the gate opens.
      if (gate.valid()) gate.wait();
      return answer;
    });
  }
  // Opens the gate, so that a handler still waiting on it can finish before the HTTP server ends.
  ~Receiver() { release(); }

  // Call it before a post can arrive, and once at most: it sets gate_ without the mutex, and a
  // promise hands out its future only once.
  void hold() { gate_ = open_.get_future().share(); }
  void answer(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(reply);
  }
  void release() {
    // A test may release and the destructor does so again; setting the promise twice would throw,
    // and without hold() there is nothing to open.
    if (gate_ && !released_) {
      released_ = true;
      open_.set_value();
    }
  }

  // Counts posts from the start, not since the last call, and returns true at once if enough have
  // come. False means that kWait ran out.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return bodies_.size() >= count; });
  }
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> contentTypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentTypes_;
  }

 private:
  // Guards the bodies, the content types and the answer, which the handler and the test share.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  std::promise<void> open_;
  // Empty unless hold() was called; the handler takes its own copy of the future, which stays
  // valid after this object is gone.
  std::optional<std::shared_future<void>> gate_;
  bool released_ = false;
  HttpReply answer_ = HttpReply::text(200, "ok");
};

TEST(ApiServer, WithoutTargetsPublishReturns) {
  // Covers a missing "targets" member and one with nothing in it; with no queue to fill, publish()
  // has nothing to do.
  for (const Context& settings : {Context(), targets({})}) {
    ApiServer server(settings);
    server.publish(numbered(1));
  }
}

TEST(ApiServer, UrlOfAnotherTypeThrows) {
  Context bad;
  bad["url"] = 5;
  HttpTestServer http;
  // The good target comes first, so its sender thread is already running when the second target's
  // number is refused as a url, and the constructor has to stop it again.
  EXPECT_ANY_THROW(ApiServer(targets({target(http.url("/hook")), bad})));
}

TEST(ApiServer, BodyIsOneLineJsonWithUtf8) {
  HttpTestServer http;
  Receiver receiver(http);
  ApiServer server(targets({target(http.url("/hook"))}));
  Context doc;
  doc["name"] = std::string("Zo\xc3\xab");
  doc["list"].push_back(1);
  server.publish(doc);
  ASSERT_TRUE(receiver.waitFor(1));
  EXPECT_EQ(receiver.bodies().at(0), "{\"list\":[1],\"name\":\"Zo\xc3\xab\"}");
  EXPECT_EQ(receiver.contentTypes().at(0), "application/json");
  EXPECT_EQ(http.requests().at(0).method, "POST");
}

TEST(ApiServer, HoldingFirstTargetDoesNotDelaySecond) {
  HttpTestServer holdingHttp;
  Receiver holding(holdingHttp);
  holding.hold();
  HttpTestServer http;
  Receiver receiver(http);
  ApiServer server(targets({target(holdingHttp.url("/hook")), target(http.url("/hook"))}));
  for (int i = 0; i < 5; ++i) server.publish(numbered(i));
  ASSERT_TRUE(receiver.waitFor(5));
  // One thread empties the target's queue, so the bodies arrive in the order of publishing. Five
  // documents fit into the 32 places, so none is dropped.
  EXPECT_EQ(receiver.bodies(),
            (std::vector<std::string>{numberedBody(0), numberedBody(1), numberedBody(2),
                                      numberedBody(3), numberedBody(4)}));
  // At most one, not exactly one: the first target's thread may not have posted yet, and while its
  // first post is held the other four stay queued.
  EXPECT_LE(holding.bodies().size(), 1u);
  holding.release();
}

TEST(ApiServer, StoppedReceiverEndsHangingPost) {
  HttpTestServer holding;
  std::promise<void> arrived;
  holding.handle("/hook", [&](const HttpRequest&) {
    // Works for one request only, since a second set_value() would throw; the test therefore
    // publishes a single document.
    arrived.set_value();
    return HttpReply::never();
  });
  ApiServer server(targets({target(holding.url("/hook"))}));
  server.publish(numbered(1));
  ASSERT_EQ(arrived.get_future().wait_for(kWait), std::future_status::ready);
  // The post ends with the connection; the thread then waits on an empty
  // queue, so the destruction returns at once.
  holding.stop();
}

// An owner that stops does not wait for a receiver that never answers: the
// post is abandoned instead of running into its time-out.
TEST(ApiServer, DestructionAbandonsAHangingPost) {
  HttpTestServer http;
  Receiver receiver(http);
  receiver.hold();  // until the receiver goes, after the server
  auto server = std::make_unique<ApiServer>(targets({target(http.url("/hook"))}));
  server->publish(numbered(1));
  server->publish(numbered(2));
  // Makes sure the first post is in flight and document 2 is still queued when the server is
  // destroyed.
  ASSERT_TRUE(receiver.waitFor(1));
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  // Far below the post's own time-out, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::seconds(ApiServer::kTimeoutSeconds) / 3);
  EXPECT_EQ(receiver.bodies().size(), 1u) << "the queued document is not sent";
}

TEST(ApiServer, UnreachableFirstTargetDoesNotStopSecond) {
  vud::testing::ClosedPort closed;
  HttpTestServer http;
  Receiver receiver(http);
  // The closed port refuses the connection, so each of the first target's posts fails on its own
  // thread while the second target gets all three.
  ApiServer server(targets({target("http://127.0.0.1:" + std::to_string(closed.port()) + "/hook"),
                            target(http.url("/hook"))}));
  for (int i = 0; i < 3; ++i) server.publish(numbered(i));
  ASSERT_TRUE(receiver.waitFor(3));
}

TEST(ApiServer, HangingPostKeepsThe32Newest) {
  HttpTestServer http;
  Receiver receiver(http);
  receiver.hold();
  ApiServer server(targets({target(http.url("/hook"))}));
  server.publish(numbered(0));
  // Document 0 must have left the queue before the rest is published, or it would take up a place
  // and change the count of drops.
  ASSERT_TRUE(receiver.waitFor(1));
  for (int i = 1; i <= 40; ++i) server.publish(numbered(i));
  // 40 documents meet 32 places while document 0 is held, so the 8 oldest, 1 to 8, are dropped.
  EXPECT_EQ(server.droppedCount(), 8u);
  receiver.release();
  // The held document 0 and the 32 queued ones, 9 to 40, make 33.
  ASSERT_TRUE(receiver.waitFor(33));
  std::vector<std::string> expected{numberedBody(0)};
  for (int i = 9; i <= 40; ++i) expected.push_back(numberedBody(i));
  EXPECT_EQ(receiver.bodies(), expected);
}

TEST(ApiServer, ErrorAnswerIsNotResent) {
  HttpTestServer http;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  http.handle("/fail", [&](const HttpRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      bodies.push_back(r.body);
    }
    changed.notify_all();
    return HttpReply::text(500, "no");
  });
  ApiServer server(targets({target(http.url("/fail"))}));
  server.publish(numbered(1));
  server.publish(numbered(2));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return bodies.size() >= 2; }));
  // With one sender thread, a repeat of document 1 would arrive before document 2, and the list
  // would read 1, 1 instead of 1, 2.
  EXPECT_EQ(bodies, (std::vector<std::string>{numberedBody(1), numberedBody(2)}));
}

// Every post that fails is counted and told, with its reason; one that is
// answered 2xx is told with no reason and not counted; one abandoned
// because the server goes is neither.
TEST(ApiServer, FailedPostsAreCountedAndToldWithTheirReason) {
  vud::testing::ClosedPort closed;
  HttpTestServer http;
  http.reply("/ok", HttpReply::text(204, ""));
  http.reply("/fail", HttpReply::text(500, "no"));
  std::promise<void> held;
  http.handle("/hold", [&held](const HttpRequest&) {
    held.set_value();
    return HttpReply::never();
  });
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> told;
  const auto record = [&](const std::string& url, const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      told.emplace_back(url, reason);
    }
    changed.notify_all();
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/hook";
  // Five targets get one document each: one is answered 204, three fail (500, 404 for a path
  // without a handler, a refused connection) and one is never answered.
  auto server = std::make_unique<ApiServer>(
      targets({target(http.url("/ok")), target(http.url("/fail")), target(http.url("/nothing")),
               target(refused), target(http.url("/hold"))}),
      record);
  server->publish(numbered(1));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for four outcomes, not five, because the held post reports none while it hangs.
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return told.size() >= 4; }));
  }
  // Shows that the fifth post has reached the receiver, so that the destruction below really
  // abandons a post in flight.
  ASSERT_EQ(held.get_future().wait_for(kWait), std::future_status::ready);
  // Stable at this point, because a failure is counted before its callback runs and all four
  // callbacks have been seen.
  EXPECT_EQ(server->failedCount(), 3u);
  // Ends the sender threads, after which told is read without the mutex.
  server.reset();
  std::map<std::string, std::string> byUrl(told.begin(), told.end());
  EXPECT_EQ(byUrl.size(), 4u) << "the abandoned post is told nothing";
  EXPECT_EQ(byUrl.count(http.url("/hold")), 0u);
  EXPECT_EQ(byUrl[http.url("/ok")], "");
  EXPECT_EQ(byUrl[http.url("/fail")], "answered HTTP 500");
  EXPECT_EQ(byUrl[http.url("/nothing")], "answered HTTP 404");
  // Leaves out the first letter so that both "connect" and "Connect" match in the transport's
  // error text.
  EXPECT_NE(byUrl[refused].find("onnect"), std::string::npos) << byUrl[refused];
}

// Were the answer read to its end, each post would last the 30 s time-out.
TEST(ApiServer, EndlessAnswerIsNeitherKeptNorWaitedFor) {
  vud::testing::TempDir tmp;
  // Points temporary files at an empty directory, so that an answer spilled to disk would be found
  // there.
  const vud::testing::ScopedEnv env({{"TMPDIR", tmp.path()}});
  HttpTestServer http;
  Receiver receiver(http);
  receiver.answer(HttpReply::endlessBody(200, std::string(64 * 1024, 'x')));
  {
    ApiServer server(targets({target(http.url("/hook"))}));
    for (int i = 0; i < 5; ++i) server.publish(numbered(i));
    // The fifth body comes only after four posts have ended. At 30 s each that would take 120 s,
    // far more than the 30 s this waits.
    ASSERT_TRUE(receiver.waitFor(5));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(numberedBody(i));
  EXPECT_EQ(receiver.bodies(), expected);
  // Checked after the inner block, when the ApiServer and its posts are gone and can write nothing
  // more.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "an answer went to a temporary file";
}

TEST(ApiServer, MissingOrEmptyUrlKeepsRunning) {
  HttpTestServer http;
  Receiver receiver(http);
  // A missing url reads as an empty one, so the first two targets both fail to post, each on its
  // own thread, and the third gets all three documents.
  ApiServer server(targets({Context{{"other", 1}}, target(""), target(http.url("/hook"))}));
  for (int i = 0; i < 3; ++i) server.publish(numbered(i));
  ASSERT_TRUE(receiver.waitFor(3));
}

TEST(ApiServer, RedirectsAreFollowed) {
  for (int status : {301, 302}) {
    SCOPED_TRACE(status);
    HttpTestServer http;
    Receiver receiver(http);
    // Only an arrival at /hook counts here; the method and the body after the redirect are not
    // compared.
    http.reply("/moved", HttpReply::redirect(status, http.url("/hook")));
    ApiServer server(targets({target(http.url("/moved"))}));
    server.publish(numbered(1));
    ASSERT_TRUE(receiver.waitFor(1));
  }
}

TEST(ApiServer, UnwritableDocumentIsDroppedWithALine) {
  HttpTestServer http;
  Receiver receiver(http);
  testing::internal::CaptureStdout();
  {
    ApiServer server(targets({target(http.url("/hook"))}));
    Context bad;
    // The byte 0xFF never occurs in UTF-8, so the document cannot be written as JSON and is given
    // up before a post is made.
    bad["text"] = std::string("a\xff");
    server.publish(bad);
    server.publish(numbered(2));
    // The documents are taken in order, so the arrival of the second shows that the thread
    // survived the first and has already reported it.
    EXPECT_TRUE(receiver.waitFor(1));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Checks that the output starts with the report's prefix; the rest of the text is the
  // serialiser's and is left open.
  EXPECT_EQ(out.rfind("Api server, ", 0), 0u) << out;
  EXPECT_EQ(receiver.bodies(), std::vector<std::string>{numberedBody(2)});
}

TEST(ApiServer, SelfSignedReceiverNeedsItsCaFile) {
  vud::testing::TempDir dir;
  const auto tls = vud::testing::makeSelfSignedCertificate(dir.path(), {"127.0.0.1"});
  {
    HttpTestServer https(tls);
    Receiver receiver(https);
    {
      ApiServer server(targets({target(https.url("/hook"))}));
      server.publish(numbered(1));
      // The post is in flight once the receiver has its connection (the
      // server offers no event for a failed handshake); the destruction then
      // waits for the post to fail.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      // Polls every 5 ms, with the deadline as the limit; the assertion after the loop tells a
      // connection from a time-out.
      while (https.connectionCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GT(https.connectionCount(), 0u);
    }
    // The certificate is not accepted without its CA file, so the handshake fails before a
    // request, and with it a body, is sent.
    EXPECT_TRUE(receiver.bodies().empty());
  }
  HttpTestServer https(tls);
  Receiver receiver(https);
  Context withCa = target(https.url("/hook"));
  withCa["ca_file"] = tls.certFile;
  ApiServer server(targets({withCa}));
  server.publish(numbered(1));
  server.publish(numbered(2));
  ASSERT_TRUE(receiver.waitFor(2));
  EXPECT_EQ(receiver.bodies(), (std::vector<std::string>{numberedBody(1), numberedBody(2)}));
}

}  // namespace edge_api_server_test
