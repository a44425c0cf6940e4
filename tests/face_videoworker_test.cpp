// The face road on the real video worker: the face clip (ffmpeg, the
// astronaut's head moving across a grey frame for 4 s, then 2 s of grey)
// read by the camera node, through the frame cropper (whole frame), the
// video-worker node with the committed video_worker_fdatracker_uld_mesh.xml,
// the sample conversion node and the attention node, all made by the
// spawner on one in-process queue; and the faces preview drawn from the
// attention node's records.
//
// The camera is paced by the video-worker node (camera_testing::CameraPacer
// between the camera and the cropper): a sanitizer build on a loaded
// machine needs seconds for a frame with a face, and a camera at the clip's
// rate would be thinned to a handful of frames per pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "database/database_vud.h"
#include "direct_node.h"
#include "node_test_workers.h"
#include "preview/drawing_function.h"
#include "preview/faces_preview_proxy_handler.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "videoworker_node_rig.h"
#include "vud/testing/temp_dir.h"

namespace face_videoworker_test {

using node_testing::arrayOf;
using node_testing::Context;
using agent_road_rig::gate;

constexpr const char* kRawTracking = videoworker_node_rig::kTracking;
constexpr const char* kRawLost = videoworker_node_rig::kLost;
constexpr const char* kTracking = "att.tracking";
constexpr const char* kLost = "att.lost";
// The clip: frames of 100 ms; the head is in view in the first 40.
constexpr int64_t kInView = camera_testing::kFaceClipInView * camera_testing::kFaceClipFps;
constexpr int64_t kFrames = camera_testing::kFaceClipFrames;

// The nodes after the video-worker node: sample conversion and attention.
std::vector<Context> nodesAfter() {
  using videoworker_node_rig::nodeEntry;
  return {nodeEntry("sam", "VideoworkerSamplify", Context{{"with_landmarks", 0}},
                    {gate("in", "sam.t", "tracking_event_inout"),
                     gate("out", "sam.tracking", "tracking_event_inout"),
                     gate("in", "sam.l", "lost_event_inout"),
                     gate("out", "sam.lost", "lost_event_inout")}),
          nodeEntry("att", "AttentionsHandler", Context(),
                    {gate("in", "att.t", "tracking_inout"), gate("out", kTracking, "tracking_inout"),
                     gate("in", "att.l", "lost_inout"), gate("out", kLost, "lost_inout")})};
}

Context relationsAfter() {
  return Context{{"sam.t", arrayOf({Context(kRawTracking)})},
                 {"sam.l", arrayOf({Context(kRawLost)})},
                 {"att.t", arrayOf({Context("sam.tracking")})},
                 {"att.l", arrayOf({Context("sam.lost")})}};
}

uint64_t frameIndexOf(const Queue::Task& task) {
  return task.at("camera_frame_data").at("frame_index").get<uint64_t>();
}

// One playback of the clip through the road, shared by the tests: every
// task of the four recorded types until the clip's first pass ended and
// the face's loss came through both nodes.
class FaceRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clipDir = std::make_unique<vud::testing::TempDir>();
    const std::string clip = clipDir->file("face.mp4");
    camera_testing::makeFaceClip(clip);
    // The road lives only here: a program log may not outlive a test.
    auto road = std::make_unique<videoworker_node_rig::ClipRoad>(
        clip, videoworker_node_rig::clipWorkerSettings(), nodesAfter(), relationsAfter());
    auto recorder = std::make_shared<queue_testing::RecordingWorker>(
        road->rig->queue, "recorder",
        std::vector<std::string>{kRawTracking, kRawLost, kTracking, kLost});
    road->rig->queue->addWorker(recorder);
    road->start();

