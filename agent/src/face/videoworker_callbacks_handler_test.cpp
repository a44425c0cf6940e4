// The video-worker node over the engine linked in, on the stand-in workers:
// the recording kind for what the set-up hands the engine, the scripted kind
// for exact reports through the client wrapper's callbacks.
#include "face/videoworker_callbacks_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "Camera/camera_provider.h"
#include "configuration_path.h"
#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "deze/service.h"
#include "face_engine_workspace.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "standins/standins.h"
#include "videoworker_node_rig.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace videoworker_callbacks_handler_test {

namespace fs = std::filesystem;
namespace types = QueueBaseTypes::SystemTypes;
using Context = vud::data::context::v2::Context;
using Impl = VideoworkerCallbacksHandlerImpl;
using Face = deze::facerec::standins::VideoWorkerScript::Face;
using node_testing::arrayOf;

using videoworker_node_rig::cameraFrame;
using videoworker_node_rig::kCameraFrames;
using videoworker_node_rig::kFrames;
using videoworker_node_rig::kLost;
using videoworker_node_rig::kTracking;
using videoworker_node_rig::pipelineWith;
// Stem of a file name: Rig writes scripted_worker.xml into the engine folder, and the node puts
// the folder and ".xml" around the setting itself, so settings carry neither.
constexpr const char* kScripted = "scripted_worker";

// Settings that pick the scripted kind, whose reports a test fires through Rig::script. With an
// empty Context the node falls back to video_worker_fdatracker_fake_detector.xml, which Rig fills
// with the recording kind.
Context scripted() { return Context{{"video_worker_config", kScripted}}; }

void writeKindFile(const std::string& path, const std::string& key, const std::string& kind) {
  face_engine_workspace::writeStandinConfig(path, key, kind);
}

// Text of an error task as the error sink received it, including the
// "*VideoworkerCallbacksHandler* " prefix the node puts in front.
std::string errorOf(const Queue::Task& task) { return task.at("error").at("msg").as<std::string>(); }

// The node "vw" on a real queue in a workspace whose engine configuration
// folder names the stand-in kinds, with the engine service answered and a
// recorder of the node's raw tasks. The settings are applied on the test's
// thread unless the worker is started.
class Rig {
 public:
  // `defaults`: the folder of the kind's default settings document.
  explicit Rig(Context settings = scripted(), const std::string& defaults = "")
      : rig(pipelineWith(std::move(settings))),
        confDir(rig.workspace.path() + "/conf/facerec/") {
    // The engine files have to be in place before a set-up runs, because the node looks them up by
    // name at that moment and reports a failed set-up if one is not there.
    fs::create_directories(confDir);
    writeKindFile(confDir + "video_worker_fdatracker_fake_detector.xml", "video_worker_impl_name",
                  "standin_recording");
    writeKindFile(confDir + "video_worker_fdatracker_uld_mesh.xml", "video_worker_impl_name",
                  "standin_recording");
    writeKindFile(confDir + kScripted + ".xml", "video_worker_impl_name", "standin_scripted");
    // The name belongs to the default template version of apply(): "template9v300" and
    // "method9v300" share the tail that follows the eight letters of "template". Another version
    // in a test needs a recognizer file of its own here.
    writeKindFile(confDir + "method9v300_recognizer.xml", "recognizer_impl_name",
                  "standin_recording");
    if (!defaults.empty()) face_engine_workspace::layOut(rig.workspace.path(), layout());
    // The registry is one object for the whole process, so each Rig registers the node class again
    // with its own defaults folder, and does so before the node is constructed.
    ModuleRegistry::getInstance().registerClassicModule<VideoworkerCallbacksHandler>(defaults);
    // Subscribed before the node exists, so no raw task can be sent ahead of the recorder.
    recorder = node_testing::addRecorder(rig.queue, {kTracking, kLost});
    handler = std::make_shared<VideoworkerCallbacksHandler>(rig.queue, rig.logger, rig.paths, "vw");
  }
  // The node goes first, while the queue, the recorder and the script still live: its end removes
  // its callbacks and sends lost tasks for tracks still open. Purging the queue before that would
  // take away the place those tasks go to.
  ~Rig() {
    handler.reset();
    rig.queue->purgeQueueRuntime();
  }

  // The engine service over the workspace, answered to every request.
  void answerService() {
    // The service opens the same folder the node reads its worker files from, so both see the
    // kinds written in the constructor. A test that leaves this call out has no one to answer the
    // node's service request.
    service = std::make_unique<service_testing::RecognitionServiceAnswerer>(
        rig.queue, deze::RorurudAreravo::createService(
                       vud::testing::testEnvironment("VUD_TEST_ORT_LINKS") + "/rozurezrec.so",
                       confDir));
  }

  // Gives tests the node's inner object, so that they can call its event handlers on their own
  // thread and read its state. Not to be used after handler.reset(), when the pointer is null.
  Impl& impl() { return handler->implementation(); }

  // Leaves keys and share out of the workspace. A test that needs the full engine layout calls
  // layOut() again with default options once the Rig stands.
  static face_engine_workspace::Options layout() {
    face_engine_workspace::Options options;
    options.keys = false;
    options.share = false;
    return options;
  }

  // A settings fetch of `global`, each one newer than the last unless
  // `at` is given.
  void applyGlobal(Context global, std::chrono::steady_clock::time_point at = {}) {
    // The epoch time point means "not given". The assignment also moves `clock` on, so two calls
    // in a row are stamped one second apart. A caller that passes its own `at` should advance
    // `clock` itself, or the next default stamp may not be newer and the node will ignore that
    // fetch.
    if (at == std::chrono::steady_clock::time_point{}) at = clock += std::chrono::seconds(1);
    auto shared = std::make_shared<const Context>(std::move(global));
    Queue::Task task(node_testing::settingsFetchPayload(shared, at, shared));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    // Called directly and not through the queue: the set-up, including its wait for the service,
    // runs inside this call. When it returns the node has either built its worker or reported why
    // not, so tests can check at once.
    impl().handleSettingsFetch(queue, task);
  }
  void apply(Context settings, const std::string& version = "template9v300") {
    applyGlobal(pipelineWith(std::move(settings), version));
  }

  // Feeds one frame of stream "cam1" with frame index `index`.
  void feed(int64_t index) { impl().onCameraFrameUpdateEvent(cameraFrame(picture, "cam1", index, 1000 + index)); }

  // Tasks of one type in the order they arrived. received() gives a copy, so moving out of it
  // leaves the recorder intact and later calls see the same tasks again.
  std::vector<Queue::Task> ofType(const std::string& type) const {
    std::vector<Queue::Task> out;
    for (Queue::Task& task : recorder->received())
      if (task.type == type) out.push_back(std::move(task));
    return out;
  }
  // Feeds a frame of its own, reports it empty and waits for that report's
  // task: everything reported before has been handled by then.
  void drain() {
    // Ids from 100000 up stay clear of those the worker counts out itself. The empty report leaves
    // one more tracking task in the recorder, which later counts must include: one real report
    // followed by drain() makes two.
    const int id = 100000 + drains++;
    // Makes the worker give the next frame exactly this id, so that the report below can be told
    // from the others by frame_id.
    script->returnFrameIds({id});
    feed(id);
    ASSERT_TRUE(script->track(0, id, {}));
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Queue::Task& task : ofType(kTracking)) {
        const auto& data = task.at("tracking_sender_data").at("data");
        if (data.as<deze::VideoWorker::TrackingCallbackData>().frame_id == id) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failed assertion in here returns from drain() alone; the calling test goes on and is
    // marked as failed.
    FAIL() << "the report of frame " << id << " did not come";
  }
  // Logged engine calls that start with `prefix`, in call order. The prefix decides how much is
  // caught: "reset" matches both resetStream(0) and resetTrackerOnStream(0), "resetStream" just
  // the first.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : log->calls())
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
  }

  // The order of the members matters. The log capture comes first and so outlives the rest, `log`
  // and `script` are copied from `standins`, `confDir` is built from `rig`, and the handler comes
  // last.
  queue_testing::LogCapture capture;
  videoworker_node_rig::StandinKinds standins;
  std::shared_ptr<deze::facerec::standins::CallLog> log = standins.log;
  std::shared_ptr<deze::facerec::standins::VideoWorkerScript> script = standins.script;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  const std::string confDir;
  // cv::Mat takes rows before columns: this picture is 64 wide and 48 high, which is the 64, 48
  // that the engine calls and crop rectangles show.
  cv::Mat picture = cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  int drains = 0;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> service;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<VideoworkerCallbacksHandler> handler;
};

