// The built lantrix program on copies of the sample workspace, attacked with
// settings from outside: refused posts change nothing on disk and never stop
// it, secrets stay hidden wherever settings are shown or logged, restoring
// the defaults and workspaces that lack documents leave it serving on its
// configured port, and it ends with 0 on SIGINT and starts again.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_test_media.h"
#include "face_engine_workspace.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"

namespace lantrix_settings_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using agent::testing::curlRequest;

// Only so that a broken agent fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience(60);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below `folder` by its path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path());
  }
  return files;
}

// A port nobody listens on at the moment.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category());
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A scratch folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "lantrix_settings_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// lantrix in service mode on `workspace`, its outputs in files beside it.
using Agent = agent::testing::LantrixProcess;

// SIGINT, then the exit code; -1 when it did not end in time.
int interrupt(Agent& agent) {
  agent.interrupt();
  return agent.wait();
}

// A copy of the sample workspace whose frontend port (live and default) is
// `port`, with the engine's keys and networks laid out as run.sh lays them.
fs::path sampleWorkspace(const fs::path& dir, uint16_t port) {
  const fs::path ws = dir / "ws";
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) / "scripts/sample_workspace", ws,
           fs::copy_options::recursive);
  face_engine_workspace::layOut(ws.string());
  for (const char* folder : {"config", "config.default"}) {
    const fs::path file = ws / folder / "static_configuration.json";
    Context document = vud::data::JSONSerializer::deserialize(readFile(file));
    document["frontend"]["http_server_port"] = static_cast<long>(port);
    writeFile(file, vud::data::JSONSerializer::serialize(document, 1, '\t', false));
  }
  // Every line, so that a secret in any of them shows.
  writeFile(ws / "config/log_params.json", R"({"sev_level": "TRACE"})");
  return ws;
}

std::string logOf(const fs::path& ws) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(ws / "log")) {
    if (entry.is_regular_file()) text += readFile(entry.path());
  }
  return text;
}

// How often `part` stands in `text`.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Polls the workspace's log until it holds `text` (`times` times); false
// when the time ran out.
bool logShows(const fs::path& ws, const std::string& text, std::size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (countOf(logOf(ws), text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The first line of `text` that holds `part` and none of `unless`, "" for
// none.
std::string lineWith(const std::string& text, const std::string& part,
                     const std::vector<std::string>& unless = {}) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) == std::string::npos) continue;
    bool excused = false;
    for (const std::string& other : unless) excused = excused || line.find(other) != std::string::npos;
    if (!excused) return line;
  }
  return std::string();
}

// The camera's own lines may complain of the test's bogus streams; they
// never show a stream's password either.
const std::vector<std::string> kCameraLines = {"*CameraHandlerImpl*", "Opening "};

Context json(const std::string& text) { return vud::data::JSONSerializer::deserialize(text); }

