// The agent's start-up and shutdown, on a copy of the sample workspace:
//   BM_StartUp           exec until the local HTTP API first answers (GET
//                        /about), with the sample's camera reading its clip
//   BM_IdleProgram       exec to exit of a program that links the same
//                        libraries and does nothing: the floor of BM_StartUp
//   BM_Shutdown          SIGINT until the process has ended
// Wall-clock times of whole processes (manual time).
//   BM_SampleFaceRoad/1  the sample as scripts/run.sh lays it out (cam1's
//                        detection road and the face road on "faces") for
//                        LANTRIX_BENCH_MINUTES (5): CPU seconds per minute
//                        of running, resident memory at the end and the
//                        time from exec to the first identification line
//   BM_SampleFaceRoad/0  the same sample with the "faces" camera and its
//                        nodes removed: the baseline
//   BM_SampleShutdown    SIGINT until the end of the sample with the face
//                        road at work, quiet and beside 24 busy loops
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "busy_loops.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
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

// --- The sample with the face road ---------------------------------------------------

// The sample laid out by scripts/sample_layout.sh in the bench's build folder
// (enrolment included, once), as run.sh lays it out in build/run.
fs::path sampleWorkspace() {
  static const fs::path ws = [] {
    ::setenv("VUD_ONNXRUNTIME_DIRS", LANTRIX_ORT_LINKS, 1);
    ::setenv("VUD_ACCEL_ONNXRUNTIME_DIR", LANTRIX_ORT_LINKS, 1);
    const std::string layout = std::string("/bin/bash '") + LANTRIX_SOURCE_DIR +
                               "/scripts/sample_layout.sh' '" + LANTRIX_BUILD_DIR + "' >&2";
    if (std::system(layout.c_str()) != 0) std::fprintf(stderr, "the sample layout failed\n");
    return fs::path(LANTRIX_BUILD_DIR) / "workspace";
  }();
  return ws;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the sample workspace on the bench's port; without the face road
// (every node and relation whose name starts with "face", and the faces'
// preview) unless `faces`. Links stay links: no network is copied.
fs::path sampleCopy(bool faces) {
  const fs::path dir = workspaceCopy() / (faces ? "sample_faces" : "sample_baseline");
  fs::remove_all(dir);
  fs::copy(sampleWorkspace(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(dir / "log");
  const fs::path settings = dir / "config/static_configuration.json";
  std::string text = readText(settings);
  const std::string port = "\"http_server_port\": 8080";
  const std::size_t at = text.find(port);
  if (at != std::string::npos) {
    text.replace(at, port.size(), "\"http_server_port\": " + std::to_string(kPort));
  }
  std::ofstream(settings, std::ios::trunc) << text;
  if (!faces) {
    const std::string script =
        "import json, sys\n"
        "p = sys.argv[1]\n"
        "d = json.load(open(p))\n"
        "d['pipelines'] = [n for n in d['pipelines'] if not n['id'].startswith('face')]\n"
        "r = {k: v for k, v in d['relations'].items() if not k.startswith('face')}\n"
        "r['preview_frames'] = [g for g in r.get('preview_frames', []) if not g.startswith('face')]\n"
        "d['relations'] = r\n"
        "json.dump(d, open(p, 'w'), indent='\\t')\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" +
                                (dir / "config/zazad_system.json").string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the baseline failed\n");
  }
  return dir;
}

// CPU seconds (user and system) of a process so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MiB.
double residentMiB(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The agent on a sample copy, from the build folder as run.sh runs it: the
// clips and the sample model are there.
pid_t startSample(const fs::path& ws) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    if (::chdir(LANTRIX_BUILD_DIR) != 0) ::_exit(120);
    const std::string working = "-working_dir=" + ws.string();
    ::execl(LANTRIX_PATH, LANTRIX_PATH, working.c_str(), "-is_service=yes",
            static_cast<char*>(nullptr));
    ::_exit(121);
  }
  return pid;
}

// Whether the sample's log has an identification line yet.
bool identified(const fs::path& ws) {
  std::error_code noLog;
  for (const auto& entry : fs::directory_iterator(ws / "log", noLog)) {
    if (readText(entry.path()).find(" identified as '") != std::string::npos) return true;
  }
  return false;
}

void BM_SampleFaceRoad(benchmark::State& state) {
  const bool faces = state.range(0) == 1;
  const char* minutesText = std::getenv("LANTRIX_BENCH_MINUTES");
  const double minutes = minutesText != nullptr ? std::atof(minutesText) : 5.0;
  for (auto _ : state) {
    const fs::path ws = sampleCopy(faces);
    const auto begin = Clock::now();
    const pid_t pid = startSample(ws);
    const auto end = begin + std::chrono::duration<double>(minutes * 60);
    double firstIdentification = -1;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!faces || firstIdentification >= 0) continue;
      if (identified(ws)) {
        firstIdentification = std::chrono::duration<double>(Clock::now() - begin).count();
      }
    }
    const double cpu = cpuSeconds(pid);
    const double resident = residentMiB(pid);
    ::kill(pid, SIGINT);
    if (waitExit(pid) != 0) state.SkipWithError("the agent did not end in order");
    state.SetIterationTime(minutes * 60);
    state.counters["cpu_s_per_min"] = cpu / minutes;
    state.counters["rss_MiB"] = resident;
    if (faces) state.counters["first_identification_s"] = firstIdentification;
  }
}
BENCHMARK(BM_SampleFaceRoad)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)
    ->Iterations(1);

// SIGINT until the end of the sample with both roads at work (after its
// first identification), beside busy loops: 24 is three times the cores of
// an 8-core machine.
void BM_SampleShutdown(benchmark::State& state) {
  const auto loops = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const fs::path ws = sampleCopy(true);
    const pid_t pid = startSample(ws);
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (!identified(ws) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!identified(ws)) state.SkipWithError("the sample identified nobody");
    bench_support::BusyLoops busy(loops);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the load settles on the cores
    const auto stop = Clock::now();
    ::kill(pid, SIGINT);
    if (waitExit(pid) != 0) state.SkipWithError("the agent did not end in order");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - stop).count());
  }
}
BENCHMARK(BM_SampleShutdown)->ArgName("busy_loops")->Arg(0)->Arg(24)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace lantrix_run_bench

BENCHMARK_MAIN();
