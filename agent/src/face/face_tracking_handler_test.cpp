// The face tracking handler on a real queue: its outputs go through its
// gates to a recorder. The tests hand tasks to the implementation on their
// own thread (the worker is not started) unless a test starts it; templates
// are real engine templates of chosen features, so that the local matcher's
// answers are known.
#include "face/face_tracking_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "deze/service.h"
#include "direct_node.h"
#include "face/coalesce_face_recognition_attributes.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognition_attribute_splitter.h"
#include "face/videoworker_samplify_handler.h"
#include "standins/standins.h"
#include "videoworker_node_rig.h"
#include "face/local_matcher.h"
#include "face_engine_workspace.h"
#include "http/frontend_handler.h"
#include "http_test_client.h"
#include "vud/testing/loopback.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace face_tracking_handler_test {

using Context = vud::data::context::v2::Context;
using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::ContextPath;
using TemplatePtr = LocalMatcher::TemplatePtr;
namespace logging = boost::log::trivial;

// These names serve as both gate link and task type: the pipeline settings give them to the
// handler's output gates, the recorder subscribes to them, and the tests filter by them. A name
// changed in one place must follow in the others.
constexpr const char* kTracking = "ft.tracking";
constexpr const char* kLost = "ft.lost";
constexpr const char* kTemplate = "ft.template";
constexpr const char* kMatch = "ft.match";
constexpr const char* kNonMatch = "ft.non_match";
constexpr const char* kTrackingIn = "src.tracking";
constexpr const char* kLostIn = "src.lost";

// The baseline for the whole fixture. Tests parse a fresh copy, alter one member and hand it to
// apply, so the counts in the log checks depend on how often this stream and cut have been
// applied.
constexpr const char* kSettings =
    R"({"stream_uuid": "cam1", "non_match_threshold_in_sec": 3, "single_match_mode": 0,
        "templates_history_config": {"timeout": 10}, "anonymous_mode": true,
        "enable_performance_logging": false, "face_cut_type": "FACE_CUT_TOKEN_FRONTAL",
        "events": {"enable_original_frame": true}})";

// Takes the settings by value and turns the copy into the node's pipeline entry. The id must equal
// the node name the handler is constructed with, and the internal name must be the registered
// class. Template and match gates get no input link here, which is why those events are tested by
// direct calls.
Context pipelineWith(Context settings) {
  Context entry = std::move(settings);
  entry["id"] = "ft";
  entry["internal_name"] = "FaceTrackingHandler";
  entry["gates"] = arrayOf(
      {gate("in", "ft.tracking_in", "tracking_inout"), gate("in", "ft.lost_in", "lost_inout"),
       gate("out", kTracking, "tracking_inout"), gate("out", kLost, "lost_inout"),
       gate("out", kTemplate, "template_inout"), gate("out", kMatch, "match_out"),
       gate("out", kNonMatch, "non_match_out")});
  // Links each input gate to a source name. A task whose type is "src.tracking" therefore reaches
  // the tracking event when it is pushed through the worker.
  Context relations;
  relations["ft.tracking_in"] = arrayOf({Context(kTrackingIn)});
  relations["ft.lost_in"] = arrayOf({Context(kLostIn)});
  return node_testing::compiledSettings({std::move(entry)}, std::move(relations));
}

// 272 bytes of features: the 512 full elements as `pattern` gives them
// (two to a byte), the short ones zero.
std::string features(unsigned char low, unsigned char high, int halfFrom = 256,
                     unsigned char secondHalf = 0) {
  // The size is 272 bytes: 512 full elements at two to a byte take 256, and the 32 short ones take
  // the 16 bytes that stay zero.
  std::string bytes((512 + 32) / 2, '\0');
  for (int b = 0; b < 256; ++b) {
    // The low half of a byte holds one element and the high half the next: low 7 and high 9 give
    // 0x97. From byte halfFrom on, secondHalf is used as a whole byte, so (7, 7, 128, 0x99) gives
    // 128 bytes of 0x77 and then 128 of 0x99.
    const unsigned char value = b < halfFrom ? static_cast<unsigned char>(low | high << 4)
                                             : secondHalf;
    bytes[static_cast<std::size_t>(b)] = static_cast<char>(value);
  }
  return bytes;
}

// A scratch file for the performance printouts.
struct Printouts {
  // The file has no name and disappears when closed. The handler writes to this pointer even in
  // its destructor, so the handler must be destroyed before this object is.
  Printouts() : file(std::tmpfile()) {}
  ~Printouts() { std::fclose(file); }
  std::string text() const {
    // Rewinding does two jobs: it starts the read at the first byte, and it is the repositioning
    // the C library demands between writing and reading the same stream. The character is kept as
    // an int below so that EOF stays distinct from a byte of 0xFF.
    std::rewind(file);
    std::string out;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) out.push_back(static_cast<char>(c));
    return out;
  }
  std::FILE* file;
};

// Most tests call the implementation's events directly, so an event has run to its end when the
// helper returns. Outputs still travel through the real gates to the recorder, and the log capture
// holds the messages. Helpers build one entry or task each, and tests combine them.
class FaceTrackingHandlerTest : public ::testing::Test {
 protected:
  FaceTrackingHandlerTest() {
    ModuleRegistry::getInstance().registerClassicModule<FaceTrackingHandler>("");
    // The recorder subscribes before the handler exists, so no output can precede it. The settings
    // are applied last because apply needs the handler.
    recorder = node_testing::addRecorder(rig.queue, {kTracking, kLost, kTemplate, kMatch, kNonMatch});
    handler = std::make_shared<FaceTrackingHandler>(rig.queue, rig.logger, rig.paths, "ft");
    apply(vud::data::JSONSerializer::deserialize(kSettings));
  }

  void apply(Context settings) {
    // The node's settings are wrapped in a full pipeline document, as the handler would get them
    // from the queue. The clock moves on by a second per call, so each fetch carries a later time
    // than the one before.
    auto global = std::make_shared<const Context>(pipelineWith(std::move(settings)));
    Queue::Task task(
        node_testing::settingsFetchPayload(global, clock += std::chrono::seconds(1), global));
    task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
    // Runs on the test's thread, so the new settings hold as soon as apply returns.
    impl().handleSettingsFetch(queue, task);
  }
  FaceTrackingHandlerImpl& impl() { return handler->implementation(); }

