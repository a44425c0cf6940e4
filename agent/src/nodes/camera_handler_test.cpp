// The camera node on a real queue, created by the spawner from compiled
// settings, reading a clip made by ffmpeg.
#include "nodes/camera_handler.h"

#include <gtest/gtest.h>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_test_media.h"
#include "nodes/camera_frame_watch.h"
#include "pipeline/camera_handler_locker.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/testing/temp_dir.h"

namespace camera_handler_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
namespace types = QueueBaseTypes::SystemTypes;

const char* const kFrames = "cam1.out";

// One 1080p clip for the whole suite: 10 s at 10 fps.
const std::string& clipPath() {
  static const std::string* path = [] {
    static vud::testing::TempDir dir;
    auto* p = new std::string(dir.path() + "/clip.avi");
    camera_testing::makeClip(*p, camera_testing::ClipKind::MjpegAvi, 1920, 1080, 10, 100);
    return p;
  }();
  return *path;
}

Context cameraEntry(const std::string& cameraId, const std::string& provider = "native",
                    bool withIndex = true) {
  Context camera{
      {"provider", provider},
      {"stream", clipPath()},
      {"id", cameraId},
      {"title", "Gate"},
      {"is_nonlocking_camera", true},
      {"frame_crop",
       Context{{"x", 0.25}, {"y", 0.0}, {"width", 0.375}, {"height", 1.0}, {"width_align", 64}}}};
  Context entry{{"id", "cam1"}, {"internal_name", "CameraHandler"}, {"color_camera", camera}};
  if (withIndex) entry["index"] = 3;
  entry["gates"] =
      arrayOf({Context{{"internal_link", "frame_update"}, {"id", kFrames}, {"kind", "out"}}});
  return entry;
}

Context pipelineOf(std::vector<Context> entries) { return compiledSettings(std::move(entries)); }

std::size_t countOf(const std::vector<Queue::Task>& tasks, const std::string& type,
                    const std::string& status = "") {
  std::size_t n = 0;
  for (const Queue::Task& t : tasks) {
    if (t.type != type) continue;
    if (!status.empty() && t.at("camera_status_msg").as<std::string>() != status) continue;
    ++n;
  }
  return n;
}

class CameraRig {
 public:
  explicit CameraRig(const Context& settings) : rig(settings) {
    ModuleRegistry::getInstance().registerClassicModule<CameraHandler>("");
    recorder = node_testing::addRecorder(
        rig.queue, {kFrames, types::CAMERA_STATUS_UPDATE_EVENT, types::CAMERA_DROP_EVENT});
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  }

