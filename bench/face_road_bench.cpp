// The agent's face road as a user runs it: the agent itself (QLantrix)
// started in-process on the face road's workspace (face_road_rig: per
// camera the video worker, best shots, the face tracking handler and the
// human process handler; one recogniser array and one matcher for all), with
// real networks and a stored face database of the clip's two enrolled
// people plus 1,000 generated ones. Camera K plays the face clip shifted by
// 0, 4.5, 9 or 13.5 s, so that the people are in view on several cameras at
// once.
//
// BM_FaceRoad/cameras/fps/paced (a child process per run):
//   paced 1: each camera plays the clip made at `fps` (10 or 25) at that
//            rate, as a live camera: the road keeps the newest frame and
//            drops what it cannot take in time;
//   paced 0: as fast as the road takes it: the video batch camera plays a
//            list of the clip made at `fps` (120, more than the road takes),
//            and the road keeps the newest frame whenever it is free. A file
//            camera paces itself to its file's rate, so only a file of a
//            higher rate than the road's plays faster than 10 or 25 fps;
//            its frames still show the clip's 18 s in real time. The
//            decoding of the frames the road drops costs CPU time too.
//   faces_per_s            faces leaving the face tracking handlers, all
//                          cameras, per second of the window
//   frames_per_s           frames the cameras read, all cameras
//   tracked_share          the frames read with a head in view that came out
//                          of the face tracking handler with a face, over
//                          all frames read with a head in view: 1 when
//                          every face is tracked
//   appear_p50_ms, appear_p99_ms
//                          (paced only) the frame on which a person first
//                          appears (its segment's first frame) to the
//                          person's identification event leaving the human
//                          process handler; includes the 1 s best-shot
//                          window
//   shot_p50_ms, shot_p99_ms
//                          (paced only) the best shot's frame to that event
//   events, misses         identification and non-identification events
//                          in the window
//   fps_min                the slowest camera's frames per second
//   tracked_share_min      the lowest tracked share of a camera
//   identified_min         the fewest of the two enrolled people that a
//                          camera identified in the window (2: everyone
//                          on every camera)
//   cpu_ms_per_frame       the agent process's CPU time (user and system,
//                          all threads) over the window per camera-frame
//   first_event_s          the agent's start to the first identification
//                          or non-identification event: the start-up,
//                          which the window leaves out (it opens once the
//                          road has given an event, see runAgent)
//   minflt_per_frame, vcsw_per_frame, ivcsw_per_frame
//                          its minor page faults, voluntary and involuntary
//                          context switches per camera-frame: counts that
//                          tell copies and contention apart from the load
// BM_FaceRoadOnTwoCpus/cameras/loops: the paced road at 10 fps on 1, 4, 8
// and 16 cameras, the agent held to two CPUs (the first two the bench may
// use: run it under `taskset -c A,B` to choose them), beside `loops` busy
// loops on the same two, so that with more cameras the video workers
// cannot follow every frame:
//   tracked_share, tracked_share_min
//                          as above: the share of frames with a head in
//                          view that the road followed
//   astronaut_ids, hopper_ids
//                          identification events naming each enrolled
//                          person, all cameras (each camera shows each
//                          person twice in the window)
//   astronaut_ids_min, hopper_ids_min
//                          the fewest of one camera
//   carried                face tracks whose frames showed more than one
//                          person (one track going on over another's face)
//   named_wrongly          faces named after an enrolled person on a frame
//                          that shows somebody else
// BM_FaceRoadLoaded/cameras/fps/loops: a paced row beside `loops` busy
// loops, plain spinning processes of the bench's priority and CPU set,
// started before the agent and ended with the row: the road on a machine
// that other programs share.
// BM_EngineLoop/cameras, the baseline on the same decoded frames: the
// engine's own loop, one FDA-tracker capturer per camera with the worker's
// configuration, Recognizer::processing and a k = 1 search on the same
// 1,002 templates for every captured face, cameras one after another on one
// thread, as fast as it goes:
//   faces_per_s            faces searched per second
//   frame_p50_ms, frame_p99_ms
//                          a frame's capture call to its faces' search
//                          results
//
// VUD_SIMD_LEVEL forces the engine's kernel level (lanes4, avx2, avx512).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "busy_loops.h"
#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "deze/service.h"
#include "face_engine_workspace.h"
#include "face_road_rig.h"
#include "in_process_agent.h"
#include "logger.h"
#include "processes/events.h"
#include "queue/queue.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/base64.h"

