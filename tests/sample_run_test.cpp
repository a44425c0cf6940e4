// The sample as scripts/run.sh runs it: scripts/sample_layout.sh lays it out
// in this build's folder, then lantrix runs on it for at most two plays of
// the face clip. What a newcomer is told to look at is checked where they
// look: GET /status, /status/sse, the log and the preview of "faces"; cam1's
// detection road still logs its crossings. A layout cut short after the
// first enrolment enrols the other person on its next run. A second run on
// the same workspace enrols nobody again, nor the persons the user removed,
// keeps what was changed in config/ and knows the astronaut on her first
// appearance.
//
// The clip's time and the program's clock meet only through what the
// program shows: the preview's frame index is the clip's frame (the camera
// counts from 0 at every play), so segments are told from it, never from
// sleeps.
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "agent_road_rig.h"
#include "face_road_rig.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/testing/child_process.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/base64.h"

namespace sample_run_test {

namespace fs = std::filesystem;
namespace rig = face_road_rig;
using agent::testing::LantrixProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kFaces = "faces";
constexpr const char* kAstronautName = "Eileen Collins";
constexpr const char* kHopperName = "Grace Hopper";
// The sample's preview of "faces".
constexpr int kPreviewWidth = 960;
constexpr int kPreviewHeight = kPreviewWidth * rig::kClipHeight / rig::kClipWidth;
// Bracket strokes are 2 pixels wide before the preview is scaled: a corner
// alone gives far more than this.
constexpr int kBracketPixels = 40;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The build folder the sample is laid out in, as run.sh lays it out in
// build/run.
fs::path buildDir() { return agent::testing::requiredEnvironment("SAMPLE_BUILD_DIR"); }
fs::path workspace() { return buildDir() / "workspace"; }
std::string workspaceLog() { return agent_road_rig::readTree((workspace() / "log").string()); }

// scripts/sample_layout.sh on the build folder, with the face pictures of
// `pictures` when given: its exit code, its output in `output`.
int layOut(std::string& output, const std::string& pictures = {}) {
  const fs::path log = buildDir() / "sample_layout.log";
  fs::remove(log);
  std::vector<std::string> argv = {
      "/bin/bash",
      agent::testing::requiredEnvironment("VUD_SOURCE_DIR") + "/scripts/sample_layout.sh",
      buildDir().string()};
  if (!pictures.empty()) argv.insert(argv.begin(), {"/usr/bin/env", "VUD_FACE_MODELS=" + pictures});
  const int code = vud::testing::runProgram(argv, log.string());
  output = readFile(log);
  return code;
}

// The preview's drawing delay in the test's workspace. The sample's 2000 ms
// outwaits the face road of an optimised build; under the sanitizers, on
// a shared machine, the road delivered a frame's faces up to 2 s after the
// frame once it had started (5.6 s while it started), and a drawing later
// than the delay plus "tracks_draw_timeout" is never drawn.
constexpr int kTestDrawDelayMs = 5000;
// How long the preview draws a stream's last drawing on the frames after
// it, by the frames' own clock ("tracks_draw_timeout", the handler's
// default, set here so that the test's rule follows it).
constexpr int kTracksDrawTimeoutMs = 1000;

// Changes config/ as a user would: a free port of the sample's own (8080
// may be taken here) and the test's drawing delay; the port.
uint16_t configureForTheTest() {
  const fs::path file = workspace() / "config/static_configuration.json";
  json settings = json::parse(readFile(file));
  const uint16_t port = vud::testing::freeLoopbackPort();
  settings["frontend"]["http_server_port"] = port;
  settings["preview"]["draw_delay"] = kTestDrawDelayMs;
  settings["preview"]["tracks_draw_timeout"] = kTracksDrawTimeoutMs;
  writeFile(file, settings.dump(1, '\t'));
  return port;
}

// Milliseconds since the epoch of an ISO 8601 UTC time as the agent writes
// it ("2026-01-02T03:04:05.678000+00:00"); -1 when it is not one.
int64_t epochMilliseconds(const std::string& text) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7 ||
      text.find("+00:00") == std::string::npos) {
    return -1;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&parts)) * 1000 + millis;
}