  // The engine and a local matcher over it, made on first use.
  std::shared_ptr<LocalMatcher> matcher() {
    // The engine is set up once per test and only where templates are needed. The matcher and the
    // reader are made together, so a non-null matcher also means that the reader is ready.
    if (!localMatcher) {
      face_engine_workspace::Options files;
      files.keys = false;
      files.share = false;
      const std::string confDir = face_engine_workspace::layOut(engineDir.path(), files);
      engine = deze::RorurudAreravo::createService(engineDir.path() + "/lib/rozurezrec.so", confDir);
      service->store(engine);
      localMatcher = std::make_shared<LocalMatcher>(deze::Config("method9v300_recognizer.xml"),
                                                    service, 1000);
      // Uses the same recogniser configuration as the matcher, so that the templates it loads are
      // of the kind the matcher compares.
      reader = engine->createRecognizer(deze::Config("method9v300_recognizer.xml"), false, true,
                                        false);
    }
    return localMatcher;
  }
  // Faces 0 to 3 are far from each other.
  TemplatePtr face(int which) {
    // Called for its side effect: it makes the reader used below. Without it the first call in a
    // test would go through an empty pointer.
    matcher();
    // In bytes, face 0 is all 0x77, face 1 all 0x99, face 2 half of each, and face 3 all 0x97. The
    // argument indexes this array directly and has to be 0 to 3.
    const std::string kFeatures[] = {features(7, 7), features(9, 9), features(7, 7, 128, 0x99),
                                     features(7, 9)};
    std::istringstream record(face_engine_workspace::templateRecordOf(kFeatures[which]));
    return reader->loadTemplate(record);
  }

  // The smallest object the handler is given for a face. The id is the key under which it keeps
  // the face, so using the same id again in a test means the same track until it is lost.
  static Context record(int64_t id) {
    Context r;
    r["id"] = id;
    r["quality"] = 0.9f;
    return r;
  }
  static Context emotion(const char* name, float confidence) {
    return Context{{"emotion", std::string(name)}, {"confidence", confidence}};
  }
  // The type is left unset because direct calls need no routing. A test that pushes the task
  // through the worker has to set it to a linked input name first.
  Queue::Task tracking(std::vector<Context> objects, uint64_t time = 1000) {
    Queue::Task task;
    task["timestamp_millisec"] = time;
    task["objects"] = arrayOf(std::move(objects));
    return task;
  }
  void track(std::vector<Context> objects, uint64_t time = 1000) {
    Queue::Task task = tracking(std::move(objects), time);
    impl().trackingEvent(task, queue);
  }
  Context templateEntry(int64_t id, const TemplatePtr& made) {
    Context entry;
    entry["object"] = record(id);
    entry["object"]["template"] = made;
    entry["local_matcher_ptr"] = matcher();
    // A member of the test's own. Finding it again in the output shows which entry a task came
    // from, and that the entry's other members travel along.
    entry["mark"] = id;
    return entry;
  }
  void templates(std::vector<Context> entries) {
    Queue::Task task;
    task["templates"] = arrayOf(std::move(entries));
    impl().templateCreatedEvent(task, queue);
  }
  // A match entry of `id`; found with the candidates given (JSON), or not.
  Context matchEntry(int64_t id, const TemplatePtr& made, const char* candidates = nullptr) {
    Context entry;
    entry["object"] = record(id);
    // The reference creates the nested result in place, so what follows writes straight into the
    // entry.
    Context& result = entry["object"]["match_result"];
    result["template"] = made;
    // A null pointer means a miss, while the text "[]" means found with an empty candidate list.
    // The two take different paths through the handler, so the flag follows the pointer and not
    // the number of candidates.
    result["considered_found"] = candidates != nullptr;
    // A miss still carries a candidates member, as an empty array and not as null. That lets the
    // non-match test see that the handler takes it out.
    result["candidates"] = candidates == nullptr
                               ? Context(std::initializer_list<Context::ArrayElement>{})
                               : vud::data::JSONSerializer::deserialize(candidates);
    // The database's ids are unsigned.
    for (Context& candidate : result["candidates"])
      candidate["person_id"] = candidate.at("person_id").get_as<uint64_t>();
    entry["local_matcher_ptr"] = matcher();
    return entry;
  }
  void matches(std::vector<Context> entries) {
    Queue::Task task;
    task["matches"] = arrayOf(std::move(entries));
    impl().matchEvent(task, queue);
  }
  // The list is cumulative: it holds every task of the type since the fixture was made. Tests
  // therefore take the last element or compare with a count remembered earlier.
  std::vector<Queue::Task> sent(const std::string& type) const {
    std::vector<Queue::Task> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == type) out.push_back(std::move(task));
    return out;
  }
  // Counts exact matches of both the whole text and the severity, so a line at another level or
  // with a different ending does not count.
  std::size_t logged(const std::string& message, int severity) const {
    std::size_t n = 0;
    for (const auto& line : capture.lines())
      n += line.message == message && line.severity == severity ? 1 : 0;
    return n;
  }
  static std::string uuidOf(const Context& c) { return c.at("face_uuid").get<std::string>(); }
  static std::string typeOf(const Context& c) { return c.at("face_uuid_type").get<std::string>(); }

  // Declared first, so it is built before the rig and the handler and destroyed after them; what
  // they log while starting and stopping falls within its lifetime.
  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig{pipelineWith(vud::data::JSONSerializer::deserialize(kSettings))};
  std::shared_ptr<Queue> queue = rig.queue;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<FaceTrackingHandler> handler;

  // Members are destroyed in reverse order: the reader and the matcher go before the service and
  // the engine, and the directory the engine was loaded from goes last. Keep this order when
  // adding members.
  vud::testing::TempDir engineDir;
  ruzode_service::Handle engine;
  std::shared_ptr<ruzode_service::Container> service =
      std::make_shared<ruzode_service::Container>();
  std::shared_ptr<LocalMatcher> localMatcher;
  deze::light_shared_ptr<deze::Recognizer> reader;
};

