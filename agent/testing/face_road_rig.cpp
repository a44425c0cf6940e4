#include "face_road_rig.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "face_engine_workspace.h"
#include "lantrix_program.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/utils/base64.h"

namespace face_road_rig {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using agent_road_rig::gate;
namespace fs = std::filesystem;

std::optional<Box> headBox(double seconds) {
  const double t = std::fmod(seconds, kClipSeconds);
  // The overlay positions of the script's filter.
  if (t >= kAstronaut.begin && t < kAstronaut.end) {
    return Box{static_cast<int>(200 + 12 * t), 146, 170, 187};
  }
  if (t >= kHopper.begin && t < kHopper.end) {
    return Box{static_cast<int>(270 - 12 * (t - kHopper.begin)), 138, 170, 204};
  }
  if (t >= kStranger.begin && t < kStranger.end) {
    return Box{static_cast<int>(235 + 12 * (t - kStranger.begin)), 138, 170, 204};
  }
  return std::nullopt;
}

void makeClip(const std::string& path, double shiftSeconds, int fps) {
  std::error_code error;
  if (fs::file_size(path, error) > 0 && !error) return;
  const char* source = std::getenv("VUD_SOURCE_DIR");
  const std::string script =
      std::string(source != nullptr ? source : ".") + "/scripts/make_face_clip.sh";
  const std::string log = path + ".log";
  // Made beside and moved in whole: an interrupted run leaves no clip that
  // a later one would keep.
  const std::string made = path + ".part.mp4";
  if (vud::testing::runProgram(
          {"/bin/bash", script, "--shift", std::to_string(shiftSeconds), "--fps",
           std::to_string(fps), made},
          log) != 0) {
    throw std::runtime_error("the face clip could not be made at " + path + " (see " + log + ")");
  }
  fs::rename(made, path);
}

namespace {

constexpr const char* kTemplateVersion = "template9v300";

Context node(const std::string& id, const char* kind, std::vector<Context> gates) {
  Context settings{{"id", id}, {"internal_name", kind}};
  settings["gates"] = arrayOf(std::move(gates));
  return settings;
}

Context templateVersion() { return Context{{"last_template_version", kTemplateVersion}}; }

// A node every camera uses. Marked as a service, it takes no camera's
// stream: otherwise the streams would flow through it into every camera's
// chain, and each node of a camera would be given the first camera's stream.
void markShared(Context& node) { node["preset_source_is_service"] = true; }

// Links `input` to each of `outputs`.
void link(Context& relations, const std::string& input, const std::vector<std::string>& outputs) {
  Context& sources = relations[input];
  if (sources.empty()) sources = arrayOf({});
  for (const std::string& output : outputs) sources.push_back(Context(output));
}

// The chain of camera `k` up to its human process handler and face preview.
void addCamera(Context& pipelines, Context& relations, int k, const Options& options) {
  const std::string& clip = options.clips[static_cast<std::size_t>(k - 1) % options.clips.size()];
  const std::string cam = cameraId(k);
  const std::string human = humanId(k);
  const auto id = [&](const char* what) { return gateId(k, what); };

  Context camera = node(cam, "CameraHandler", {gate("out", id("frames"), "frame_update")});
  camera["color_camera"] = Context{
      {"provider", "native"}, {"stream", clip}, {"id", cam}, {"is_nonlocking_camera", true}};
  pipelines.push_back(std::move(camera));
  pipelines.push_back(
      node(id("cropper"), "FrameCropper",
           {gate("in", id("crop_in"), "frame_in"), gate("out", id("whole"), "frame_out")}));
  pipelines.push_back(node(id("worker"), "VideoworkerCallbacksHandler",
                           {gate("in", id("worker_in"), "camera_frame_update_event"),
                            gate("out", id("raw_tracking"), "raw_tracking_out"),
                            gate("out", id("raw_lost"), "raw_lost_out")}));
  pipelines.push_back(node(id("samplify"), "VideoworkerSamplify",
                           {gate("in", id("samplify_tracking_in"), "tracking_event_inout"),
                            gate("out", id("samples"), "tracking_event_inout"),
                            gate("in", id("samplify_lost_in"), "lost_event_inout"),
                            gate("out", id("sample_lost"), "lost_event_inout")}));
  Context splitter = node(
      id("splitter"), "FaceRecognitionAttrSplitter",
      {gate("in", id("split_tracks_in"), "tracks_in"), gate("out", id("split_tracks"), "tracks_in"),
       gate("in", id("split_lost_in"), "lost_in"), gate("out", id("split_lost"), "lost_in"),
       gate("in", id("split_database"), "set_database"),
       gate("out", id("requests"), "template_and_match_request")});
  if (static_cast<std::size_t>(k) <= options.bestShotChanges.size()) {
    const Context& changes = options.bestShotChanges[static_cast<std::size_t>(k - 1)];
    if (changes.isObject()) {
      for (const auto& [key, value] : changes.items()) splitter["fras"][key] = value;
    }
  }
  pipelines.push_back(std::move(splitter));
  Context coalesce = node(
      id("coalesce"), "CoalesceFaceRecAttributes",
      {gate("in", id("coalesce_tracks_in"), "tracks_inout"),
       gate("out", id("coalesced"), "tracks_inout"), gate("in", id("coalesce_lost_in"), "lost_in"),
       gate("out", id("delayed_lost"), "delayed_lost"),
       gate("out", id("templates"), "template_out"),
       gate("out", id("match_results"), "match_result_out")});
  coalesce["stream_uuid"] = cam;
  pipelines.push_back(std::move(coalesce));
  Context tracking = node(
      id("faces"), "FaceTrackingHandler",
      {gate("in", id("faces_tracking_in"), "tracking_inout"),
       gate("out", id("identified"), "tracking_inout"),
       gate("in", id("faces_lost_in"), "lost_inout"),
       gate("out", id("identified_lost"), "lost_inout"),
       gate("in", id("faces_templates_in"), "template_inout"),
       gate("out", id("face_templates"), "template_inout"),
       gate("in", id("faces_results_in"), "match_result_in"),
       gate("out", id("matches"), "match_out"), gate("out", id("non_matches"), "non_match_out")});
  tracking["stream_uuid"] = cam;
  pipelines.push_back(std::move(tracking));
  Context attention = node(
      id("attention"), "AttentionsHandler",
      {gate("in", id("attention_tracking_in"), "tracking_inout"),
       gate("out", id("tracks"), "tracking_inout"),
       gate("in", id("attention_lost_in"), "lost_inout"), gate("out", id("lost"), "lost_inout")});
  attention["stream_uuid"] = cam;
  pipelines.push_back(std::move(attention));
  Context person = node(
      human, "HumanProcessHandler",
      {gate("in", human + ".tracks_in", "face_tracking"),
       gate("in", human + ".lost_in", "face_lost"),
       gate("in", human + ".templates_in", "template_in"),
       gate("in", human + ".matches_in", "match_in"),
       gate("in", human + ".non_matches_in", "non_match_in"),
       gate("out", human + ".update", "process_update"),
       gate("out", human + ".lost", "process_lost"), gate("out", human + ".events", "event_post")});
  person["stream_uuid"] = cam;
  pipelines.push_back(std::move(person));
  pipelines.push_back(
      node(id("preview"), "FacesPreviewProxy", {gate("in", id("preview_in"), "tracks_in")}));

  link(relations, id("crop_in"), {id(options.pacedCameras ? "paced" : "frames")});
  link(relations, id("worker_in"), {id("whole")});
  link(relations, id("samplify_tracking_in"), {id("raw_tracking")});
  link(relations, id("samplify_lost_in"), {id("raw_lost")});
  link(relations, id("split_tracks_in"), {id("samples")});
  link(relations, id("split_lost_in"), {id("sample_lost")});
  link(relations, id("split_database"), {std::string(kDatabaseNode) + ".shared"});
  link(relations, std::string(kRecognizerNode) + ".requests_in", {id("requests")});
  link(relations, id("coalesce_tracks_in"), {id("split_tracks")});
  link(relations, id("coalesce_lost_in"), {id("split_lost")});
  link(relations, id("faces_tracking_in"), {id("coalesced")});
  link(relations, id("faces_lost_in"), {id("delayed_lost")});
  link(relations, id("faces_templates_in"), {id("templates")});
  link(relations, id("faces_results_in"), {id("match_results")});
  link(relations, id("attention_tracking_in"), {id("identified")});
  link(relations, id("attention_lost_in"), {id("identified_lost")});
  link(relations, human + ".tracks_in", {id("tracks")});
  link(relations, human + ".lost_in", {id("lost")});
  link(relations, human + ".templates_in", {id("face_templates")});
  link(relations, human + ".matches_in", {id("matches")});
  link(relations, human + ".non_matches_in", {id("non_matches")});
  link(relations, id("preview_in"), {id("tracks")});
}

}  // namespace

std::string cameraId(int k) { return "cam" + std::to_string(k); }
std::string humanId(int k) { return "human" + std::to_string(k); }
std::string gateId(int k, const std::string& what) { return cameraId(k) + "." + what; }

const Enrolled kEnrolledAstronaut{"p-astronaut",
                                  "person-astronaut",
                                  "astronaut.png",
                                  {"--scale", "0.8", "--rotate", "6", "--gamma", "1.3"}};
const Enrolled kEnrolledHopper{
    "p-hopper", "person-hopper", "grace_hopper.jpg", {"--mirror", "--scale", "0.85"}};

std::string enrolmentTemplate(const std::string& dir, const Enrolled& who) {
  const std::string out = (fs::path(dir) / (std::string(who.profile) + ".b64")).string();
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The record alone on the standard output; the rest apart.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "exec \"$0\" \"$@\" 2>'" + out + ".err'",
                                   agent::testing::requiredEnvironment("LANTRIX_ENROL"),
                                   "--workspace",
                                   dir,
                                   "--template",
                                   agent::testing::requiredEnvironment("VUD_FACE_MODELS") + "/" +
                                       who.photo};
  argv.insert(argv.end(), who.crop.begin(), who.crop.end());
  if (vud::testing::runProgram(argv, out) != 0) {
    throw std::runtime_error(std::string("lantrix_enrol failed on ") + who.photo + ": " +
                             read(out + ".err"));
  }
  std::string text = read(out);
  text.erase(text.find_last_not_of(" \r\n") + 1);
  return vud::utils::base64_decode_strict(text.data(), text.size());
}