// --- Set-up --------------------------------------------------------------------------

TEST(VideoworkerSetup, WhatTheRecordingWorkerReceives) {
  // One set-up and what it must leave behind: either a created worker whose recorded call contains
  // the expected parts, or a failure whose error text does.
  struct Case {
    const char* name;
    Context settings;
    std::string version;
    // In the creation's text, or in the error when `fails`.
    std::vector<std::string> expected;
    bool fails;
  };
  // With both attributes switched off the last two arguments of the recorded creation go from 1, 1
  // to 0, 0, while the ones before them stay.
  Context noAttributes{{"age_gender", Context{{"enabled", false}}},
                       {"emotions", Context{{"enabled", false}}}};
  Context overrides;
  // Set in the order b, a on purpose: the expected "[a=1, b=2]" shows that the overrides reach the
  // engine sorted by key and that true is passed as 1.
  overrides["video_worker_override_parameters"]["b"] = 2;
  overrides["video_worker_override_parameters"]["a"] = true;
  Context textOverride;
  textOverride["video_worker_override_parameters"]["a"] = "x";
  // A number where a map is expected. The node iterates over the overrides, so the failure comes
  // from the Context itself, and it must surface as a set-up error and not escape the handler.
  Context notAMap{{"recognizer_override_parameters", 3}};
  const std::vector<Case> cases = {
      {"defaults", Context(), "template9v300",
       {"video_worker_fdatracker_fake_detector.xml\", ", "\"[]\"",
        ", 1, 0, 0, false, 0, 0, 1, 1)"},
       false},
      {"attributes off", noAttributes, "template9v300", {", 1, 0, 0, false, 0, 0, 0, 0)"}, false},
      {"overrides in key order", overrides, "template9v300", {"\"[a=1, b=2]\""}, false},
      {"a text override", textOverride, "template9v300", {"(retype_as): Bad conversion error!"},
       true},
      {"overrides not a map", notAMap, "template9v300",
       {"kvcbegin() is not applicable for the called Context"}, true},
      {"a seven-letter template version", Context(), "templat", {"basic_string::substr"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.settings);
    r.answerService();
    // The case's version matters as much as its settings: "templat" has seven letters, one fewer
    // than "template", so cutting the tail off after eight starts beyond its end and substr
    // throws.
    r.apply(c.settings, c.version);
    // The line is logged once whether the set-up worked or not. It marks the end of a set-up, not
    // its success, which is why waiting tests go on to check the worker or the errors.
    ASSERT_EQ(r.capture.matching("*VideoworkerCallbacksHandler* Videoworker setup finished.").size(),
              1u);
    if (c.fails) {
      ASSERT_TRUE(r.rig.waitForErrors(1));
      const std::string error = r.rig.errorTexts().at(0);
      EXPECT_EQ(error.rfind("*VideoworkerCallbacksHandler* Exception during setup: ", 0), 0u)
          << error;
      for (const std::string& part : c.expected)
        EXPECT_NE(error.find(part), std::string::npos) << error;
      EXPECT_EQ(r.capture.matching(error).at(0).severity, boost::log::trivial::fatal);
      // A failed set-up leaves no half-built worker behind; frame handling relies on this pointer
      // to tell whether there is anything to feed.
      EXPECT_FALSE(r.impl().videoWorker);
      continue;
    }
    const std::string made = r.log->last("create VideoWorker(");
    // The first argument is the full path of the worker file, so it has to begin with this
    // workspace's engine folder.
    EXPECT_EQ(made.rfind("create VideoWorker(\"" + r.confDir, 0), 0u) << made;
    for (const std::string& part : c.expected) EXPECT_NE(made.find(part), std::string::npos) << made;
    EXPECT_TRUE(r.impl().videoWorker);
    EXPECT_TRUE(r.impl().localMatcher);
    // One tracking and one lost subscription, both with this node.
    EXPECT_EQ(r.impl().trackingCallbackId != -1 && r.impl().lostCallbackId != -1, true);
    EXPECT_TRUE(r.rig.errorTexts().empty());
  }
}

// A worker that waits for the shared face service (other workers' builds
// hold it) leaves the cameras running: only its own build pauses them.
TEST(VideoworkerSetup, TheCamerasPauseForTheBuildNotForTheWaitForTheService) {
  Rig r;
  r.answerService();
  auto locks =
      node_testing::addRecorder(r.rig.queue, {types::CAMERA_LOCK_EVENT, types::CAMERA_UNLOCK_EVENT});
  // Two signals order the threads: `holding` fires once the service is occupied, `release` ends
  // that. Without the first, the set-up might get to the service before the holder does.
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    // access() keeps the container to this thread as long as the function passed to it runs, so
    // the node's own access has to wait just as it would behind another worker's build.
    r.service->container->access([&](const auto&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  // On a thread of its own, since apply() cannot return until the holder lets go.
  std::thread setup([&] { r.apply(scripted()); });
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  // An answered request means that the node has the container in hand and is at, or close to, the
  // point of waiting for access to it.
  while (r.service->answered() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(r.service->answered(), 1u);
  EXPECT_EQ(locks->receivedCount(), 0u) << "the cameras paused while the worker waited";
  // Has to come before both joins: the holder waits for this signal and the set-up waits for the
  // holder.
  release.set_value();
  holder.join();
  setup.join();
  EXPECT_TRUE(r.impl().videoWorker);
  std::vector<std::string> received;
  for (const Queue::Task& task : locks->received()) received.push_back(task.type);
  // Exactly one pause and one resume, in that order; the pair brackets the build that followed the
  // wait.
  EXPECT_EQ(received,
            (std::vector<std::string>{types::CAMERA_LOCK_EVENT, types::CAMERA_UNLOCK_EVENT}));
}

// Many cameras report their status while the node is busy: only each
// camera's newest failure waits.
TEST(VideoworkerSetup, CameraReportsWaitOnlyAsEachCamerasNewestFailure) {
  // The handler is not added to the queue here, so no thread empties its inbox and what pushTask()
  // keeps can be read back afterwards.
  Rig r;
  for (int round = 0; round < 50; ++round) {
    for (const char* camera : {"cam1", "cam2", "cam3"}) {
      Queue::Task status;
      status.type = types::CAMERA_STATUS_UPDATE_EVENT;
      status["stream_uuid"] = std::string(camera);
      // cam3 reports success in all 50 rounds, so none of its tasks may wait; cam1 and cam2 report
      // failures, and each new one replaces the one before it.
      status["is_failure"] = std::string(camera) != "cam3";
      status["round"] = round;
      r.handler->pushTask(std::move(status));
    }
  }
  std::vector<std::string> waiting;
  Queue::Task task;
  // A timeout of 0 takes what is there without waiting and ends the loop on an empty inbox. Of 150
  // tasks pushed, the two from round 49 are left.
  while (r.impl().inbox.getTaskWithTimeout(task, 0)) {
    waiting.push_back(task.at("stream_uuid").get<std::string>() + ":" +
                      std::to_string(task.at("round").get<int>()));
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"cam1:49", "cam2:49"}));
}

TEST(VideoworkerSetup, UnchangedAndRemovingBroadcastsBuildNothing) {
  Rig r{Context()};
  r.answerService();
  // Advances the Rig's clock and keeps the value, so that the next fetch can be given the very
  // same stamp and the one after it, stamped from the clock, is a second newer.
  const auto at = r.clock += std::chrono::seconds(1);
  r.applyGlobal(pipelineWith(Context()), at);
  ASSERT_EQ(r.calls("create VideoWorker(").size(), 1u);

  // Not newer than the last one taken.
  r.applyGlobal(pipelineWith(Context{{"video_worker_override_parameters", Context{{"a", 1}}}}), at);
  EXPECT_EQ(r.calls("create VideoWorker(").size(), 1u);
  // The refused fetch did carry different settings, so it is the stamp that stopped it and not the
  // comparison of settings.
  EXPECT_FALSE(r.impl().dropRequested.load());

  // Newer, so it is taken, but its pipeline no longer has the node: a drop is requested in place
  // of a build.
  r.applyGlobal(pipelineWith(Context(), "template9v300", false));
  EXPECT_EQ(r.calls("create VideoWorker(").size(), 1u);
  EXPECT_TRUE(r.impl().dropRequested.load());
}

TEST(VideoworkerSetup, AnEmptyServiceAnswerLeavesTheNodeWithoutWorker) {
  Rig r;
  // Answers service requests in place of answerService(), which this test leaves out, since a
  // second answer to the same promise would throw.
  auto answerer = std::make_shared<queue_testing::RecordingWorker>(
      r.rig.queue, "empty service",
      std::vector<std::string>{types::RUZODE_SERVICE_REQUEST_EVENT});
  answerer->onPush = [](const Queue::Task& task) {
    using Promise = std::promise<std::shared_ptr<ruzode_service::Container>>;
    // The request carries the promise the set-up waits on. Setting it to null lets the wait end at
    // once with an empty pointer, which is different from no answer coming at all.
    task.at("service_promise").as<std::shared_ptr<Promise>>()->set_value(nullptr);
  };
  r.rig.queue->addWorker(answerer);

  r.apply(scripted());
  ASSERT_TRUE(r.rig.waitForErrors(1));
  const Queue::Task error = r.rig.errors->received().at(0);
  const std::string text =
      "*VideoworkerCallbacksHandler* Exception during setup: *VideoworkerCallbacksHandler*: "
      "received a null or invalid facerec service pointer";
  EXPECT_EQ(errorOf(error), text);
  // The node has written the text to the log itself, so the task asks the sink not to print it
  // again; the single match in the capture below depends on that.
  EXPECT_TRUE(error.at("error").at("force_no_print").get<bool>());
  ASSERT_EQ(r.capture.matching(text).size(), 1u);
  EXPECT_EQ(r.capture.matching(text)[0].severity, boost::log::trivial::fatal);
  EXPECT_EQ(r.capture.matching("Videoworker setup finished.").size(), 1u);

  // Without a worker a frame is dropped before its stream is registered, so streamId stays at -1
  // and no buffer entry waits for a report that cannot come.
  r.feed(1);
  EXPECT_TRUE(r.calls("addVideoFrame").empty());
  EXPECT_EQ(r.impl().streamId, -1);
}

std::string statusOf(const Queue::Task& task) { return task.at("status_msg").as<std::string>(); }
// Text that a status task takes back. It has to equal the message shown earlier, letter for
// letter, which is what the tests compare it with.
std::string withdrawnOf(const Queue::Task& task) {
  return task.at("status_msg_withdrawn").as<std::string>();
}

// A set-up that fails shows why in the status document and is tried again
// after a pause that doubles with each failed try, with the same settings,
// until it succeeds: the first failure is logged in full and sent to the
// error sink, a retry that fails alike at DEBUG only, and the recovery
// clears the message. New settings replace a retry still waiting.
TEST(VideoworkerSetup, AFailedSetUpIsShownAndTriedAgainUntilItSucceeds) {
  Rig r;
  r.answerService();
  // Short enough for the test to sit through: the pauses that follow are 20 ms and then 40 ms.
  r.impl().setupRetryPause = std::chrono::milliseconds(20);
  auto status = node_testing::addRecorder(r.rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
  std::shared_ptr<Queue> queue = r.rig.queue;
  // The due retry as the node's worker thread would take it from the inbox.
  const auto retry = [&] {
    Queue::Task due;
    ASSERT_TRUE(r.impl().inbox.getTaskWithTimeout(
        due, std::chrono::duration_cast<std::chrono::milliseconds>(queue_testing::kPatience)
                 .count()));
    ASSERT_EQ(due.type, Impl::kSetupRetryTask);
    r.impl().onSetupRetry(queue, due);
  };
  const std::string file = r.confDir + kScripted + ".xml";
  // Takes the worker file away so that the set-up fails for a reason that can be undone; renaming
  // it back makes the same settings work.
  fs::rename(file, file + ".away");

  r.apply(scripted());
  EXPECT_FALSE(r.impl().videoWorker);
  ASSERT_TRUE(r.rig.waitForErrors(1));
  const std::string why = errorOf(r.rig.errors->received().at(0));
  EXPECT_EQ(why.rfind("*VideoworkerCallbacksHandler* Exception during setup: ", 0), 0u) << why;
  ASSERT_EQ(status->receivedCount(), 1u);
  const std::string shown = statusOf(status->received().back());
  // The status text drops the "... Exception during setup: " prefix: it is cut at the first ": "
  // and the two characters themselves are skipped.
  EXPECT_EQ(shown, "Face road of node 'vw' has no video worker: " +
                       why.substr(why.find(": ") + 2) + "; trying again in 20 ms");

  ASSERT_NO_FATAL_FAILURE(retry());
  EXPECT_FALSE(r.impl().videoWorker);
  EXPECT_EQ(r.rig.errors->receivedCount(), 1u) << "a failure told before is no news";
  ASSERT_EQ(status->receivedCount(), 2u) << "the status keeps showing it";
  // "20 ms" is five characters long. Cutting those off and adding "40 ms" gives the whole expected
  // message, so nothing but the pause may differ.
  EXPECT_EQ(statusOf(status->received().back()),
            shown.substr(0, shown.size() - 5) + "40 ms") << "twice the pause after a second try";
  // Both log lines contain the text: the first failure as it is, and the retry with " (try 2)"
  // after it. The next check singles out the second one.
  EXPECT_EQ(r.capture.matching(why).size(), 2u);
  EXPECT_EQ(r.capture.matching(why + " (try 2)").size(), 1u);
  EXPECT_EQ(r.capture.matching(why + " (try 2)")[0].severity, boost::log::trivial::debug);

  fs::rename(file + ".away", file);
  ASSERT_NO_FATAL_FAILURE(retry());
  EXPECT_TRUE(r.impl().videoWorker);
  EXPECT_FALSE(r.impl().retrying);
  // What is withdrawn is the message shown last, with 40 ms, and not the first one with 20 ms.
  EXPECT_EQ(withdrawnOf(status->received().back()), shown.substr(0, shown.size() - 5) + "40 ms")
      << "the message it showed withdrawn";
  EXPECT_EQ(r.capture
                .matching("*VideoworkerCallbacksHandler* recovered: the video worker of 'vw' is "
                          "set up after 2 failed tries")
                .size(),
            1u);

  // A failure under new settings waits for its retry; settings that work
  // come first, and the retry, should it have come due meanwhile, is spent.
  fs::rename(file, file + ".away");
  // The capacity is changed just to make the settings differ from those applied last; equal
  // settings would be taken as unchanged and no set-up would run.
  r.apply(Context{{"video_worker_config", kScripted}, {"local_gallery_capacity", 10}});
  EXPECT_TRUE(r.impl().retrying);
  EXPECT_EQ(r.rig.errors->receivedCount(), 2u) << "new settings: the failure told again";
  fs::rename(file + ".away", file);
  // The set-up that works has to end the waiting retry too, or a good worker would be replaced
  // when the timer ran out.
  r.apply(Context{{"video_worker_config", kScripted}, {"local_gallery_capacity", 20}});
  EXPECT_TRUE(r.impl().videoWorker);
  EXPECT_FALSE(r.impl().retrying);
  const std::size_t made = r.calls("create VideoWorker(").size();
  Queue::Task late;
  // Made by hand, as if the timer had fired just before the good settings came in. With no retry
  // pending it must build nothing, so the count of creations stays the same.
  late.type = Impl::kSetupRetryTask;
  r.impl().onSetupRetry(queue, late);
  EXPECT_EQ(r.calls("create VideoWorker(").size(), made);

  // Settings that fail as well: a retry that came due before them is spent
  // too, their failure waits for its own.
  fs::rename(file, file + ".away");
  r.apply(Context{{"video_worker_config", kScripted}, {"local_gallery_capacity", 30}});
  // Taken out of the inbox before the next settings are applied: this is the retry that belongs to
  // capacity 30, and it is handed over once capacity 40 has failed as well.
  Queue::Task stale;
  ASSERT_TRUE(r.impl().inbox.getTaskWithTimeout(
      stale,
      std::chrono::duration_cast<std::chrono::milliseconds>(queue_testing::kPatience).count()));
  r.apply(Context{{"video_worker_config", kScripted}, {"local_gallery_capacity", 40}});
  const int tries = r.impl().failedTries;
  // `retrying` is true at this point, though on behalf of the newer failure, so that flag alone
  // cannot tell the two apart. Running this one would count a try that the new settings have not
  // yet waited for.
  r.impl().onSetupRetry(queue, stale);
  EXPECT_EQ(r.impl().failedTries, tries) << "no set-up for the earlier timer";
  ASSERT_NO_FATAL_FAILURE(retry());
  EXPECT_EQ(r.impl().failedTries, tries + 1) << "the new failure's own retry";
  fs::rename(file + ".away", file);
}

TEST(VideoworkerSetup, OnlyPlainNamesInsideTheConfigurationFolderAreOpened) {
  // Holds a valid worker file beyond the engine folder. "../x" and the symbolic link are ways out
  // of the folder, so a refusal cannot be put down to a broken file.
  vud::testing::TempDir outside;
  writeKindFile(outside.file("x.xml"), "video_worker_impl_name", "standin_recording");
  const std::string refused = "' is not a file name inside the engine configuration folder";
  struct Case {
    std::string value;
    // Empty: builds.
    std::string error;
  };
  // The explicit length 34 is 32 letters, the NUL and the "x"; without it the literal would end at
  // the NUL. The 32 letters alone name an existing file, so code that stopped at the NUL would
  // build a worker where a refusal is due.
  const std::vector<Case> cases = {
      {"video_worker_fdatracker_uld_mesh", ""},
      {"../x", "video_worker_config '../x" + refused},
      {"/etc/x", "video_worker_config '/etc/x" + refused},
      {"sub/x", "video_worker_config 'sub/x" + refused},
      {"..", "video_worker_config '.." + refused},
      {".", "video_worker_config '." + refused},
      {"", "video_worker_config '" + refused},
      {"link", "video_worker_config 'link" + refused},
      // Shown whole: the log line is cut at no NUL and split at no break.
      {std::string("video_worker_fdatracker_uld_mesh\0x", 34),
       "video_worker_config 'video_worker_fdatracker_uld_mesh\\x00x" + refused},
      {"x\n[fatal] forged", "video_worker_config 'x\\n[fatal] forged" + refused},
      // A plain name: looked up, and missing.
      {"x..y", "x..y.xml' not opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Rig r;
    // Made after the Rig, whose constructor creates the folder. The entry lies inside the folder
    // by name but leads out of it, so checking the text of the setting is not enough to refuse it.
    fs::create_symlink(outside.file("x.xml"), r.confDir + "link.xml");
    r.answerService();
    r.apply(Context{{"video_worker_config", c.value}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.impl().videoWorker);
      EXPECT_NE(r.log->last("create VideoWorker(").find(r.confDir + c.value + ".xml"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.rig.waitForErrors(1));
    const std::string error = r.rig.errorTexts().at(0);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // One match also shows that the value was escaped: a raw line break would have put "[fatal]
    // forged" on a line of its own, in the shape of a real entry.
    EXPECT_EQ(r.capture.matching(c.error).size(), 1u) << "the log line names the value whole";
    // Holds for refused names and for "x..y" alike: the file is checked before the engine is asked
    // for a worker.
    EXPECT_TRUE(r.calls("create VideoWorker(").empty());
  }
}

// --- Frames --------------------------------------------------------------------------

// What the worker's own threads queue is collected while frames are fed, a
// look a second: each look with failures sends one error task and sets the
// status document's message, naming how many and the newest.
TEST(VideoworkerFrames, FailuresInTheWorkersThreadsAreCollectedAndShown) {
  Rig r;
  r.answerService();
  r.apply(scripted());
  ASSERT_TRUE(r.impl().videoWorker);
  auto status = node_testing::addRecorder(r.rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
  // The first look, due from the start. It finds nothing and sets the time of the next one about a
  // second ahead.
  r.feed(1);
  EXPECT_EQ(r.rig.errors->receivedCount(), 0u) << "nothing queued, nothing told";

  ASSERT_TRUE(r.script->fail(0x1234, "Error in ConveyorWorker::work: first"));
  ASSERT_TRUE(r.script->fail(0x5678, "Error in ConveyorWorker::work: second"));
  // Makes a look due at once, in place of waiting out the second. Feeding a frame is what carries
  // it out; the queued failures alone trigger nothing.
  r.impl().nextErrorsLook.store(0);
  r.feed(2);
  ASSERT_TRUE(r.rig.waitForErrors(1));
  const std::string told = errorOf(r.rig.errors->received().at(0));
  const std::string text =
      "Face road of node 'vw': 2 failures in its video worker's threads, the newest: Error in "
      "ConveyorWorker::work: second";
  // Compared as a prefix, since the node's text may go on after the newest failure's message.
  EXPECT_EQ(told.rfind("*VideoworkerCallbacksHandler* " + text, 0), 0u) << told;
  ASSERT_EQ(status->receivedCount(), 1u);
  EXPECT_EQ(statusOf(status->received().back()).rfind(text, 0), 0u);

  // Within the second no look; the next one finds the one queued since.
  ASSERT_TRUE(r.script->fail(0x9abc, "Error in ConveyorWorker::work: third"));
  // The look for frame 2 was a moment ago, so this frame passes without one and the third failure
  // stays queued.
  r.feed(3);
  EXPECT_EQ(r.rig.errors->receivedCount(), 1u);
  r.impl().nextErrorsLook.store(0);
  r.feed(4);
  ASSERT_TRUE(r.rig.waitForErrors(2));
  // The count starts anew with each look: two were told before, so this message says 1 and not 3.
  EXPECT_NE(errorOf(r.rig.errors->received().at(1)).find(": 1 failure in its"), std::string::npos);
  ASSERT_EQ(status->receivedCount(), 2u);
  const std::string newest = statusOf(status->received().back());

  // A look that finds none: the threads work again, the message goes.
  r.impl().nextErrorsLook.store(0);
  r.feed(5);
  ASSERT_EQ(status->receivedCount(), 3u);
  EXPECT_EQ(withdrawnOf(status->received().back()), newest);
  // One more look with nothing queued: since no message is shown any longer, there is nothing to
  // withdraw and no task may go out.
  r.impl().nextErrorsLook.store(0);
  r.feed(6);
  EXPECT_EQ(status->receivedCount(), 3u) << "withdrawn once";
}

TEST(VideoworkerFrames, FedAsStreamZeroWithoutCopyAndBufferedByFrameId) {
  Rig r;
  r.answerService();
  r.apply(scripted());
  ASSERT_TRUE(r.impl().videoWorker);
  // -1 until the first frame arrives: the set-up makes the worker, the frame makes the stream.
  EXPECT_EQ(r.impl().streamId, -1);

  // The first frame registers the stream; the engine sees the camera's own
  // pixels, with no crop, and the camera's time stamp in microseconds.
  Queue::Task first = cameraFrame(r.picture, "cam1", 7, 1007);
  r.impl().onCameraFrameUpdateEvent(first);
  EXPECT_EQ(r.impl().streamId, 0);
  EXPECT_EQ(r.impl().streamUuid, "cam1");
  EXPECT_EQ(r.impl().streamName, "cam1");
  ASSERT_TRUE(r.impl().streamData);
  EXPECT_EQ(r.impl().streamData->streamTitle, "cam1");
  // The data pointer in the expected text is the picture's own, which a copy would change. The
  // last number is 1007 ms times 1000.
  EXPECT_EQ(r.calls("addVideoFrame"),
            std::vector<std::string>{deze::facerec::standins::callText(
                "addVideoFrame", static_cast<const void*>(r.picture.data), 64, 48, 2, false, -1,
                -1, -1, -1, 0, uint64_t{1007000})});
  // The buffer is keyed by the id the worker returned, 0 for its first frame, and not by the
  // camera's index, which is 7 here. Reports name a frame by that id, so this is how they find its
  // data.
  const Impl::SingleStreamData::FrameData& kept = r.impl().streamData->frames.at(0);
  EXPECT_EQ(kept.timestampMillisec, 1007u);
  EXPECT_EQ(kept.frameIndex, 7u);
  // With no crop given, the rectangle covers the whole picture, while moduleCroppedRect stays
  // empty to say that nothing was cut.
  EXPECT_EQ(kept.cropRect, cv::Rect(0, 0, 64, 48));
  EXPECT_EQ(kept.moduleCroppedRect, cv::Rect());
  EXPECT_TRUE(kept.fullFrameMat.empty());

  // Another stream's frame is fed as stream 0 too; names follow the latest.
  Queue::Task other = cameraFrame(r.picture, "cam2", 8, 1008);
  other["stream_name"] = "Second";
  other["stream_title"] = "Hall";
  r.impl().onCameraFrameUpdateEvent(other);
  // The uuid belongs to the stream registered first and stays until the next set-up; name and
  // title are overwritten by each frame that carries them.
  EXPECT_EQ(r.impl().streamUuid, "cam1");
  EXPECT_EQ(r.impl().streamName, "Second");
  EXPECT_EQ(r.impl().streamData->streamTitle, "Hall");
  EXPECT_NE(r.log->last("addVideoFrame").find(", 0, 1008000)"), std::string::npos);
  Queue::Task named = cameraFrame(r.picture, "cam2", 9, 1009);
  named["stream_name"] = "Third";
  r.impl().onCameraFrameUpdateEvent(named);
  // This frame has no title, so its name is used and "Hall" from the frame before does not linger.
  EXPECT_EQ(r.impl().streamData->streamTitle, "Third");

  // A frame without picture registers names but feeds nothing.
  const std::size_t fed = r.calls("addVideoFrame").size();
  // A 16-bit, single-channel image is not taken as a picture. The names are updated before that is
  // found out, so they change even though the engine gets no call.
  Queue::Task blank = cameraFrame(cv::Mat(4, 4, CV_16UC1, cv::Scalar(0)), "cam1", 10, 1010);
  blank["stream_name"] = "Blank";
  r.impl().onCameraFrameUpdateEvent(blank);
  EXPECT_EQ(r.calls("addVideoFrame").size(), fed);
  EXPECT_EQ(r.impl().streamName, "Blank");

  // A cropped frame keeps the cut and the full frame (shared pixels); an id
  // handed out again replaces its entry.
  cv::Mat full(96, 128, CV_8UC3, cv::Scalar(1, 1, 1));
  // Hands the same id to the next two frames, first the cropped one and then a plain one.
  r.script->returnFrameIds({5, 5});
  Queue::Task cut = cameraFrame(r.picture, "cam1", 11, 1011);
  // The cut is the size of the picture fed, 64 by 48 at (10, 20), and lies within the 128 by 96
  // full frame.
  cut["module_cropped_rect"] = cv::Rect_<int>(10, 20, 64, 48);
  cut["full_frame_mat"] = full;
  r.impl().onCameraFrameUpdateEvent(cut);
  EXPECT_EQ(r.impl().streamData->frames.at(5).moduleCroppedRect, cv::Rect(10, 20, 64, 48));
  EXPECT_EQ(r.impl().streamData->frames.at(5).fullFrameMat.data, full.data);
  r.feed(12);
  const Impl::SingleStreamData::FrameData& replaced = r.impl().streamData->frames.at(5);
  // The whole entry is replaced: if the cut or the full frame of the earlier one survived, a
  // report on frame 12 would be placed by another picture's crop.
  EXPECT_EQ(replaced.frameIndex, 12u);
  EXPECT_EQ(replaced.moduleCroppedRect, cv::Rect());
  EXPECT_TRUE(replaced.fullFrameMat.empty());

  // A frame without its full frame fails and keeps nothing.
  Queue::Task broken = cameraFrame(r.picture, "cam1", 13, 1013);
  // A cut without "full_frame_mat" beside it. Reading the absent field throws, and that has to
  // happen before the entry is stored, so the buffer's size is compared with the one taken above.
  broken["module_cropped_rect"] = cv::Rect_<int>(0, 0, 1, 1);
  const std::size_t buffered = r.impl().streamData->frames.size();
  EXPECT_ANY_THROW(r.impl().onCameraFrameUpdateEvent(broken));
  EXPECT_EQ(r.impl().streamData->frames.size(), buffered);

  // The first frame after a new set-up starts a fresh buffer.
  const auto old = r.impl().streamData;
  // Switching emotions off is just a difference in settings that forces a rebuild.
  r.apply(Context{{"video_worker_config", kScripted}, {"emotions", Context{{"enabled", false}}}});
  EXPECT_EQ(r.impl().streamId, -1);
  // The old buffer outlives the set-up and is swapped when the next frame registers the stream
  // anew, so code must not take streamData being set as a sign that a stream is registered.
  EXPECT_EQ(r.impl().streamData, old);
  r.impl().onCameraFrameUpdateEvent(cameraFrame(r.picture, "cam3", 1, 1));
  EXPECT_NE(r.impl().streamData, old);
  EXPECT_EQ(r.impl().streamUuid, "cam3");
  EXPECT_EQ(r.impl().streamData->frames.size(), 1u);
}

// --- Reports -------------------------------------------------------------------------

class VideoworkerReports : public ::testing::Test {
 protected:
  void SetUp() override {
    r.answerService();
    r.apply(scripted());
    ASSERT_TRUE(r.impl().videoWorker);
    // Starting at 0 makes id, index and stamp agree: frame 2 has id 2, index 2 and 1002 ms. The
    // tests name frames by id and check index and stamp against it.
    for (int64_t i = 0; i < 3; ++i) r.feed(i);  // frames 0, 1, 2
  }
  // Id the node gave to the i-th face of a report; "additional" runs parallel to the faces as they
  // were reported.
  int64_t faceIdOf(const Queue::Task& tracking, long i) const {
    return tracking.at("tracking_sender_data").at("additional")[i].at("hashed_face_id").get<int64_t>();
  }

  Rig r;
};

TEST_F(VideoworkerReports, TrackingTasksCarryTheFrameAndOneIdPerTrack) {
  ASSERT_TRUE(r.script->track(0, 1, {}));
  // The recorder counts tracking and lost tasks together, so the numbers waited for in these tests
  // are sums of both kinds.
  ASSERT_TRUE(r.recorder->waitForCount(1));
  const Queue::Task empty = r.ofType(kTracking).at(0);
  EXPECT_TRUE(empty.at("tracking_sender_data").at("additional").empty());
  EXPECT_EQ(empty.at("tracking_sender_data").at("data")
                .as<deze::VideoWorker::TrackingCallbackData>()
                .frame_id,
            1);
  EXPECT_EQ(empty.at("timestamp_millisec").get<uint64_t>(), 1001u);
  EXPECT_EQ(empty.at("camera_frame_data").at("frame_index").get<uint64_t>(), 1u);
  EXPECT_EQ(empty.at("camera_frame_data").at("timestamp_millisec").get<uint64_t>(), 1001u);
  EXPECT_EQ(empty.at("camera_frame_data").at("crop_rect").as<cv::Rect_<int>>(),
            cv::Rect(0, 0, 64, 48));
  EXPECT_EQ(empty.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_EQ(empty.at("stream_title").get<std::string>(), "cam1");
  EXPECT_EQ(empty.at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect());
  EXPECT_TRUE(empty.at("full_frame_mat").as<cv::Mat>().empty());
  EXPECT_FALSE(empty.at("is_benchmark_frame").get<bool>());
  EXPECT_EQ(empty.at("local_matcher_ptr").as<std::shared_ptr<LocalMatcher>>(),
            r.impl().localMatcher);

  ASSERT_TRUE(r.script->track(0, 2, {Face{4, 0.9f}, Face{6, 0.8f}}));
  ASSERT_TRUE(r.script->track(0, 2, {Face{6, 0.7f}}));
  ASSERT_TRUE(r.recorder->waitForCount(3));
  const auto tracking = r.ofType(kTracking);
  // Index 0 is the empty report above, so the two faces of the second one are at index 1, in the
  // order they were passed.
  const int64_t four = faceIdOf(tracking[1], 0);
  const int64_t six = faceIdOf(tracking[1], 1);
  EXPECT_NE(four, six);
  EXPECT_EQ(faceIdOf(tracking[2], 0), six);

  // The lost report carries the same id; a second one for the track is
  // unknown and sends nothing.
  ASSERT_TRUE(r.script->lose(0, 2, 6));
  // The script accepts the call all the same; it is the node that no longer knows track 6 and
  // answers with a log line in place of a task.
  ASSERT_TRUE(r.script->lose(0, 2, 6));
  // A task that must not come cannot be waited for. Once the drain's own report is through, the
  // lost reports before it have been dealt with, and the count is final.
  r.drain();
  const auto lost = r.ofType(kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].at("hashed_face_id").get<int64_t>(), six);
  EXPECT_EQ(lost[0].at("lost_sender_data").at("data")
                .as<deze::VideoWorker::TrackingLostCallbackData>()
                .track_id,
            6);
  EXPECT_EQ(lost[0].at("camera_frame_data").at("frame_index").get<uint64_t>(), 2u);
  EXPECT_FALSE(lost[0].contains("lost_frame_missing"));
  EXPECT_EQ(r.capture.matching("::lostCallback: Got unknown face trackID:6").size(), 1u);
  // Track 4 was reported along with 6 and has not been lost, so it remains open.
  EXPECT_EQ(r.impl().streamData->activeTrackIds, std::unordered_set<int>{4});

  // A track seen again after its end gets a new id.
  ASSERT_TRUE(r.script->track(0, 2, {Face{6, 0.7f}}));
  r.drain();
  const auto again = r.ofType(kTracking);
  // The last tracking task is the drain's empty one; the one before it holds track 6.
  EXPECT_NE(faceIdOf(again[again.size() - 2], 0), six);
}

TEST_F(VideoworkerReports, ALostTrackWhoseFrameLeftTheBufferStillEnds) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.recorder->waitForCount(1));
  const int64_t three = faceIdOf(r.ofType(kTracking)[0], 0);
  // Together with SetUp this makes 150 frames. The buffer holds 100, so ids 0 to 49 have been
  // dropped and 50 to 149 remain, which is the interval in the warning below.
  for (int64_t i = 3; i < 150; ++i) r.feed(i);  // frames 0 to 149

  ASSERT_TRUE(r.script->lose(0, 20, 3));
  ASSERT_TRUE(r.recorder->waitForCount(2));
  EXPECT_EQ(r.capture
                .matching("*VideoworkerCallbacksHandler*::callbacksGetEssentialData no frames found "
                          "with id '20' within interval [50, 149]")
                .size(),
            1u);
  const Queue::Task lost = r.ofType(kLost).at(0);
  EXPECT_TRUE(lost.at("lost_frame_missing").get<bool>());
  EXPECT_EQ(lost.at("hashed_face_id").get<int64_t>(), three);
  // The newest frame's data takes the place of frame 20, and "lost_frame_missing" tells receivers
  // that the picture is not the one the track ended on.
  EXPECT_EQ(lost.at("camera_frame_data").at("frame_index").get<uint64_t>(), 149u);
  EXPECT_EQ(r.impl().streamData->frames.size(), 100u);
  EXPECT_TRUE(r.impl().streamData->activeTrackIds.empty());
  // Both records of the track go even though its frame is gone; a leftover hash would hand the
  // ended id to the next track numbered 3.
  EXPECT_TRUE(r.impl().streamData->faceHashIds.empty());

  // A tracking report of a frame gone sends nothing.
  ASSERT_TRUE(r.script->track(0, 20, {Face{3, 0.5f}}));
  r.drain();
  // The first report and the drain's own one. Unlike a lost report, a tracking report without its
  // frame is of no use and is skipped.
  EXPECT_EQ(r.ofType(kTracking).size(), 2u);
  EXPECT_EQ(r.capture.matching("::trackingCallback skip").size(), 1u);
}

TEST_F(VideoworkerReports, ATrackThatWasNeverGoodEndsWithItsNewestSample) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.4f}}));
  ASSERT_TRUE(r.script->track(0, 2, {Face{3, 0.3f}}));
  // Ends the track with no best sample of the engine's own, so the node has to fill those fields
  // from what it has seen.
  ASSERT_TRUE(r.script->lose(0, 2, 3, 0.f, false));
  ASSERT_TRUE(r.recorder->waitForCount(3));
  const auto tracking = r.ofType(kTracking);
  const auto newest = tracking[1].at("tracking_sender_data").at("data")
                          .as<deze::VideoWorker::TrackingCallbackData>()
                          .samples.at(0);
  const auto data = r.ofType(kLost).at(0).at("lost_sender_data").at("data")
                        .as<deze::VideoWorker::TrackingLostCallbackData>();
  EXPECT_EQ(data.best_quality_sample, newest);
  // The value is 0.3 from frame 2 although frame 1 had 0.4: the newest sample is kept, not the
  // best one, and quality and both frame ids are taken from the same report as the sample.
  EXPECT_FLOAT_EQ(data.best_quality, 0.3f);
  EXPECT_EQ(data.best_quality_frame_id, 2);
  EXPECT_EQ(data.first_frame_id, 2);
}

