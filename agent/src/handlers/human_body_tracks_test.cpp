// The body side of the human process handler: body tracks (with faces) into
// persons on a real queue, the forced ends of persons, skeletons and
// actions with their events, and the external activities with the local
// API's begins, ends and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "deze/raw_sample.h"
#include "fake_engine.h"
#include "handlers/human_handler_rig.h"
#include "handlers/human_process_handler.h"
#include "handlers/region_events.h"
#include "node_test_workers.h"
#include "on_shutdown_dump_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "processes/activity_processes.h"
#include "processes/events.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"

namespace human_body_tracks_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using process_testing::positionPicture;
using vud::data::JSONSerializer;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
namespace types = QueueBaseTypes::SystemTypes;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using Box = cv::Rect_<int>;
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

constexpr const char* kBodies = "src.bodies";
constexpr const char* kBodyLost = "src.body_lost";
constexpr const char* kFaces = "src.faces";
constexpr const char* kFaceLost = "src.face_lost";
constexpr const char* kMatch = "src.match";
constexpr const char* kActions = "src.actions";
constexpr int64_t kSkipped = std::numeric_limits<int64_t>::max();

// The node "human" with `extra` settings (JSON), on stream "cam1" unless
// `stream` says otherwise ("" for none).
Context humanEntry(const char* extra = "{}", const std::string& stream = "cam1") {
  Context entry = JSONSerializer::deserialize(extra);
  entry["id"] = "human";
  entry["internal_name"] = "HumanProcessHandler";
  if (!stream.empty()) entry["stream_uuid"] = stream;
  entry["gates"] = arrayOf(
      {gate("in", "human.bodies", "body_tracking"), gate("in", "human.body_lost", "body_lost"),
       gate("in", "human.faces", "face_tracking"), gate("in", "human.face_lost", "face_lost"),
       gate("in", "human.match", "match_in"), gate("in", "human.actions", "har_processes"),
       gate("out", kUpdates, "process_update"), gate("out", kLost, "process_lost"),
       gate("out", kEvents, "event_post")});
  return entry;
}

Context pipelineWith(Context entry) {
  Context relations;
  relations["human.bodies"] = arrayOf({Context(kBodies)});
  relations["human.body_lost"] = arrayOf({Context(kBodyLost)});
  relations["human.faces"] = arrayOf({Context(kFaces)});
  relations["human.face_lost"] = arrayOf({Context(kFaceLost)});
  relations["human.match"] = arrayOf({Context(kMatch)});
  relations["human.actions"] = arrayOf({Context(kActions)});
  return node_testing::compiledSettings({std::move(entry)}, std::move(relations));
}

Context bodyObject(int64_t id, Box box) {
  Context o{{"id", id}, {"confidence", 0.9f}};
  o["__cv_bbox"] = box;
  return o;
}

// A skeleton object of body track `id`.
Context jointObject(int64_t id, const char* type = "pose") {
  Context o{{"id", id}, {"type", type}, {"confidence", 0.8f}};
  o["bbox"] = Context{0.1, 0.1, 0.5, 0.5};
  o["_parent_bbox"] = Context{0.0, 0.0, 0.6, 0.6};
  return o;
}

Queue::Task lostTask(const char* type, uint64_t time, const std::vector<int64_t>& ids) {
  std::vector<Context> objects;
  for (int64_t id : ids) objects.push_back(Context{{"id", id}});
  return framed(type, time, std::move(objects));
}

// Engine samples of the fake table, which outlives every handle.
struct FakeEngine {
  SampleHandle sample() {
    auto* s = new deze_testing::FakeSample(&destructions);
    s->width = 4;
    s->height = 3;
    return SampleHandle::make(table, s);
  }
  deze_testing::Destructions destructions;
  deze::light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
};

Context faceObject(FakeEngine& engine, int64_t id, Box box) {
  Context o = process_testing::faceObject(Context(engine.sample()), 0.5f, false,
                                          "base-" + std::to_string(id), "base", false);
  o["id"] = id;
  o["__cv_bbox"] = box;
  return o;
}

