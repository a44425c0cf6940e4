// The detection road on the agent itself: QLantrix::run() starts in-process
// on a workspace whose configuration holds the pipeline declaration (camera
// -> cropper -> body detector -> tracker -> region presence), exactly as the
// program starts. The test reaches the task queue through the agent's
// process-wide handle, records what the region node sends on the gates the
// declaration names, and ends the agent through its orderly shutdown.
//
// The clip, made by ffmpeg: a white 120 x 240 rectangle moving right across
// a black 1280 x 720 frame at 5 fps: 10 pixels a frame from x = 340 until
// it touches the right edge of the cut (x 320..960) that the cropper makes,
// then 60 pixels a frame until it has left the frame; black frames follow.
// A loaded machine running a sanitizer build skips frames (the nodes keep
// only the newest frame of a stream); the slow movement keeps the
// rectangle's steps within what the tracker matches even across a gap of
// eight frames. The quick exit spares the tracker slivers a few pixels wide
// at the edge of the cut, which it takes for new tracks. The centre passes
// the line at x = 640 exactly, on a frame of its own. The detector's
// bright-box model finds the rectangle in the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/types.hpp>

#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace agent_region_road_test {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;

constexpr const char* kTracks = "roi_tracks";
constexpr const char* kLost = "roi_lost";

void makeClip(const std::string& path) {
  // clang-format off
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=5",
      "-f", "lavfi", "-i", "color=c=white:s=120x240:r=5",
      "-filter_complex", "[0][1]overlay=x='if(lte(n,50),340+10*n,840+60*(n-50))':y=240",
      "-frames:v", "75", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", path};
  // clang-format on
  if (vud::testing::runProgram(argv) != 0) throw std::runtime_error("ffmpeg failed");
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context array(std::vector<Context> items) {
  Context out({});
  for (Context& item : items) out.push_back(std::move(item));
  return out;
}

// The pipeline declaration of the road.
std::string declaration(const std::string& clip) {
  Context camera{{"id", "cam1"}, {"internal_name", "CameraHandler"}};
  camera["color_camera"] = Context{{"provider", "native"},
                                   {"stream", clip},
                                   {"id", "cam1"},
                                   {"title", "Road"},
                                   {"is_nonlocking_camera", true}};
  camera["gates"] = array({gate("out", "frames", "frame_update")});

  Context cropper{{"id", "cropper"}, {"internal_name", "FrameCropper"}};
  cropper["crop_config"] = Context{{"x", 0.25}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}};
  cropper["gates"] = array({gate("in", "crop_in", "frame_in"), gate("out", "cut", "frame_out")});

  Context detector{{"id", "detector"}, {"internal_name", "YoloV5BodyDetectionProcessingBlock"}};
  detector["modelzoo_path"] = vud::testing::modelPath("");
  detector["model_file_name"] = "det_bright6.accmodel";
  detector["gates"] =
      array({gate("in", "detect_in", "detector_inout"), gate("out", "detected", "detector_inout")});

  Context tracker{{"id", "tracker"}, {"internal_name", "ByteTrackerProcessingBlock"}};
  tracker["objects_class_name"] = array({Context("body")});
  tracker["detections_input_timeout"] = 2000;
  tracker["max_time_lostconfig"] = 10;
  tracker["gates"] = array({gate("in", "track_in", "detections_in"),
                            gate("out", "tracks", "tracks_out"), gate("out", "lost", "lost_out")});

  Context roi = JSONSerializer::deserialize(R"({"id": "roi", "internal_name": "UniversalRoiHandler",
    "regions": [
      {"id": "middle", "name": "Middle fifth",
       "points": [{"x": 0.4, "y": 0}, {"x": 0.6, "y": 0}, {"x": 0.6, "y": 1}, {"x": 0.4, "y": 1}],
       "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}]},
      {"id": "line", "name": "Half way",
       "points": [{"x": 0.5, "y": 0}, {"x": 0.5, "y": 1}],
       "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}],
       "trigger_settings": {"is_roi": false, "direction": {"x": 1, "y": 0}}}]})");
  roi["gates"] =
      array({gate("in", "roi_tracks_in", "tracking_inout"), gate("out", kTracks, "tracking_inout"),
             gate("in", "roi_lost_in", "lost_inout"), gate("out", kLost, "lost_inout")});

  Context root;
  root["pipelines"] = array({camera, cropper, detector, tracker, roi});
  Context& relations = root["relations"];
  relations["crop_in"] = array({Context("frames")});
  relations["detect_in"] = array({Context("cut")});
  relations["track_in"] = array({Context("detected")});
  relations["roi_tracks_in"] = array({Context("tracks")});
  relations["roi_lost_in"] = array({Context("lost")});
  return JSONSerializer::serialize(root, 2);
}

// The agent on its own thread, as main() runs it.
class InProcessAgent {
 public:
  explicit InProcessAgent(const std::string& workspace)
      : args{"lantrix", "-working_dir=" + workspace, "-is_service=yes"} {
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    lantrix = std::make_unique<QLantrix>(static_cast<int>(args.size()), argv.data());
    QLantrix::_exitCode = -1;
    runner = std::thread([this] { lantrix->run(); });
  }
  ~InProcessAgent() {
    if (runner.joinable()) {
      QLantrix::onSigint();
      runner.join();
    }
  }

  // The orderly shutdown SIGINT starts; returns the exit code.
  int stop() {
    QLantrix::onSigint();
    runner.join();
    return QLantrix::_exitCode;
  }

 private:
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::unique_ptr<QLantrix> lantrix;
  std::thread runner;
};

