#include "vud/testing/http_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace http_test_server_test {

using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;

// A plain socket client: writes `request` as it stands, then reads until the
// server closes the connection.
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

TEST(HttpTestServerTest, ReadsChunkedBodiesAndKeepsConnectionsAlive) {
  HttpTestServer server;
  server.handle("/echo", [](const HttpRequest& r) { return HttpReply::text(200, r.body); });

  // Two requests on one connection; the second asks to close it.
  const std::string answer = exchange(server.port(),
                                      "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n"
                                      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\nfg");

  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nfg");
  EXPECT_EQ(server.connectionCount(), 1u);
  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/echo?x=1");
  EXPECT_EQ(requests[0].path(), "/echo");
  EXPECT_EQ(requests[0].header("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[0].body, "abcde");
  EXPECT_EQ(requests[1].body, "fg");
}

TEST(HttpTestServerTest, AnswersAsScripted) {
  HttpTestServer server;
  HttpReply chunked = HttpReply::text(200, "abcdefg");
  chunked.framing = HttpReply::Framing::kChunked;
  chunked.chunkSize = 4;
  HttpReply raw;
  raw.raw = "HTTP/1.1 200 OK\r\nX-Odd:\tvalue\r\n\r\n";
  server.reply("/chunked", chunked);
  server.reply("/raw", raw);
  server.handle("/throws", [](const HttpRequest&) -> HttpReply { throw std::runtime_error("x"); });
  struct Case {
    const char* path;
    std::string answer;
    const char* why;
  };
  const Case kCases[] = {
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
       "chunks of the given size"},
      {"/raw", raw.raw, "raw bytes as they stand"},
      {"/nowhere", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nno handler",
       "unknown path"},
      {"/throws",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 17\r\n\r\nhandler failed: x",
       "a throwing handler answers 500"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(exchange(server.port(), std::string("GET ") + c.path +
                                          " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              c.answer);
  }
}

TEST(HttpTestServerTest, StopEndsHeldConnections) {
  HttpTestServer server;
  std::promise<void> held;
  server.handle("/hold", [&held](const HttpRequest&) {
    held.set_value();
    return HttpReply::never();
  });
  std::string answer = "not yet";
  std::thread client(
      [&] { answer = exchange(server.port(), "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"); });
  held.get_future().wait();

  server.stop();
  client.join();

  EXPECT_EQ(answer, "");
}

}  // namespace http_test_server_test