Queue::Task matchTask(FakeEngine& engine, uint64_t time, int64_t id) {
  Queue::Task task = framed(kMatch, time, {});
  Context& object = task["object"];
  object["id"] = id;
  object["__full_frame_bbox"] = Context{0.125, 0.25, 0.375, 0.5};
  object["sdk_sample"] = engine.sample();
  object["match_result"]["candidates"] = arrayOf({JSONSerializer::deserialize(
      R"({"person_meta_data": {"name": "Ann", "profile_groups": ["g1"]},
          "distance": 0.2, "fa_r": 0.01, "fr_r": 0.02, "score": 0.9})")});
  task["db_other_match_results"] =
      JSONSerializer::deserialize(R"([{"profile_id": "prof-1", "group_ids": ["g1"], "score": 0.9}])");
  task["face_uuid"] = "match-" + std::to_string(id);
  task["face_uuid_type"] = "match";
  return task;
}

// A person as "faces|bodies" by track id, an ended part marked "*":
// "5|1*" is face 5 with the ended body 1.
std::string describe(const std::shared_ptr<processes::HumanProcess>& person) {
  auto lock = person->getLocker();
  std::string text;
  for (const auto& face : person->faces)
    text += std::to_string(face->numericalId) + (face->finalized ? "*" : "") + " ";
  if (!text.empty()) text.pop_back();
  text += "|";
  std::string bodies;
  for (const auto& body : person->bodies)
    bodies += std::to_string(body->numericalId) + (body->finalized ? "*" : "") + " ";
  if (!bodies.empty()) bodies.pop_back();
  return text + bodies;
}

std::set<std::string> personsOf(const Queue::Task& update) {
  std::set<std::string> persons;
  for (const Context& leaf : update.at("processes"))
    if (auto person = asPerson(leaf)) persons.insert(describe(person));
  return persons;
}

class BodyRig : public HumanHandlerRig {
 public:
  explicit BodyRig(const char* extra = "{}", const std::string& stream = "cam1")
      : HumanHandlerRig(pipelineWith(humanEntry(extra, stream))), stream(stream) {}

  // Settings applied on the test's thread, before start().
  void apply(const char* extra) {
    applyPipeline(pipelineWith(humanEntry(extra, stream)));
    applied = true;
  }
  // A gate's functor on the test's thread, before start(); the node's
  // settings first, when none were applied.
  void direct(Queue::Task task) {
    if (!applied) apply("{}");
    std::shared_ptr<Queue> queue = rig.queue;
    if (task.type == kBodies) impl().handleBodyTracking(task, queue);
    if (task.type == kBodyLost) impl().handleBodyLost(task, queue);
    if (task.type == kActions) impl().handleActionRecognitionEvent(task, queue);
    if (task.type[0] == '\001') impl().taskHandlers.at(task.type)(queue, task);
    impl().afterTask(queue, task);
  }

  bool applied = false;
  std::string stream;
};

// --- Bodies and faces into persons ---------------------------------------------------------

// One step of a scenario: 'B' bodies, 'b' body losses, 'F' faces, 'f' a face
// loss (the first id), each with (id, box) pairs.
struct Step {
  char kind;
  uint64_t time;
  std::vector<std::pair<int64_t, Box>> objects;
};

TEST(HumanBodyTracks, TasksIntoPersons) {
  const Box face5{10, 5, 8, 8};
  const Box cover5{5, 0, 20, 40};
  const Box faceA{0, 0, 10, 10};
  const Box faceB{30, 0, 10, 10};
  struct Case {
    std::vector<Step> steps;
    std::set<std::string> persons;  // in the last update
    std::size_t lost;
    const char* why;
  };
  // clang-format off
  const Case kCases[] = {
      {{{'B', 1000, {{1, {0, 0, 10, 20}}, {2, {30, 0, 10, 20}}}}}, {"|1", "|2"}, 0,
       "two new bodies, no faces: two persons"},
      {{{'F', 1000, {{5, face5}}}, {'B', 1040, {{1, cover5}}}}, {"5|1"}, 0,
       "a body covering a live face of a person without body joins it"},
      {{{'F', 1000, {{5, face5}}}, {'B', 1040, {{1, cover5}}}, {'B', 1080, {{1, cover5}, {2, cover5}}}},
       {"5|1", "|2"}, 0, "the person's last body is live: a new person"},
      {{{'F', 1000, {{5, faceA}, {6, faceB}}}, {'B', 1040, {{1, {5, 0, 33, 20}}}}}, {"5|", "6|1"}, 0,
       "faces covered 0.5 and 0.8: the 0.8 face's person"},
      {{{'F', 1000, {{5, {10, 5, 0, 8}}}}, {'B', 1040, {{1, {0, 0, 40, 40}}}}}, {"5|", "|1"}, 0,
       "a face without area is never chosen"},
      {{{'B', 1000, {{kSkipped, {0, 0, 10, 10}}}}}, {}, 0, "the largest id is skipped"},
      {{{'B', 1000, {{1, {0, 0, 10, 20}}}}, {'b', 1040, {{7, {}}}}, {'b', 1080, {{1, {}}}},
        {'b', 1120, {{1, {}}}}},
       {}, 1, "unknown loss, the only body of a faceless person, a second loss"},
      {{{'F', 1000, {{5, face5}}}, {'B', 1040, {{1, cover5}}}, {'b', 1080, {{1, {}}}}}, {"5|1*"}, 0,
       "a lost body of a person whose face is live: the person stays"},
      {{{'B', 1000, {{1, {0, 0, 40, 40}}}}, {'F', 1040, {{5, {5, 5, 8, 8}}, {6, {20, 5, 8, 8}}}}},
       {"5|1", "6|"}, 0, "two new faces and one body: the first joins, the second founds"},
      {{{'B', 1000, {{1, {0, 0, 10, 10}}}}, {'F', 1040, {{5, {30, 30, 8, 8}}}}}, {"|1", "5|"}, 0,
       "a face overlapping no body founds a person"},
      {{{'B', 1000, {{1, {0, 0, 10, 10}}}}, {'B', 1040, {{1, {30, 0, 20, 20}}}},
        {'F', 2000, {{5, {32, 2, 8, 8}}}}},
       {"5|1"}, 0, "a face newer than the body meets its newest box"},
      {{{'B', 1000, {{1, {20, 20, 0, 0}}}}, {'F', 1040, {{5, {18, 18, 8, 8}}}}}, {"|1", "5|"}, 0,
       "a body box without area never wins"},
      {{{'F', 1000, {{5, face5}}}, {'B', 1040, {{1, cover5}}}, {'b', 1080, {{1, {}}}},
        {'F', 1120, {{5, face5}, {6, {12, 20, 8, 8}}}}},
       {"5|1*", "6|"}, 0, "a person whose last body ended receives no face"},
  };
  // clang-format on
  FakeEngine engine;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    queue_testing::LogCapture log;
    BodyRig r;
    r.start();
    std::vector<Queue::Task> tasks;
    for (const Step& step : c.steps) {
      std::vector<Context> objects;
      std::vector<int64_t> ids;
      for (const auto& [id, box] : step.objects) {
        ids.push_back(id);
        objects.push_back(step.kind == 'F' ? faceObject(engine, id, box) : bodyObject(id, box));
      }
      if (step.kind == 'B') tasks.push_back(framed(kBodies, step.time, std::move(objects)));
      if (step.kind == 'F') tasks.push_back(framed(kFaces, step.time, std::move(objects)));
      if (step.kind == 'b') tasks.push_back(lostTask(kBodyLost, step.time, ids));
      if (step.kind == 'f') {
        Queue::Task loss = framed(kFaceLost, step.time, {});
        loss["hashed_face_id"] = ids[0];
        tasks.push_back(std::move(loss));
      }
    }
    r.run(std::move(tasks));
    EXPECT_EQ(personsOf(r.lastUpdate()), c.persons);
    EXPECT_EQ(ofType(*r.recorder, kLost).size(), c.lost);
    for (const auto& line : log.matching("*HumanProcessHandler")) {
      if (line.message.find("x.mark") != std::string::npos) continue;
      EXPECT_LT(line.severity, boost::log::trivial::warning) << line.message;
    }
  }
}