  std::size_t count(const std::string& type, const std::string& status = "") const {
    return countOf(recorder->received(), type, status);
  }
  // Waits until `n` tasks of `type` (with `status`) arrived.
  bool waitFor(const std::string& type, std::size_t n, const std::string& status = "") const {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(type, status) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Tasks of `type` from the camera `uuid` (with `status`).
  std::size_t countFrom(const std::string& type, const std::string& uuid,
                        const std::string& status = "") const {
    std::size_t n = 0;
    for (const Queue::Task& t : recorder->received()) {
      if (t.type != type || t.at("stream_uuid").as<std::string>() != uuid) continue;
      if (!status.empty() && t.at("camera_status_msg").as<std::string>() != status) continue;
      ++n;
    }
    return n;
  }
  bool waitFor(const std::string& type, const std::string& uuid, std::size_t n,
               const std::string& status = "") const {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (countFrom(type, uuid, status) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Queue::Task lastOf(const std::string& type) const {
    const std::vector<Queue::Task> tasks = recorder->received();
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      if (it->type == type) return *it;
    }
    return Queue::Task();
  }

  PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
};

TEST(CameraHandlerTest, PublishesCroppedFramesAndStatusAndOneDropWhenRemoved) {
  CameraRig cams(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 3));
  ASSERT_GE(cams.count(types::CAMERA_STATUS_UPDATE_EVENT, "CAMERA_OK"), 1u);

  const Queue::Task frame = cams.lastOf(kFrames);
  EXPECT_EQ(frame.at("stream_uuid").as<std::string>(), "cam1");
  EXPECT_EQ(frame.at("stream_name").as<std::string>(), clipPath());
  EXPECT_EQ(frame.at("stream_title").as<std::string>(), "Gate");
  EXPECT_FALSE(frame.at("is_benchmark_frame").as<bool>());
  EXPECT_EQ(frame.at("camera_status").as<int>(), CAMERA_OK);
  EXPECT_EQ(frame.at("camera_status_msg").as<std::string>(), "CAMERA_OK");
  EXPECT_EQ(frame.at("camera_type").as<std::string>(), "native");
  EXPECT_EQ(frame.at("__positional_camera_index").as<int32_t>(), 3);
  EXPECT_TRUE(frame.at("image").is<vud::data::ImageBlobData>());
  const cv::Mat pixels = vud::data::bsmToCvMat(frame.at("image"), false);
  EXPECT_EQ(pixels.cols, 704);
  EXPECT_EQ(pixels.rows, 1080);

  const Context& data = frame.at("camera_frame_data");
  const auto& record = data.at("camera_data").as<ColorProvider::CameraData>();
  EXPECT_EQ(data.at("crop_rect").as<cv::Rect_<int>>(), cv::Rect(480, 0, 704, 1080));
  EXPECT_EQ(record.full_frame.cols, 1920);
  EXPECT_EQ(record.full_frame.rows, 1080);
  EXPECT_EQ(record.image.frame.cols, 704);
  // The blob shares the record's pixels.
  EXPECT_EQ(pixels.data, record.image.frame.data);
  EXPECT_EQ(data.at("frame_index").as<std::uint64_t>(),
            static_cast<std::uint64_t>(record.frame_index));
  EXPECT_EQ(data.at("timestamp_microsec").as<std::uint64_t>(),
            static_cast<std::uint64_t>(record.timestamp_us));
  EXPECT_EQ(frame.at("timestamp_millisec").as<std::uint64_t>(),
            static_cast<std::uint64_t>(record.timestamp_us) / 1000);
  EXPECT_EQ(data.at("timestamp_millisec").as<std::uint64_t>(),
            frame.at("timestamp_millisec").as<std::uint64_t>());

  cams.rig.feed.publish(pipelineOf({}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, 1));
  const Queue::Task drop = cams.lastOf(types::CAMERA_DROP_EVENT);
  EXPECT_EQ(drop.at("stream_uuid").as<std::string>(), "cam1");
  EXPECT_FALSE(drop.at("camera_drop_data").at("is_failure").as<bool>());
  const std::size_t frames = cams.count(kFrames);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 1u);
  EXPECT_EQ(cams.count(kFrames), frames);
}

TEST(CameraHandlerTest, SettingsChangesSwapRestartOrFailWithoutStoppingTheStream) {
  queue_testing::LogCapture capture;
  CameraRig cams(pipelineOf({cameraEntry("cam1", "native", false)}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  // "index" missing gives 0.
  EXPECT_EQ(cams.lastOf(kFrames).at("__positional_camera_index").as<int32_t>(), 0);
  const std::size_t statuses = cams.count(types::CAMERA_STATUS_UPDATE_EVENT);

  // The same id: swapped and reopened, no drop.
  cams.rig.feed.publish(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, statuses + 1));
  ASSERT_TRUE(cams.waitFor(kFrames, cams.count(kFrames) + 2));
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 0u);
  EXPECT_EQ(cams.lastOf(kFrames).at("__positional_camera_index").as<int32_t>(), 3);
  // The swap is logged with the old and the new id.
  ASSERT_TRUE(capture.waitFor("changed to"));
  const auto changed = capture.matching("changed to");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front().message, "*CameraHandlerImpl@'cam1'* changed to 'cam1'");

  // A factory error: reported, and the stream goes on.
  cams.rig.feed.publish(pipelineOf({cameraEntry("cam1", "bogus")}));
  ASSERT_TRUE(cams.rig.waitForErrors(1));
  EXPECT_NE(cams.rig.errorTexts().front().find("Error in provider for color camera."),
            std::string::npos);
  ASSERT_TRUE(cams.waitFor(kFrames, cams.count(kFrames) + 2));
  // The stream runs on, so its status does not say it was refused.
  EXPECT_EQ(cams.count(types::CAMERA_STATUS_UPDATE_EVENT, "Error in provider for color camera."),
            0u);

  // A new id: one drop, then the new stream.
  cams.rig.feed.publish(pipelineOf({cameraEntry("cam2")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, 1));
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (cams.lastOf(kFrames).at("stream_uuid").as<std::string>() != "cam2" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cams.lastOf(kFrames).at("stream_uuid").as<std::string>(), "cam2");
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 1u);
}

