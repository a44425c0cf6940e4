/*
 * Checks the handler in two ways: by calling its gate methods on the test's own thread, and by
 * running it as a worker on a real queue. Builders at the top make the settings and frames,
 * HandlerRig joins them to a handler and a recorder, and the tests compare recorded tasks in
 * arrival order. Published records are shared by pointer, so equal pointers mean a kept record. A
 * test either drives the handler through apply() and hand(), or calls start() and then pushes
 * tasks and publishes settings; the two are not mixed, because after start() the worker thread
 * owns the handler's state.
 */
#include "handlers/objects_process_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "processes/events.h"
#include "processes/region_processes.h"
#include "processes/tracked_processes.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"

namespace objects_process_handler_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
using vud::data::JSONSerializer;
namespace types = QueueBaseTypes::SystemTypes;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;

constexpr const char* kUpdates = "objects.update";
constexpr const char* kLost = "objects.lost";
constexpr const char* kEvents = "objects.event";
constexpr const char* kTracks = "src.tracks";
constexpr const char* kLostTracks = "src.lost";

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// The node "objects" with `settings`, fed by kTracks and kLostTracks, its
// outputs on kUpdates, kLost and kEvents.
Context objectsEntry(Context settings) {
  // The keys set below are written after the caller's settings, so a test document cannot displace
  // the node's id, its type or its gates.
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = "objects";
  entry["internal_name"] = "ObjectsProcessHandler";
  entry["gates"] =
      arrayOf({gate("in", "objects.tracks", "objects_tracking"),
               gate("in", "objects.gone", "objects_lost"), gate("out", kUpdates, "process_update"),
               gate("out", kLost, "process_lost"), gate("out", kEvents, "event_post")});
  return entry;
}

// Each input gate is related to the task type that feeds it. The gate ids must match those in
// objectsEntry, or the tasks the tests push would not be linked to the node.
Context pipelineWith(Context entry) {
  Context relations;
  relations["objects.tracks"] = arrayOf({Context(kTracks)});
  relations["objects.gone"] = arrayOf({Context(kLostTracks)});
  return compiledSettings({std::move(entry)}, std::move(relations));
}

Context following(const std::string& className, const std::string& stream = "cam1") {
  Context settings{{"class_name", className}};
  // An empty `stream` leaves the key out altogether instead of writing "", which is how a test
  // gets a node that has to take its stream from a task.
  if (!stream.empty()) settings["stream_uuid"] = stream;
  return settings;
}

// One object of a frame; `presence` holds region records (process_frames).
Context object(Context id, const std::string& className, int x = 10,
               std::vector<Context> presence = {}) {
  // The identifier is a Context and not an integer, so that a case can pass a double, an unsigned
  // number or even text and exercise the handler's conversion.
  Context o{{"id", std::move(id)}, {"class", className}};
  o["__cv_bbox"] = cv::Rect_<int>(x, 20, 30, 40);
  o["confidence"] = 0.9;
  if (!presence.empty()) o["presence"] = arrayOf(std::move(presence));
  return o;
}

// A tracking or lost task of stream "cam1" at `timestamp`.
Queue::Task frame(uint64_t timestamp, std::vector<Context> objects, const char* type = kTracks) {
  // One picture is drawn on the first call and serves every later frame; the tests look at tracks
  // and boxes, not at pixels.
  static const cv::Mat picture = process_testing::positionPicture(160, 120);
  // The frame number is the timestamp divided by 100, so 1600 is frame 16. Presence records in the
  // tests use the same scale, and a new one should too.
  Queue::Task task(process_testing::processFrame(timestamp, timestamp / 100, picture,
                                                 arrayOf(std::move(objects))));
  task["stream_uuid"] = "cam1";
  task["stream_name"] = "Cam 1";
  task.type = type;
  return task;
}

// Arrival order is kept, so back() of the result is the latest task of that type. It must not be
// called on an empty result.
std::vector<Queue::Task> ofType(const queue_testing::RecordingWorker& recorder,
                                const std::string& type) {
  std::vector<Queue::Task> out;
  for (Queue::Task& task : recorder.received())
    if (task.type == type) out.push_back(std::move(task));
  return out;
}

std::vector<std::string> typesOf(const queue_testing::RecordingWorker& recorder) {
  std::vector<std::string> out;
  for (const Queue::Task& task : recorder.received()) out.push_back(task.type);
  return out;
}