TEST(HumanBodyTracks, EqualSharesGoToTheFaceMetFirst) {
  FakeEngine engine;
  BodyRig r;
  r.start();
  r.run({framed(kFaces, 1000, {faceObject(engine, 5, {0, 0, 10, 10}),
                               faceObject(engine, 6, {30, 0, 10, 10})})});
  // The face table's own order decides; the worker waits for tasks.
  const int64_t first = r.impl().faceProcesses.begin()->first;
  r.run({framed(kBodies, 1040, {bodyObject(1, {4, 0, 32, 20})})});
  const std::string other = first == 5 ? "6|" : "5|";
  EXPECT_EQ(personsOf(r.lastUpdate()),
            (std::set<std::string>{std::to_string(first) + "|1", other}));
}

TEST(HumanBodyTracks, ADoubleLossIsReportedAndTheTasksOtherBodiesStillEnd) {
  queue_testing::LogCapture log;
  BodyRig r;
  r.direct(framed(kBodies, 1000, {bodyObject(1, {0, 0, 10, 20}), bodyObject(2, {30, 0, 10, 20})}));
  // An entry whose body has already gone.
  r.impl().bodyProcesses[9] = std::make_shared<processes::BodyProcess>(r.impl().processCounter, 1);
  r.direct(lostTask(kBodyLost, 1040, {9, 1, 2}));

  EXPECT_EQ(log.matching("*HumanProcessHandlerImpl* DoubleBodylost detected").size(), 1u);
  EXPECT_TRUE(r.impl().humanProcesses.empty());
  EXPECT_TRUE(r.impl().bodyProcesses.empty());
  ASSERT_TRUE(r.recorder->waitForCount(4));
  EXPECT_EQ(ofType(*r.recorder, kLost).size(), 2u) << "both persons reported lost";
}

