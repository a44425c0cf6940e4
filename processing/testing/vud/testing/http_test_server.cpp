/*
 * Serves scripted HTTP replies on a loopback port chosen by the kernel, plain or over TLS. An
 * accept thread starts one thread per connection, which reads a request, records it, looks up the
 * handler for its path and writes the reply, and repeats this while the connection is kept alive.
 * One mutex guards the handlers, recorded requests, open descriptors and stop flag shared by these
 * threads and the test. Stopping ends the accept thread first, then wakes and joins the connection
 * threads.
 */
#include "vud/testing/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vud::testing {
namespace http_test_server_internal {

// Checked before each further read while the end of a line or head is still missing, so a buffer
// may pass it by up to one read chunk.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

bool sameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The result points into `text` and must not outlive it. " close\t" gives "close"; blanks alone
// give an empty view.
std::string_view trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

[[noreturn]] void failSystem(const std::string& what) {
  throw std::runtime_error("HttpTestServer: " + what + ": " + std::strerror(errno));
}

// A test process must not die of SIGPIPE when a client hangs up while the
// server writes (OpenSSL writes with plain write()).
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Replaces only the default action, so a handler the test program has installed stays in
    // place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// One accepted socket, plain or TLS. Owned by its connection thread.
class Connection {
 public:
  // Takes over `ssl` and frees it, but not `fd`, which the caller closes afterwards.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }

  // Appends what arrives next; false at end of stream or on error.
  bool readMore(std::string& buffer) {
    char chunk[kReadChunk];
    const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                       : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                         : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      // A write may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Takes the next line (without its CRLF) from `buffer`, reading as needed.
  bool readLine(std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !readMore(buffer)) return false;
    }
    line = buffer.substr(0, end);
    // Bytes after the line stay in `buffer` for the next call.
    buffer.erase(0, end + 2);
    return true;
  }

  // Moves exactly `size` bytes from `buffer` to `out`, reading as needed.
  bool readExact(std::string& buffer, size_t size, std::string& out) {
    while (buffer.size() < size) {
      if (!readMore(buffer)) return false;
    }
    // With "helloGET" in the buffer and size 5, `out` gains "hello" and "GET" stays as the start
    // of the next request.
    out.append(buffer, 0, size);
    buffer.erase(0, size);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// For "5\r\nhello\r\n0\r\n\r\n" the first line gives size 5, readExact appends "hello", the line
// after it must be empty, size 0 ends the loop, and the last empty line ends the trailer.
bool readChunkedBody(Connection& c, std::string& buffer, std::string& body) {
  std::string line;
  for (;;) {
    if (!c.readLine(buffer, line)) return false;
    char* stop = nullptr;
    // The size is hexadecimal, so "1a" means 26. Parsing stops at the first other character, so an
    // extension after ';' is ignored; a line without a leading number fails the request.
    const unsigned long size = std::strtoul(line.c_str(), &stop, 16);
    if (stop == line.c_str()) return false;
    if (size == 0) break;
    if (!c.readExact(buffer, size, body)) return false;
    if (!c.readLine(buffer, line) || !line.empty()) return false;
  }
  do {  // trailer fields up to the empty line
    if (!c.readLine(buffer, line)) return false;
  } while (!line.empty());
  return true;
}

// Reads one request; false when the peer closed or sent something unreadable.
bool readRequest(Connection& c, std::string& buffer, HttpRequest& request, bool& keepAlive) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes || !c.readMore(buffer)) return false;
  }
  // Keeps the CRLF of the last head line, so the search for a line end in the header loop below
  // always succeeds. What follows the blank line stays in `buffer` as body or next request.
  const std::string head = buffer.substr(0, end + 2);
  buffer.erase(0, end + 4);

  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  // The target is what lies between the first and the last space: in "GET /a HTTP/1.1" these are
  // at 3 and 6, which leaves the two characters "/a".
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string version = requestLine.substr(lastSpace + 1);

  // Without header fields the start position already equals head.size() and the loop does not run.
  for (size_t pos = lineEnd + 2; pos < head.size(); pos = lineEnd + 2) {
    lineEnd = head.find("\r\n", pos);
    const std::string_view line(head.data() + pos, lineEnd - pos);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimmed(line.substr(colon + 1))));
  }

  const std::string connection = request.header("Connection");
  // HTTP/1.1 stays open unless told to close; any other version closes unless it asks for
  // keep-alive.
  keepAlive = version == "HTTP/1.1" ? !sameNoCase(connection, "close")
                                    : sameNoCase(connection, "keep-alive");

  // A client that sent this field may hold its body back until the interim reply arrives, so it
  // must go out before the body is read.
  if (sameNoCase(request.header("Expect"), "100-continue") &&
      !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  // Comes before Content-Length, which is therefore ignored when both are present.
  if (sameNoCase(request.header("Transfer-Encoding"), "chunked")) {
    return readChunkedBody(c, buffer, request.body);
  }
  if (request.hasHeader("Content-Length")) {
    const size_t length = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
    return c.readExact(buffer, length, request.body);
  }
  return true;
}

