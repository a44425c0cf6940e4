// tinyproxy, the HTTP proxy of Debian's package of that name, run by a test
// as a real proxy on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vud/testing/child_process.h"

namespace vud::testing {

// One tinyproxy in the foreground with its configuration and log in a folder
// of the test's; listens on 127.0.0.1 at a free port, admits clients from
// 127.0.0.1 only, forwards plain requests (adding a "Via" header) and tunnels
// CONNECT to any port. Stopped with the object; owned by the test's thread.
class TinyProxy {
 public:
  // The program's path; empty when it is not installed.
  static std::string program();

  // Starts it and waits until it accepts connections. Throws
  // std::runtime_error when it does not start; its log is `dir`/tinyproxy.log.
  explicit TinyProxy(const std::string& dir);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // What it has logged so far: one line per connection and per request line
  // ("Request (file descriptor 5): CONNECT 127.0.0.1:4433 HTTP/1.1").
  std::string log() const;

 private:
  std::string logFile_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vud::testing
