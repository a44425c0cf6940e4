// The face road's identities in the running agent: QLantrix::run() starts
// in-process on a workspace of the face road's declaration, its face
// database served by the platform peer with the astronaut and Grace Hopper
// enrolled from other crops of their photos. Two cameras play the face clip
// in a loop (the astronaut, grey, Grace Hopper, grey, the stranger, grey):
// camera 1's splitter asks for a best shot within the committed window of a
// second; camera 2's window outlasts every appearance, so its one request
// per track goes out with the track's loss, which must then wait for the
// results. A note taker beside each human process handler reads what that
// handler is handed, and the match results the face tracking handler takes.
//
// Each camera is paced by its video worker (camera_testing::CameraPacer
// between the camera and the cropper), so that a sanitizer build on a
// loaded machine still sees every frame in the clip's own time.
//
// The persons reach the matcher some time after the workers start; only
// appearances a worker began to report after that are judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "camera_pacer.h"
#include "deze/raw_sample.h"
#include "face_road_rig.h"
#include "fake_platform.h"
#include "in_process_road_agent.h"
#include "lantrix_program.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace face_identity_road_test {

using Context = vud::data::context::v2::Context;
using face_road_rig::Enrolled;
using face_road_rig::gateId;
using face_road_rig::kEnrolledAstronaut;
using face_road_rig::kEnrolledHopper;

constexpr int kCameras = 2;
constexpr int kEarlyCamera = 1;
constexpr int kLateCamera = 2;
// Camera 2's best-shot window, longer than any appearance of the clip.
constexpr int kWholeAppearanceMs = 60000;
constexpr auto kFrameInterval = std::chrono::milliseconds(1000 / face_road_rig::kClipFps);
// Frames the worker's tracking conveyor holds before it reports the oldest.
constexpr std::size_t kWorkerDepth = 3;
// Enough for a sanitizer build on a starved machine to play the clip three
// times after setting the road up.
constexpr auto kRoadPatience = std::chrono::seconds(1500);
// The matcher's line once it holds the two enrolled persons (one matcher
// serves every camera).
constexpr const char* kPersonsInMatcher = "Update recieved: 2 templates total.";

// The gates of the human process handler's inputs, and the face tracking
// handler's match-result input.
const char* const kHumanInputs[] = {"tracks", "lost", "face_templates", "matches", "non_matches"};
constexpr const char* kMatchResults = "match_results";

// One face in one task, in the order the tasks came.
struct Note {
  int camera = 0;
  std::string gate;  // the gate's name without the camera, or "error: ..."
  int64_t track = 0;
  uint64_t time = 0;   // "tracks": the frame's clip time in milliseconds
  int64_t frame = -1;  // "tracks": the frame's index in the clip
  std::string uuid;
  std::string uuidType;
  bool found = false;   // "match_results": considered found
  std::string profile;  // "matches": the first of "db_other_match_results"
  int cut = -1;         // "non_matches": "face_cut_type"
};

Note noteOf(int camera, std::string gate, int64_t track = 0) {
  Note note;
  note.camera = camera;
  note.gate = std::move(gate);
  note.track = track;
  return note;
}

bool isResult(const std::string& gate) {
  return gate == "face_templates" || gate == "matches" || gate == "non_matches";
}

std::string text(const Context& task, const char* key) {
  const Context* member = task.findMember(key);
  return member != nullptr ? member->get<std::string>() : std::string();
}

// Notes what the queue hands it on the delivering thread, keeping no task:
// the tracking tasks hold frames and engine samples.
class NoteTaker : public QueueWorkerBase {
 public:
  explicit NoteTaker(std::weak_ptr<Queue> queue) : QueueWorkerBase(std::move(queue), "notes") {
    for (int k = 1; k <= kCameras; ++k) {
      for (const char* gate : kHumanInputs) accepted.add(gateId(k, gate));
      accepted.add(gateId(k, kMatchResults));
      accepted.add(gateId(k, "raw_tracking"));
    }
  }