namespace face_road_bench {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

// Camera K plays the clip of shift kShifts[(K - 1) % kMaxCameras].
constexpr int kMaxCameras = 4;
constexpr double kShifts[kMaxCameras] = {0, 4.5, 9, 13.5};
constexpr int kStarvedCpus = 2;
constexpr int kGenerated = 1000;
constexpr const char* kRecognizerFile = "method9v300_recognizer.xml";
constexpr const char* kCapturerFile = "common_capturer_uld_mesh.xml";
constexpr int kBatchFiles = 8;
// Two plays of the clip: every person on every camera twice.
constexpr auto kPacedWindow = std::chrono::seconds(2 * face_road_rig::kClipSeconds);
constexpr auto kBatchWindow = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(1);

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// --- Media and the enrolled database -------------------------------------------------

// A workspace whose face database holds the two enrolled people (templates
// by lantrix_enrol, as the road test makes them) and kGenerated random ones.
// Each run copies the workspace.
struct Media {
  fs::path dir;
  fs::path base;
  std::vector<std::string> enrolled;  // the two people's template records

  Media() {
    std::string pattern = (fs::temp_directory_path() / "face_road_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    base = dir / "base";
    face_road_rig::Options options;
    options.clips = clips(face_road_rig::kClipFps);
    options.platformDelivery = options.webhookDelivery = options.mqttDelivery = false;
    face_road_rig::writeWorkspace(base.string(), options);
    enrolled = {templateOf("astronaut.png", {"--scale", "0.8", "--rotate", "6", "--gamma", "1.3"}),
                templateOf("grace_hopper.jpg", {"--mirror", "--scale", "0.85"})};
    // The engine's threads stay out of the benchmark's process: children
    // are forked from it.
    if (runChild([this] { enrolAll(); }) != 0) throw std::runtime_error("enrolment failed");
  }
  ~Media() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The shifted clips made at `fps`, kept in the build tree across runs.
  static std::vector<std::string> clips(int fps) {
    const fs::path folder = VUD_BENCH_FACE_CLIPS;
    fs::create_directories(folder);
    std::vector<std::string> made;
    for (const double shift : kShifts) {
      const std::string clip = (folder / ("faces-" + std::to_string(fps) + "-" +
                                          std::to_string(static_cast<int>(shift * 10)) + ".mp4"))
                                   .string();
      face_road_rig::makeClip(clip, shift, fps);
      made.push_back(clip);
    }
    return made;
  }

  std::string templateOf(const std::string& photo, const std::vector<std::string>& crop) const {
    const fs::path out = dir / (photo + ".b64");
    std::string command = std::string("'") + LANTRIX_ENROL_PATH + "' --workspace '" +
                          base.string() + "' --template '" + VUD_BENCH_FACE_MODELS + "/" + photo +
                          "'";
    for (const std::string& option : crop) command += " " + option;
    command += " > '" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    std::ifstream in(out);
    std::string text;
    in >> text;
    return vud::utils::base64_decode_strict(text.data(), text.size());
  }

  // The database's template records: the two enrolled people first, then
  // kGenerated random ones (their short features too: the accelerated
  // search ranks by them first).
  std::vector<std::string> gallery() const {
    std::vector<std::string> records = enrolled;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> code(-7, 7);
    for (int i = 0; i < kGenerated; ++i) {
      std::vector<int> values(512 + 32);
      for (int& v : values) v = code(random);
      records.push_back(
          face_engine_workspace::templateRecordOf(face_engine_workspace::featuresOf(values)));
    }
    return records;
  }

  template <typename Work>
  static int runChild(Work work) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        work();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "face road bench: %s\n", e.what());
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Through the database's own ADD path, as lantrix_enrol --enrol does.
  void enrolAll() const {
    const fs::path conf = base / "conf" / "facerec";
    if (fs::exists(conf / "keys.json")) vud::modules::model_keys::loadFile(conf / "keys.json");
    auto engine = deze::RorurudAreravo::createService(
        (fs::path(self()).parent_path() / "lib" / "rozurezrec.so").string(), conf.string() + "/");
    auto paths = std::make_shared<ConfigurationPath>(base.string());
    paths->setDatabasePaths("VUD");
    auto logger = std::make_shared<Logger>(paths->logParamsFile, paths->logDir);
    auto service = std::make_shared<DatabaseVUD::ServiceContainer>();
    service->store(engine);
    const Context settings = vud::data::JSONSerializer::deserialize(R"({
      "host": "", "token": "", "sync_database_timeout": 60, "try_sync_database_timeout": 30,
      "desired_score": 0, "desired_far": 0, "desired_frr": 0, "anonymous_mode": true,
      "VUD_dictionary": {"template_lite": "template"},
      "VUD_method_version": {"last_template_version": "template9v300"}})");
    DatabaseFabrica factory(paths, settings, logger);
    factory.makeDatabase(settings, service);
    const std::shared_ptr<DatabaseVUD> store = factory.getDatabase();
    const std::vector<std::string> records = gallery();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string& record = records[i];
      const std::string id = std::to_string(i);
      Context add;
      add["type"] = std::string("ADD");
      add["profileId"] = "p-" + id;
      add["personId"] = "person-" + id;
      add["profileGroups"] = Context(std::initializer_list<Context::ArrayElement>{});
      add["template"]["id"] = "t-" + id;
      add["template"]["type"] = std::string("face");
      add["template"]["binaryData"] = vud::utils::base64_encode(
          reinterpret_cast<const unsigned char*>(record.data()), record.size(), false);
      Context meta;
      meta["name"] = "person " + id;
      if (!store->addPerson("p-" + id, add, meta)) throw std::runtime_error("ADD " + id);
    }
    if (!factory.getUuidMapper()->saveMapping()) throw std::runtime_error("the map");
  }
};