TEST_F(VideoworkerReports, OtherStreamsAndSetUpsInProgress) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.script->track(1, 1, {Face{4, 0.5f}}));
  // Stream 1 has no track 3, but stream 0 does. Were the stream id not checked first, this would
  // end the open track of the wrong stream.
  ASSERT_TRUE(r.script->lose(1, 1, 3));
  r.drain();
  // The report on stream 0 and the drain's own; the two on stream 1 each left a warning instead.
  EXPECT_EQ(r.ofType(kTracking).size(), 2u);
  EXPECT_TRUE(r.ofType(kLost).empty());
  EXPECT_EQ(r.capture
                .matching("*VideoworkerCallbacksHandler*::callbacksGetEssentialData - Mismatched "
                          "stream ID. Expected: '0', Received: '1'.")
                .size(),
            2u);

  // While a set-up runs, lost reports go out and tracking reports do not.
  r.impl().setupInProgress.store(true);
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.script->lose(0, 1, 3));
  // Three in all: the first tracking task, the drain's, and the lost one. The tracking report
  // fired just before the lost one adds nothing.
  ASSERT_TRUE(r.recorder->waitForCount(3));
  EXPECT_EQ(r.ofType(kLost).size(), 1u);
  EXPECT_EQ(r.ofType(kTracking).size(), 2u);
  r.impl().setupInProgress.store(false);
}