TEST(HumanBodyTracks, IdentityLevelsFromBodiesAndMatches) {
  FakeEngine engine;
  BodyRig r;
  r.start();
  // A body made again for its track takes back the track's first identifier.
  r.run({framed(kBodies, 1000, {bodyObject(1, {0, 0, 20, 40})})});
  std::string first;
  {
    auto person = asPerson(r.lastUpdate().at("processes")[0L]);
    auto lock = person->getLocker();
    first = person->bodies.back()->id;
  }
  r.run({lostTask(kBodyLost, 1040, {1}), framed(kBodies, 1080, {bodyObject(1, {0, 0, 20, 40})})});
  {
    auto person = asPerson(r.lastUpdate().at("processes")[0L]);
    auto lock = person->getLocker();
    EXPECT_EQ(person->bodies.back()->id, first);
    EXPECT_EQ(person->bodies.back()->idPriority, 1);
    EXPECT_EQ(person->id, first);
    EXPECT_EQ(person->idPriority, 1);
  }

  // A matched face gives level 3, which the body's level 1 never replaces.
  r.run({framed(kFaces, 1120, {faceObject(engine, 5, {2, 2, 8, 8})}), matchTask(engine, 1160, 5),
         framed(kBodies, 1200, {bodyObject(1, {0, 0, 20, 40})})});
  const Queue::Task update = r.lastUpdate();
  ASSERT_EQ(update.at("processes").size(), 1u);
  auto person = asPerson(update.at("processes")[0L]);
  auto lock = person->getLocker();
  EXPECT_EQ(describe(person), "5|1");
  EXPECT_EQ(person->idPriority, 3);
  EXPECT_EQ(person->id, "match-5");
}

// A person whose body stayed in a watched region and whose face was matched:
// its face hide control event comes at its end, before its loss.
TEST(HumanBodyTracks, HideControlFromTracks) {
  FakeEngine engine;
  BodyRig r(R"({"face_events": {"face_hide_control": {"enable": true,
      "target_profile_groups": [], "target_region_ids": ["r1"],
      "force_no_profile_group_check": true}}})");
  r.start();
  Context body = bodyObject(1, {0, 0, 20, 40});
  body["presence"].push_back(process_testing::presenceRecord("p-1", 1000, 1000, 25, 25, false, "r1"));
  r.run({framed(kBodies, 1000, {body}), framed(kFaces, 1040, {faceObject(engine, 5, {2, 2, 8, 8})}),
         matchTask(engine, 1080, 5)});
  r.run({lostTask(kBodyLost, 1120, {1})});
  const std::size_t before = r.recorder->receivedCount();
  Queue::Task faceLoss = framed(kFaceLost, 1160, {});
  faceLoss["hashed_face_id"] = int64_t{5};
  r.run({std::move(faceLoss)});

  std::vector<std::string> order;
  const std::vector<Queue::Task> received = r.recorder->received();
  for (std::size_t i = before; i < received.size(); ++i) {
    if (received[i].type == kEvents) order.push_back(eventOf(received[i])->type);
    if (received[i].type == kLost) order.push_back("lost");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"face_hide_control", "lost"}));
}

// --- Persons ended by force ---------------------------------------------------------------

