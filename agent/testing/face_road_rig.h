// The face road's tests: the clip of three people a camera plays
// (scripts/make_face_clip.sh, whose times and boxes are repeated here), and
// the face road's pipeline declaration and workspace, written once for the
// tests, the benches and the sample.
//
//   face_road_rig::Options options;
//   options.clips = {clip};
//   options.host = platform.host();
//   options.token = "device-token";
//   const int port = face_road_rig::writeWorkspace(ws, options);
//
// Each camera "camK" feeds its own chain (cropper, video worker, sample
// conversion, splitter, coalescing, face tracking handler, attention, human
// process handler, face preview); one recogniser array, one matcher and one
// face database synchronisation node serve every camera.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vud/data/context.h"

namespace face_road_rig {

// The clip: 640 x 480 at 10 fps, 18 s, played in a loop by the camera.
inline constexpr int kClipWidth = 640;
inline constexpr int kClipHeight = 480;
inline constexpr int kClipFps = 10;
inline constexpr int kClipSeconds = 18;
inline constexpr int kClipFrames = kClipFps * kClipSeconds;

// Seconds of the clip from `begin` (inclusive) to `end` (exclusive).
struct Segment {
  double begin;
  double end;
};
// Who is in view when; grey everywhere else.
inline constexpr Segment kAstronaut{0, 4};
inline constexpr Segment kHopper{6, 10};
inline constexpr Segment kStranger{12, 16};
inline constexpr Segment kGreyAfterAstronaut{4, 6};
inline constexpr Segment kGreyAfterHopper{10, 12};
inline constexpr Segment kGreyAfterStranger{16, 18};

// A head's picture in the frame, in pixels.
struct Box {
  int x;
  int y;
  int width;
  int height;
};

// The box of the head in view at `seconds` of the clip (any play: taken
// modulo its length); none during the grey gaps. The picture includes hair
// and a little background round the face.
std::optional<Box> headBox(double seconds);

// Writes the clip at `path` with scripts/make_face_clip.sh from the
// pictures of VUD_FACE_MODELS, its start shifted by `shiftSeconds` in the
// loop (0 <= shift < kClipSeconds): clip time t shows what the unshifted
// clip shows at t + shift. `fps` frames a second (1 to 120) show the same
// kClipSeconds. A clip already at `path` is kept, so clips kept in one
// folder are made once. Throws std::runtime_error when the script fails (no
// pictures, no ffmpeg, a shift or rate out of range).
void makeClip(const std::string& path, double shiftSeconds = 0, int fps = kClipFps);

// What the declaration and the workspace hold.
struct Options {
  // The cameras' streams: camera K plays clips[(K - 1) % size]; at least
  // one.
  std::vector<std::string> clips;
  int cameras = 1;
  // The platform ("" for none): the synchronisation node's "host", and the
  // static configuration's "platform" "host" when `platformDelivery`.
  std::string host;
  // The device token of both.
  std::string token;
  // "sync_database_timeout" of the synchronisation node, in seconds.
  int syncSeconds = 2;
  // The projections on the human process handlers' outputs.
  bool platformDelivery = true;
  bool webhookDelivery = true;
  bool mqttDelivery = true;
  // Merged into the static configuration (webhook subscribers, MQTT broker,
  // ...).
  vud::data::context::v2::Context staticSettings;
  // The log's level.
  std::string logLevel = "INFO";
  // Each camera's cropper reads gateId(K, "paced") instead of the camera's
  // own frames (gateId(K, "frames")): a test's camera_testing::CameraPacer
  // goes between them, paced by gateId(K, "raw_tracking").
  bool pacedCameras = false;
  // Merged into the "fras" settings of camera K's splitter (element K - 1),
  // where given.
  std::vector<vud::data::context::v2::Context> bestShotChanges;
};

// The node names of camera `k` (from 1) and of the shared nodes.
std::string cameraId(int k);
std::string humanId(int k);
inline constexpr const char* kDatabaseNode = "face_database";
inline constexpr const char* kRecognizerNode = "face_recognizers";
inline constexpr const char* kMatcherNode = "face_matcher";

// The task type of a gate of camera `k`'s chain, cameraId(k) + "." + `what`:
// "frames" (the camera's), "raw_tracking" (the video worker's tracking
// reports), "match_results" (the coalescing node's, as the face tracking
// handler takes them), and the human process handler's inputs "tracks",
// "lost", "face_templates", "matches" and "non_matches".
std::string gateId(int k, const std::string& what);

// A person of the clip whom the platform can enrol: the profile and person
// identifiers, the photograph in VUD_FACE_MODELS and lantrix_enrol's
// picture options for the crop enrolled (another crop than the clip's).
struct Enrolled {
  const char* profile;
  const char* person;
  const char* photo;
  std::vector<std::string> crop;
};
extern const Enrolled kEnrolledAstronaut;
extern const Enrolled kEnrolledHopper;

// The template record (the bytes) of `who`'s crop, made by lantrix_enrol
// (LANTRIX_ENROL) on the laid-out workspace `dir`. Throws
// std::runtime_error with the program's error output when it fails.
std::string enrolmentTemplate(const std::string& dir, const Enrolled& who);

// The person folder of the face database of `workspace` whose matched data
// names `profile`; empty when there is none.
std::string personFolderOf(const std::string& workspace, const std::string& profile);

// {"pipelines": [...], "relations": {...}}. Throws std::invalid_argument
// without a clip or camera.
vud::data::context::v2::Context declaration(const Options& options);

// The workspace in `dir`: config/ with the declaration, a static
// configuration (a free loopback port for the frontend, no preview window,
// the recogniser's template version, the platform when delivered to), the
// default settings documents of every node kind in modules_settings/, and
// the engine's side laid out by face_engine_workspace::layOut. Returns the
// frontend's port.
int writeWorkspace(const std::string& dir, const Options& options);

}  // namespace face_road_rig