int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The face status of "faces" in a status document; null when it has none.
json faceStatus(const std::string& document) {
  const json status = json::parse(document, nullptr, false);
  if (!status.is_object()) return json();
  const json* found = &status;
  for (const char* key : {"status", "face_recognition", kFaces}) {
    if (!found->is_object() || !found->contains(key)) return json();
    found = &found->at(key);
  }
  return *found;
}

std::set<std::string> identifiedNames(const json& faces) {
  std::set<std::string> names;
  if (!faces.is_object()) return names;
  for (const json& entry : faces.value("identified", json::array()))
    names.insert(entry.value("name", ""));
  return names;
}

// --- The face lines of the log ------------------------------------------------------------

struct FaceLine {
  std::string stream;
  int track = 0;
  bool identified = false;
  std::string name;     // of an identification
  std::string profile;  // of an identification
};

std::vector<FaceLine> faceLinesOf(const std::string& log) {
  static const std::regex kIdentified(
      R"(\*FaceTrackingHandlerImpl\* faces: stream '([^']*)' track (\d+) )"
      R"(identified as '([^']*)' \(([^)]*)\), distance [0-9.]+)");
  static const std::regex kNotInDatabase(
      R"(\*FaceTrackingHandlerImpl\* faces: stream '([^']*)' track (\d+) )"
      R"(is not in the face database)");
  std::vector<FaceLine> found;
  for (const std::string& line : linesOf(log)) {
    std::smatch match;
    if (std::regex_search(line, match, kIdentified)) {
      found.push_back({match[1], std::stoi(match[2]), true, match[3], match[4]});
    } else if (std::regex_search(line, match, kNotInDatabase)) {
      found.push_back({match[1], std::stoi(match[2]), false, "", ""});
    }
  }
  return found;
}

// --- The preview of "faces" against the clip ------------------------------------------------

struct Colours {
  int greenInBox = 0;
  int redInBox = 0;
  int green = 0;  // in the whole picture
  int red = 0;
};

// The head's box at clip frame `index`, in the preview's pixels.
std::optional<cv::Rect> previewBox(int64_t index) {
  const auto box = rig::headBox(static_cast<double>(index) / rig::kClipFps);
  if (!box) return std::nullopt;
  const double scale = static_cast<double>(kPreviewWidth) / rig::kClipWidth;
  return cv::Rect(static_cast<int>(box->x * scale), static_cast<int>(box->y * scale),
                  static_cast<int>(box->width * scale), static_cast<int>(box->height * scale));
}

// Pixels clearly of the colour of BGR channel `channel` (1 green, 2 red):
// JPEG keeps colours at half resolution, so a stroke's colour bleeds.
cv::Mat clearly(const std::vector<cv::Mat>& bgr, int channel) {
  const cv::Mat& c = bgr[static_cast<std::size_t>(channel)];
  const cv::Mat& other = bgr[channel == 1 ? 2 : 1];
  return (c > 110) & (c - bgr[0] > 60) & (c - other > 60);
}

Colours coloursOf(const cv::Mat& image, int64_t index) {
  std::vector<cv::Mat> bgr;
  cv::split(image, bgr);
  const cv::Mat green = clearly(bgr, 1);
  const cv::Mat red = clearly(bgr, 2);
  Colours counted;
  counted.green = cv::countNonZero(green);
  counted.red = cv::countNonZero(red);
  if (const std::optional<cv::Rect> box = previewBox(index)) {
    const cv::Rect inside = *box & cv::Rect(0, 0, image.cols, image.rows);
    counted.greenInBox = cv::countNonZero(green(inside));
    counted.redInBox = cv::countNonZero(red(inside));
  }
  return counted;
}