    // Until one whole pass of the clip has been tracked (the camera starts
    // the clip again when it ends; the first pass may have begun before the
    // worker was built) and the head's loss has come through both nodes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    while (std::chrono::steady_clock::now() < deadline && road->rig->errorTexts().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (collect(recorder->received())) break;
    }
    errors = road->rig->errorTexts();
    recorder.reset();
    road.reset();
  }

  // Splits the raw tracking tasks into passes of the clip and keeps the
  // first whole one (from its first frame, hardly any missing), its head's
  // id and every task of that id.
  static bool collect(const std::vector<Queue::Task>& seen) {
    std::vector<std::vector<const Queue::Task*>> passes;
    order.clear();
    for (const Queue::Task& task : seen) {
      if (task.type != kRawTracking) continue;
      const uint64_t index = frameIndexOf(task);
      order += " " + std::to_string(index) + ":" +
               std::to_string(task.at("tracking_sender_data").at("additional").size());
      if (passes.empty() || index < frameIndexOf(*passes.back().back())) passes.emplace_back();
      passes.back().push_back(&task);
    }
    for (std::size_t p = 0; p + 1 < passes.size(); ++p) {
      // A pass the worker thinned (it began before the pacing did) is not
      // one to judge.
      if (frameIndexOf(*passes[p].front()) > 1) continue;
      if (passes[p].size() < static_cast<std::size_t>(kFrames) * 3 / 4) continue;
      pass.clear();
      headId = 0;
      for (const Queue::Task* task : passes[p]) {
        pass.push_back(*task);
        const Context& additional = task->at("tracking_sender_data").at("additional");
        if (headId == 0 && additional.size() > 0)
          headId = additional[0L].at("hashed_face_id").get<int64_t>();
      }
      rawLost.clear();
      records.clear();
      lost.clear();
      for (const Queue::Task& task : seen) {
        if (task.type == kRawLost && task.at("hashed_face_id").get<int64_t>() == headId)
          rawLost.push_back(task);
        if (task.type != kTracking && task.type != kLost) continue;
        const Context& objects = task.at("objects");
        bool head = false;
        for (const Context& face : objects) head = head || face.at("id").get<int64_t>() == headId;
        if (head) (task.type == kTracking ? records : lost).push_back(task);
      }
      return headId == 0 || !lost.empty();
    }
    return false;
  }
  static void TearDownTestSuite() { clipDir.reset(); }

  static std::unique_ptr<vud::testing::TempDir> clipDir;
  // The errors the road reported.
  static std::vector<std::string> errors;
  // The first whole pass's raw tracking tasks; the head's id in it, its raw
  // lost tasks, and its tracking and lost records after the attention node.
  static std::vector<Queue::Task> pass;
  // "index:faces" of every raw tracking task, for failure messages.
  static std::string order;
  static int64_t headId;
  static std::vector<Queue::Task> rawLost;
  static std::vector<Queue::Task> records;
  static std::vector<Queue::Task> lost;
};

std::unique_ptr<vud::testing::TempDir> FaceRoad::clipDir;
std::vector<std::string> FaceRoad::errors;
std::vector<Queue::Task> FaceRoad::pass;
std::string FaceRoad::order;
int64_t FaceRoad::headId = 0;
std::vector<Queue::Task> FaceRoad::rawLost;
std::vector<Queue::Task> FaceRoad::records;
std::vector<Queue::Task> FaceRoad::lost;

TEST_F(FaceRoad, OneStableFaceIdPerTrackAndEveryTrackEnds) {
  ASSERT_GE(pass.size(), static_cast<std::size_t>(kFrames) * 3 / 4)
      << "no whole pass of the clip was tracked; frames reported:" << order
      << "; errors: " << ::testing::PrintToString(errors);
  ASSERT_NE(headId, 0) << "the head was never tracked; frames reported:" << order;
  // One task per processed frame: no frame twice (the camera repeats the
  // clip's last frame until it has opened the clip again).
  std::set<uint64_t> frames;
  for (const Queue::Task& task : pass) {
    const uint64_t index = frameIndexOf(task);
    if (index + 1 < static_cast<uint64_t>(kFrames)) {
      EXPECT_TRUE(frames.insert(index).second) << "frame " << index;
    }
  }

  // The head's id, the same on every task while it is in view.
  std::size_t withFace = 0;
  for (const Queue::Task& task : pass) {
    const Context& additional = task.at("tracking_sender_data").at("additional");
    const uint64_t index = frameIndexOf(task);
    if (index >= static_cast<uint64_t>(kInView)) {
      // Grey: the tracker may carry the face a few frames, never longer.
      if (index >= static_cast<uint64_t>(kInView + 10)) {
        EXPECT_EQ(additional.size(), 0u) << "frame " << index;
      }
      continue;
    }
    EXPECT_LE(additional.size(), 1u) << "frame " << index;
    if (additional.size() == 0) continue;
    ++withFace;
    EXPECT_EQ(additional[0L].at("hashed_face_id").get<int64_t>(), headId) << "frame " << index;
  }
  EXPECT_GE(withFace, static_cast<std::size_t>(kInView) * 2 / 3) << "the head was missed";

  // Exactly one loss of that id, within 2 s after the head left.
  ASSERT_EQ(rawLost.size(), 1u);
  EXPECT_LE(frameIndexOf(rawLost[0]), static_cast<uint64_t>(kInView + 20));
  EXPECT_FALSE(rawLost[0].contains("lost_by_reset"));
}

