// The built lantrix program, started by a test as a process of its own
// (ctest names it in LANTRIX_PATH): run to its end with its outputs
// collected, or run in the background on a workspace and stopped, killed or
// asked over its local HTTP API.
//
//   agent::testing::LantrixProcess agent(dir, dir / "ws");
//   ASSERT_TRUE(agent.serves(port)) << agent.output();
//   ... requests to 127.0.0.1:port ...
//   agent.interrupt();
//   EXPECT_EQ(agent.wait(), 0);
//
// Owned by the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::testing {

// How long the helpers wait for the program; only so that a broken agent
// fails a test instead of hanging it. Sized for an agent that starts and
// loads its networks on two busy cores under sanitizers.
constexpr std::chrono::seconds kProgramPatience(120);

// The value of the environment variable `name`; throws std::runtime_error
// when it is unset or empty (ctest sets what these tests need).
std::string requiredEnvironment(const char* name);

// LANTRIX_PATH.
std::string lantrixPath();

struct ProgramOutcome {
  int exitCode = -1;  // 128 + the signal when one ended it
  std::string out;
  std::string err;
};

// Runs lantrix with `args` in `dir` until it ends, standard input from
// /dev/null.
ProgramOutcome runLantrix(const std::filesystem::path& dir, const std::vector<std::string>& args);

// lantrix in service mode ("-working_dir=" `workspace`, "-is_service=yes")
// in the background, started in `dir`; its standard output and error are
// appended to dir/out.txt and dir/err.txt, so a restart in the same folder
// keeps what the first run printed. Killed with SIGKILL at destruction when
// it still runs.
class LantrixProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  LantrixProcess(const std::filesystem::path& dir, const std::filesystem::path& workspace,
                 const std::vector<std::string>& extraArgs = {});
  LantrixProcess(const LantrixProcess&) = delete;
  LantrixProcess& operator=(const LantrixProcess&) = delete;
  ~LantrixProcess();

  pid_t pid() const { return pid_; }
  // False once it has ended (and was reaped).
  bool running();
  void signal(int signalNumber);
  void interrupt();
  void terminate();
  // SIGKILL, then reaped; the exit code (137), or the earlier one when it had
  // ended already.
  int killHard();
  // The exit code once it has ended; -1 when it runs on after `patience`.
  int wait(std::chrono::milliseconds patience = kProgramPatience);

  // Polls GET /config on 127.0.0.1:`port` until it shows the settings
  // documents (with `document` among them, when given): the server answers
  // before the settings store has loaded them. False when the program ended
  // or the time ran out.
  bool serves(uint16_t port, const std::string& document = std::string(),
              std::chrono::milliseconds patience = kProgramPatience);

  std::string out() const;
  std::string err() const;
  // Both, for failure messages.
  std::string output() const { return out() + err(); }

 private:
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace agent::testing