TEST(HumanBodyTracks, PersonsEndedByASettingsChangeARemovalAndTheHandlersEnd) {
  const auto twoBodies = [] {
    return framed(kBodies, 1000, {bodyObject(1, {0, 0, 10, 20}), bodyObject(2, {30, 0, 10, 20})});
  };
  {
    SCOPED_TRACE("a settings change");
    BodyRig r;
    r.start();
    r.run({twoBodies()});
    std::vector<std::shared_ptr<processes::HumanProcess>> earlier;
    const Queue::Task before = r.lastUpdate();
    for (const Context& leaf : before.at("processes")) earlier.push_back(asPerson(leaf));
    r.rig.feed.publish(pipelineWith(humanEntry(R"({"anonymous_mode": false})")));
    r.run({framed(kBodies, 1040, {bodyObject(3, {0, 0, 10, 20})})});
    std::vector<std::string> order;
    for (const Queue::Task& task : r.recorder->received()) {
      if (task.type == kLost) order.push_back("lost");
      if (task.type == kUpdates && task.at("triggered_by").get<std::string>() == kBodies &&
          !order.empty())
        order.push_back("update " + std::to_string(task.at("processes").size()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"lost", "lost", "update 1"}));
    for (const auto& person : earlier) EXPECT_FALSE(person->valid());
    auto person = asPerson(r.lastUpdate().at("processes")[0L]);
    EXPECT_TRUE(person->valid());
    EXPECT_EQ(person->counter.lock(), r.impl().processCounter);
  }
  {
    SCOPED_TRACE("the node removed");
    queue_testing::LogCapture log;
    BodyRig r;
    r.start();
    r.run({twoBodies()});
    r.rig.feed.publish(node_testing::compiledSettings({}));
    ASSERT_TRUE(log.waitFor("checkTotalProcessesCount signWorkerForDrop"));
    r.handler.reset();
    ASSERT_TRUE(log.waitFor("~HumanProcessHandler end"));
    EXPECT_EQ(ofType(*r.recorder, kLost).size(), 2u);
  }
  {
    SCOPED_TRACE("the handler destroyed while the queue exists");
    BodyRig r;
    r.direct(twoBodies());
    r.handler.reset();
    ASSERT_TRUE(r.recorder->waitForCount(3));
    EXPECT_EQ(ofType(*r.recorder, kLost).size(), 2u);
  }
}

// --- Skeletons and actions ----------------------------------------------------------------

TEST(HumanBodyTracks, SkeletonsJoinTheirBodyAndOrphansWarnOncePerTask) {
  queue_testing::LogCapture log;
  BodyRig r;
  r.direct(framed(kBodies, 1000,
                  {jointObject(7), jointObject(8), bodyObject(1, {0, 0, 20, 40}), jointObject(9),
                   jointObject(1)}));
  const std::string warning = "*HumanProcessHandlerImpl* Failed to synchronize joint events";
  EXPECT_EQ(log.matching(warning).size(), 1u);
  // Skipped before its type is looked at: no second warning.
  r.direct(framed(kBodies, 1020, {jointObject(kSkipped)}));
  EXPECT_EQ(log.matching(warning).size(), 1u);
  ASSERT_EQ(r.impl().humanProcesses.size(), 1u);
  auto person = r.impl().humanProcesses.begin()->second;
  ASSERT_EQ(person->bodies.size(), 1u);
  const auto& joints = person->bodies.back()->joints;
  ASSERT_EQ(joints.size(), 1u);
  const auto& skeleton = joints.at("pose");
  EXPECT_EQ(skeleton->className, "pose");
  EXPECT_EQ(skeleton->numericalId, 1);
  EXPECT_EQ(skeleton->parent.lock(), person->bodies.back());
  r.direct(framed(kBodies, 1040, {jointObject(1)}));
  EXPECT_EQ(person->bodies.back()->joints.at("pose"), skeleton) << "one record per type";

  Context badType = jointObject(1);
  badType["type"] = 5;
  Queue::Task bad = framed(kBodies, 1080, {badType});
  std::shared_ptr<Queue> queue = r.rig.queue;
  EXPECT_THROW(
      {
        try {
          r.impl().handleBodyTracking(bad, queue);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unknown context content type");
          throw;
        }
      },
      std::runtime_error);
}

struct ActionRecord {
  const char* id;
  const char* action;
  uint64_t time;
};

Queue::Task actionTask(const ActionRecord& a, uint64_t start, int64_t track = 1) {
  Queue::Task task = framed(kActions, a.time, {});
  Context record{{"numerical_id", track}, {"id", a.id}, {"action", a.action},
                 {"finalized", false}};
  record["time_interval"] = Context{start, a.time};
  record["bbox"] = Context{0.1, 0.2, 0.5, 0.7};
  task["har_data"]["processes"] = arrayOf({record});
  return task;
}

