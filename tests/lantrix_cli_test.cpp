// Runs the built lantrix program on fresh workspaces and checks what it
// prints and logs, its exit code, the workspace it lays out and how it ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"

namespace lantrix_cli_test {

using agent::testing::runLantrix;
using Outcome = agent::testing::ProgramOutcome;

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
      {{},
       0,
       "",
       "Only one instance of TALO Agent can be run in a single workspace\n\t--\nOr TALO Agent "
       "has insufficient rights to change or create files in workspace.\n",
       "no test mode and no workspace: the folder \"--\" cannot be locked"},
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

// --- The agent on a workspace --------------------------------------------------------

// How long a test waits for something that should come at once; only so
// that a broken agent fails the test instead of hanging it. Sized for an
// agent starting on two busy cores under sanitizers.
constexpr std::chrono::seconds kPatience(120);

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workspace whose pipeline is one preset activation gate.
void writeSampleConfig(const std::filesystem::path& workspace) {
  writeFile(workspace / "config/zazad_system.json",
            R"({"pipelines": [{"internal_name": "PresetActivationHandler", "id": "sample_gate",
                "activation_group_id": "sample"}], "relations": {}})");
  writeFile(workspace / "config/static_configuration.json",
            R"({"preview": {"draw_flag": "no"}})");
}

// The static configuration on `port`, with a counter the agent keeps.
std::string staticConfiguration(uint16_t port, int note) {
  return R"({"preview": {"draw_flag": "no"}, "frontend": {"http_server_port": )" +
         std::to_string(port) + R"(}, "note": )" + std::to_string(note) + "}";
}

// The sample workspace with its frontend on a free port; the port.
uint16_t writeSampleConfigOnAPort(const std::filesystem::path& workspace) {
  writeSampleConfig(workspace);
  const uint16_t port = vud::testing::freeLoopbackPort();
  writeFile(workspace / "config/static_configuration.json", staticConfiguration(port, 0));
  return port;
}

// lantrix in the background on `workspace` (service mode), its outputs in
// files beside the workspace.
using Agent = agent::testing::LantrixProcess;