TEST_F(VideoworkerReports, RebuildsAndTheEndCloseTheOpenTracks) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}, Face{4, 0.25f}}));
  // Closes track 4 in the ordinary way, so that track 3 is the one left for the rebuild to close.
  ASSERT_TRUE(r.script->lose(0, 1, 4));
  ASSERT_TRUE(r.recorder->waitForCount(2));
  const int64_t three = faceIdOf(r.ofType(kTracking)[0], 0);

  r.apply(Context{{"video_worker_config", kScripted}, {"emotions", Context{{"enabled", false}}}});
  const auto lost = r.ofType(kLost);
  // Read without waiting: the rebuild sends its closing tasks before apply() returns.
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_TRUE(lost[1].at("lost_by_reset").get<bool>());
  EXPECT_EQ(lost[1].at("hashed_face_id").get<int64_t>(), three);
  const auto& ended = lost[1].at("lost_sender_data").at("data")
                          .as<deze::VideoWorker::TrackingLostCallbackData>();
  EXPECT_EQ(ended.track_id, 3);
  // The engine sends no report here, so the node builds the lost data itself from the last sample
  // it kept of track 3.
  EXPECT_EQ(ended.best_quality_sample->getID(), 3);
  EXPECT_FLOAT_EQ(static_cast<float>(ended.best_quality), 0.5f);
  // The newest frame's data.
  EXPECT_EQ(lost[1].at("camera_frame_data").at("frame_index").get<uint64_t>(), 2u);
  // The old worker was reset, then left.
  const std::vector<std::string> resets = {"resetStream(0)", "resetTrackerOnStream(0)",
                                           "toggleSomething(0, 2)", "toggleSomething(0, 6)",
                                           "toggleSomething(0, 4)"};
  std::vector<std::string> seen;
  // Keeps resets and toggles in one list, because their order relative to one another is part of
  // what is checked.
  for (const std::string& call : r.log->calls())
    if (call.rfind("reset", 0) == 0 || call.rfind("toggle", 0) == 0) seen.push_back(call);
  EXPECT_EQ(seen, resets);
  // The tracking and the lost subscription of the old worker; the new worker's two follow when the
  // node ends, which makes four.
  EXPECT_EQ(r.calls("removeTracking").size(), 2u);
  // The old worker is gone by the time the set-up returns, so the node does not hold two at once
  // afterwards.
  EXPECT_EQ(r.script->liveWorkers(), 1);

  // Without open tracks a rebuild resets nothing; the node's end removes
  // the callbacks and closes what is open, without a reset.
  r.feed(3);  // frame 3 of a fresh buffer
  ASSERT_TRUE(r.script->track(0, 3, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.recorder->waitForCount(4));
  // The track number is 3 again, but it comes from a new worker, so it must not inherit the id
  // closed by the rebuild.
  EXPECT_NE(faceIdOf(r.ofType(kTracking).back(), 0), three);
  // From here on r.impl() would go through a null pointer; what follows reads the recorder, the
  // log and the script, which outlive the node.
  r.handler.reset();
  EXPECT_EQ(r.ofType(kLost).size(), 3u);
  EXPECT_TRUE(r.ofType(kLost).back().at("lost_by_reset").get<bool>());
  EXPECT_EQ(r.calls("removeTracking").size(), 4u);
  // Still the one from the rebuild: at its end the node sends the closing task but does not reset
  // the stream.
  EXPECT_EQ(r.calls("resetStream").size(), 1u);
  EXPECT_EQ(r.script->liveWorkers(), 0);
}