// Returns the shared records themselves, not snapshots: a task received before a loss shows
// `finalized` as it stands now. Tests rely on this to watch a record after its update was sent.
std::vector<ProcessPointer> listed(const Queue::Task& task) {
  std::vector<ProcessPointer> out;
  for (const Context& item : task.at("processes")) out.push_back(item.as<ProcessPointer>());
  return out;
}

// The cast is to a reference, so a record without a numerical identifier throws std::bad_cast and
// fails the test instead of yielding a made-up track.
int64_t trackOf(const ProcessPointer& process) {
  return dynamic_cast<processes::NumericalBase&>(*process).numericalId;
}

std::vector<int64_t> tracksOf(const Queue::Task& task) {
  std::vector<int64_t> out;
  for (const ProcessPointer& process : listed(task)) out.push_back(trackOf(process));
  return out;
}

// The "direction" of a region or line event.
std::string directionOf(const EventPointer& event) {
  // The lock is held while the fields are read, since the worker may share the event. The type
  // goes in front of the direction, as in "roi:in" or "crossing:in", so one string tells both
  // apart; other events give their bare type.
  auto lock = event->getLocker();
  if (auto* roi = dynamic_cast<events::RoiCrossingEvent*>(event.get()))
    return event->type + ":" + roi->roiData.at("direction").get<std::string>();
  if (auto* line = dynamic_cast<events::LineCrossingEvent*>(event.get()))
    return event->type + ":" + line->crossingData.at("direction").get<std::string>();
  return event->type;
}

// A handler node "objects" on a real queue, with a recorder of its outputs.
// Until start() its worker does not run, and the test hands it tasks as the
// worker loop does.
class HandlerRig {
 public:
  explicit HandlerRig(Context entry) : rig(pipelineWith(std::move(entry))) {
    // No defaults: every key a test reads comes from its own settings.
    ModuleRegistry::getInstance().registerClassicModule<ObjectsProcessHandler>("");
    // The recorder is in place before the handler is made, so even the first output of a started
    // worker is recorded.
    recorder = node_testing::addRecorder(rig.queue, {kUpdates, kLost, kEvents});
    handler = std::make_shared<ObjectsProcessHandler>(rig.queue, rig.logger, rig.paths, "objects");
  }

  // From here on the worker thread runs the handler. A test that calls this must not use impl(),
  // apply() or hand() afterwards, as they would touch the same state from a second thread.
  void start() { rig.queue->addWorker(handler); }
  ObjectsProcessHandlerImpl& impl() { return handler->implementation(); }

  // A settings fetch of the node with `settings`, each one newer than the
  // last, then the update the loop sends after it.
  void apply(Context settings) { applyAt(std::move(settings), clock += std::chrono::seconds(1)); }
  void applyAt(Context settings, std::chrono::steady_clock::time_point at) {
    auto global = std::make_shared<const Context>(pipelineWith(objectsEntry(std::move(settings))));
    Queue::Task task(node_testing::settingsFetchPayload(global, at, global));
    task.type = types::SETTINGS_FETCH_EVENT;
    // The gate methods take the queue pointer by non-const reference. They get a local copy, so
    // nothing they do to it can change the rig's own pointer.
    std::shared_ptr<Queue> queue = rig.queue;
    impl().handleSettingsFetchEvent(queue, task);
    // Not reached when the settings are refused, because the exception leaves this method first; a
    // refused document therefore sends no update here either.
    impl().afterTask(queue);
  }

  // A tracking or lost task, then its update.
  void hand(Queue::Task task) {
    std::shared_ptr<Queue> queue = rig.queue;
    // Any type other than kLostTracks goes to the tracking gate, so a task with a mistyped type
    // would be handled as a tracking frame.
    if (task.type == kLostTracks)
      impl().handleObjectsLost(task, queue);
    else
      impl().handleObjectsTracking(task, queue);
    impl().afterTask(queue);
  }

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  // Declared before the recorder and the handler, so it is destroyed after them. Unless a test
  // keeps another reference, the handler's destructor thus still finds its queue and can report
  // its records.
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<ObjectsProcessHandler> handler;
};

// --- Tracks into records ----------------------------------------------------------------

