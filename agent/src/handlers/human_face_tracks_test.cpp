// The face side of the human process handler: face tracks into persons on a
// real queue, identity levels, identification events from the database's
// reports, and the face hide control check on persons built from records.
// Engine samples are handles over the fake engine table.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>

#include "deze/raw_sample.h"
#include "deze/template.h"
#include "fake_engine.h"
#include "handlers/human_handler_rig.h"
#include "handlers/human_process_handler.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "processes/events.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "vud/data/bson_serializer.h"
#include "vud/data/json_serializer.h"

namespace human_face_tracks_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using process_testing::positionPicture;
using vud::data::JSONSerializer;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using human_handler_testing::asPerson;
using human_handler_testing::eventOf;
using human_handler_testing::framed;
using human_handler_testing::gate;
using human_handler_testing::HumanHandlerRig;
using human_handler_testing::kEvents;
using human_handler_testing::kLost;
using human_handler_testing::kUpdates;
using human_handler_testing::ofType;
using human_handler_testing::picture;

constexpr const char* kFaces = "src.faces";
constexpr const char* kFaceLost = "src.face_lost";
constexpr const char* kMatch = "src.match";
constexpr const char* kNonMatch = "src.non_match";
constexpr const char* kTemplates = "src.templates";

constexpr const char* kEmptyHandleText =
    "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.";

// The node "human" on stream "cam1" with `hideControl` (JSON, or none), its
// face gates fed by the src.* types and its outputs recorded.
Context humanEntry(const char* hideControl = nullptr) {
  Context entry{{"id", "human"}, {"internal_name", "HumanProcessHandler"}, {"stream_uuid", "cam1"}};
  if (hideControl != nullptr) {
    entry["face_events"]["face_hide_control"] = JSONSerializer::deserialize(hideControl);
  }
  entry["gates"] = arrayOf(
      {gate("in", "human.faces", "face_tracking"), gate("in", "human.face_lost", "face_lost"),
       gate("in", "human.match", "match_in"), gate("in", "human.non_match", "non_match_in"),
       gate("in", "human.templates", "template_in"), gate("out", kUpdates, "process_update"),
       gate("out", kLost, "process_lost"), gate("out", kEvents, "event_post")});
  return entry;
}

Context pipelineWith(Context entry) {
  Context relations;
  relations["human.faces"] = arrayOf({Context(kFaces)});
  relations["human.face_lost"] = arrayOf({Context(kFaceLost)});
  relations["human.match"] = arrayOf({Context(kMatch)});
  relations["human.non_match"] = arrayOf({Context(kNonMatch)});
  relations["human.templates"] = arrayOf({Context(kTemplates)});
  return node_testing::compiledSettings({std::move(entry)}, std::move(relations));
}

constexpr const char* kWatchR1 =
    R"({"enable": true, "target_profile_groups": [], "target_region_ids": ["r1"],
        "force_no_profile_group_check": true})";

// Engine objects of the fake table; it outlives every handle the test makes.
struct FakeEngine {
  SampleHandle sample(int width = 4, int height = 3, deze_testing::FakeSample** fake = nullptr) {
    auto* s = new deze_testing::FakeSample(&destructions);
    s->width = width;
    s->height = height;
    if (fake != nullptr) *fake = s;
    return SampleHandle::make(table, s);
  }
  TemplateHandle templ() {
    return TemplateHandle::make(table, new deze_testing::FakeTemplate(&destructions));
  }

  deze_testing::Destructions destructions;
  deze::light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
};

// A face object of track `id` as the face pipeline hands it over.
Context faceObject(int64_t id, const SampleHandle& sample, cv::Rect_<int> box = {4, 4, 8, 8},
                   const std::string& uuid = "", const std::string& uuidType = "base") {
  Context o = process_testing::faceObject(Context(sample), 0.5f, false,
                                          uuid.empty() ? "base-" + std::to_string(id) : uuid,
                                          uuidType, false);
  o["id"] = id;
  o["__cv_bbox"] = box;
  return o;
}

Queue::Task faceTask(uint64_t time, std::vector<Context> objects) {
  return framed(kFaces, time, std::move(objects));
}

Queue::Task lossTask(uint64_t time, int64_t id, std::vector<Context> objects = {}) {
  Queue::Task task = framed(kFaceLost, time, std::move(objects));
  task["hashed_face_id"] = id;
  return task;
}

// A match (with the candidate "prof-1" in group "g1" unless `results` is
// given) or a non-match of track `id`.
Queue::Task report(bool match, uint64_t time, int64_t id, const SampleHandle& sample,
                   const std::string& uuid = "", Context results = Context()) {
  Queue::Task task = framed(match ? kMatch : kNonMatch, time, {});
  Context& object = task["object"];
  object["id"] = id;
  object["__full_frame_bbox"] = Context{0.125, 0.25, 0.375, 0.5};
  object["sdk_sample"] = sample;
  if (match) {
    Context candidate = JSONSerializer::deserialize(
        R"({"person_meta_data": {"name": "Ann", "profile_groups": ["g1"]},
            "distance": 0.2, "fa_r": 0.01, "fr_r": 0.02, "score": 0.9})");
    object["match_result"]["candidates"] = arrayOf({candidate});
    task["db_other_match_results"] =
        results.empty() ? JSONSerializer::deserialize(
                              R"([{"profile_id": "prof-1", "group_ids": ["g1"], "score": 0.9},
                                  {"profile_id": "prof-2", "group_ids": [], "score": 0.5}])")
                        : results;
  }
  task["face_uuid"] = uuid.empty() ? (match ? "match-" : "local-") + std::to_string(id) : uuid;
  task["face_uuid_type"] = match ? "match" : "local";
  return task;
}