// Waits until the file holds `text`.
bool waitForText(const std::filesystem::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LantrixAgentTest, RunsOnAFreshWorkspaceAndEndsInOrderOnSigint) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  writeSampleConfig(ws);
  Agent agent(dir.path(), ws);
  const std::filesystem::path log = ws / "log/logfile_0.log";
  // The gate node of the sample pipeline was spawned.
  ASSERT_TRUE(waitForText(log, "*PresetActivationHandler* PresetActivationHandler")) << agent.err();

  for (const char* entry : {"database", "storage", "log/rotated", ".D0UZ.mutex"}) {
    EXPECT_TRUE(std::filesystem::exists(ws / entry)) << entry;
  }
  // The frontend handler started the local HTTP server and shows its link.
  EXPECT_TRUE(std::regex_search(
      agent.out(), std::regex("TALO Agent is running\\.\n\nTo configure TALO Agent, please copy the "
                              "link below into your browser:\nhttp://localhost:\\d+/configuration\n")))
      << agent.out();
  // Its routes are live: the preset groups list the sample gate's group.
  std::smatch link;
  const std::string out = agent.out();
  ASSERT_TRUE(std::regex_search(out, link, std::regex("http://localhost:(\\d+)/configuration")));
  const auto port = static_cast<uint16_t>(std::stoi(link[1].str()));
  std::string groups;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (groups.find("\"sample\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    groups = agent::testing::curlRequest(port, "GET", "/preset_activation").body;
    if (groups.find("\"sample\"") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_NE(groups.find("\"sample\""), std::string::npos) << groups;
  const std::vector<std::string> first = linesOf(readFile(log));
  ASSERT_GE(first.size(), 3u);
  const std::string stamp = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(std::regex_match(first[1], std::regex(stamp + R"( \[info\]: \*QLantrix\* Running TALO Agent\.)")))
      << first[1];
  EXPECT_TRUE(std::regex_match(first[2], std::regex(stamp + R"( \[info\]: \*QLantrix\* Software version: agent-v.+)")))
      << first[2];

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  const std::vector<std::string> last = linesOf(readFile(log));
  ASSERT_GE(last.size(), 3u);
  const std::string tail = last[last.size() - 3] + last[last.size() - 2] + last.back();
  EXPECT_NE(readFile(log).find("*QLantrix* shutdown"), std::string::npos);
  EXPECT_NE(tail.find("*QLantrix* ~QLantrix"), std::string::npos) << tail;
  EXPECT_NE(tail.find("*QLantrix* exit code 0"), std::string::npos) << tail;
  // The newest file is back, so that the next start appends to it.
  EXPECT_TRUE(std::filesystem::is_empty(ws / "log/rotated"));
  // The frontend handler answered every status query of the main loop.
  EXPECT_EQ(readFile(log).find("no answer to the agent status request"), std::string::npos);
  EXPECT_EQ(readFile(log).find("[fatal]"), std::string::npos);
}

// A number of /proc/<pid>/status ("Threads", "VmSize" in KiB); -1 when
// the process is gone.
long procStatus(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Event-stream clients that come and go leave nothing behind: a stream's
// thread ends with its stream, a client that has gone is noticed without a
// value to send (/config/sse gets none unless the settings change), and
// while 50 streams are open each new one gets its first event at once.
TEST(LantrixAgentTest, EventStreamsEndWithTheirClients) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  const uint16_t port = writeSampleConfigOnAPort(ws);
  Agent agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(port)) << agent.err();

  constexpr int kRounds = 4;
  constexpr int kClients = 50;
  const char* const kStreams[] = {"/time_tracking/sse", "/config/sse", "/status/sse"};
  // A few threads of the agent's own start only with the first clients.
  constexpr long kWarmUpThreads = 8;
  const long threads = procStatus(agent.pid(), "Threads");
  long addressSpace = 0;
  std::chrono::steady_clock::duration slowest{};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::vector<std::unique_ptr<agent::testing::EventStreamClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        const auto opened = std::chrono::steady_clock::now();
        clients.push_back(std::make_unique<agent::testing::EventStreamClient>(
            port, kStreams[i % std::size(kStreams)]));
        ASSERT_FALSE(clients.back()->next().empty()) << kStreams[i % std::size(kStreams)];
        slowest = std::max(slowest, std::chrono::steady_clock::now() - opened);
      }
      // A stream a thread; a thread of the start-up may have ended since.
      EXPECT_GE(procStatus(agent.pid(), "Threads"), threads + kClients - kWarmUpThreads);
    }
    // All gone: the streams' threads end.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    long now = procStatus(agent.pid(), "Threads");
    while (now > threads + kWarmUpThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = procStatus(agent.pid(), "Threads");
    }
    EXPECT_LE(now, threads + kWarmUpThreads) << "threads";
    if (round == 0) addressSpace = procStatus(agent.pid(), "VmSize");
  }
  // A thread that ended but was never joined keeps its stack: 8 MiB each,
  // 150 streams since the first round's end.
  EXPECT_LT(procStatus(agent.pid(), "VmSize") - addressSpace, 200 * 1024) << "KiB";
  EXPECT_LT(slowest, std::chrono::seconds(2)) << "the slowest first event";
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