TEST(ObjectsProcessHandlerTracks, WhichObjectsGetRecords) {
  // The same value as ObjectsProcessHandlerImpl::kNoTrack, written out so that the test does not
  // follow a change of that constant.
  constexpr int64_t kMax = INT64_MAX;
  struct Step {
    bool lost;
    std::vector<Context> objects;
  };
  struct Case {
    const char* className;
    std::vector<Step> steps;
    // Per step: the tracks of its update (each update lists the records in
    // ascending track order), and the tracks reported lost before it.
    std::vector<std::vector<int64_t>> updates;
    std::vector<std::vector<int64_t>> losses;
    const char* why;
  };
  // In the first case the frame holds cars 9, 5 and 1 and bag 2, which gives 1, 5, 9. The lost
  // task then names car 5 and "bag" 9: track 5 ends, but 9 stays, because the class of the lost
  // object has to match as well as its number.
  const Case kCases[] = {
      {"car",
       {{false, {object(9L, "car"), object(2L, "bag"), object(5L, "car"), object(1L, "car")}},
        {true, {object(2L, "bag"), object(5L, "car"), object(9L, "bag")}}},
       {{1, 5, 9}, {1, 9}},
       {{}, {5}},
       "only the followed class, in tracking and lost tasks alike"},
      {"",
       {{false, {object(1L, "car"), object(2L, ""), object(3L, "body")}}},
       {{}},
       {{}},
       "no class named: nothing followed, not even an empty class"},
      {"car",
       {{false, {object(kMax, "car"), object(4L, "car")}}, {true, {object(kMax, "car")}}},
       {{4}, {4}},
       {{}, {}},
       "the largest identifier is no track"},
      {"car",
       {{true, {object(7L, "car")}}, {false, {object(7L, "car")}}, {true, {object(8L, "car")}}},
       {{}, {7}, {7}},
       {{}, {}, {}},
       "losses of tracks without a record change nothing"},
      {"car",
       {{false, {object(3.0, "car"), object(int32_t{6}, "car")}},
        {true, {object(uint64_t{3}, "car")}}},
       {{3, 6}, {6}},
       {{}, {3}},
       "identifiers of any number type"},
      {"car",
       {{false, {object(4L, "car")}}, {true, {object(4L, "car")}}, {false, {object(4L, "car")}}},
       {{4}, {}, {4}},
       {{}, {4}, {}},
       "a track back after its loss starts a new record"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh handler, so no record or stream carries over from the case before.
    HandlerRig r(objectsEntry(following(c.className)));
    r.apply(following(c.className));
    // apply() has already sent one update, as the settings name a stream. Counting from here
    // leaves it out of the first step.
    std::size_t seen = r.recorder->receivedCount();
    std::set<std::string> uuids;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      r.hand(frame(1000 + 100 * i, step.objects, step.lost ? kLostTracks : kTracks));
      const std::vector<Queue::Task> all = r.recorder->received();
      std::vector<int64_t> lost;
      // Everything between the old count and the last task must be a loss. In the second step of
      // the first case `seen` is 2 and four tasks have arrived, so index 2 is the loss of track 5
      // and index 3 the update. Writing k + 1 on the left avoids subtracting from an unsigned
      // size.
      for (std::size_t k = seen; k + 1 < all.size(); ++k) {
        ASSERT_EQ(all[k].type, kLost);
        ASSERT_EQ(all[k].at("processes").size(), 1u);
        lost.push_back(trackOf(listed(all[k])[0]));
        EXPECT_TRUE(listed(all[k])[0]->finalized);
      }
      ASSERT_EQ(all.back().type, kUpdates) << "an update after every task";
      EXPECT_FALSE(all.back().contains("triggered_by"));
      EXPECT_TRUE(all.back().at("processes").isArray());
      EXPECT_EQ(tracksOf(all.back()), c.updates[i]);
      EXPECT_EQ(lost, c.losses[i]);
      // Collected over all steps of the case: a record that lives on adds its UUID once, while a
      // replaced one adds a second.
      for (const ProcessPointer& p : listed(all.back())) uuids.insert(p->process_uuid);
      seen = all.size();
    }
    // The case is picked by the start of its `why` text, so that wording has to stay in step with
    // this line. Steps one and three list track 4 once each and the middle step lists nothing,
    // hence two UUIDs.
    if (std::string(c.why).rfind("a track back", 0) == 0) {
      EXPECT_EQ(uuids.size(), 2u) << "a new UUID for the returning track";
    }
  }
}