TEST(HumanBodyTracks, ActionEventsOnceTheyLastedAndNotTwiceInARow) {
  struct Case {
    std::vector<ActionRecord> records;
    std::vector<std::size_t> events;  // after each record
    const char* why;
  };
  const Case kCases[] = {
      {{{"a1", "fall", 1000}, {"a1", "fall", 2500}, {"a1", "fall", 3100}}, {0, 0, 1},
       "timeout 2000 at 1000, 2500 and 3100"},
      {{{"a1", "fall", 1000}, {"a1", "fall", 1500}, {"a2", "fall", 2000}, {"a2", "fall", 3000}},
       {0, 0, 0, 1}, "two short processes of one action: timed from the first sighting"},
      {{{"a1", "fall", 5000}, {"a1", "fall", 1000}, {"a2", "fall", 1500}}, {0, 0, 0},
       "times running back (a clock step) make no wrapped-round, endless wait"},
      {{{"a1", "wave", 1000}, {"a2", "wave", 1100}, {"a3", "sit", 1200}, {"a4", "wave", 1300}},
       {1, 1, 2, 3}, "unconfigured actions: A, A, B, A"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    BodyRig r;
    r.apply(R"({"events": {"region_events": {"roi_crossing": {"confident_in_timeout": 0}},
                           "har_events": {"fall": {"confident_timeout": 2000}}}})");
    r.direct(framed(kBodies, 900, {bodyObject(1, {0, 0, 20, 40})}));
    std::map<std::string, uint64_t> starts;
    std::size_t published = 1;  // the body's update
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const ActionRecord& a = c.records[i];
      starts.emplace(a.id, a.time);
      r.direct(actionTask(a, starts.at(a.id)));
      published += 1 + (i == 0 ? c.events[0] : c.events[i] - c.events[i - 1]);
      ASSERT_TRUE(r.recorder->waitForCount(published));
      EXPECT_EQ(ofType(*r.recorder, kEvents).size(), c.events[i]) << "record " << i;
    }
  }
  BodyRig r;
  r.direct(framed(kBodies, 900, {bodyObject(1, {0, 0, 20, 40})}));
  r.direct(actionTask({"a1", "jump", 1000}, 1000));
  EXPECT_EQ(r.impl().harConfidentTimeouts.at("jump"), 0u) << "kept with timeout 0";
}

TEST(HumanBodyTracks, TheActionEventMemberByMember) {
  queue_testing::LogCapture log;
  BodyRig r;
  r.direct(framed(kBodies, 900, {bodyObject(1, {0, 0, 20, 40})}));
  // A record of a track without a body warns and is passed over.
  r.direct(actionTask({"x1", "fall", 950}, 950, 42));
  EXPECT_EQ(log.matching("Failed to synchronize action recognition events").size(), 1u);

  Queue::Task cut = actionTask({"a1", "fall", 1000}, 1000);
  cut["module_cropped_rect"] = cv::Rect_<int>(0, 0, 640, 480);
  const Context expectedBox = process_handlers::normalizeBoundingBoxes({64, 96, 256, 240}, cut, false);
  r.direct(cut);
  ASSERT_TRUE(r.recorder->waitForCount(4));
  const auto posted = ofType(*r.recorder, kEvents);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at("stream_uuid").get<std::string>(), "cam1");
  const auto event = std::dynamic_pointer_cast<events::HAREvent>(eventOf(posted[0]));
  ASSERT_TRUE(event);
  auto person = r.impl().humanProcesses.begin()->second;
  auto body = person->bodies.back();
  auto action = body->actions.at("a1");
  EXPECT_EQ(person->actionEvent, event);
  EXPECT_EQ(action->process_uuid, "a1");
  EXPECT_EQ(action->parent.lock(), body);

  auto lock = event->getLocker();
  EXPECT_EQ(event->imageBbox, expectedBox);
  const Context document = event->contextualize();
  EXPECT_EQ(document.at("type").get<std::string>(), "har");
  EXPECT_EQ(document.at("source").get<std::string>(), "cam1");
  EXPECT_EQ(document.at("har_data"),
            (Context{{"object", Context{{"class", "body"}, {"id", body->id}}}, {"action", "fall"}}));
  std::vector<std::pair<std::string, std::string>> parents;
  for (const Context& parent : document.at("parents"))
    parents.emplace_back(parent.at("id").get<std::string>(), parent.at("type").get<std::string>());
  EXPECT_EQ(parents, (std::vector<std::pair<std::string, std::string>>{
                         {person->process_uuid, "human"}, {body->process_uuid, "body"}}));
  EXPECT_TRUE(document.contains("image"));

  // Without a cut the record's own box.
  BodyRig plain;
  plain.direct(framed(kBodies, 900, {bodyObject(1, {0, 0, 20, 40})}));
  plain.direct(actionTask({"a1", "fall", 1000}, 1000));
  ASSERT_TRUE(plain.recorder->waitForCount(3));
  const auto plainEvent = eventOf(ofType(*plain.recorder, kEvents).at(0));
  auto plainLock = plainEvent->getLocker();
  EXPECT_EQ(dynamic_cast<events::CropBase&>(*plainEvent).imageBbox,
            (Context{0.1, 0.2, 0.5, 0.7}));
}

// --- External activities ------------------------------------------------------------------

