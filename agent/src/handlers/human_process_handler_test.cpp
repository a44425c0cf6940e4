#include "handlers/human_handler_rig.h"
#include "handlers/human_process_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "on_shutdown_dump_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "processes/activity_processes.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"

namespace human_process_handler_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
namespace types = QueueBaseTypes::SystemTypes;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;
using EventPointer = std::shared_ptr<events::BaseEvent>;

using human_handler_testing::gate;
using human_handler_testing::kEvents;
using human_handler_testing::kLost;
using human_handler_testing::kUpdates;
using human_handler_testing::ofType;

constexpr const char* kBodies = "src.bodies";

// The node "human" with `settings`, its body input fed by kBodies and its
// outputs on kUpdates, kLost and (unless left out) kEvents.
Context humanEntry(Context settings, bool eventGate = true) {
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = "human";
  entry["internal_name"] = "HumanProcessHandler";
  std::vector<Context> gates = {gate("in", "human.bodies", "body_tracking"),
                                gate("out", kUpdates, "process_update"),
                                gate("out", kLost, "process_lost")};
  if (eventGate) gates.push_back(gate("out", kEvents, "event_post"));
  entry["gates"] = arrayOf(std::move(gates));
  return entry;
}

Context pipelineWith(Context entry) {
  Context relations;
  relations["human.bodies"] = arrayOf({Context(kBodies)});
  return compiledSettings({std::move(entry)}, std::move(relations));
}

Context withStream(const std::string& stream) { return Context{{"stream_uuid", stream}}; }

std::vector<std::string> typesOf(const queue_testing::RecordingWorker& recorder) {
  std::vector<std::string> out;
  for (const Queue::Task& task : recorder.received()) out.push_back(task.type);
  return out;
}

// A handler node "human" on a real queue, with a recorder of its outputs.
// Until start() its worker does not run, and the test drives the
// implementation itself.
class HandlerRig {
 public:
  explicit HandlerRig(Context entry) : rig(pipelineWith(std::move(entry))) {
    // No defaults: every key a test reads comes from its own settings.
    ModuleRegistry::getInstance().registerClassicModule<HumanProcessHandler>("");
    recorder = node_testing::addRecorder(rig.queue, {kUpdates, kLost, kEvents});
    handler = std::make_shared<HumanProcessHandler>(rig.queue, rig.logger, rig.paths, "human");
  }

  void start() { rig.queue->addWorker(handler); }
  HumanProcessHandlerImpl& impl() { return handler->implementation(); }

  // A settings fetch of the node with `entry`, each one newer than the last,
  // handled on the test's thread.
  void apply(Context entry) { applyAt(std::move(entry), clock += std::chrono::seconds(1)); }
  void applyAt(Context entry, std::chrono::steady_clock::time_point at) {
    auto global = std::make_shared<const Context>(pipelineWith(std::move(entry)));
    Queue::Task task(node_testing::settingsFetchPayload(global, at, global));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().handleSettingsFetchEvent(queue, task);
  }

  std::shared_ptr<processes::HumanProcess> addPerson() {
    auto person =
        std::make_shared<processes::HumanProcess>(impl().processCounter, 1000, "cam1", "Cam 1");
    person->contextualizeSettings = impl().contextualizeSettings;
    impl().humanProcesses[person->process_uuid] = person;
    return person;
  }

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<HumanProcessHandler> handler;
};

// --- The frame on a real queue ----------------------------------------------------------