TEST(ObjectsProcessHandlerTracks, OneTrackTwiceInATaskIsOneRecordUpdatedByBoth) {
  HandlerRig r(objectsEntry(following("car")));
  r.apply(following("car"));
  r.hand(frame(1000, {object(4L, "car", 10), object(4L, "car", 50)}));
  const Queue::Task update = ofType(*r.recorder, kUpdates).back();
  ASSERT_EQ(tracksOf(update), std::vector<int64_t>{4});
  // The vector from listed() is gone after this statement, but `update` still holds the shared
  // pointer, so the raw pointer stays valid for as long as `update` does.
  auto* record = dynamic_cast<processes::ObjectProcess*>(listed(update)[0].get());
  ASSERT_NE(record, nullptr);
  auto lock = record->getLocker();
  // The last entry of the history is the newest box. Had the second object been dropped as a
  // duplicate, x would still be 10.
  EXPECT_EQ(record->rectHistory.rbegin()->second.x, 50) << "the second object's box";
  EXPECT_EQ(record->className, "car");
  EXPECT_EQ(record->source, "cam1");
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(record->id.size(), 36u) << "a UUID as the object's identifier";
  EXPECT_NE(record->id, record->process_uuid);
  EXPECT_TRUE(record->valid());
}

TEST(ObjectsProcessHandlerTracks, TheFirstTaskGivesTheStreamAndItsOwnEventsAreSent) {
  HandlerRig r(objectsEntry(following("car", "")));
  r.apply(following("car", ""));
  EXPECT_TRUE(r.recorder->received().empty()) << "nothing without a stream";
  // The crossing ends at 1000 in frame 10, the very frame that carries it, so its event falls due
  // in the first task the node sees.
  const Context crossing =
      process_testing::presenceRecord("cross-1", 900, 1000, 9, 10, true, "line", "in");
  r.hand(frame(1000, {object(1L, "car", 10, {crossing})}));
  EXPECT_EQ(r.impl().streamUuid, "cam1");
  // The stream has to be taken over before the events are raised. If that waited until the end of
  // the task, the event would meet an empty stream and be dropped, and the update alone would
  // arrive.
  EXPECT_EQ(typesOf(*r.recorder), (std::vector<std::string>{kEvents, kUpdates}));
  const Queue::Task posted = ofType(*r.recorder, kEvents)[0];
  EXPECT_EQ(posted.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_EQ(directionOf(posted.at("event").as<EventPointer>()), "crossing:in");
}

// A stay in "middle" whose "in" was raised, and a crossing of "line", then
// the loss: the "out", then the lost record, then the update without it, as
// a subscriber on the queue receives them from the running worker.
TEST(ObjectsProcessHandlerTracks, LossOrderAtASubscriber) {
  Context settings = following("body");
  settings["events"] = JSONSerializer::deserialize(
      R"({"region_events": {"roi_crossing": {"confident_in_timeout": 500}}})");
  HandlerRig r(objectsEntry(settings));
  r.start();
  // Waiting for this update means the start-up settings are in force before the first frame is
  // pushed, and fixes its place at the head of the sequence checked below.
  ASSERT_TRUE(r.recorder->waitForCount(1));  // the start-up update

  // Both calls use the id "stay-1" with a later end, so the handler sees one stay that grows. It
  // has lasted 0 at the first frame and 600 at the second, which is past the 500 set above.
  auto stay = [](uint64_t end) {
    return process_testing::presenceRecord("stay-1", 1000, end, 10, end / 100, false, "middle");
  };
  const Context crossing =
      process_testing::presenceRecord("cross-1", 1500, 1600, 15, 16, true, "line", "in");
  r.handler->pushTask(frame(1000, {object(3L, "body", 10, {stay(1000)})}));
  r.handler->pushTask(frame(1600, {object(3L, "body", 20, {stay(1600), crossing})}));
  // The lost object carries no presence, so the "roi:out" that follows has to come from what the
  // record itself remembers of the stay.
  r.handler->pushTask(frame(1700, {object(3L, "body")}, kLostTracks));
  // The start-up update makes 1, the first frame adds 1, the second adds two events and an update,
  // and the loss adds an event, the lost record and an update: 8 tasks.
  ASSERT_TRUE(r.recorder->waitForCount(8));

  EXPECT_EQ(typesOf(*r.recorder), (std::vector<std::string>{kUpdates, kUpdates, kEvents, kEvents,
                                                            kUpdates, kEvents, kLost, kUpdates}));
  const std::vector<Queue::Task> all = r.recorder->received();
  const ProcessPointer record = listed(all[1])[0];
  std::vector<std::string> raised;
  for (const Queue::Task& task : ofType(*r.recorder, kEvents)) {
    const EventPointer event = task.at("event").as<EventPointer>();
    raised.push_back(directionOf(event));
    auto* parents = dynamic_cast<events::ParentsBase*>(event.get());
    ASSERT_NE(parents, nullptr);
    auto lock = event->getLocker();
    ASSERT_EQ(parents->parents.size(), 1u) << "one parent link: the object's record";
    // The parent link carries the record's process_uuid, not the object's own `id`, and its type
    // is the followed class name.
    EXPECT_EQ(parents->parents[0].at("id").get<std::string>(), record->process_uuid);
    EXPECT_EQ(parents->parents[0].at("type").get<std::string>(), "body");
  }
  EXPECT_EQ(raised, (std::vector<std::string>{"roi:in", "crossing:in", "roi:out"}));
  // Pointer equality shows that the lost report hands over the same record that the updates
  // listed, not a copy made for the report.
  EXPECT_EQ(listed(all[6]), std::vector<ProcessPointer>{record});
  EXPECT_TRUE(record->finalized);
  EXPECT_TRUE(tracksOf(all[7]).empty());
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

// --- Settings ---------------------------------------------------------------------------

TEST(ObjectsProcessHandlerSettings, ChangesEndTheRecordsAndStaleFetchesKeepThem) {
  HandlerRig r(objectsEntry(following("car")));
  ObjectsProcessHandlerImpl& impl = r.impl();
  r.apply(following("car"));
  // The stay gives the record for track 2 an open region visit, so that ending the record by a
  // settings change would have an "out" to raise if region events were not held back.
  const Context stay =
      process_testing::presenceRecord("stay-1", 1000, 3000, 10, 30, false, "middle");
  r.hand(frame(1000, {object(5L, "car"), object(2L, "car", 10, {stay})}));
  // The objects were handed in as 5, 2, but the update is ordered by track, so before[0] is track
  // 2 and before[1] is track 5. The checks on `lost` below depend on this.
  const std::vector<ProcessPointer> before = listed(ofType(*r.recorder, kUpdates).back());
  ASSERT_EQ(before.size(), 2u);
  const std::size_t eventsBefore = ofType(*r.recorder, kEvents).size();

  // Not newer than the last: nothing changes, not even a switch.
  Context changed = following("car");
  changed["anonymous_mode"] = false;
  // r.clock is the stamp of the last apply(), so this fetch is equally old, not older: an equal
  // stamp has to count as stale too.
  r.applyAt(changed, r.clock);
  EXPECT_EQ(impl.objectProcesses.size(), 2u);
  EXPECT_TRUE(impl.contextualizeSettings->anonymous_mode.load());
  EXPECT_TRUE(ofType(*r.recorder, kLost).empty());

  // A change: each record lost once, in track order, without region events.
  r.apply(changed);
  EXPECT_FALSE(impl.contextualizeSettings->anonymous_mode.load());
  const std::vector<Queue::Task> lost = ofType(*r.recorder, kLost);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(listed(lost[0]), std::vector<ProcessPointer>{before[0]});
  EXPECT_EQ(listed(lost[1]), std::vector<ProcessPointer>{before[1]});
  EXPECT_EQ(ofType(*r.recorder, kEvents).size(), eventsBefore);
  EXPECT_TRUE(tracksOf(r.recorder->received().back()).empty());
  for (const ProcessPointer& p : before) {
    EXPECT_TRUE(p->finalized);
    // `finalized` and valid() are separate: the first comes from ending the record, the second
    // turns false because the settings change replaced the process counter.
    EXPECT_FALSE(p->valid());
  }

  // The next task starts new records for the same tracks.
  r.hand(frame(1100, {object(5L, "car"), object(2L, "car")}));
  const std::vector<ProcessPointer> after = listed(ofType(*r.recorder, kUpdates).back());
  ASSERT_EQ(after.size(), 2u);
  // Both lists are in ascending track order, so the same index means the same track, first 2 and
  // then 5.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(trackOf(after[i]), trackOf(before[i]));
    EXPECT_NE(after[i]->process_uuid, before[i]->process_uuid);
    EXPECT_NE(dynamic_cast<processes::ObjectProcess&>(*after[i]).id,
              dynamic_cast<processes::ObjectProcess&>(*before[i]).id);
    EXPECT_TRUE(after[i]->valid());
  }
}

TEST(ObjectsProcessHandlerSettings, KeysAndTheirConversions) {
  struct Case {
    const char* document;
    uint64_t timeout;
    bool originalFrame;
    const char* why;
  };
  // The cases build on each other and their order matters. The third sets no timeout and still
  // expects 1500 from the second; the fourth has no events at all and expects both 1500 and the
  // false set by the third.
  const Case kCases[] = {
      {R"({"events": {"region_events": {"roi_crossing": {"confident_in_timeout": 1500}}}})", 1500,
       true, "a whole number"},
      {R"({"events": {"region_events": {"roi_crossing": {"confident_in_timeout": 1500.9}}}})", 1500,
       true, "a floating number, truncated"},
      {R"({"events": {"enable_original_frame": false,
           "region_events": {"roi_crossing": {}}}})",
       1500, false, "no timeout keeps the last one"},
      {R"({"anonymous_mode": false})", 1500, false, "no events keep the last values"},
  };
  // One handler serves all cases on purpose: a fresh one for each would hide whether an absent key
  // keeps the previous value.
  HandlerRig r(objectsEntry(following("car")));
  ObjectsProcessHandlerImpl& impl = r.impl();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = JSONSerializer::deserialize(c.document);
    // Added to every document because, unlike the other keys, an absent class name is not kept but
    // becomes empty.
    settings["class_name"] = "car";
    r.apply(settings);
    EXPECT_EQ(impl.roiConfidentInTimeout, c.timeout);
    EXPECT_EQ(impl.contextualizeSettings->enable_original_frame.load(), c.originalFrame);
    EXPECT_EQ(impl.className, "car");
  }

  // A signed number as the program's own settings hold it.
  Context settings = following("car");
  // Indexing creates the missing levels on the way. The number is stored as int64_t here, a type
  // that parsing the documents above need not produce.
  settings["events"]["region_events"]["roi_crossing"]["confident_in_timeout"] = int64_t{2500};
  r.apply(settings);
  EXPECT_EQ(impl.roiConfidentInTimeout, 2500u);

  // "class_name" left out: nothing is followed any more.
  r.apply(Context{{"stream_uuid", "cam1"}});
  EXPECT_EQ(impl.className, "");
}

