// The agent started in this process, as a road bench measures it: each run
// in a child process of its own (the agent's start-up and stop are once per
// process), the program's queue for the bench's own sink, and the report's
// percentiles. For benchmarks, which are built without the test helpers.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "queue/queue.h"
#include "shell/QLantrix.h"

namespace bench_support {

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs `measure` in a child process and returns its report; a report of
// zeros when the child failed (`who` names the bench in its message).
template <typename Report, typename Measure>
Report inChild(const char* who, Measure measure) {
  static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Report report{};
    try {
      report = measure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", who, e.what());
    }
    const ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  Report report{};
  if (child < 0 || read(fds[0], &report, sizeof report) != sizeof report) report = {};
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return report;
}

// The agent on `workspace`, running on a thread of its own until this is
// destroyed, which stops it as SIGINT does.
class InProcessAgent {
 public:
  InProcessAgent(const std::string& program, const std::filesystem::path& workspace)
      : _args{program, "-working_dir=" + workspace.string(), "-is_service=yes"} {
    for (std::string& a : _args) _argv.push_back(a.data());
    _argv.push_back(nullptr);
    _lantrix = std::make_unique<QLantrix>(static_cast<int>(_args.size()), _argv.data());
    _runner = std::thread([this] { _lantrix->run(); });
  }
  ~InProcessAgent() {
    QLantrix::onStopSignal(SIGINT);
    _runner.join();
  }
  InProcessAgent(const InProcessAgent&) = delete;
  InProcessAgent& operator=(const InProcessAgent&) = delete;

  // The program's queue, once start-up has made it.
  std::shared_ptr<Queue> queue(std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto queue = weakTaskQueue().lock()) return queue;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the agent did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::vector<std::string> _args;
  std::vector<char*> _argv;
  std::unique_ptr<QLantrix> _lantrix;
  std::thread _runner;
};

}  // namespace bench_support
