#include "http_server/http_server_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_client.h"
#include "scoped_locale.h"

namespace http_server {
namespace {

using agent::testing::curlRequest;
using agent::testing::RawConnection;

constexpr auto kWait = std::chrono::seconds(10);

using ResponsePtr = std::shared_ptr<Response>;
using RequestPtr = std::shared_ptr<Request>;

// A server on 127.0.0.1 at a free port, with two loop threads.
struct LocalServer {
  explicit LocalServer(uint16_t port = 0) : server(port, 2, "127.0.0.1") {}
  void start() {
    server.start();
    server.waitForStarted();
  }
  HttpServerInterface server;
};

Handler answerWith(std::string text) {
  return [text](ResponsePtr response, RequestPtr) { response->write(200, text); };
}

TEST(HttpServerInterfaceTest, PathsDecodeStepByStep) {
  struct Case {
    const char* path;
    const char* decoded;  // null: refused
    const char* why;
  };
  const Case kCases[] = {
      {"/a/Eingang%20S%C3%BCd", "/a/Eingang S\xC3\xBC" "d", "a space and UTF-8"},
      {"/a/Au\xC3\x9F" "en", "/a/Au\xC3\x9F" "en", "UTF-8 as it is"},
      {"/a/b+c", "/a/b+c", "'+' is text in a path"},
      {"/a/100%25/%", "/a/100%/%", "an encoded '%'; a stray one stays"},
      {"/a/%zz%4", "/a/%zz%4", "no two hexadecimal digits"},
      {"/a/%2e%2E/b", "/a/../b", "dots come out as dots: the caller judges steps"},
      {"/a/b%2Fc", nullptr, "an encoded '/' would make two steps of one"},
      {"/a/b%2fc", nullptr, "lower-case escape"},
      {"", "", "nothing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::optional<std::string> decoded = http_server::decodedPath(c.path);
    ASSERT_EQ(decoded.has_value(), c.decoded != nullptr);
    if (decoded) {
      EXPECT_EQ(*decoded, c.decoded);
    }
  }
  EXPECT_EQ(http_server::percentDecoded("a+b%2Bc", true), "a b+c");
  EXPECT_EQ(http_server::percentDecoded("a+b%2Fc"), "a+b/c");
}

// The agent's Qt application takes the C library's locale from the
// environment; in a Turkish one std::tolower leaves 'I' as it is.
TEST(HttpServerInterfaceTest, HeaderNamesCompareAsAsciiUnderATurkishLocale) {
  agent::testing::ScopedLocale turkish("tr_TR", "UTF-8");
  if (!turkish.failure().empty()) GTEST_SKIP() << turkish.failure();
  EXPECT_TRUE(http_server::caseInsensitiveEqual("IF-MODIFIED-SINCE", "if-modified-since"));
  http_server::CaseInsensitiveMultimap fields{{"AUTHORIZATION", "x"}};
  EXPECT_EQ(fields.count("authorization"), 1u);
}

TEST(HttpServerInterfaceTest, RoutesByPatternAndMethodFirstMatchInPatternOrder) {
  LocalServer local;
  auto& server = local.server;
  server.get_resource("^/items/([0-9]+)$", "GET") = [](ResponsePtr response, RequestPtr request) {
    response->write(200, "item " + request->path_match.at(1) + " of " + request->path_match.at(0));
  };
  server.get_resource("^/items/([0-9]+)$", "POST") = [](ResponsePtr response, RequestPtr request) {
    response->write(201, "posted " + request->content);
  };
  // "^/a" sorts before "^/b": for "/ab..." both match, the first wins.
  server.get_resource("^/b.*$", "GET") = answerWith("b");
  server.get_resource("^/a.*$", "GET") = answerWith("a");
  // Replaced by the later assignment to the same slot.
  server.get_resource("^/same$", "GET") = answerWith("first");
  server.get_resource("^/same$", "GET") = answerWith("second");
  server.erase_resource("^/never-registered$");
  // The whole path must match.
  server.get_resource("/part", "GET") = answerWith("part");
  // Paths are matched as received, without decoding.
  server.get_resource("^/raw%20name$", "GET") = answerWith("raw");
  server.get_resource("^/echo$", "GET") = [](ResponsePtr response, RequestPtr request) {
    response->write(200, request->method + "|" + request->query_string + "|" +
                             request->headerValue("x-TOKEN") + "|" +
                             request->parseQueryString().find("name")->second);
  };
  server.get_resource("^/gone$", "GET") = answerWith("gone");
  server.erase_resource("^/gone$");
  local.start();

  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
    const char* why;
  };
  const Case kCases[] = {
      {"GET", "/items/42", 200, "item 42 of /items/42", "capture groups, group 0 the path"},
      {"POST", "/items/7", 201, "posted payload", "same pattern, other method"},
      {"DELETE", "/items/7", 404, "", "pattern matches, method does not"},
      {"GET", "/items/x", 404, "", "no pattern matches"},
      {"GET", "/abc", 200, "a", "first pattern in text order"},
      {"GET", "/bcd", 200, "b", "second pattern"},
      {"GET", "/same", 200, "second", "later handler replaces the earlier one"},
      {"GET", "/partial", 404, "", "matched against the whole path"},
      {"GET", "/part?x=1", 200, "part", "the query is not part of the path"},
      {"GET", "/raw%20name", 200, "raw", "no percent-decoding"},
      {"GET", "/echo?a=1&name=J%C3%B6rg+X", 200, "GET|a=1&name=J%C3%B6rg+X|secret|J\xC3\xB6rg X",
       "query string, header by any case, decoded query fields"},
      {"GET", "/gone", 404, "", "erased pattern"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto answer = curlRequest(server.port(), c.method, c.target,
                                    std::string(c.method) == "POST" ? "payload" : "",
                                    {{"X-Token", "secret"}});
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_THROW(server.get_resource("^/bad(", "GET"), std::invalid_argument);
}

TEST(HttpServerInterfaceTest, FallsBackToAFreePortWhenTheConfiguredOneIsBusy) {
  LocalServer first;
  first.server.get_resource("^/who$", "GET") = answerWith("first");
  first.start();
  const uint16_t busy = first.server.port();
  ASSERT_NE(busy, 0);

  LocalServer second(busy);
  second.server.get_resource("^/who$", "GET") = answerWith("second");
  EXPECT_EQ(second.server.port(), busy) << "before start, the configured port";
  second.start();
  EXPECT_NE(second.server.port(), busy);
  EXPECT_NE(second.server.port(), 0);
  EXPECT_EQ(curlRequest(second.server.port(), "GET", "/who").body, "second");
  EXPECT_EQ(curlRequest(busy, "GET", "/who").body, "first");
}

TEST(HttpServerInterfaceTest, ListensOnAllInterfacesByDefault) {
  HttpServerInterface server(0, 1);
  server.get_resource("^/$", "GET") = answerWith("up");
  server.start();
  server.waitForStarted();
  EXPECT_EQ(curlRequest(server.port(), "GET", "/").body, "up");
}

TEST(HttpServerInterfaceTest, UnbindableAddressFailsStart) {
  HttpServerInterface server(0, 1, "192.0.2.1");
  EXPECT_THROW(server.start(), std::system_error);
  EXPECT_THROW(server.waitForStarted(), std::logic_error);
}

TEST(HttpServerInterfaceTest, ServesTwoRequestsAtOnceOnTheTwoLoopThreads) {
  LocalServer local;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  std::vector<std::thread::id> threads;
  local.server.get_resource("^/meet$", "GET") = [&](ResponsePtr response, RequestPtr) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    // Each handler waits until the other one is inside too.
    const bool met = changed.wait_for(lock, kWait, [&] { return inside == 2; });
    response->write(200, met ? "met" : "alone");
  };
  local.start();
  auto a = std::async(std::launch::async, [&] { return curlRequest(local.server.port(), "GET", "/meet"); });
  auto b = std::async(std::launch::async, [&] { return curlRequest(local.server.port(), "GET", "/meet"); });
  EXPECT_EQ(a.get().body, "met");
  EXPECT_EQ(b.get().body, "met");
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], threads[1]);
}

// What write() puts on the wire, and whether the connection serves another
// request afterwards.
TEST(HttpServerInterfaceTest, WriteAddsContentLengthUnlessFramedOtherwise) {
  LocalServer local;
  auto& server = local.server;
  server.get_resource("^/plain$", "GET") = [](ResponsePtr r, RequestPtr) {
    r->write(200, "hello", {{"Content-Type", "text/plain"}});
  };
  server.get_resource("^/empty$", "GET") = [](ResponsePtr r, RequestPtr) { r->write(204); };
  server.get_resource("^/own-length$", "GET") = [](ResponsePtr r, RequestPtr) {
    r->write(200, "abc", {{"content-LENGTH", "3"}});
  };
  server.get_resource("^/chunked$", "GET") = [](ResponsePtr r, RequestPtr) {
    r->write(200, "3\r\nabc\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
  };
  server.get_resource("^/events$", "GET") = [](ResponsePtr r, RequestPtr) {
    r->write(200, "data: x\n\n", {{"content-type", "TEXT/EVENT-STREAM"}});
  };
  server.get_resource("^/closing$", "GET") = [](ResponsePtr r, RequestPtr) {
    r->setCloseConnectionAfterResponse(true);
    r->write(200, "bye");
  };
  local.start();

  struct Case {
    const char* path;
    const char* expected;
    bool connectionStays;
    const char* why;
  };
  const Case kCases[] = {
      {"/plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", true,
       "length added after the fields"},
      {"/empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true, "no body, length 0"},
      {"/own-length", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabc", true, "handler's own length"},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       "chunked"},
      {"/events", "HTTP/1.1 200 OK\r\ncontent-type: TEXT/EVENT-STREAM\r\n\r\ndata: x\n\n", false,
       "event stream: ends with the connection"},
      {"/closing", "HTTP/1.1 200 OK\r\n\r\nbye", false, "close-after-response"},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, "unknown route"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    RawConnection connection(server.port());
    connection.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.connectionStays) {
      EXPECT_EQ(connection.readResponse(), c.expected);
      // The same connection serves the next request.
      connection.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(connection.readResponse(), kCases[0].expected);
    } else {
      std::string all;
      EXPECT_TRUE(connection.readToClose(&all));
      EXPECT_EQ(all, c.expected);
    }
  }
}

TEST(HttpServerInterfaceTest, PersistentConnectionServesRequestsInTurnAndHonoursClose) {
  LocalServer local;
  local.server.get_resource("^/n/(.*)$", "GET") = [](ResponsePtr r, RequestPtr request) {
    r->write(200, request->path_match[1]);
  };
  local.start();
  RawConnection connection(local.server.port());
  // Two requests sent at once are answered one after the other.
  connection.send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  EXPECT_EQ(connection.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
  connection.send("GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last;
  EXPECT_TRUE(connection.readToClose(&last));
  EXPECT_EQ(last, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n3");

  RawConnection old(local.server.port());
  old.send("GET /n/4 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.readToClose(&last)) << "HTTP/1.0 without keep-alive closes";
  EXPECT_EQ(last, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n4");
}

// A sender thread that owns responses handed over by handlers, the way the
// event streams work.
class Sender {
 public:
  ~Sender() {
    for (auto& t : threads_) t.join();
  }
  template <typename F>
  void run(F work) {
    threads_.emplace_back(std::move(work));
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(HttpServerInterfaceTest, SendsGoOutInOrderEachWithItsCallback) {
  LocalServer local;
  std::mutex mutex;
  std::vector<std::string> done;
  Sender sender;
  std::promise<void> allSent;
  local.server.get_resource("^/stream$", "GET") = [&](ResponsePtr response, RequestPtr) {
    response->write(200, {{"Content-Type", "text/event-stream"}});
    auto record = [&](std::string name) {
      return [&, name](const std::error_code& ec) {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(name + (ec ? " failed" : ""));
        if (done.size() == 4) allSent.set_value();
      };
    };
    response->send(record("header"));
    // Requested from another thread, one after the other without waiting.
    sender.run([response, record] {
      for (const char* event : {"one", "two", "three"}) {
        *response << "data: " << event << "\n\n";
        response->send(record(event));
      }
    });
  };
  local.start();
  RawConnection connection(local.server.port());
  connection.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.readUntil("three\n\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
            "data: one\n\ndata: two\n\ndata: three\n\n");
  ASSERT_EQ(allSent.get_future().wait_for(kWait), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(done, (std::vector<std::string>{"header", "one", "two", "three"}));
}

TEST(HttpServerInterfaceTest, ResponseIsSentWhenItsLastOwnerLetsGo) {
  LocalServer local;
  Sender sender;
  local.server.get_resource("^/later$", "POST") = [&](ResponsePtr response, RequestPtr request) {
    sender.run([response, body = request->content]() mutable {
      response->write(200, "got " + body);
      response.reset();
    });
  };
  local.start();
  const auto answer = curlRequest(local.server.port(), "POST", "/later", "it");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "got it");
}

TEST(HttpServerInterfaceTest, LargeBodyWithExpectContinueIsRead) {
  LocalServer local;
  local.server.get_resource("^/size$", "POST") = [](ResponsePtr r, RequestPtr request) {
    r->write(200, std::to_string(request->content.size()));
  };
  local.start();
  const std::string body(3 * 1024 * 1024, 'x');
  const auto answer = curlRequest(local.server.port(), "POST", "/size", body, {{"Expect", "100-continue"}});
  EXPECT_EQ(answer.body, std::to_string(body.size()));
}

TEST(HttpServerInterfaceTest, BodiesPastTheHeldBoundWaitUnreadUntilAnAnswerLetsGo) {
  LocalServer local;
  local.server.setHeldBodiesLimit(1024 * 1024);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<ResponsePtr> held;  // answered uploads, sent when let go
  size_t read = 0;                 // uploads whose bodies were read
  local.server.get_resource("^/upload$", "POST") = [&](ResponsePtr response, RequestPtr request) {
    response->write(200, std::to_string(request->content.size()));
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(response));
    ++read;
    arrived.notify_all();
  };
  local.server.get_resource("^/small$", "POST") = answerWith("small");
  local.start();
  const uint16_t port = local.server.port();
  const auto readReach = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, kWait, [&] { return read >= count; });
  };
  const auto letOneGo = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    held.erase(held.begin());
  };
  const auto waitingReach = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (local.server.waitingBodies() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };

  // Two bodies of 600 KiB pass 1 MiB: the second and third wait.
  const std::string body(600 * 1024, 'x');
  std::vector<std::future<agent::testing::CurlAnswer>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::async(std::launch::async, [port, &body] {
      return curlRequest(port, "POST", "/upload", body, {}, std::chrono::seconds(120));
    }));
  }
  ASSERT_TRUE(readReach(1));
  ASSERT_TRUE(waitingReach(2));
  EXPECT_EQ(curlRequest(port, "POST", "/small", "x").body, "small") << "small bodies go past";

  // Each answer that goes out admits the next body, in arrival order.
  letOneGo();
  ASSERT_TRUE(readReach(2));
  ASSERT_TRUE(waitingReach(1));
  letOneGo();
  ASSERT_TRUE(readReach(3));
  ASSERT_TRUE(waitingReach(0));
  letOneGo();
  for (auto& upload : uploads) {
    const auto answer = upload.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, std::to_string(body.size()));
  }
}

TEST(HttpServerInterfaceTest, BodyAboveTheLimitIsRefusedAndTheConnectionClosed) {
  LocalServer local;
  bool called = false;
  local.server.get_resource("^/upload$", "POST") = [&](ResponsePtr r, RequestPtr) {
    called = true;
    r->write(200);
  };
  local.start();

  RawConnection connection(local.server.port());
  connection.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(HttpServerInterface::kMaxRequestBody + 1) + "\r\n\r\nsome bytes");
  std::string all;
  EXPECT_TRUE(connection.readToClose(&all));
  EXPECT_EQ(all, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // A chunked body that grows past the limit.
  RawConnection chunked(local.server.port());
  chunked.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4\r\nabcd\r\n4000000\r\nefgh");
  EXPECT_TRUE(chunked.readToClose(&all));
  EXPECT_EQ(all, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // As a client sees it: curl announces the size and waits for the answer.
  const auto answer = curlRequest(local.server.port(), "POST", "/upload",
                                  std::string(HttpServerInterface::kMaxRequestBody + 1, 'z'));
  EXPECT_EQ(answer.status, 413);
  EXPECT_FALSE(called);

  RawConnection garbage(local.server.port());
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(garbage.readToClose(&all));
  EXPECT_EQ(all, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// A client that sends a body in pieces with a pause before each, the way a
// slow link delivers an upload; it stops at the first send the server no
// longer takes, or when told to.
class ThrottledUpload {
 public:
  ThrottledUpload(RawConnection& connection, int pieces, size_t pieceSize,
                  std::chrono::milliseconds pause)
      : thread_([&connection, this, pieces, pieceSize, pause] {
          for (int i = 0; i < pieces && !stop_.load(); ++i) {
            std::this_thread::sleep_for(pause);
            try {
              connection.send(std::string(pieceSize, 'u'));
            } catch (const std::runtime_error&) {
              return;
            }
            sent_.fetch_add(1);
          }
        }) {}
  ~ThrottledUpload() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The request time-out bounds the header and each silence of the body; a
// body that keeps arriving is bounded only by the body time-out and the size
// limit.
TEST(HttpServerInterfaceTest, BodyThatKeepsArrivingOutlastsTheRequestTimeOutOneThatStopsDoesNot) {
  std::atomic<int> served{0};
  const auto serve = [&](HttpServerInterface& server) {
    server.get_resource("^/upload$", "POST") = [&](ResponsePtr r, RequestPtr request) {
      served.fetch_add(1);
      r->write(200, std::to_string(request->content.size()));
    };
  };
  constexpr size_t kPiece = 64 * 1024;
  struct Case {
    int pieces;       // of kPiece bytes, announced in Content-Length
    int sentPieces;   // what the client sends of them
    std::chrono::milliseconds pause;  // before each piece
    std::chrono::milliseconds bodyTimeout;
    bool answered;
    const char* why;
  };
  const Case kCases[] = {
      {8, 8, std::chrono::milliseconds(900), std::chrono::milliseconds(0), true,
       "steady upload over more than the 5 s request time-out"},
      {8, 4, std::chrono::milliseconds(100), std::chrono::milliseconds(0), false,
       "half sent, then silence: closed after the request time-out"},
      {40, 40, std::chrono::milliseconds(250), std::chrono::seconds(2), false,
       "steady upload past the body time-out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    LocalServer local;
    ASSERT_EQ(std::chrono::seconds(HttpServerInterface::kDefaultRequestTimeout).count(), 5);
    if (c.bodyTimeout.count() > 0) local.server.setBodyTimeout(c.bodyTimeout);
    serve(local.server);
    local.start();
    served.store(0);

    RawConnection connection(local.server.port());
    connection.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                    "Content-Length: " + std::to_string(c.pieces * kPiece) + "\r\n\r\n");
    EXPECT_EQ(connection.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ThrottledUpload upload(connection, c.sentPieces, kPiece, c.pause);
    if (c.answered) {
      EXPECT_EQ(connection.readResponse(std::chrono::seconds(60)),
                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n" +
                    std::to_string(c.pieces * kPiece));
      upload.finish();
      EXPECT_EQ(upload.sent(), c.sentPieces);
    } else {
      std::string all;
      EXPECT_TRUE(connection.readToClose(&all, std::chrono::seconds(60)));
      EXPECT_EQ(all, "") << "closed without an answer";
      upload.finish();
      EXPECT_EQ(served.load(), 0);
      if (c.sentPieces == c.pieces) {
        EXPECT_LT(upload.sent(), c.pieces) << "cut off while sending";
      }
    }
  }
}

TEST(HttpServerInterfaceTest, RequestTimeOutClosesAnIdleConnectionButNotAnEventStream) {
  LocalServer local;
  local.server.setRequestTimeout(std::chrono::milliseconds(100));
  std::promise<void> goOn;
  std::shared_future<void> go = goOn.get_future().share();
  Sender sender;
  local.server.get_resource("^/events$", "GET") = [&](ResponsePtr response, RequestPtr) {
    response->write(200, {{"Content-Type", "text/event-stream"}});
    response->send();
    sender.run([response, go] {
      go.wait();
      *response << "data: late\n\n";
      response->send();
    });
  };
  local.start();

  RawConnection idle(local.server.port());
  idle.send("GET /events HTTP/1.1\r\n");
  EXPECT_TRUE(idle.readToClose()) << "a request not finished in time closes the connection";

  RawConnection events(local.server.port());
  events.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(events.readUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
  // Idle for several request time-outs.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  goOn.set_value();
  EXPECT_EQ(events.readUntil("late\n\n"), "data: late\n\n");
}

TEST(HttpServerInterfaceTest, ContentTimeOutClosesASilentResponse) {
  LocalServer local;
  Sender sender;
  std::promise<std::error_code> sent;
  std::promise<void> closed;
  local.server.get_resource("^/silent$", "GET") = [&](ResponsePtr response, RequestPtr) {
    response->setContentTimeout(std::chrono::milliseconds(100));
    sender.run([&, response] {
      closed.get_future().wait();
      response->write(200, "too late");
      response->send([&](const std::error_code& ec) { sent.set_value(ec); });
    });
  };
  local.start();
  RawConnection connection(local.server.port());
  connection.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all;
  EXPECT_TRUE(connection.readToClose(&all));
  EXPECT_EQ(all, "");
  closed.set_value();
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "a send on the closed connection reports an error";
}

TEST(HttpServerInterfaceTest, StopTwiceAndDestructionAfterStopDoNothingMore) {
  std::promise<std::error_code> afterStop;
  ResponsePtr kept;
  std::promise<void> handed;
  {
    LocalServer local;
    local.server.get_resource("^/keep$", "GET") = [&](ResponsePtr response, RequestPtr) {
      kept = response;
      handed.set_value();
    };
    local.start();
    const uint16_t port = local.server.port();
    RawConnection connection(port);
    connection.send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(handed.get_future().wait_for(kWait), std::future_status::ready);

    local.server.stop();
    EXPECT_TRUE(connection.readToClose()) << "stop closes open connections";
    EXPECT_THROW(RawConnection{port}, std::runtime_error) << "nothing listens any more";
    local.server.stop();

    kept->write(200, "after stop");
    kept->send([&](const std::error_code& ec) { afterStop.set_value(ec); });
  }
  auto result = afterStop.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "called at once";
  EXPECT_TRUE(result.get());
  kept.reset();  // outliving the server is harmless
}

TEST(HttpServerInterfaceTest, PostRunsOnTheLoopStopWithoutStartIsHarmlessStartTwiceIsNot) {
  {
    HttpServerInterface never(0, 2);
    never.stop();
  }
  LocalServer local;
  local.start();
  std::promise<std::thread::id> ran;
  local.server.post([&] { ran.set_value(std::this_thread::get_id()); });
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_THROW(local.server.start(), std::logic_error);
}

}  // namespace
}  // namespace http_server
