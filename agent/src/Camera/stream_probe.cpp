#include "Camera/stream_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "vud/utils/name_lookup.h"

namespace stream_probe_detail {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

// "rtsp://user:pw@host:554/path" -> {"rtsp", "host", "554"}; false for
// another scheme or no host.
bool parse(const std::string& url, Endpoint& endpoint) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  endpoint.scheme = url.substr(0, colon);
  std::string defaultPort;
  if (endpoint.scheme == "rtsp") {
    defaultPort = "554";
  } else if (endpoint.scheme == "http") {
    defaultPort = "80";
  } else {
    return false;
  }
  std::string authority = url.substr(colon + 3);
  const size_t authorityEnd = authority.find_first_of("/?#");
  // An "@" past it may end a password written with "/", "?" or "#": the
  // host is then unsure, and a part of the password would read as it.
  if (authorityEnd != std::string::npos && authority.find('@', authorityEnd) != std::string::npos) {
    return false;
  }
  authority = authority.substr(0, authorityEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    endpoint.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const size_t portColon = authority.rfind(':');
    endpoint.host = authority.substr(0, portColon);
    if (portColon != std::string::npos) port = authority.substr(portColon + 1);
  }
  endpoint.port = port.empty() ? defaultPort : port;
  return !endpoint.host.empty();
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

constexpr int kInterruptPollMs = 20;

// poll() of one descriptor until `deadline`, in slices that look at
// `interrupted`: 1 ready, 0 time-out, -1 failure, -2 interrupted.
int waitFor(int fd, short events, Clock::time_point deadline,
            const std::atomic<bool>* interrupted) {
  for (;;) {
    if (interrupted != nullptr && interrupted->load()) return -2;
    const int left = remainingMs(deadline);
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, interrupted != nullptr ? std::min(left, kInterruptPollMs) : left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready > 0 ? 1 : -1;
    if (remainingMs(deadline) == 0) return 0;
  }
}

struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace stream_probe_detail

StreamProbeResult probeStream(const std::string& url, int timeout_ms, std::string& why,
                              const std::atomic<bool>* interrupted) {
  using namespace stream_probe_detail;
  Endpoint endpoint;
  if (!parse(url, endpoint)) return StreamProbeResult::Unknown;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);

  // The lookup never holds the probe past its time-out or its interrupt.
  const vud::utils::NameLookup lookup = vud::utils::lookUpName(
      endpoint.host, std::chrono::milliseconds(std::max(timeout_ms, 1)),
      [interrupted] { return interrupted != nullptr && interrupted->load(); },
      std::chrono::milliseconds(kInterruptPollMs));
  if (lookup.outcome == vud::utils::NameLookup::Outcome::kAbandoned) {
    why = "interrupted";
    return StreamProbeResult::Unreachable;
  }
  if (!lookup.found()) {
    why = lookup.why;
    return StreamProbeResult::Unreachable;
  }
  // Numeric now: these take no time.
  std::vector<std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>> addresses;
  for (const std::string& text : lookup.addresses) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* one = nullptr;
    if (::getaddrinfo(text.c_str(), endpoint.port.c_str(), &hints, &one) == 0 && one != nullptr) {
      addresses.emplace_back(one, &::freeaddrinfo);
    }
  }

  why = "cannot connect to " + endpoint.host + ":" + endpoint.port;
  for (const auto& entry : addresses) {
    const addrinfo* address = entry.get();
    Descriptor socket(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               address->ai_protocol));
    if (socket.fd < 0) continue;
    if (::connect(socket.fd, address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      const int connected = waitFor(socket.fd, POLLOUT, deadline, interrupted);
      if (connected == -2) {
        why = "interrupted";
        return StreamProbeResult::Unreachable;
      }
      if (connected <= 0) {
        why = "no connection to " + endpoint.host + ":" + endpoint.port + " within " +
              std::to_string(timeout_ms) + " ms";
        return StreamProbeResult::Unreachable;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        why += std::string(": ") + std::strerror(error);
        continue;
      }
    }
    // The request names no resource and carries no credentials.
    const std::string request = endpoint.scheme == "rtsp"
                                    ? "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                                    : "HEAD / HTTP/1.0\r\nHost: " + endpoint.host + "\r\n\r\n";
    if (::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      why = "the connection to " + endpoint.host + ":" + endpoint.port + " broke";
      return StreamProbeResult::Unreachable;
    }
    for (;;) {
      const int ready = waitFor(socket.fd, POLLIN, deadline, interrupted);
      if (ready == -2) {
        why = "interrupted";
        return StreamProbeResult::Unreachable;
      }
      if (ready <= 0) {
        why = endpoint.host + ":" + endpoint.port + " accepted but did not answer within " +
              std::to_string(timeout_ms) + " ms";
        return StreamProbeResult::Silent;
      }
      char byte = 0;
      const ssize_t got = ::recv(socket.fd, &byte, 1, 0);
      if (got > 0) return StreamProbeResult::Answered;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      why = endpoint.host + ":" + endpoint.port + " closed the connection without an answer";
      return StreamProbeResult::Unreachable;
    }
  }
  return StreamProbeResult::Unreachable;
}