  void start() override {}
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }

  std::vector<Note> notes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return taken;
  }
  // The clip time of the newest frame camera `k`'s video worker reported.
  uint64_t newestReported(int k) const { return newest[static_cast<std::size_t>(k)].load(); }

 private:
  void take(const Queue::Task& task) {
    int camera = 0;
    for (int k = 1; k <= kCameras; ++k)
      if (task.type.rfind(gateId(k, ""), 0) == 0) camera = k;
    const std::string gate = task.type.substr(gateId(camera, "").size());
    std::vector<Note> got;
    try {
      got = read(camera, gate, task);
    } catch (const std::exception& error) {
      got = {noteOf(camera, "error: " + gate + ": " + error.what())};
    }
    std::lock_guard<std::mutex> lock(mutex);
    taken.insert(taken.end(), got.begin(), got.end());
  }

  std::vector<Note> read(int camera, const std::string& gate, const Queue::Task& task) {
    std::vector<Note> got;
    if (gate == "raw_tracking") {
      std::atomic<uint64_t>& newestHere = newest[static_cast<std::size_t>(camera)];
      const uint64_t time = task.at("timestamp_millisec").get<uint64_t>();
      uint64_t seen = newestHere.load();
      while (time > seen && !newestHere.compare_exchange_weak(seen, time)) {
      }
      return got;
    }
    if (gate == "tracks") {
      for (const Context& object : task.at("objects")) {
        Note note = noteOf(camera, gate, object.at("id").get<int64_t>());
        note.time = task.at("timestamp_millisec").get<uint64_t>();
        note.frame = static_cast<int64_t>(
            task.at("camera_frame_data").at("frame_index").get_as<uint64_t>());
        note.uuid = text(object, "face_uuid");
        note.uuidType = text(object, "face_uuid_type");
        got.push_back(note);
      }
    } else if (gate == kMatchResults) {
      for (const Context& entry : task.at("matches")) {
        const Context& object = entry.at("object");
        Note note = noteOf(camera, gate, object.at("id").get<int64_t>());
        note.found = object.at("match_result").at("considered_found").get<bool>();
        got.push_back(note);
      }
    } else {
      const Context* object = task.findMember("object");
      Note note = noteOf(camera, gate,
                         object != nullptr ? object->at("id").get<int64_t>()
                                           : task.at("hashed_face_id").get<int64_t>());
      note.uuid = text(task, "face_uuid");
      note.uuidType = text(task, "face_uuid_type");
      if (const Context* others = task.findMember("db_other_match_results")) {
        if (others->size() > 0) note.profile = (*others)[0L].at("profile_id").get<std::string>();
      }
      if (const Context* cut = task.findMember("face_cut_type"))
        note.cut = static_cast<int>(cut->get<deze::RawSample::FaceCutType>());
      got.push_back(note);
    }
    return got;
  }

  Queue::Task::__TaskTypeCollection accepted;
  mutable std::mutex mutex;
  std::vector<Note> taken;
  std::array<std::atomic<uint64_t>, kCameras + 1> newest{};
};

// One track as a human process handler saw it.
struct Track {
  int camera = 0;
  int64_t id = 0;
  uint64_t firstTime = 0;
  int64_t firstFrame = -1;
  // Indexes into the notes, in order.
  std::vector<std::size_t> notes;
  bool lost = false;
};

using Tracks = std::map<std::pair<int, int64_t>, Track>;

Tracks tracksOf(const std::vector<Note>& notes) {
  Tracks tracks;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& note = notes[i];
    if (note.gate.rfind("error", 0) == 0) continue;
    Track& track = tracks[{note.camera, note.track}];
    track.camera = note.camera;
    track.id = note.track;
    if (note.gate == "tracks" && track.firstFrame < 0) {
      track.firstTime = note.time;
      track.firstFrame = note.frame;
    }
    if (note.gate == "lost") track.lost = true;
    track.notes.push_back(i);
  }
  return tracks;
}

// Whose head the clip shows at `frame`: the segments' begin times name them.
std::optional<double> segmentOf(int64_t frame) {
  const double seconds =
      static_cast<double>(frame % face_road_rig::kClipFrames) / face_road_rig::kClipFps;
  for (const face_road_rig::Segment& person :
       {face_road_rig::kAstronaut, face_road_rig::kHopper, face_road_rig::kStranger}) {
    // A track may begin a frame or two before the head is whole in view.
    if (seconds >= person.begin - 0.5 && seconds < person.end) return person.begin;
  }
  return std::nullopt;
}

// The first ended track of camera `k` of the person whose segment begins at
// `begin`, begun after `after` (clip time).
const Track* judged(const Tracks& tracks, int k, double begin, uint64_t after) {
  const Track* first = nullptr;
  for (const auto& [key, track] : tracks) {
    if (track.camera != k || track.firstFrame < 0 || track.firstTime <= after || !track.lost)
      continue;
    if (segmentOf(track.firstFrame) != begin) continue;
    if (first == nullptr || track.firstTime < first->firstTime) first = &track;
  }
  return first;
}

std::size_t count(const std::vector<Note>& notes, const Track& track, const std::string& gate,
                  bool found = false) {
  std::size_t n = 0;
  for (std::size_t i : track.notes)
    if (notes[i].gate == gate && (gate != kMatchResults || notes[i].found == found)) ++n;
  return n;
}

