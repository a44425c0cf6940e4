// Runs the built lantrix program in a fresh directory and checks what it
// prints, its exit code, and that it leaves the directory untouched.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace lantrix_cli_test {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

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

// The program under test, named by the test's environment (ctest sets it).
std::string lantrixPath() {
  const char* path = std::getenv("LANTRIX_PATH");
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error("LANTRIX_PATH names no program (ctest sets it for this test)");
  }
  return path;
}

// Runs lantrix with `args` in `dir`. Standard error is collected after
// standard output, so it must stay below a pipe's capacity (it is one line).
Outcome runLantrix(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::string program = lantrixPath();
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::system_error(errno, std::generic_category());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A fresh empty directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lantrix_cli_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  bool isEmpty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

TEST(LantrixCliTest, ContextPathTestMode) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
    const char* err;
    const char* why;
  };
  const Case kCases[] = {
      {{"-ctxp_test=#/data/*:{*/x=1}/5"}, 0, "#/\"data\"/*:{*/\"x\"=1}/5\n", "", "the written form"},
      {{"-ctxp_test=objects/*:{*/id=3&*/label=car}"}, 0,
       "\"objects\"/*:{*/\"id\"=3&*/\"label\"=\"car\"}\n", "", "two conditions"},
      {{"--ctxp_test=a/-1", "-working_dir=elsewhere"}, 0, "\"a\"/-1\n", "",
       "two dashes; no workspace is touched"},
      {{"-ctxp_test=#a"}, 1, "", "*QLantrix* ContextPath::buildPath: unexpected root\n",
       "a malformed path"},
      {{}, 0, "", "", "no test mode: the agent has nothing to run yet"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.why);
    ScratchDir dir;
    const Outcome run = runLantrix(dir.path(), k.args);
    EXPECT_EQ(run.exitCode, k.exitCode);
    EXPECT_EQ(run.out, k.out);
    EXPECT_EQ(run.err, k.err);
    EXPECT_TRUE(dir.isEmpty()) << "lantrix created files";
  }
}

}  // namespace lantrix_cli_test