TEST(HumanProcessHandlerFrame, StartUpSettingsUnknownTypesAGateAndAFailingTask) {
  queue_testing::LogCapture log;
  HandlerRig r(humanEntry(withStream("cam1")));
  r.start();

  // The start-up settings come first, and their update names them.
  ASSERT_TRUE(r.recorder->waitForCount(1));
  const Queue::Task first = r.recorder->received()[0];
  EXPECT_EQ(first.type, kUpdates);
  const std::string trigger = first.at("triggered_by").get<std::string>();
  EXPECT_EQ(trigger, types::SETTINGS_FETCH_EVENT);
  EXPECT_EQ(trigger[0], '\001');
  EXPECT_TRUE(first.at("processes").isArray());
  EXPECT_EQ(first.at("processes").size(), 0u);
  EXPECT_EQ(first.at("stream_uuid").get<std::string>(), "cam1");

  // A type nothing serves: the warning, and still an update.
  Queue::Task unknown;
  unknown.type = "x.unknown";
  r.handler->pushTask(std::move(unknown));
  ASSERT_TRUE(r.recorder->waitForCount(2));
  EXPECT_EQ(r.recorder->received()[1].at("triggered_by").get<std::string>(), "x.unknown");
  const auto warnings = log.matching(
      "*HumanProcessHandlerImpl* internal link was not found for task of type 'x.unknown'");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, boost::log::trivial::warning);

  // A task through the body gate's link (subscribed once the first task
  // was through).
  Queue::Task bodies(Context{
      {"stream_uuid", "cam1"}, {"timestamp_millisec", uint64_t{1000}}, {"objects", arrayOf({})}});
  bodies.type = kBodies;
  r.rig.queue->addTask(std::move(bodies), Queue::DispatchModes::SYNCHRONOUS);
  ASSERT_TRUE(r.recorder->waitForCount(3));
  EXPECT_EQ(r.recorder->received()[2].at("triggered_by").get<std::string>(), kBodies);

  // A failing task: one fatal line, one error event, no update; the next
  // task is handled as usual.
  Context refused = withStream("cam1");
  refused["face_events"] = vud::data::JSONSerializer::deserialize(
      R"({"face_hide_control": {"enable": true, "target_profile_groups": [],
          "target_region_ids": ["r1"], "force_no_profile_group_check": 1}})");
  r.rig.feed.publish(pipelineWith(humanEntry(refused)));
  ASSERT_TRUE(r.rig.waitForErrors(1));
  const std::string key = "face_events/face_hide_control/force_no_profile_group_check";
  EXPECT_NE(r.rig.errorTexts()[0].find(key), std::string::npos) << r.rig.errorTexts()[0];
  Queue::Task after;
  after.type = "x.after";
  r.handler->pushTask(std::move(after));
  ASSERT_TRUE(r.recorder->waitForCount(4));
  EXPECT_EQ(r.recorder->received()[3].at("triggered_by").get<std::string>(), "x.after");
  const auto fatal = log.matching("*HumanProcessHandler* workerThreadFunc exception: ");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].severity, boost::log::trivial::fatal);
  EXPECT_NE(fatal[0].message.find(key), std::string::npos);
  EXPECT_EQ(r.rig.errorTexts().size(), 1u);
}

TEST(HumanProcessHandlerFrame, WithoutAStreamNothingIsPublishedUntilATaskBringsOne) {
  HandlerRig r(humanEntry(Context()));
  // Ahead of the start-up fetch in the inbox: the settings, a task of
  // another type, then a body task naming its stream.
  auto global = std::make_shared<const Context>(pipelineWith(humanEntry(Context())));
  Queue::Task settings(node_testing::settingsFetchPayload(global, r.clock));
  settings.type = types::SETTINGS_FETCH_EVENT;
  r.handler->pushTask(std::move(settings));
  Queue::Task other;
  other.type = "x.first";
  r.handler->pushTask(std::move(other));
  Queue::Task bodies(Context{
      {"stream_uuid", "camX"}, {"timestamp_millisec", uint64_t{1000}}, {"objects", arrayOf({})}});
  bodies.type = kBodies;
  r.handler->pushTask(std::move(bodies));
  r.start();

  ASSERT_TRUE(r.recorder->waitForCount(1));
  const Queue::Task first = r.recorder->received()[0];
  EXPECT_EQ(first.at("triggered_by").get<std::string>(), kBodies);
  EXPECT_EQ(first.at("stream_uuid").get<std::string>(), "camX");
}

TEST(HumanProcessHandlerFrame, NodeRemovedFromTheSettingsIsDroppedOnceAndHandlesNothingMore) {
  queue_testing::LogCapture log;
  HandlerRig r(humanEntry(withStream("cam1")));
  r.start();
  ASSERT_TRUE(r.recorder->waitForCount(1));

  r.rig.feed.publish(compiledSettings({}));
  ASSERT_TRUE(log.waitFor("checkTotalProcessesCount signWorkerForDrop"));
  Queue::Task late;
  late.type = "x.late";
  r.handler->pushTask(std::move(late));
  r.handler.reset();
  ASSERT_TRUE(log.waitFor("*HumanProcessHandler* ~HumanProcessHandler end"));

  EXPECT_EQ(log.matching("signWorkerForDrop").size(), 1u);
  EXPECT_TRUE(log.matching("x.late").empty());
  const auto updates = ofType(*r.recorder, kUpdates);
  ASSERT_EQ(updates.size(), 2u) << "the start-up fetch and the one that removed the node";
  for (const Queue::Task& update : updates)
    EXPECT_EQ(update.at("triggered_by").get<std::string>(), types::SETTINGS_FETCH_EVENT);
}