Queue::Task report(const std::string& uuid, bool finalized, uint64_t total,
                   const std::string& stream = "cam1") {
  Queue::Task task;
  task.type = types::EXTERNAL_PROCESS_SEND_EVENT;
  task["stream_uuid"] = stream;
  Context& data = task["external_process_data"];
  data["process_uuid"] = uuid;
  for (const char* key : {"internal_begin", "internal_end", "duration", "begin", "end"})
    data[key] = uint64_t{5};
  data["finalized"] = finalized;
  data["repeats"] = false;
  data["process_class"] = "show";
  data["process_name"] = "clip";
  data["total_processes_count"] = total;
  return task;
}

Queue::Task change(const char* name, Context data, const std::string& stream = "cam1") {
  Queue::Task task;
  task.type = types::EXTERNAL_PROCESS_CHANGE_EVENT;
  task["stream_uuid"] = stream;
  data["process_name"] = name;
  task["external_process_data"] = std::move(data);
  return task;
}

Queue::Task begin(const char* name, uint64_t at, int64_t startedAt = 10) {
  return change(name, Context{{"begin", at}, {"internal_begin", startedAt}, {"duration", 0L},
                              {"repeats", false}, {"process_class", "media"}});
}

Queue::Task end(const char* name, uint64_t at, int64_t stoppedAt = 20) {
  return change(name, Context{{"end", at}, {"stopped_at", stoppedAt}, {"process_class", "media"}});
}

std::vector<std::shared_ptr<processes::ExternalProcess>> externalsOf(const Queue::Task& update) {
  std::vector<std::shared_ptr<processes::ExternalProcess>> out;
  for (const Context& leaf : update.at("processes"))
    if (auto e = std::dynamic_pointer_cast<processes::ExternalProcess>(leaf.as<ProcessPointer>()))
      out.push_back(e);
  return out;
}

// The stream's pending count of external activities: the coordinator's
// total, given that the stream's face count is 0.
int pendingExternal(const std::string& stream) {
  return OnShutdownDumpHandler::instance()->setCount(OnShutdownDumpHandler::Face, 0, stream);
}

TEST(HumanExternalProcesses, ReportsMakeUpdateAndDropActivities) {
  BodyRig r(R"({})", "ext-stream");
  HumanProcessHandlerImpl& impl = r.impl();
  r.direct(report("u1", false, 1, "ext-stream"));
  ASSERT_EQ(impl.externalProcesses.size(), 1u);
  const auto kept = impl.externalProcesses.at("u1");
  EXPECT_EQ(kept->source, "ext-stream");
  EXPECT_EQ(kept->className, "show");
  EXPECT_EQ(pendingExternal("ext-stream"), 1);
  // The same UUID again, finalized: the same record, then gone.
  r.direct(report("u1", true, 0, "ext-stream"));
  EXPECT_TRUE(kept->finalized);
  EXPECT_TRUE(impl.externalProcesses.empty());
  // Finalized at once: made and dropped.
  EXPECT_EQ(pendingExternal("ext-stream"), 0);
  r.direct(report("u2", true, 0, "ext-stream"));
  EXPECT_TRUE(impl.externalProcesses.empty());
  // A report of another stream handed over directly still takes the
  // node's stream as its source.
  r.direct(report("u3", false, 1, "elsewhere"));
  EXPECT_EQ(impl.externalProcesses.at("u3")->source, "ext-stream");

  Queue::Task broken = report("u4", false, 1, "ext-stream");
  broken["external_process_data"].erase("total_processes_count");
  std::shared_ptr<Queue> queue = r.rig.queue;
  EXPECT_THROW(impl.handleExternalProcess(queue, broken), std::exception);
  EXPECT_EQ(impl.externalProcesses.count("u4"), 1u) << "made before the failure";
}

