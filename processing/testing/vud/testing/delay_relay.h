// A relay on 127.0.0.1 to another port there that holds every byte for a
// fixed time each way: a peer as far away as a network link makes it, for
// tests and benchmarks. Bytes keep their order; the delay does not limit the
// rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vud::testing {

class DelayRelay {
 public:
  // Listens at once. Throws std::runtime_error when no socket can be bound.
  DelayRelay(uint16_t upstreamPort, std::chrono::milliseconds delay);
  // Cuts every connection and joins its threads.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }
  // While held, nothing is passed on either way; what arrives waits, in
  // order, and goes on after release().
  void hold();
  void release();
  // Closes every connection now open, both sides; later ones are served.
  void cut();
  std::size_t connectionsAccepted() const;

  struct Hold;
  struct Pipe;
  struct Connection;

 private:
  void acceptLoop();

  const uint16_t upstreamPort_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<Hold> hold_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace vud::testing
