// The local HTTP API as the agent runs it: the settings store, the frontend
// handler with its server, and a camera node reading a 1080p clip, created
// by the node spawner from the workspace's settings.
#include <gtest/gtest.h>

#include <QByteArray>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camera_test_media.h"
#include "configuration_path.h"
#include "http/frontend_handler.h"
#include "http/lantrix_http_server.h"
#include "http_test_client.h"
#include "logger.h"
#include "nodes/camera_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"

namespace agent_http_camera_test {

namespace types = QueueBaseTypes::SystemTypes;
using Context = vud::data::context::v2::Context;
using agent::testing::curlRequest;

// An output stream does not create missing directories and would fail without a word, so the
// parent directories are made first. The temporary stream closes at the end of its statement, so
// the text is written out when the function returns. An existing file is replaced.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Polls `done` on the calling thread, 20 ms apart. The condition is tested before the deadline, so
// it runs at least once, and a success that comes late in a slow call still counts. The limit is
// checked between calls only: a call that blocks extends the wait.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using EventStream = agent::testing::EventStreamClient;

// Members are initialised in the order they are declared, and later ones use earlier ones: the
// logger needs its directory, the paths need the workspace, the queue needs the logger.
// Destruction runs the other way, so the temporary directories go last. Keep that order when
// adding a member.
class AgentRig {
 public:
  // The order of the steps matters: the clip and both settings documents are on disk before the
  // store is created, and the camera kind is registered before the node spawner is added.
  AgentRig() {
    camera_testing::makeClip(media.file("clip.avi"), camera_testing::ClipKind::MjpegAvi, 1920, 1080,
                             10, 100);
    doc("static_configuration.json",
        R"({"frontend": {"http_server_port": )" + std::to_string(port) +
            R"(}, "preview": {"draw_flag": "yes"}, "platform": {"token": "tok-SECRET"}})");
    doc("zazad_system.json", R"({"pipelines": [{"internal_name": "CameraHandler", "id": "cam1",
        "color_camera": {"provider": "native", "stream": ")" + media.file("clip.avi") +
                                 R"(", "id": "cam1", "is_nonlocking_camera": true}}], "relations": {}})");
    ModuleRegistry::getInstance().registerClassicModule<CameraHandler>("");
    // Swallows what the frontend's constructor prints. GoogleTest allows one stdout capture at a
    // time, so the matching GetCapturedStdout() has to follow, even though its result is dropped.
    testing::internal::CaptureStdout();
    frontend = std::make_shared<FrontendHandler>(queue, logger, paths);
    testing::internal::GetCapturedStdout();
    queue->addWorker(frontend);
    SettingsFetchRhythm rhythm;
    // The frontend handler takes its settings from the broadcasts.
    rhythm.unit = std::chrono::milliseconds(100);
    // The frontend is already on the queue here, so it is in place for the broadcasts this store
    // makes.
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
    addNodeSpawnerHandler(queue, logger, paths);
  }
  // Gives up the rig's own references, then purges the queue while the logger, paths and
  // directories still exist: members are destroyed only after this body.
  ~AgentRig() {
    store.reset();
    frontend.reset();
    queue->purgeQueueRuntime();
  }
  void doc(const std::string& name, const std::string& json) {
    writeFile(workspace.file("config/" + name), json);
  }
  // Asks the port chosen at construction. Once the server has moved to another port, requests must
  // name the new one themselves.
  agent::testing::CurlAnswer get(const std::string& target) {
    return curlRequest(static_cast<uint16_t>(port), "GET", target);
  }

  vud::testing::TempDir media;
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  // Chosen before the constructor body runs, since the same number goes into the settings document
  // and into each request.
  int port = vud::testing::freeLoopbackPort();
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::shared_ptr<FrontendHandler> frontend;
  std::shared_ptr<ReconfigurationHandler> store;
};

