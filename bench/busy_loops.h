// A fixed background load for the road benches: N child processes that do
// nothing but spin, at the priority and on the CPUs of the bench (both are
// inherited), as other programs on an edge computer would take the cores.
// Killed when this is destroyed, and by the kernel when the bench dies.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <vector>

namespace bench_support {

class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child < 0) {
        stop();
        throw std::runtime_error("the busy loops could not be started");
      }
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the bench died before the line above
        // Only async-signal-safe work after a fork of a threaded process.
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
      }
      children.push_back(child);
    }
  }
  ~BusyLoops() { stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  void stop() {
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);
    children.clear();
  }

  std::vector<pid_t> children;
};

}  // namespace bench_support
