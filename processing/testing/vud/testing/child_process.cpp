#include "vud/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vud::testing {
namespace child_process_internal {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace child_process_internal

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/sbin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    if (end > begin) {
      const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return {};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string output = logFile.empty() ? "/dev/null" : logFile;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A test binary started again as a child runs its filter whole, not the
  // parent's shard of it.
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool sharding = std::strncmp(*entry, "GTEST_SHARD_INDEX=", 18) == 0 ||
                          std::strncmp(*entry, "GTEST_TOTAL_SHARDS=", 19) == 0 ||
                          std::strncmp(*entry, "GTEST_SHARD_STATUS_FILE=", 24) == 0;
    if (!sharding) env.push_back(*entry);
  }
  env.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("ChildProcess: unable to start " + argv[0] + ": " +
                             std::strerror(error));
  }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ < 0 || status_ >= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = child_process_internal::exitStatus(status);
    return false;
  }
  return true;
}

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  if (status_ < 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = child_process_internal::exitStatus(status);
  }
  return status_;
}

void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + child_process_internal::kStopGrace;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      break;
    }
    // Waiting on another process, not ordering threads: there is no event to wait for.
    std::this_thread::sleep_for(child_process_internal::kStopPoll);
  }
  wait();
}

int runProgram(const std::vector<std::string>& argv, const std::string& logFile) {
  ChildProcess child(argv, logFile);
  return child.wait();
}

std::string firstLineOf(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text.substr(0, text.find('\n'));
}

}  // namespace vud::testing
