// The built lantrix program with the face road on the real video worker:
// the camera reads the face clip, the frame cropper passes it whole to the
// video-worker node (the committed video_worker_fdatracker_uld_mesh.xml) and
// the sample conversion and attention nodes follow. A settings change posted
// to /config rebuilds the worker and ends the faces it was following,
// /reset_all_streams resets its tracker and SIGINT ends the program with 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "face_engine_workspace.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace face_videoworker_cli_test {

namespace fs = std::filesystem;
using agent::testing::curlRequest;
using agent_road_rig::eventually;
using agent_road_rig::readTree;
using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;

constexpr const char* kFinished = "*VideoworkerCallbacksHandler* Videoworker setup finished.";
constexpr const char* kOpened = " is face ";
constexpr const char* kEnded = "*VideoworkerCallbacksHandler* face ";

// The face ids of the node's debug lines that contain `marker` followed by
// the id, in the order of the log.
std::vector<std::string> faceIds(const std::string& text, const std::string& marker) {
  std::vector<std::string> ids;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto begin = at + marker.size();
    // Face ids are random 64-bit numbers, negative about half the time.
    ids.push_back(text.substr(begin, text.find_first_not_of("-0123456789", begin) - begin));
  }
  return ids;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Camera "cam1" on `clip` -> cropper -> "vw" (override "round") -> "sam" ->
// "att". Every track of the clip fails the worker's light-and-sharpness
// check: the worker reports weak tracks too.
std::string declaration(const std::string& clip, int round) {
  return R"({"pipelines": [
    {"id": "cam1", "internal_name": "CameraHandler",
     "color_camera": {"provider": "native", "stream": ")" +
         clip + R"(", "id": "cam1", "is_nonlocking_camera": true},
     "gates": [{"kind": "out", "id": "cam1.frames", "internal_link": "frame_update"}]},
    {"id": "crop", "internal_name": "FrameCropper",
     "gates": [{"kind": "in", "id": "crop.in", "internal_link": "frame_in"},
               {"kind": "out", "id": "crop.frames", "internal_link": "frame_out"}]},
    {"id": "vw", "internal_name": "VideoworkerCallbacksHandler",
     "video_worker_config": "video_worker_fdatracker_uld_mesh",
     "video_worker_override_parameters": {"weak_tracks_in_tracking_callback": 1, "round": )" +
         std::to_string(round) + R"(},
     "gates": [{"kind": "in", "id": "vw.frames", "internal_link": "camera_frame_update_event"},
               {"kind": "out", "id": "vw.tracking", "internal_link": "raw_tracking_out"},
               {"kind": "out", "id": "vw.lost", "internal_link": "raw_lost_out"}]},
    {"id": "sam", "internal_name": "VideoworkerSamplify",
     "gates": [{"kind": "in", "id": "sam.t", "internal_link": "tracking_event_inout"},
               {"kind": "out", "id": "sam.tracking", "internal_link": "tracking_event_inout"},
               {"kind": "in", "id": "sam.l", "internal_link": "lost_event_inout"},
               {"kind": "out", "id": "sam.lost", "internal_link": "lost_event_inout"}]},
    {"id": "att", "internal_name": "AttentionsHandler",
     "gates": [{"kind": "in", "id": "att.t", "internal_link": "tracking_inout"},
               {"kind": "out", "id": "att.tracking", "internal_link": "tracking_inout"},
               {"kind": "in", "id": "att.l", "internal_link": "lost_inout"},
               {"kind": "out", "id": "att.lost", "internal_link": "lost_inout"}]}],
   "relations": {"crop.in": ["cam1.frames"], "vw.frames": ["crop.frames"],
                 "sam.t": ["vw.tracking"], "sam.l": ["vw.lost"],
                 "att.t": ["sam.tracking"], "att.l": ["sam.lost"]}})";
}

TEST(FaceVideoworkerCli, RebuildResetAndInterruptOnTheRealWorker) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  const std::string clip = dir.file("face.mp4");
  camera_testing::makeFaceClip(clip);
  const int port = agent_road_rig::writeWorkspace(
      ws.string(), JSONSerializer::deserialize(declaration(clip, 1)), Context{{"draw_flag", "no"}});
  {
    // The platform's template version names the node's recogniser file.
    const fs::path file = ws / "config" / "static_configuration.json";
    std::ifstream in(file);
    Context stored = JSONSerializer::deserialize(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    in.close();
    stored["platform"]["VUD_method_version"]["last_template_version"] = "template9v300";
    std::ofstream(file) << JSONSerializer::serialize(stored, 2);
  }
  face_engine_workspace::layOut(ws.string());
  // The node tells each new face and each face a rebuild ends at debug level.
  std::ofstream(ws / "config" / "log_params.json")
      << R"({"sev_level": "DEBUG", "auto_flush": "yes"})";

  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
  const auto log = [&] { return readTree((ws / "log").string()); };
  ASSERT_TRUE(eventually([&] { return count(log(), kFinished) == 1; })) << agent.output();
  // The rebuild comes while the worker follows the face.
  ASSERT_TRUE(eventually([&] { return !faceIds(log(), kOpened).empty(); })) << log();

  const auto posted =
      curlRequest(static_cast<uint16_t>(port), "POST", "/config",
                  R"({"ConfigFiles": {"zazad_system": )" + declaration(clip, 2) + "}}");
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_TRUE(eventually([&] { return count(log(), kFinished) == 2; })) << log();
  // Each face open at the rebuild ends with it (the worker reports no loss
  // for what its reset cuts off), and the faces after it are new ones.
  {
    const std::string text = log();
    const std::size_t rebuilt = text.rfind(kFinished);
    const std::vector<std::string> before = faceIds(text.substr(0, rebuilt), kOpened);
    const std::vector<std::string> ended = faceIds(text, kEnded);
    ASSERT_FALSE(ended.empty()) << text;
    for (const std::string& id : ended) {
      EXPECT_NE(std::find(before.begin(), before.end(), id), before.end()) << id;
      EXPECT_EQ(std::count(ended.begin(), ended.end(), id), 1) << id;
    }
  }
  ASSERT_TRUE(eventually([&] {
    const std::string text = log();
    return !faceIds(text.substr(text.rfind(kFinished)), kOpened).empty();
  })) << log();
  {
    const std::string text = log();
    const std::size_t rebuilt = text.rfind(kFinished);
    const std::vector<std::string> before = faceIds(text.substr(0, rebuilt), kOpened);
    for (const std::string& id : faceIds(text.substr(rebuilt), kOpened))
      EXPECT_EQ(std::find(before.begin(), before.end(), id), before.end()) << id;
  }

  const auto reset = curlRequest(static_cast<uint16_t>(port), "POST", "/reset_all_streams", "");
  EXPECT_EQ(reset.status, 200) << reset.body;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string written = log();
  EXPECT_EQ(written.find("Exception during setup"), std::string::npos) << written;
  EXPECT_EQ(count(written, kFinished), 2u);
}

}  // namespace face_videoworker_cli_test
