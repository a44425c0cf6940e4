// Programs that tests start as real peers (a proxy, the openssl tool).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vud::testing {

// Full path of an executable named `name` in PATH, /usr/sbin or /sbin; empty
// when there is none.
std::string findProgram(const std::string& name);

// A program started by a test and ended with the object. Owned by the test's
// thread.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] looked up in PATH) with standard input from
  // /dev/null and both outputs to `logFile` (/dev/null when empty). Throws
  // std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logFile = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // False once the program has ended.
  bool running();
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int wait();
  // SIGTERM, SIGKILL when it has not ended within 5 s; then waits.
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `argv` to its end; its exit status as ChildProcess::wait gives it.
int runProgram(const std::vector<std::string>& argv, const std::string& logFile = {});

// The first line a shell command prints, without its line feed; empty when
// it prints none or cannot be started. The command runs to its end.
std::string firstLineOf(const std::string& command);

}  // namespace vud::testing