Queue::Task templateTask(int64_t id, const SampleHandle& sample, const TemplateHandle& templ) {
  Queue::Task task = framed(kTemplates, 1000, {});
  task["object"]["id"] = id;
  task["object"]["quality"] = 0.9f;
  task["object"]["template"] = templ;
  task["object"]["sdk_sample"] = sample;
  task["face_uuid"] = "base-" + std::to_string(id);
  task["face_uuid_type"] = "base";
  return task;
}

// The face track ids of each person of an update, persons ordered by their
// first track id.
std::set<std::vector<int64_t>> personsOf(const Queue::Task& update) {
  std::set<std::vector<int64_t>> persons;
  for (const Context& leaf : update.at("processes")) {
    const auto person = asPerson(leaf);
    auto lock = person->getLocker();
    std::vector<int64_t> tracks;
    for (const auto& face : person->faces) tracks.push_back(face->numericalId);
    persons.insert(tracks);
  }
  return persons;
}

std::shared_ptr<processes::FaceProcess> faceIn(const Queue::Task& update, int64_t track) {
  for (const Context& leaf : update.at("processes")) {
    const auto person = asPerson(leaf);
    auto lock = person->getLocker();
    for (const auto& face : person->faces)
      if (face->numericalId == track) return face;
  }
  return nullptr;
}

class FaceRig : public HumanHandlerRig {
 public:
  explicit FaceRig(const char* hideControl = nullptr)
      : HumanHandlerRig(pipelineWith(humanEntry(hideControl))) {}

  // Settings applied on the test's thread, before start().
  void apply(const char* hideControl) { applyPipeline(pipelineWith(humanEntry(hideControl))); }
};

// --- Face tracks ----------------------------------------------------------------------

TEST(HumanFaceTracks, TracksFoundAndUpdatePersonsAndAMistypedIdStopsTheTask) {
  FakeEngine engine;
  Context mistyped = faceObject(5, engine.sample());
  mistyped["id"] = "5";
  using Persons = std::set<std::vector<int64_t>>;
  struct Step {
    std::vector<Context> objects;
    Persons persons;
    std::size_t boxesOfTrack1;
    std::size_t errors;
    const char* why;
  };
  // In order, one task each.
  const Step kSteps[] = {
      {{faceObject(1, engine.sample()), faceObject(2, engine.sample())},
       {{1}, {2}},
       1,
       0,
       "two new faces and no bodies: a person each"},
      {{faceObject(1, engine.sample(), {6, 6, 8, 8})},
       {{1}, {2}},
       2,
       0,
       "the same track again: the same face record, one more box"},
      {{faceObject(1, engine.sample(), {7, 7, 8, 8}), mistyped, faceObject(9, engine.sample())},
       {{1}, {2}},
       3,
       1,
       "an id of another type fails there: the face before keeps its update, the one after is "
       "never made"},
      {{faceObject(3, engine.sample())}, {{1}, {2}, {3}}, 3, 1, "the next task is handled"},
  };
  FaceRig r;
  r.start();
  std::shared_ptr<processes::FaceProcess> first;
  uint64_t time = 1000;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.why);
    r.run({faceTask(time, step.objects)});
    if (step.errors > 0) {
      ASSERT_TRUE(r.rig.waitForErrors(step.errors));
    }
    EXPECT_EQ(r.rig.errorTexts().size(), step.errors);
    EXPECT_EQ(personsOf(r.lastUpdate()), step.persons);
    const auto face = faceIn(r.lastUpdate(), 1);
    if (!first) first = face;
    ASSERT_EQ(face, first);
    auto lock = face->getLocker();
    EXPECT_EQ(face->rectHistory.size(), step.boxesOfTrack1);
    time += 40;
  }
  EXPECT_EQ(r.rig.errorTexts()[0],
            std::string("Context type mismatch: ") + typeid(int64_t).name() + " was requested");
}

TEST(HumanFaceTracks, UnknownAndRepeatedLossesDoNothing) {
  queue_testing::LogCapture log;
  FakeEngine engine;
  FaceRig r;
  r.start();
  // Track 5's first object cannot be read: its face is never made.
  Context unreadable = faceObject(5, engine.sample());
  unreadable.erase("quality");
  r.run({faceTask(1000, {faceObject(1, engine.sample())}), lossTask(1100, 1),
         faceTask(1150, {unreadable})});
  ASSERT_EQ(ofType(*r.recorder, kLost).size(), 1u);
  ASSERT_TRUE(r.rig.waitForErrors(1));
  const std::size_t lines = log.lines().size();
  const std::size_t received = r.recorder->receivedCount();

  // Never seen, lost before, never made.
  r.run({lossTask(1200, 77), lossTask(1300, 1), lossTask(1350, 5)});
  EXPECT_EQ(ofType(*r.recorder, kLost).size(), 1u);
  EXPECT_TRUE(ofType(*r.recorder, kEvents).empty());
  EXPECT_EQ(r.recorder->receivedCount(), received + 4) << "the three updates and the mark's";
  const auto after = log.lines();
  for (std::size_t i = lines; i < after.size(); ++i) {
    if (after[i].message.find("x.mark") != std::string::npos) continue;
    EXPECT_EQ(after[i].message.find("HumanProcessHandler"), std::string::npos) << after[i].message;
  }
}

