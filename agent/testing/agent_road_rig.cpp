/*
 * Builds an end-to-end road scene for the agent and gives tests the means to observe it. makeClip
 * renders the video, roadDeclaration describes the node graph that plays it, and writeWorkspace
 * stores that graph with its settings as the config files of a workspace. The remaining helpers
 * look at results: files on disk, the database state over HTTP, and a polling wait for conditions
 * that come true later.
 */
#include "agent_road_rig.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "http_test_client.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/loopback.h"
#include "vud/testing/test_models.h"

namespace agent_road_rig {

using node_testing::arrayOf;
using vud::data::JSONSerializer;

// Renders 75 frames at 5 per second, 15 seconds, of a white 120x240 rectangle moving right over
// black. Its left edge is at 340 + 10n up to frame 50 (x = 840), then gains 60 a frame, so at
// frame 58 it is at 1320 and outside the 1280 wide picture. The single quotes in the filter are
// for ffmpeg, since they protect the commas inside if().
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

// The id is what relations refer to and so has to be unique in the declaration; the link names the
// connection point inside the node, and an inout link can be used by an "in" and an "out" gate.
Context gate(const std::string& kind, const std::string& id, const std::string& link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// Chains camera, cropper, detector, tracker and regions. The clip's numbers and the geometry here
// belong together, so a change to one usually needs the other checked.
Context roadDeclaration(const std::string& clip) {
  Context camera{{"id", "cam1"}, {"internal_name", "CameraHandler"}};
  camera["color_camera"] = Context{{"provider", "native"},
                                   {"stream", clip},
                                   {"id", "cam1"},
                                   {"title", "Road"},
                                   {"is_nonlocking_camera", true}};
  camera["gates"] = arrayOf({gate("out", "frames", "frame_update")});

  Context cropper{{"id", "cropper"}, {"internal_name", "FrameCropper"}};
  // Fractions of the picture: columns 320 to 960 of 1280, at full height. The rectangle is outside
  // this part from frame 52 on (840 + 2 * 60 = 960), which leaves the last 23 frames without it.
  cropper["crop_config"] = Context{{"x", 0.25}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}};
  cropper["gates"] = arrayOf({gate("in", "crop_in", "frame_in"), gate("out", "cut", "frame_out")});

  Context detector{{"id", "detector"}, {"internal_name", "YoloV5BodyDetectionProcessingBlock"}};
  detector["modelzoo_path"] = vud::testing::modelPath("");
  detector["model_file_name"] = "det_bright6.accmodel";
  detector["gates"] = arrayOf(
      {gate("in", "detect_in", "detector_inout"), gate("out", "detected", "detector_inout")});

  Context tracker{{"id", "tracker"}, {"internal_name", "ByteTrackerProcessingBlock"}};
  // The same class name as in both regions below.
  tracker["objects_class_name"] = arrayOf({Context("body")});
  tracker["detections_input_timeout"] = 2000;
  tracker["max_time_lostconfig"] = 10;
  tracker["gates"] =
      arrayOf({gate("in", "track_in", "detections_in"), gate("out", "tracks", "tracks_out"),
               gate("out", "lost", "lost_out")});

  // The first region is an area, the second a line of two points with is_roi false, whose
  // direction (1, 0) is the way the rectangle moves. The line at 0.5 is column 640 both in the
  // full picture and in the crop, and the rectangle's centre gets there at frame 24: 340 + 240 +
  // 60.
  Context roi = JSONSerializer::deserialize(R"({"id": "roi", "internal_name": "UniversalRoiHandler",
    "regions": [
      {"id": "middle", "name": "Middle fifth",
       "points": [{"x": 0.4, "y": 0}, {"x": 0.6, "y": 0}, {"x": 0.6, "y": 1}, {"x": 0.4, "y": 1}],
       "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}]},
      {"id": "line", "name": "Half way",
       "points": [{"x": 0.5, "y": 0}, {"x": 0.5, "y": 1}],
       "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}],
       "trigger_settings": {"is_roi": false, "direction": {"x": 1, "y": 0}}}]})");
  // The two out gates, kTracks and kLost, are tied to nothing in the relations below; they are the
  // open ends of the chain.
  roi["gates"] = arrayOf(
      {gate("in", "roi_tracks_in", "tracking_inout"), gate("out", kTracks, "tracking_inout"),
       gate("in", "roi_lost_in", "lost_inout"), gate("out", kLost, "lost_inout")});

  Context root;
  root["pipelines"] = arrayOf({camera, cropper, detector, tracker, roi});
  // Each key is the id of an "in" gate and its value lists the ids of the "out" gates that feed
  // it. Tracks and lost tracks run to the region node over separate relations.
  Context& relations = root["relations"];
  relations["crop_in"] = arrayOf({Context("frames")});
  relations["detect_in"] = arrayOf({Context("cut")});
  relations["track_in"] = arrayOf({Context("detected")});
  relations["roi_tracks_in"] = arrayOf({Context("tracks")});
  relations["roi_lost_in"] = arrayOf({Context("lost")});
  return root;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// For callers that need neither the preview nor the port: drawing is off and the port is dropped.
void writeWorkspace(const std::string& dir, const Context& declaration) {
  writeWorkspace(dir, declaration, Context{{"draw_flag", "no"}});
}

// Returns the HTTP port it wrote into the static configuration, picked anew on each call, so that
// the caller can reach the agent, for example through databaseState.
int writeWorkspace(const std::string& dir, const Context& declaration, const Context& preview) {
  const std::filesystem::path config = std::filesystem::path(dir) / "config";
  const int port = vud::testing::freeLoopbackPort();
  writeFile(config / "zazad_system.json", JSONSerializer::serialize(declaration, 2));
  Context settings;
  settings["frontend"]["http_server_port"] = port;
  settings["preview"] = preview;
  writeFile(config / "static_configuration.json", JSONSerializer::serialize(settings, 2));
  writeFile(config / "run_params.json", R"({"run_params": "VUD"})");
  writeFile(config / "log_params.json", R"({"sev_level": "INFO", "auto_flush": "yes"})");
  return port;
}

// Maps each regular file's path to its bytes, so two snapshots can be compared to find files
// added, removed or changed. A folder that does not exist gives an empty map.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[entry.path().string()] = text.str();
  }
  return files;
}

// Joins the contents of all regular files without names or separators. The order of a directory
// walk is unspecified, so the result suits a search for some text, not a comparison of two trees.
std::string readTree(const std::string& folder) {
  std::string all;
  if (!std::filesystem::exists(folder)) return all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Gives -1 when the reply is not a 200, or when its status has no database member or an empty one;
// otherwise the number found there.
int64_t databaseState(int port) {
  const auto answer = agent::testing::curlRequest(static_cast<uint16_t>(port), "GET", "/status");
  if (answer.status != 200) return -1;
  const Context document = vud::data::JSONSerializer::deserialize(answer.body);
  const Context* found = document.at("status").findMember("database");
  return found == nullptr || found->empty() ? -1 : found->get_as<int64_t>();
}

// Checks the condition before the clock, so even a patience of zero tests it once. The wait can
// overrun by one 50 ms sleep plus the time done() itself takes, and the steady clock keeps it
// independent of changes to the system time.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace agent_road_rig
