// The best-shot chain on the real video worker, in one in-process queue made
// by the node spawner: the face clip's frames go straight to the video-worker
// node (no camera: the next frame goes once the worker reported all but the
// frames its conveyor holds, so a slow build still sees every frame), then
// "VideoworkerSamplify",
// "FaceRecognitionAttrSplitter" (the committed window of 1 s) and a
// two-member "RuzodeRecognitionProcessingBlock" on the real method9v300
// networks. A relay between the splitter and the array notes when each
// request left, in clip time. Skipped without the face networks
// (scripts/setup.sh makes them).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "deze/service.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognition_attribute_splitter.h"
#include "face/face_recognizer_array.h"
#include "face/videoworker_callbacks_handler.h"
#include "face/videoworker_samplify_handler.h"
#include "face_calibration.h"
#include "face_engine_workspace.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "videoworker_node_rig.h"
#include "vud/data/context_path.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace face_best_shot_chain_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using agent_road_rig::gate;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using node_testing::arrayOf;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;

constexpr const char* kTracks = "fras.tracks";
constexpr const char* kRequests = "fras.requests";
constexpr const char* kRelayed = "relay.requests";
constexpr int64_t kFrameMs = 1000 / camera_testing::kFaceClipFps;
// Frames the worker's conveyor may hold back.
constexpr std::size_t kHeld = 3;

// The kind's committed default settings document.
Context document(const std::string& kind) {
  std::ifstream file(face_engine_workspace::modulesSettings() + "/" + kind + ".json");
  std::stringstream text;
  text << file.rdbuf();
  return vud::data::JSONSerializer::deserialize(text.str());
}

// The kind's document with `changes` on top.
Context node(const char* id, const char* kind, const Context& changes, std::vector<Context> gates) {
  Context settings = document(kind);
  if (changes.isObject())
    for (auto it = changes.kvcbegin(); it != changes.kvcend(); ++it) settings[it->first] = it->second;
  settings["id"] = id;
  settings["internal_name"] = kind;
  settings["gates"] = arrayOf(std::move(gates));
  return settings;
}

// The four nodes on their committed default documents, the worker on the
// engine root's file (its sizes fit the clip's face of about 40 pixels).
Context chainSettings() {
  using videoworker_node_rig::kFrames;
  std::vector<Context> entries = {
      node("vw", "VideoworkerCallbacksHandler",
           Context{{"video_worker_config", "video_worker_fdatracker"},
                   {"age_gender", Context{{"enabled", false}}},
                   {"emotions", Context{{"enabled", false}}}},
           {gate("in", kFrames, "camera_frame_update_event"),
            gate("out", "vw.tracking", "raw_tracking_out"), gate("out", "vw.lost", "raw_lost_out")}),
      node("sam", "VideoworkerSamplify", Context{{"with_landmarks", 0}},
           {gate("in", "sam.t", "tracking_event_inout"),
            gate("out", "sam.tracking", "tracking_event_inout"),
            gate("in", "sam.l", "lost_event_inout"), gate("out", "sam.lost", "lost_event_inout")}),
      node("fras", "FaceRecognitionAttrSplitter", Context(),
           {gate("in", "fras.t", "tracks_in"), gate("out", kTracks, "tracks_in"),
            gate("in", "fras.l", "lost_in"), gate("out", "fras.lost", "lost_in"),
            gate("out", kRequests, "template_and_match_request")}),
      node("recognizers", "RuzodeRecognitionProcessingBlock",
           Context{{"ref_count", 2}, {"processing_scale_factor", 1.0}},
           {gate("in", "recognizers.requests", "template_generation_request"),
            gate("out", "recognizers.matching", "face_matching_request")})};
  const Context relations{{kFrames, arrayOf({Context(videoworker_node_rig::kCameraFrames)})},
                          {"sam.t", arrayOf({Context("vw.tracking")})},
                          {"sam.l", arrayOf({Context("vw.lost")})},
                          {"fras.t", arrayOf({Context("sam.tracking")})},
                          {"fras.l", arrayOf({Context("sam.lost")})},
                          {"recognizers.requests", arrayOf({Context(kRelayed)})}};
  Context global = node_testing::compiledSettings(std::move(entries), relations);
  global["static_configuration"]["platform"]["VUD_method_version"]["last_template_version"] =
      "template9v300";
  return global;
}