TEST(CameraHandlerTest, ACameraThatCannotBeBuiltShowsWhyInItsStatus) {
  CameraRig cams(pipelineOf({cameraEntry("cam1", "bogus")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1));
  ASSERT_TRUE(cams.rig.waitForErrors(1));
  const Queue::Task status = cams.lastOf(types::CAMERA_STATUS_UPDATE_EVENT);
  EXPECT_EQ(status.at("stream_uuid").as<std::string>(), "cam1");
  EXPECT_EQ(status.at("stream_name").as<std::string>(), clipPath());
  EXPECT_EQ(status.at("stream_title").as<std::string>(), "Gate");
  EXPECT_EQ(status.at("camera_status").as<int32_t>(), CAMERA_ERROR);
  EXPECT_EQ(status.at("camera_status_msg").as<std::string>(), "CAMERA_ERROR");
  EXPECT_EQ(status.at("error_string").as<std::string>(),
            "Camera 'cam1' cannot start from its settings: Error in provider for color camera.");
  EXPECT_EQ(status.at("camera_type").as<std::string>(), "error");
  EXPECT_EQ(status.at("__positional_camera_index").as<int32_t>(), 3);
  EXPECT_TRUE(status.at("is_failure").as<bool>());
  EXPECT_EQ(cams.count(kFrames), 0u);
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 0u);

  // Another stream in its place: the refusal is withdrawn, from the status
  // document's last error too, and the new camera reads.
  auto shown = node_testing::addRecorder(cams.rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
  cams.rig.feed.publish(pipelineOf({cameraEntry("cam2")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, "cam1", 1));
  ASSERT_TRUE(cams.waitFor(kFrames, "cam2", 1));
  ASSERT_TRUE(shown->waitForCount(1));
  EXPECT_EQ(shown->received()[0].get_as<std::string>("status_msg_withdrawn", ""),
            status.at("error_string").as<std::string>());
  // A refusal of the running stream leaves its status to the camera.
  cams.rig.feed.publish(pipelineOf({cameraEntry("cam2", "bogus")}));
  ASSERT_TRUE(cams.rig.waitForErrors(2));
  EXPECT_EQ(cams.countFrom(types::CAMERA_STATUS_UPDATE_EVENT, "cam2",
                           "Error in provider for color camera."),
            0u);
  EXPECT_EQ(cams.countFrom(types::CAMERA_DROP_EVENT, "cam1"), 1u);
}

TEST(CameraHandlerTest, ARefusedCameraWhoseNodeGoesIsWithdrawn) {
  CameraRig cams(pipelineOf({cameraEntry("cam1", "bogus")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, "cam1", 1));
  cams.rig.feed.publish(pipelineOf({}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, "cam1", 1));
}

TEST(CameraHandlerTest, LockIndicesAreASetAndThePauseLastsUntilTheLastUnlock) {
  CameraRig cams(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));

  auto first = CameraLocker::PseudoLocker::make(cams.rig.queue);
  auto second = CameraLocker::PseudoLocker::make(cams.rig.queue);
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1, "CAMERA_PAUSED"));
  const std::size_t frames = cams.count(kFrames);
  first.reset();
  const std::size_t paused = cams.count(types::CAMERA_STATUS_UPDATE_EVENT, "CAMERA_PAUSED");
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, paused + 3, "CAMERA_PAUSED"));
  EXPECT_EQ(cams.count(kFrames), frames);

  // The same index locked twice needs one unlock.
  Queue::Task lock;
  lock.type = types::CAMERA_LOCK_EVENT;
  lock["$MTX$"] = std::uint64_t{77};
  cams.rig.queue->addTask(Queue::Task(lock), Queue::SYNCHRONOUS);
  cams.rig.queue->addTask(Queue::Task(lock), Queue::SYNCHRONOUS);
  second.reset();
  Queue::Task unlock(lock);
  unlock.type = types::CAMERA_UNLOCK_EVENT;
  cams.rig.queue->addTask(std::move(unlock), Queue::SYNCHRONOUS);
  ASSERT_TRUE(cams.waitFor(kFrames, frames + 2));
}