// The agent's stop releases the worker for good and ends its open tracks;
// another interruption only resets the tracker.
TEST_F(VideoworkerReports, TheAgentsStopReleasesTheWorkerAfterEndingItsTracks) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.recorder->waitForCount(1));
  EXPECT_EQ(VideoworkerCallbacksHandler::heldWorkers(), 1);
  std::shared_ptr<Queue> queue = r.rig.queue;
  Queue::Task overflow;
  overflow.type = types::GLOBAL_INTERRUPTION_EVENT;
  // Set on both events, so the difference in outcome comes from "agent_stop" alone.
  overflow["terminate_all"] = true;
  r.impl().onGlobalInterruptionEvent(queue, overflow);
  EXPECT_EQ(r.script->liveWorkers(), 1);
  EXPECT_TRUE(r.ofType(kLost).empty());

  Queue::Task stop = overflow;
  stop["agent_stop"] = true;
  r.impl().onGlobalInterruptionEvent(queue, stop);
  EXPECT_EQ(r.script->liveWorkers(), 0);
  // A wait of zero succeeds just if the release is already complete, so the handler must have
  // finished it before returning.
  EXPECT_TRUE(VideoworkerCallbacksHandler::waitForReleasedWorkers(std::chrono::milliseconds(0)));
  const auto lost = r.ofType(kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].at("lost_by_reset").get<bool>());
  EXPECT_EQ(r.calls("removeTracking").size(), 2u);
  EXPECT_TRUE(r.capture.waitFor("video worker of 'vw' released"));

  // Nothing is built after it, and the end has nothing left to close.
  const size_t made = r.calls("create VideoWorker(").size();
  // The settings differ from the last ones and would cause a rebuild in a running node; after the
  // stop they must not.
  r.apply(Context{{"video_worker_config", kScripted}, {"emotions", Context{{"enabled", false}}}});
  EXPECT_EQ(r.calls("create VideoWorker(").size(), made);
  r.handler.reset();
  // Still one lost task: the stop has ended the track, and the node's end must not report it a
  // second time.
  EXPECT_EQ(r.ofType(kLost).size(), 1u);
  EXPECT_EQ(VideoworkerCallbacksHandler::heldWorkers(), 0);
}