TEST(HumanFaceTracks, LosingTheLastFaceReportsEventsHideControlLossAndUpdateInOrder) {
  FakeEngine engine;
  FaceRig r(kWatchR1);
  r.start();

  // The face stays in the watched region r1: its "in" event at once, which
  // becomes the person's last region event.
  Context face = faceObject(1, engine.sample());
  face["presence"] =
      arrayOf({process_testing::presenceRecord("p1", 900, 1000, 22, 25, false, "r1")});
  r.run({faceTask(1000, {face})});
  const auto person = asPerson(r.lastUpdate().at("processes")[0L]);
  ASSERT_EQ(ofType(*r.recorder, kEvents).size(), 1u);

  // A body of the person that ended inside r1 (bodies come from body
  // tracks, which this handler does not take yet).
  std::shared_ptr<processes::BodyProcess> body;
  {
    auto lock = person->getLocker();
    body = std::make_shared<processes::BodyProcess>(person->counter, 1000);
    body->parent = person;
    body->contextualizeSettings = person->contextualizeSettings;
    Context object{{"id", int64_t{4}}, {"confidence", 0.9}};
    object["__cv_bbox"] = cv::Rect_<int>(2, 2, 20, 40);
    object["presence"] =
        arrayOf({process_testing::presenceRecord("b1", 900, 1000, 22, 25, false, "r1")});
    body->update(process_testing::processFrame(1000, 25, picture(), arrayOf({object})),
                 processes::DataAdapter());
    body->finalized = true;
    person->bodies.push_back(body);
  }

  const std::size_t before = r.recorder->receivedCount();
  r.run({lossTask(1100, 1)});
  std::vector<Queue::Task> after = r.recorder->received();
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  std::vector<std::string> order;
  for (const Queue::Task& task : after)
    order.push_back(task.type == kEvents ? eventOf(task)->type : task.type);
  EXPECT_EQ(order,
            (std::vector<std::string>{"roi", "face_hide_control", kLost, kUpdates, kUpdates}))
      << "the face's out event, the check, the loss, the task's update, the mark's";
  EXPECT_EQ(asPerson(after[2].at("processes")[0L]), person);
  EXPECT_TRUE(after[3].at("processes").empty());
  auto lock = person->getLocker();
  EXPECT_TRUE(person->finalized);
}

TEST(HumanFaceTracks, ALossWithoutAPictureStillEndsThePerson) {
  FakeEngine engine;
  FaceRig r(kWatchR1);
  r.start();
  Context face = faceObject(1, engine.sample());
  face["presence"] =
      arrayOf({process_testing::presenceRecord("p1", 900, 1000, 22, 25, false, "r1")});
  r.run({faceTask(1000, {face})});
  ASSERT_EQ(ofType(*r.recorder, kEvents).size(), 1u);

  // The face's "out" event is due but cannot be pictured: the loss fails,
  // and the person is ended and reported all the same.
  Queue::Task loss = lossTask(1100, 1);
  loss.erase("image");
  r.run({std::move(loss)});
  ASSERT_TRUE(r.rig.waitForErrors(1));
  EXPECT_EQ(r.rig.errorTexts()[0], "map::at: no member \"image\"") << "the missing picture";
  EXPECT_EQ(ofType(*r.recorder, kEvents).size(), 1u);
  EXPECT_EQ(ofType(*r.recorder, kLost).size(), 1u);
  EXPECT_TRUE(r.lastUpdate().at("processes").empty());
}

TEST(HumanFaceTracks, APromiseInTheObjectGetsTheFaceAtEveryUpdateAndAtItsLoss) {
  FakeEngine engine;
  FaceRig r;
  r.start();
  processes::FaceProcessPromise promise;
  auto future = promise.get_future();
  const auto withPromise = [&](int x) {
    Context o = faceObject(1, engine.sample(), {x, 4, 8, 8});
    o["this_face_process_promise"] = promise;
    return o;
  };

  r.run({faceTask(1000, {faceObject(2, engine.sample()), withPromise(4)})});
  const auto face = future.get();
  ASSERT_EQ(face, faceIn(r.lastUpdate(), 1));
  r.run({faceTask(1040, {withPromise(6)})});
  EXPECT_EQ(future.get(), face);
  {
    auto lock = face->getLocker();
    EXPECT_EQ(face->rectHistory.rbegin()->second.x, 6) << "the latest update";
  }
  r.run({lossTask(1100, 1, {withPromise(6)})});
  EXPECT_EQ(future.get(), face);
  auto lock = face->getLocker();
  EXPECT_TRUE(face->finalized);
  EXPECT_EQ(future.status(), vud::spoilable_future::future_status::taken);
}