// Publishes a raw-frame request for `id`; the promise is kept with its
// future, so that an unanswered request stays unanswered.
std::pair<std::shared_ptr<std::promise<cv::Mat>>, std::future<cv::Mat>> askRawFrame(
    CameraRig& cams, const std::string& id, bool withPromise = true) {
  auto promise = std::make_shared<std::promise<cv::Mat>>();
  std::future<cv::Mat> future = promise->get_future();
  Queue::Task request;
  request.type = types::RAW_FRAME_REQUEST;
  request["stream_id"] = id;
  if (withPromise) request["frame_promise"] = promise;
  cams.rig.queue->addTask(std::move(request), Queue::SYNCHRONOUS);
  return std::make_pair(promise, std::move(future));
}

// The handler answers a raw-frame request for its camera: every task it
// took before the request has been handled.
bool answersRawFrame(CameraRig& cams, const std::string& id) {
  auto request = askRawFrame(cams, id);
  return request.second.wait_for(queue_testing::kPatience) == std::future_status::ready;
}

TEST(CameraHandlerTest, RawFrameRequestsReachOnlyTheCameraWithThatId) {
  CameraRig cams(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));

  auto ask = [&](const std::string& id, bool withPromise) {
    return askRawFrame(cams, id, withPromise);
  };
  auto answered = ask("cam1", true);
  ASSERT_EQ(answered.second.wait_for(queue_testing::kPatience), std::future_status::ready);
  const cv::Mat full = answered.second.get();
  EXPECT_EQ(full.cols, 1920);
  EXPECT_EQ(full.rows, 1080);

  // Another id, or no promise: nobody answers; the handler goes on.
  auto other = ask("cam9", true);
  ask("cam1", false);
  auto after = ask("cam1", true);
  ASSERT_EQ(after.second.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(other.second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(cams.rig.errorTexts().empty());
}

}  // namespace camera_handler_test

namespace camera_handler_test {

// A reading thread that ended by itself after an exception starts again
// with the next settings, also when the camera's id stays the same.
TEST(CameraHandlerTest, ReadingStartsAgainAfterTheThreadEndedByItself) {
  vud::testing::TempDir dir;
  // Opens, and has no frame: the batch camera's first read throws.
  const std::string empty = dir.path() + "/empty.avi";
  camera_testing::makeClip(empty, camera_testing::ClipKind::MjpegAvi, 64, 48, 10, 3);
  std::string bytes;
  {
    std::ifstream in(empty, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t frames = bytes.find("movi");
  ASSERT_NE(frames, std::string::npos);
  std::filesystem::resize_file(empty, frames + 4);
  const std::string document = dir.path() + "/batch.json";
  std::ofstream(document) << R"({"files": [{"source": ")" + empty + R"("}, {"source": ")" + empty +
                                 R"("}]})";
  Context broken = cameraEntry("cam1");
  broken["color_camera"] = Context{{"provider", "custom_video_batch"},
                                   {"stream", document},
                                   {"id", "cam1"},
                                   {"is_nonlocking_camera", true}};

  CameraRig cams(pipelineOf({broken}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, 1));
  const Queue::Task drop = cams.lastOf(types::CAMERA_DROP_EVENT);
  EXPECT_TRUE(drop.at("camera_drop_data").at("is_failure").as<bool>());
  EXPECT_NE(drop.at("camera_drop_data").at("error_string").as<std::string>().find("0 frames"),
            std::string::npos);
  ASSERT_TRUE(cams.rig.waitForErrors(1));

  cams.rig.feed.publish(pipelineOf({cameraEntry("cam1")}));
  EXPECT_TRUE(cams.waitFor(kFrames, 1));
}

}  // namespace camera_handler_test

