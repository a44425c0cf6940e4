/*
 * Starts the agent's program as a child process, in one of two ways. runLantrix waits for the end
 * and returns both outputs from pipes; LantrixProcess leaves the child running with its outputs in
 * files, so that a test can signal it, poll it and read along. Both prepare a Launch before
 * forking and turn the wait status into one number. In LantrixProcess, running() collects an ended
 * child and the other methods go through it.
 */
#include "lantrix_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http_test_client.h"
#include "vud/data/json_serializer.h"

namespace agent::testing {
namespace lantrix_program_internal {

// A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns at the end of the stream, which a pipe reaches only when every write end is closed. An
// interrupted read is repeated; another error ends the text early.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls are allowed.
struct Launch {
  // argv points into program and copies, so a Launch must not be copied or moved once made.
  Launch(const std::filesystem::path& dir, const std::vector<std::string>& args)
      : program(lantrixPath()), folder(dir.string()), copies(args) {
    argv.push_back(program.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
  }

  // Forks; the child gets `out` and `err` as its outputs and /dev/null as
  // its input. Returns the child's pid.
  pid_t start(int out, int err) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      // dup2 leaves close-on-exec off on the new descriptors, so the three standard streams
      // survive execv while the originals close. The exit codes name the failed step: 122 for the
      // streams, 120 for the folder, 121 for execv. _exit leaves the parent's copied stdio buffers
      // unflushed.
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(122);
      }
      if (::chdir(folder.c_str()) != 0) ::_exit(120);
      ::execv(program.c_str(), argv.data());
      ::_exit(121);
    }
    return pid;
  }

  std::string program;
  std::string folder;
  std::vector<std::string> copies;
  std::vector<char*> argv;
};

}  // namespace lantrix_program_internal

using lantrix_program_internal::exitCodeOf;
using lantrix_program_internal::readFile;

std::string requiredEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set (ctest sets it for this test)");
  }
  return value;
}

std::string lantrixPath() { return requiredEnvironment("LANTRIX_PATH"); }

ProgramOutcome runLantrix(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // Made before the pipes, so that a missing LANTRIX_PATH throws while no descriptor is open.
  lantrix_program_internal::Launch launch(dir, args);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(errno, std::generic_category());
  }
  // The parent's write ends are closed right after this; if they stayed open, readAll would never
  // see the end.
  const pid_t pid = launch.start(out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  // Standard error is read on a thread of its own, so that neither pipe can
  // fill up while the other is read.
  ProgramOutcome run;
  std::thread errors([&run, fd = err[0]] { run.err = lantrix_program_internal::readAll(fd); });
  run.out = lantrix_program_internal::readAll(out[0]);
  errors.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // Waits only after both pipes are drained, since a child blocked on a full pipe would never
  // exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = exitCodeOf(status);
  return run;
}

LantrixProcess::LantrixProcess(const std::filesystem::path& dir,
                               const std::filesystem::path& workspace,
                               const std::vector<std::string>& extraArgs)
    : outFile_(dir / "out.txt"), errFile_(dir / "err.txt") {
  std::vector<std::string> args = {"-working_dir=" + workspace.string(), "-is_service=yes"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  lantrix_program_internal::Launch launch(dir, args);
  // O_APPEND keeps earlier text, so a second process started with the same dir adds to the first
  // one's output.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  const int out = ::open(outFile_.c_str(), flags, 0600);
  const int err = ::open(errFile_.c_str(), flags, 0600);
  if (out < 0 || err < 0) {
    const int error = errno;
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::system_error(error, std::generic_category(), "lantrix outputs");
  }
  try {
    pid_ = launch.start(out, err);
  } catch (...) {
    ::close(out);
    ::close(err);
    throw;
  }
  ::close(out);
  ::close(err);
}

LantrixProcess::~LantrixProcess() { killHard(); }

// A successful waitpid frees the pid, which the system may then give to another process. The
// stored exit code therefore marks the child as gone, and it is not waited for or signalled again.
bool LantrixProcess::running() {
  if (pid_ < 0 || exitCode_ >= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitCode_ = exitCodeOf(status);
    return false;
  }
  return true;
}

void LantrixProcess::signal(int signalNumber) {
  if (running()) ::kill(pid_, signalNumber);
}

void LantrixProcess::interrupt() { signal(SIGINT); }

void LantrixProcess::terminate() { signal(SIGTERM); }

// Gives 137 when the kill ended the child, or the child's own code when it had already exited.
// Calling it again returns the same code.
int LantrixProcess::killHard() {
  if (!running()) return exitCode_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = exitCodeOf(status);
  return exitCode_;
}

// Returns -1 when patience runs out and leaves the child running.
int LantrixProcess::wait(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Waiting on another process: there is no event to wait for.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return running() ? -1 : exitCode_;
}

// Ready means a 200 from /config whose ConfigFiles is an object with at least one member, and with
// the member document if that is not empty. Gives up early when the child ends. The last request
// may overrun patience by up to its two seconds.
bool LantrixProcess::serves(uint16_t port, const std::string& document,
                            std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    const CurlAnswer answer = curlRequest(port, "GET", "/config", {}, {}, std::chrono::seconds(2));
    if (answer.status == 200) {
      try {
        const auto body = vud::data::JSONSerializer::deserialize(answer.body);
        const auto* files = body.isObject() ? body.findMember("ConfigFiles") : nullptr;
        if (files != nullptr && files->isObject() && files->size() > 0 &&
            (document.empty() || files->findMember(document) != nullptr)) {
          return true;
        }
      } catch (const std::exception&) {
        // Not yet.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// May be called while the child runs; it gives what has been written so far.
std::string LantrixProcess::out() const { return readFile(outFile_); }

std::string LantrixProcess::err() const { return readFile(errFile_); }

}  // namespace agent::testing