// A raw reply goes out unchanged, without status line, headers or framing added.
bool writeReply(Connection& c, const HttpReply& reply, bool headRequest) {
  if (!reply.raw.empty()) return c.writeAll(reply.raw);
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  // A framing header set by the handler suppresses the automatic one, so none is sent twice. How
  // the body is written below still depends on `framing`.
  bool framed = false;
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
    framed = framed || sameNoCase(name, "Content-Length") || sameNoCase(name, "Transfer-Encoding");
  }
  using Framing = HttpReply::Framing;
  // An endless body has no length to announce, so the default framing gives way to ending the body
  // by closing.
  const Framing framing =
      reply.endless && reply.framing == Framing::kContentLength ? Framing::kClose : reply.framing;
  if (!framed) {
    switch (framing) {
      case Framing::kContentLength:
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        break;
      case Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::kClose:
        head += "Connection: close\r\n";
        break;
    }
  }
  head += "\r\n";
  if (!c.writeAll(head)) return false;
  // A HEAD reply still announces the body's length but carries no body.
  if (headRequest) return true;
  if (framing != Framing::kChunked) {
    do {
      if (!c.writeAll(reply.body)) return false;
    } while (reply.endless && !reply.body.empty());
    return true;
  }

  // A chunk size of 0 sends the whole body as one chunk. A body of 10 bytes with chunk size 4 goes
  // out as 4, 4 and 2.
  const size_t step = reply.chunkSize > 0 ? reply.chunkSize : reply.body.size();
  char size[32];
  do {
    for (size_t pos = 0; pos < reply.body.size(); pos += step) {
      const size_t n = std::min(step, reply.body.size() - pos);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!c.writeAll(size) || !c.writeAll(std::string_view(reply.body).substr(pos, n)) ||
          !c.writeAll("\r\n")) {
        return false;
      }
    }
  } while (reply.endless && !reply.body.empty());
  return c.writeAll("0\r\n\r\n");
}

}  // namespace http_test_server_internal

namespace htsi = http_test_server_internal;

// ---------------------------------------------------------------- requests and replies

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first match, ignoring case. A missing field and an empty one look the same here;
// hasHeader tells them apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (htsi::sameNoCase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (htsi::sameNoCase(header.first, name)) return true;
  }
  return false;
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

HttpReply HttpReply::endlessBody(int status, std::string body) {
  HttpReply reply = text(status, std::move(body));
  reply.framing = Framing::kChunked;
  reply.endless = true;
  return reply;
}

HttpReply HttpReply::never() {
  HttpReply reply;
  reply.hold = true;
  return reply;
}

// ---------------------------------------------------------------- server

struct HttpTestServer::Impl {
  SSL_CTX* tls = nullptr;
  bool ipv6 = false;
  int listenFd = -1;
  // A byte written to the second end wakes the accept thread out of its poll.
  int wakeFds[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptThread;

  mutable std::mutex mutex;
  std::condition_variable stopping;  // held connections wait for it
  bool stopped = false;
  std::map<std::string, Handler> handlers;
  std::vector<HttpRequest> requests;
  size_t connections = 0;
  std::set<int> openFds;
  std::vector<std::thread> connectionThreads;

  // Also cleans up when a server constructor throws, as impl_ already exists by then; hence the
  // checks for what was never opened.
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    for (int fd : wakeFds) {
      if (fd >= 0) ::close(fd);
    }
    if (tls) SSL_CTX_free(tls);
  }

