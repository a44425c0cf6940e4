// The lantrix program on a copy of the sample workspace whose pipeline holds
// "gstreamer" cameras with every kind of text the pipeline check refuses,
// among them texts that crash GStreamer's parser, beside the sample's clip
// camera and two valid GStreamer cameras, one of them playing a clip.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camera_test_media.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"

namespace camera_pipeline_cli_test {

namespace fs = std::filesystem;

// Only so that a broken agent fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience(60);

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A camera node of the pipeline declaration.
nlohmann::json cameraNode(const std::string& id, const std::string& stream,
                          const std::string& backend) {
  return {{"internal_name", "CameraHandler"},
          {"id", id},
          {"color_camera",
           {{"provider", "native"},
            {"stream", stream},
            {"stream_backend", backend},
            {"id", id},
            {"title", id}}}};
}

struct Row {
  std::string text;
  std::string reason;  // the start of the refusal after the quoted text
};

// The status entries of GET /status by stream UUID: (code, error text).
std::map<std::string, std::pair<int, std::string>> sources(uint16_t port) {
  std::map<std::string, std::pair<int, std::string>> found;
  const agent::testing::CurlAnswer answer = agent::testing::curlRequest(port, "GET", "/status");
  if (answer.status != 200) return found;
  const nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, false);
  if (document.is_discarded()) return found;
  const auto status = document.find("status");
  if (status == document.end() || !status->contains("stream_sources")) return found;
  for (const auto& source : status->at("stream_sources")) {
    if (!source.contains("ColorSource")) continue;
    const auto& color = source.at("ColorSource");
    found[color.at("uuid").get<std::string>()] = {color.at("status").at("code").get<int>(),
                                                  color.value("error", std::string())};
  }
  return found;
}

