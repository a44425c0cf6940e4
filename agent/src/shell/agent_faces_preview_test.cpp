// Faces on the preview of the running agent: the road rig's camera over a
// black clip and a "FacesPreviewProxy" node whose input gate is linked to a
// task type a test worker publishes, as the face tracking node will: for
// every camera frame, two faces whose samples come from the fake engine,
// one matched to a person, one matched to nobody. The previews are watched
// through the local HTTP API's preview stream.
#include <gtest/gtest.h>

#include <QByteArray>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "database/database_vud.h"
#include "deze/raw_sample.h"
#include "fake_engine.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace agent_faces_preview_test {

using Context = vud::data::context::v2::Context;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using node_testing::arrayOf;
using Clock = std::chrono::steady_clock;

constexpr const char* kFaces = "test.faces";

cv::Mat decodePreview(const std::string& event) {
  const Context document = vud::data::JSONSerializer::deserialize(event);
  const QByteArray jpeg =
      QByteArray::fromBase64(QByteArray::fromStdString(document.at("preview").get<std::string>()));
  return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

// Whether a pixel within 3 of (x, y) passes `test`: JPEG smears thin strokes.
bool near(const cv::Mat& image, int x, int y, const std::function<bool(cv::Vec3b)>& test) {
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const int px = x + dx;
      const int py = y + dy;
      if (px < 0 || py < 0 || px >= image.cols || py >= image.rows) continue;
      if (test(image.at<cv::Vec3b>(py, px))) return true;
    }
  }
  return false;
}

int whiteIn(const cv::Mat& image, const cv::Rect& area) {
  cv::Mat white;
  cv::inRange(image(area & cv::Rect(0, 0, image.cols, image.rows)), cv::Scalar(170, 170, 170),
              cv::Scalar(255, 255, 255), white);
  return cv::countNonZero(white);
}

// JPEG keeps colours at half resolution: a stroke's colour bleeds.
bool isGreen(cv::Vec3b p) { return p[1] > 110 && p[1] > p[0] + 60 && p[1] > p[2] + 60; }
bool isRed(cv::Vec3b p) { return p[2] > 110 && p[2] > p[0] + 60 && p[2] > p[1] + 60; }

// Four landmarks 40 pixels each way around (x, y) of the 1280 x 720 frame:
// centre (x, y), radius 1.5 x 56.6 = 84.9.
std::vector<float> squareAround(float x, float y) {
  return {x - 40, y - 40, 0, x + 40, y - 40, 0, x - 40, y + 40, 0, x + 40, y + 40, 0};
}

Context faceObject(int64_t id, const SampleHandle& sample, DatabaseVUD::MatchedResult match) {
  Context object;
  object["id"] = id;
  object["sdk_sample"] = sample;
  object["is_weak"] = false;
  object["dborn_match_result"] = std::move(match);
  object["quality"] = 0.8f;
  object["angles"]["yaw"] = 1.0f;
  object["angles"]["pitch"] = 2.0f;
  object["angles"]["roll"] = 3.0f;
  object["has_attention"] = false;
  return object;
}