// The cut name is mapped to the enum at every settings fetch, and a name the handler does not know
// falls back to the base cut instead of keeping the earlier value.
TEST_F(FaceTrackingHandlerTest, SettingsChooseTheCutAndTheStreamOfTheMessages) {
  struct Case {
    const char* cut;
    deze::RawSample::FaceCutType expected;
  };
  for (const Case& c : {Case{"FACE_CUT_BASE", deze::RawSample::FACE_CUT_BASE},
                        Case{"other", deze::RawSample::FACE_CUT_BASE},
                        Case{"FACE_CUT_FULL_FRONTAL", deze::RawSample::FACE_CUT_FULL_FRONTAL},
                        Case{"FACE_CUT_TOKEN_FRONTAL", deze::RawSample::FACE_CUT_TOKEN_FRONTAL}}) {
    Context settings = vud::data::JSONSerializer::deserialize(kSettings);
    settings["face_cut_type"] = std::string(c.cut);
    apply(std::move(settings));
    EXPECT_EQ(impl().faceCutType, c.expected) << c.cut;
  }
  // Two lines are expected: one from the fixture's constructor, which applies the token cut, and
  // one from the last case of the loop. The cut is logged as its number, here 2.
  EXPECT_EQ(logged("*FaceTrackingHandlerImpl* settings: stream_uuid 'cam1', face_cut_type 2, "
                   "performance logging off",
                   logging::info),
            2u);

  Context unnamed = vud::data::JSONSerializer::deserialize(kSettings);
  // With the member gone, the earlier "cam1" must not linger. The expected message has a blank
  // where the stream name would stand, hence the two spaces after "source:".
  unnamed.erase("stream_uuid");
  apply(std::move(unnamed));
  Queue::Task lost;
  lost["hashed_face_id"] = int64_t{7};
  impl().lostEvent(lost, queue);
  impl().lostEvent(lost, queue);
  EXPECT_EQ(logged("*FaceTrackingHandlerImpl* unexisting face lost event catched (f: 7 , "
                   "source:  )",
                   logging::trace),
            2u);
  // A loss of an unknown face is only logged; no output gate sees a task.
  EXPECT_EQ(recorder->receivedCount(), 0u);
}

// Here the tasks take the real way in: they are pushed to the worker, routed by type to the input
// gates and handled in order on its thread.
TEST_F(FaceTrackingHandlerTest, OnTheWorkerALostFaceLeavesWithItsIdentityOnce) {
  rig.queue->addWorker(handler);
  ASSERT_TRUE(capture.waitFor("settings: stream_uuid 'cam1'"));
  Queue::Task first = tracking({record(5), record(6)});
  first.type = kTrackingIn;
  handler->pushTask(std::move(first));
  // Three losses with one expected output: the first 5 is known, the second 5 was forgotten by the
  // first, and 9 was never tracked.
  for (int64_t id : {int64_t{5}, int64_t{5}, int64_t{9}}) {
    Queue::Task lost;
    lost["hashed_face_id"] = id;
    lost.type = kLostIn;
    handler->pushTask(std::move(lost));
  }
  // A closing mark. Tasks are handled in the order pushed, so once this frame's output arrives all
  // three losses have been dealt with, and the total of three outputs (frame, loss, frame) is
  // final.
  Queue::Task mark = tracking({record(6)});
  mark.type = kTrackingIn;
  handler->pushTask(std::move(mark));
  ASSERT_TRUE(recorder->waitForCount(3));

  const std::vector<Queue::Task> outputs = recorder->received();
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[1].type, kLost);
  const Context& face5 = outputs[0].at("objects")[0];
  EXPECT_EQ(uuidOf(outputs[1]), uuidOf(face5));
  EXPECT_EQ(typeOf(outputs[1]), "base");
  // The member is left out when the face was never matched. A tracking object differs: it carries
  // a result even then, one with all id bits set and an empty UUID, as checked next.
  EXPECT_FALSE(outputs[1].contains("db_match_result"));
  const auto& none = face5.at("dborn_match_result").as<DatabaseVUD::MatchedResult>();
  EXPECT_EQ(none.personId, ~uint64_t{0});
  EXPECT_TRUE(none.personUuid.empty());
  // Face 6 keeps its UUID from frame to frame.
  EXPECT_EQ(uuidOf(outputs[2].at("objects")[0]), uuidOf(outputs[0].at("objects")[1]));
  EXPECT_EQ(capture.matching("unexisting face lost event catched (f: 5 , source: cam1)").size(), 1u);
  EXPECT_EQ(capture.matching("unexisting face lost event catched (f: 9 , source: cam1)").size(), 1u);
}

TEST_F(FaceTrackingHandlerTest, SmoothedEmotionNeedsASecondOfTheSameDominantOne) {
  // A record without emotions neither gets one nor steps the face.
  track({record(1)}, 500);
  EXPECT_FALSE(sent(kTracking)[0].at("objects")[0].contains("ongoing_emotion"));
  // The frame time was 500, yet the state's last timestamp is still 0. An object without estimates
  // leaves the smoothing clock untouched.
  EXPECT_EQ(impl().faces.at(1)->emotions.members().at("neutral").getLastTimestamp(), 0u);

  struct Case {
    const char* what;
    std::vector<Context> estimates;
    const char* emotion;
    float confidence;
  };
  // The confidence reported is the strongest estimate of the frame, with 0.3 where none exceeds
  // it; the name is the smoothed emotion. The two can belong to different emotions: "bored" at 0.8
  // gives "neutral" with 0.8, since one frame is too short to switch.
  const Case kCases[] = {
      {"empty", {}, "neutral", 0.3f},
      {"all weak", {emotion("happy", 0.3f), emotion("sad", 0.1f)}, "neutral", 0.3f},
      {"unknown name", {emotion("bored", 0.8f)}, "neutral", 0.8f},
      {"tie keeps the first", {emotion("sad", 0.6f), emotion("happy", 0.6f)}, "neutral", 0.6f},
  };
  // The ids are incremented before use, so the cases get faces 11 to 14. A new face per case keeps
  // one case's smoothing time out of the next.
  int64_t id = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Context r = record(++id);
    r["emotions"] = c.estimates.empty() ? Context(std::initializer_list<Context::ArrayElement>{})
                                        : arrayOf(c.estimates);
    track({r}, 700);
    const Context ongoing = sent(kTracking).back().at("objects")[0].at("ongoing_emotion");
    EXPECT_EQ(ongoing.at("emotion").get<std::string>(), c.emotion);
    EXPECT_EQ(ongoing.at("confidence").get<float>(), c.confidence);
  }
  const auto& unknown = impl().faces.at(13)->emotions.members();
  EXPECT_EQ(unknown.at("neutral").getLastTimestamp(), 0u) << "an unknown name steps nothing";
  // Face 11 is the case with an empty list. Unlike an unknown name, an empty list does step the
  // state, so the timestamp becomes the frame's 700.
  EXPECT_EQ(impl().faces.at(11)->emotions.members().at("neutral").getLastTimestamp(), 700u);

  // "happy" every 33 ms, the face twice in every frame: the second step of
  // a frame adds no time.
  for (int frame = 0; frame <= 32; ++frame) {
    Context r = record(2);
    r["emotions"] = arrayOf({emotion("neutral", 0.2f), emotion("happy", 0.9f)});
    track({r, r}, 10000 + 33 * static_cast<uint64_t>(frame));
    const Context objects = sent(kTracking).back().at("objects");
    // Frames are 33 ms apart: at frame 30 "happy" has led for 990 ms, short of the second, and at
    // frame 31 for 1023 ms, so the switch falls there. Both copies of the face within a frame must
    // agree.
    const std::string expected = frame <= 30 ? "neutral" : "happy";
    for (long i : {0L, 1L}) {
      EXPECT_EQ(objects[i].at("ongoing_emotion").at("emotion").get<std::string>(), expected)
          << "frame " << frame;
      EXPECT_EQ(objects[i].at("ongoing_emotion").at("confidence").get<float>(), 0.9f);
    }
  }
}