// --- The frame's parts, driven directly ----------------------------------------------

std::set<std::string> monitoredNames() {
  std::set<std::string> names;
  for (const Context& item : InstancesLogger::getInstance()->getState())
    names.insert(item.at("name").get<std::string>());
  return names;
}

TEST(HumanProcessHandlerFrame, GateTrackersCountsAndTheDoubleLossReport) {
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();

  // One activity record per input gate, named after node and gate.
  ASSERT_EQ(impl.gateTrackers.size(), 8u);
  const std::set<std::string> names = monitoredNames();
  EXPECT_EQ(names.count("HumanProcessHandler@human"), 1u);
  for (const std::string& gate : HumanProcessHandlerImpl::inputGates())
    EXPECT_EQ(names.count("HumanProcessHandler@human::" + gate), 1u) << gate;

  // A second tracker replaces the first; a gate without one records
  // nothing.
  std::weak_ptr<InstancesLogger::InstanceData> old = impl.gateTrackers.at("body_lost");
  impl.addGatePerformanceTracker("body_lost");
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(impl.gateTrackers.size(), 8u);
  {
    auto marker = impl.makeGateRunningMarker("no_such_gate");
    EXPECT_EQ(monitoredNames().count("HumanProcessHandler@human::no_such_gate"), 0u);
  }
  {
    auto marker = impl.makeGateRunningMarker("body_lost");
    bool running = false;
    for (const Context& item : InstancesLogger::getInstance()->getState())
      if (item.at("name").get<std::string>() == "HumanProcessHandler@human::body_lost")
        running = item.at("state").get<std::string>() == "running";
    EXPECT_TRUE(running);
  }

  // Counts reach the coordinator only while the node is dropped.
  impl.streamUuid = "count-stream";
  impl.faceProcesses[1];
  impl.faceProcesses[2];
  impl.bodyProcesses[7];
  const auto coordinator = OnShutdownDumpHandler::instance();
  const auto total = [&] {
    return coordinator->setCount(OnShutdownDumpHandler::External, 0, "count-stream");
  };
  impl.checkTotalProcessesCount();
  EXPECT_EQ(total(), 0);
  impl.dropRequested.store(true);
  impl.checkTotalProcessesCount();
  EXPECT_EQ(total(), 3);
  impl.dropRequested.store(false);
  impl.checkTotalProcessesCount();
  EXPECT_EQ(total(), 0);
  impl.faceProcesses.clear();
  impl.bodyProcesses.clear();

  // The double-loss report without persons.
  EXPECT_EQ(impl.describeDoubleLoss("Body", Context{{"a", 1}}),
            "*HumanProcessHandlerImpl* DoubleBodylost detected\n"
            "Supplied data: {\"a\":1}\n"
            "Current internal state: ");
}

// --- Settings ---------------------------------------------------------------------------

TEST(HumanProcessHandlerSettings, ChangesEndThePersonsAndStaleFetchesChangeNothing) {
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  r.apply(humanEntry(withStream("cam1")));
  auto person = r.addPerson();
  const std::weak_ptr<unsigned int> counter = impl.processCounter;

  // Not newer than the last: nothing happens.
  Context changed = withStream("cam1");
  changed["anonymous_mode"] = false;
  r.applyAt(humanEntry(changed), r.clock);
  EXPECT_EQ(impl.humanProcesses.size(), 1u);
  EXPECT_EQ(impl.processCounter, counter.lock());
  EXPECT_TRUE(impl.contextualizeSettings->anonymous_mode.load());
  EXPECT_TRUE(r.recorder->received().empty());

  // A change: the person is reported lost once, ended and no longer valid.
  r.apply(humanEntry(changed));
  EXPECT_FALSE(impl.contextualizeSettings->anonymous_mode.load());
  EXPECT_TRUE(impl.humanProcesses.empty());
  EXPECT_TRUE(counter.expired());
  const auto lost = ofType(*r.recorder, kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].at("processes").size(), 1u);
  EXPECT_EQ(lost[0].at("processes")[0L].as<ProcessPointer>(), person);
  EXPECT_TRUE(person->finalized);
  EXPECT_FALSE(person->valid());
}

