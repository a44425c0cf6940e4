/*
 * Runs tinyproxy as a child process on a free loopback port and reads its log back from the test's
 * folder. The constructor writes a configuration, launches the program and returns once the port
 * accepts connections, or tries again with a newly picked port. log() reads the file afresh on
 * each call.
 */
#include "vud/testing/tiny_proxy.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vud/testing/loopback.h"

namespace vud::testing {
namespace tiny_proxy_internal {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kStartAttempts = 3;

}  // namespace tiny_proxy_internal

std::string TinyProxy::program() { return findProgram("tinyproxy"); }

TinyProxy::TinyProxy(const std::string& dir) {
  const std::string binary = program();
  if (binary.empty()) throw std::runtime_error("TinyProxy: tinyproxy is not installed");
  const std::string config = dir + "/tinyproxy.conf";
  logFile_ = dir + "/tinyproxy.log";
  const std::string& log = logFile_;
  // The free port may be taken by someone else before tinyproxy binds it.
  for (int attempt = 0; attempt < tiny_proxy_internal::kStartAttempts; ++attempt) {
    port_ = freeLoopbackPort();
    {
      // The block closes the stream, and so flushes the file, before the program is started on it;
      // trunc drops the configuration of an earlier try.
      std::ofstream out(config, std::ios::trunc);
      out << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 30\n"
          << "MaxClients 16\n"
          << "Allow 127.0.0.1\n"
          << "LogLevel Connect\n"
          << "PidFile \"" << dir << "/tinyproxy.pid\"\n";
      if (!out) throw std::runtime_error("TinyProxy: unable to write " + config);
    }
    process_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{binary, "-d", "-c", config}, log);
    const auto deadline = std::chrono::steady_clock::now() + tiny_proxy_internal::kStartTimeout;
    // A child that ends early, as when its port was taken, stops the wait at once instead of using
    // up the ten seconds.
    while (process_->running() && std::chrono::steady_clock::now() < deadline) {
      if (waitForListener(port_, std::chrono::milliseconds(100))) return;
    }
    // The failed child goes before the next try reuses the same configuration, log and pid file.
    process_.reset();
  }
  throw std::runtime_error("TinyProxy: tinyproxy did not start, see " + log);
}

std::string TinyProxy::log() const {
  std::ifstream in(logFile_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vud::testing