// The colours of every frame of the clip itself, scaled as the preview is:
// the photographs have green and red of their own (the astronaut's suit and
// flag), which a bracket must add to.
std::vector<Colours> clipColours(const fs::path& clip) {
  std::vector<Colours> frames;
  cv::VideoCapture capture(clip.string());
  cv::Mat frame;
  cv::Mat scaled;
  while (capture.read(frame)) {
    cv::resize(frame, scaled, cv::Size(kPreviewWidth, kPreviewHeight));
    frames.push_back(coloursOf(scaled, static_cast<int64_t>(frames.size())));
  }
  return frames;
}

// Clip frames of a segment away from its ends: a face's track outlives its
// last frame by a little, and the preview draws a face on the next frames
// for a while.
bool within(int64_t index, rig::Segment segment, double margin) {
  const double t = static_cast<double>(index) / rig::kClipFps;
  return t >= segment.begin + margin && t < segment.end - margin;
}

// The grey gap a clip frame is in; none for a frame with a face.
std::optional<rig::Segment> greyGapOf(int64_t index) {
  const double t = static_cast<double>(index) / rig::kClipFps;
  for (const rig::Segment& gap :
       {rig::kGreyAfterAstronaut, rig::kGreyAfterHopper, rig::kGreyAfterStranger}) {
    if (t >= gap.begin && t < gap.end) return gap;
  }
  return std::nullopt;
}

// Whether GET /status lists both cameras of the sample.
bool streamsKnown(uint16_t port) {
  const auto answer = agent::testing::curlRequest(port, "GET", "/status");
  const json document = json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !document.is_object()) return false;
  std::set<std::string> known;
  for (const json& source :
       document.at("status").value("stream_sources", json::array())) {
    if (source.contains("ColorSource"))
      known.insert(source.at("ColorSource").value("uuid", ""));
  }
  return known.count(kFaces) && known.count("cam1");
}

// The clip frame a preview event shows, read without parsing the event (a
// whole picture); -1 when it names none.
int64_t frameIndexOf(const std::string& event) {
  const std::string key = "\"frame_index\"";
  std::size_t at = event.find(key);
  if (at == std::string::npos) return -1;
  at = event.find_first_not_of(" :", at + key.size());
  if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(event[at]))) return -1;
  return std::strtoll(event.c_str() + at, nullptr, 10);
}

// What the preview of "faces" showed, frame by frame, while the program
// runs. One thread reads the stream as fast as it comes, another judges the
// newest event it has not judged: under the sanitizers judging a picture
// takes longer than the preview's period, and a reader that judged every
// event fell ever further behind the program (by 25 s in two plays), so
// that what it judged was no longer what the program showed then.
class PreviewWatch {
 public:
  PreviewWatch(uint16_t port, std::vector<Colours> clip)
      : clip_(std::move(clip)),
        reader_([this, port] { read(port); }),
        judge_([this] { judge(); }) {}
  ~PreviewWatch() { stop(); }

