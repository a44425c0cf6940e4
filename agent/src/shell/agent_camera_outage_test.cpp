// Cameras as the agent runs them, seen through /status and the program log:
// the settings store, the frontend handler with its server, and camera nodes
// made by the node spawner, reading ffmpeg clips, the RTSP test server and an
// endpoint that accepts and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_test_media.h"
#include "configuration_path.h"
#include "http/frontend_handler.h"
#include "http_test_client.h"
#include "logger.h"
#include "nodes/camera_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "queue_test_workers.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"

namespace agent_camera_outage_test {

using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using vud::data::JSONSerializer;

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A camera node whose frames go out as "frames_" + id.
std::string cameraNode(const std::string& id, int index, const std::string& stream,
                       const std::string& extra = "") {
  return R"({"internal_name": "CameraHandler", "id": ")" + id + R"(", "index": )" +
         std::to_string(index) + R"(, "color_camera": {"provider": "native", "stream": ")" +
         stream + R"(", "id": ")" + id + "\"" + extra +
         R"(}, "gates": [{"kind": "out", "id": "frames_)" + id +
         R"(", "internal_link": "frame_update"}]})";
}

// The agent's handlers over a workspace whose pipeline is `nodes`.
class CameraRig {
 public:
  explicit CameraRig(const std::vector<std::string>& nodes) {
    doc("static_configuration.json", R"({"frontend": {"http_server_port": )" +
                                         std::to_string(port) +
                                         R"(}, "preview": {"draw_flag": "no"}})");
    writePipeline(nodes);
    ModuleRegistry::getInstance().registerClassicModule<CameraHandler>("");
    testing::internal::CaptureStdout();
    frontend = std::make_shared<FrontendHandler>(queue, logger, paths);
    testing::internal::GetCapturedStdout();
    queue->addWorker(frontend);
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::milliseconds(100);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
    addNodeSpawnerHandler(queue, logger, paths);
  }
  ~CameraRig() {
    store.reset();
    frontend.reset();
    queue->purgeQueueRuntime();
  }

  void doc(const std::string& name, const std::string& json) {
    writeFile(workspace.file("config/" + name), json);
  }
  void writePipeline(const std::vector<std::string>& nodes) {
    std::string list;
    for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + node;
    doc("zazad_system.json", R"({"pipelines": [)" + list + R"(], "relations": {}})");
  }

  // Counts the frames of each camera whose index moved on (a repeated frame
  // is no progress) and keeps the longest wait between two of them.
  void watchFrames(const std::vector<std::string>& ids) {
    std::vector<std::string> types;
    for (const std::string& id : ids) types.push_back("frames_" + id);
    frames = std::make_shared<queue_testing::RecordingWorker>(queue, "FrameWatcher", types);
    frames->filter = [this](const Queue::Task& task) {
      const std::string id = task.at("stream_uuid").get<std::string>();
      const auto index = task.at("camera_frame_data").at("frame_index").get_as<int64_t>();
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(framesMutex);
      Progress& progress = this->progress[id];
      if (progress.count > 0 && index == progress.lastIndex) return false;
      if (progress.count > 0 && measuring) {
        progress.longestGap = std::max(progress.longestGap, now - progress.last);
      }
      ++progress.count;
      progress.last = now;
      progress.lastIndex = index;
      return false;  // counted, not kept: the frames are large
    };
    queue->addWorker(frames);
  }
  struct Progress {
    int count = 0;
    int64_t lastIndex = -1;
    Clock::time_point last;
    Clock::duration longestGap{0};
  };
  // The longest gaps count from now until stopMeasuring().
  void startMeasuring() {
    std::lock_guard<std::mutex> lock(framesMutex);
    for (auto& entry : progress) {
      entry.second.longestGap = Clock::duration(0);
      entry.second.last = Clock::now();
    }
    measuring = true;
  }
  void stopMeasuring() {
    std::lock_guard<std::mutex> lock(framesMutex);
    measuring = false;
  }
  Progress progressOf(const std::string& id) {
    std::lock_guard<std::mutex> lock(framesMutex);
    return progress[id];
  }