class BestShotChain : public ::testing::Test {
 protected:
  void SetUp() override {
    faces = vud::testing::testEnvironment("VUD_FACE_MODELS");
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!fs::exists(root + "/share/facerec/METHOD9v300/part1.enc") ||
        !fs::exists(faces + "/grace_hopper.jpg")) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    rig = std::make_unique<node_testing::PipelineRig>(chainSettings());
    face_engine_workspace::Options files;
    files.modulesSettings = true;
    const std::string confDir = face_engine_workspace::layOut(rig->workspace.path(), files);
    face_calibration::loadKeys(confDir);
    // The engine root's worker file: sizes in the frame's own pixels and
    // templates from faces of 40 pixels, as the clip's face is.
    for (const char* file : {"fld_capturer_uld_mesh.xml", "video_worker_fdatracker.xml"})
      fs::copy_file(root + "/conf/facerec/" + file, confDir + file);
    service = deze::RorurudAreravo::createService(
        vud::testing::testEnvironment("VUD_TEST_ORT_LINKS") + "/rozurezrec.so", confDir);
    answerer = std::make_unique<service_testing::RecognitionServiceAnswerer>(rig->queue, service);

    raw = node_testing::addRecorder(rig->queue, {"vw.tracking"});
    tracks = std::make_shared<queue_testing::RecordingWorker>(
        rig->queue, "tracks", std::vector<std::string>{kTracks});
    tracks->onPush = [this](const Queue::Task& record) {
      const auto time = static_cast<int64_t>(record.at("timestamp_millisec").get<uint64_t>());
      if (time > clipTime.load()) clipTime.store(time);
    };
    rig->queue->addWorker(tracks);
    relay = std::make_shared<queue_testing::RecordingWorker>(
        rig->queue, "relay", std::vector<std::string>{kRequests});
    relay->onPush = [this](const Queue::Task& wrapper) { pass(wrapper); };
    rig->queue->addWorker(relay);

    const std::string defaults = rig->workspace.path() + "/modules_settings";
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.clear();
    registry.registerClassicModule<VideoworkerCallbacksHandler>(defaults);
    registry.registerModule(getVideoworkerSamplifyHandlerConstructor(), defaults);
    registry.registerModule(getFaceRecognitionAttributeSplitterConstructor(), defaults);
    registry.registerModuleAsArray(getFaceRecognizersArray(), defaults);
    addNodeSpawnerHandler(rig->queue, rig->logger, rig->paths);
  }
  void TearDown() override {
    rig.reset();
    vud::modules::model_keys::clear();
  }

  // Takes a request out of its single-dispatch cell, notes its track and
  // the clip time, and sends it on to the array.
  void pass(const Queue::Task& wrapper) {
    std::unique_ptr<Queue::Task> request(
        wrapper.as<Queue::SingleDispatchCell>()->exchange(nullptr));
    if (!request) return;
    const ContextPath slot = request->at("face_template_paths")[0L].as<ContextPath>();
    const int64_t track =
        (slot / ContextPath::__PreviousTag())[std::as_const(*request)].at("id").get<int64_t>();
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.emplace_back(track, clipTime.load() + kFrameMs);
    }
    request->type = kRelayed;
    rig->queue->addTask(std::move(*request),
                        static_cast<Queue::DispatchModes>(Queue::QUEUED | Queue::SINGLE_DISPATCH));
  }

  // The largest face of `picture` made into a template by the test's own
  // recogniser.
  TemplateHandle templateOf(const cv::Mat& picture) {
    if (!recognizer) {
      recognizer = service->createRecognizer(deze::Config("method9v300_recognizer.xml"), true,
                                             true, false);
      capturer = service->createCapturer(deze::Config("fld_capturer_uld_mesh.xml"));
    }
    const auto found = capturer->capture(
        deze::RawImage(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR, picture.data));
    if (found.empty()) throw std::runtime_error("no face");
    return recognizer->processing(*found[0]);
  }

  std::string faces;
  queue_testing::LogCapture capture;
  std::unique_ptr<node_testing::PipelineRig> rig;
  deze::light_shared_ptr<deze::RorurudAreravo> service;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> answerer;
  std::shared_ptr<queue_testing::RecordingWorker> tracks;
  std::shared_ptr<queue_testing::RecordingWorker> raw;
  std::shared_ptr<queue_testing::RecordingWorker> relay;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  deze::light_shared_ptr<deze::Capturer> capturer;

  // The clip time (ms) of the newest record the splitter passed on. A
  // request leaves while the splitter handles a record, before passing it
  // on: it left at the record after this one.
  std::atomic<int64_t> clipTime{-1};
  std::mutex mutex;
  // Per request: its track and the clip time it left at.
  std::vector<std::pair<int64_t, int64_t>> requests;
};

