/*
 * Drives the video worker node in tests in two ways. ScriptedRawTasks hands settings and frames
 * straight to the handler's implementation and collects the raw tasks it publishes. ClipRoad lays
 * out a pipeline from a clip through camera, pacer and cropper to the worker, with nodes of the
 * test's choice behind it, and adds the node spawner in start(). Both describe their nodes as
 * compiled settings, in which gate names and relations decide who receives which task.
 */
#include "videoworker_node_rig.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Camera/camera_provider.h"
#include "agent_road_rig.h"
#include "camera_pacer.h"
#include "camera_test_media.h"
#include "deze/service.h"
#include "face/attentions_handler.h"
#include "face/ruzode_service_handler.h"
#include "face/videoworker_callbacks_handler.h"
#include "face/videoworker_samplify_handler.h"
#include "face_engine_workspace.h"
#include "node_test_workers.h"
#include "nodes/camera_handler.h"
#include "nodes/detection_nodes.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "queue/queue_base_types.h"
#include "recognition_service_answerer.h"
#include "vud/testing/test_models.h"

namespace videoworker_node_rig {

// Describes a pipeline of the worker node alone, or of no node when withNode is false; the
// relation from kCameraFrames to kFrames is there either way. The id, internal name and gates are
// written over what settings holds under those keys.
Context pipelineWith(Context settings, const std::string& version, bool withNode) {
  using agent_road_rig::gate;
  std::vector<Context> entries;
  if (withNode) {
    Context entry = settings.empty() ? Context() : std::move(settings);
    entry["id"] = "vw";
    entry["internal_name"] = "VideoworkerCallbacksHandler";
    entry["gates"] = node_testing::arrayOf({gate("in", kFrames, "camera_frame_update_event"),
                                            gate("out", kTracking, "raw_tracking_out"),
                                            gate("out", kLost, "raw_lost_out")});
    entries.push_back(std::move(entry));
  }
  Context relations;
  relations[kFrames] = node_testing::arrayOf({Context(kCameraFrames)});
  Context global = node_testing::compiledSettings(std::move(entries), std::move(relations));
  global["static_configuration"]["platform"]["VUD_method_version"]["last_template_version"] =
      version;
  return global;
}

Queue::Task cameraFrame(const cv::Mat& picture, const std::string& uuid, int64_t index,
                        uint64_t timestamp) {
  ColorProvider::CameraData camera;
  camera.setImage(picture);
  camera.frame_index = index;
  camera.crop_rect = cv::Rect(0, 0, picture.cols, picture.rows);
  Queue::Task task;
  task.type = kCameraFrames;
  task["stream_uuid"] = uuid;
  Context& frameData = task["camera_frame_data"];
  frameData["camera_data"] = camera;
  frameData["timestamp_millisec"] = timestamp;
  frameData["crop_rect"] = cv::Rect_<int>(camera.crop_rect);
  // Unsigned here but signed in the camera data, so the two agree for indices from 0 up; -1 would
  // become 18446744073709551615 here.
  frameData["frame_index"] = static_cast<uint64_t>(index);
  return task;
}

// The recording kinds and the script are given the same log, which must therefore be made first.
StandinKinds::StandinKinds()
    : log(std::make_shared<deze::facerec::standins::CallLog>()),
      script(std::make_shared<deze::facerec::standins::VideoWorkerScript>(log)),
      kinds(deze::facerec::standins::installRecording(log)) {
  kinds.push_back(deze::facerec::standins::installScriptedVideoWorker(script));
}

ScriptedRawTasks::ScriptedRawTasks(cv::Mat framePicture)
    : rig(pipelineWith(Context{{"video_worker_config", "scripted_worker"}})),
      picture(std::move(framePicture)) {
  const std::string confDir = rig.workspace.path() + "/conf/facerec/";
  std::filesystem::create_directories(confDir);
  // The file's stem is the name the settings give as video_worker_config. Both files are written
  // before the service is created on this folder and before the handler gets its settings.
  face_engine_workspace::writeStandinConfig(confDir + "scripted_worker.xml",
                                            "video_worker_impl_name", "standin_scripted");
  face_engine_workspace::writeStandinConfig(confDir + "method9v300_recognizer.xml",
                                            "recognizer_impl_name", "standin_recording");
  service = std::make_unique<service_testing::RecognitionServiceAnswerer>(
      rig.queue,
      deze::RorurudAreravo::createService(
          vud::testing::testEnvironment("VUD_TEST_ORT_LINKS") + "/rozurezrec.so", confDir));
  // Added before the handler exists, so that no raw task is missed.
  recorder = node_testing::addRecorder(rig.queue, {kTracking, kLost});
  handler = std::make_shared<VideoworkerCallbacksHandler>(rig.queue, rig.logger, rig.paths, "vw");
  auto global = std::make_shared<const Context>(
      pipelineWith(Context{{"video_worker_config", "scripted_worker"}}));
  Queue::Task fetch(node_testing::settingsFetchPayload(
      global, std::chrono::steady_clock::now() + std::chrono::seconds(1), global));
  fetch.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
  std::shared_ptr<Queue> queue = rig.queue;
  // Called directly and not through the queue, so the check for the video worker can follow on
  // this thread.
  handler->implementation().handleSettingsFetch(queue, fetch);
  if (!handler->implementation().videoWorker)
    throw std::runtime_error("the scripted video worker was not set up");
}

ScriptedRawTasks::~ScriptedRawTasks() {
  // The handler is let go before the queue it was built on is purged.
  handler.reset();
  rig.queue->purgeQueueRuntime();
}

// Frames differ only in index and timestamp; the picture and the stream cam1 stay the same.
void ScriptedRawTasks::feed(int64_t index, uint64_t timestamp) {
  handler->implementation().onCameraFrameUpdateEvent(
      cameraFrame(picture, "cam1", index, timestamp));
}

// count is the total since the recorder was added, not the number of new tasks: once take(2) has
// returned two tasks, take(5) waits for the fifth and returns the three or more that came since.
// Throws when the wait runs out.
std::vector<Queue::Task> ScriptedRawTasks::take(std::size_t count) {
  if (!recorder->waitForCount(count)) throw std::runtime_error("raw tasks did not come");
  std::vector<Queue::Task> all = recorder->received();
  // The tasks are moved out of the local list; taken is the offset at which the next call begins.
  std::vector<Queue::Task> fresh(std::make_move_iterator(all.begin() + static_cast<long>(taken)),
                                 std::make_move_iterator(all.end()));
  taken = all.size();
  return fresh;
}

Context nodeEntry(const std::string& id, const std::string& kind, Context settings,
                  std::vector<Context> gates) {
  settings["id"] = id;
  settings["internal_name"] = kind;
  settings["gates"] = node_testing::arrayOf(std::move(gates));
  return settings;
}

// The overrides go to the worker as given, but for the weak-track value, which is set last so that
// a caller cannot turn it off.
Context clipWorkerSettings(Context overrides) {
  Context worker{{"video_worker_config", "video_worker_fdatracker_uld_mesh"},
                 {"age_gender", Context{{"enabled", true}}},
                 {"emotions", Context{{"enabled", true}}}};
  // The clip's head fails the worker's light-and-sharpness check on some
  // frames; without weak tracks those frames would report no face.
  overrides["weak_tracks_in_tracking_callback"] = 1;
  worker["video_worker_override_parameters"] = std::move(overrides);
  return worker;
}

namespace {
constexpr const char* kCameraOut = "cam1.frames";
constexpr const char* kPaced = "cam1.paced";
}  // namespace

ClipRoad::ClipRoad(const std::string& clipPath, Context worker, std::vector<Context> afterEntries,
                   Context relations)
    : clip(clipPath), after(std::move(afterEntries)), afterRelations(std::move(relations)) {
  // Built here and not in the initialiser list, since settings() reads clip, after and
  // afterRelations, which have to be filled first.
  rig = std::make_unique<node_testing::PipelineRig>(settings(std::move(worker)));
  face_engine_workspace::layOut(rig->workspace.path());
  // The recognition-service node: it loads the workspace's model keys.
  addRuzodeServiceHandler(rig->queue, rig->logger, rig->paths,
                          vud::testing::testEnvironment("VUD_TEST_ORT_LINKS") + "/rozurezrec.so");
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  // The registry is shared by the process, so kinds registered by an earlier test are cleared out
  // first.
  registry.clear();
  registry.registerClassicModule<CameraHandler>("");
  registry.registerModule(getFrameCropperConstructor(), "");
  registry.registerClassicModule<VideoworkerCallbacksHandler>("");
  registry.registerModule(getVideoworkerSamplifyHandlerConstructor(), "");
  registry.registerModule(getAttentionsHandlerConstructor(), "");
  // The interval comes from a whole-number division: 30 frames a second would give 33 ms.
  pacer = std::make_shared<camera_testing::CameraPacer>(
      rig->queue, kCameraOut, kPaced, kTracking, kWorkerDepth,
      std::chrono::milliseconds(1000 / camera_testing::kFaceClipFps));
  rig->queue->addWorker(pacer);
}

ClipRoad::~ClipRoad() {
  // The pacer was made on the rig's queue, so its pointer goes before the rig.
  pacer.reset();
  rig.reset();
}

void ClipRoad::start() { addNodeSpawnerHandler(rig->queue, rig->logger, rig->paths); }

// Changes the worker's part alone: camera, cropper and later nodes are described as before. An
// empty worker leaves the vw node out.
void ClipRoad::publish(Context worker) { rig->feed.publish(settings(std::move(worker))); }

// A frame goes from cam1.frames through the pacer to cam1.paced, on to crop.in, crop.frames and
// vw.frames, and the worker's results leave on kTracking and kLost. after and afterRelations are
// copied, so repeated calls start from the same lists.
Context ClipRoad::settings(Context worker) const {
  using agent_road_rig::gate;
  const Context camera{{"provider", "native"}, {"stream", clip}, {"id", "cam1"},
                       {"is_nonlocking_camera", true}};
  std::vector<Context> entries = {
      nodeEntry("cam1", "CameraHandler", Context{{"color_camera", camera}},
                {gate("out", kCameraOut, "frame_update")}),
      nodeEntry("crop", "FrameCropper", Context(),
                {gate("in", "crop.in", "frame_in"), gate("out", "crop.frames", "frame_out")})};
  if (!worker.empty()) {
    entries.push_back(nodeEntry("vw", "VideoworkerCallbacksHandler", std::move(worker),
                                {gate("in", "vw.frames", "camera_frame_update_event"),
                                 gate("out", kTracking, "raw_tracking_out"),
                                 gate("out", kLost, "raw_lost_out")}));
  }
  entries.insert(entries.end(), after.begin(), after.end());
  Context relations = afterRelations.empty() ? Context() : afterRelations;
  // Written after the test's own relations, so these two win over entries of the same name.
  // crop.in listens to the pacer's output and not to the camera's, or frames would bypass the
  // pacing.
  relations["crop.in"] = node_testing::arrayOf({Context(kPaced)});
  relations["vw.frames"] = node_testing::arrayOf({Context("crop.frames")});
  Context global = node_testing::compiledSettings(std::move(entries), std::move(relations));
  global["static_configuration"]["platform"]["VUD_method_version"]["last_template_version"] =
      "template9v300";
  return global;
}

}  // namespace videoworker_node_rig
