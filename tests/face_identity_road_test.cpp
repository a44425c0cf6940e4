// The face road's identities in the running agent: QLantrix::run() starts
// in-process on a workspace of the face road's declaration (one camera
// playing the face clip in a loop: the astronaut, grey, Grace Hopper, grey,
// the stranger, grey), its face database served by the platform peer with
// the astronaut and Grace Hopper enrolled from other crops of their photos.
// A note taker beside the human process handler reads what that handler is
// handed, and the match results the face tracking handler takes.
//
// The camera is paced by the video worker (camera_testing::CameraPacer
// between the camera and the cropper), so that a sanitizer build on a
// loaded machine still sees every frame in the clip's own time.
//
// The persons reach the matcher some time after the worker starts; only
// appearances the worker began to report after that are judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "camera_pacer.h"
#include "deze/raw_sample.h"
#include "face_road_rig.h"
#include "fake_platform.h"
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

constexpr int kCamera = 1;
constexpr auto kFrameInterval = std::chrono::milliseconds(1000 / face_road_rig::kClipFps);
// Frames the worker's tracking conveyor holds before it reports the oldest.
constexpr std::size_t kWorkerDepth = 3;
// Enough for a sanitizer build on a starved machine to play the clip three
// times after setting the road up.
constexpr auto kRoadPatience = std::chrono::seconds(1500);
// The matcher's line once it holds the two enrolled persons.
constexpr const char* kPersonsInMatcher = "Update recieved: 2 templates total.";

// The gates of the human process handler's inputs, and the face tracking
// handler's match-result input.
const char* const kHumanInputs[] = {"tracks", "lost", "face_templates", "matches", "non_matches"};
constexpr const char* kMatchResults = "match_results";