TEST(LantrixSettings, RefusedPostsChangeNothingSecretsStayHiddenAndTheAgentRunsOn) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = sampleWorkspace(dir.path, port);
  // The sample's default documents are the sample's documents.
  for (const auto& entry : fs::directory_iterator(ws / "config")) {
    EXPECT_TRUE(fs::exists(ws / "config.default" / entry.path().filename())) << entry.path();
  }
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();

  struct Case {
    std::string body;
    const char* message;
  };
  const Case kCases[] = {
      {R"({"ConfigFiles": {"run_params": {"__force_constant": "yes"}}})",
       "run_params/__force_constant: expected true or false, got \"yes\""},
      {R"({"ConfigFiles": {"static_configuration": {"frontend": {"http_server_port": "8081x"}}}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got "
       "\"8081x\""},
      {R"({"ConfigFiles": {"static_configuration": {"frontend": {"http_server_port": 70000}}}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got "
       "70000"},
      {R"({"ConfigFiles": {"zazad_system": {"pipelines": [{"internal_name": "CameraHandler",
           "id": "cam1", "color_camera": {"id": "cam1", "stream": "other.mp4",
           "frame_crop": {"x": 1.5, "y": 0, "width": 1, "height": 1}}}], "relations": {}}}})",
       "zazad_system/pipelines/0/color_camera/frame_crop/x (camera \"cam1\"): expected a number "
       "0–1, got 1.5"},
      {R"({"ConfigFiles": {"run_params": {"run_params": {"$ref": "#/log_params/sev_level"}}}})",
       "run_params/run_params: expected a value, got a link object"},
      {R"({"ConfigFiles": {"run_params": {"token": "tok-SECRET" x}}})",
       "POST /config: not valid JSON (error at byte 54)"},
      {R"({"ConfigFiles": {"system": {"pipelines": 5}}})", "Relations formatting error"},
      // Read unsigned, -1 started threads without end.
      {R"({"ConfigFiles": {"static_configuration": {"platform": {"host": "http://127.0.0.1:9",
           "token": "t", "dispatchers_count": -1}}}})",
       "static_configuration/platform/dispatchers_count: expected a whole number 1–64, got -1"},
      // Its node died with "map::at" at the post and at every start.
      {R"({"ConfigFiles": {"zazad_system": {"pipelines": [{"internal_name": "FrameCropper",
           "id": "g1", "gates": [{"id": "a", "kind": "in", "internal_link": "crop_in"}]},
           {"internal_name": "FrameCropper", "id": "g2", "gates": [{"id": "b", "kind": "in"}]}],
           "relations": {}}}})",
       "zazad_system/pipelines/1/gates/0/internal_link (node \"g2\"): expected a text, missing"},
  };
  const auto before = snapshot(ws / "config");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto answer = curlRequest(port, "POST", "/config", c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    const Context body = json(answer.body);
    EXPECT_FALSE(body.at("status").get<bool>());
    EXPECT_NE(body.at("message").get<std::string>().find(c.message), std::string::npos)
        << answer.body;
    EXPECT_EQ(curlRequest(port, "GET", "/status").status, 200);
    EXPECT_EQ(snapshot(ws / "config"), before);
  }

  // Secrets: a proxy as a map, a token, a camera URL's user part.
  agent::testing::EventStreamClient stream(port, "/config/sse");
  agent::testing::EventStreamClient statusStream(port, "/status/sse");
  Context statics = json(readFile(ws / "config/static_configuration.json"));
  statics["platform"] = json(R"({"token": "tok-SECRET", "proxy": {"user": "agent",
      "password": "pw-SECRET"}, "fallback_proxy": "http://agent:pw-SECRET@127.0.0.1:3128"})");
  Context pipeline = json(readFile(ws / "config/zazad_system.json"));
  pipeline["pipelines"][1L]["color_camera"]["stream"] = "rtsp://admin:pw-SECRET@127.0.0.1:1/x";
  Context post;
  post["ConfigFiles"]["static_configuration"] = statics;
  post["ConfigFiles"]["zazad_system"] = pipeline;
  auto answer = curlRequest(port, "POST", "/config", vud::data::JSONSerializer::serialize(post));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("rtsp://admin:***@127.0.0.1:1/x"), std::string::npos);
  const std::string shown = curlRequest(port, "GET", "/config").body;
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  // The stream's events up to the one with the change.
  for (std::string event = stream.next(); !event.empty(); event = stream.next()) {
    EXPECT_EQ(event.find("SECRET"), std::string::npos) << event;
    if (event.find("fallback_proxy") != std::string::npos) break;
  }
  EXPECT_EQ(readFile(ws / "config/static_configuration.json").find("pw-SECRET") == std::string::npos,
            false);
  // The camera reports itself by its stream: in the status document and its
  // stream, masked as the settings are.
  const std::string masked = "rtsp://admin:***@127.0.0.1:1/x";
  std::string status;
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    status = curlRequest(port, "GET", "/status").body;
    if (status.find("127.0.0.1:1/x") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > patience) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(status.find(masked), std::string::npos) << status;
  EXPECT_EQ(status.find("SECRET"), std::string::npos) << status;
  for (std::string event = statusStream.next(); !event.empty(); event = statusStream.next()) {
    EXPECT_EQ(event.find("SECRET"), std::string::npos) << event;
    if (event.find(masked) != std::string::npos) break;
  }
  // Posted back as shown: the stored values stay.
  Context showed = json(shown);
  Context back;
  back["ConfigFiles"]["static_configuration"] = showed.at("ConfigFiles").at("static_configuration");
  back["ConfigFiles"]["zazad_system"] = showed.at("ConfigFiles").at("zazad_system");
  back["ConfigFiles"]["static_configuration"].erase("paths");
  answer = curlRequest(port, "POST", "/config", vud::data::JSONSerializer::serialize(back));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const Context stored = json(readFile(ws / "config/static_configuration.json"));
  EXPECT_EQ(stored.at("platform").at("proxy").at("password").get<std::string>(), "pw-SECRET");
  EXPECT_EQ(stored.at("platform").at("fallback_proxy").get<std::string>(),
            "http://agent:pw-SECRET@127.0.0.1:3128");
  EXPECT_NE(readFile(ws / "config/zazad_system.json").find("rtsp://admin:pw-SECRET@"),
            std::string::npos);

  // The defaults: previews off, no "map::at", the server stays on its port.
  // The face road's nodes are built anew first, which takes a while.
  answer = curlRequest(port, "POST", "/restore_defaults", {}, {}, kPatience);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(curlRequest(port, "GET", "/status").status, 200);

  EXPECT_EQ(interrupt(agent), 0) << agent.output();
  const std::string log = logOf(ws);
  EXPECT_EQ(lineWith(log, "SECRET"), "");
  EXPECT_EQ(lineWith(agent.output(), "SECRET"), "");
  for (const char* noise : {"map::at", "Context type mismatch", "retype_as", "[fatal]"}) {
    EXPECT_EQ(lineWith(log, noise, kCameraLines), "") << noise;
    EXPECT_EQ(lineWith(agent.output(), noise, kCameraLines), "") << noise;
  }

  // Started again on the same workspace: the configured port.
  Agent again(dir.path, ws);
  EXPECT_TRUE(again.serves(port)) << again.output();
  EXPECT_EQ(interrupt(again), 0);
}

