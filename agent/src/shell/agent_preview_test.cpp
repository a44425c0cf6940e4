// Live previews on the running agent: the road rig's clip and frame cropper
// with its outline on, watched through the local HTTP API's preview stream.
#include <gtest/gtest.h>

#include <QByteArray>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace agent_preview_test {

namespace types = QueueBaseTypes::SystemTypes;
using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using Clock = std::chrono::steady_clock;

cv::Mat decodePreview(const std::string& event) {
  const Context document = vud::data::JSONSerializer::deserialize(event);
  const QByteArray jpeg = QByteArray::fromBase64(
      QByteArray::fromStdString(document.at("preview").get<std::string>()));
  return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

bool isRed(const cv::Vec3b& p) { return p[2] > 150 && p[1] < 100 && p[0] < 100; }
bool hasNoRed(const cv::Vec3b& p) { return p[2] < 80; }

TEST(AgentPreviewTest, PreviewsWithTheCropOutlineWhileAClientWatches) {
  vud::testing::TempDir workspace;
  // The rig's 1280 x 720 picture, at 25 frames a second: each drawing
  // period finds a new frame whatever the machine's load does to the
  // timing.
  const std::string clip = workspace.file("road.avi");
  ASSERT_EQ(vud::testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f",
                                      "lavfi", "-i", "color=c=black:s=1280x720:r=25", "-frames:v",
                                      "500", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p",
                                      clip}),
            0);
  // The rig's camera and its cropper (the middle half, 320..960 of 1280),
  // which draws its outline; nothing else of the road.
  Context road = agent_road_rig::roadDeclaration(clip);
  Context declaration;
  declaration["pipelines"] = Context({});
  for (Context& node : road.at("pipelines")) {
    const std::string id = node.at("id").get<std::string>();
    if (id == "cropper") node["draw_crop"] = true;
    if (id == "cam1" || id == "cropper") declaration["pipelines"].push_back(node);
  }
  declaration["relations"]["crop_in"] = road.at("relations").at("crop_in");
  declaration["relations"]["preview_frames"] = arrayOf({Context("frames")});
  Context preview{{"draw_flag", "yes"}, {"width", 640}};
  preview["gates"] = arrayOf({agent_road_rig::gate("in", "preview_frames",
                                                   "camera_frame_update_event")});
  const auto port = static_cast<uint16_t>(
      agent_road_rig::writeWorkspace(workspace.path(), declaration, preview));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = node_testing::addRecorder(
      queue, {types::PREVIEW_UPDATE_EVENT, types::PREVIEW_ENABLE_EVENT});

  {
    // The route answers 400 until the frontend has the preview settings.
    const std::unique_ptr<agent::testing::EventStreamClient> client =
        agent::testing::openEventStream(port, "/preview_image/sse/cam1?jsonSerializer=true",
                                        queue_testing::kPatience);
    agent::testing::EventStreamClient& stream = *client;
    ASSERT_NE(stream.header.find(" 200 "), std::string::npos) << stream.header;
    // The first preview, then five seconds of them at the configured 5 a
    // second.
    std::string event = stream.next();
    ASSERT_FALSE(event.empty());
    const auto start = Clock::now();
    int count = 0;
    cv::Mat last;
    // At least five seconds and three previews: a stall shows as a read that
    // runs into the stream's hang guard, not as a count, since a loaded
    // machine draws late.
    while (Clock::now() - start < std::chrono::seconds(5) || count < 3) {
      event = stream.next();
      ASSERT_FALSE(event.empty());
      last = decodePreview(event);
      ++count;
    }
    // The configured 5 a second, never once per camera frame (25 a second):
    // late drawing only lowers the count.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(count, 6 * seconds + 1);
    ASSERT_EQ(last.cols, 640);
    ASSERT_EQ(last.rows, 360);
    // The cut's right side (x 960, halved 480), dashed from the top: dashes
    // at 0..20 and 50..70, gaps at 20..50 and 70..100 (halved).
    for (int y : {5, 30, 55}) EXPECT_TRUE(isRed(last.at<cv::Vec3b>(y, 480))) << "dash at " << y;
    for (int y : {17, 42}) EXPECT_TRUE(hasNoRed(last.at<cv::Vec3b>(y, 480))) << "gap at " << y;
    // Away from the outline there is no red.
    EXPECT_TRUE(hasNoRed(last.at<cv::Vec3b>(30, 560)));

    const agent::testing::CurlAnswer status =
        agent::testing::curlRequest(port, "GET", "/ongoing_status");
    EXPECT_NE(status.body.find("PreviewHandler::singleStreamThreadFunc@'cam1'"),
              std::string::npos)
        << status.body;
  }

  // The client left: the switch-off comes with the next event the server
  // cannot deliver, and then drawing stops.
  auto switchedOff = [&] {
    for (const Queue::Task& task : recorder->received()) {
      if (task.type == types::PREVIEW_ENABLE_EVENT && !task.at("enabled").get<bool>()) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + queue_testing::kPatience;
  while (!switchedOff() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(switchedOff());
  // The handler takes the switch on its own thread, and a drawing pass that
  // began its period while the stream was on still publishes: a few periods
  // of grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::size_t before = recorder->receivedCount();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(recorder->receivedCount(), before);

  queue.reset();
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace agent_preview_test