TEST(HumanFaceTracks, APromiseOfAnotherTypeFailsWithTheTypeMismatch) {
  FakeEngine engine;
  FaceRig r;
  r.start();
  const std::string expected = std::string("Context type mismatch: ") +
                               typeid(processes::FaceProcessPromise).name() + " was requested";
  const std::vector<Context> wrong = {
      Context(vud::spoilable_future::promise<std::shared_ptr<processes::FaceProcess>>()),
      Context(int64_t{5})};
  int64_t track = 1;
  for (const Context& content : wrong) {
    Context o = faceObject(track++, engine.sample());
    o["this_face_process_promise"] = content;
    r.run({faceTask(1000, {o})});
  }
  ASSERT_TRUE(r.rig.waitForErrors(2));
  EXPECT_EQ(r.rig.errorTexts(), (std::vector<std::string>{expected, expected}));
}

TEST(HumanFaceTracks, TemplatesForUnknownAndEndedFacesAreOnlyLogged) {
  queue_testing::LogCapture log;
  FakeEngine engine;
  FaceRig r;
  r.apply(nullptr);
  HumanProcessHandlerImpl& impl = r.impl();
  std::shared_ptr<Queue> queue = r.rig.queue;
  Queue::Task faces = faceTask(1000, {faceObject(1, engine.sample())});
  impl.handleFaceTracking(faces, queue);
  impl.faceProcesses[5];  // an entry whose face is gone

  for (int64_t id : {1, 4, 5}) {
    Queue::Task task = templateTask(id, engine.sample(), engine.templ());
    impl.handleTemplateCreated(task, queue);
  }
  const auto unknown =
      log.matching("*HumanProcessHandlerImpl* ::handleTemplateCreated no face with id 4");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].severity, boost::log::trivial::debug);
  const auto ended =
      log.matching("*HumanProcessHandlerImpl* ::handleTemplateCreated null face process - 5");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].severity, boost::log::trivial::warning);
  EXPECT_EQ(log.matching("::handleTemplateCreated").size(), 2u);
  const auto face = impl.faceProcesses.at(1).lock();
  EXPECT_TRUE(face->bestTemplate) << "a live face takes its template";
  EXPECT_TRUE(r.recorder->received().empty());
}

// --- Identity levels ----------------------------------------------------------------

TEST(HumanFaceTracks, IdentityLevelsOfThePerson) {
  struct Step {
    const char* uuid;
    const char* type;  // "base", "local" or "match" (a match report)
    int level;
    const char* id;  // nullptr: the face's generated identifier
  };
  struct Case {
    std::vector<Step> steps;
    const char* why;
  };
  const Case kCases[] = {
      {{{"b1", "base", 1, nullptr}}, "a generated face identifier gives level 1"},
      {{{"L1", "local", 2, "L1"}}, "a local identifier gives level 2"},
      {{{"L1", "local", 2, "L1"}, {"M1", "match", 3, "M1"}, {"L2", "local", 3, "M1"}},
       "a match gives level 3, which a later local identifier never replaces"},
      {{{"L1", "local", 2, "L1"}, {"L2", "local", 2, "L1"}}, "at equal levels the first stays"},
  };
  FakeEngine engine;
  FaceRig r;
  r.apply(nullptr);
  HumanProcessHandlerImpl& impl = r.impl();
  std::shared_ptr<Queue> queue = r.rig.queue;
  int64_t track = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ++track;
    uint64_t time = 1000;
    for (const Step& step : c.steps) {
      time += 40;
      if (std::string(step.type) == "match") {
        Queue::Task task = report(true, time, track, engine.sample(), step.uuid);
        impl.handleMatchData(task, queue);
      } else {
        Queue::Task task = faceTask(
            time, {faceObject(track, engine.sample(), {4, 4, 8, 8}, step.uuid, step.type)});
        impl.handleFaceTracking(task, queue);
      }
      const auto face = impl.faceProcesses.at(track).lock();
      const auto person = std::dynamic_pointer_cast<processes::HumanProcess>(face->parent.lock());
      auto lock = person->getLocker();
      EXPECT_EQ(person->idPriority, step.level) << step.uuid;
      EXPECT_EQ(person->id, step.id != nullptr ? std::string(step.id) : face->id) << step.uuid;
    }
  }
}

// --- Identification events -------------------------------------------------------------