// "frame:id@left-right ..." of the tasks, for failure messages.
std::string storyOf(const std::vector<Queue::Task>& tasks) {
  std::string story;
  for (const Queue::Task& task : tasks) {
    story += task.type == kLost ? " lost" : " ";
    story += std::to_string(task.at("camera_frame_data").at("frame_index").get_as<uint64_t>());
    for (const Context& o : task.at("objects")) {
      story += ":" + std::to_string(o.at("id").get_as<int64_t>());
      if (const Context* box = o.findMember("bbox"))
        story += "@" + std::to_string(int((*box)[0].get<double>() * 640)) + "-" +
                 std::to_string(int((*box)[2].get<double>() * 640));
    }
  }
  return story;
}

std::vector<int64_t> idsOf(const Queue::Task& task) {
  std::vector<int64_t> ids;
  for (const Context& o : task.at("objects")) ids.push_back(o.at("id").get_as<int64_t>());
  return ids;
}

// The ids of the objects wholly inside the cut. A sliver of the rectangle at
// the cut's edge, seen after frames were skipped on a slow machine, may start
// a short track of its own; the stable track is the one inside.
std::vector<int64_t> insideIdsOf(const Queue::Task& task) {
  std::vector<int64_t> ids;
  for (const Context& o : task.at("objects")) {
    const Context* box = o.findMember("bbox");
    if (box != nullptr && (*box)[0].get<double>() > 0.01 && (*box)[2].get<double>() < 0.99)
      ids.push_back(o.at("id").get_as<int64_t>());
  }
  return ids;
}

TEST(AgentRegionRoadTest, RegionRecordsFromTheAgentStartedOnItsSettings) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  makeClip(clip);
  vud::testing::TempDir workspace;
  const std::filesystem::path config = std::filesystem::path(workspace.path()) / "config";
  writeFile(config / "zazad_system.json", declaration(clip));
  writeFile(config / "static_configuration.json",
            R"({"frontend": {"http_server_port": )" +
                std::to_string(vud::testing::freeLoopbackPort()) +
                R"(}, "preview": {"draw_flag": "no"}})");
  writeFile(config / "run_params.json", R"({"run_params": "VUD"})");
  writeFile(config / "log_params.json", R"({"sev_level": "INFO", "auto_flush": "yes"})");

  // start-up logs its home directory after it has made the queue: the log's
  // lock hands the queue handle over to this thread.
  queue_testing::LogCapture capture;
  InProcessAgent agent(workspace.path());
  ASSERT_TRUE(capture.waitFor("*QLantrix* home directory: "));
  std::shared_ptr<Queue> queue = weakTaskQueue.lock();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "RoadRecorder", std::vector<std::string>{kTracks, kLost});
  node_testing::EventCounter lostTasks;
  recorder->onStored = [&lostTasks](const std::string& type) {
    if (type == kLost) lostTasks.signal();
  };
  queue->addWorker(recorder);
  queue.reset();

  // Until a lost-track task names a track that the tracking tasks carried.
  std::vector<Queue::Task> received;
  std::set<int64_t> tracked;
  std::size_t lostAt = 0;
  for (std::size_t seen = 1; lostAt == 0 && lostTasks.waitFor(seen); ++seen) {
    received = recorder->received();
    tracked.clear();
    for (std::size_t i = 0; i < received.size() && lostAt == 0; ++i) {
      const std::vector<int64_t> ids = idsOf(received[i]);
      if (received[i].type == kTracks) {
        const std::vector<int64_t> inside = insideIdsOf(received[i]);
        tracked.insert(inside.begin(), inside.end());
      }
      for (int64_t id : ids)
        if (received[i].type == kLost && tracked.count(id) != 0) lostAt = i + 1;
    }
  }
  EXPECT_EQ(agent.stop(), 0);
  ASSERT_NE(lostAt, 0u) << "no track was reported lost; " << received.size() << " tasks";
  ASSERT_EQ(tracked.size(), 1u) << "one stable track inside the cut:" << storyOf(received);
  const int64_t id = *tracked.begin();
  std::size_t losses = 0;
  for (const Queue::Task& task : recorder->received()) {
    const std::vector<int64_t> ids = idsOf(task);
    if (task.type == kLost)
      losses += static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  EXPECT_EQ(losses, 1u) << "until the agent stopped";

  // What the region node wrote until the track was lost.
  received.resize(lostAt - 1);
  std::vector<Context> presences, crossings;
  for (const Queue::Task& task : received) {
    EXPECT_EQ(task.type, kTracks);
    EXPECT_EQ(task.at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect(320, 0, 640, 720));
    for (const Context& o : task.at("objects")) {
      const Context* records = o.findMember("presence");
      if (records == nullptr) continue;
      for (const Context& r : *records)
        (r.contains("direction") ? crossings : presences).push_back(r);
    }
  }
  ASSERT_GE(presences.size(), 3u);
  const std::string uuid = presences[0].at("process_uuid").as<std::string>();
  for (std::size_t i = 0; i < presences.size(); ++i) {
    SCOPED_TRACE("presence record " + std::to_string(i));
    EXPECT_EQ(presences[i].at("object").at("id").as<std::string>(), "middle");
    EXPECT_EQ(presences[i].at("process_uuid").as<std::string>(), uuid);
    EXPECT_EQ(presences[i].at("begin").get<unsigned long>(),
              presences[0].at("begin").get<unsigned long>());
    EXPECT_EQ(presences[i].at("finalised").as<bool>(), i + 1 == presences.size());
  }
  ASSERT_EQ(crossings.size(), 1u);
  EXPECT_EQ(crossings[0].at("object").at("id").as<std::string>(), "line");
  EXPECT_EQ(crossings[0].at("direction").as<std::string>(), "in");
  EXPECT_TRUE(crossings[0].at("finalised").as<bool>());
}

}  // namespace agent_region_road_test