namespace camera_handler_test {

// The clip of a benchmark camera ends: the reading thread raises SIGINT.
// Run in a child process whose own SIGINT handler reports it by exit code.
TEST(CameraHandlerDeathTest, ABenchmarkCameraRaisesSigintWhenItsClipEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vud::testing::TempDir dir;
  const std::string clip = dir.path() + "/short.avi";
  camera_testing::makeClip(clip, camera_testing::ClipKind::MjpegAvi, 320, 240, 10, 10);
  EXPECT_EXIT(
      {
        std::signal(SIGINT, [](int) { std::_Exit(42); });
        Context entry = cameraEntry("bench");
        entry["color_camera"]["stream"] = clip;
        entry["color_camera"]["is_benchmark_camera"] = true;
        CameraRig cams(pipelineOf({entry}));
        std::this_thread::sleep_for(queue_testing::kPatience);
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

// The grabbing thread of a detached camera is held while the camera is
// locked; the handler still goes when the pipeline is torn down.
TEST(CameraHandlerTest, ALockedDetachedCameraDoesNotHoldUpTheTeardown) {
  Context entry = cameraEntry("cam1");
  entry["color_camera"]["is_nonlocking_camera"] = false;
  CameraRig cams(pipelineOf({entry}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  auto lock = CameraLocker::PseudoLocker::make(cams.rig.queue);
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1, "CAMERA_PAUSED"));
  // The rig's destructor purges the queue, destroying the handler.
}

}  // namespace camera_handler_test

namespace camera_handler_test {

// Two nodes with one camera id both take the request: the first answer
// wins, the second is reported as an error.
TEST(CameraHandlerTest, ASecondAnswerToOneRawFrameRequestIsReported) {
  Context second = cameraEntry("cam1");
  second["id"] = "cam2";
  second["gates"] =
      arrayOf({Context{{"internal_link", "frame_update"}, {"id", "cam2.out"}, {"kind", "out"}}});
  CameraRig cams(pipelineOf({cameraEntry("cam1"), second}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  // Both cameras are installed once both have reported a status.
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 2));

  auto promise = std::make_shared<std::promise<cv::Mat>>();
  std::future<cv::Mat> future = promise->get_future();
  Queue::Task request;
  request.type = types::RAW_FRAME_REQUEST;
  request["stream_id"] = std::string("cam1");
  request["frame_promise"] = promise;
  cams.rig.queue->addTask(std::move(request), Queue::SYNCHRONOUS);
  ASSERT_EQ(future.wait_for(queue_testing::kPatience), std::future_status::ready);
  ASSERT_TRUE(cams.rig.waitForErrors(1));
  EXPECT_NE(cams.rig.errorTexts().front().find("already"), std::string::npos)
      << cams.rig.errorTexts().front();
}

}  // namespace camera_handler_test

namespace camera_handler_test {

// The RTSP server goes away and comes back: status tasks show the failure,
// and frames come again.
// cam1 reading `server`'s stream.
Context rtspEntry(const camera_testing::RtspTestServer& server) {
  Context entry = cameraEntry("cam1");
  entry["color_camera"] = Context{{"provider", "native"},
                                  {"stream", server.rtspUrl()},
                                  {"id", "cam1"},
                                  {"is_nonlocking_camera", true}};
  return entry;
}

TEST(CameraHandlerTest, FramesResumeWhenTheRtspServerIsBack) {
  camera_testing::RtspTestServer server;
  server.start();
  CameraRig cams(pipelineOf({rtspEntry(server)}));
  ASSERT_TRUE(cams.waitFor(kFrames, 5));

  server.stop();
  const auto failing = [&] {
    std::size_t n = 0;
    for (const char* status : {"CAMERA_EMPTY_FRAME", "CAMERA_NOT_OPENED", "CAMERA_CLOSED"})
      n += cams.count(types::CAMERA_STATUS_UPDATE_EVENT, status);
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (failing() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(failing(), 0u);

  const std::size_t frames = cams.count(kFrames);
  server.start();
  EXPECT_TRUE(cams.waitFor(kFrames, frames + 5));
}

// A live stream whose header states no rate gets a long allowance for its
// first gap only: once frames come 40 ms apart, a server that freezes is
// told silent after the watch's floor, not after that allowance.
TEST(CameraHandlerTest, AStreamWithoutAStatedRateIsWatchedAtTheRateItShows) {
  camera_testing::RtspTestServer server;
  server.start();
  CameraRig cams(pipelineOf({rtspEntry(server)}));
  ASSERT_TRUE(cams.waitFor(kFrames, 5));
  server.freeze();
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1, "CAMERA_NO_FRAMES"));
  server.thaw();
  for (const Queue::Task& t : cams.recorder->received()) {
    if (t.type != types::CAMERA_STATUS_UPDATE_EVENT ||
        t.at("camera_status_msg").as<std::string>() != "CAMERA_NO_FRAMES") {
      continue;
    }
    EXPECT_EQ(t.at("error_string").as<std::string>(),
              "no frame for " + std::to_string(CameraFrameWatch::kFloor.count() / 1000) + ".0 s");
    break;
  }
}

}  // namespace camera_handler_test

namespace camera_handler_test {

// A clip damaged in place while it plays (its video data overwritten with
// zeros): it still opens, and ends before a frame. Such an open counts as a
// failed one: the next waits the pause of a failed open, the status says
// why, and the last frame is not published again; once the clip is
// restored, frames come again and the status is OK.
TEST(CameraHandlerTest, AClipThatStopsDecodingFailsLikeAFailedOpenUntilItIsRestored) {
  vud::testing::TempDir dir;
  const std::string clip = dir.path() + "/clip.mp4";
  camera_testing::makeClip(clip, camera_testing::ClipKind::H264Mp4, 160, 120, 10, 10);
  Context entry = cameraEntry("cam1");
  entry["color_camera"]["stream"] = clip;
  CameraRig cams(pipelineOf({entry}));
  ASSERT_TRUE(cams.waitFor(kFrames, 3));

  const std::string reason = "'" + clip + "' opens but yields no frame";
  // The status tasks from the first that names the reason on.
  const auto statusesSinceFailing = [&] {
    std::vector<Queue::Task> found;
    for (const Queue::Task& t : cams.recorder->received()) {
      if (t.type != types::CAMERA_STATUS_UPDATE_EVENT) continue;
      if (found.empty() && t.at("error_string").as<std::string>() != reason) continue;
      found.push_back(t);
    }
    return found;
  };
  const auto waitForFailures = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (statusesSinceFailing().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  const std::string original = camera_testing::damageVideoData(clip);
  ASSERT_TRUE(waitForFailures(1));
  const auto failing = std::chrono::steady_clock::now();
  const std::size_t frames = cams.count(kFrames);
  ASSERT_TRUE(waitForFailures(3));
  EXPECT_GE(std::chrono::steady_clock::now() - failing, std::chrono::milliseconds(1900))
      << "two more opens, each after the pause of a failed one";
  EXPECT_EQ(cams.count(kFrames), frames) << "the last frame was published again";
  for (const Queue::Task& status : statusesSinceFailing()) {
    EXPECT_EQ(status.at("camera_status_msg").as<std::string>(), "CAMERA_EMPTY_FRAME");
    EXPECT_TRUE(status.at("is_failure").as<bool>());
    EXPECT_EQ(status.at("error_string").as<std::string>(), reason);
  }

  camera_testing::restoreFile(clip, original);
  ASSERT_TRUE(cams.waitFor(kFrames, frames + 3));
  const std::vector<Queue::Task> after = statusesSinceFailing();
  EXPECT_EQ(after.back().at("camera_status_msg").as<std::string>(), "CAMERA_OK");
  EXPECT_FALSE(after.back().at("is_failure").as<bool>());
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 0u);
}

// Broadcasts that the slicing reports as unchanged for the node: one not
// newer than the settings taken (though its tree names another camera), and
// newer ones whose difference lies elsewhere. None swaps, reopens or stops
// the camera.
TEST(CameraHandlerTest, ABroadcastUnchangedForTheNodeChangesNothing) {
  queue_testing::LogCapture capture;
  const Context settings = pipelineOf({cameraEntry("cam1")});
  CameraRig cams(settings);
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  ASSERT_TRUE(answersRawFrame(cams, "cam1"));
  const std::size_t statuses = cams.count(types::CAMERA_STATUS_UPDATE_EVENT);

  auto current = std::make_shared<const Context>(settings);
  auto restarting = std::make_shared<const Context>(pipelineOf({cameraEntry("cam2")}));
  const auto old = std::chrono::steady_clock::time_point(std::chrono::seconds(1));
  node_testing::broadcastSettings(*cams.rig.queue, restarting, old, restarting);

  Context otherNode{{"id", "cam7"}, {"internal_name", "CameraHandler"}};
  auto elsewhere = std::make_shared<const Context>(Context{{"storage", Context{{"days", 3}}}});
  auto another = std::make_shared<const Context>(pipelineOf({otherNode}));
  node_testing::broadcastSettings(*cams.rig.queue, current, std::chrono::steady_clock::now(),
                                  elsewhere);
  node_testing::broadcastSettings(*cams.rig.queue, current, std::chrono::steady_clock::now(),
                                  another);

  ASSERT_TRUE(answersRawFrame(cams, "cam1"));
  ASSERT_TRUE(cams.waitFor(kFrames, cams.count(kFrames) + 3));
  EXPECT_EQ(cams.lastOf(kFrames).at("stream_uuid").as<std::string>(), "cam1");
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 0u);
  EXPECT_TRUE(capture.matching("changed to").empty());
  // A reopen at the clip's end (10 s) is the only other status there may be.
  EXPECT_LE(cams.count(types::CAMERA_STATUS_UPDATE_EVENT), statuses + 1);
  EXPECT_TRUE(cams.rig.errorTexts().empty());
}

// Cameras installed while a lock is held, by a new id and by a swap under
// the same id, start paused: no frame until the unlock.
TEST(CameraHandlerTest, ACameraInstalledWhileLockedStartsPaused) {
  CameraRig cams(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  auto lock = CameraLocker::PseudoLocker::make(cams.rig.queue);
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1, "CAMERA_PAUSED"));

  cams.rig.feed.publish(pipelineOf({cameraEntry("cam2")}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, 1));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, "cam2", 2, "CAMERA_PAUSED"));
  EXPECT_EQ(cams.countFrom(kFrames, "cam2"), 0u);

