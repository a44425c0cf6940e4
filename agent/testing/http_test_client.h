// HTTP clients for tests of the agent's own servers, on 127.0.0.1 only: a
// libcurl request, and a raw TCP connection for checks of the bytes on the
// wire (framing, keep-alive, pipelining, partial requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::testing {

struct CurlAnswer {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  // Names lower-cased; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  std::string error;  // libcurl's text when the transfer failed
};

// One request to http://127.0.0.1:<port><target>; an empty body with
// method "GET" sends none. Times out after `timeout`.
CurlAnswer curlRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP connection to 127.0.0.1:<port>. Reads wait at most the time given;
// a read that times out returns what came so far.
class RawConnection {
 public:
  // Throws std::runtime_error when it cannot connect.
  explicit RawConnection(uint16_t port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  void send(std::string_view bytes);
  // Reads until the received text contains `marker`; returns everything up
  // to and including it (the rest is kept for later reads).
  std::string readUntil(std::string_view marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one whole response framed by Content-Length or chunked (last chunk
  // without extensions or trailer), or one without a body when it has neither.
  std::string readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the peer closes; true when it did within the time.
  bool readToClose(std::string* rest = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void shutdownSending();

 private:
  // False on time-out; appends to pending_, sets closed_ at end of stream.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// An event-stream client on a raw connection: the answer's header, then one
// event at a time.
class EventStreamClient {
 public:
  EventStreamClient(uint16_t port, const std::string& target) : connection(port) {
    connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    header = connection.readUntil("\r\n\r\n");
  }
  // The text of the next event without "data: " and the line feeds; what
  // came otherwise (empty when nothing did). The server's heartbeat
  // comments (":") are passed over.
  std::string next() {
    std::string event = connection.readUntil("\n\n");
    while (event.compare(0, 1, ":") == 0) event = connection.readUntil("\n\n");
    if (event.size() < 8 || event.compare(0, 6, "data: ") != 0) return event;
    return event.substr(6, event.size() - 8);
  }

  RawConnection connection;
  std::string header;
};

// Opens the event stream at `target` again and again until it answers 200
// or `patience` has passed (a route answers 400 until its settings came, a
// server starting refuses the connection); the last client either way, or
// the last refusal thrown.
std::unique_ptr<EventStreamClient> openEventStream(uint16_t port, const std::string& target,
                                                   std::chrono::steady_clock::duration patience);

}  // namespace agent::testing