Context declaration(const Options& options) {
  if (options.clips.empty() || options.cameras < 1) {
    throw std::invalid_argument("the face road needs a clip and a camera");
  }
  Context root;
  Context& pipelines = root["pipelines"];
  pipelines = arrayOf({});
  Context& relations = root["relations"];
  for (int k = 1; k <= options.cameras; ++k) {
    addCamera(pipelines, relations, k, options);
  }

  const std::string db = kDatabaseNode;
  Context sync = node(
      db, "DatabaseSyncHandler",
      {gate("in", db + ".asked", "get_database"), gate("out", db + ".shared", "share_database")});
  sync["host"] = options.host;
  sync["token"] = options.token;
  sync["sync_database_timeout"] = options.syncSeconds;
  sync["try_sync_database_timeout"] = options.syncSeconds;
  sync["VUD_method_version"] = templateVersion();
  markShared(sync);
  pipelines.push_back(std::move(sync));

  const std::string recognizers = kRecognizerNode;
  Context array = node(recognizers, "RuzodeRecognitionProcessingBlock",
                       {gate("in", recognizers + ".requests_in", "template_generation_request"),
                        gate("out", recognizers + ".templates", "face_matching_request")});
  array["ref_count"] = options.cameras;
  array["VUD_method_version"] = templateVersion();
  markShared(array);
  pipelines.push_back(std::move(array));

  const std::string matcher = kMatcherNode;
  Context matching = node(matcher, "RuzodeMatchingProcessingBlock",
                          {gate("in", matcher + ".requests_in", "face_matching_request"),
                           gate("in", matcher + ".database_in", "share_database"),
                           gate("out", matcher + ".ask", "get_database")});
  matching["ref_count"] = options.cameras;
  matching["VUD_method_version"] = templateVersion();
  markShared(matching);
  pipelines.push_back(std::move(matching));
  link(relations, matcher + ".requests_in", {recognizers + ".templates"});
  link(relations, matcher + ".database_in", {db + ".shared"});
  link(relations, db + ".asked", {matcher + ".ask"});

  std::vector<std::string> updates, losses, events;
  for (int k = 1; k <= options.cameras; ++k) {
    updates.push_back(humanId(k) + ".update");
    losses.push_back(humanId(k) + ".lost");
    events.push_back(humanId(k) + ".events");
  }
  const std::pair<bool, const char*> projections[] = {
      {options.platformDelivery, "ServerDataProjectionHandler"},
      {options.webhookDelivery, "WebhookDataProjectionHandler"},
      {options.mqttDelivery, "MqttDataProjectionHandler"}};
  for (const auto& [wanted, kind] : projections) {
    if (!wanted) continue;
    const std::string id = kind;
    pipelines.push_back(
        node(id, kind,
             {gate("in", id + ".update", "process_update"),
              gate("in", id + ".lost", "process_lost"), gate("in", id + ".events", "event_post")}));
    link(relations, id + ".update", updates);
    link(relations, id + ".lost", losses);
    link(relations, id + ".events", events);
  }
  return root;
}

