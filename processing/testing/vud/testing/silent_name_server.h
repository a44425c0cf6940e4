// A name server that reads the queries sent to it and never answers, as one
// that is down or filtered: the lookups of one thread (and of the threads it
// starts) go to it, through a resolv.conf of that thread's own mount
// namespace. /etc/hosts and the host lookup order ("files dns") are set
// there as well. Names that begin with "unknown-" are answered at once:
// there is no such name.
//
//   bool ran = SilentNameServer::run([](SilentNameServer& dns) {
//     ... a lookup of "peer.test" hangs; dns.waitForQueries(1, guard) ...
//   });
//   if (!ran) GTEST_SKIP() << SilentNameServer::kNeedsRoot;
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace vud::testing {

class SilentNameServer {
 public:
  static constexpr const char* kNeedsRoot =
      "a name server that never answers needs root (mount namespace, port 53)";

  // Runs `body` on a thread whose lookups go to the silent server, with
  // `hosts` as its /etc/hosts (empty: the machine's). False, and `body` not
  // run, where the machine does not allow it.
  static bool run(const std::function<void(SilentNameServer&)>& body,
                  const std::string& hosts = std::string());

  // Queries read so far.
  std::size_t queries() const { return queries_.load(); }
  // True once `count` queries came in all, false when `timeout` passed
  // first.
  bool waitForQueries(std::size_t count, std::chrono::milliseconds timeout) const;
  // The names asked for so far.
  std::set<std::string> names() const;
  // True once every one of `names` was asked for, false when `timeout`
  // passed first.
  bool waitForNames(const std::set<std::string>& wanted, std::chrono::milliseconds timeout) const;

 private:
  SilentNameServer() = default;
  // Counts a query; the name asked for.
  std::string take(const unsigned char* packet, std::size_t size);

  std::atomic<std::size_t> queries_{0};
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

}  // namespace vud::testing