TEST(HumanFaceEvents, OutcomePerPersonFromMatchesAndNonMatches) {
  struct Case {
    std::vector<bool> reports;  // true: match
    std::vector<std::string> sent;
    const char* stored;
    const char* why;
  };
  const Case kCases[] = {
      {{true}, {"identification"}, "identification", "a match"},
      {{false}, {"non_identification"}, "non_identification", "a non-match"},
      {{false, true},
       {"non_identification", "identification"},
       "identification",
       "a later match upgrades the person"},
      {{true, false}, {"identification"}, "identification", "no non-match after a match"},
      {{true, true}, {"identification"}, "identification", "one identification only"},
      {{false, false}, {"non_identification"}, "non_identification", "one non-match only"},
  };
  FakeEngine engine;
  FaceRig r;
  r.start();
  int64_t track = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ++track;
    const std::size_t before = ofType(*r.recorder, kEvents).size();
    std::vector<Queue::Task> tasks;
    tasks.push_back(faceTask(1000, {faceObject(track, engine.sample())}));
    for (bool match : c.reports) tasks.push_back(report(match, 1040, track, engine.sample()));
    r.run(std::move(tasks));
    std::vector<std::string> sent;
    const auto posted = ofType(*r.recorder, kEvents);
    for (std::size_t i = before; i < posted.size(); ++i) sent.push_back(eventOf(posted[i])->type);
    EXPECT_EQ(sent, c.sent);
    const auto person = std::dynamic_pointer_cast<processes::HumanProcess>(
        faceIn(r.lastUpdate(), track)->parent.lock());
    auto lock = person->getLocker();
    ASSERT_TRUE(person->identificationEvent);
    EXPECT_EQ(person->identificationEvent->type, c.stored);
    EXPECT_EQ(person->identificationEvent, eventOf(posted.back())) << "the last one sent is kept";
  }
}

TEST(HumanFaceEvents, TheIdentificationEventsMembers) {
  FakeEngine engine;
  FaceRig r;
  r.start();
  deze_testing::FakeSample* fake = nullptr;
  const SampleHandle sample = engine.sample(5, 7, &fake);
  Context withoutResults = faceObject(2, engine.sample());
  r.run({faceTask(1000, {faceObject(1, engine.sample()), withoutResults}),
         report(true, 1040, 1, sample, "M1"), [&] {
           Queue::Task task = report(true, 1040, 2, engine.sample());
           task.erase("db_other_match_results");
           return task;
         }()});
  const auto posted = ofType(*r.recorder, kEvents);
  ASSERT_EQ(posted.size(), 2u);
  const auto event = std::dynamic_pointer_cast<events::IdentificationEvent>(eventOf(posted[0]));
  ASSERT_TRUE(event);
  const auto face = faceIn(r.lastUpdate(), 1);
  const auto person = std::dynamic_pointer_cast<processes::HumanProcess>(face->parent.lock());

  auto lock = event->getLocker();
  EXPECT_EQ(event->object.at("id").get<std::string>(), "M1")
      << "the person's identifier after the match";
  EXPECT_EQ(event->object.at("class").get<std::string>(), "human");
  EXPECT_EQ(event->parents[0L].at("id").get<std::string>(), person->process_uuid);
  EXPECT_EQ(event->parents[1L].at("id").get<std::string>(), face->process_uuid);
  EXPECT_EQ(event->identificationData,
            JSONSerializer::deserialize(
                R"([{"profile_id": "prof-1", "group_ids": ["g1"], "score": 0.9},
                    {"profile_id": "prof-2", "group_ids": [], "score": 0.5}])"));
  EXPECT_EQ(event->date.access(), 1040u);
  EXPECT_EQ(event->source, "cam1");
  EXPECT_EQ(event->imageBbox, (Context{0.125, 0.25, 0.375, 0.5}));
  ASSERT_EQ(event->image.rows, 7) << "H rows";
  ASSERT_EQ(event->image.cols, 5) << "W columns";
  EXPECT_EQ(cv::norm(event->image, positionPicture(5, 7), cv::NORM_INF), 0.0);
  EXPECT_EQ(fake->cutType, 1) << "the full frontal cut";
  EXPECT_EQ(fake->cutImageFormat, -1);
  EXPECT_EQ(fake->cutColorModel, 2);
  EXPECT_EQ(event->originalImage.cols, picture().cols);

  const auto other = std::dynamic_pointer_cast<events::IdentificationEvent>(eventOf(posted[1]));
  auto otherLock = other->getLocker();
  EXPECT_TRUE(other->identificationData.isArray());
  EXPECT_TRUE(other->identificationData.empty()) << "an empty array without candidates";
}

TEST(HumanFaceEvents, FailedCutsAndLateReportsRaiseNoEvent) {
  queue_testing::LogCapture log;
  FakeEngine engine;
  FaceRig r;
  r.start();
  deze_testing::FakeSample* fake = nullptr;
  const SampleHandle failing = engine.sample(4, 3, &fake);
  fake->cutFailure = {0x1234u, "engine says no"};
  r.run({faceTask(1000, {faceObject(1, engine.sample()), faceObject(2, engine.sample())}),
         report(true, 1040, 1, failing), report(false, 1040, 2, SampleHandle())});
  ASSERT_TRUE(r.rig.waitForErrors(2));
  const auto errors = r.rig.errorTexts();
  EXPECT_NE(errors[0].find("engine says no"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], kEmptyHandleText);
  EXPECT_TRUE(ofType(*r.recorder, kEvents).empty());

  // The face took the match all the same; a later report tries again.
  fake->cutFailure = {};
  r.run({report(true, 1080, 1, failing)});
  ASSERT_EQ(ofType(*r.recorder, kEvents).size(), 1u);
  EXPECT_EQ(eventOf(ofType(*r.recorder, kEvents)[0])->type, "identification");
  EXPECT_EQ(r.rig.errorTexts().size(), 2u);

  // After its loss a report is only logged.
  r.run({lossTask(1100, 2), report(true, 1140, 2, engine.sample())});
  EXPECT_EQ(ofType(*r.recorder, kEvents).size(), 1u);
  const auto late = log.matching("*HumanProcessHandlerImpl* ::handleMatchData no face with id 2");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].severity, boost::log::trivial::debug);
}