TEST_F(FaceTrackingHandlerTest, AnUnknownTrackSkipsOnlyItsOwnTemplateEntry) {
  track({record(1), record(2)});
  // The unknown id stands in the middle on purpose: an event that stopped at it would lose the
  // entry of face 2, and one that skipped nothing would send three tasks.
  templates({templateEntry(1, face(0)), templateEntry(99, face(1)), templateEntry(2, face(2))});
  const std::vector<Queue::Task> out = sent(kTemplate);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at("mark").get<int64_t>(), 1);
  EXPECT_EQ(out[1].at("mark").get<int64_t>(), 2);
  EXPECT_EQ(typeOf(out[0]), "base");
  EXPECT_EQ(uuidOf(out[0]), uuidOf(sent(kTracking)[0].at("objects")[0]));
  EXPECT_EQ(logged("*FaceTrackingHandlerImpl* unexisting face template event catched (f: 99 , "
                   "source: cam1)",
                   logging::debug),
            1u);
}

// One face is taken through miss, miss, empty match, real match, miss and loss. The steps build on
// each other: every expected UUID, type and counter at the end depends on the whole sequence, so a
// step put in between changes later numbers.
TEST_F(FaceTrackingHandlerTest, MatchesAndMissesSetTheIdentity) {
  Context settings = vud::data::JSONSerializer::deserialize(kSettings);
  settings["enable_performance_logging"] = true;
  Printouts printed;
  impl().printouts = printed.file;
  apply(std::move(settings));
  track({record(1), record(2)});
  const std::string base1 = uuidOf(sent(kTracking)[0].at("objects")[0]);

  // Miss, miss: one non-match, with the cut and without candidates. The
  // local matcher keeps the face's template under its UUID.
  matches({matchEntry(1, face(0)), matchEntry(77, face(3))});
  matches({matchEntry(1, face(0))});
  std::vector<Queue::Task> misses = sent(kNonMatch);
  ASSERT_EQ(misses.size(), 1u);
  // The type is "local" although the UUID is the face's own: the miss stores the template under
  // the base UUID, and the matcher's answer is that same UUID.
  EXPECT_EQ(typeOf(misses[0]), "local");
  EXPECT_EQ(uuidOf(misses[0]), base1);
  EXPECT_EQ(misses[0].at("face_cut_type").get<deze::RawSample::FaceCutType>(),
            deze::RawSample::FACE_CUT_TOKEN_FRONTAL);
  EXPECT_FALSE(misses[0].at("object").at("match_result").contains("candidates"));
  EXPECT_EQ(logged("*FaceTrackingHandlerImpl* unexisting face match event catched (f: 77 , "
                   "source: cam1)",
                   logging::debug),
            1u);

  // A found result without candidates: type "match", the face's own UUID.
  matches({matchEntry(1, face(0), "[]")});
  ASSERT_EQ(sent(kMatch).size(), 1u);
  const Queue::Task empty = sent(kMatch)[0];
  EXPECT_EQ(typeOf(empty), "match");
  EXPECT_EQ(uuidOf(empty), base1);
  // The list is present and empty, so a reader of the match output can go through it without first
  // asking whether it exists.
  EXPECT_TRUE(empty.at("db_other_match_results").isArray());
  EXPECT_TRUE(empty.at("db_other_match_results").empty());
  // Without a candidate the default result is logged, whose id is all bits set,
  // 18446744073709551615. The text is looked for inside the line, so just the beginning of the
  // distance is compared.
  EXPECT_EQ(capture.matching("match track 1 with ID '' (18446744073709551615) distance: 1797693134862315")
                .size(),
            1u);

  // A real match: the person's UUID, every candidate listed.
  matches({matchEntry(1, face(0),
                      R"([{"person_id": 12, "distance": 210.5, "score": 0.97, "fa_r": 0.0001,
                           "fr_r": 0.02, "person_matched_data": {"person_uuid": "p-12",
                           "profile_uuid": "prof-12"}, "person_meta_data": {"profile_groups": ["g1"]}},
                          {"person_id": 13, "distance": 900, "score": 0.5, "fa_r": 0.1,
                           "fr_r": 0.001, "person_matched_data": {"person_uuid": "p-13",
                           "profile_uuid": "prof-13"}, "person_meta_data": {"profile_groups": []}}])")});
  const Queue::Task found = sent(kMatch).back();
  // The identity comes from the first candidate. The second, person 13, changes nothing about it
  // but still has to appear in the list of results.
  EXPECT_EQ(uuidOf(found), "p-12");
  const Context& others = found.at("db_other_match_results");
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[1].at("profile_id").get<std::string>(), "prof-13");
  EXPECT_EQ(others[0].at("group_ids")[0].get<std::string>(), "g1");
  EXPECT_EQ(others[0].at("distance").get<double>(), 210.5);
  track({record(1)});
  // The match outlives its own event: the next tracking report carries the person's UUID and the
  // stored result without a new match.
  const Context matched = sent(kTracking).back().at("objects")[0];
  EXPECT_EQ(typeOf(matched), "match");
  EXPECT_EQ(matched.at("dborn_match_result").as<DatabaseVUD::MatchedResult>().personId, 12u);

  // A miss after the match is sent again, with the person's UUID.
  matches({matchEntry(1, face(0))});
  misses = sent(kNonMatch);
  // The match cleared the mark that a miss had been sent, so this miss is the first again. It does
  // not erase the identity, which is why the type is still "match".
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(typeOf(misses[1]), "match");
  EXPECT_EQ(uuidOf(misses[1]), "p-12");

  Queue::Task lost;
  lost["hashed_face_id"] = int64_t{1};
  impl().lostEvent(lost, queue);
  EXPECT_EQ(sent(kLost)[0].at("db_match_result").as<DatabaseVUD::MatchedResult>().personUuid,
            "p-12");

  // The counters are printed by the destructor, so the handler has to go before the text is read.
  // It must also go while the scratch file is open: locals are destroyed before the fixture's
  // members.
  handler.reset();
  const std::string text = printed.text();
  EXPECT_NE(text.find("cam1 detection fps: "), std::string::npos) << text;
  EXPECT_NE(text.find("face total count 2\n"), std::string::npos) << text;
  // No template event ran, hence 0. Of the five match events for face 1 only the two found ones
  // count, including the one without candidates, hence 2. The id is that of the last match, 12,
  // which replaced the default id of the empty one.
  EXPECT_NE(text.find("cam1 1 templatesCount 0 tmatchCount 2 databaseID 12\n"), std::string::npos)
      << text;
}