  // Once the program has ended (its end closes the stream).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (judge_.joinable()) judge_.join();
  }

  struct Shown {
    int64_t index;
    int play;  // of the clip, from 1
    int64_t at;  // the frame's capture time, ms since the epoch
    Colours colours;
    cv::Size size;
  };
  // The judged frames, in the order they came.
  std::vector<Shown> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // The index of the newest frame read; -1 before the first.
  int64_t newest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
  }
  std::string problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
  }

 private:
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void read(uint16_t port) {
    try {
      // Asked before the camera is known, the route would answer with
      // another stream's preview, or refuse and log an error.
      while (!stopping() && !streamsKnown(port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::unique_ptr<agent::testing::EventStreamClient> client;
      while (!stopping()) {
        client = std::make_unique<agent::testing::EventStreamClient>(
            port, std::string("/preview_image/sse/") + kFaces + "?jsonSerializer=true");
        if (client->header.find(" 200 ") != std::string::npos) break;
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      while (!stopping() && client) {
        std::string event = client->next();
        if (event.empty()) continue;
        const int64_t index = frameIndexOf(event);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (index >= 0) newest_ = index;
          pending_ = std::move(event);
        }
        arrived_.notify_one();
      }
    } catch (const std::exception& e) {
      setProblem(e.what());
    }
  }

  void judge() {
    for (;;) {
      std::string event;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;
        event.swap(pending_);
      }
      try {
        judgeOne(event);
      } catch (const std::exception& e) {
        setProblem(e.what());
      }
    }
  }

  void judgeOne(const std::string& event) {
    const json document = json::parse(event, nullptr, false);
    if (!document.is_object() || !document.contains("preview")) {
      setProblem("not a preview: " + event.substr(0, 200));
      return;
    }
    const std::string text = document.at("preview").get<std::string>();
    const std::string bytes = vud::utils::base64_decode_strict(text.data(), text.size());
    const cv::Mat image = cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()),
                                       cv::IMREAD_COLOR);
    const auto index = document.at("frame_index").get<int64_t>();
    if (image.empty() || index < 0 || index >= static_cast<int64_t>(clip_.size())) {
      setProblem("a preview that does not decode, or frame " + std::to_string(index));
      return;
    }
    if (!keep_.empty()) {
      cv::imwrite(keep_ + "/" + std::to_string(judged_++) + "-" + std::to_string(index) + ".png",
                  image);
    }
    Colours colours = coloursOf(image, index);
    // What the drawing added to the clip's own colours.
    const Colours& own = clip_[static_cast<std::size_t>(index)];
    colours.greenInBox -= own.greenInBox;
    colours.redInBox -= own.redInBox;
    colours.green -= own.green;
    colours.red -= own.red;
    // A jump back by more than half the clip is the camera's next play;
    // the judge passes over a few frames at most.
    if (index < lastIndex_ - rig::kClipFrames / 2) ++play_;
    lastIndex_ = index;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(
        {index, play_, epochMilliseconds(document.value("timestamp", "")), colours, image.size()});
  }

  void setProblem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (problem_.empty()) problem_ = text;
  }

  const std::vector<Colours> clip_;
  // SAMPLE_RUN_PREVIEWS names a folder to keep the judged previews in, for
  // a look at a failure.
  const std::string keep_ =
      std::getenv("SAMPLE_RUN_PREVIEWS") ? std::getenv("SAMPLE_RUN_PREVIEWS") : "";
  // The judge's own.
  int judged_ = 0;
  int play_ = 1;
  int64_t lastIndex_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool stopping_ = false;
  std::string pending_;  // the newest event not judged yet
  int64_t newest_ = -1;
  std::vector<Shown> frames_;
  std::string problem_;
  std::thread reader_;
  std::thread judge_;
};

// GET /status's "faces_in_view" of "faces", with the wall clock round the
// request: the camera stamps its frames by the same clock.
struct InView {
  int64_t asked;     // ms since the epoch, before the request
  int64_t answered;  // after the answer
  int64_t faces;
};

bool bare(const Colours& added) { return added.green <= 0 && added.red <= 0; }

// A grey frame late in its gap, from the second play on: while the road
// starts it lags seconds behind the camera.
bool lateGrey(const PreviewWatch::Shown& shown) {
  const std::optional<rig::Segment> gap = greyGapOf(shown.index);
  return gap && shown.play >= 2 &&
         static_cast<double>(shown.index) / rig::kClipFps >= gap->end - 0.5;
}

