// The embedded HTTP server frame under the local HTTP API: plain HTTP/1.1
// with persistent connections on one TCP port, a route table of path
// patterns and methods, and the request and response objects that route
// handlers work with. The network code lives in the implementation files;
// route files include only this header.
//
//   http_server::HttpServerInterface server(8080, 2);
//   server.get_resource("^/about$", "GET") =
//       [](std::shared_ptr<http_server::Response> response,
//          std::shared_ptr<http_server::Request> request) {
//         response->write(200, "{}", {{"Content-Type", "application/json"}});
//       };
//   server.start();
//   server.waitForStarted();
//   std::cout << server.port();
//
// The owner builds the route table before start() and calls start, stop and
// the destructor from one thread outside the loop. Handlers run on the loop
// threads (as many as the thread-pool size), so two requests can be served
// at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace http_server {

namespace detail {
class Connection;
class ServerCore;
}  // namespace detail

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using CaseInsensitiveMultimap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

bool caseInsensitiveEqual(std::string_view a, std::string_view b);

// `text` with its percent escapes decoded: "Eingang%20S%C3%BCd" gives the
// UTF-8 bytes of "Eingang Süd". A "%" without two hexadecimal digits after
// it stays as it is; with `plusIsSpace` (query fields) "+" reads as a space.
std::string percentDecoded(std::string_view text, bool plusIsSpace = false);
// A path decoded step by step; nothing when a step holds an encoded "/"
// ("%2F"), which would make one name two steps.
std::optional<std::string> decodedPath(std::string_view path);

// One request as read from the connection.
struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  // The path of the target as received, without the query. Routes match
  // it so; the route bodies decode the names in it (decodedPath).
  std::string path;
  // The text after the first "?" of the target; empty without one.
  std::string query_string;
  // "1.1" or "1.0".
  std::string http_version;
  // The capture groups of the route pattern that matched; [0] is the whole
  // path.
  std::vector<std::string> path_match;
  CaseInsensitiveMultimap header;
  std::string content;

  // The first value of a header field; empty when there is none.
  std::string headerValue(std::string_view name) const;
  // The query's fields, percent-decoded ("+" read as a space); names compare
  // without regard to case, repeated names keep their order.
  CaseInsensitiveMultimap parseQueryString() const;
};

// The answer to one request. Shared by the handler and whatever thread it
// hands the work to; one thread at a time writes to it. What has been
// written goes out with send(), or when the last owner lets go; the
// connection then serves its next request, unless the response was marked
// close-after-response (or had no length, see write()).
class Response {
 public:
  // Called on a loop thread when a send has gone out; the error is set when
  // it could not (client gone, server stopped, content time-out).
  using SendCallback = std::function<void(const std::error_code&)>;

  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  // Writes the status line, the header fields, the framing and `body`. The
  // framing is a "Content-Length" field with the body size, unless `header`
  // holds a "Content-Length" field, a "Transfer-Encoding" of "chunked" or a
  // "Content-Type" of "text/event-stream", or the response is marked
  // close-after-response: then only the empty line ends the header, and a
  // body without any length ends with the connection.
  void write(int status, std::string_view body, const CaseInsensitiveMultimap& header = {});
  void write(int status, const CaseInsensitiveMultimap& header = {});

  // Appends raw text to what has been written.
  template <typename T>
  Response& operator<<(const T& value) {
    buffer_ << value;
    return *this;
  }
  std::ostream& stream() { return buffer_; }

  // Sends what has been written since the last send. Sends go out in the
  // order they were requested, each followed by its callback. After the
  // server has stopped the callback runs at once, on the caller's thread,
  // with an error.
  void send(SendCallback callback = {});

  // Closes the connection once this response has gone out.
  void setCloseConnectionAfterResponse(bool close) { closeAfterResponse_ = close; }
  bool closeConnectionAfterResponse() const { return closeAfterResponse_; }

  // Longest silence allowed while the response is open: the time from the
  // request until the first send completes, and between sends; when it
  // passes the connection is closed. Zero means no limit. Starts as the
  // server's content time-out.
  void setContentTimeout(std::chrono::milliseconds timeout);

