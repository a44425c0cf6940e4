// Ports on 127.0.0.1 for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace vud::testing {

// A port that nothing listens on, free when this returns; another process may
// take it later, so bind it soon.
uint16_t freeLoopbackPort();

// A socket bound to 127.0.0.1 at a port the system picks, given in `port`;
// the caller closes it. Throws std::runtime_error when none can be bound.
int bindLoopback(uint16_t& port);

// True once something accepts connections on 127.0.0.1:`port`, false when
// `timeout` passes first.
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout);

// A port bound on 127.0.0.1 but not listening: connections to it are refused,
// and no one else can take it while the object lives.
class ClosedPort {
 public:
  // Throws std::runtime_error when no socket can be bound.
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that takes connections (the kernel completes the
// handshake) and never reads or answers: a peer that hangs.
class SilentPort {
 public:
  // Throws std::runtime_error when no socket can be bound.
  SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort();

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vud::testing