// A person the platform sent without groups is matched like any other, with
// none: meta data that is null, lacks the member or holds null.
TEST_F(FaceTrackingHandlerTest, APersonWithoutGroupsIsMatchedWithNone) {
  track({record(1)});
  for (const std::string meta : {"null", "{}", R"({"profile_groups": null})"}) {
    SCOPED_TRACE(meta);
    const std::string candidates =
        R"([{"person_id": 14, "distance": 200.5, "score": 0.98, "fa_r": 0.0001, "fr_r": 0.02,
            "person_matched_data": {"person_uuid": "p-14", "profile_uuid": "prof-14"},
            "person_meta_data": )" +
        meta + "}]";
    // The recorder keeps the matches of the earlier rounds, so each round checks for exactly one
    // more.
    const size_t before = sent(kMatch).size();
    matches({matchEntry(1, face(0), candidates.c_str())});
    ASSERT_EQ(sent(kMatch).size(), before + 1);
    const Queue::Task found = sent(kMatch).back();
    EXPECT_EQ(uuidOf(found), "p-14");
    const Context& groups = found.at("db_other_match_results")[0].at("group_ids");
    EXPECT_TRUE(groups.isArray() && groups.empty()) << vud::data::JSONSerializer::serialize(groups);
  }
}

TEST_F(FaceTrackingHandlerTest, ALaterFaceResemblingAnUnmatchedOneGetsItsLocalIdentity) {
  track({record(1)});
  const std::string base1 = uuidOf(sent(kTracking)[0].at("objects")[0]);
  // Nothing has been learnt yet, so the face keeps its base identity. A template event alone does
  // not teach the matcher; the miss further down does.
  templates({templateEntry(1, face(2))});
  EXPECT_EQ(typeOf(sent(kTemplate).back()), "base");

  // The miss stores face 1's template under its UUID.
  matches({matchEntry(1, face(2))});
  track({record(2)});
  templates({templateEntry(2, face(3))});
  EXPECT_EQ(typeOf(sent(kTemplate).back()), "base") << "a far face stays itself";
  track({record(3)});
  templates({templateEntry(3, face(2))});
  EXPECT_EQ(typeOf(sent(kTemplate).back()), "local");
  EXPECT_EQ(uuidOf(sent(kTemplate).back()), base1);
  // The local UUID was given in the template event and has to stay with the face: the next
  // tracking report shows it too.
  track({record(3)});
  EXPECT_EQ(uuidOf(sent(kTracking).back().at("objects")[0]), base1);
}

// Writes what `write` gives into every object shown: the recogniser array's
// or the matcher's part, played on another thread.
class WritingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit WritingBlock(std::function<void(Context&)> write) : write(std::move(write)) {}
  // The function is called for each object in place, so what it writes is seen by the next block
  // that works on the same request.
  void operator()(Context& record) override {
    for (Context& object : record.at("objects")) write(object);
  }
  std::function<void(Context&)> write;
};