const Note& lossOf(const std::vector<Note>& notes, const Track& track) {
  for (std::size_t i : track.notes)
    if (notes[i].gate == "lost") return notes[i];
  throw std::logic_error("a judged track has ended");
}

// An enrolled person's judged track: one match output per found match
// result, naming the profile, no non-match, and the loss under the person's
// UUID.
void expectMatches(const std::vector<Note>& notes, const Track& track, const Enrolled& who) {
  const std::size_t found = count(notes, track, kMatchResults, true);
  EXPECT_GE(found, 1u);
  EXPECT_EQ(count(notes, track, kMatchResults, false), 0u);
  EXPECT_EQ(count(notes, track, "matches"), found) << "one match output per match";
  EXPECT_EQ(count(notes, track, "non_matches"), 0u);
  for (std::size_t i : track.notes) {
    const Note& note = notes[i];
    if (note.gate != "matches") continue;
    EXPECT_EQ(note.profile, who.profile);
    EXPECT_EQ(note.uuid, who.person);
    EXPECT_EQ(note.uuidType, "match");
  }
  EXPECT_EQ(lossOf(notes, track).uuid, who.person);
  EXPECT_EQ(lossOf(notes, track).uuidType, "match");
}

// The stranger's judged track: not found, one non-match with the frontal
// token cut.
void expectStranger(const std::vector<Note>& notes, const Track& track) {
  EXPECT_GE(count(notes, track, kMatchResults, false), 1u);
  EXPECT_EQ(count(notes, track, kMatchResults, true), 0u);
  EXPECT_EQ(count(notes, track, "matches"), 0u);
  EXPECT_EQ(count(notes, track, "non_matches"), 1u);
  for (std::size_t i : track.notes) {
    if (notes[i].gate == "non_matches") {
      EXPECT_EQ(notes[i].cut, static_cast<int>(deze::RawSample::FACE_CUT_TOKEN_FRONTAL));
    }
  }
}

// On camera 1 an enrolled person's tracking records go from "base" to the
// person's UUID as "match" within 3 s of clip time, for good.
void expectIdentifiedInView(const std::vector<Note>& notes, const Track& track,
                            const Enrolled& who) {
  std::optional<uint64_t> matchedAt;
  for (std::size_t i : track.notes) {
    const Note& note = notes[i];
    if (note.gate != "tracks") continue;
    if (note.time == track.firstTime) {
      EXPECT_EQ(note.uuidType, "base") << "its first frame";
    }
    if (!matchedAt && note.uuidType == "match") matchedAt = note.time;
    if (matchedAt) {
      EXPECT_EQ(note.uuidType, "match") << "at " << note.time << " ms";
      EXPECT_EQ(note.uuid, who.person) << "at " << note.time << " ms";
    }
  }
  ASSERT_TRUE(matchedAt) << "never matched in view";
  EXPECT_LE(*matchedAt - track.firstTime, 3000u);
}

// On camera 2 the track's one template and result come after its last
// tracking record: its loss was held for them.
void expectResultsOnlyAtTheLoss(const std::vector<Note>& notes, const Track& track) {
  EXPECT_EQ(count(notes, track, "face_templates"), 1u);
  EXPECT_EQ(count(notes, track, "matches") + count(notes, track, "non_matches"), 1u);
  bool resultYet = false;
  for (std::size_t i : track.notes) {
    if (isResult(notes[i].gate)) resultYet = true;
    if (notes[i].gate == "tracks") {
      EXPECT_FALSE(resultYet) << "a result while the face was in view, at " << notes[i].time;
    }
  }
}

