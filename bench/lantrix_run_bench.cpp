// The agent's start-up and shutdown, on a copy of the sample workspace:
//   BM_StartUp           exec until the local HTTP API first answers (GET
//                        /about), with the sample's camera reading its clip
//   BM_IdleProgram       exec to exit of a program that links the same
//                        libraries and does nothing: the floor of BM_StartUp
//   BM_Shutdown          SIGINT until the process has ended
// Wall-clock times of whole processes (manual time).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>
#include <thread>

namespace lantrix_run_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A port nobody listens on right now.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

const uint16_t kPort = freePort();

// The sample workspace on the bench's own port, and the clip its camera
// reads from the working folder (as scripts/run.sh makes it).
fs::path workspaceCopy() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("lantrix_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy(LANTRIX_SAMPLE_WORKSPACE, d / "ws", fs::copy_options::recursive);
    std::ofstream(d / "ws/config/static_configuration.json")
        << R"({"preset_activation_state": {"default_state": true}, "preview": {"draw_flag": "no"},)"
        << R"( "frontend": {"http_server_port": )" << kPort << "}}";
    const std::string clip = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 5 "
                             "-pix_fmt yuv420p '" + (d / "sample_clip.mp4").string() + "'";
    if (std::system(clip.c_str()) != 0) std::fprintf(stderr, "no sample clip: ffmpeg failed\n");
    return d;
  }();
  return dir;
}

// Whether GET /about on the agent's port answers 200.
bool apiAnswers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET /about HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      ssize_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, head + got, 12 - static_cast<size_t>(got), 0);
        if (n <= 0) break;
        got += n;
      }
      ok = got == 12 && std::string(head, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

pid_t start(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    if (::chdir(workspaceCopy().c_str()) != 0) ::_exit(120);
    std::vector<std::string> copies(args);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(121);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run of the agent: the start-up time, then (after a pause in which
// the agent settles) the shutdown time.
struct Run {
  double startUp = 0;
  double shutdown = 0;
  bool ok = false;
};

Run runAgent() {
  const fs::path ws = workspaceCopy() / "ws";
  Run run;
  const auto begin = Clock::now();
  const pid_t pid = start(LANTRIX_PATH, {"-working_dir=" + ws.string(), "-is_service=yes"});
  const auto deadline = begin + std::chrono::seconds(30);
  while (!apiAnswers() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  run.startUp = std::chrono::duration<double>(Clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stop = Clock::now();
  ::kill(pid, SIGINT);
  const int exitCode = waitExit(pid);
  run.shutdown = std::chrono::duration<double>(Clock::now() - stop).count();
  run.ok = exitCode == 0 && Clock::now() < deadline + std::chrono::seconds(10);
  return run;
}

void BM_StartUp(benchmark::State& state) {
  for (auto _ : state) {
    const Run run = runAgent();
    if (!run.ok) state.SkipWithError("the agent did not start or end in order");
    state.SetIterationTime(run.startUp);
  }
}
BENCHMARK(BM_StartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleProgram(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = Clock::now();
    const pid_t pid = start(LANTRIX_IDLE_PATH, {});
    if (waitExit(pid) != 0) state.SkipWithError("the idle program failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
BENCHMARK(BM_IdleProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Shutdown(benchmark::State& state) {
  for (auto _ : state) {
    const Run run = runAgent();
    if (!run.ok) state.SkipWithError("the agent did not start or end in order");
    state.SetIterationTime(run.shutdown);
  }
}
BENCHMARK(BM_Shutdown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace lantrix_run_bench

BENCHMARK_MAIN();