// The link names of one list ("input_handlers", ...) of a kind's entry.
std::set<std::string> linksOf(const Context& kind, const char* list) {
  std::set<std::string> links;
  if (const Context* entries = kind.findMember(list))
    for (const Context& entry : *entries) links.insert(entry.at("link").get<std::string>());
  return links;
}

// GET /modules_info once the agent has started: while it starts the answer is
// 503 "starting", never a list of the kinds registered so far. Empty when
// it never answered 200.
Context modulesInfo(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const auto answer = curlRequest(port, "GET", "/modules_info");
    if (answer.status == 200) return json(answer.body).at("ConfigFiles");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, "starting");
    if (answer.status != 503 || std::chrono::steady_clock::now() > deadline) return Context();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(LantrixSettings, ModulesInfoListsTheDetectorPoseAndJointsKinds) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = sampleWorkspace(dir.path, port);
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();
  const Context kinds = modulesInfo(port);
  EXPECT_EQ(interrupt(agent), 0) << agent.output();

  using Links = std::set<std::string>;
  struct Kind {
    const char* name;
    Links inputs, outputs, both;
  };
  const Kind expected[] = {
      {"HpeResnetV1DModule", {}, {}, {"operator()", "tracking_inout", "lost_inout"}},
      {"SkeletonJointsTracker", {}, {"joints_track_out", "joints_lost_out"},
       {"skeletons_in", "lost_inout"}},
      {"RarizidEveProcessingBlock", {}, {}, {"operator()", "detector_inout"}},
      {"ObjectDetectionModule", {}, {}, {"operator()", "detector_inout"}},
  };
  for (const Kind& k : expected) {
    SCOPED_TRACE(k.name);
    const Context* kind = kinds.findMember(k.name);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(linksOf(*kind, "input_handlers"), k.inputs);
    EXPECT_EQ(linksOf(*kind, "output_handlers"), k.outputs);
    EXPECT_EQ(linksOf(*kind, "input_output_handlers"), k.both);
    EXPECT_EQ(kind->at("default_settings"),
              json(readFile(ws / "modules_settings" / (std::string(k.name) + ".json"))));
  }
  EXPECT_EQ(kinds.at("ObjectDetectionModule").at("default_settings").at("classes"),
            json(R"(["body"])"));
}

TEST(LantrixSettings, ModulesInfoListsTheTemplateDetectionKinds) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = sampleWorkspace(dir.path, port);
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();
  const Context kinds = modulesInfo(port);
  EXPECT_EQ(interrupt(agent), 0) << agent.output();

  using Links = std::set<std::string>;
  const std::pair<const char*, Links> expected[] = {
      {"VitModule", {"operator()", "uadVit_inout"}},
      {"UadNoRpn", {"operator()", "uadNoRpnDetection_inout"}},
  };
  for (const auto& [name, links] : expected) {
    SCOPED_TRACE(name);
    const Context* kind = kinds.findMember(name);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(linksOf(*kind, "input_output_handlers"), links);
    EXPECT_EQ(linksOf(*kind, "input_handlers"), Links{});
    EXPECT_EQ(linksOf(*kind, "output_handlers"), Links{});
    EXPECT_EQ(kind->at("default_settings"),
              json(readFile(ws / "modules_settings" / (std::string(name) + ".json"))));
  }
}