TEST_F(BestShotChain, TheHeadIsAskedForWithinASecondAndAHalfAndItsTemplateIsTheAstronaut) {
  vud::testing::TempDir clipDir;
  camera_testing::makeFaceClip(clipDir.file("face.mp4"));
  cv::VideoCapture clip(clipDir.file("face.mp4"));
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; clip.read(frame);) frames.push_back(frame.clone());
  ASSERT_GE(frames.size(), static_cast<std::size_t>(camera_testing::kFaceClipInView *
                                                    camera_testing::kFaceClipFps));

  // Frames with faces per track, in the splitter's output; template
  // futures with the clip time they were first seen ready at.
  std::map<int64_t, int64_t> firstSeen;
  std::map<int64_t, int> seenCount;
  std::vector<std::pair<int64_t, cash::ContextFuture>> futures;
  std::map<std::size_t, int64_t> readyAt;
  std::size_t taken = 0;
  int64_t lastTime = -1;
  const auto collect = [&] {
    const std::vector<Queue::Task> got = tracks->received();
    for (; taken < got.size(); ++taken) {
      const Queue::Task& record = got[taken];
      const auto time = static_cast<int64_t>(record.at("timestamp_millisec").get<uint64_t>());
      EXPECT_GT(time, lastTime) << "the records leave the splitter in frame order";
      lastTime = time;
      for (const Context& object : record.at("objects")) {
        const int64_t id = object.at("id").get<int64_t>();
        const auto seen = firstSeen.emplace(id, time).first;
        seen->second = std::min(seen->second, time);
        ++seenCount[id];
        if (const Context* slot = object.findMember("template")) {
          if (const Context* future = slot->findMember("future"))
            futures.emplace_back(id, future->as<cash::ContextFuture>());
        }
      }
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
      if (readyAt.count(i) == 0 && futures[i].second.status() == future_status::ready)
        readyAt[i] = clipTime.load();
    }
  };

  // The spawner made the nodes from the rig's settings; the worker is
  // built on the node's thread.
  const auto patience = std::chrono::seconds(240);
  const auto built = std::chrono::steady_clock::now() + patience;
  while (capture.matching("Videoworker setup finished.").empty() && rig->errorTexts().empty() &&
         std::chrono::steady_clock::now() < built)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(capture.matching("Videoworker setup finished.").empty())
      << ::testing::PrintToString(rig->errorTexts());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto index = static_cast<int64_t>(i);
    // Published as a camera publishes its frames: on this thread, in order.
    // Queued tasks wait newest first, so queued frames would reach the
    // worker out of order.
    rig->queue->addTask(videoworker_node_rig::cameraFrame(frames[i], "cam1", index,
                                                          static_cast<uint64_t>(index * kFrameMs)),
                        Queue::SYNCHRONOUS);
    // The worker's conveyor holds the last kHeld frames until later ones
    // push them out, and its queue takes only a few more: feed the next
    // frame once all but the held ones were reported.
    const std::size_t reported = i + 1 > kHeld ? i + 1 - kHeld : 0;
    const auto end = std::chrono::steady_clock::now() + patience;
    while (raw->receivedCount() < reported && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(raw->receivedCount(), reported)
        << "the worker stalled at frame " << i << ": " << ::testing::PrintToString(rig->errorTexts());
    collect();
  }
  // The templates still being made when the clip ends are not counted.
  ASSERT_TRUE(rig->errorTexts().empty()) << ::testing::PrintToString(rig->errorTexts());

  // The head's track: the one seen on the most frames (the tracker may
  // open short ones beside it).
  const auto head = std::max_element(seenCount.begin(), seenCount.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_NE(head, seenCount.end());
  const int64_t id = head->first;
  const int64_t firstFrame = firstSeen.at(id);
  int64_t firstRequest = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [track, time] : requests)
      if (track == id && (firstRequest < 0 || time < firstRequest)) firstRequest = time;
  }
  ASSERT_GE(firstRequest, 0) << "no request for the head's track " << id;
  EXPECT_LE(firstRequest - firstFrame, 1500) << "first frame at " << firstFrame << " ms";

  std::size_t first = futures.size();
  for (const auto& [at, time] : readyAt)
    if (futures[at].first == id && (first == futures.size() || time < readyAt.at(first))) first = at;
  ASSERT_LT(first, futures.size()) << "no template of the head's track was made";
  EXPECT_LE(readyAt.at(first) - firstFrame, 3000);

  const TemplateHandle made = futures[first].second.get().get<TemplateHandle>();
  const cv::Mat astronaut = cv::imread(faces + "/astronaut.png", cv::IMREAD_COLOR);
  const TemplateHandle enrolled = templateOf(face_calibration::gamma(
      face_calibration::rotated(face_calibration::scaled(astronaut, 0.8), 6), 1.3));
  const TemplateHandle hopper =
      templateOf(cv::imread(faces + "/grace_hopper.jpg", cv::IMREAD_COLOR));
  const double threshold = recognizer->getROCCurvePointByFAR(0.01f).distance;
  const double same = recognizer->verifyMatch(*made, *enrolled).distance;
  const double other = recognizer->verifyMatch(*made, *hopper).distance;
  std::cout << "head track " << id << ": first frame " << firstFrame << " ms, first request "
            << firstRequest << " ms, first template " << readyAt.at(first)
            << " ms; distance to the enrolment crop " << same << ", to Grace Hopper " << other
            << ", threshold " << threshold << "\n";
  EXPECT_LT(same, threshold);
  EXPECT_GT(other, threshold);
}

}  // namespace face_best_shot_chain_test