  Context status() {
    const auto answer = agent::testing::curlRequest(static_cast<uint16_t>(port), "GET", "/status");
    if (answer.status != 200) return Context();
    return JSONSerializer::deserialize(answer.body).at("status");
  }
  // The "ColorSource" of each stream in /status.
  std::map<std::string, Context> sources() {
    std::map<std::string, Context> byId;
    const Context document = status();
    const Context* list = document.isObject() ? document.findMember("stream_sources") : nullptr;
    if (list == nullptr) return byId;
    for (long i = 0; i < static_cast<long>(list->size()); ++i) {
      const Context* source = (*list)[i].findMember("ColorSource");
      if (source != nullptr) byId[source->at("uuid").get<std::string>()] = *source;
    }
    return byId;
  }
  std::string brief(const std::string& id) {
    const auto all = sources();
    const auto found = all.find(id);
    return found == all.end() ? std::string()
                              : found->second.at("status").at("brief").get<std::string>();
  }
  template <typename F>
  bool eventually(F done, std::chrono::milliseconds patience = queue_testing::kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  bool logged(const std::string& part) const { return !capture.matching(part).empty(); }
  // What a failed wait shows: the camera's brief and its log lines.
  std::string story(const std::string& id) {
    std::string text = "brief '" + brief(id) + "'";
    for (const auto& line : capture.matching("CameraHandlerImpl@" + id + "*")) {
      text += "\n  " + line.message;
    }
    for (const auto& line : capture.matching("Not opening")) text += "\n  " + line.message;
    return text;
  }

  queue_testing::LogCapture capture;
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  int port = vud::testing::freeLoopbackPort();
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::shared_ptr<FrontendHandler> frontend;
  std::shared_ptr<ReconfigurationHandler> store;
  std::shared_ptr<queue_testing::RecordingWorker> frames;
  std::mutex framesMutex;
  std::map<std::string, Progress> progress;
  bool measuring = false;
};

// Two looping files, two RTSP cameras and one pointed at an endpoint that
// never answers: the files never wait for the others, the silent camera
// shows that it has no frames, and an RTSP outage shows and heals in the
// status and the log.
TEST(AgentCameraOutageTest, OneDeadStreamNeverStallsTheOtherCameras) {
  vud::testing::TempDir media;
  // Two seconds each: the files end and reopen again and again.
  camera_testing::makeClip(media.file("a.avi"), camera_testing::ClipKind::MjpegAvi, 320, 240, 25, 50);
  camera_testing::makeClip(media.file("b.avi"), camera_testing::ClipKind::MjpegAvi, 320, 240, 25, 50);
  camera_testing::RtspTestServer server;
  server.start();
  camera_testing::SilentEndpoint silent;
  // A short read time-out, so that the outage shows soon. A long open
  // time-out: the test server prepares its stream anew for each first client,
  // which on a loaded machine can take longer than the default, and an open
  // cut short then never succeeds.
  const std::string rtspExtra = R"(, "read_timeout_ms": 3000, "open_timeout_ms": 20000)";
  CameraRig rig({cameraNode("file1", 0, media.file("a.avi"), R"(, "is_nonlocking_camera": true)"),
                 cameraNode("file2", 1, media.file("b.avi"), R"(, "is_nonlocking_camera": true)"),
                 cameraNode("rtsp1", 2, server.rtspUrl(), rtspExtra),
                 cameraNode("rtsp2", 3, server.rtspUrl(), rtspExtra),
                 cameraNode("silent", 4, silent.rtspUrl())});
  rig.watchFrames({"file1", "file2", "rtsp1", "rtsp2"});

  // The silent camera: no frames within a few seconds, then not opened.
  ASSERT_TRUE(rig.eventually([&] { return rig.brief("silent") == "CAMERA_NO_FRAMES"; }));
  const Context silentSource = rig.sources().at("silent");
  EXPECT_EQ(silentSource.at("status").at("code").get_as<int>(), 6);
  EXPECT_EQ(silentSource.at("source").get<std::string>(), silent.rtspUrl());
  EXPECT_NE(silentSource.at("error").get<std::string>().find("no frame for"), std::string::npos);
  ASSERT_TRUE(rig.capture.waitFor("*CameraHandlerImpl@silent* no frames from '" + silent.rtspUrl()));
  ASSERT_TRUE(rig.capture.waitFor("*CameraHandlerImpl@silent* cannot open '" + silent.rtspUrl()));
  // The status reaches the frontend through the queue, after the log line.
  EXPECT_TRUE(rig.eventually([&] { return rig.brief("silent") == "CAMERA_NOT_OPENED"; }))
      << rig.brief("silent");
  for (const char* id : {"file1", "file2", "rtsp1", "rtsp2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(rig.eventually([&] { return rig.brief(id) == "CAMERA_OK"; }, std::chrono::seconds(60)))
        << rig.story(id);
    EXPECT_TRUE(rig.capture.waitFor(std::string("*CameraHandlerImpl@") + id + "* opened '"));
  }

  // From here the files must never wait: the silent camera keeps trying,
  // and the RTSP server goes away.
  rig.startMeasuring();
  const auto endedLines = [&](const std::string& id) {
    return rig.capture.matching("*CameraHandlerImpl@" + id + "* stream ended, reopening");
  };
  const size_t file1Ended = endedLines("file1").size();
  const size_t file2Ended = endedLines("file2").size();
  const int file1Frames = rig.progressOf("file1").count;
  server.stop();
  for (const char* id : {"rtsp1", "rtsp2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(rig.capture.waitFor(std::string("*CameraHandlerImpl@") + id + "* lost: '" +
                                    server.rtspUrl() + "' cannot be opened again"))
        << rig.story(id);
    EXPECT_TRUE(rig.eventually([&] { return rig.brief(id) != "CAMERA_OK"; }));
  }
  // Several reopens of each file meanwhile.
  ASSERT_TRUE(rig.eventually([&] {
    return endedLines("file1").size() >= file1Ended + 3 && endedLines("file2").size() >= file2Ended + 3;
  }));
  rig.stopMeasuring();
  for (const char* id : {"file1", "file2"}) {
    SCOPED_TRACE(id);
    for (const auto& line : endedLines(id)) EXPECT_EQ(line.severity, boost::log::trivial::info);
    const CameraRig::Progress progress = rig.progressOf(id);
    // A file that waited for another camera would wait out at least its
    // time-out: 3 s of RTSP read, 5 s of silent open. A loaded machine's
    // own pauses stay shorter.
    EXPECT_LT(progress.longestGap, std::chrono::milliseconds(2900))
        << std::chrono::duration_cast<std::chrono::milliseconds>(progress.longestGap).count()
        << " ms";
  }
  // New frames all along (a loaded machine skips some: the count is low).
  EXPECT_GT(rig.progressOf("file1").count, file1Frames + 30);

  // The server comes back: both RTSP cameras recover by themselves.
  const int rtspFramesBefore = rig.progressOf("rtsp1").count;
  server.start();
  for (const char* id : {"rtsp1", "rtsp2"}) {
    SCOPED_TRACE(id);
    const std::string recovered = std::string("*CameraHandlerImpl@") + id + "* recovered: '" +
                                  server.rtspUrl() + "' opened again";
    ASSERT_TRUE(rig.eventually([&] { return rig.logged(recovered); }, std::chrono::seconds(60)))
        << rig.story(id);
    EXPECT_TRUE(rig.eventually([&] { return rig.brief(id) == "CAMERA_OK"; }));
  }
  EXPECT_TRUE(rig.eventually([&] { return rig.progressOf("rtsp1").count > rtspFramesBefore + 10; }));

  // Each change was told once, not once per attempt.
  EXPECT_EQ(rig.capture.matching("*CameraHandlerImpl@silent* cannot open").size(), 1u);
  EXPECT_EQ(rig.capture.matching("*CameraHandlerImpl@rtsp1* lost:").size(), 1u);
  for (const auto& line : rig.capture.matching("*CameraHandlerImpl@rtsp1* lost:")) {
    EXPECT_EQ(line.severity, boost::log::trivial::warning);
  }
}

// The same id reading another stream: /status names the new one.
TEST(AgentCameraOutageTest, StatusFollowsAStreamChangeUnderTheSameId) {
  vud::testing::TempDir media;
  camera_testing::makeClip(media.file("a.avi"), camera_testing::ClipKind::MjpegAvi, 160, 120, 25, 50);
  camera_testing::makeClip(media.file("b.avi"), camera_testing::ClipKind::MjpegAvi, 160, 120, 25, 50);
  CameraRig rig({cameraNode("cam1", 0, media.file("a.avi"), R"(, "is_nonlocking_camera": true)")});
  ASSERT_TRUE(rig.eventually([&] { return rig.brief("cam1") == "CAMERA_OK"; }));
  EXPECT_EQ(rig.sources().at("cam1").at("source").get<std::string>(), media.file("a.avi"));

  const auto answer = agent::testing::curlRequest(
      static_cast<uint16_t>(rig.port), "POST", "/config",
      R"({"ConfigFiles": {"zazad_system": {"pipelines": [)" +
          cameraNode("cam1", 0, media.file("b.avi"), R"(, "is_nonlocking_camera": true)") +
          R"(], "relations": {}}}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(rig.eventually([&] {
    const auto all = rig.sources();
    return all.count("cam1") != 0 &&
           all.at("cam1").at("source").get<std::string>() == media.file("b.avi");
  })) << JSONSerializer::serialize(rig.status(), 1);
  EXPECT_EQ(rig.brief("cam1"), "CAMERA_OK");
}

// A camera whose settings cannot make a camera says why in /status: in its
// entry and as the agent's last error.
TEST(AgentCameraOutageTest, ACameraThatCannotStartSaysWhyInTheStatus) {
  CameraRig rig({R"({"internal_name": "CameraHandler", "id": "cam1", "color_camera": {
      "provider": "nonsense", "stream": "clip.avi", "id": "cam1"}})"});
  const std::string why = "Camera 'cam1' cannot start from its settings: ";
  ASSERT_TRUE(rig.eventually([&] { return rig.brief("cam1") == "CAMERA_ERROR"; }));
  const Context source = rig.sources().at("cam1");
  EXPECT_EQ(source.at("status").at("code").get_as<int>(), 5);
  EXPECT_EQ(source.at("error").get<std::string>(), why + "Error in provider for color camera.");
  EXPECT_EQ(rig.status().at("last_error").get<std::string>(),
            why + "Error in provider for color camera.");
}

}  // namespace agent_camera_outage_test