TEST(LantrixSettings, AWorkspaceThatLacksDocumentsRunsWithDefaults) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = dir.path / "ws";
  writeFile(ws / "config/static_configuration.json",
            R"({"frontend": {"http_server_port": )" + std::to_string(port) + "}}");
  // Where the README says the host's certificate goes: not a settings document.
  writeFile(ws / "config/ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();
  EXPECT_EQ(json(curlRequest(port, "GET", "/config").body).at("ConfigFiles").findMember("ca.pem"),
            nullptr);
  // The server answers on its port before the frontend has read the
  // settings: wait for what it says of them.
  EXPECT_TRUE(logShows(ws, "\"static_configuration\"/\"preview\"/\"draw_flag\" is missing"));
  EXPECT_EQ(interrupt(agent), 0) << agent.output();

  const std::string log = logOf(ws);
  for (const char* missing :
       {"No pipeline is declared", "\"static_configuration\"/\"preview\"/\"draw_flag\" is missing",
        "\"static_configuration\"/\"platform\" is missing",
        "\"static_configuration\"/\"preset_activation_state\" is missing"}) {
    const std::size_t at = log.find(missing);
    ASSERT_NE(at, std::string::npos) << missing;
    EXPECT_EQ(log.find(missing, at + 1), std::string::npos) << "said once: " << missing;
  }
  EXPECT_NE(log.find("left alone: config/ca.pem"), std::string::npos);
  EXPECT_EQ(log.find("map::at"), std::string::npos);
  EXPECT_EQ(agent.output().find("map::at"), std::string::npos);
}

// The threads of the process `pid`.
std::size_t threadsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// A stored platform document whose dispatcher count reads as 2^64 - 1
// unsigned (-1): a WARNING names it, the sender takes its default, the agent
// runs on a sane number of threads and ends with 0 on SIGINT.
TEST(LantrixSettings, AStoredDispatcherCountOutOfRangeTakesTheDefault) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = sampleWorkspace(dir.path, port);
  Context statics = json(readFile(ws / "config/static_configuration.json"));
  statics["platform"] =
      json(R"({"host": "http://127.0.0.1:9", "token": "t", "dispatchers_count": -1})");
  writeFile(ws / "config/static_configuration.json",
            vud::data::JSONSerializer::serialize(statics, 1, '\t', false));
  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();
  EXPECT_TRUE(logShows(ws,
                       "a stored settings document does not fit what the agent reads: "
                       "static_configuration/platform/dispatchers_count: expected a whole number "
                       "1–64, got -1"));
  // Both links made: without a bound their making never ended.
  ASSERT_TRUE(logShows(ws, "End DevLink setup")) << threadsOf(agent.pid()) << " threads";
  EXPECT_LT(threadsOf(agent.pid()), 1000u);
  EXPECT_EQ(interrupt(agent), 0) << agent.output();
}

// From the moment the port answers, the routes that ask a worker through the
// queue answer, or say 503 "starting" while their worker is not there yet;
// never "Broken promise". The first list of node kinds is the whole list.
TEST(LantrixSettings, WhileItStartsTheRoutesAnswerOrSayStarting) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const fs::path ws = sampleWorkspace(dir.path, port);
  Agent agent(dir.path, ws);
  ASSERT_TRUE(vud::testing::waitForListener(port, kPatience)) << agent.output();

  struct Route {
    const char* method;
    const char* target;
    const char* body;
    const char* starting;
  };
  const Route kRoutes[] = {
      {"POST", "/config", R"({"ConfigFiles": {}})", R"({"message":"starting","status":false})"},
      {"GET", "/preset_activation", "", "starting"},
      {"GET", "/modules_info", "", "starting"},
  };
  constexpr std::size_t kCount = std::size(kRoutes);
  long status[kCount] = {};
  std::string body[kCount];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
    all = true;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (status[i] == 200) continue;
      const Route& route = kRoutes[i];
      const auto answer = curlRequest(port, route.method, route.target, route.body);
      SCOPED_TRACE(route.target);
      if (answer.status == 503) {
        EXPECT_EQ(answer.body, route.starting);
      } else {
        EXPECT_EQ(answer.status, 200) << answer.body;
      }
      status[i] = answer.status;
      body[i] = answer.body;
      all = all && status[i] == 200;
    }
  }
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(status[i], 200) << kRoutes[i].target;
  // Asked again now that everything runs: the same kinds.
  const auto kindsOf = [](const std::string& answer) {
    const Context kinds = json(answer).at("ConfigFiles");
    std::set<std::string> names;
    for (const auto& [name, kind] : kinds.items()) names.insert(name);
    return names;
  };
  EXPECT_EQ(kindsOf(body[2]), kindsOf(curlRequest(port, "GET", "/modules_info").body));
  EXPECT_EQ(interrupt(agent), 0) << agent.output();
  for (const std::string& text : {logOf(ws), agent.output()}) {
    EXPECT_EQ(lineWith(text, "Broken promise"), "");
  }
}