TEST(HumanExternalProcesses, BeginsEndsAndResetsOfTheLocalApi) {
  queue_testing::LogCapture log;
  BodyRig r;
  r.start();
  r.run({begin("intro", 1000)});
  auto open = externalsOf(r.lastUpdate());
  ASSERT_EQ(open.size(), 1u);
  const auto first = open[0];
  {
    auto lock = first->getLocker();
    const Context document = first->contextualize()[0L];
    EXPECT_EQ(document.at("type").get<std::string>(), "external");
    EXPECT_EQ(document.at("object").at("class").get<std::string>(), "media");
    EXPECT_EQ(document.at("object").at("name").get<std::string>(), "intro");
    EXPECT_EQ(first->timeBegin.access(), 1000u);
    EXPECT_EQ(first->timeEnd.access(), 1000u);
    EXPECT_EQ(first->internalBegin, 10u);
    EXPECT_EQ(first->internalEnd, 10u);
  }

  // A second begin of the name ends the first where it begins.
  r.run({begin("intro", 2000, -3)});
  open = externalsOf(r.lastUpdate());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0]->process_uuid, first->process_uuid);
  EXPECT_TRUE(first->finalized);
  EXPECT_EQ(first->timeEnd.access(), 2000u);
  EXPECT_EQ(first->internalEnd, 0u) << "a negative time counts as 0";

  // An end: gone from the next update, with no loss report.
  r.run({end("intro", 3000, 30)});
  EXPECT_TRUE(externalsOf(r.lastUpdate()).empty());
  EXPECT_TRUE(open[0]->finalized);
  EXPECT_EQ(open[0]->internalEnd, 30u);
  EXPECT_TRUE(ofType(*r.recorder, kLost).empty());
  // An end with nothing open.
  r.run({end("intro", 3100)});
  EXPECT_EQ(log.matching("external process end without a begin: intro (media)").size(), 1u);
  // An end read off a wall clock set back since the begin ends no earlier.
  r.run({begin("outro", 9000)});
  const auto outro = externalsOf(r.lastUpdate());
  ASSERT_EQ(outro.size(), 1u);
  r.run({end("outro", 8000)});
  EXPECT_TRUE(outro[0]->finalized);
  EXPECT_EQ(outro[0]->timeEnd.access(), 9000u);

  // A reset ends every open activity; nothing is pending for the stream.
  r.run({begin("a", 4000), begin("b", 4000)});
  EXPECT_EQ(externalsOf(r.lastUpdate()).size(), 2u);
  EXPECT_EQ(pendingExternal("cam1"), 2);
  Queue::Task reset;
  reset.type = types::EXTERNAL_PROCESS_RESET_EVENT;
  reset["stream_uuid"] = "cam1";
  reset["end"] = int64_t{5000};
  reset["terminate_all"] = true;
  r.run({std::move(reset)});
  EXPECT_TRUE(externalsOf(r.lastUpdate()).empty());
  EXPECT_EQ(pendingExternal("cam1"), 0);
}

// Every stream's node hears the reports; each takes only its own.
TEST(HumanExternalProcesses, ReportsOfAnotherStreamAreNotTaken) {
  BodyRig r;
  r.start();
  Queue::Task other = begin("intro", 1000);
  other["stream_uuid"] = "cam2";
  r.rig.queue->addTask(std::move(other), Queue::SYNCHRONOUS);
  Queue::Task none = report("u9", false, 1, "");
  none.erase("stream_uuid");
  r.rig.queue->addTask(std::move(none), Queue::SYNCHRONOUS);
  Queue::Task own = begin("own", 1000);
  r.rig.queue->addTask(std::move(own), Queue::SYNCHRONOUS);
  r.run({});
  const auto open = externalsOf(r.lastUpdate());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->name, "own");
}

// The local API answers before the road may have told the node its stream:
// what comes until then is kept, and the node's own stream's reports are
// taken in order once it knows it.
TEST(HumanExternalProcesses, ReportsBeforeTheStreamIsKnownAreKept) {
  BodyRig streamless("{}", "");
  HumanProcessHandlerImpl& impl = streamless.impl();
  Queue::Task other = begin("other", 1000);
  other["stream_uuid"] = "cam2";
  EXPECT_TRUE(impl.takesExternalReport(other)) << "the node cannot tell yet";
  streamless.direct(begin("intro", 1000));
  streamless.direct(other);
  streamless.direct(end("intro", 2000));
  streamless.direct(begin("later", 2500));
  EXPECT_TRUE(impl.openActivities.empty());
  EXPECT_TRUE(impl.externalProcesses.empty());

  impl.setStream("cam1");
  ASSERT_EQ(impl.openActivities.size(), 1u);
  EXPECT_EQ(impl.openActivities.begin()->first.first, "later");
  ASSERT_EQ(impl.externalProcesses.size(), 1u) << "intro begun and ended, other not taken";
  EXPECT_EQ(impl.externalProcesses.begin()->second->name, "later");
  EXPECT_FALSE(impl.takesExternalReport(other));

  // Only the newest 64 are kept while the stream stays unknown.
  queue_testing::LogCapture log;
  BodyRig flooded("{}", "");
  for (int i = 0; i < 70; ++i) flooded.direct(begin(("a" + std::to_string(i)).c_str(), 1000));
  EXPECT_EQ(log.matching("external report dropped: the node's stream is still unknown").size(), 6u);
  flooded.impl().setStream("cam1");
  EXPECT_EQ(flooded.impl().openActivities.size(), 64u);
  EXPECT_EQ(flooded.impl().openActivities.count({"a5", "media"}), 0u);
  EXPECT_EQ(flooded.impl().openActivities.count({"a6", "media"}), 1u);
}

}  // namespace human_body_tracks_test
