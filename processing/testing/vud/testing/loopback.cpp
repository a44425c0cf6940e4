#include "vud/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace vud::testing {
namespace loopback_internal {

constexpr auto kListenerPoll = std::chrono::milliseconds(10);

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace loopback_internal

int bindLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind 127.0.0.1: ") + std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return fd;
}

uint16_t freeLoopbackPort() {
  uint16_t port = 0;
  ::close(bindLoopback(port));
  return port;
}

bool waitForListener(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (loopback_internal::accepts(port)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Waiting on another process: it tells nothing when it is ready.
    std::this_thread::sleep_for(loopback_internal::kListenerPoll);
  }
}

// In the body: a member initialiser would run before port_'s own and lose
// the port.
ClosedPort::ClosedPort() { fd_ = bindLoopback(port_); }

ClosedPort::~ClosedPort() { ::close(fd_); }

SilentPort::SilentPort() {
  fd_ = bindLoopback(port_);
  // A long backlog: every connection of a test stays in it.
  if (::listen(fd_, 128) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("listen 127.0.0.1: ") + std::strerror(error));
  }
}

SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace vud::testing