// Runs the stream through the sampling, splitting and coalescing nodes into the handler. The order
// matters because the handler forgets a face at its loss: a template or match arriving afterwards
// would be skipped as unknown, and the loss would leave without the person's identity.
TEST_F(FaceTrackingHandlerTest, BestShotsOfTheSplitterComeBackBeforeTheirLoss) {
  using Face = deze::facerec::standins::VideoWorkerScript::Face;
  videoworker_node_rig::ScriptedRawTasks source{cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))};
  node_testing::DirectNode samplify{getVideoworkerSamplifyHandlerConstructor()};
  node_testing::DirectNode splitter{getFaceRecognitionAttributeSplitterConstructor()};
  node_testing::DirectNode coalesce{getCoalesceFaceRecognitionAttributesConstructor()};
  samplify.settle(R"({"with_landmarks": 0})");
  splitter.settle(R"({"best_shot_targets": [], "enable_templates_generation": true,
      "fras": {"seek_timeout_milliseconds": 18446744073709551615,
               "continue_seeking_bestshots": true, "quality_threshold": -900.0,
               "crop_size_threshold": 10.0, "yaw_threshold": 30.0, "pitch_threshold": 40.0,
               "roll_threshold": 45.0, "quality_variance": 0.166,
               "apply_crop_size_in_selection": false, "quality_slack": 0.0,
               "crop_size_delta": 5.0}})");
  coalesce.settle(R"({"stream_uuid": "cam1"})");
  const TemplatePtr made = face(0);
  std::size_t raw = 0;
  // These threads hold a reference to the template above and work on requests of the splitter.
  // They have to be joined before this scope ends.
  std::vector<std::thread> answering;

  // What leaves the coalescing node goes to the handler in its order.
  std::size_t forwarded = 0;
  // The index lives outside the lambda and only grows. Tasks already moved out remain in the
  // vector as empty shells, and the index keeps them from being handed over a second time.
  const auto forward = [&] {
    for (; forwarded < coalesce.sent.size(); ++forwarded) {
      Queue::Task task = std::move(coalesce.sent[forwarded]);
      if (task.type == "tracks_inout") impl().trackingEvent(task, queue);
      if (task.type == "template_out") impl().templateCreatedEvent(task, queue);
      if (task.type == "match_result_out") impl().matchEvent(task, queue);
      if (task.type == "delayed_lost") impl().lostEvent(task, queue);
    }
  };
  // The splitter's outputs: records on to the coalescing node, requests
  // answered on threads of their own.
  const auto pass = [&](const char* link, Queue::Task record) {
    samplify.push(link, std::move(record));
    // The sampling node's list keeps growing over the test, so its newest task is the answer to
    // the push just made.
    Queue::Task sample = std::move(samplify.sent.back());
    sample["local_matcher_ptr"] = matcher();
    splitter.push(std::string(link) == "lost_event_inout" ? "lost_in" : "tracks_in",
                  std::move(sample));
    for (Queue::Task& out : splitter.sent) {
      if (out.type == "template_and_match_request") {
        // The request moves into the thread, while the template is captured by reference. The
        // template is written first and the match result second, because the matcher's block reads
        // the template that the first block left in the object.
        answering.emplace_back([&made, request = std::move(out)]() mutable {
          WritingBlock recogniser([&](Context& object) { object["template"] = made; });
          cash::unwrapPromisesAndProcess(
              request, &recogniser,
              {"face_template_paths", ContextPath() / ContextPath::__PreviousTag()});
          WritingBlock matcherBlock([&](Context& object) {
            object["match_result"] = vud::data::JSONSerializer::deserialize(
                R"({"considered_found": true, "candidates": [{"distance": 120.0,
                    "score": 0.98, "fa_r": 0.0001, "fr_r": 0.01,
                    "person_matched_data": {"person_uuid": "p-7", "profile_uuid": "prof-7"},
                    "person_meta_data": {"profile_groups": []}}]})");
            // Set apart from the JSON text so that the id is stored as an unsigned 64-bit number,
            // the type the handler reads person ids as.
            object["match_result"]["candidates"][0]["person_id"] = uint64_t{7};
            object["match_result"]["template"] = object.at("template");
          });
          cash::unwrapPromisesAndProcess(
              request, &matcherBlock,
              {"face_match_result_paths", ContextPath() / ContextPath::__PreviousTag()});
        });
      } else {
        coalesce.push(out.type == "lost_in" ? "lost_in" : "tracks_inout", std::move(out));
      }
    }
    // Nothing of the splitter's output stays here to keep a slot alive.
    splitter.sent.clear();
    forward();
  };
  // A failed ASSERT in here leaves only this lambda; the test itself goes on. Times follow the
  // index: frame 0 is at 1000 ms and frame 4 at 1160.
  const auto frame = [&](int64_t index, std::vector<Face> faces) {
    source.feed(index, 1000 + 40 * static_cast<uint64_t>(index));
    ASSERT_TRUE(source.script->track(0, static_cast<int>(index), faces));
    std::vector<Queue::Task> got = source.take(++raw);
    ASSERT_EQ(got.size(), 1u);
    pass("tracking_event_inout", std::move(got.back()));
  };
  Face shot;
  shot.track_id = 1;
  shot.x = 200;
  shot.y = 100;
  shot.width = shot.height = 100;
  for (int64_t index = 0; index < 4; ++index) {
    // The qualities are -850, -750, -650 and -550: all above the splitter's threshold of -900, and
    // each shot better than the one before.
    shot.quality = -850.0f + 100.0f * static_cast<float>(index);
    frame(index, {shot});
  }
  ASSERT_TRUE(source.script->lose(0, 3, 1, 0.5f));
  std::vector<Queue::Task> lost = source.take(++raw);
  ASSERT_EQ(lost.size(), 1u);
  pass("lost_event_inout", std::move(lost.back()));
  // After the join every answer is in place, so the next frame finds them complete and the
  // expected order does not depend on thread timing.
  for (std::thread& t : answering) t.join();
  // The next task of the stream lets out what arrived since.
  Face other = shot;
  other.track_id = 2;
  frame(4, {other});

  std::vector<std::string> order;
  for (const Queue::Task& task : recorder->received()) {
    if (task.type == kTracking) {
      for (const Context& o : task.at("objects")) order.push_back("tracking:" + typeOf(o));
    } else {
      order.push_back(task.type + ":" + typeOf(task));
    }
  }
  // Four frames of the first face, then its template, its match and its loss, and only then the
  // frame of the second face. The loss carries "match", which it can do only if the match reached
  // the handler first.
  EXPECT_EQ(order, (std::vector<std::string>{"tracking:base", "tracking:base", "tracking:base",
                                             "tracking:base", kTemplate + std::string(":base"),
                                             kMatch + std::string(":match"),
                                             kLost + std::string(":match"), "tracking:base"}));
  const std::vector<Queue::Task> ends = sent(kLost);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(uuidOf(ends[0]), "p-7");
  EXPECT_EQ(ends[0].at("db_match_result").as<DatabaseVUD::MatchedResult>().personId, 7u);
}

TEST(FaceTrackingHandlerPrintouts, AHandlerThatSawNoTrackPrintsOnlyTheCount) {
  Printouts printed;
  {
    // Built without logger, paths or a live queue, so the destructor has to manage without them.
    // The inner scope ends its life before the text is read.
    FaceTrackingHandlerImpl impl(nullptr, nullptr, std::weak_ptr<Queue>(), "ft", Context());
    impl.performanceLogging = true;
    impl.printouts = printed.file;
  }
  // The whole text is compared: with no track there is neither a rate line nor a line per track.
  EXPECT_EQ(printed.text(), "face total count 0\n");
}

// The stream's figures for the frontend and the lines a user reads.
class FaceTrackingHandlerStatusTest : public FaceTrackingHandlerTest {
 protected:
  // The base constructor has already applied the first settings, so the recorder added here sees
  // what is sent from the test's first event on.
  FaceTrackingHandlerStatusTest() {
    updates = node_testing::addRecorder(
        rig.queue, {QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT});
  }
  // A found match of `id` with the person `profile`, named or not.
  void identify(int64_t id, const std::string& profile, const std::string& name,
                double distance = 0.41) {
    // An empty name leaves the member out altogether instead of sending an empty one; this is how
    // tests reach the fallback to the profile id.
    const std::string meta = name.empty() ? R"({"profile_groups": []})"
                                          : R"({"profile_groups": [], "name": ")" + name + "\"}";
    // The text is put together without escaping, so profile and name must not contain quotes or
    // backslashes. Every person gets id 3 here, so different people are told apart by their
    // profile alone.
    const std::string candidates = R"([{"person_id": 3, "distance": )" +
                                   std::to_string(distance) +
                                   R"(, "score": 0.9, "fa_r": 0.001, "fr_r": 0.01,
        "person_matched_data": {"person_uuid": "u-)" + profile + R"(", "profile_uuid": ")" +
                                   profile + R"("}, "person_meta_data": )" + meta + "}]";
    matches({matchEntry(id, face(0), candidates.c_str())});
  }
  // Reads the figures of "cam1" and throws if an update lacks them, as after a change of stream;
  // use it only while the baseline stream is set.
  std::vector<Context> published() const {
    std::vector<Context> out;
    for (const Queue::Task& task : updates->received())
      out.push_back(task.at("face_recognition_status").at("cam1"));
    return out;
  }
  // Lets the next change out, as a second of frames would.
  void secondLater() { impl().lastStatusTime -= FaceTrackingHandlerImpl::kStatusPeriod; }
  std::size_t info(const std::string& text) const {
    return logged("*FaceTrackingHandlerImpl* faces: " + text, logging::info);
  }

  std::shared_ptr<queue_testing::RecordingWorker> updates;
};