// The number of times `part` occurs in `text`.
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LantrixAgentTest, AWorkerErrorIsLoggedAndPrintedOnce) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  writeSampleConfig(ws);
  writeFile(ws / "config/P.json", R"({"pipelines": [], "relations": {}})");
  Agent agent(dir.path(), ws);
  const std::filesystem::path log = ws / "log/logfile_0.log";
  ASSERT_TRUE(waitForText(log, "*PresetActivationHandler* PresetActivationHandler")) << agent.err();
  std::smatch link;
  const std::string out = agent.out();
  ASSERT_TRUE(std::regex_search(out, link, std::regex("http://localhost:(\\d+)/configuration")));
  const auto port = static_cast<uint16_t>(std::stoi(link[1].str()));

  // The settings store's update fails in the compiler (a preset entry
  // without its gates); the store reports it to the error sink, and the
  // main loop takes it out.
  const agent::testing::CurlAnswer answer = agent::testing::curlRequest(
      port, "POST", "/config",
      R"({"ConfigFiles": {"zazad_system": {"pipelines": [{"internal_name": "P",
          "is_preset": true, "id": "p"}], "relations": {}}}})");
  EXPECT_EQ(answer.status, 400) << answer.body;
  ASSERT_TRUE(waitForText(log, "Exception catched: '")) << readFile(log);
  // Two more polls of the main loop (one a second) would log it again if
  // the sink kept it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  const std::string logText = readFile(log);
  EXPECT_EQ(countOf(logText, "Exception catched: '"), 1u) << logText;
  const std::string report = "zazad_system: the pipeline does not compile";
  const std::vector<std::string> lines = linesOf(logText);
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Exception catched: '") != std::string::npos;
  });
  ASSERT_NE(logged, lines.end());
  EXPECT_NE(logged->find("[error]: *QLantrix* Exception catched: '"), std::string::npos) << *logged;
  EXPECT_NE(logged->find(report), std::string::npos) << *logged;
  EXPECT_EQ(countOf(agent.err(), report), 1u) << agent.err();
}

TEST(LantrixAgentTest, PostedStatusDecidesTheEnd) {
  struct Case {
    const char* body;
    int exitCode;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"status": 3, "echo": "failed"})", 255, "failed"},
      {R"({"status": 1})", 0, "stopped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ScratchDir dir;
    const std::filesystem::path ws = dir.path() / "ws";
    const uint16_t port = writeSampleConfigOnAPort(ws);
    Agent agent(dir.path(), ws);
    // Start-up has ended in status 2.
    ASSERT_TRUE(waitForText(ws / "log/logfile_0.log",
                            "*LantrixHttpServer* lantrix status changed to: 2"))
        << agent.err();
    const auto answer = agent::testing::curlRequest(port, "POST", "/status", c.body);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(agent.wait(), c.exitCode) << agent.err();
    EXPECT_NE(readFile(ws / "log/logfile_0.log").find("*QLantrix* exit code " + std::to_string(c.exitCode)),
              std::string::npos);
  }
}

// The local API answers before start-up has ended: a wait or stop posted
// as soon as the port answers is kept, and the agent ends in order instead
// of running on in the status start-up ends with. Four runs of each: one in
// two ran on when start-up's status replaced the posted one.
TEST(LantrixAgentTest, AStatusPostedWhileTheAgentStartsIsKept) {
  constexpr int kRuns = 4;
  for (const int status : {0, 1}) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE("status " + std::to_string(status) + ", run " + std::to_string(run));
      ScratchDir dir;
      const std::filesystem::path ws = dir.path() / "ws";
      const uint16_t port = writeSampleConfigOnAPort(ws);
      Agent agent(dir.path(), ws);
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (agent::testing::curlRequest(port, "GET", "/status").status != 200) {
        ASSERT_TRUE(agent.running()) << agent.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto answer = agent::testing::curlRequest(
          port, "POST", "/status", R"({"status": )" + std::to_string(status) + R"(, "echo": "x"})");
      EXPECT_EQ(answer.status, 200) << answer.error;
      EXPECT_EQ(answer.body, R"({"echo":"x"})");
      const int exitCode = agent.wait();
      if (exitCode == -1) agent.killHard();
      EXPECT_EQ(exitCode, 0) << agent.err();
    }
  }
}