// Per document: its type, keys, identification data, parents and, for the
// picture "$image", its shape and pixel bytes.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

data = open(sys.argv[1], "rb").read()
out = []
for d in bson.decode(data[1:])["documents"]:
    image = d["$image"]
    out.append({"type": d["type"], "keys": sorted(d.keys()), "object": d["object"],
                "parents": d["parents"], "identification_data": d.get("identification_data"),
                "shape": image["shape"], "pixels": list(image["blob"])})
print(json.dumps(out))
)PY";

TEST(HumanFaceEvents, DocumentsThroughTheJsonAndBsonWriters) {
  FakeEngine engine;
  FaceRig r;
  r.start();
  r.run({faceTask(1000, {faceObject(1, engine.sample()), faceObject(2, engine.sample())}),
         report(true, 1040, 1, engine.sample(3, 2), "M1"),
         report(false, 1040, 2, engine.sample(3, 2))});
  const auto posted = ofType(*r.recorder, kEvents);
  ASSERT_EQ(posted.size(), 2u);
  Context root;
  for (const Queue::Task& task : posted) {
    const EventPointer event = eventOf(task);
    auto lock = event->getLocker();
    root["documents"].push_back(event->contextualize());
  }

  const nlohmann::json json = nlohmann::json::parse(JSONSerializer::serialize(root));
  const nlohmann::json& identification = json["documents"][0];
  EXPECT_EQ(identification["type"], "identification");
  EXPECT_EQ(identification["object"], nlohmann::json::parse(R"({"class": "human", "id": "M1"})"));
  EXPECT_EQ(identification["identification_data"][0]["profile_id"], "prof-1");
  EXPECT_EQ(identification["image_bbox"], nlohmann::json::parse("[0.125, 0.25, 0.375, 0.5]"));
  EXPECT_EQ(identification["source"], "cam1");
  EXPECT_EQ(json["documents"][1]["type"], "non_identification");
  EXPECT_EQ(json["documents"][1]["non_identification_data"]["object"]["class"], "human");

  const std::vector<unsigned char> bytes = vud::data::context::v2::BSONSerializer::serialize(
      root, "NDARRAY", ".png", "__force_no_compression", "", 100);
  const nlohmann::json decoded =
      nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, bytes));
  ASSERT_EQ(decoded.size(), 2u);
  // The cut of 3 x 2: pixel (x, y) = (x, y, 7), row by row.
  const std::vector<int> pixels = {0, 0, 7, 1, 0, 7, 2, 0, 7, 0, 1, 7, 1, 1, 7, 2, 1, 7};
  for (const auto& d : decoded) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["shape"], nlohmann::json::parse("[2, 3, 3]"));
    EXPECT_EQ(d["pixels"].get<std::vector<int>>(), pixels);
    EXPECT_EQ(d["parents"][0]["type"], "human");
    EXPECT_EQ(d["parents"][1]["type"], "face");
  }
  EXPECT_EQ(decoded[0]["type"], "identification");
  EXPECT_EQ(decoded[0]["object"]["id"], "M1");
  EXPECT_EQ(decoded[0]["identification_data"][1]["profile_id"], "prof-2");
  EXPECT_EQ(decoded[1]["type"], "non_identification");
}

// --- Face hide control ------------------------------------------------------------------

// A person built from records: bodies with presence and crossing records,
// faces with or without templates, maybe an identification event, maybe a
// matching record, and a last region event of some kind.
struct PersonRecipe {
  struct Body {
    std::vector<Context> presence;
    bool finalized;
  };
  std::vector<Body> bodies;
  std::vector<bool> faceTemplates;
  bool identified = false;
  const char* matchData = nullptr;      // JSON of the matching record
  const char* lastRegionEvent = "roi";  // its type; nullptr: none
};

struct BuiltPerson {
  std::shared_ptr<processes::HumanProcess> person;
  std::vector<std::shared_ptr<processes::BodyProcess>> bodies;
  EventPointer identification;
  EventPointer lastRegion;
};