TEST(ObjectsProcessHandlerSettings, UnreadableDocumentsAreRefusedWhole) {
  // The baseline sets both flags to false and the timeout to 700, so a value slipping through from
  // a refused document, or a return to defaults, shows up in the checks below.
  const char* kBaseline = R"({"stream_uuid": "cam1", "class_name": "car", "anonymous_mode": false,
      "events": {"enable_original_frame": false,
          "region_events": {"roi_crossing": {"confident_in_timeout": 700}}}})";
  struct Case {
    const char* document;
    const char* key;
    const char* why;
  };
  // Several documents pair a readable change, such as the class "bag", with the key that fails. A
  // handler that applied keys while reading would already have switched class by the time it
  // threw.
  const Case kCases[] = {
      {R"({"class_name": "bag", "events": {"enable_original_frame": true}})",
       "events/region_events", "events without region events"},
      {R"({"class_name": "bag", "events": {"region_events": {}}})",
       "events/region_events/roi_crossing", "region events without roi_crossing"},
      {R"({"events": {"region_events": {"roi_crossing": {"confident_in_timeout": "soon"}}}})",
       "events/region_events/roi_crossing/confident_in_timeout", "a timeout that is no number"},
      {R"({"class_name": 5})", "class_name", "a class that is a number"},
      {R"({"class_name": "bag", "anonymous_mode": "yes"})", "anonymous_mode",
       "a flag that is text"},
      {R"({"stream_uuid": 5})", "stream_uuid", "a stream that is a number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HandlerRig r(objectsEntry(following("car")));
    ObjectsProcessHandlerImpl& impl = r.impl();
    r.apply(JSONSerializer::deserialize(kBaseline));
    r.hand(frame(1000, {object(1L, "car")}));
    const ProcessPointer record = impl.objectProcesses.at(1);
    // Held weakly so that the test does not keep the counter alive. If the handler replaced it,
    // the later lock() would not return the handler's current counter and the comparison would
    // fail.
    const std::weak_ptr<unsigned int> counter = impl.processCounter;

    // The stamp is moved forward so that the document is really read; with the old stamp the fetch
    // would be skipped as stale and nothing would throw.
    const auto at = r.clock += std::chrono::seconds(1);
    try {
      r.applyAt(JSONSerializer::deserialize(c.document), at);
      ADD_FAILURE() << "the document was taken";
    } catch (const std::runtime_error& e) {
      // The quotes are part of the search. Without the closing one, 'events/region_events' would
      // also match a message about 'events/region_events/roi_crossing', and the wrong key could
      // pass.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.key + "'"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(impl.objectProcesses.size(), 1u);
    EXPECT_FALSE(record->finalized);
    EXPECT_TRUE(record->valid());
    EXPECT_EQ(impl.processCounter, counter.lock());
    EXPECT_TRUE(ofType(*r.recorder, kLost).empty());
    EXPECT_EQ(impl.streamUuid, "cam1");
    EXPECT_EQ(impl.className, "car");
    EXPECT_FALSE(impl.contextualizeSettings->anonymous_mode.load());
    EXPECT_FALSE(impl.contextualizeSettings->enable_original_frame.load());
    EXPECT_EQ(impl.roiConfidentInTimeout, 700u);
  }
}

TEST(ObjectsProcessHandlerSettings, VerboseSwitchPerTask) {
  HandlerRig r(objectsEntry(following("car")));
  ObjectsProcessHandlerImpl& impl = r.impl();
  r.apply(following("car"));
  Queue::Task benchmark = frame(1000, {});
  benchmark["is_benchmark_frame"] = true;
  r.hand(benchmark);
  EXPECT_TRUE(impl.contextualizeSettings->verbose_frame.load());
  r.hand(frame(1100, {}));
  EXPECT_TRUE(impl.contextualizeSettings->verbose_frame.load()) << "kept without the member";
  // This one goes through the lost gate, which shows that both input gates set the switch.
  Queue::Task plain = frame(1200, {}, kLostTracks);
  plain["is_benchmark_frame"] = false;
  r.hand(plain);
  EXPECT_FALSE(impl.contextualizeSettings->verbose_frame.load());
  Context extra = following("car");
  extra["extra_verbose_processes_output"] = true;
  r.apply(extra);
  // The task still says it is no benchmark frame, so the switch can be on here only because of the
  // extra verbose setting.
  r.hand(plain);
  EXPECT_TRUE(impl.contextualizeSettings->verbose_frame.load());
}

// --- The frame on a real queue ----------------------------------------------------------

// The start-up settings, a task through the link, a document that cannot be
// read (one FATAL line, one error event naming the key, the live record
// kept and no update), and the next task handled as before.
TEST(ObjectsProcessHandlerFrame, StartUpTasksAndARefusedDocumentOnTheRunningWorker) {
  // Declared before the rig so that it is destroyed after it and also captures what the worker
  // logs while the rig is taken down.
  queue_testing::LogCapture log;
  HandlerRig r(objectsEntry(following("car")));
  r.start();
  ASSERT_TRUE(r.recorder->waitForCount(1));
  EXPECT_TRUE(tracksOf(r.recorder->received()[0]).empty());

  r.handler->pushTask(frame(1000, {object(1L, "car")}));
  ASSERT_TRUE(r.recorder->waitForCount(2));
  const ProcessPointer record = listed(r.recorder->received()[1]).at(0);

  Context refused = following("bag");
  refused["events"]["enable_original_frame"] = true;
  r.rig.feed.publish(pipelineWith(objectsEntry(refused)));
  // The wait puts the refusal before the next frame. Without it the frame could be handled first,
  // and the record's survival would prove nothing.
  ASSERT_TRUE(r.rig.waitForErrors(1));
  EXPECT_NE(r.rig.errorTexts()[0].find("'events/region_events'"), std::string::npos)
      << r.rig.errorTexts()[0];

  r.handler->pushTask(frame(1100, {object(1L, "car"), object(2L, "car")}));
  ASSERT_TRUE(r.recorder->waitForCount(3));
  // Three updates in all: start-up, first frame, second frame. A fourth would mean the refused
  // document had also sent one.
  EXPECT_EQ(typesOf(*r.recorder), (std::vector<std::string>{kUpdates, kUpdates, kUpdates}));
  const std::vector<ProcessPointer> after = listed(r.recorder->received()[2]);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], record) << "the record lived through the refused document";
  EXPECT_TRUE(record->valid());
  const auto fatal = log.matching("*ObjectsProcessHandler* workerThreadFunc exception: ");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].severity, boost::log::trivial::fatal);
  EXPECT_NE(fatal[0].message.find("'events/region_events'"), std::string::npos);
  EXPECT_EQ(r.rig.errorTexts().size(), 1u);
}