// A Ctrl-C pressed twice, or a supervisor repeating its SIGTERM: a second
// stop signal while the stop runs, or in the teardown after the orderly
// end has logged its exit code, leaves the agent's own exit code.
TEST(LantrixAgentTest, ASecondStopSignalLeavesTheExitCode) {
  struct Case {
    int signal;
    bool afterTheEnd;  // else 300 ms after the first
    const char* why;
  };
  const Case kCases[] = {
      {SIGINT, true, "Ctrl-C in the teardown"},
      {SIGTERM, true, "SIGTERM in the teardown"},
      {SIGINT, false, "Ctrl-C while the stop runs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ScratchDir dir;
    const std::filesystem::path ws = dir.path() / "ws";
    writeSampleConfig(ws);
    Agent agent(dir.path(), ws);
    const std::filesystem::path log = ws / "log/logfile_0.log";
    ASSERT_TRUE(waitForText(log, "*LantrixHttpServer* lantrix status changed to: 2"))
        << agent.err();
    agent.signal(c.signal);
    if (c.afterTheEnd) {
      ASSERT_TRUE(waitForText(log, "*QLantrix* exit code 0")) << agent.err();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    agent.signal(c.signal);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
}

TEST(LantrixAgentTest, SecondAgentOnTheSameWorkspaceIsRefused) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  writeSampleConfig(ws);
  std::filesystem::create_directories(dir.path() / "first");
  std::filesystem::create_directories(dir.path() / "second");
  Agent first(dir.path() / "first", ws);
  ASSERT_TRUE(waitForText(ws / "log/logfile_0.log", "*PresetActivationHandler* PresetActivationHandler"));
  Agent second(dir.path() / "second", ws);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(), "Only one instance of TALO Agent can be run in a single workspace\n\t" +
                              ws.string() +
                              "\nOr TALO Agent has insufficient rights to change or create files in "
                              "workspace.\n");
  EXPECT_TRUE(first.running());
  first.interrupt();
  EXPECT_EQ(first.wait(), 0);
}

TEST(LantrixAgentTest, StartUpChecks) {
  struct Case {
    const char* why;
    std::function<void(const std::filesystem::path&)> prepare;
    int exitCode;
    std::vector<std::string> errParts;
    bool logWritten;
  };
  const Case cases[] = {
      {"a file without owner write permission",
       [](const std::filesystem::path& ws) {
         writeFile(ws / "config/locked.json", "{}");
         ::chmod((ws / "config/locked.json").c_str(), 0444);
       },
       254, {"locked.json permission denied"}, false},
      {"a log level that does not exist",
       [](const std::filesystem::path& ws) {
         writeFile(ws / "config/log_params.json", R"({"sev_level": "LOUD"})");
       },
       1, {"*QLantrix* Unknown severity level"}, false},
      {"a settings document that is not JSON",
       [](const std::filesystem::path& ws) { writeFile(ws / "config/broken.json", "{nope"); },
       199, {"QLantrix exception catched: '", "broken.json"}, true},
      {"a document left empty by a hard stop of an older version",
       [](const std::filesystem::path& ws) { writeFile(ws / "config/system.json", ""); },
       199, {"system.json' is empty: it was left half-written", "Restore it"}, true},
      {"a document cut short by a hard stop of an older version",
       [](const std::filesystem::path& ws) {
         writeFile(ws / "config/static_configuration.json", "{\n\t\"preview\": {\n\t\t\"draw_");
       },
       199, {"static_configuration.json' is cut short: it was left half-written"}, true},
      {"run parameters that are not JSON: reported, then refused by the settings store",
       [](const std::filesystem::path& ws) { writeFile(ws / "config/run_params.json", "[oops"); },
       199, {"*QLantrix* cannot get json: run_params", "run_params.json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchDir dir;
    const std::filesystem::path ws = dir.path() / "ws";
    writeSampleConfig(ws);
    c.prepare(ws);
    Agent agent(dir.path(), ws);
    EXPECT_EQ(agent.wait(), c.exitCode);
    const std::string err = agent.err();
    for (const std::string& part : c.errParts) EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_EQ(std::filesystem::exists(ws / "log/logfile_0.log"), c.logWritten);
    if (c.logWritten) {
      EXPECT_NE(readFile(ws / "log/logfile_0.log").find("*QLantrix* exit code 199"),
                std::string::npos);
    }
  }
}

// --- The sample workspace under what a careless client posts ----------------------------

// The sample workspace of the run script, named by the test's environment.
std::filesystem::path sampleWorkspace() {
  const char* path = std::getenv("LANTRIX_SAMPLE_WORKSPACE");
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error("LANTRIX_SAMPLE_WORKSPACE names no folder (ctest sets it)");
  }
  return path;
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path());
    }
  }
  return files;
}