// The stages build on each other: the frame decoded from the raw answer is later published as the
// preview, and the last settings event read is checked again at the end.
TEST(AgentHttpCameraTest, StatusRawFramePreviewsAndStreams) {
  AgentRig rig;
  // The frontend moves to the configured port with the first settings.
  ASSERT_TRUE(eventually([&] { return rig.frontend->port() == rig.port; }));

  // The camera node appears in the status as the frontend handler hears it.
  Context source;
  // An answer that is not 200, or has no camera yet, means another try and not a failure. `source`
  // lives outside the lambda, so the checks below see the very status that ended the wait.
  ASSERT_TRUE(eventually([&] {
    const auto answer = rig.get("/status");
    if (answer.status != 200) return false;
    const Context document = vud::data::JSONSerializer::deserialize(answer.body);
    const Context* sources = document.at("status").findMember("stream_sources");
    if (sources == nullptr || sources->size() != 1) return false;
    source = (*sources)[0L].at("ColorSource");
    return source.at("status").at("brief").get<std::string>() == "CAMERA_OK";
  }));
  EXPECT_EQ(source.at("uuid").get<std::string>(), "cam1");
  EXPECT_EQ(source.at("status").at("code").get_as<int>(), 2);
  EXPECT_EQ(source.at("type").get<std::string>(), "native");

  // {"image": ""} until the camera has read its first frame.
  agent::testing::CurlAnswer raw;
  ASSERT_TRUE(eventually([&] {
    raw = rig.get("/raw_frame?stream_id=cam1");
    return raw.status == 200 && raw.body != R"({"image":""})";
  })) << raw.body;
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(
      vud::data::JSONSerializer::deserialize(raw.body).at("image").get<std::string>()));
  // Fatal on purpose: the next two checks index the first bytes, which must exist. FF D8 is the
  // marker that opens every JPEG.
  ASSERT_GT(jpeg.size(), 3);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  const cv::Mat frame =
      cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  // imdecode returns an empty image for data it cannot decode, so a broken JPEG would show up here
  // as 0 columns.
  EXPECT_EQ(frame.cols, 1920);
  EXPECT_EQ(frame.rows, 1080);

  // Previews a test worker publishes reach the JSON stream of the camera.
  auto switches = std::make_shared<queue_testing::RecordingWorker>(
      rig.queue, "preview handler", std::vector<std::string>{types::PREVIEW_ENABLE_EVENT});
  // Added before the stream is opened, so that the enable event the opening causes is not missed.
  rig.queue->addWorker(switches);
  EventStream preview(static_cast<uint16_t>(rig.port), "/preview_image/sse/cam1?jsonSerializer=true");
  ASSERT_NE(preview.header.find("200"), std::string::npos) << preview.header;
  // The preview is published only after this event has been seen, so it cannot run ahead of the
  // switch-on.
  ASSERT_TRUE(switches->waitForCount(1));
  EXPECT_TRUE(switches->received()[0].at("enabled").get<bool>());
  Queue::Task task;
  task.type = types::PREVIEW_UPDATE_EVENT;
  task["stream_uuid"] = std::string("cam1");
  task["preview"] = frame;
  task["timestamp"] = std::string("2026-12-13T10:00:00.000Z");
  task["frame_index"] = uint64_t{17};
  rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  // The first event read is taken to be the one published above, so nothing else may publish
  // previews for cam1 in this rig.
  const Context event = vud::data::JSONSerializer::deserialize(preview.next());
  EXPECT_EQ(event.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_EQ(event.at("timestamp").get<std::string>(), "2026-12-13T10:00:00.000Z");
  EXPECT_EQ(event.at("frame_index").get_as<int>(), 17);
  const QByteArray previewJpeg = QByteArray::fromBase64(
      QByteArray::fromStdString(event.at("preview").get<std::string>()));
  EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(previewJpeg.begin(), previewJpeg.end()),
                         cv::IMREAD_COLOR)
                .cols,
            1920);

  // The uptime the frontend handler pushes grows.
  EventStream time(static_cast<uint16_t>(rig.port), "/time_tracking/sse");
  std::vector<unsigned long> times;
  for (int i = 0; i < 3; ++i) {
    const std::string text = time.next();
    // The whole text must be digits, which keeps stoul below from throwing on something that is no
    // number.
    ASSERT_TRUE(std::regex_match(text, std::regex("[0-9]+"))) << text;
    times.push_back(std::stoul(text));
  }
  EXPECT_LT(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);

  // A settings change is pushed to the settings stream, the token masked.
  EventStream config(static_cast<uint16_t>(rig.port), "/config/sse");
  // Read before the change is posted, so the stream is known to deliver and `text` starts without
  // the word the loop below looks for.
  std::string text = config.next();
  EXPECT_NE(text.find(R"("token":")" + std::string(secret_masking::kMaskedSecret)), std::string::npos)
      << text;
  // The masked token, posted back, keeps the stored one.
  const auto posted = curlRequest(
      static_cast<uint16_t>(rig.port), "POST", "/config",
      R"({"ConfigFiles": {"static_configuration": {"frontend": {"http_server_port": )" +
          std::to_string(rig.port) + R"(}, "preview": {"draw_flag": "yes"}, "note": "changed",
          "platform": {"token": ")" + secret_masking::kMaskedSecret + R"("}}}})");
  // The posted document repeats the current port, so the server stays put and the open settings
  // stream can be read on.
  ASSERT_EQ(posted.status, 200) << posted.body;
  // Broadcasts repeat; the first after the change carries it.
  for (int i = 0; i < 100 && text.find("changed") == std::string::npos; ++i) text = config.next();
  // The loop also ends after 100 events without a match; this check tells the two endings apart.
  EXPECT_NE(text.find(R"("note":"changed")"), std::string::npos) << text;

  // On a new port the new server still knows the camera, which reports its
  // status only when it opens.
  const int moved = vud::testing::freeLoopbackPort();
  // Sent to the old port, where the server still listens until these settings are applied.
  const auto movedAnswer = curlRequest(
      static_cast<uint16_t>(rig.port), "POST", "/config",
      R"({"ConfigFiles": {"static_configuration": {"frontend": {"http_server_port": )" +
          std::to_string(moved) + R"(}, "preview": {"draw_flag": "yes"}}}})");
  ASSERT_EQ(movedAnswer.status, 200) << movedAnswer.body;
  ASSERT_TRUE(eventually([&] { return rig.frontend->port() == moved; }));
  // Asked once, without polling: the camera has to be known as soon as the frontend reports the
  // new port.
  const auto status = curlRequest(static_cast<uint16_t>(moved), "GET", "/status");
  // The status body has a space after the colon, while the settings events are matched without
  // one.
  EXPECT_NE(status.body.find(R"("uuid": "cam1")"), std::string::npos) << status.body;
  // `text` is still the event with the changed note, read before the move.
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_NE(text.find(R"("token":")" + std::string(secret_masking::kMaskedSecret)), std::string::npos);
}

}  // namespace agent_http_camera_test