// A clip camera entry of a declaration.
Context clipCamera(const std::string& id, const std::string& clip) {
  Context camera = json(R"({"internal_name": "CameraHandler", "color_camera": {
      "provider": "native", "stream_backend": "ffmpeg"}})");
  camera["id"] = id;
  camera["color_camera"]["id"] = id;
  camera["color_camera"]["title"] = id;
  camera["color_camera"]["stream"] = clip;
  return camera;
}

std::string documentText(const Context& document) {
  return vud::data::JSONSerializer::serialize(document, 1, '\t', false);
}

// The stream sources of GET /status by camera: the stream each reads.
std::map<std::string, std::string> streamsShown(uint16_t port) {
  std::map<std::string, std::string> shown;
  const Context document = json(curlRequest(port, "GET", "/status").body);
  const Context* sources = document.at("status").findMember("stream_sources");
  if (sources == nullptr) return shown;
  for (const Context& source : *sources) {
    if (const Context* color = source.findMember("ColorSource")) {
      shown[color->at("uuid").get<std::string>()] = color->at("source").get<std::string>();
    }
  }
  return shown;
}

// The answers say what the agent does: a preset document's change is
// compiled and applied, or refused whole; a node kind nobody knows is
// refused; a refused post or one that changes nothing reopens no camera.
TEST(LantrixSettings, ChangesAreAppliedAsTheyAreAnswered) {
  ScratchDir dir;
  const uint16_t port = freePort();
  const std::string first = (dir.path / "first.avi").string();
  const std::string second = (dir.path / "second.avi").string();
  camera_testing::makeClip(first, camera_testing::ClipKind::MjpegAvi, 160, 120, 25, 50);
  camera_testing::makeClip(second, camera_testing::ClipKind::MjpegAvi, 160, 120, 25, 50);
  // From the sample: "cam1" in the pipeline document, "pcam" in the preset
  // document it uses.
  const fs::path ws = dir.path / "ws";
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) /
               "scripts/sample_workspace",
           ws, fs::copy_options::recursive);
  Context statics = json(readFile(ws / "config/static_configuration.json"));
  statics["frontend"]["http_server_port"] = static_cast<long>(port);
  writeFile(ws / "config/static_configuration.json", documentText(statics));
  writeFile(ws / "config/log_params.json", R"({"sev_level": "INFO"})");
  Context pipeline = json(R"({"pipelines": [], "relations": {}})");
  pipeline["pipelines"].push_back(clipCamera("cam1", first));
  pipeline["pipelines"].push_back(
      json(R"({"id": "pp", "internal_name": "cam_preset", "is_preset": true, "gates": []})"));
  writeFile(ws / "config/zazad_system.json", documentText(pipeline));
  Context preset = json(R"({"pipelines": [], "relations": {}})");
  preset["pipelines"].push_back(clipCamera("pcam", first));
  writeFile(ws / "config/cam_preset.json", documentText(preset));

  auto post = [port](const std::string& name, const Context& document) {
    Context body;
    body["ConfigFiles"][name] = document;
    return curlRequest(port, "POST", "/config", vud::data::JSONSerializer::serialize(body));
  };
  const std::string cam1Opened = "*CameraHandlerImpl@cam1* opened '";
  const std::string pcamOpened = "*CameraHandlerImpl@pcam* opened '";

  Agent agent(dir.path, ws);
  ASSERT_TRUE(agent.serves(port)) << agent.output();
  ASSERT_TRUE(logShows(ws, cam1Opened + first + "'")) << agent.output();
  ASSERT_TRUE(logShows(ws, pcamOpened + first + "'")) << agent.output();

  // The preset's camera re-pointed: compiled as a pipeline change is, and
  // read from the second clip.
  Context repointed = preset;
  repointed["pipelines"][0L]["color_camera"]["stream"] = second;
  auto answer = post("cam_preset", repointed);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(json(answer.body).contains("CompilerLog")) << answer.body;
  EXPECT_TRUE(logShows(ws, pcamOpened + second + "'")) << agent.output();
  EXPECT_EQ(streamsShown(port)["pcam"], second);

  // Refused whole, the documents as they were: a preset that does not
  // compile, and a node kind nobody knows, whose camera runs on.
  struct Refusal {
    const char* why;
    std::string name;
    Context document;
    std::string message;
  };
  Context noRelations = repointed;
  noRelations.erase("relations");
  Context misspelt = pipeline;
  misspelt["pipelines"][0L]["internal_name"] = "CameraHandlr";
  const Refusal refusals[] = {
      {"a preset without relations", "cam_preset", noRelations,
       "cam_preset/relations: expected an object, missing"},
      {"an unknown kind", "zazad_system", misspelt,
       "zazad_system: the pipeline does not compile (entry \"cam1\": \"CameraHandlr\" is not a "
       "registered node kind)"},
  };
  const auto before = snapshot(ws / "config");
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    answer = post(r.name, r.document);
    EXPECT_EQ(answer.status, 400) << answer.body;
    // A check's refusal is a document, a failed compile the bare text.
    EXPECT_NE(answer.body.find(r.message), std::string::npos) << answer.body;
    EXPECT_EQ(snapshot(ws / "config"), before);
    EXPECT_EQ(streamsShown(port).count("cam1"), 1u);
  }

  // A later pipeline post is taken, and the camera it changes reopens: what
  // the posts below must not do.
  Context moved = pipeline;
  moved["pipelines"][0L]["color_camera"]["stream"] = second;
  answer = post("zazad_system", moved);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(logShows(ws, cam1Opened + second + "'")) << agent.output();
  const std::size_t cam1Opens = countOf(logOf(ws), cam1Opened);
  const std::size_t pcamOpens = countOf(logOf(ws), pcamOpened);

  Context badPort = statics;
  badPort["frontend"]["http_server_port"] = "abc";
  answer = post("static_configuration", badPort);
  EXPECT_EQ(answer.status, 400) << answer.body;
  answer = post("zazad_system", json(readFile(ws / "config/zazad_system.json")));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer.body).at("files_changed").get<long>(), 0) << answer.body;
  // The store repeats its broadcast every few seconds: long enough for
  // several of them.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(countOf(logOf(ws), cam1Opened), cam1Opens);
  EXPECT_EQ(countOf(logOf(ws), pcamOpened), pcamOpens);
  EXPECT_EQ(interrupt(agent), 0) << agent.output();

  // Started again on what the posts left, with a stored entry of a kind
  // nobody knows: no FATAL, the unknown kind named at ERROR and as the last
  // error, the other cameras running.
  Context ghost = json(readFile(ws / "config/zazad_system.json"));
  ghost["pipelines"].push_back(json(R"({"internal_name": "NoSuchKind", "id": "ghost"})"));
  writeFile(ws / "config/zazad_system.json", documentText(ghost));
  // The first run's log aside: a refused post is logged at FATAL by the
  // store's worker, as every failed request is.
  fs::rename(ws / "log", dir.path / "first_log");
  Agent again(dir.path, ws);
  ASSERT_TRUE(again.serves(port)) << again.output();
  const std::string unknown =
      "Node 'ghost' is of kind 'NoSuchKind', which is not registered: it does not run";
  EXPECT_TRUE(logShows(ws, "[error]: *NodeSpawner* " + unknown)) << again.output();
  std::string lastError;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (lastError.find(unknown) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lastError =
        json(curlRequest(port, "GET", "/status").body).at("status").at("last_error").get<std::string>();
  }
  EXPECT_NE(lastError.find(unknown), std::string::npos) << lastError;
  EXPECT_TRUE(logShows(ws, pcamOpened + second + "'")) << again.output();
  EXPECT_EQ(interrupt(again), 0) << again.output();
  // The refused preset never reached the next start.
  EXPECT_EQ(lineWith(logOf(ws), "[fatal]"), "");
}

}  // namespace lantrix_settings_test