const Media& media() {
  static const Media instance;
  return instance;
}

// --- The agent -----------------------------------------------------------------------

// What a child reports; zeros mean it failed.
struct Report {
  double facesPerSecond = 0;
  double framesPerSecond = 0;
  double trackedShare = 0;
  double appearP50 = 0;
  double appearP99 = 0;
  double shotP50 = 0;
  double shotP99 = 0;
  double events = 0;
  double misses = 0;
  double fpsMin = 0;
  double trackedShareMin = 0;
  double identifiedMin = 0;
  double cpuMsPerFrame = 0;
  // Per enrolled person (astronaut, Grace Hopper): identification events of
  // all cameras and the fewest of one.
  double identifications[2] = {0, 0};
  double identificationsMin[2] = {0, 0};
  double carried = 0;
  double namedWrongly = 0;
  double minorFaultsPerFrame = 0;
  double voluntarySwitchesPerFrame = 0;
  double involuntarySwitchesPerFrame = 0;
  double firstEventS = 0;
};

// The whole process's resource use, all threads.
struct Usage {
  double cpuMs = 0;
  double minorFaults = 0;
  double voluntarySwitches = 0;
  double involuntarySwitches = 0;

  static Usage now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    const auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(r.ru_utime) + ms(r.ru_stime), static_cast<double>(r.ru_minflt),
            static_cast<double>(r.ru_nvcsw), static_cast<double>(r.ru_nivcsw)};
  }
};


// Takes the cameras' frames and the face tracking handlers' and human
// process handlers' outputs, each on its publishing thread.
class RoadSink : public QueueWorkerBase {
 public:
  RoadSink(std::weak_ptr<Queue> queue, int cameras, int fps)
      : QueueWorkerBase(std::move(queue), "FaceRoadSink"), fps(fps), perCamera(cameras) {
    for (int k = 1; k <= cameras; ++k) {
      accepted.add(face_road_rig::cameraId(k) + ".identified");
      accepted.add(face_road_rig::gateId(k, "frames"));
      accepted.add(face_road_rig::humanId(k) + ".events");
    }
  }
  void start() override {}
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  struct Camera {
    std::map<std::int64_t, std::int64_t> appeared;  // track id -> ms of its first frame
    std::int64_t faces = 0;
    std::int64_t frames = 0;
    std::int64_t headFrames = 0;         // frames read with a head in view
    std::int64_t trackedHeadFrames = 0;  // of them, those with a face tracked
    std::set<std::string> identified;    // enrolled profiles identified
    int identifications[2] = {0, 0};     // identification events per enrolled person
    std::map<std::int64_t, std::set<int>> peopleOfTrack;  // the people a track's frames show
    std::int64_t namedWrongly = 0;
    bool tracked = false;
  };