BuiltPerson build(const PersonRecipe& recipe, HumanProcessHandlerImpl& impl, FakeEngine& engine) {
  BuiltPerson built;
  auto person =
      std::make_shared<processes::HumanProcess>(impl.processCounter, 1000, "cam1", "Cam 1");
  person->contextualizeSettings = impl.contextualizeSettings;
  built.person = person;
  int64_t track = 0;
  for (const PersonRecipe::Body& b : recipe.bodies) {
    auto body = std::make_shared<processes::BodyProcess>(impl.processCounter, 1000);
    body->parent = person;
    body->contextualizeSettings = impl.contextualizeSettings;
    Context object{{"id", ++track}, {"confidence", 0.9}};
    object["__cv_bbox"] = cv::Rect_<int>(2, 2, 20, 40);
    object["presence"] = arrayOf(b.presence);
    body->update(process_testing::processFrame(1000, 25, picture(), arrayOf({object})),
                 processes::DataAdapter());
    body->finalized = b.finalized;
    person->bodies.push_back(body);
    built.bodies.push_back(body);
  }
  for (bool withTemplate : recipe.faceTemplates) {
    auto face = std::make_shared<processes::FaceProcess>(impl.processCounter, 1000);
    face->parent = person;
    if (withTemplate) face->bestTemplate = engine.templ();
    face->finalized = true;
    person->faces.push_back(face);
  }
  if (recipe.identified) {
    Context match = JSONSerializer::deserialize(
        R"({"db_other_match_results": [{"profile_id": "prof-1", "group_ids": ["g1", "g2"]}]})");
    built.identification = std::make_shared<events::IdentificationEvent>(
        match, positionPicture(4, 3), picture(), Context{0.1, 0.1, 0.2, 0.2}, 1040, "cam1",
        person->process_uuid, "face-uuid", person->id, "");
    person->identificationEvent = built.identification;
  }
  if (recipe.matchData != nullptr)
    person->matchData = JSONSerializer::deserialize(recipe.matchData);
  if (recipe.lastRegionEvent != nullptr) {
    const std::string type = recipe.lastRegionEvent;
    Context data;
    data["uuid"] = "r1";
    std::vector<events::ExplicitProcessLink> parents{{person->process_uuid, "human"}};
    if (type == "roi") {
      built.lastRegion = std::make_shared<events::RoiCrossingEvent>(
          std::move(data), positionPicture(6, 5), picture(), Context{0.5, 0.25, 0.75, 1.0},
          Context(), 5000, "cam1", std::move(parents), "r1", "name r1");
    } else if (type == "crossing") {
      built.lastRegion = std::make_shared<events::LineCrossingEvent>(
          std::move(data), positionPicture(6, 5), picture(), Context{0.5, 0.25, 0.75, 1.0},
          Context(), 5000, "cam1", std::move(parents), "r1", "name r1");
    } else {
      built.lastRegion = std::make_shared<events::BaseEvent>(type, 5000);
    }
    person->crossingEvent = built.lastRegion;
  }
  return built;
}

Context stay(const char* uuid, const char* region) {
  return process_testing::presenceRecord(uuid, 900, 1000, 22, 25, false, region);
}
Context crossing(const char* uuid, const char* region, const char* direction) {
  return process_testing::presenceRecord(uuid, 900, 1000, 22, 25, true, region, direction);
}

TEST(HumanFaceHideControl, PersonsAtTheirEnd) {
  const char* kGroupsG1 = R"({"enable": true, "target_profile_groups": ["g1"],
      "target_region_ids": ["r1"], "force_no_profile_group_check": false})";
  const char* kNoRegions = R"({"enable": true, "target_profile_groups": [],
      "target_region_ids": [], "force_no_profile_group_check": true})";
  const char* kNoGroups = R"({"enable": true, "target_profile_groups": [],
      "target_region_ids": ["r1"], "force_no_profile_group_check": false})";
  const PersonRecipe::Body kInR1{{stay("s1", "r1")}, true};
  struct Case {
    const char* settings;
    PersonRecipe person;
    const char* trigger;  // nullptr: no event
    const char* status;
    bool noSuitableFace;
    std::size_t body;  // the chosen body
    const char* why;
  };
  // clang-format off
  const Case kCases[] = {
      {kNoRegions, {{kInR1}, {true}, true, R"({"profile_groups": []})"}, nullptr, "", false, 0,
       "enabled without a region"},
      {kNoGroups, {{kInR1}, {true}, true, R"({"profile_groups": []})"}, nullptr, "", false, 0,
       "groups checked against an empty list"},
      {kWatchR1, {{{{crossing("c1", "r1", "out")}, true}}, {true}}, nullptr, "", false, 0,
       "only an outgoing crossing of r1"},
      {kWatchR1, {{{{crossing("c1", "r1", "in"), stay("a-stay", "r9"), stay("b-stay", "r1")}, true}},
                  {true}, false, R"({"profile_groups": []})"},
       "r9", "identification", false, 0, "an entering crossing takes the first stay, r9"},
      {kWatchR1, {{{{crossing("c1", "r1", "in")}, true}}, {true}}, "r1", "non_identification",
       false, 0, "an entering crossing alone"},
      {kWatchR1, {{kInR1}, {false, false}, true, R"({"profile_groups": []})"}, "r1",
       "hidden_or_low_quality", true, 0, "no face with a template, though identified"},
      {kWatchR1, {{kInR1}, {false, true}, true, R"({"profile_groups": []})"}, "r1",
       "identification", false, 0, "groups not checked: an empty group list counts"},
      {kWatchR1, {{kInR1}, {true}, true, R"({"name": "Ann"})"}, "r1", "non_identification", false,
       0, "groups not checked, no group list"},
      {kGroupsG1, {{kInR1}, {true}, true, R"({"profile_groups": [{"id": "g2"}, {"id": "g1"}]})"},
       "r1", "identification", false, 0, "a watched group"},
      {kGroupsG1, {{kInR1}, {true}, true, R"({"profile_groups": [{"id": "g2"}, {}]})"}, "r1",
       "non_identification", false, 0, "no watched group"},
      {kWatchR1, {{kInR1}, {true}, true, R"({"profile_groups": []})", "har"}, nullptr, "", false,
       0, "a last region event of another kind"},
      {kWatchR1, {{kInR1}, {true}, true, R"({"profile_groups": []})", nullptr}, nullptr, "",
       false, 0, "no last region event"},
      {kWatchR1, {{{{stay("s1", "r1")}, true}, {{stay("s2", "r1")}, false}}, {true}}, "r1",
       "non_identification", false, 0, "the older, ended body first"},
      {kWatchR1, {{{{stay("s1", "r7")}, true}, {{stay("s2", "r1")}, false}}, {true}}, "r1",
       "non_identification", false, 1, "the newer body when the older saw no watched region"},
      {kWatchR1, {{{{stay("s1", "r7")}, true}}, {true}}, nullptr, "", false, 0,
       "no watched region at all"},
  };
  // clang-format on
  FakeEngine engine;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FaceRig r;
    r.apply(c.settings);
    HumanProcessHandlerImpl& impl = r.impl();
    std::shared_ptr<Queue> queue = r.rig.queue;
    const BuiltPerson built = build(c.person, impl, engine);
    {
      auto lock = built.person->getLocker();
      impl.trySendFaceHideControlEvent(queue, 7777, built.person);
    }
    const auto posted = ofType(*r.recorder, kEvents);
    if (c.trigger == nullptr) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    const auto event = std::dynamic_pointer_cast<events::FaceHideControlEvent>(eventOf(posted[0]));
    ASSERT_TRUE(event);
    auto lock = event->getLocker();
    EXPECT_EQ(event->triggerSource.at("id").get<std::string>(), c.trigger);
    EXPECT_EQ(event->triggerSource.at("name").get<std::string>(), std::string("name ") + c.trigger);
    EXPECT_EQ(event->faceHideControlData.at("status").get<std::string>(), c.status);
    EXPECT_EQ(event->faceHideControlData.at("no_suitable_face").get<bool>(), c.noSuitableFace);
    EXPECT_EQ(event->parents[1L].at("id").get<std::string>(),
              built.bodies.at(c.body)->process_uuid);
  }
}