TEST(AgentFacesPreviewTest, MarkersAndTextOfTwoFacesOnThePreview) {
  // Outlives every handle the agent and the worker keep.
  deze_testing::Destructions destructions;
  std::vector<Context> objects;
  {
    const auto table = deze_testing::fakeEngineTable();
    auto* matchedFake = new deze_testing::FakeSample(&destructions);
    matchedFake->landmarks = squareAround(300, 300);
    auto* nobodyFake = new deze_testing::FakeSample(&destructions);
    nobodyFake->landmarks = squareAround(900, 400);
    DatabaseVUD::MatchedResult matched;
    matched.personId = 3;
    matched.personUuid = "person-3";
    objects.push_back(faceObject(1, SampleHandle::make(table, matchedFake), matched));
    objects.push_back(
        faceObject(2, SampleHandle::make(table, nobodyFake), DatabaseVUD::MatchedResult()));
  }

  vud::testing::TempDir workspace;
  const std::string clip = workspace.file("black.avi");
  ASSERT_EQ(
      vud::testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i", "color=c=black:s=1280x720:r=25", "-frames:v", "500", "-c:v",
                                "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", clip}),
      0);
  Context declaration;
  declaration["pipelines"] = Context({});
  Context road = agent_road_rig::roadDeclaration(clip);
  for (Context& node : road.at("pipelines")) {
    if (node.at("id").get<std::string>() == "cam1") declaration["pipelines"].push_back(node);
  }
  Context faces{{"id", "faces_preview"}, {"internal_name", "FacesPreviewProxy"}};
  faces["gates"] = arrayOf({agent_road_rig::gate("in", "faces.tracks", "tracks_in")});
  declaration["pipelines"].push_back(faces);
  declaration["relations"]["faces.tracks"] = arrayOf({Context(kFaces)});
  declaration["relations"]["preview_frames"] = arrayOf({Context("frames")});
  Context preview{{"draw_flag", "yes"}, {"width", 640}};
  preview["gates"] =
      arrayOf({agent_road_rig::gate("in", "preview_frames", "camera_frame_update_event")});
  const auto port =
      static_cast<uint16_t>(agent_road_rig::writeWorkspace(workspace.path(), declaration, preview));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  // Stands in for the face tracking node: the faces of every frame, with
  // its time stamp and frame data.
  auto tracker = std::make_shared<queue_testing::InboxWorker>(queue, "FaceTracker", nullptr);
  tracker->handle("frames", [&objects, weak = std::weak_ptr<Queue>(queue)](Queue::Task& frame) {
    std::shared_ptr<Queue> q = weak.lock();
    if (!q) return;
    const Context& data = frame.at("camera_frame_data");
    Queue::Task task;
    task.type = kFaces;
    task["stream_uuid"] = frame.at("stream_uuid").get<std::string>();
    task["timestamp_millisec"] = data.at("timestamp_millisec").get<uint64_t>();
    task["camera_frame_data"]["timestamp_millisec"] = data.at("timestamp_millisec");
    task["camera_frame_data"]["frame_index"] = data.at("frame_index");
    task["camera_frame_data"]["crop_rect"] = data.at("crop_rect");
    task["objects"] = arrayOf(objects);
    q->addTask(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
  });
  queue->addWorker(tracker);

  {
    // The route answers 400 until the frontend has the preview settings.
    const std::unique_ptr<agent::testing::EventStreamClient> client =
        agent::testing::openEventStream(port, "/preview_image/sse/cam1?jsonSerializer=true",
                                        queue_testing::kPatience);
    ASSERT_NE(client->header.find(" 200 "), std::string::npos) << client->header;

    // Half size: the matched face's centre (150, 150), the other's
    // (450, 200), radius 42.4. The left stroke of each top left corner runs
    // from y = cy - 42.4 to cy - 21.2; the text starts at x = cx + 46.7,
    // y = cy - 42.4.
    auto shows = [](const cv::Mat& image) {
      return image.cols == 640 && image.rows == 360 && near(image, 108, 118, isGreen) &&
             near(image, 408, 168, isRed) && whiteIn(image, cv::Rect(196, 104, 80, 20)) > 5;
    };
    cv::Mat last;
    bool seen = false;
    const auto deadline = Clock::now() + queue_testing::kPatience;
    while (!seen && Clock::now() < deadline) {
      const std::string event = client->next();
      ASSERT_FALSE(event.empty());
      last = decodePreview(event);
      seen = shows(last);
    }
    ASSERT_TRUE(seen) << "no preview with both markers and the text";
    EXPECT_FALSE(near(last, 108, 118, isRed)) << "the matched face is green only";
    EXPECT_FALSE(near(last, 408, 168, isGreen));
    EXPECT_FALSE(near(last, 108, 150, isGreen)) << "the middle of a side stays open";
    EXPECT_EQ(whiteIn(last, cv::Rect(0, 0, 100, 360)), 0) << "no text left of the marker";
  }

  queue->signWorkerForDrop(std::move(tracker));
  queue.reset();
  EXPECT_EQ(agent.stop(), 0);
  objects.clear();
  EXPECT_EQ(destructions.objects, 2) << "every sample is gone";
}

}  // namespace agent_faces_preview_test