 private:
  friend class detail::Connection;
  explicit Response(std::shared_ptr<detail::Connection> connection);

  std::string takeWritten();

  std::shared_ptr<detail::Connection> connection_;
  std::ostringstream buffer_;
  bool closeAfterResponse_ = false;
  // A header without length framing was written.
  bool unframed_ = false;
};

using Handler = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;

class HttpServerInterface {
 public:
  // Largest request body; a longer one is answered 413 and the connection
  // closed.
  static constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;
  // Bytes of request bodies held at once, by their declared length (a
  // chunked body counts as kMaxRequestBody), from the start of a body's
  // reading until its response has gone out. A body that would pass the
  // bound waits unread, in arrival order, until enough is let go; one body
  // alone is always read. Bodies up to kUncountedBody are not held back.
  static constexpr size_t kDefaultHeldBodies = 64 * 1024 * 1024;
  static constexpr size_t kUncountedBody = 64 * 1024;
  static constexpr std::chrono::seconds kDefaultRequestTimeout{5};
  static constexpr std::chrono::seconds kDefaultContentTimeout{300};
  // How long the stop waits for answers already written to go out (one a
  // worker finished just before it) before it closes every connection.
  static constexpr std::chrono::milliseconds kStopDrain{500};

  // Nothing listens and no thread runs until start(). `address` is the
  // listening address; empty means all interfaces. A thread-pool size of 0
  // counts as 1.
  HttpServerInterface(uint16_t port, uint16_t threadPoolSize, std::string address = {});
  HttpServerInterface(const HttpServerInterface&) = delete;
  HttpServerInterface& operator=(const HttpServerInterface&) = delete;
  virtual ~HttpServerInterface();

  // Binds and listens on the configured port, or on a free port when that
  // one cannot be bound, and starts the loop on a thread of its own. Returns
  // without waiting for the loop. Sets the content time-out to 0, so that
  // event streams stay open. Throws std::system_error when no port at all
  // can be bound, std::logic_error when called a second time.
  virtual void start();
  // Lets answers already written go out (at most kStopDrain), then closes
  // the listener and every connection, stops the loop and joins its
  // threads. Safe to call again.
  virtual void stop();
  // The configured port; once start() has returned, the port actually bound.
  virtual uint16_t port() const;
  // Blocks until the loop runs jobs. Throws std::logic_error before start().
  virtual void waitForStarted();

  void join();

  // The handler slot of a pattern and a method, made when missing. The
  // pattern is a regular expression matched against the whole path as
  // received; patterns are tried in the order of their text and the first
  // that matches and has the request's method (exact name) wins. Assigning
  // to the slot again replaces the handler. Throws std::invalid_argument for
  // a pattern that is not a valid expression. Not while the server runs.
  Handler& get_resource(std::string path, std::string method);
  // Removes the pattern whose text equals `path`, with all its methods.
  void erase_resource(const std::string& path);

  // Queues a job onto the loop.
  void post(std::function<void()> job);

  // Bounds the wait for a request's header, from the first byte awaited to
  // its end, and each silence while its body arrives (default 5 s). Zero
  // means none. Before start().
  void setRequestTimeout(std::chrono::milliseconds timeout);
  // The content time-out given to new responses (default 300 s; start()
  // sets 0). Zero means none.
  void setContentTimeout(std::chrono::milliseconds timeout);
  // Bounds the reading of one request body, however steadily it arrives
  // (default 300 s, the content time-out's default, which start() leaves in
  // place for bodies). Zero means none. Before start().
  void setBodyTimeout(std::chrono::milliseconds timeout);
  // The bound on held bodies (default kDefaultHeldBodies). Before start().
  void setHeldBodiesLimit(size_t bytes);
  // The requests whose bodies wait for the bound now.
  size_t waitingBodies() const;

 private:
  void run_thread();

  std::shared_ptr<detail::ServerCore> core_;
  std::shared_ptr<std::thread> ioThread_;
  bool started_ = false;
};

}  // namespace http_server