  Context swapped = cameraEntry("cam2");
  swapped["index"] = 5;
  cams.rig.feed.publish(pipelineOf({swapped}));
  const auto pausedWithIndex5 = [&] {
    for (const Queue::Task& t : cams.recorder->received()) {
      if (t.type == types::CAMERA_STATUS_UPDATE_EVENT &&
          t.at("camera_status_msg").as<std::string>() == "CAMERA_PAUSED" &&
          t.at("__positional_camera_index").as<int32_t>() == 5)
        return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!pausedWithIndex5() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pausedWithIndex5());
  const std::size_t paused =
      cams.countFrom(types::CAMERA_STATUS_UPDATE_EVENT, "cam2", "CAMERA_PAUSED");
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, "cam2", paused + 2, "CAMERA_PAUSED"));
  EXPECT_EQ(cams.countFrom(kFrames, "cam2"), 0u);
  EXPECT_EQ(cams.count(types::CAMERA_DROP_EVENT), 1u);

  lock.reset();
  ASSERT_TRUE(cams.waitFor(kFrames, "cam2", 2));
  EXPECT_EQ(cams.lastOf(kFrames).at("__positional_camera_index").as<int32_t>(), 5);
}

// An empty id asks for the camera that has none.
TEST(CameraHandlerTest, AnEmptyStreamIdMatchesACameraWithoutId) {
  CameraRig cams(pipelineOf({cameraEntry("")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  auto named = askRawFrame(cams, "cam1");
  auto unnamed = askRawFrame(cams, "");
  ASSERT_EQ(unnamed.second.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(unnamed.second.get().cols, 1920);
  EXPECT_EQ(named.second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// While locked, a benchmark camera reads nothing, so its clip does not end
// and no SIGINT comes, however long the pause; after the unlock the clip
// plays to its end and raises it. The child's SIGINT handler tells the two
// apart by its exit code.
std::atomic<bool> benchmarkUnlocked{false};

TEST(CameraHandlerDeathTest, ABenchmarkCameraRaisesNoSigintWhileLocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vud::testing::TempDir dir;
  const std::string clip = dir.path() + "/short.avi";
  camera_testing::makeClip(clip, camera_testing::ClipKind::MjpegAvi, 320, 240, 10, 10);
  EXPECT_EXIT(
      {
        std::signal(SIGINT, [](int) { std::_Exit(benchmarkUnlocked.load() ? 42 : 43); });
        Context entry = cameraEntry("bench");
        entry["color_camera"]["stream"] = clip;
        entry["color_camera"]["is_benchmark_camera"] = true;
        CameraRig cams(pipelineOf({entry}));
        if (!cams.waitFor(kFrames, 1)) std::_Exit(2);
        auto lock = CameraLocker::PseudoLocker::make(cams.rig.queue);
        // Twelve pauses of 250 ms: three times the one-second clip.
        if (!cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 12, "CAMERA_PAUSED")) std::_Exit(3);
        benchmarkUnlocked.store(true);
        lock.reset();
        std::this_thread::sleep_for(queue_testing::kPatience);
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace camera_handler_test

namespace camera_handler_test {

Context networkCamera(const std::string& node, const std::string& stream, int index) {
  Context entry = cameraEntry(node);
  entry["id"] = node;
  entry["index"] = index;
  entry["color_camera"] = Context{
      {"provider", "native"},         {"stream", stream},         {"id", node},
      {"is_nonlocking_camera", true}, {"open_timeout_ms", 60000}, {"read_timeout_ms", 60000}};
  entry["gates"] =
      arrayOf({Context{{"internal_link", "frame_update"}, {"id", node + ".out"}, {"kind", "out"}}});
  return entry;
}

// The agent's stop reaches every camera handler at once and ends every
// camera's wait on its peer together, long before the peers' time-outs
// (60 s here): the teardown then waits for no camera.
TEST(CameraHandlerTest, TheAgentsStopEndsEveryCamerasWaitOnItsPeerAtOnce) {
  camera_testing::SilentEndpoint silent;
  camera_testing::SilentEndpoint hanging(true);
  CameraRig cams(pipelineOf({networkCamera("silent", silent.rtspUrl(), 1),
                             networkCamera("hanging", hanging.rtspUrl(), 2)}));
  // One waits for the reachability check's answer, the other in FFmpeg's
  // open.
  ASSERT_TRUE(silent.waitForConnections(1, queue_testing::kPatience));
  ASSERT_TRUE(hanging.waitForConnections(2, queue_testing::kPatience));

  const auto started = std::chrono::steady_clock::now();
  Queue::Task stop;
  stop.type = types::GLOBAL_INTERRUPTION_EVENT;
  stop["terminate_all"] = true;
  stop["agent_stop"] = true;
  cams.rig.queue->addTask(std::move(stop), Queue::SYNCHRONOUS);
  EXPECT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, "silent", 1));
  EXPECT_TRUE(cams.waitFor(types::CAMERA_DROP_EVENT, "hanging", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Cut short by the stop, the opens are no failures of the cameras.
  for (const Queue::Task& task : cams.recorder->received()) {
    if (task.type != types::CAMERA_STATUS_UPDATE_EVENT) continue;
    EXPECT_EQ(task.at("error_string").as<std::string>().find("interrupted"), std::string::npos);
  }
}

// A camera whose host name does not resolve says so, naming the host.
TEST(CameraHandlerTest, ACameraWhoseHostDoesNotResolveSaysWhy) {
  Context entry = networkCamera("cam1", "rtsp://no-such-camera.invalid:554/live", 1);
  entry["color_camera"]["open_timeout_ms"] = 2000;
  CameraRig cams(pipelineOf({entry}));
  ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, 1, "CAMERA_NOT_OPENED"));
  Queue::Task status;
  for (const Queue::Task& task : cams.recorder->received()) {
    if (task.type == types::CAMERA_STATUS_UPDATE_EVENT &&
        task.at("camera_status_msg").as<std::string>() == "CAMERA_NOT_OPENED") {
      status = task;
      break;
    }
  }
  const std::string why = status.at("error_string").as<std::string>();
  EXPECT_NE(why.find("'no-such-camera.invalid'"), std::string::npos) << why;
  EXPECT_TRUE(status.at("is_failure").as<bool>());
}

// After a pause, a camera that delivers again is reported as delivering:
// the agent's status does not keep showing the pause.
TEST(CameraHandlerTest, ACameraThatDeliversAfterAPauseIsReportedOk) {
  CameraRig cams(pipelineOf({cameraEntry("cam1")}));
  ASSERT_TRUE(cams.waitFor(kFrames, 1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t pauses = cams.count(types::CAMERA_STATUS_UPDATE_EVENT, "CAMERA_PAUSED");
    auto lock = CameraLocker::PseudoLocker::make(cams.rig.queue);
    ASSERT_TRUE(cams.waitFor(types::CAMERA_STATUS_UPDATE_EVENT, pauses + 1, "CAMERA_PAUSED"));
    lock.reset();
    const std::size_t frames = cams.count(kFrames);
    ASSERT_TRUE(cams.waitFor(kFrames, frames + 2));
    EXPECT_EQ(
        cams.lastOf(types::CAMERA_STATUS_UPDATE_EVENT).at("camera_status_msg").as<std::string>(),
        "CAMERA_OK");
  }
}

}  // namespace camera_handler_test