// Waits until a frame of the stream differs from an earlier one.
bool framesMove(uint16_t port, const std::string& stream) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string first;
  while (std::chrono::steady_clock::now() < deadline) {
    const agent::testing::CurlAnswer frame =
        agent::testing::curlRequest(port, "GET", "/raw_frame?stream_id=" + stream);
    if (frame.status == 200 && !frame.body.empty()) {
      if (first.empty()) {
        first = frame.body;
      } else if (frame.body != first) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(LantrixCameraPipelineTest, RefusedPipelinesShowInTheStatusWhileTheOtherCamerasRun) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) / "scripts/sample_workspace", ws,
           fs::copy_options::recursive);
  const std::string clip = dir.file("sample_clip.mp4");
  camera_testing::makeClip(clip, camera_testing::ClipKind::H264Mp4, 160, 120, 25, 100);
  const std::string written = dir.file("written.raw");

  const std::string crashed = "it cannot be checked (the check crashed with signal ";
  const std::string tee = "videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! ";
  const std::vector<Row> rows = {
      // GStreamer's parser crashes on these.
      {"x t. ! queue !", crashed},
      {"x y. ! queue !", crashed},
      {"a. ! b.", crashed},
      {"t. ! u.", crashed},
      {"nosuch t. ! videoconvert ! appsink !", crashed},
      {"videotestsrc ! nosuchelement ! appsink", "it cannot be checked (no element"},
      // Display sinks that raise the sink flag only when they start.
      {tee + "videoconvert ! fpsdisplaysink", "the sink \"fpsdisplaysink\" is not allowed"},
      {tee + "viewfinderbin", "the sink \"viewfinderbin\" is not allowed"},
      {"videotestsrc ! ( queue ! ( queue ! filesink location=" + written + " ) )",
       "the sink \"filesink\" is not allowed"},
      {tee + "appsink", "only one appsink is allowed"},
      // The agent's own settings read as pictures.
      {"filesrc location=" + (ws / "config/zazad_system.json").string() +
           " ! rawvideoparse width=16 height=16 format=gray8 framerate=2/1 ! videoconvert ! "
           "appsink",
       "the element \"rawvideoparse\" is not allowed"},
      {"filesrc location=" + (ws / "config/zazad_system.json").string() +
           " ! video/x-raw,format=GRAY8,width=16,height=16,framerate=2/1 ! videoconvert ! appsink",
       "what \"filesrc\" reads reaches \"capsfilter\" without a demuxer"},
  };
  // The sample's pipeline, its clip camera reading the clip made here, and
  // one GStreamer camera per row and a valid one.
  nlohmann::json system = nlohmann::json::parse(readFile(ws / "config/zazad_system.json"));
  for (auto& node : system.at("pipelines")) {
    if (node.at("id") == "cam1") node["color_camera"]["stream"] = clip;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    system["pipelines"].push_back(cameraNode("gst" + std::to_string(i), rows[i].text, "gstreamer"));
  }
  system["pipelines"].push_back(cameraNode(
      "gst_valid",
      "videotestsrc pattern=ball is-live=true ! video/x-raw,width=160,height=120,framerate=10/1 ! "
      "videoconvert ! video/x-raw,format=BGR ! appsink drop=true max-buffers=1",
      "gstreamer"));
  // A local clip through a decoding source.
  system["pipelines"].push_back(cameraNode(
      "gst_clip", "uridecodebin uri=file://" + clip + " ! videoconvert ! appsink", "gstreamer"));
  std::ofstream(ws / "config/zazad_system.json") << system.dump(1, '\t');
  const uint16_t port = vud::testing::freeLoopbackPort();
  nlohmann::json frontend = nlohmann::json::parse(readFile(ws / "config/static_configuration.json"));
  frontend["frontend"]["http_server_port"] = port;
  std::ofstream(ws / "config/static_configuration.json") << frontend.dump(1, '\t');

  agent::testing::LantrixProcess agent(dir.path(), ws);

  // Every camera has shown its state.
  std::map<std::string, std::pair<int, std::string>> shown;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const auto allShown = [&] {
    if (shown.count("cam1") == 0 || shown["cam1"].first != 2) return false;
    if (shown.count("gst_valid") == 0 || shown["gst_valid"].first != 2) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (shown.count("gst" + std::to_string(i)) == 0) return false;
    }
    return true;
  };
  while (agent.running() && !allShown() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shown = sources(port);
  }
  ASSERT_TRUE(agent.running()) << agent.output();
  ASSERT_TRUE(allShown()) << agent.output();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    const auto& [code, error] = shown["gst" + std::to_string(i)];
    EXPECT_EQ(code, 5);
    EXPECT_NE(error.find("Refused GStreamer pipeline \"" + rows[i].text + "\": " + rows[i].reason),
              std::string::npos)
        << error;
  }
  EXPECT_TRUE(framesMove(port, "cam1"));
  EXPECT_TRUE(framesMove(port, "gst_valid"));
  EXPECT_TRUE(framesMove(port, "gst_clip"));
  EXPECT_FALSE(fs::exists(written)) << "a refused pipeline was started";

  // A text posted to a camera that was refused before: refused as well, and
  // the agent runs on with it stored.
  const std::string posted = "x t. ! queue ! appsink !";
  for (auto& node : system.at("pipelines")) {
    if (node.at("id") == "gst0") node["color_camera"]["stream"] = posted;
  }
  const nlohmann::json change = {{"ConfigFiles", {{"zazad_system", system}}}};
  const agent::testing::CurlAnswer answer =
      agent::testing::curlRequest(port, "POST", "/config", change.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string refusal = "Refused GStreamer pipeline \"" + posted + "\": " + crashed;
  const auto changed = std::chrono::steady_clock::now() + kPatience;
  while (agent.running() && sources(port)["gst0"].second.find(refusal) == std::string::npos &&
         std::chrono::steady_clock::now() < changed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(agent.running()) << agent.output();
  EXPECT_NE(sources(port)["gst0"].second.find(refusal), std::string::npos)
      << sources(port)["gst0"].second;
  EXPECT_NE(readFile(ws / "config/zazad_system.json").find(posted), std::string::npos);
  EXPECT_TRUE(framesMove(port, "cam1"));

  agent.interrupt();
  // The sanitizer build's leak check runs at that end too.
  EXPECT_EQ(agent.wait(), 0) << "SIGINT did not end the agent in order\n" << agent.output();
}

// A camera whose server answers the first request of every connection and
// then hangs keeps waiting in its opens, and the other cameras never wait for
// it: the sample's clip, which ends and is opened again every two seconds,
// shows new frames all along, and a live RTSP camera opens and runs.
TEST(LantrixCameraPipelineTest, AServerThatHangsInEveryOpenStallsNoOtherCamera) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) / "scripts/sample_workspace", ws,
           fs::copy_options::recursive);
  const std::string clip = dir.file("sample_clip.avi");
  camera_testing::makeClip(clip, camera_testing::ClipKind::MjpegAvi, 160, 120, 25, 50);
  camera_testing::SilentEndpoint hanging(true);
  camera_testing::RtspTestServer server;
  server.start();

  nlohmann::json system = nlohmann::json::parse(readFile(ws / "config/zazad_system.json"));
  for (auto& node : system.at("pipelines")) {
    if (node.at("id") == "cam1") node["color_camera"]["stream"] = clip;
  }
  system["pipelines"].push_back(cameraNode("hanging", hanging.rtspUrl(), "ffmpeg"));
  system["pipelines"].push_back(cameraNode("live", server.rtspUrl(), "ffmpeg"));
  std::ofstream(ws / "config/zazad_system.json") << system.dump(1, '\t');
  const uint16_t port = vud::testing::freeLoopbackPort();
  nlohmann::json frontend = nlohmann::json::parse(readFile(ws / "config/static_configuration.json"));
  frontend["frontend"]["http_server_port"] = port;
  std::ofstream(ws / "config/static_configuration.json") << frontend.dump(1, '\t');

  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(framesMove(port, "cam1")) << agent.output();
  ASSERT_TRUE(framesMove(port, "live")) << agent.output();
  // Several opens of the hanging camera, each answered once and then left.
  ASSERT_TRUE(hanging.waitForConnections(2, kPatience)) << agent.output();

  // The clip's frames, polled until the hanging camera has waited in three
  // more opens: the longest stretch without a new one, the last stretch
  // included, so that frames that stop count too.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kPatience;
  std::string last;
  Clock::time_point changed = Clock::now();
  Clock::duration longest{0};
  const int target = 8;  // connections: a probe and an open per attempt
  while (agent.running() && !hanging.waitForConnections(target, std::chrono::milliseconds(0)) &&
         Clock::now() < deadline) {
    const agent::testing::CurlAnswer frame =
        agent::testing::curlRequest(port, "GET", "/raw_frame?stream_id=cam1");
    const Clock::time_point now = Clock::now();
    if (frame.status == 200 && !frame.body.empty() && frame.body != last) {
      longest = std::max(longest, now - changed);
      changed = now;
      last = frame.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  longest = std::max(longest, Clock::now() - changed);
  ASSERT_TRUE(agent.running()) << agent.output();
  ASSERT_TRUE(hanging.waitForConnections(target, std::chrono::milliseconds(0)))
      << "the hanging camera did not try again\n" << agent.output();
  // A clip that waited for one of the hanging opens would wait out most of
  // its 5 s time-out: the hanging camera tries again 1 s after each, the
  // clip ends every 2 s, so about 4 s. A loaded machine's own pauses between
  // frames stay shorter.
  EXPECT_LT(longest, std::chrono::milliseconds(2900))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_EQ(sources(port)["live"].first, 2);
  EXPECT_NE(sources(port)["hanging"].first, 2);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << "SIGINT did not end the agent in order\n" << agent.output();
}

}  // namespace camera_pipeline_cli_test
