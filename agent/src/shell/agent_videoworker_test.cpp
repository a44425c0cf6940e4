// The video-worker node on the agent started in-process, its engine the
// scripted stand-in: the camera's frames reach the worker, a settings change
// posted to /config rebuilds it and ends the open tracks, /reset_all_streams
// resets its tracker, and the agent's stop leaves no worker and no report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "face_engine_workspace.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "pipeline/module_registry.h"
#include "queue_test_workers.h"
#include "standins/standins.h"
#include "videoworker_node_rig.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_videoworker_test {

using Context = vud::data::context::v2::Context;
using Face = deze::facerec::standins::VideoWorkerScript::Face;
using vud::data::JSONSerializer;

constexpr const char* kTracking = "vw.tracking";
constexpr const char* kLost = "vw.lost";
constexpr const char* kFinished = "*VideoworkerCallbacksHandler* Videoworker setup finished.";

template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Camera "cam1" reading `clip`, its frames linked to the node "vw", whose
// video worker gets the override "round".
std::string declaration(const std::string& clip, int round) {
  return R"({"pipelines": [{"id": "cam1", "internal_name": "CameraHandler",
      "color_camera": {"provider": "native", "stream": ")" +
         clip + R"(", "id": "cam1", "is_nonlocking_camera": true},
      "gates": [{"kind": "out", "id": "frames", "internal_link": "frame_update"}]},
    {"id": "vw", "internal_name": "VideoworkerCallbacksHandler",
      "video_worker_config": "scripted_worker",
      "video_worker_override_parameters": {"round": )" +
         std::to_string(round) + R"(},
      "gates": [{"kind": "in", "id": "vw.frames", "internal_link": "camera_frame_update_event"},
                {"kind": "out", "id": "vw.tracking", "internal_link": "raw_tracking_out"},
                {"kind": "out", "id": "vw.lost", "internal_link": "raw_lost_out"}]}],
    "relations": {"vw.frames": ["frames"]}})";
}

std::vector<Queue::Task> ofType(const queue_testing::RecordingWorker& recorder,
                                const std::string& type) {
  std::vector<Queue::Task> out;
  for (Queue::Task& task : recorder.received())
    if (task.type == type) out.push_back(std::move(task));
  return out;
}

int64_t firstFaceId(const Queue::Task& tracking) {
  return tracking.at("tracking_sender_data").at("additional")[0].at("hashed_face_id").get<int64_t>();
}

TEST(AgentVideoworkerTest, RebuildResetAndStopOnTheRunningAgent) {
  vud::testing::TempDir workspace;
  const std::string clip = workspace.file("face.mp4");
  camera_testing::makeFaceClip(clip);
  const int port = agent_road_rig::writeWorkspace(
      workspace.path(), JSONSerializer::deserialize(declaration(clip, 1)),
      Context{{"draw_flag", "no"}});
  // The platform's template version, which the node's recogniser file is
  // named from.
  std::ifstream in(workspace.file("config/static_configuration.json"));
  Context settings = JSONSerializer::deserialize(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  in.close();
  settings["platform"]["VUD_method_version"]["last_template_version"] = "template9v300";
  std::ofstream(workspace.file("config/static_configuration.json"))
      << JSONSerializer::serialize(settings, 2);
  const std::string conf = workspace.file("conf/facerec/");
  std::filesystem::create_directories(conf);
  face_engine_workspace::writeStandinConfig(conf + "scripted_worker.xml", "video_worker_impl_name",
                                            "standin_scripted");
  face_engine_workspace::writeStandinConfig(conf + "method9v300_recognizer.xml",
                                            "recognizer_impl_name", "standin_recording");

  const videoworker_node_rig::StandinKinds standins;
  const auto& log = standins.log;
  const auto& script = standins.script;
  queue_testing::LogCapture capture;

  ModuleRegistry::getInstance().clear();
  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "VideoworkerRecorder", std::vector<std::string>{kTracking, kLost});
  queue->addWorker(recorder);
  queue.reset();

  // The camera's frames reach the worker; a face reported on the newest one
  // comes back as a raw tracking task of the camera's stream.
  ASSERT_TRUE(eventually([&] { return script->newestFrameId() >= 2; }));
  ASSERT_TRUE(eventually([&] {
    script->track(0, script->newestFrameId(), {Face{7, 0.5f}});
    return !ofType(*recorder, kTracking).empty();
  }));
  const Queue::Task first = ofType(*recorder, kTracking).at(0);
  EXPECT_EQ(first.at("stream_uuid").get<std::string>(), "cam1");
  const int64_t before = firstFaceId(first);
  EXPECT_EQ(capture.matching(kFinished).size(), 1u);

  // A changed override rebuilds the worker: the open track ends.
  const auto posted = agent::testing::curlRequest(
      static_cast<uint16_t>(port), "POST", "/config",
      R"({"ConfigFiles": {"zazad_system": )" + declaration(clip, 2) + "}}");
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_TRUE(eventually([&] { return capture.matching(kFinished).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !ofType(*recorder, kLost).empty(); }));
  const Queue::Task ended = ofType(*recorder, kLost).at(0);
  EXPECT_TRUE(ended.at("lost_by_reset").get<bool>());
  EXPECT_EQ(ended.at("hashed_face_id").get<int64_t>(), before);
  EXPECT_NE(log->last("create VideoWorker(").find("[round=2]"), std::string::npos);

  // Tracking resumes on the new worker with a new id.
  const std::size_t tracked = ofType(*recorder, kTracking).size();
  ASSERT_TRUE(eventually([&] {
    script->track(0, script->newestFrameId(), {Face{7, 0.5f}});
    return ofType(*recorder, kTracking).size() > tracked;
  }));
  EXPECT_NE(firstFaceId(ofType(*recorder, kTracking).back()), before);

  // The reset resets the tracker of the stream once.
  const auto reset =
      agent::testing::curlRequest(static_cast<uint16_t>(port), "POST", "/reset_all_streams", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  ASSERT_TRUE(eventually([&] { return !log->last("resetTrackerOnStream(0)").empty(); }));

  // The stop ends the agent cleanly: no worker is left and nothing more is
  // reported.
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(script->liveWorkers(), 0);
  const std::size_t received = recorder->receivedCount();
  script->track(0, script->newestFrameId(), {Face{7, 0.5f}});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(recorder->receivedCount(), received);
}

}  // namespace agent_videoworker_test