TEST(HumanFaceHideControl, TheEventMemberByMember) {
  FakeEngine engine;
  for (const bool identified : {true, false}) {
    SCOPED_TRACE(identified ? "identified" : "not identified");
    FaceRig r;
    r.apply(kWatchR1);
    HumanProcessHandlerImpl& impl = r.impl();
    std::shared_ptr<Queue> queue = r.rig.queue;
    // The matching record comes with the match.
    PersonRecipe recipe{{{{stay("s1", "r1")}, true}},
                        {true},
                        identified,
                        identified ? R"({"profile_groups": []})" : nullptr};
    const BuiltPerson built = build(recipe, impl, engine);
    {
      auto lock = built.person->getLocker();
      impl.trySendFaceHideControlEvent(queue, 7777, built.person);
    }
    const auto posted = ofType(*r.recorder, kEvents);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("stream_uuid").get<std::string>(), "cam1");
    const EventPointer event = eventOf(posted[0]);
    auto lock = event->getLocker();
    const Context document = event->contextualize();
    const nlohmann::json json = nlohmann::json::parse(JSONSerializer::serialize(document));

    nlohmann::json data = nlohmann::json::parse(
        R"({"no_suitable_face": false, "profile_id": null, "group_ids": null,
            "match_event_id": null, "status": "non_identification"})");
    if (identified) {
      data["profile_id"] = "prof-1";
      data["group_ids"] = nlohmann::json::parse(R"(["g1", "g2"])");
      data["match_event_id"] = built.identification->id;
      data["status"] = "identification";
    }
    EXPECT_EQ(json["face_hide_control_data"], data);
    EXPECT_EQ(json["type"], "face_hide_control");
    EXPECT_EQ(json["trigger_source"], nlohmann::json::parse(R"({"id": "r1", "name": "name r1"})"));
    nlohmann::json parents = nlohmann::json::array();
    parents.push_back({{"id", built.person->process_uuid}, {"type", "human"}});
    parents.push_back({{"id", built.bodies[0]->process_uuid}, {"type", "body"}});
    EXPECT_EQ(json["parents"], parents);
    EXPECT_EQ(json["source"], "cam1");
    EXPECT_EQ(json["date"], "1970-01-01T00:00:05.000000+00:00") << "the last region event's date";
    EXPECT_EQ(json["image_bbox"], nlohmann::json::parse("[0.5, 0.25, 0.75, 1.0]"));
    const auto& last = dynamic_cast<const events::CropBase&>(*built.lastRegion);
    const auto& pictures = dynamic_cast<const events::CropBase&>(*event);
    EXPECT_EQ(pictures.image.data, last.image.data) << "the last region event's picture";
    EXPECT_EQ(pictures.originalImage.data, last.originalImage.data);
    EXPECT_EQ(event->contextualizeSettings, built.bodies[0]->contextualizeSettings);
  }
}

}  // namespace human_face_tracks_test