// One face in one task, in the order the tasks came.
struct Note {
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

Note noteOf(std::string gate, int64_t track = 0) {
  Note note;
  note.gate = std::move(gate);
  note.track = track;
  return note;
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
    for (const char* gate : kHumanInputs) accepted.add(gateId(kCamera, gate));
    accepted.add(gateId(kCamera, kMatchResults));
    accepted.add(gateId(kCamera, "raw_tracking"));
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
  // The clip time of the newest frame the video worker has reported.
  uint64_t newestReported() const { return newest.load(); }

 private:
  void take(const Queue::Task& task) {
    const std::string gate = task.type.substr(gateId(kCamera, "").size());
    std::vector<Note> got;
    try {
      got = read(gate, task);
    } catch (const std::exception& error) {
      got = {noteOf("error: " + gate + ": " + error.what())};
    }
    std::lock_guard<std::mutex> lock(mutex);
    taken.insert(taken.end(), got.begin(), got.end());
  }

  std::vector<Note> read(const std::string& gate, const Queue::Task& task) {
    std::vector<Note> got;
    if (gate == "raw_tracking") {
      const uint64_t time = task.at("timestamp_millisec").get<uint64_t>();
      uint64_t seen = newest.load();
      while (time > seen && !newest.compare_exchange_weak(seen, time)) {
      }
      return got;
    }
    if (gate == "tracks") {
      for (const Context& object : task.at("objects")) {
        Note note = noteOf(gate, object.at("id").get<int64_t>());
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
        Note note = noteOf(gate, object.at("id").get<int64_t>());
        note.found = object.at("match_result").at("considered_found").get<bool>();
        got.push_back(note);
      }
    } else {
      const Context* object = task.findMember("object");
      Note note = noteOf(gate, object != nullptr ? object->at("id").get<int64_t>()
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
  std::atomic<uint64_t> newest{0};
};

// One track as the human process handler saw it.
struct Track {
  int64_t id = 0;
  uint64_t firstTime = 0;
  int64_t firstFrame = -1;
  // Indexes into the notes, in order.
  std::vector<std::size_t> notes;
  bool lost = false;
};

std::map<int64_t, Track> tracksOf(const std::vector<Note>& notes) {
  std::map<int64_t, Track> tracks;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& note = notes[i];
    if (note.gate.rfind("error", 0) == 0) continue;
    Track& track = tracks[note.track];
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

// The first track of the person whose segment begins at `begin` that began
// after `after` (clip time) and has ended.
const Track* judged(const std::map<int64_t, Track>& tracks, double begin, uint64_t after) {
  const Track* first = nullptr;
  for (const auto& [id, track] : tracks) {
    if (track.firstFrame < 0 || track.firstTime <= after || !track.lost) continue;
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

// An enrolled person's judged track: "base" first, the person's UUID as
// "match" within 3 s of clip time and for good from then on; one match
// output per found match result, naming the profile, and no non-match.
void expectIdentified(const std::vector<Note>& notes, const Track& track, const Enrolled& who) {
  SCOPED_TRACE(std::string("the track of ") + who.person);
  std::optional<uint64_t> matchedAt;
  for (std::size_t i : track.notes) {
    const Note& note = notes[i];
    if (note.gate != "tracks") continue;
    if (note.time == track.firstTime) EXPECT_EQ(note.uuidType, "base") << "its first frame";
    if (!matchedAt && note.uuidType == "match") matchedAt = note.time;
    if (matchedAt) {
      EXPECT_EQ(note.uuidType, "match") << "at " << note.time << " ms";
      EXPECT_EQ(note.uuid, who.person) << "at " << note.time << " ms";
    }
  }
  ASSERT_TRUE(matchedAt) << "never matched";
  EXPECT_LE(*matchedAt - track.firstTime, 3000u);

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
}

TEST(FaceIdentityRoad, EnrolledFacesAreMatchedTheStrangerIsNotAndEachLossComesLast) {
  vud::testing::TempDir dir;
  const std::string ws = dir.file("ws");
  const std::string clip = dir.file("faces.mp4");
  face_road_rig::makeClip(clip);
  FakePlatform platform("device-token");
  face_road_rig::Options options;
  options.clips = {clip};
  options.host = platform.host();
  options.token = "device-token";
  options.platformDelivery = false;
  options.webhookDelivery = false;
  options.mqttDelivery = false;
  options.pacedCameras = true;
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
  auto pacer = std::make_shared<camera_testing::CameraPacer>(
      queue, gateId(kCamera, "frames"), gateId(kCamera, "paced"),
      gateId(kCamera, "raw_tracking"), kWorkerDepth, kFrameInterval);
  queue->addWorker(pacer);

  // Until an appearance of each person, begun after the persons reached the
  // matcher, has ended.
  std::optional<uint64_t> loadedAt;
  std::vector<Note> seen;
  std::map<int64_t, Track> tracks;
  const auto deadline = std::chrono::steady_clock::now() + kRoadPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!loadedAt && !capture.matching(kPersonsInMatcher).empty())
      loadedAt = notes->newestReported();
    seen = notes->notes();
    tracks = tracksOf(seen);
    if (loadedAt && judged(tracks, face_road_rig::kAstronaut.begin, *loadedAt) &&
        judged(tracks, face_road_rig::kHopper.begin, *loadedAt) &&
        judged(tracks, face_road_rig::kStranger.begin, *loadedAt))
      break;
  }
  pacer.reset();
  notes.reset();
  queue.reset();
  EXPECT_EQ(agent.stop(), 0);

  for (const Note& note : seen) EXPECT_EQ(note.gate.rfind("error", 0), std::string::npos) << note.gate;
  ASSERT_TRUE(loadedAt) << "the persons never reached the matcher";
  std::string trackList;
  for (const auto& [id, track] : tracks)
    trackList += " " + std::to_string(id) + "@" + std::to_string(track.firstFrame) +
                 (track.lost ? "" : "(open)");
  const Track* astronaut = judged(tracks, face_road_rig::kAstronaut.begin, *loadedAt);
  const Track* hopper = judged(tracks, face_road_rig::kHopper.begin, *loadedAt);
  const Track* stranger = judged(tracks, face_road_rig::kStranger.begin, *loadedAt);
  ASSERT_TRUE(astronaut && hopper && stranger)
      << "persons in the matcher at " << *loadedAt << " ms; tracks (id@first frame):" << trackList;

  expectIdentified(seen, *astronaut, kEnrolledAstronaut);
  expectIdentified(seen, *hopper, kEnrolledHopper);

  // The stranger: not found, one non-match with the frontal token cut.
  EXPECT_GE(count(seen, *stranger, kMatchResults, false), 1u);
  EXPECT_EQ(count(seen, *stranger, kMatchResults, true), 0u);
  EXPECT_EQ(count(seen, *stranger, "matches"), 0u);
  ASSERT_EQ(count(seen, *stranger, "non_matches"), 1u);
  for (std::size_t i : stranger->notes) {
    if (seen[i].gate == "non_matches") {
      EXPECT_EQ(seen[i].cut, static_cast<int>(deze::RawSample::FACE_CUT_TOKEN_FRONTAL));
    }
  }

  // Every ended track, judged or not: one loss, after each of its results.
  for (const auto& [id, track] : tracks) {
    if (!track.lost) continue;
    SCOPED_TRACE("track " + std::to_string(id) + " from frame " +
                 std::to_string(track.firstFrame));
    EXPECT_EQ(count(seen, track, "lost"), 1u);
    bool lostYet = false;
    for (std::size_t i : track.notes) {
      const std::string& gate = seen[i].gate;
      if (gate == "lost") lostYet = true;
      if (gate == "face_templates" || gate == "matches" || gate == "non_matches") {
        EXPECT_FALSE(lostYet) << gate << " after the loss";
      }
    }
  }
  for (const Track* track : {astronaut, hopper, stranger}) {
    EXPECT_GE(count(seen, *track, "face_templates"), 1u) << "track " << track->id;
  }
}

}  // namespace face_identity_road_test
