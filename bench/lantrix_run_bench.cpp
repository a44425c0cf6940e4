// The agent's start-up and shutdown, on a copy of the sample workspace:
//   BM_StartUp           exec until the agent runs its pipeline (the sample's
//                        gate node is created)
//   BM_IdleProgram       exec to exit of a program that links the same
//                        libraries and does nothing: the floor of BM_StartUp
//   BM_Shutdown          SIGINT until the process has ended
// Wall-clock times of whole processes (manual time).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace lantrix_run_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The node spawner has created the sample pipeline's gate node.
constexpr const char* kRunningMarker = "*PresetActivationHandler* PresetActivationHandler";

fs::path workspaceCopy() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("lantrix_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy(LANTRIX_SAMPLE_WORKSPACE, d / "ws", fs::copy_options::recursive);
    // The marker below is a trace line.
    std::ofstream(d / "ws/config/log_params.json") << R"({"sev_level": "TRACE"})";
    return d;
  }();
  return dir;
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

std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code ignored;
  const auto size = fs::file_size(file, ignored);
  return ignored ? 0 : size;
}

// Whether the log has `marker` after `offset`.
bool logHas(const fs::path& log, std::uintmax_t offset, const char* marker) {
  std::ifstream in(log);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find(marker) != std::string::npos;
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
  const fs::path log = ws / "log/logfile_0.log";
  const std::uintmax_t offset = sizeOf(log);
  Run run;
  const auto begin = Clock::now();
  const pid_t pid = start(LANTRIX_PATH, {"-working_dir=" + ws.string(), "-is_service=yes"});
  const auto deadline = begin + std::chrono::seconds(30);
  while (!logHas(log, offset, kRunningMarker) && Clock::now() < deadline) {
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