// A camera that reports a failure sends no frame that could end its tracks:
// the node ends them, and does so again for a track a late frame opened.
TEST_F(VideoworkerReports, AFailingCameraEndsItsOpenTracks) {
  ASSERT_TRUE(r.script->track(0, 1, {Face{3, 0.5f}}));
  ASSERT_TRUE(r.recorder->waitForCount(1));
  const int64_t three = faceIdOf(r.ofType(kTracking)[0], 0);
  std::shared_ptr<Queue> queue = r.rig.queue;
  // Sends a camera report straight to the handler, on this thread, so its effect can be checked as
  // soon as the call returns.
  const auto status = [&](const std::string& stream, bool failure) {
    Queue::Task task;
    task.type = types::CAMERA_STATUS_UPDATE_EVENT;
    task["stream_uuid"] = stream;
    task["is_failure"] = failure;
    task["error_string"] = std::string(failure ? "no frame for 3.0 s" : "");
    r.impl().onCameraStatusEvent(queue, task);
  };
  // Neither of these two may touch the open track: the first is no failure, and the second names a
  // stream other than the registered "cam1".
  status("cam1", false);  // an open that succeeded
  status("cam2", true);   // another camera's failure
  EXPECT_TRUE(r.ofType(kLost).empty());
  EXPECT_TRUE(r.calls("reset").empty());

  status("cam1", true);
  std::vector<Queue::Task> lost = r.ofType(kLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].at("lost_by_reset").get<bool>());
  EXPECT_EQ(lost[0].at("hashed_face_id").get<int64_t>(), three);
  // The stream and its tracker are reset so that the engine starts afresh, but there are no
  // toggles as in a rebuild: this worker stays in use.
  EXPECT_EQ(r.calls("reset"),
            (std::vector<std::string>{"resetStream(0)", "resetTrackerOnStream(0)"}));
  status("cam1", true);  // nothing open: no reset
  EXPECT_EQ(r.calls("reset").size(), 2u);

  r.feed(3);
  ASSERT_TRUE(r.script->track(0, 3, {Face{3, 0.5f}}));
  // The first tracking task, the lost task from the failure, and this second tracking task.
  ASSERT_TRUE(r.recorder->waitForCount(3));
  status("cam1", true);
  lost = r.ofType(kLost);
  ASSERT_EQ(lost.size(), 2u);
  // The engine's track number repeats after the reset; receivers must see a new face and not the
  // one already ended.
  EXPECT_NE(lost[1].at("hashed_face_id").get<int64_t>(), three);
  EXPECT_TRUE(r.impl().streamData->activeTrackIds.empty());
  EXPECT_EQ(r.script->liveWorkers(), 1);
}