TEST_F(FaceTrackingHandlerStatusTest, FiguresAtMostOnceASecondAndAtEveryIdentification) {
  track({record(1), record(2)});
  track({record(1), record(2)});
  // The first frame goes out at once, as nothing was reported before it. The second brings no
  // change and comes too early as well.
  ASSERT_EQ(published().size(), 1u) << "the second frame comes within the second";
  const Context opening = published()[0];
  EXPECT_EQ(opening.size(), 4u);
  EXPECT_EQ(opening.at("faces_in_view").get<int64_t>(), 2);
  EXPECT_EQ(opening.at("tracks_seen").get<int64_t>(), 2);
  EXPECT_EQ(opening.at("not_identified").get<int64_t>(), 0);
  EXPECT_TRUE(opening.at("identified").isArray() && opening.at("identified").empty());

  identify(1, "sample-astronaut", "Eileen Collins");
  identify(1, "sample-astronaut", "Eileen Collins");
  EXPECT_EQ(info("stream 'cam1' track 1 identified as 'Eileen Collins' (sample-astronaut), "
                 "distance 0.41"),
            1u)
      << "one line per change of identity, not per match";
  // The first identification is published inside the running second, so it does not wait for the
  // period. The repeated one adds no entry and no update.
  ASSERT_EQ(published().size(), 2u) << "a track identified again is no news";
  const Context first = published()[1];
  ASSERT_EQ(first.at("identified").size(), 1u);
  const Context& entry = first.at("identified")[0];
  EXPECT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry.at("profile_id").get<std::string>(), "sample-astronaut");
  EXPECT_EQ(entry.at("name").get<std::string>(), "Eileen Collins");
  EXPECT_EQ(entry.at("at").get<std::string>().size(), 32u);

  // Misses: one line for a track never identified, none for one that was.
  matches({matchEntry(2, face(1))});
  matches({matchEntry(2, face(1))});
  matches({matchEntry(1, face(1))});
  EXPECT_EQ(info("stream 'cam1' track 2 is not in the face database"), 1u);
  EXPECT_EQ(info("stream 'cam1' track 1 is not in the face database"), 0u);
  // An empty frame takes both faces out of view, and the miss of track 2 has changed the figures
  // too. Neither goes out yet, because the period is still running.
  track({});
  EXPECT_EQ(published().size(), 2u);
  secondLater();
  track({});
  ASSERT_EQ(published().size(), 3u);
  EXPECT_EQ(published()[2].at("faces_in_view").get<int64_t>(), 0);
  EXPECT_EQ(published()[2].at("not_identified").get<int64_t>(), 1);
  secondLater();
  track({});
  EXPECT_EQ(published().size(), 3u) << "nothing changed";

  // Without a name the profile stands for it; the list keeps the newest ten.
  for (int64_t id = 10; id < 22; ++id) {
    // Tracks 1 and 2 are taken, so faces 10 to 21 become tracks 3 to 14. With the astronaut that
    // makes 13 identifications, of which the newest ten, p-12 to p-21, are kept.
    track({record(id)});
    identify(id, "p-" + std::to_string(id), "", 1234.5);
  }
  // The log shows the distance with two decimals, so 1234.5 is written as 1234.50.
  EXPECT_EQ(info("stream 'cam1' track 3 identified as 'p-10' (p-10), distance 1234.50"), 1u);
  const Context last = published().back();
  ASSERT_EQ(last.at("identified").size(), 10u);
  EXPECT_EQ(last.at("identified")[0].at("profile_id").get<std::string>(), "p-12");
  EXPECT_EQ(last.at("identified")[9].at("name").get<std::string>(), "p-21");
  EXPECT_EQ(last.at("tracks_seen").get<int64_t>(), 14);
}

// A face that is lost leaves the view at once: a road whose worker is gone
// sends no report after its faces' losses, which would otherwise show the
// last faces in view for good.
TEST_F(FaceTrackingHandlerStatusTest, ALostFaceLeavesTheViewAtOnce) {
  track({record(1), record(2)});
  ASSERT_EQ(published().size(), 1u);
  const auto lose = [&](int64_t id) {
    Queue::Task lost;
    lost["hashed_face_id"] = id;
    impl().lostEvent(lost, queue);
  };
  lose(1);
  ASSERT_EQ(published().size(), 2u) << "within the second";
  EXPECT_EQ(published()[1].at("faces_in_view").get<int64_t>(), 1);
  lose(2);
  ASSERT_EQ(published().size(), 3u);
  EXPECT_EQ(published()[2].at("faces_in_view").get<int64_t>(), 0);
  // The count of tracks seen is a running total and does not fall when faces leave; only the
  // number in view does.
  EXPECT_EQ(published()[2].at("tracks_seen").get<int64_t>(), 2);
  lose(2);
  lose(9);
  EXPECT_EQ(published().size(), 3u) << "a face not in view changes nothing";

  // Lost after the newest report no longer showed it: no news either.
  track({record(3), record(4)});
  secondLater();
  track({record(4)});
  const std::size_t before = published().size();
  EXPECT_EQ(published().back().at("faces_in_view").get<int64_t>(), 1);
  // Face 3 is still known to the handler, but the newest report no longer contains it. The view is
  // unchanged by its loss, so nothing is published, although the face itself is forgotten.
  lose(3);
  EXPECT_EQ(published().size(), before);
}

