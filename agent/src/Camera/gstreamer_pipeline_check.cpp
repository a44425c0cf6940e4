#include "Camera/gstreamer_pipeline_check.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "secret_masking.h"

extern char** environ;

namespace gstreamer_check {

namespace {

constexpr int kAccepted = 0;
constexpr int kRefused = 10;
// A verdict is one short line; anything longer is not a verdict.
constexpr std::size_t kMaxAnswer = 64 * 1024;

bool namesExistingFile(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real != nullptr;
}

bool isOneWord(const std::string& text) {
  return text.find_first_of("! \t\n\v\f\r") == std::string::npos;
}

std::string directoryOfProgram() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// How the helper ended, with what it wrote.
struct Run {
  bool timedOut = false;
  int waitStatus = 0;
  std::string answer;
};

// Runs the helper on the text and waits for its end, at most the time limit.
Run runChecker(const std::string& program, const std::string& description) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("no pipe for the check: ") + std::strerror(errno));
  }
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);

  // The text goes in on standard input, not as an argument: a process list
  // would show an argument, and the text may hold a stream's password.
  FileDescriptor input(::memfd_create("gstreamer-pipeline", MFD_CLOEXEC));
  if (input.get() < 0) {
    throw std::runtime_error(std::string("no memory file for the check: ") + std::strerror(errno));
  }
  for (std::size_t written = 0; written < description.size();) {
    const ssize_t n =
        ::write(input.get(), description.data() + written, description.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error(std::string("the text cannot be handed to the check: ") +
                               std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  ::lseek(input.get(), 0, SEEK_SET);

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
  // GStreamer's own warnings and a crash's noise stay out of the agent's
  // output; the verdict says what matters.
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets and files of the agent that were opened without close-on-exec
  // stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  // Signals the agent blocks or handles are the helper's defaults again; in
  // a group of its own, a Ctrl-C meant for the agent does not reach it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string programCopy = program;
  char* argv[] = {programCopy.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
  if (spawned != 0) {
    throw std::runtime_error("the checker " + program + " cannot be started: " +
                             std::strerror(spawned));
  }
  writeEnd.reset();

  Run run;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd wanted{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Without a way to wait for its answer, the check is given up.
      run.timedOut = true;
      break;
    }
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.answer.size() < kMaxAnswer) run.answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (run.timedOut) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.waitStatus, 0) < 0 && errno == EINTR) {
  }
  return run;
}

std::string verdictOf(const Run& run) {
  if (run.timedOut) {
    return "it cannot be checked (the check did not end within " +
           std::to_string(kTimeLimit.count()) + " s)";
  }
  if (WIFSIGNALED(run.waitStatus)) {
    return "it cannot be checked (the check crashed with signal " +
           std::to_string(WTERMSIG(run.waitStatus)) + ")";
  }
  const int code = WIFEXITED(run.waitStatus) ? WEXITSTATUS(run.waitStatus) : -1;
  std::string answer = run.answer;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (code == kAccepted && answer == "ok") return {};
  const std::string refused = "refused: ";
  if (code == kRefused && answer.rfind(refused, 0) == 0 && answer.size() > refused.size()) {
    return answer.substr(refused.size());
  }
  return "it cannot be checked (the check ended with exit code " + std::to_string(code) + ")";
}

}  // namespace

std::string withoutPasswords(const std::string& description) {
  return secret_masking::maskPasswords(description);
}

std::string checkerPath() {
  if (const char* named = std::getenv("LANTRIX_GST_CHECK"); named != nullptr && *named != '\0') {
    return named;
  }
  return directoryOfProgram() + "/lantrix_gst_check";
}

}  // namespace gstreamer_check

void checkGstreamerPipeline(const std::string& description) {
  // A URI or a file's name alone makes at most one element, linked to
  // nothing. Only alone: a text that begins with a URI may go on as a
  // pipeline.
  if (gstreamer_check::isOneWord(description) &&
      (gst_uri_is_valid(description.c_str()) || gstreamer_check::namesExistingFile(description))) {
    return;
  }
  const std::string prefix =
      "Refused GStreamer pipeline \"" + gstreamer_check::withoutPasswords(description) + "\": ";
  std::string reason;
  try {
    reason = gstreamer_check::verdictOf(
        gstreamer_check::runChecker(gstreamer_check::checkerPath(), description));
  } catch (const std::exception& e) {
    reason = std::string("it cannot be checked (") + e.what() + ")";
  }
  if (!reason.empty()) throw std::runtime_error(prefix + reason);
}