  void startWindow() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Camera& camera : perCamera) {
      camera.faces = camera.frames = camera.headFrames = camera.trackedHeadFrames = 0;
      camera.identified.clear();
      camera.identifications[0] = camera.identifications[1] = 0;
      camera.peopleOfTrack.clear();
      camera.namedWrongly = 0;
    }
    appearLatencies.clear();
    shotLatencies.clear();
    misses = 0;
    usageAtStart = Usage::now();
    measuring = true;
  }
  void endWindow(double seconds, Report& report) {
    std::lock_guard<std::mutex> lock(mutex);
    measuring = false;
    const Usage usage = Usage::now();
    std::int64_t faces = 0;
    std::int64_t frames = 0;
    std::int64_t headFrames = 0;
    std::int64_t trackedHeadFrames = 0;
    report.fpsMin = report.trackedShareMin = report.identifiedMin = -1;
    report.identificationsMin[0] = report.identificationsMin[1] = -1;
    const auto lowest = [](double& least, double value) {
      least = least < 0 ? value : std::min(least, value);
    };
    for (const Camera& camera : perCamera) {
      faces += camera.faces;
      frames += camera.frames;
      headFrames += camera.headFrames;
      trackedHeadFrames += camera.trackedHeadFrames;
      lowest(report.fpsMin, static_cast<double>(camera.frames) / seconds);
      lowest(report.trackedShareMin,
             camera.headFrames > 0 ? static_cast<double>(camera.trackedHeadFrames) /
                                         static_cast<double>(camera.headFrames)
                                   : 0);
      lowest(report.identifiedMin, static_cast<double>(camera.identified.size()));
      for (int person = 0; person < 2; ++person) {
        report.identifications[person] += camera.identifications[person];
        lowest(report.identificationsMin[person],
               static_cast<double>(camera.identifications[person]));
      }
      for (const auto& [track, people] : camera.peopleOfTrack)
        if (people.size() > 1) ++report.carried;
      report.namedWrongly += static_cast<double>(camera.namedWrongly);
    }
    if (frames > 0) {
      const auto perFrame = [frames](double count) { return count / static_cast<double>(frames); };
      report.cpuMsPerFrame = perFrame(usage.cpuMs - usageAtStart.cpuMs);
      report.minorFaultsPerFrame = perFrame(usage.minorFaults - usageAtStart.minorFaults);
      report.voluntarySwitchesPerFrame =
          perFrame(usage.voluntarySwitches - usageAtStart.voluntarySwitches);
      report.involuntarySwitchesPerFrame =
          perFrame(usage.involuntarySwitches - usageAtStart.involuntarySwitches);
    }
    report.facesPerSecond = static_cast<double>(faces) / seconds;
    report.framesPerSecond = static_cast<double>(frames) / seconds;
    if (headFrames > 0)
      report.trackedShare =
          static_cast<double>(trackedHeadFrames) / static_cast<double>(headFrames);
    report.appearP50 = bench_support::percentile(appearLatencies, 0.5);
    report.appearP99 = bench_support::percentile(appearLatencies, 0.99);
    report.shotP50 = bench_support::percentile(shotLatencies, 0.5);
    report.shotP99 = bench_support::percentile(shotLatencies, 0.99);
    report.events = static_cast<double>(shotLatencies.size());
    report.misses = static_cast<double>(misses);
  }
  bool allTracked() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Camera& camera : perCamera)
      if (!camera.tracked) return false;
    return true;
  }
  // The ms of the first identification or non-identification event of any
  // camera; 0 before it.
  std::int64_t firstEventMs() {
    std::lock_guard<std::mutex> lock(mutex);
    return firstEvent;
  }

 private:
  // The unshifted clip's time that a frame of camera `camera` shows (its
  // index restarts with the clip, or runs on through the batch's files).
  double shownAt(std::uint64_t index, int camera) const {
    const auto frames = static_cast<std::uint64_t>(face_road_rig::kClipSeconds * fps);
    return std::fmod(static_cast<double>(index % frames) / fps + kShifts[camera % kMaxCameras],
                     face_road_rig::kClipSeconds);
  }

  // The person a frame of `camera` shows: 0 the astronaut, 1 Grace Hopper,
  // 2 the stranger, -1 nobody.
  int personShown(std::uint64_t index, int camera) const {
    const double shown = shownAt(index, camera);
    const face_road_rig::Segment segments[] = {face_road_rig::kAstronaut, face_road_rig::kHopper,
                                               face_road_rig::kStranger};
    for (int person = 0; person < 3; ++person)
      if (shown >= segments[person].begin && shown < segments[person].end) return person;
    return -1;
  }

  // Whether a frame's "camera_frame_data" shows a head.
  bool headInView(const Context* frame, int camera) const {
    return frame != nullptr && face_road_rig::headBox(shownAt(
                                   frame->at("frame_index").get_as<std::uint64_t>(), camera));
  }

  // The time stamp of a frame back to the first frame of the segment it
  // shows.
  std::int64_t segmentStart(std::int64_t stampMs, std::uint64_t index, int camera) const {
    const double shown = shownAt(index, camera);
    for (const face_road_rig::Segment& s :
         {face_road_rig::kAstronaut, face_road_rig::kHopper, face_road_rig::kStranger}) {
      if (shown >= s.begin && shown < s.end)
        return stampMs - static_cast<std::int64_t>((shown - s.begin) * 1000);
    }
    return stampMs;
  }

  void take(const Queue::Task& task) {
    const std::int64_t now = nowMs();
    const std::string& type = task.type;
    const auto endsWith = [&type](const std::string& end) {
      return type.size() > end.size() &&
             type.compare(type.size() - end.size(), end.size(), end) == 0;
    };
    const bool tracking = endsWith(".identified");
    const bool frames = endsWith(".frames");
    const int camera = std::stoi(type.substr(tracking || frames ? 3 : 5)) - 1;
    std::lock_guard<std::mutex> lock(mutex);
    Camera& c = perCamera.at(static_cast<std::size_t>(camera));
    if (frames) {
      if (!measuring) return;
      ++c.frames;
      if (headInView(task.findMember("camera_frame_data"), camera)) ++c.headFrames;
      return;
    }
    if (tracking) {
      const Context* objects = task.findMember("objects");
      if (objects == nullptr || objects->empty()) return;
      c.tracked = true;
      const auto stamp = task.at("timestamp_millisec").get_as<std::int64_t>();
      const Context* frame = task.findMember("camera_frame_data");
      for (const Context& object : *objects) {
        const auto id = object.at("id").get_as<std::int64_t>();
        if (c.appeared.count(id) == 0) {
          c.appeared[id] =
              frame != nullptr
                  ? segmentStart(stamp, frame->at("frame_index").get_as<std::uint64_t>(), camera)
                  : stamp;
        }
      }
      if (!measuring) return;
      c.faces += static_cast<std::int64_t>(objects->size());
      if (headInView(frame, camera)) ++c.trackedHeadFrames;
      if (frame == nullptr) return;
      const int shown = personShown(frame->at("frame_index").get_as<std::uint64_t>(), camera);
      if (shown < 0) return;
      for (const Context& object : *objects) {
        c.peopleOfTrack[object.at("id").get_as<std::int64_t>()].insert(shown);
        // A match names the person's UUID, "person-0" for the astronaut.
        const Context* type = object.findMember("face_uuid_type");
        if (type == nullptr || !type->is<std::string>() || type->get<std::string>() != "match")
          continue;
        const std::string uuid = object.at("face_uuid").get<std::string>();
        const int named = uuid == "person-0" ? 0 : uuid == "person-1" ? 1 : -1;
        if (named >= 0 && named != shown) ++c.namedWrongly;
      }
      return;
    }
    const auto& event = task.at("event").get<std::shared_ptr<vud::data::events::BaseEvent>>();
    if (firstEvent == 0 && event &&
        (event->type == "identification" || event->type == "non_identification"))
      firstEvent = now;
    if (!measuring) return;
    if (event && event->type == "non_identification") ++misses;
    if (!event || event->type != "identification") return;
    if (const auto* identification =
            dynamic_cast<const vud::data::events::IdentificationEvent*>(event.get())) {
      const Context& results = identification->identificationData;
      const Context* profile =
          results.isArray() && !results.empty() ? results[0L].findMember("profile_id") : nullptr;
      if (profile != nullptr && profile->is<std::string>() &&
          enrolledProfiles.count(profile->get<std::string>()) != 0) {
        c.identified.insert(profile->get<std::string>());
        ++c.identifications[profile->get<std::string>() == "p-0" ? 0 : 1];
      }
    }
    const auto shot = static_cast<std::int64_t>(event->date.access());
    shotLatencies.push_back(static_cast<double>(now - shot));
    // One head at a time on a camera: the newest track begun before its
    // best shot.
    std::int64_t appeared = -1;
    for (const auto& [id, at] : c.appeared)
      if (at <= shot) appeared = std::max(appeared, at);
    if (appeared >= 0) appearLatencies.push_back(static_cast<double>(now - appeared));
  }

  Queue::Task::__TaskTypeCollection accepted;
  const int fps;
  std::mutex mutex;
  std::vector<Camera> perCamera;
  std::vector<double> appearLatencies;
  std::vector<double> shotLatencies;
  std::int64_t misses = 0;
  Usage usageAtStart;
  std::int64_t firstEvent = 0;
  bool measuring = false;
  // The profiles the enrolment gives the clip's two people.
  const std::set<std::string> enrolledProfiles{"p-0", "p-1"};
};