// --- The node on the queue -----------------------------------------------------------

TEST(VideoworkerNode, BuildsFromTheStartUpSettingsAndTakesFramesThroughItsGate) {
  const auto& gates = StaticGateMetaRegistry<VideoworkerCallbacksHandler>::get().declaredGates();
  ASSERT_EQ(gates.size(), 3u);
  EXPECT_EQ(gates.at({"raw_tracking_out", "output"}).contentType.toString(),
            (QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME |
             QueueBaseTypes::PredefinedBaseTaskContentTypes::RAW_TRACKING)
                .toString());

  Rig r;
  r.answerService();
  EXPECT_FALSE(r.handler->getAcceptedTaskTypes().has(types::SET_DATABASE_EVENT));
  // From here the node runs on its own thread and builds from the settings the Rig's pipeline
  // started with; apply() is not called in this test.
  r.rig.queue->addWorker(r.handler);
  ASSERT_TRUE(r.capture.waitFor("Videoworker setup finished."));
  EXPECT_EQ(r.calls("create VideoWorker(").size(), 1u);

  // A frame through the queue reaches the worker on the node's thread, once
  // the node has subscribed to its gate's type.
  for (int i = 0; i < 400 && r.calls("addVideoFrame").empty(); ++i) {
    // Sent again and again, because a frame queued before the node has subscribed is not delivered
    // to it. The loop gives up after 400 rounds of 50 ms, about 20 seconds.
    r.rig.queue->addTask(cameraFrame(r.picture, "cam1", 1, 1), Queue::QUEUED);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(r.calls("addVideoFrame").empty());

  // A global interruption resets the tracker of the stream.
  queue_testing::publish(*r.rig.queue, types::GLOBAL_INTERRUPTION_EVENT, 0, Queue::QUEUED);
  for (int i = 0; i < 2000 && r.calls("resetTrackerOnStream").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A single reset, so one interruption is acted on once.
  EXPECT_EQ(r.calls("resetTrackerOnStream"), std::vector<std::string>{"resetTrackerOnStream(0)"});
}

// Rebuilds while frames are fed and reports run, each from its own thread:
// every face id a tracking task carried ends in exactly one lost task.
TEST(VideoworkerNode, RebuildsWhileFramesAndReportsRunEndEveryTrackOnce) {
  vud::testing::TempDir dir;
  camera_testing::makeFaceClip(dir.file("face.mp4"));
  std::vector<cv::Mat> clip;
  cv::VideoCapture decoder(dir.file("face.mp4"));
  // Cloned because the decoder may write the next picture into the same memory, and the clip would
  // then hold one picture many times.
  for (cv::Mat frame; decoder.read(frame);) clip.push_back(frame.clone());
  ASSERT_FALSE(clip.empty());

  Rig r;
  r.answerService();
  r.rig.queue->addWorker(r.handler);
  ASSERT_TRUE(r.capture.waitFor("Videoworker setup finished."));

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      // Called on the feeder's thread and not through the queue, so frames run against the
      // rebuilds on the node's own thread.
      r.impl().onCameraFrameUpdateEvent(
          cameraFrame(clip[static_cast<std::size_t>(i) % clip.size()], "cam1", i, 100 * i));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread reporter([&] {
    for (int i = 0; !stop.load(); ++i) {
      const int newest = r.script->newestFrameId();
      // Before the first frame there is none to report on (the worker
      // would queue the refusal, which the node shows as an error).
      if (newest < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Uses track numbers 0 to 2 and 3 to 4, two per report, so the same few numbers keep opening
      // and ending.
      r.script->track(0, newest, {Face{i % 3, 0.5f}, Face{3 + i % 2, 0.5f}});
      // Every seventh round ends a track at a frame up to 119 back, further than the 100 frames
      // the buffer holds. For i = 119 that is track 4 at newest - 119, which has to end although
      // its frame is gone.
      if (i % 7 == 0) r.script->lose(0, newest - (i % 120), i % 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string finished = "*VideoworkerCallbacksHandler* Videoworker setup finished.";
  for (int rebuild = 1; rebuild <= 50; ++rebuild) {
    Context settings = scripted();
    // A new value each round, since a broadcast with equal settings would be taken as unchanged
    // and build nothing.
    settings["video_worker_override_parameters"]["round"] = rebuild;
    r.rig.feed.publish(pipelineWith(std::move(settings)));
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    // The start-up set-up has logged the line once already, so rebuild n is done at n + 1 lines.
    // Waiting for each keeps broadcasts from overtaking one another.
    while (r.capture.matching(finished).size() < static_cast<std::size_t>(rebuild + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(r.capture.matching(finished).size(), static_cast<std::size_t>(rebuild + 1));
  }
  // Both threads use the node through r.impl(), so they are stopped and joined before the node is
  // given up.
  stop.store(true);
  feeder.join();
  reporter.join();
  r.rig.queue->signWorkerForDrop(r.handler);
  // The queue may still hold the node for a moment, so this is not the end of it yet; the loop
  // below waits up to 10 seconds for the last worker to go, by which time the closing lost tasks
  // are sent.
  r.handler.reset();
  for (int i = 0; i < 2000 && r.script->liveWorkers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(r.script->liveWorkers(), 0);

  EXPECT_TRUE(r.rig.errorTexts().empty()) << testing::PrintToString(r.rig.errorTexts());
  std::set<int64_t> tracked;
  for (const Queue::Task& task : r.ofType(kTracking))
    for (const Context& face : task.at("tracking_sender_data").at("additional"))
      tracked.insert(face.at("hashed_face_id").get<int64_t>());
  // A multiset keeps repeats. Equal sets show that every tracked id ended and no unknown one did;
  // equal sizes show that none ended twice.
  std::multiset<int64_t> ended;
  for (const Queue::Task& task : r.ofType(kLost)) ended.insert(task.at("hashed_face_id").get<int64_t>());
  // Guards against an empty success: with hardly any tracks opened the comparisons below would
  // hold without proving anything.
  EXPECT_GT(tracked.size(), 10u);
  EXPECT_EQ(std::set<int64_t>(ended.begin(), ended.end()), tracked);
  EXPECT_EQ(ended.size(), tracked.size());
}

// --- The committed configuration ----------------------------------------------------

// Both committed worker files, laid out with the test engine root's models
// and keys, build a real video worker.
TEST(VideoworkerCommittedFiles, TheKindsDocumentAndBothWorkerFilesBuildTheRealWorker) {
  struct Case {
    const char* name;
    Context settings;
  };
  const std::vector<Case> cases = {
      {"the kind's document names the detector and mesh file", Context()},
      {"the kiosk file", Context{{"video_worker_config", "video_worker_fdatracker_fake_detector"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A defaults folder is passed here, so the set-up draws on the kind's own settings document
    // where the case names no worker file.
    Rig r(c.settings, face_engine_workspace::modulesSettings());
    // The Rig's own layout left out keys and share. This one uses the default options and comes
    // after the constructor, which wrote files of the same names; the keys are then read from the
    // same folder before the service opens it.
    face_engine_workspace::layOut(r.rig.workspace.path());
    vud::modules::model_keys::loadFile(r.confDir + "keys.json");
    r.answerService();
    r.apply(c.settings);
    EXPECT_TRUE(r.rig.errorTexts().empty()) << ::testing::PrintToString(r.rig.errorTexts());
    EXPECT_TRUE(r.impl().videoWorker);
  }
}

TEST(FaceClip, TheHeadCrossesTheGreyFrameThenLeavesIt) {
  vud::testing::TempDir dir;
  camera_testing::makeFaceClip(dir.file("face.mp4"));
  cv::VideoCapture clip(dir.file("face.mp4"));
  ASSERT_TRUE(clip.isOpened());
  cv::Mat frame;
  int frames = 0;
  // Standard deviation of the first channel per frame: near zero for a plain grey picture, clearly
  // higher with a head in it.
  std::vector<double> spread;
  while (clip.read(frame)) {
    ASSERT_EQ(frame.size(), cv::Size(640, 480));
    cv::Scalar mean, deviation;
    cv::meanStdDev(frame, mean, deviation);
    spread.push_back(deviation[0]);
    ++frames;
  }
  EXPECT_EQ(frames, camera_testing::kFaceClipFrames);
  // Seconds in view times frames per second: the index of the first frame without the head.
  const int inView = camera_testing::kFaceClipInView * camera_testing::kFaceClipFps;
  for (int i = 0; i < frames; ++i) {
    if (i < inView) {
      // The limits 10 and 2 lie well apart, so the small noise a coded video adds to flat grey
      // cannot pass for a head.
      EXPECT_GT(spread[i], 10.0) << i;
    } else {
      EXPECT_LT(spread[i], 2.0) << i;
    }
  }
}

}  // namespace videoworker_callbacks_handler_test