// The grey frames shown that must carry no drawing. A face's track outlives
// it by a few of the worker's frames, each drawn with the face, and the
// preview draws a stream's newest drawing on the frames after it for
// "tracks_draw_timeout" by the frames' clock: on a starved road, whose
// worker sees few frames and may pause for a second, the face can be drawn
// to the end of its gap, as the settings allow. Only the road can tell when
// the track ended: GET /status showed a face in view after a frame of the
// gap was captured, then none. A grey frame captured at least
// "tracks_draw_timeout" after that answer must be bare. That answer comes
// late on a starved road, and few of its grey frames, if any, are held to it.
std::vector<PreviewWatch::Shown> bareByRight(const std::vector<PreviewWatch::Shown>& frames,
                                             const std::vector<InView>& inView) {
  // When GET /status had told that the face before a gap was gone, after
  // the capture time `captured`.
  const auto goneAfter = [&inView](int64_t captured) -> std::optional<int64_t> {
    bool inSight = false;
    for (const InView& sample : inView) {
      if (sample.asked >= captured && sample.faces > 0) inSight = true;
      if (inSight && sample.faces == 0) return sample.answered;
    }
    return std::nullopt;
  };
  // By the first frame shown of each play's gaps.
  std::map<std::pair<int, double>, std::optional<int64_t>> faceGone;
  std::vector<PreviewWatch::Shown> held;
  for (const PreviewWatch::Shown& shown : frames) {
    const std::optional<rig::Segment> gap = greyGapOf(shown.index);
    if (!gap || shown.at < 0 || shown.play < 2) continue;
    const auto key = std::make_pair(shown.play, gap->begin);
    auto gone = faceGone.find(key);
    if (gone == faceGone.end()) gone = faceGone.emplace(key, goneAfter(shown.at)).first;
    if (gone->second && shown.at - *gone->second >= kTracksDrawTimeoutMs) held.push_back(shown);
  }
  return held;
}

// The plays of the face clip the camera has begun: it logs each reopening.
int playsBegun(const std::string& log) {
  int plays = 1;
  for (std::size_t at = log.find("*CameraHandlerImpl@faces* stream ended, reopening");
       at != std::string::npos;
       at = log.find("*CameraHandlerImpl@faces* stream ended, reopening", at + 1)) {
    ++plays;
  }
  return plays;
}

// --- /status/sse ----------------------------------------------------------------------