// The workspace of a run: the enrolled base with the run's declaration.
fs::path workspaceFor(int cameras, int fps, bool paced) {
  std::string pattern = (media().dir / "run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path workspace = pattern;
  fs::copy(media().base, workspace, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  face_road_rig::Options options;
  options.clips = Media::clips(fps);
  options.cameras = cameras;
  options.platformDelivery = options.webhookDelivery = options.mqttDelivery = false;
  options.syncSeconds = 60;
  options.logLevel = "WARNING";
  Context declaration = face_road_rig::declaration(options);
  if (!paced) {
    // The batch camera plays its files one after another.
    for (Context& node : declaration["pipelines"]) {
      if (node.at("internal_name").get_as<std::string>() != "CameraHandler") continue;
      Context& camera = node["color_camera"];
      const fs::path list = workspace / (camera.at("id").get_as<std::string>() + ".json");
      std::ofstream out(list);
      out << R"({"files": [)";
      for (int i = 0; i < kBatchFiles; ++i)
        out << (i ? "," : "") << R"({"source": ")" << camera.at("stream").get_as<std::string>()
            << R"(", "interleave_timespan": 0})";
      out << "]}";
      camera["provider"] = std::string("custom_video_batch");
      camera["stream"] = list.string();
    }
  }
  std::ofstream(workspace / "config" / "zazad_system.json")
      << vud::data::JSONSerializer::serialize(declaration, 2);
  std::ofstream(workspace / "config" / "log_params.json")
      << R"({"sev_level": "WARNING", "auto_flush": "yes"})";
  return workspace;
}