int writeWorkspace(const std::string& dir, const Options& options) {
  const int port =
      agent_road_rig::writeWorkspace(dir, declaration(options), Context{{"draw_flag", "no"}});
  const fs::path config = fs::path(dir) / "config";
  Context statics;
  {
    std::ifstream in(config / "static_configuration.json");
    statics = vud::data::JSONSerializer::deserialize(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  Context& platform = statics["platform"];
  platform["VUD_method_version"] = templateVersion();
  if (options.platformDelivery) {
    platform["host"] = options.host;
    platform["token"] = options.token;
    platform["authorize_token"] = options.token;
  }
  if (options.staticSettings.isObject()) {
    for (const auto& [key, value] : options.staticSettings.items()) statics[key] = value;
  }
  std::ofstream(config / "static_configuration.json")
      << vud::data::JSONSerializer::serialize(statics, 2);
  std::ofstream(config / "log_params.json")
      << R"({"sev_level": ")" << options.logLevel << R"(", "auto_flush": "yes"})";

  const fs::path modules = fs::path(dir) / "modules_settings";
  fs::create_directories(modules);
  fs::copy(fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) /
               "scripts/sample_workspace/modules_settings",
           modules, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  face_engine_workspace::Options engine;
  engine.modulesSettings = true;
  face_engine_workspace::layOut(dir, engine);
  return port;
}

std::string personFolderOf(const std::string& workspace, const std::string& profile) {
  const fs::path database = fs::path(workspace) / "database" / "VUD";
  std::error_code error;
  if (!fs::is_directory(database, error)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(database)) {
    if (entry.path().filename() != "matched_data.json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
      const auto matched = vud::data::JSONSerializer::deserialize(text);
      if (matched.get("profile_uuid", std::string()) == profile)
        return entry.path().parent_path().string();
    } catch (const std::exception&) {
    }
  }
  return {};
}

}  // namespace face_road_rig