TEST(FaceIdentityRoad, EnrolledFacesAreMatchedTheStrangerIsNotAndEachLossComesLast) {
  vud::testing::TempDir dir;
  const std::string ws = dir.file("ws");
  const std::string clip = dir.file("faces.mp4");
  face_road_rig::makeClip(clip);
  FakePlatform platform("device-token");
  face_road_rig::Options options;
  options.clips = {clip};
  options.cameras = kCameras;
  options.host = platform.host();
  options.token = "device-token";
  options.platformDelivery = false;
  options.webhookDelivery = false;
  options.mqttDelivery = false;
  options.pacedCameras = true;
  options.bestShotChanges = {Context(), Context{{"seek_timeout_milliseconds", kWholeAppearanceMs}}};
  face_road_rig::writeWorkspace(ws, options);
  nlohmann::json enrolled = nlohmann::json::array();
  for (const Enrolled* who : {&kEnrolledAstronaut, &kEnrolledHopper}) {
    enrolled.push_back(FakePlatform::addEvent(who->profile, who->person,
                                              std::string(who->profile) + "-t1",
                                              face_road_rig::enrolmentTemplate(ws, *who)));
  }
  platform.feed("", {{"state", "s1"}, {"events", enrolled}});

  queue_testing::LogCapture capture;
  agent_road_rig::InProcessAgent agent(ws, agent::testing::lantrixPath());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto notes = std::make_shared<NoteTaker>(queue);
  queue->addWorker(notes);
  std::vector<std::shared_ptr<camera_testing::CameraPacer>> pacers;
  for (int k = 1; k <= kCameras; ++k) {
    pacers.push_back(std::make_shared<camera_testing::CameraPacer>(
        queue, gateId(k, "frames"), gateId(k, "paced"), gateId(k, "raw_tracking"), kWorkerDepth,
        kFrameInterval));
    queue->addWorker(pacers.back());
  }

  // Until, on each camera, an appearance of each person begun after the
  // persons reached the matcher has ended.
  const double persons[] = {face_road_rig::kAstronaut.begin, face_road_rig::kHopper.begin,
                            face_road_rig::kStranger.begin};
  std::optional<std::array<uint64_t, kCameras + 1>> loadedAt;
  std::vector<Note> seen;
  Tracks tracks;
  const auto allJudged = [&] {
    if (!loadedAt) return false;
    for (int k = 1; k <= kCameras; ++k)
      for (double begin : persons)
        if (judged(tracks, k, begin, (*loadedAt)[static_cast<std::size_t>(k)]) == nullptr)
          return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kRoadPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!loadedAt && !capture.matching(kPersonsInMatcher).empty()) {
      loadedAt.emplace();
      for (int k = 1; k <= kCameras; ++k)
        (*loadedAt)[static_cast<std::size_t>(k)] = notes->newestReported(k);
    }
    seen = notes->notes();
    tracks = tracksOf(seen);
    if (allJudged()) break;
  }
  pacers.clear();
  notes.reset();
  queue.reset();
  EXPECT_EQ(agent.stop(), 0);

  for (const Note& note : seen)
    EXPECT_EQ(note.gate.rfind("error", 0), std::string::npos) << note.gate;
  ASSERT_TRUE(loadedAt) << "the persons never reached the matcher";
  std::string trackList;
  for (const auto& [key, track] : tracks)
    trackList += " " + std::to_string(track.camera) + ":" + std::to_string(track.id) + "@" +
                 std::to_string(track.firstFrame) + (track.lost ? "" : "(open)");
  ASSERT_TRUE(allJudged()) << "tracks (camera:id@first frame):" << trackList;

  for (int k = 1; k <= kCameras; ++k) {
    const uint64_t after = (*loadedAt)[static_cast<std::size_t>(k)];
    const Track& astronaut = *judged(tracks, k, face_road_rig::kAstronaut.begin, after);
    const Track& hopper = *judged(tracks, k, face_road_rig::kHopper.begin, after);
    const Track& stranger = *judged(tracks, k, face_road_rig::kStranger.begin, after);
    SCOPED_TRACE("camera " + std::to_string(k));
    {
      SCOPED_TRACE("the astronaut's track");
      expectMatches(seen, astronaut, kEnrolledAstronaut);
      if (k == kEarlyCamera) expectIdentifiedInView(seen, astronaut, kEnrolledAstronaut);
    }
    {
      SCOPED_TRACE("Grace Hopper's track");
      expectMatches(seen, hopper, kEnrolledHopper);
      if (k == kEarlyCamera) expectIdentifiedInView(seen, hopper, kEnrolledHopper);
    }
    {
      SCOPED_TRACE("the stranger's track");
      expectStranger(seen, stranger);
    }
    for (const Track* track : {&astronaut, &hopper, &stranger}) {
      SCOPED_TRACE("track " + std::to_string(track->id));
      EXPECT_GE(count(seen, *track, "face_templates"), 1u);
      if (k == kLateCamera) expectResultsOnlyAtTheLoss(seen, *track);
    }
  }

  // Every ended track, judged or not: one loss, after each of its results.
  for (const auto& [key, track] : tracks) {
    if (!track.lost) continue;
    SCOPED_TRACE("camera " + std::to_string(track.camera) + ", track " +
                 std::to_string(track.id) + " from frame " + std::to_string(track.firstFrame));
    EXPECT_EQ(count(seen, track, "lost"), 1u);
    bool lostYet = false;
    for (std::size_t i : track.notes) {
      if (seen[i].gate == "lost") lostYet = true;
      if (isResult(seen[i].gate)) {
        EXPECT_FALSE(lostYet) << seen[i].gate << " after the loss";
      }
    }
  }
}

}  // namespace face_identity_road_test