// --- Settings documents across hard stops ----------------------------------------------

// Every regular file below config/ by its name relative to it, with its bytes.
std::map<std::string, std::string> configFiles(const std::filesystem::path& workspace) {
  std::map<std::string, std::string> files;
  const std::filesystem::path config = workspace / "config";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), config).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The port of the first configuration link the agent printed; 0 before it.
uint16_t bannerPort(const Agent& agent) {
  std::smatch link;
  const std::string out = agent.out();
  if (!std::regex_search(out, link, std::regex("http://localhost:(\\d+)/configuration\n"))) return 0;
  return static_cast<uint16_t>(std::stoi(link[1].str()));
}

uint16_t waitForBanner(const Agent& agent) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  uint16_t port = 0;
  while ((port = bannerPort(agent)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return port;
}

TEST(LantrixAgentTest, SampleWorkspaceHoldsUpToWhatIsPosted) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(ws / "storage");
  for (const char* part : {"config", "config.default", "modules_settings"}) {
    std::filesystem::copy(sampleWorkspace() / part, ws / part,
                          std::filesystem::copy_options::recursive);
  }
  // The sample's own port, 8080, may be taken here; the platform is a peer
  // of the test's whose answers carry fields of its own connection.
  vud::testing::HttpTestServer platform;
  vud::testing::HttpReply hops = vud::testing::HttpReply::text(200, "from the platform");
  hops.headers = {{"Connection", "X-Hop"}, {"X-Hop", "h"}, {"Keep-Alive", "timeout=5"},
                  {"X-Platform", "p1"}};
  platform.reply("/api/hops", hops);
  const uint16_t port = vud::testing::freeLoopbackPort();
  {
    const std::filesystem::path file = ws / "config/static_configuration.json";
    auto settings = vud::data::JSONSerializer::deserialize(readFile(file));
    settings["frontend"]["http_server_port"] = static_cast<long>(port);
    settings["platform"]["host"] = platform.url("");
    settings["platform"]["no_proxy_for_server"] = std::string("yes");
    writeFile(file, vud::data::JSONSerializer::serialize(settings, 1, '\t'));
  }
  std::map<std::string, std::string> before;
  {
    Agent agent(dir.path(), ws);
    ASSERT_EQ(waitForBanner(agent), port) << "the first link names the configured port\n"
                                          << agent.out() << agent.err();
    // Links in storage whose targets do not exist yet (made after the
    // start-up's rights check, which refuses them).
    std::filesystem::create_symlink(outside / "made.png", ws / "storage/dangling.png");
    std::filesystem::create_directory_symlink(outside / "made", ws / "storage/gone");
    // The settings reached the redirection: the platform's answer comes
    // back without its connection's fields.
    agent::testing::CurlAnswer relayed;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      relayed = agent::testing::curlRequest(port, "GET", "/redirect/api/hops");
      if (relayed.status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(relayed.status, 200) << relayed.body << relayed.error;
    EXPECT_EQ(relayed.body, "from the platform");
    EXPECT_EQ(relayed.headers.count("x-platform"), 1u);
    EXPECT_EQ(relayed.headers.count("x-hop"), 0u);
    EXPECT_EQ(relayed.headers.count("keep-alive"), 0u);
    before = filesBelow(ws / "config");

    struct Case {
      const char* method;
      std::string target;
      std::string body;
      long status;
      std::string answer;
      const char* why;
    };
    const std::string unknown = "Unknown agent status: ";
    const Case kCases[] = {
        {"POST", "/status", R"({"status": "2"})", 400, unknown + "\"2\"", "a text"},
        {"POST", "/status", R"({"status": 2147483648})", 400, unknown + "2147483648", "beyond int"},
        {"POST", "/status", R"({"status": 1e300})", 400, unknown + "1e+300", "huge"},
        {"POST", "/status", R"({"status": true})", 400, unknown + "true", "a boolean"},
        {"POST", "/status", R"({"status": []})", 400, unknown + "[]", "an array"},
        {"POST", "/status", R"({"echo": 1})", 400, unknown + "no \"status\" member", "missing"},
        {"POST", "/status", "stop!", 400, unknown + "the body is not JSON", "not JSON"},
        {"GET", "/static/missing.css", "", 404, "File not Found", "no such web file"},
        {"POST", "/view_image/dangling.png", "x", 400, "Invalid filename", "a link to no file"},
        {"POST", "/view_image/gone/x.png", "x", 400, "Invalid filename", "a link to no folder"},
        {"GET", "/view_image/dangling.png", "", 404, "File not found", "a link, GET"},
        {"DELETE", "/view_image/dangling.png", "", 404, "File not found", "a link, DELETE"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.why);
      const auto answer = agent::testing::curlRequest(port, c.method, c.target, c.body);
      EXPECT_EQ(answer.status, c.status) << answer.error;
      EXPECT_EQ(answer.body, c.answer);
      const auto status = agent::testing::curlRequest(port, "GET", "/status");
      EXPECT_EQ(status.status, 200);
      EXPECT_NE(status.body.find("\"service\": 2"), std::string::npos) << status.body;
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing was made outside storage";
    std::filesystem::remove(ws / "storage/dangling.png");
    std::filesystem::remove(ws / "storage/gone");
    EXPECT_TRUE(agent.running());
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
  EXPECT_EQ(filesBelow(ws / "config"), before);

  // Started again on the same workspace (from the same folder: the paths
  // the agent notes in the settings stay), then stopped as a service
  // manager stops a service.
  std::filesystem::remove(dir.path() / "out.txt");
  Agent again(dir.path(), ws);
  EXPECT_EQ(waitForBanner(again), port) << again.out() << again.err();
  EXPECT_EQ(agent::testing::curlRequest(port, "GET", "/status").status, 200);
  again.terminate();
  EXPECT_EQ(again.wait(), 0) << again.err();
  // The camera's complaints may have rotated the log.
  std::string log;
  for (const auto& [name, text] : filesBelow(ws / "log")) log += text;
  EXPECT_EQ(countOf(log, "*QLantrix* shutdown"), 2u) << "both ends were orderly";
  EXPECT_EQ(filesBelow(ws / "config"), before);
  // The sample's only warnings are real problems: the cameras' clips are
  // not laid out here, and on a slow machine the platform may not take a
  // post before the stop.
  for (const std::string& line : linesOf(log)) {
    if (line.find("[warning]") == std::string::npos) continue;
    EXPECT_TRUE(
        line.find("*CameraHandlerImpl@cam1* cannot open 'sample_road.mp4'") != std::string::npos ||
        line.find("*CameraHandlerImpl@faces* cannot open 'sample_faces.mp4'") !=
            std::string::npos ||
        line.find("*ServerPostEventHandlerImpl* the platform did not take the documents") !=
            std::string::npos)
        << line;
  }
}

// A workspace whose static configuration carries a counter, "note", that the
// tests below post again and again.
uint16_t writeCountingWorkspace(const std::filesystem::path& ws) {
  writeSampleConfig(ws);
  const uint16_t port = vud::testing::freeLoopbackPort();
  writeFile(ws / "config/static_configuration.json", staticConfiguration(port, 0));
  return port;
}

// The document as the agent writes it for `note`, made from one it wrote
// for another.
std::string withNote(const std::string& written, int note) {
  return std::regex_replace(written, std::regex(R"("note": \d+)"),
                            "\"note\": " + std::to_string(note));
}

// Posts the static configuration with `note`: `form`, when given, is the
// document as the agent wrote it (with what its checks add), so that an
// update writes the document once.
int postNote(uint16_t port, int note, const std::string& form = std::string()) {
  const std::string document = form.empty() ? staticConfiguration(port, note) : withNote(form, note);
  return agent::testing::curlRequest(port, "POST", "/config",
                                     R"({"ConfigFiles": {"static_configuration": )" + document +
                                         "}}")
      .status;
}

// Killed at random moments of a loop of updates, again and again: every
// start finds each document whole, byte for byte the old or the new one, and
// serves on the configured port.
TEST(LantrixAgentTest, HardStopsWhileSettingsAreWrittenLeaveWholeDocuments) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  const uint16_t port = writeCountingWorkspace(ws);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 12;
  const std::string kDocument = "static_configuration.json";

  int posted = 0;     // the last note posted
  std::string form;  // the document as the agent writes it
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Agent agent(dir.path(), ws);
    // The server answers before the store has loaded and written the settings.
    ASSERT_TRUE(agent.serves(port, "system")) << agent.err();
    if (form.empty()) {
      ASSERT_EQ(postNote(port, ++posted), 200);
      form = configFiles(ws)[kDocument];
    }
    const std::map<std::string, std::string> before = configFiles(ws);

    // The poster is the only writer: after each answer the document holds
    // exactly what the agent wrote for that note.
    std::mutex mutex;
    std::map<int, std::string> writtenFor;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{-1};
    std::atomic<int> lastPosted{posted};
    std::thread poster([&] {
      for (int note = posted + 1; !stop.load(); ++note) {
        lastPosted.store(note);
        if (postNote(port, note, form) != 200) break;
        const std::string text = configFiles(ws)[kDocument];
        {
          std::lock_guard<std::mutex> lock(mutex);
          writtenFor[note] = text;
        }
        answered.store(note);
      }
    });
    // Some updates first, then the kill, somewhere in a write or between.
    while (answered.load() < 0 && agent.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    agent.killHard();
    stop.store(true);
    poster.join();
    ASSERT_GE(answered.load(), 0) << "no update answered before the kill";
    posted = lastPosted.load();
    const std::string old = writtenFor.at(answered.load());

    const std::map<std::string, std::string> after = configFiles(ws);
    for (const auto& [name, bytes] : after) {
      SCOPED_TRACE(name);
      if (name.find(".partial-") != std::string::npos) continue;  // never renamed
      ASSERT_TRUE(before.count(name)) << "a new document";
      if (name != kDocument) {
        EXPECT_EQ(bytes, before.at(name));
        continue;
      }
      // The last answered note, or the one in flight when the kill came.
      const bool whole = bytes == old || bytes == withNote(old, posted);
      EXPECT_TRUE(whole) << "answered " << answered.load() << ", posted " << posted << ":\n"
                         << bytes << "\nafter the last answer:\n" << old;
    }
  }

  // The last start: whole documents, the port, an orderly end, and the
  // temporaries of the cut writes gone.
  Agent agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(port, "system")) << agent.err();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  for (const auto& [name, bytes] : configFiles(ws)) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

// A reader of config/ during 1,000 updates finds every document whole.
TEST(LantrixAgentTest, AReaderOfTheDocumentsNeverSeesAPartOfOne) {
  ScratchDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  const uint16_t port = writeCountingWorkspace(ws);
  Agent agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(port, "system")) << agent.err();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (!stop.load()) {
      for (const auto& entry : std::filesystem::directory_iterator(ws / "config")) {
        const std::string name = entry.path().filename().string();
        // Hidden files are no documents (a write in progress).
        if (name.empty() || name[0] == '.' || !entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        ++reads;
        try {
          if (text.empty()) throw std::runtime_error("empty");
          vud::data::JSONSerializer::deserialize(text);
        } catch (const std::exception& e) {
          if (faults.size() < 5) faults.push_back(name + ": " + e.what() + "\n" + text);
        }
      }
    }
  });
  for (int note = 1; note <= 1000; ++note) {
    ASSERT_EQ(postNote(port, note), 200) << note;
  }
  stop.store(true);
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(reads.load(), 1000);
  const std::string last = configFiles(ws).at("static_configuration.json");
  EXPECT_NE(last.find("\"note\": 1000"), std::string::npos) << last;
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace lantrix_cli_test