Report runAgent(int cameras, int fps, bool paced) {
  const fs::path workspace = workspaceFor(cameras, fps, paced);
  bench_support::InProcessAgent agent(self(), workspace);
  std::shared_ptr<Queue> queue = agent.queue(std::chrono::seconds(60));
  auto sink = std::make_shared<RoadSink>(queue, cameras, fps);
  queue->addWorker(sink);
  queue.reset();

  // The window measures the running road. At the start the matcher holds
  // its requests until the face database's first synchronisation, which
  // begins 5 s after the agent starts: a person in view before then is
  // identified only once the database is there, seconds after the best
  // shot. So the window opens once every camera tracked a face and some
  // event has left the road, and after kSettle, when the requests held
  // until then are answered; the start-up is its own counter.
  const std::int64_t started = nowMs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!sink->allTracked() || sink->firstEventMs() == 0) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("not every camera tracked a face, or no event left the road");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(kSettle);
  sink->startWindow();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(paced ? kPacedWindow : kBatchWindow);
  Report report;
  sink->endWindow(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
                  report);
  report.firstEventS = static_cast<double>(sink->firstEventMs() - started) / 1e3;
  return report;
}

// --- The engine's own loop -----------------------------------------------------------

Report runEngineLoop(int cameras) {
  cv::VideoCapture capture(Media::clips(face_road_rig::kClipFps)[0], cv::CAP_FFMPEG);
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  if (frames.size() != static_cast<std::size_t>(face_road_rig::kClipFrames))
    throw std::runtime_error("the clip did not decode whole");

  const fs::path conf = media().base / "conf" / "facerec";
  if (fs::exists(conf / "keys.json")) vud::modules::model_keys::loadFile(conf / "keys.json");
  auto service = deze::RorurudAreravo::createService(
      (fs::path(self()).parent_path() / "lib" / "rozurezrec.so").string(), conf.string() + "/");
  // The worker's recogniser: templates and searches.
  auto recognizer = service->createRecognizer(deze::Config(kRecognizerFile), true, true, false);
  std::vector<deze::light_shared_ptr<deze::Template>> gallery;
  for (const std::string& record : media().gallery()) {
    std::istringstream in(record);
    gallery.push_back(recognizer->loadTemplate(in));
  }
  const auto index = recognizer->createIndex(gallery, 1, 0);
  std::vector<deze::light_shared_ptr<deze::Capturer>> capturers;
  for (int k = 0; k < cameras; ++k)
    capturers.push_back(service->createCapturer(deze::Config(kCapturerFile)));

  const auto step = [&](std::size_t n, std::int64_t* faces, std::vector<double>* latencies) {
    for (int k = 0; k < cameras; ++k) {
      const cv::Mat& frame =
          frames[(n + static_cast<std::size_t>(kShifts[k] * face_road_rig::kClipFps)) %
                 frames.size()];
      const auto begin = std::chrono::steady_clock::now();
      const deze::RawImage image(frame.cols, frame.rows, deze::IRawImage::FORMAT_BGR, frame.data);
      for (const auto& sample : capturers[static_cast<std::size_t>(k)]->capture(image)) {
        const auto made = recognizer->processing(*sample);
        benchmark::DoNotOptimize(
            recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, {made}, *index, 1));
        if (faces == nullptr) continue;
        ++*faces;
        latencies->push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                .count());
      }
    }
  };
  // One play to settle the trackers, two measured.
  for (std::size_t n = 0; n < frames.size(); ++n) step(n, nullptr, nullptr);
  std::int64_t faces = 0;
  std::vector<double> latencies;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < 2 * frames.size(); ++n) step(n, &faces, &latencies);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  Report report;
  report.facesPerSecond = static_cast<double>(faces) / seconds;
  report.shotP50 = bench_support::percentile(latencies, 0.5);
  report.shotP99 = bench_support::percentile(latencies, 0.99);
  return report;
}