TEST(HumanProcessHandlerSettings, FaceHideControlSwitch) {
  struct Case {
    const char* hideControl;
    bool enabled;
    bool checkGroups;
    std::set<std::string> regions;
    std::set<std::string> groups;
    const char* why;
  };
  // clang-format off
  const Case kCases[] = {
      {R"({"enable": true, "target_profile_groups": [], "target_region_ids": ["r1"],
           "force_no_profile_group_check": false})",
       false, true, {"r1"}, {}, "groups checked but none listed"},
      {R"({"enable": true, "target_profile_groups": [], "target_region_ids": ["r1"],
           "force_no_profile_group_check": true})",
       true, false, {"r1"}, {}, "groups not checked"},
      {R"({"enable": true, "target_profile_groups": ["g1", "g2"], "target_region_ids": ["r1", "r2"],
           "force_no_profile_group_check": false})",
       true, true, {"r1", "r2"}, {"g1", "g2"}, "groups and regions listed"},
      {R"({"enable": true, "target_profile_groups": ["g1"], "target_region_ids": [],
           "force_no_profile_group_check": true})",
       false, false, {}, {"g1"}, "no region listed"},
      {R"({"enable": false, "target_profile_groups": ["g1"], "target_region_ids": ["r1"],
           "force_no_profile_group_check": true})",
       false, false, {"r1"}, {"g1"}, "not enabled"},
      {R"({"enable": 1, "target_profile_groups": [], "target_region_ids": ["r1"],
           "force_no_profile_group_check": true})",
       true, false, {"r1"}, {}, "enable given as 1"},
  };
  // clang-format on
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = withStream("cam1");
    settings["face_events"]["face_hide_control"] =
        vud::data::JSONSerializer::deserialize(c.hideControl);
    r.apply(humanEntry(settings));
    EXPECT_EQ(impl.hideControlEnabled, c.enabled);
    EXPECT_EQ(impl.hideControlCheckGroups, c.checkGroups);
    EXPECT_EQ(impl.hideControlRegionIds, c.regions);
    EXPECT_EQ(impl.hideControlProfileGroups, c.groups);
  }
}

TEST(HumanProcessHandlerSettings, UnreadableDocumentsAreRefusedWhole) {
  const char* kBaseline = R"({"stream_uuid": "cam1", "anonymous_mode": false,
      "face_events": {"face_hide_control": {"enable": true, "target_profile_groups": [],
          "target_region_ids": ["r1"], "force_no_profile_group_check": true}},
      "events": {"enable_original_frame": false,
          "region_events": {"roi_crossing": {"confident_in_timeout": 700}}}})";
  struct Case {
    const char* document;
    const char* key;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"face_events": {"face_hide_control": {"enable": true, "target_profile_groups": [],
           "target_region_ids": ["r2"], "force_no_profile_group_check": 1}}})",
       "face_events/face_hide_control/force_no_profile_group_check", "group check given as 1"},
      {R"({"anonymous_mode": true, "face_events": {}})", "face_events/face_hide_control",
       "face events without hide control"},
      {R"({"face_events": {"face_hide_control": {"enable": true, "target_profile_groups": [],
           "force_no_profile_group_check": true}}})",
       "face_events/face_hide_control/target_region_ids", "no region list"},
      {R"({"face_events": {"face_hide_control": {"enable": true, "target_profile_groups": [5],
           "target_region_ids": ["r2"], "force_no_profile_group_check": true}}})",
       "face_events/face_hide_control/target_profile_groups", "a group that is no text"},
      {R"({"events": {"enable_original_frame": true}})", "events/region_events/roi_crossing",
       "events without region events"},
      {R"({"events": {"region_events": {}}})", "events/region_events/roi_crossing",
       "region events without roi_crossing"},
      {R"({"events": {"region_events": {"roi_crossing": {"confident_in_timeout": "soon"}}}})",
       "events/region_events/roi_crossing/confident_in_timeout", "a timeout that is no number"},
      {R"({"events": {"region_events": {"roi_crossing": {}}, "har_events": 5}})",
       "events/har_events", "action timeouts that are no object"},
      {R"({"anonymous_mode": "yes"})", "anonymous_mode", "a flag that is text"},
      {R"({"stream_uuid": 5})", "stream_uuid", "a stream that is a number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HandlerRig r(humanEntry(withStream("cam1")));
    HumanProcessHandlerImpl& impl = r.impl();
    r.apply(humanEntry(vud::data::JSONSerializer::deserialize(kBaseline)));
    auto person = r.addPerson();
    const std::weak_ptr<unsigned int> counter = impl.processCounter;

    const auto at = r.clock += std::chrono::seconds(1);
    const Context document = vud::data::JSONSerializer::deserialize(c.document);
    try {
      r.applyAt(humanEntry(document), at);
      ADD_FAILURE() << "the document was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.key + "'"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(impl.humanProcesses.size(), 1u);
    EXPECT_FALSE(person->finalized);
    EXPECT_EQ(impl.processCounter, counter.lock());
    EXPECT_TRUE(ofType(*r.recorder, kLost).empty());
    EXPECT_EQ(impl.streamUuid, "cam1");
    EXPECT_FALSE(impl.contextualizeSettings->anonymous_mode.load());
    EXPECT_FALSE(impl.contextualizeSettings->enable_original_frame.load());
    EXPECT_TRUE(impl.hideControlEnabled);
    EXPECT_EQ(impl.hideControlRegionIds, std::set<std::string>{"r1"});
    EXPECT_EQ(impl.roiConfidentInTimeout, 700u);

    // Not read again; the next change is.
    EXPECT_NO_THROW(r.applyAt(humanEntry(document), at));
    EXPECT_EQ(impl.humanProcesses.size(), 1u);
    r.apply(humanEntry(withStream("cam2")));
    EXPECT_EQ(impl.streamUuid, "cam2");
    EXPECT_TRUE(impl.humanProcesses.empty());
  }
}