TEST_F(FaceTrackingHandlerStatusTest, AnIdentificationIsLoggedAtEachChangeOfIdentity) {
  track({record(1), record(2)});
  identify(1, "sample-astronaut", "Eileen Collins");
  identify(1, "sample-astronaut", "Eileen Collins");
  identify(2, "sample-astronaut", "Eileen Collins");
  identify(1, "sample-hopper", "Grace Hopper");
  identify(1, "sample-hopper", "Grace Hopper");
  // Going back to an earlier person counts as a change, since a track is compared with its last
  // reported profile and not with all it ever had. Track 1 thus logs three lines and track 2 one,
  // the four counted at the end.
  identify(1, "sample-astronaut", "Eileen Collins");
  const std::string astronaut = " identified as 'Eileen Collins' (sample-astronaut), distance 0.41";
  EXPECT_EQ(info("stream 'cam1' track 1" + astronaut), 2u) << "first, and back from Grace Hopper";
  EXPECT_EQ(info("stream 'cam1' track 2" + astronaut), 1u)
      << "another track of the same person is news of its own";
  EXPECT_EQ(info("stream 'cam1' track 1 identified as 'Grace Hopper' (sample-hopper), distance "
                 "0.41"),
            1u);
  std::size_t lines = 0;
  for (const auto& line : capture.lines())
    lines += line.message.find(" identified as ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 4u);
}

TEST_F(FaceTrackingHandlerStatusTest, TheFrontendShowsTheFiguresUnderFaceRecognition) {
  const int port = vud::testing::freeLoopbackPort();
  // The configuration with the free port has to be on disk before the frontend is constructed on
  // these paths.
  std::filesystem::create_directories(rig.workspace.path() + "/config");
  std::ofstream(rig.workspace.path() + "/config/static_configuration.json")
      << R"({"frontend": {"http_server_port": )" << port << "}}";
  // Output is captured just while the frontend is constructed, and dropped, to keep it out of the
  // test's own.
  testing::internal::CaptureStdout();
  auto frontend = std::make_shared<FrontendHandler>(rig.queue, rig.logger, rig.paths);
  testing::internal::GetCapturedStdout();
  rig.queue->addWorker(frontend);
  track({record(1)});
  identify(1, "sample-astronaut", "Eileen Collins");

  // The "face_recognition" member of GET /status once `done` holds for it.
  const auto shown = [&](const std::function<bool(const Context*)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer =
          agent::testing::curlRequest(static_cast<uint16_t>(frontend->port()), "GET", "/status");
      const Context status = vud::data::JSONSerializer::deserialize(answer.body).at("status");
      const Context* member = status.findMember("face_recognition");
      if (done(member)) return member == nullptr ? Context() : *member;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "GET /status never showed it";
    return Context();
  };
  const Context faces = shown([](const Context* member) {
    return member != nullptr && !member->at("cam1").at("identified").empty();
  });
  ASSERT_FALSE(faces.empty());
  const Context& cam1 = faces.at("cam1");
  // The number has been through JSON, so it is read with a conversion instead of being expected in
  // one exact type.
  EXPECT_EQ(cam1.at("faces_in_view").get_as<int64_t>(), 1);
  EXPECT_EQ(cam1.at("identified")[0].at("name").get<std::string>(), "Eileen Collins");

  // The node following another stream takes the old one's figures away.
  Context moved = vud::data::JSONSerializer::deserialize(kSettings);
  moved["stream_uuid"] = std::string("cam2");
  apply(std::move(moved));
  // The wait is itself the check: "cam1" was the sole stream with figures, so withdrawing them
  // makes the whole member vanish.
  shown([](const Context* member) { return member == nullptr; });
  rig.queue->signWorkerForDrop(frontend);
}

// A stranger leaves and comes back 4 s later as a new track: the gallery
// that learnt the face on its miss gives the new track the first track's
// identity; a gallery replaced by the worker's next set-up, or one that
// had to let the face go, gives it a new one.
TEST_F(FaceTrackingHandlerTest, AStrangerBackAfterAGapKeepsTheLocalIdentityOfTheGallery) {
  // Sets up the engine in the shared service, which the galleries made below need. The fixture's
  // own matcher is not used for the lookups.
  matcher();
  const auto gallery = [&](std::size_t capacity) {
    return std::make_shared<LocalMatcher>(deze::Config("method9v300_recognizer.xml"), service,
                                          capacity);
  };
  struct Case {
    const char* what;
    bool replaced;        // a new gallery for the second track
    std::size_t capacity;
    bool otherMissBetween;  // another stranger learnt in between
    const char* type;
  };
  // In the last case the gallery has room for one face: learning the second stranger pushes the
  // first out. The second case does the same with room to spare, so the two differ in capacity
  // alone.
  const Case cases[] = {
      {"the same gallery", false, 1000, false, "local"},
      {"the same gallery, another stranger in between", false, 1000, true, "local"},
      {"a new set-up's gallery", true, 1000, false, "base"},
      {"a full gallery that let the face go", false, 1, true, "base"},
  };
  // Ids and time run on over the cases, so no case reuses a track of an earlier one or goes back
  // in time.
  int64_t id = 100;
  uint64_t time = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with an empty gallery of its own; otherwise face 2, learnt in one case,
    // would be recognised in the next.
    std::shared_ptr<LocalMatcher> first = gallery(c.capacity);
    // The entry helpers put in the fixture's matcher; the copy made here gets the gallery under
    // test instead.
    const auto entryWith = [](Context entry, const std::shared_ptr<LocalMatcher>& m) {
      entry["local_matcher_ptr"] = m;
      return entry;
    };
    const int64_t gone = ++id;
    track({record(gone)}, time);
    const std::string firstUuid = uuidOf(sent(kTracking).back().at("objects")[0]);
    templates({entryWith(templateEntry(gone, face(2)), first)});
    // The miss is what teaches the gallery the face. The template event before it found the
    // gallery empty.
    matches({entryWith(matchEntry(gone, face(2)), first)});
    ASSERT_EQ(uuidOf(sent(kNonMatch).back()), firstUuid);
    Queue::Task lost;
    lost["hashed_face_id"] = gone;
    lost["timestamp_millisec"] = time + 500;
    // The handler now forgets the track, so whatever the second track inherits can come from the
    // gallery alone.
    impl().lostEvent(lost, queue);
    if (c.otherMissBetween) {
      const int64_t other = ++id;
      track({record(other)}, time + 2000);
      matches({entryWith(matchEntry(other, face(3)), first)});
    }

    // In the first case the face is tracked at 1000, lost at 1500 and back at 5500, which gives
    // the gap of 4 s. The other stranger, if there is one, appears in between at 3000.
    time += 4500;
    const int64_t back = ++id;
    track({record(back)}, time);
    const std::string newUuid = uuidOf(sent(kTracking).back().at("objects")[0]);
    const std::shared_ptr<LocalMatcher> second = c.replaced ? gallery(c.capacity) : first;
    templates({entryWith(templateEntry(back, face(2)), second)});
    const Queue::Task made = sent(kTemplate).back();
    EXPECT_EQ(typeOf(made), c.type);
    EXPECT_EQ(uuidOf(made), std::string(c.type) == "local" ? firstUuid : newUuid);
    // The returning track was given a base UUID of its own when first seen. Without this check, an
    // equal UUID above would not prove that the gallery had supplied it.
    EXPECT_NE(newUuid, firstUuid);
    time += 10000;
  }
}

}  // namespace face_tracking_handler_test