// --- Benchmarks ----------------------------------------------------------------------

void reportRoad(benchmark::State& state, const Report& road, bool paced) {
  if (road.facesPerSecond <= 0) state.SkipWithError("the agent's run failed");
  state.counters["faces_per_s"] = road.facesPerSecond;
  state.counters["frames_per_s"] = road.framesPerSecond;
  state.counters["tracked_share"] = road.trackedShare;
  state.counters["fps_min"] = road.fpsMin;
  state.counters["tracked_share_min"] = road.trackedShareMin;
  state.counters["cpu_ms_per_frame"] = road.cpuMsPerFrame;
  state.counters["minflt_per_frame"] = road.minorFaultsPerFrame;
  state.counters["vcsw_per_frame"] = road.voluntarySwitchesPerFrame;
  state.counters["ivcsw_per_frame"] = road.involuntarySwitchesPerFrame;
  state.counters["first_event_s"] = road.firstEventS;
  if (!paced) return;
  state.counters["identified_min"] = road.identifiedMin;
  state.counters["appear_p50_ms"] = road.appearP50;
  state.counters["appear_p99_ms"] = road.appearP99;
  state.counters["shot_p50_ms"] = road.shotP50;
  state.counters["shot_p99_ms"] = road.shotP99;
  state.counters["events"] = road.events;
  state.counters["misses"] = road.misses;
}