  void listen() {
    htsi::ignoreSigpipe();
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) htsi::failSystem("pipe");
    // Non-blocking, because a client may vanish between poll and accept; accept4 then fails and
    // the loop polls again. Accepted sockets are blocking, as accept4 is not given SOCK_NONBLOCK.
    listenFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) htsi::failSystem("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    auto* bound = ipv6 ? reinterpret_cast<sockaddr*>(&address6)
                       : reinterpret_cast<sockaddr*>(&address);
    socklen_t length = ipv6 ? sizeof address6 : sizeof address;
    if (::bind(listenFd, bound, length) != 0) htsi::failSystem("bind");
    if (::listen(listenFd, 64) != 0) htsi::failSystem("listen");
    // The bind asked for port 0, so the port actually assigned has to be read back.
    if (::getsockname(listenFd, bound, &length) != 0) htsi::failSystem("getsockname");
    port = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
    // Started last, when the port is known and nothing else in here can throw.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over clients still waiting.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Answers go out in several writes; Nagle's delay would hold each up.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
      // Registered before its thread starts, so the erase in serve() finds it.
      openFds.insert(fd);
      connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold up
  // the accept loop.
  void serve(int fd) {
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls) {
      ssl = SSL_new(tls);
      ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    }
    if (ready) {
      htsi::Connection connection(fd, ssl);
      // The connection now owns the SSL object and frees it at the end of this block, before the
      // socket is closed.
      ssl = nullptr;
      converse(connection);
    } else if (ssl) {
      SSL_free(ssl);
    }
    ERR_clear_error();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Must come before the close: otherwise stop() could shut down a number the kernel has
      // already given to another socket.
      openFds.erase(fd);
    }
    ::close(fd);
  }

  void converse(htsi::Connection& connection) {
    // Lives across requests, since one read may bring the start of the next request along.
    std::string buffer;
    bool keepAlive = true;
    while (keepAlive) {
      HttpRequest request;
      if (!htsi::readRequest(connection, buffer, request, keepAlive)) return;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the reply is sent, so a test that has its answer finds the request here,
        // even when no handler exists.
        requests.push_back(request);
        const auto found = handlers.find(request.path());
        // Copied so that it runs without the lock; a handler may then call handle() or requests()
        // on the same server, and other connections go on.
        if (found != handlers.end()) handler = found->second;
      }
      HttpReply reply;
      try {
        reply = handler ? handler(request) : HttpReply::text(404, "no handler");
      } catch (const std::exception& e) {
        reply = HttpReply::text(500, std::string("handler failed: ") + e.what());
      }
      if (reply.hold) {
        std::unique_lock<std::mutex> lock(mutex);
        // Keeps the connection open without sending a byte until stop() is called.
        stopping.wait(lock, [this] { return stopped; });
        return;
      }
      if (!htsi::writeReply(connection, reply, request.method == "HEAD")) return;
      // After these replies the connection cannot be reused: a raw reply may have any framing, and
      // the others end only with the connection.
      if (!reply.raw.empty() || reply.framing == HttpReply::Framing::kClose || reply.endless)
        return;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Makes a second call harmless, such as the destructor's after an explicit stop().
      if (stopped) return;
      stopped = true;
    }
    if (acceptThread.joinable()) {
      const char wake = 1;
      [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &wake, 1);
      // Joined before the descriptors are walked, so no connection can slip in behind the loop.
      acceptThread.join();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Wakes threads blocked on their sockets. The lock is released before the joins, because
      // each ending thread needs it to remove its descriptor.
      for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    stopping.notify_all();
    // No thread is added once the accept thread is gone.
    for (std::thread& thread : connectionThreads) thread.join();
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) { impl_->listen(); }

HttpTestServer::HttpTestServer(Loopback loopback) : impl_(std::make_unique<Impl>()) {
  // Set before listen(), which picks the address family from it.
  impl_->ipv6 = loopback == Loopback::kIpv6;
  impl_->listen();
}

HttpTestServer::HttpTestServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = SSL_CTX_new(TLS_server_method());
  if (!impl_->tls || SSL_CTX_use_certificate_chain_file(impl_->tls, tls.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->tls, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(impl_->tls) != 1) {
    ERR_clear_error();
    throw std::runtime_error("HttpTestServer: unable to load " + tls.certFile + " and " +
                             tls.keyFile);
  }
  // Lets SSL_read carry on after records without application data; readMore would take its early
  // return for the end of the stream.
  SSL_CTX_set_mode(impl_->tls, SSL_MODE_AUTO_RETRY);
  impl_->listen();
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces an earlier handler for the same path; the path is matched without the query, so "/a"
  // also serves "/a?x=1".
  impl_->handlers[path] = std::move(handler);
}

void HttpTestServer::reply(const std::string& path, HttpReply reply) {
  // The stored reply is copied for each request, so it can be served repeatedly.
  handle(path, [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + (impl_->ipv6 ? "://[::1]:" : "://127.0.0.1:") +
         std::to_string(impl_->port) + std::string(path);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

size_t HttpTestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

void HttpTestServer::stop() { impl_->stop(); }

}  // namespace vud::testing