TEST(HumanProcessHandlerSettings, ActionTimeoutsMergeAndAnEmptyTableIsFine) {
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  const auto apply = [&](const char* actions) {
    Context settings = withStream("cam1");
    settings["events"] = vud::data::JSONSerializer::deserialize(
        std::string(R"({"region_events": {"roi_crossing": {}}, "har_events": )") + actions + "}");
    r.apply(humanEntry(settings));
  };
  using Table = std::map<std::string, uint64_t>;
  apply(R"({"A": {"confident_timeout": 1500}, "B": {}})");
  EXPECT_EQ(impl.harConfidentTimeouts, (Table{{"A", 1500}, {"B", 0}}));
  apply(R"({"A": {"confident_timeout": 10}})");
  EXPECT_EQ(impl.harConfidentTimeouts, (Table{{"A", 10}, {"B", 0}}));
  EXPECT_NO_THROW(apply("{}"));
  EXPECT_EQ(impl.harConfidentTimeouts, (Table{{"A", 10}, {"B", 0}}));
}

TEST(HumanProcessHandlerSettings, VerboseSwitchPerTask) {
  struct Step {
    bool extraVerbose;
    const char* benchmark;  // "true", "false" or nullptr for no member
    bool verbose;
  };
  // In order: the switch carries over tasks without the member.
  const Step kSteps[] = {
      {false, "true", true},   {false, nullptr, true},  {false, "false", false},
      {false, nullptr, false}, {true, "false", true},   {true, nullptr, true},
      {true, "true", true},    {false, "false", false},
  };
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  bool extra = false;
  r.apply(humanEntry(withStream("cam1")));
  for (std::size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.extraVerbose != extra) {
      Context settings = withStream("cam1");
      settings["extra_verbose_processes_output"] = step.extraVerbose;
      r.apply(humanEntry(settings));
      extra = step.extraVerbose;
    }
    Context task;
    if (step.benchmark != nullptr)
      task["is_benchmark_frame"] = std::string(step.benchmark) == "true";
    impl.updateContextualisationFlags(task);
    EXPECT_EQ(impl.contextualizeSettings->verbose_frame.load(), step.verbose);
  }
}

// --- Outputs ----------------------------------------------------------------------------

TEST(HumanProcessHandlerOutputs, NothingIsPublishedWithoutAStream) {
  HandlerRig r(humanEntry(Context()));
  HumanProcessHandlerImpl& impl = r.impl();
  r.apply(humanEntry(Context()));
  std::shared_ptr<Queue> queue = r.rig.queue;
  auto person = r.addPerson();
  EventPointer event = std::make_shared<events::BaseEvent>("roi", 1000);
  impl.sendActiveProcesses(queue, "x");
  impl.sendLostProcesses(queue, ProcessPointer(person));
  impl.sendEvent(queue, std::move(event));
  EXPECT_TRUE(r.recorder->received().empty());
  EXPECT_TRUE(event) << "an unsent event stays with the caller";
}

