/*
 * Accepts TCP connections and pairs each with a new connection to the upstream port, served by
 * four threads: a reader and a writer for each direction. A reader queues what it receives with
 * the time it falls due; the writer sends it once that time has come and the relay is not held.
 * All pipes of one relay share a single Hold, whose mutex guards their queues and flags and whose
 * condition variable wakes the writers. The relay's own mutex guards the connection list and the
 * stop flag.
 */
#include "vud/testing/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "vud/testing/loopback.h"

namespace vud::testing {

using Clock = std::chrono::steady_clock;

// Shared by all pipes of a relay, so one notify wakes writers of other connections too; each
// writer must recheck its own state after a wake.
struct DelayRelay::Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
};

// One direction of a connection: a reader that stamps what arrives and a
// writer that passes it on once its time has come.
struct DelayRelay::Pipe {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  Pipe(int from, int to, std::chrono::milliseconds delay, std::shared_ptr<Hold> hold)
      : from(from), to(to), delay(delay), hold(std::move(hold)) {}

  void read() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // Taken after recv returns, so a reader blocked on a quiet socket does not lock out the
      // other threads.
      std::lock_guard<std::mutex> lock(hold->mutex);
      if (n <= 0) {
        ended = true;
      } else {
        // The due time counts from arrival, not from the previous send: with a delay of 50 ms,
        // chunks arriving at 0 and 10 ms fall due at 50 and 60 ms.
        chunks.push_back({Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n))});
      }
      hold->changed.notify_all();
      if (n <= 0) return;
    }
  }

  void write() {
    std::unique_lock<std::mutex> lock(hold->mutex);
    for (;;) {
      if (broken) return;
      if (chunks.empty() || hold->held) {
        // The end of the stream counts only once the queue is empty, so bytes received before it
        // are still delivered.
        if (ended && chunks.empty()) break;
        hold->changed.wait(lock);
        continue;
      }
      if (Clock::now() < chunks.front().due) {
        // A notify can end this wait early and hold() may have been called meanwhile, so the loop
        // starts over instead of sending.
        hold->changed.wait_until(lock, chunks.front().due);
        continue;
      }
      std::string bytes = std::move(chunks.front().bytes);
      chunks.pop_front();
      // The send runs without the lock, because a slow receiver would otherwise stall all pipes of
      // the relay.
      lock.unlock();
      const bool sent = sendAll(bytes);
      lock.lock();
      if (!sent) broken = true;
    }
    // Passes the end of the stream on as a half-close; the opposite direction can still carry
    // bytes.
    lock.unlock();
    ::shutdown(to, SHUT_WR);
  }

  bool sendAll(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(to, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  const int from;
  const int to;
  const std::chrono::milliseconds delay;
  const std::shared_ptr<Hold> hold;
  // Under hold->mutex.
  std::deque<Chunk> chunks;
  bool ended = false;
  bool broken = false;
};

struct DelayRelay::Connection {
  Connection(int client, int upstream, std::chrono::milliseconds delay,
             const std::shared_ptr<Hold>& hold)
      : client(client),
        upstream(upstream),
        toUpstream(client, upstream, delay, hold),
        toClient(upstream, client, delay, hold) {
    // The threads start last, when both pipes are fully built.
    threads.emplace_back([this] { toUpstream.read(); });
    threads.emplace_back([this] { toUpstream.write(); });
    threads.emplace_back([this] { toClient.read(); });
    threads.emplace_back([this] { toClient.write(); });
  }
  ~Connection() {
    // Must come before the joins: it wakes threads blocked in recv, send or a wait. The
    // descriptors are closed after the joins, so no thread uses a number that has been given out
    // again.
    cut();
    for (std::thread& t : threads) t.join();
    ::close(client);
    ::close(upstream);
  }
  void cut() {
    {
      // Both pipes hold the same Hold, so this one lock covers both flags.
      std::lock_guard<std::mutex> lock(toUpstream.hold->mutex);
      toUpstream.broken = true;
      toClient.broken = true;
      toUpstream.hold->changed.notify_all();
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  const int client;
  const int upstream;
  Pipe toUpstream;
  Pipe toClient;
  std::vector<std::thread> threads;
};

namespace {

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("DelayRelay: ") + what + ": " + std::strerror(errno));
}

}  // namespace

DelayRelay::DelayRelay(uint16_t upstreamPort, std::chrono::milliseconds delay)
    : upstreamPort_(upstreamPort), delay_(delay), hold_(std::make_shared<Hold>()) {
  listener_ = bindLoopback(port_);
  if (::listen(listener_, 64) != 0) {
    // close may change errno, which fail() puts into its message.
    const int error = errno;
    ::close(listener_);
    errno = error;
    fail("listen on 127.0.0.1");
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Wakes the accept.
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  release();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No connection can be added once the acceptor is joined. The list is emptied under the lock,
    // but the connections are destroyed, and their threads joined, outside it.
    connections.swap(connections_);
  }
  connections.clear();
}

void DelayRelay::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(upstreamPort_);
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // When the upstream refuses, the client just sees its connection close, and the relay goes
      // on accepting.
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    // Small writes as they come: the delay is the relay's, not Nagle's.
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(client);
      ::close(upstream);
      return;
    }
    connections_.push_back(std::make_unique<Connection>(client, upstream, delay_, hold_));
  }
}

void DelayRelay::hold() {
  std::lock_guard<std::mutex> lock(hold_->mutex);
  hold_->held = true;
}

void DelayRelay::release() {
  {
    std::lock_guard<std::mutex> lock(hold_->mutex);
    hold_->held = false;
  }
  hold_->changed.notify_all();
}

void DelayRelay::cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries stay in the list after a cut, so connectionsAccepted() still counts them.
  for (const auto& connection : connections_) connection->cut();
}

std::size_t DelayRelay::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

}  // namespace vud::testing