void BM_FaceRoad(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  const bool paced = state.range(2) != 0;
  media();
  Report road;
  for (auto _ : state)
    road = bench_support::inChild<Report>(
        "face road bench", [cameras, fps, paced] { return runAgent(cameras, fps, paced); });
  reportRoad(state, road, paced);
}
BENCHMARK(BM_FaceRoad)
    ->ArgNames({"cameras", "fps", "paced"})
    ->Args({1, 10, 1})
    ->Args({4, 10, 1})
    ->Args({1, 25, 1})
    ->Args({4, 25, 1})
    ->Args({1, 120, 0})
    ->Args({4, 120, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Holds the calling process to the first `count` CPUs it may use.
void useFirstCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
    throw std::runtime_error("the CPUs this process may use are not known");
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  if (sched_setaffinity(0, sizeof(chosen), &chosen) != 0)
    throw std::runtime_error("the agent could not be held to its CPUs");
}

void BM_FaceRoadOnTwoCpus(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int loops = static_cast<int>(state.range(1));
  media();
  Report road;
  for (auto _ : state) {
    road = bench_support::inChild<Report>("face road bench", [cameras, loops] {
      useFirstCpus(kStarvedCpus);
      // Started from the held process, so that they share its two CPUs.
      const bench_support::BusyLoops load(loops);
      return runAgent(cameras, face_road_rig::kClipFps, true);
    });
  }
  reportRoad(state, road, true);
  state.counters["astronaut_ids"] = road.identifications[0];
  state.counters["hopper_ids"] = road.identifications[1];
  state.counters["astronaut_ids_min"] = road.identificationsMin[0];
  state.counters["hopper_ids_min"] = road.identificationsMin[1];
  state.counters["carried"] = road.carried;
  state.counters["named_wrongly"] = road.namedWrongly;
}
BENCHMARK(BM_FaceRoadOnTwoCpus)
    ->ArgNames({"cameras", "loops"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({16, 0})
    ->Args({16, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_FaceRoadLoaded(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  const int loops = static_cast<int>(state.range(2));
  media();
  Report road;
  for (auto _ : state) {
    const bench_support::BusyLoops load(loops);
    road = bench_support::inChild<Report>(
        "face road bench", [cameras, fps] { return runAgent(cameras, fps, true); });
  }
  reportRoad(state, road, true);
}
BENCHMARK(BM_FaceRoadLoaded)
    ->ArgNames({"cameras", "fps", "loops"})
    ->Args({4, 25, 0})
    ->Args({4, 25, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_EngineLoop(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  media();
  Report loop;
  for (auto _ : state)
    loop = bench_support::inChild<Report>("face road bench",
                                          [cameras] { return runEngineLoop(cameras); });
  if (loop.facesPerSecond <= 0) state.SkipWithError("the engine loop failed");
  state.counters["faces_per_s"] = loop.facesPerSecond;
  state.counters["frame_p50_ms"] = loop.shotP50;
  state.counters["frame_p99_ms"] = loop.shotP99;
}
BENCHMARK(BM_EngineLoop)
    ->ArgName("cameras")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace face_road_bench

int main(int argc, char** argv) {
  // The test helpers read these; the engine loads its runtime from the
  // links folder.
  ::setenv("VUD_SOURCE_DIR", VUD_BENCH_SOURCE_DIR, 0);
  ::setenv("VUD_FACE_MODELS", VUD_BENCH_FACE_MODELS, 0);
  ::setenv("VUD_ENGINE_TEST_ROOT", VUD_BENCH_ENGINE_TEST_ROOT, 0);
  ::setenv("VUD_ACCEL_ONNXRUNTIME_DIR", VUD_BENCH_ORT_LINKS, 1);
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