TEST(HumanProcessHandlerOutputs, TheThreeTasksShareTheRecords) {
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  r.apply(humanEntry(withStream("cam1")));
  std::shared_ptr<Queue> queue = r.rig.queue;
  auto first = r.addPerson();
  auto second = r.addPerson();
  auto external =
      std::make_shared<processes::ExternalProcess>(impl.processCounter, "ext-1", "cam1");
  impl.externalProcesses["ext-1"] = external;

  impl.sendActiveProcesses(queue, "trigger.type");
  impl.sendLostProcesses(queue, ProcessPointer(first));
  EventPointer event = std::make_shared<events::BaseEvent>("roi", 1000);
  const events::BaseEvent* sent = event.get();
  impl.sendEvent(queue, std::move(event));
  EXPECT_FALSE(event);

  EXPECT_EQ(typesOf(*r.recorder), (std::vector<std::string>{kUpdates, kLost, kEvents}));
  const std::vector<Queue::Task> tasks = r.recorder->received();

  const Queue::Task& update = tasks[0];
  EXPECT_EQ(update.size(), 3u);
  EXPECT_EQ(update.at("triggered_by").get<std::string>(), "trigger.type");
  EXPECT_EQ(update.at("stream_uuid").get<std::string>(), "cam1");
  const Context& listed = update.at("processes");
  ASSERT_EQ(listed.size(), 3u);
  std::set<ProcessPointer> people;
  for (long i = 0; i < 2; ++i) people.insert(listed[i].as<ProcessPointer>());
  EXPECT_EQ(people, (std::set<ProcessPointer>{first, second}));
  EXPECT_EQ(listed[2L].as<ProcessPointer>(), external) << "external processes after the persons";

  const Queue::Task& lost = tasks[1];
  EXPECT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost.at("stream_uuid").get<std::string>(), "cam1");
  ASSERT_EQ(lost.at("processes").size(), 1u);
  EXPECT_EQ(lost.at("processes")[0L].as<ProcessPointer>(), first);

  const Queue::Task& posted = tasks[2];
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_EQ(posted.at("event").as<EventPointer>().get(), sent);

  // A later change shows through the earlier update's leaf.
  {
    auto lock = second->getLocker();
    second->timeEnd.access() = 99999;
  }
  std::size_t seen = 0;
  for (long i = 0; i < 2; ++i) {
    const ProcessPointer leaf = listed[i].as<ProcessPointer>();
    if (leaf != second) continue;
    EXPECT_EQ(leaf->timeEnd.access(), 99999u);
    ++seen;
  }
  EXPECT_EQ(seen, 1u);
}

TEST(HumanProcessHandlerOutputs, UnlinkedEventGateWarnsPerEventWhileUpdatesFlow) {
  queue_testing::LogCapture log;
  HandlerRig r(humanEntry(withStream("cam1"), false));
  HumanProcessHandlerImpl& impl = r.impl();
  r.apply(humanEntry(withStream("cam1"), false));
  std::shared_ptr<Queue> queue = r.rig.queue;
  for (int i = 0; i < 2; ++i) impl.sendEvent(queue, std::make_shared<events::BaseEvent>("roi", 1));
  impl.sendActiveProcesses(queue, "x");
  const auto warnings =
      log.matching("*HumanProcessHandlerImpl* Failed to link function of link name 'event_post'");
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(typesOf(*r.recorder), std::vector<std::string>{kUpdates});
}

TEST(HumanProcessHandlerOutputs, OneTasksEventsThenLostProcessesThenItsUpdate) {
  HandlerRig r(humanEntry(withStream("cam1")));
  HumanProcessHandlerImpl& impl = r.impl();
  auto counter = impl.processCounter;
  // A task whose handling ends a person after raising an event, as the
  // loss of a person's last part does.
  impl.taskHandlers["test.loss"] = [&impl, counter](std::shared_ptr<Queue>& queue, Queue::Task&) {
    auto person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
    impl.sendEvent(queue, std::make_shared<events::BaseEvent>("roi", 1000));
    impl.sendLostProcesses(queue, ProcessPointer(person));
  };
  Queue::Task loss;
  loss.type = "test.loss";
  r.start();
  ASSERT_TRUE(r.recorder->waitForCount(1));  // the start-up update
  r.handler->pushTask(std::move(loss));
  ASSERT_TRUE(r.recorder->waitForCount(4));
  EXPECT_EQ(typesOf(*r.recorder), (std::vector<std::string>{kUpdates, kEvents, kLost, kUpdates}));
  EXPECT_EQ(r.recorder->received()[3].at("triggered_by").get<std::string>(), "test.loss");
}

}  // namespace human_process_handler_test
