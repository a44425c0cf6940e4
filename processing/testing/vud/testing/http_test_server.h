// A small HTTP/1.1 server on 127.0.0.1 (or ::1) for tests: scripted answers per path,
// optional TLS, and a record of every request it read.
//
//   vud::testing::HttpTestServer server;
//   server.reply("/ok", HttpReply::text(200, "fine"));
//   server.handle("/echo", [](const HttpRequest& r) { return HttpReply::text(200, r.body); });
//   ... client posts to server.url("/echo") ...
//   EXPECT_EQ(server.requests().at(0).header("TOKEN"), "secret");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vud::testing {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;      // path and query as sent
  HttpHeaderList headers;  // in order, names as sent
  std::string body;        // de-chunked

  // The path of the target, without the query.
  std::string path() const;
  // The first value of a header, the name compared without case; empty when
  // the request has none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// What the server answers to one request.
struct HttpReply {
  enum class Framing {
    kContentLength,  // "Content-Length" added
    kChunked,        // "Transfer-Encoding: chunked", chunks of chunkSize bytes
    kClose,          // no length; the connection closes after the body
  };

  int status = 200;
  // Sent as given, in order. A header named Content-Length or
  // Transfer-Encoding (any case) replaces the framing header of `framing`.
  HttpHeaderList headers;
  std::string body;
  Framing framing = Framing::kContentLength;
  size_t chunkSize = 16 * 1024;
  // Read and record the request, then never answer; the connection stays open
  // until the server stops.
  bool hold = false;
  // When not empty, written as it stands instead of an answer made from the
  // fields above; the connection closes after it.
  std::string raw;
  // The body is sent again and again until the client goes away or the
  // server stops: as chunks with kChunked, else unframed (kContentLength
  // counts as kClose, unless a "Content-Length" header announces a length).
  bool endless = false;

  static HttpReply text(int status, std::string body);
  static HttpReply redirect(int status, std::string location);
  static HttpReply never();
  // An endless chunked answer repeating `body`.
  static HttpReply endlessBody(int status, std::string body);
};

// The server. Listens on 127.0.0.1 at a free port from construction until
// stop() or destruction; one thread accepts, one thread serves each
// connection (keep-alive is honoured). Handlers run on those connection
// threads; handle()/reply() are meant to be called before the client starts.
// Unknown paths get 404.
class HttpTestServer {
 public:
  // PEM files of the server's certificate (chain) and private key.
  struct TlsFiles {
    std::string certFile;
    std::string keyFile;
  };
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  enum class Loopback { kIpv4, kIpv6 };

  HttpTestServer();
  // On ::1 with kIpv6; throws std::runtime_error where it cannot be bound.
  explicit HttpTestServer(Loopback loopback);
  // HTTPS. Throws std::runtime_error when the files do not load.
  explicit HttpTestServer(const TlsFiles& tls);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer();

  void handle(const std::string& path, Handler handler);
  void reply(const std::string& path, HttpReply reply);

  uint16_t port() const;
  // "http://127.0.0.1:<port>" ("[::1]" on IPv6; https with TLS) followed by
  // `path`.
  std::string url(std::string_view path = "/") const;

  // The requests read so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Connections accepted so far.
  size_t connectionCount() const;

  // Closes the listener and every connection, and joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vud::testing