// The status stream, read on a thread of its own: every identification in
// it with the time its event came.
class StatusWatch {
 public:
  explicit StatusWatch(uint16_t port) : thread_([this, port] { run(port); }) {}
  ~StatusWatch() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  struct Arrival {
    std::string name;
    int64_t at;       // the identification's time, ms since the epoch
    int64_t arrived;  // when its first event came
  };
  // Identifications the stream brought after its first event.
  std::vector<Arrival> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void run(uint16_t port) {
    agent::testing::EventStreamClient client(port, "/status/sse");
    std::set<std::string> known;
    bool first = true;
    while (!stopping_) {
      const std::string event = client.next();
      const int64_t arrived = nowMilliseconds();
      if (event.empty()) continue;
      const json faces = faceStatus(event);
      if (!faces.is_object()) {
        first = false;
        continue;
      }
      for (const json& entry : faces.value("identified", json::array())) {
        const std::string at = entry.value("at", "");
        if (!known.insert(at + entry.value("profile_id", "")).second || first) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({entry.value("name", ""), epochMilliseconds(at), arrived});
      }
      first = false;
    }
  }

  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

// --- The runs ---------------------------------------------------------------------------

// What the preview showed, for messages.
std::string describe(const std::vector<PreviewWatch::Shown>& frames) {
  std::ostringstream text;
  text << frames.size() << " previews";
  if (!frames.empty()) {
    text << ", from frame " << frames.front().index << " to frame " << frames.back().index;
  }
  return text.str();
}

TEST(SampleRun, TheFaceRoadShowsItsWorkInTheStatusTheLogAndThePreview) {
  // A first run: nothing of an earlier one. Its layout is cut short after
  // the first enrolment (Grace Hopper's photograph missing), as a layout
  // hung up during the second is; the next one makes up the rest.
  fs::remove_all(workspace());
  rig::makeClip((buildDir() / "sample_faces.mp4").string());
  vud::testing::TempDir astronautOnly;
  fs::create_symlink(agent::testing::requiredEnvironment("VUD_FACE_MODELS") + "/astronaut.png",
                     astronautOnly.file("astronaut.png"));
  std::string layout;
  EXPECT_NE(layOut(layout, astronautOnly.path()), 0) << layout;
  EXPECT_NE(layout.find("enrolled Eileen Collins as person 1"), std::string::npos) << layout;
  ASSERT_EQ(layOut(layout), 0) << layout;
  EXPECT_EQ(layout.find("enrolled Eileen Collins"), std::string::npos) << layout;
  EXPECT_NE(layout.find("enrolled Grace Hopper as person 2"), std::string::npos) << layout;
  const uint16_t port = configureForTheTest();
  const std::vector<Colours> clip = clipColours(buildDir() / "sample_faces.mp4");
  ASSERT_EQ(clip.size(), static_cast<std::size_t>(rig::kClipFrames));

  LantrixProcess agent(buildDir(), workspace());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  StatusWatch statusStream(port);
  PreviewWatch preview(port, clip);

  // GET /status, sampled: "faces_in_view" in order. The clip shows one
  // face at a time, with grey between; the status follows the road, a
  // while behind the camera, so the grey shows as a 0 after a face.
  std::vector<InView> inView;
  json faces;
  const auto stranger = [](const PreviewWatch::Shown& f) { return within(f.index, rig::kStranger, 1); };
  // Any frame of hers, to her last: the preview draws a frame's faces as
  // the road knew them at that frame, so green comes only once the road has
  // identified her, late in her 4 s when the road is slow.
  const auto astronaut = [](const PreviewWatch::Shown& f) {
    return within(f.index, rig::kAstronaut, 0);
  };
  struct Seen {
    bool green = false;  // in the astronaut's box
    bool red = false;    // in the stranger's
    bool grey = false;   // a grey frame late in its gap, bare
    bool emptyAfterAFace = false;
    bool crossing = false;
    bool both = false;
    bool all() const {
      return green && red && grey && emptyAfterAFace && crossing && both;
    }
  } seen;
  const auto deadline = Clock::now() + std::chrono::seconds(2 * rig::kClipSeconds) +
                        3 * agent::testing::kProgramPatience;
  for (;;) {
    const int64_t frame = preview.newest();
    const int64_t asked = nowMilliseconds();
    const auto answer = agent::testing::curlRequest(port, "GET", "/status");
    if (answer.status == 200) {
      faces = faceStatus(answer.body);
      if (faces.is_object()) {
        const int64_t n = faces.value("faces_in_view", int64_t{-1});
        seen.emptyAfterAFace =
            seen.emptyAfterAFace ||
            (n == 0 && std::any_of(inView.begin(), inView.end(),
                                   [](const InView& sample) { return sample.faces == 1; }));
        inView.push_back({asked, nowMilliseconds(), n});
      }
      const std::set<std::string> names = identifiedNames(faces);
      seen.both = names.count(kAstronautName) && names.count(kHopperName) && faces.is_object() &&
                  faces.value("not_identified", 0) >= 1;
    }
    const std::vector<PreviewWatch::Shown> judged = preview.frames();
    for (const auto& shown : judged) {
      seen.grey = seen.grey || (lateGrey(shown) && bare(shown.colours));
      seen.green = seen.green || (astronaut(shown) && shown.colours.greenInBox >= kBracketPixels);
      seen.red = seen.red || (stranger(shown) && shown.colours.redInBox >= kBracketPixels);
    }
    seen.crossing = workspaceLog().find("of stream 'cam1' crossed 'middle_line'") !=
                    std::string::npos;
    // Stopped while Grace Hopper is previewed, long after the stranger's
    // last appearance and long before his next. A starved road shows few
    // previews: it gets as many plays as it needs to show each thing
    // judged, under the hang guard.
    const bool quiet = frame >= 60 && frame < 100;
    if ((seen.all() && quiet) || Clock::now() > deadline || !agent.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string log = workspaceLog();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  preview.stop();
  statusStream.stop();

  const std::vector<PreviewWatch::Shown> frames = preview.frames();
  const std::vector<PreviewWatch::Shown> held = bareByRight(frames, inView);
  SCOPED_TRACE(describe(frames) + ", " + std::to_string(held.size()) +
               " grey ones held to be bare; " + std::to_string(playsBegun(log)) + " plays");
  EXPECT_EQ(preview.problem(), "");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().size, cv::Size(kPreviewWidth, kPreviewHeight));

  // GET /status.
  EXPECT_TRUE(seen.both) << faces.dump();
  EXPECT_TRUE(seen.emptyAfterAFace) << [&inView] {
    std::ostringstream counts;
    for (const InView& sample : inView) counts << sample.faces << ' ';
    return counts.str();
  }();

  // The preview: green brackets round the astronaut, red ones round the
  // stranger; on grey they go, and stay gone once the road has lost the
  // face.
  EXPECT_TRUE(seen.green);
  EXPECT_TRUE(seen.red);
  EXPECT_TRUE(seen.grey) << "no grey frame late in its gap was shown bare";
  for (const auto& shown : held) {
    SCOPED_TRACE("grey frame " + std::to_string(shown.index) + " of play " +
                 std::to_string(shown.play));
    EXPECT_LE(shown.colours.green, 0);
    EXPECT_LE(shown.colours.red, 0);
  }

  // The log: each enrolled person identified with the profile, one line for
  // each appearance of the stranger, nobody else named, nothing gone wrong.
  std::set<std::string> named;
  int strangers = 0;
  for (const FaceLine& line : faceLinesOf(log)) {
    EXPECT_EQ(line.stream, "faces");
    if (line.identified) {
      named.insert(line.name + " (" + line.profile + ")");
    } else {
      ++strangers;
    }
  }
  EXPECT_EQ(named, (std::set<std::string>{"Eileen Collins (sample-astronaut)",
                                         "Grace Hopper (sample-hopper)"}));
  // At most one line for each pass of the stranger. How many passes the road
  // saw depends on the machine: a starved file camera can go dark for
  // seconds and the road miss a pass.
  const int plays = playsBegun(log);
  EXPECT_GE(strangers, 1) << log;
  EXPECT_LE(strangers, plays) << log;
  for (const std::string& line : linesOf(log)) {
    EXPECT_EQ(line.find("[error]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[fatal]"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen.crossing) << "cam1 logged no crossing";

  // /status/sse: the identifications arrive on the stream, each with its
  // time (how soon is a matter for a benchmark, not for a loaded machine).
  const std::vector<StatusWatch::Arrival> arrivals = statusStream.arrivals();
  EXPECT_FALSE(arrivals.empty());
  for (const auto& arrival : arrivals) {
    SCOPED_TRACE(arrival.name);
    EXPECT_GT(arrival.at, 0);
  }
}

TEST(SampleRun, ASecondRunEnrolsNobodyKeepsConfigAndKnowsTheAstronautAtOnce) {
  std::string layout;
  // Made by the first run, or here when this row runs alone.
  ASSERT_EQ(layOut(layout), 0) << layout;
  const uint16_t port = configureForTheTest();
  const std::string config = readFile(workspace() / "config/static_configuration.json");
  const std::string persons = agent_road_rig::readTree((workspace() / "database").string());
  ASSERT_FALSE(persons.empty());

  ASSERT_EQ(layOut(layout), 0) << layout;
  EXPECT_EQ(layout.find("enrolled"), std::string::npos) << layout;
  EXPECT_EQ(agent_road_rig::readTree((workspace() / "database").string()), persons);
  EXPECT_EQ(readFile(workspace() / "config/static_configuration.json"), config);
  // The sample persons removed by the user stay removed.
  const fs::path kept = buildDir() / "database.kept";
  fs::remove_all(kept);
  fs::rename(workspace() / "database", kept);
  const int removedCode = layOut(layout);
  const bool enrolledAgain = fs::exists(workspace() / "database");
  fs::remove_all(workspace() / "database");
  fs::rename(kept, workspace() / "database");
  EXPECT_EQ(removedCode, 0) << layout;
  EXPECT_EQ(layout.find("enrolled"), std::string::npos) << layout;
  EXPECT_FALSE(enrolledAgain);

  fs::remove_all(workspace() / "log");
  LantrixProcess agent(buildDir(), workspace());
  ASSERT_TRUE(agent.serves(port, "zazad_system")) << agent.output();
  std::vector<FaceLine> lines;
  agent_road_rig::eventually(
      [&] {
        lines = faceLinesOf(workspaceLog());
        return !lines.empty() || !agent.running();
      },
      std::chrono::seconds(rig::kClipSeconds) + 3 * agent::testing::kProgramPatience);
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  ASSERT_FALSE(lines.empty()) << workspaceLog();
  EXPECT_TRUE(lines.front().identified) << workspaceLog();
  EXPECT_EQ(lines.front().name, kAstronautName);
  EXPECT_EQ(lines.front().profile, "sample-astronaut");
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
  return files;
}

// Without a platform nothing could send the persons again: a damaged
// person is skipped with an ERROR naming its folder, the other one is
// identified, and every file stays where it was (nothing goes to the trash).
// On a copy of the laid-out workspace, Grace Hopper damaged.
TEST(SampleRun, ADamagedPersonIsSkippedAndTheOtherIdentified) {
  std::string layout;
  ASSERT_EQ(layOut(layout), 0) << layout;
  configureForTheTest();
  struct Case {
    const char* why;
    std::function<void(const fs::path& folder)> damage;
  };
  const Case kCases[] = {
      {"matched_data.json removed", [](const fs::path& folder) {
         fs::remove(folder / "matched_data.json");
       }},
      {"the template file cut short", [](const fs::path& folder) {
         for (const auto& entry : fs::directory_iterator(folder)) {
           if (entry.path().extension() != ".template") continue;
           const std::string bytes = readFile(entry.path());
           writeFile(entry.path(), bytes.substr(0, bytes.size() / 2));
         }
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::testing::TempDir scratch;
    const fs::path ws = fs::path(scratch.path()) / "ws";
    fs::create_directories(ws);
    for (const auto& entry : fs::directory_iterator(workspace())) {
      if (entry.path().filename() == "log") continue;
      fs::copy(entry.path(), ws / entry.path().filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const fs::path hopper = rig::personFolderOf(ws.string(), "sample-hopper");
    ASSERT_FALSE(hopper.empty());
    c.damage(hopper);
    const auto persons = filesBelow(ws / "database/VUD");
    const std::string log = (ws / "log").string();

    LantrixProcess agent(buildDir(), ws);
    std::vector<FaceLine> lines;
    const auto astronautIdentified = [&] {
      for (const FaceLine& line : lines)
        if (line.identified && line.profile == "sample-astronaut") return true;
      return false;
    };
    agent_road_rig::eventually(
        [&] {
          lines = faceLinesOf(agent_road_rig::readTree(log));
          return astronautIdentified() || !agent.running();
        },
        std::chrono::seconds(rig::kClipSeconds) + 3 * agent::testing::kProgramPatience);
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    const std::string text = agent_road_rig::readTree(log);
    EXPECT_TRUE(astronautIdentified()) << text;
    EXPECT_EQ(filesBelow(ws / "database/VUD"), persons) << "both folders as they were";
    EXPECT_TRUE(!fs::exists(ws / ".Trash") || fs::is_empty(ws / ".Trash"));
    bool named = false;
    for (const std::string& line : linesOf(text)) {
      named = named || (line.find("[error]") != std::string::npos &&
                        line.find(fs::relative(hopper, ws).string() +
                                  " (profile sample-hopper) is skipped") != std::string::npos);
    }
    EXPECT_TRUE(named) << text;
  }
}

}  // namespace sample_run_test