TEST(ObjectsProcessHandlerFrame, NodeRemovedWhileTrackingReportsAllLostAndIsDropped) {
  queue_testing::LogCapture log;
  HandlerRig r(objectsEntry(following("car")));
  r.start();
  ASSERT_TRUE(r.recorder->waitForCount(1));
  r.handler->pushTask(frame(1000, {object(3L, "car"), object(1L, "car")}));
  ASSERT_TRUE(r.recorder->waitForCount(2));
  const std::vector<ProcessPointer> live = listed(r.recorder->received()[1]);

  // A pipeline without any node: for the running handler this means that its own node has been
  // removed.
  r.rig.feed.publish(compiledSettings({}));
  ASSERT_TRUE(log.waitFor("checkForShutdown signWorkerForDrop"));
  // Pushed once the worker is signed for drop. Its track 7 must not appear anywhere, and the
  // sequence below, which ends with the update after the two losses, confirms that.
  Queue::Task late = frame(1100, {object(7L, "car")});
  r.handler->pushTask(std::move(late));
  // Gives up the test's reference, so that the handler can be destroyed once the queue lets go of
  // its own; the next line waits for that destructor to end.
  r.handler.reset();
  ASSERT_TRUE(log.waitFor("*ObjectsProcessHandler* ~ObjectsProcessHandler end"));

  EXPECT_EQ(typesOf(*r.recorder),
            (std::vector<std::string>{kUpdates, kUpdates, kLost, kLost, kUpdates}));
  const std::vector<Queue::Task> lost = ofType(*r.recorder, kLost);
  // `live` came from an update, so live[0] is track 1 and live[1] is track 3, although the frame
  // named 3 first.
  EXPECT_EQ(listed(lost[0]), std::vector<ProcessPointer>{live[0]});
  EXPECT_EQ(listed(lost[1]), std::vector<ProcessPointer>{live[1]});
  EXPECT_EQ(log.matching("signWorkerForDrop").size(), 1u);
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

// A failure reaches the error sink only while the queue is there: a failing
// task on a live queue gives one error event; the handler's end after its
// queue is gone reports nothing and raises nothing.
TEST(ObjectsProcessHandlerFrame, ErrorEventsOnlyWhileTheQueueExists) {
  {
    HandlerRig r(objectsEntry(following("car")));
    r.start();
    ASSERT_TRUE(r.recorder->waitForCount(1));
    // The identifier is text, which cannot become a track number, so the conversion throws inside
    // the worker loop and not on the test's thread.
    Queue::Task broken = frame(1000, {object(Context("seven"), "car")});
    r.handler->pushTask(std::move(broken));
    ASSERT_TRUE(r.rig.waitForErrors(1));
    EXPECT_NE(r.rig.errorTexts()[0].find("Bad conversion"), std::string::npos);
  }
  // Started after the first block, so it collects the lines of the orphaned handler's end and not
  // those the block above logged while it ran.
  queue_testing::LogCapture log;
  std::shared_ptr<ObjectsProcessHandler> orphan;
  {
    HandlerRig r(objectsEntry(following("car")));
    r.apply(following("car"));
    // Leaves a live record behind, so the destructor has something it would normally report.
    r.hand(frame(1000, {object(1L, "car")}));
    orphan = r.handler;
  }
  // The rest of the test means something only if no reference has kept the queue alive, so this is
  // checked before the handler is released.
  ASSERT_TRUE(orphan->implementation().queue.expired());
  orphan.reset();
  EXPECT_TRUE(log.matching("final report failed").empty());
  // The closing line shows that the destructor ran through to its end with the queue already gone.
  EXPECT_EQ(log.matching("*ObjectsProcessHandlerImpl* ~ObjectsProcessHandlerImpl end").size(), 1u);
}

}  // namespace objects_process_handler_test