TEST_F(FaceRoad, RecordsAnglesAndAttentionOfTheHead) {
  ASSERT_FALSE(records.empty());
  uint64_t firstSeen = 0;
  uint64_t attentionFrom = 0;
  bool attentive = false;
  for (const Queue::Task& task : records) {
    const Context& objects = task.at("objects");
    const uint64_t index = frameIndexOf(task);
    const uint64_t time = task.at("timestamp_millisec").get<uint64_t>();
    ASSERT_EQ(objects.size(), 1u) << "frame " << index;
    const Context& face = objects[0L];
    // The pasted head: 160 px wide, its left edge at 40 + 8 px per frame,
    // centred vertically.
    const double centreX = (40.0 + 8.0 * static_cast<double>(index) + 80.0) / 640.0;
    std::vector<double> box;
    for (const Context& v : face.at("bbox")) box.push_back(v.get_as<double>());
    ASSERT_EQ(box.size(), 4u);
    for (double v : box) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
    if (index + 2 < static_cast<uint64_t>(kInView)) {
      // On a starved machine the worker's detections come late and its box
      // can trail the head by about 6 % of the frame for a stretch, with a
      // fit a little off: twice the quiet tolerance, inside the head still.
      EXPECT_NEAR((box[0] + box[2]) / 2, centreX, 0.1) << "frame " << index;
      EXPECT_NEAR((box[1] + box[3]) / 2, 0.5, 0.1) << "frame " << index;
      EXPECT_LE(std::fabs(face.at("angles").at("yaw").get_as<double>()), 25.0) << index;
      EXPECT_LE(std::fabs(face.at("angles").at("pitch").get_as<double>()), 25.0) << index;
    }
    EXPECT_TRUE(face.contains("detection_meta"));

    if (firstSeen == 0) firstSeen = time;
    const bool has = face.at("has_attention").get<bool>();
    if (has && !attentive) attentionFrom = time;
    if (attentive && index < static_cast<uint64_t>(kInView)) {
      EXPECT_TRUE(has) << "attention lost at frame " << index;
    }
    attentive = attentive || has;
  }
  ASSERT_TRUE(attentive) << "the head never got attention";
  // The smoothing's law switches on after 920 ms of 40 ms steps, after 700
  // ms of this clip's 100 ms steps; the camera's clock may jitter a little.
  EXPECT_GE(attentionFrom - firstSeen, 600u);
  EXPECT_LE(attentionFrom - firstSeen, 1000u);

  ASSERT_EQ(lost.size(), 1u);
  const Context& objects = lost[0].at("objects");
  const Context& record = objects[static_cast<long>(objects.size()) - 1];
  EXPECT_TRUE(record.at("is_about_to_end").get<bool>());
  const Context& spans = record.at("attention_processes");
  ASSERT_GE(spans.size(), 1u);
  EXPECT_EQ(spans[0L].at("begin").get<uint64_t>(), firstSeen);
  EXPECT_EQ(spans[0L].at("end").get<uint64_t>(), attentionFrom);
}

TEST_F(FaceRoad, ThePreviewBracketsTheHead) {
  const Queue::Task* chosen = nullptr;
  for (const Queue::Task& task : records) {
    if (frameIndexOf(task) == 20) chosen = &task;
  }
  ASSERT_NE(chosen, nullptr) << "no record of frame 20";
  node_testing::DirectNode preview(getFacesPreviewProxyHandlerConstructor());
  preview.settle(R"({"id": "faces", "quietness": 2})");
  // The preview reads the records after the identity node, which adds the
  // match: none for a face of no database.
  Context record(*chosen);
  for (Context& face : record["objects"]) face["dborn_match_result"] = DatabaseVUD::MatchedResult();
  preview.push("tracks_in", std::move(record));
  ASSERT_EQ(preview.sent.size(), 1u);
  cv::Mat drawn(480, 640, CV_8UC3, cv::Scalar::all(0));
  preview.sent[0].at("drawing_function").as<PreviewDrawingFunction>()(drawn, nullptr);
  cv::Mat mask;
  cv::cvtColor(drawn, mask, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  ASSERT_FALSE(points.empty()) << "nothing drawn";
  const cv::Rect strokes = cv::boundingRect(points);
  // Round the head: its centre at x = 40 + 8 * 20 + 80, half height.
  EXPECT_NEAR(strokes.x + strokes.width / 2.0, 280.0, 0.05 * 640);
  EXPECT_NEAR(strokes.y + strokes.height / 2.0, 240.0, 0.05 * 480);
  EXPECT_GE(strokes.width, 80);
  // Brackets, not a filled box: the middle of each side stays open.
  EXPECT_EQ(mask.at<uint8_t>(strokes.y + strokes.height / 2, strokes.x), 0);
  EXPECT_EQ(mask.at<uint8_t>(strokes.y, strokes.x + strokes.width / 2), 0);
}

}  // namespace face_videoworker_test
