// Tracked boxes and regions on the running agent's preview: the road rig's
// region road (clip, cropper, bright-box detector, tracker, region node)
// with a box preview fed by the tracker and a region preview fed by the
// region node, drawn with the region node's own regions, watched through
// the local HTTP API's preview stream. Where the white rectangle stands in
// each preview follows from the clip's formula and the preview's
// "frame_index"; whether it stands in the region, from what the region
// node sent for that frame.
#include <gtest/gtest.h>

#include <QByteArray>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/timestamp.h"

namespace agent_road_preview_test {

using Context = vud::data::context::v2::Context;
using agent_road_rig::gate;
using node_testing::arrayOf;
using Clock = std::chrono::steady_clock;

struct Preview {
  std::uint64_t index = 0;
  std::string timestamp;  // the frame's, ISO 8601
  cv::Mat image;
};

Preview decode(const std::string& event) {
  const Context document = vud::data::JSONSerializer::deserialize(event);
  const QByteArray jpeg =
      QByteArray::fromBase64(QByteArray::fromStdString(document.at("preview").get<std::string>()));
  return {document.at("frame_index").get_as<std::uint64_t>(),
          document.at("timestamp").get<std::string>(),
          cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR)};
}

// The road with the two preview nodes and the preview of "cam1" at full
// size. Only the drawings made for a frame are drawn on it.
Context declarationWithPreviews(const std::string& clip) {
  Context declaration = agent_road_rig::roadDeclaration(clip);
  Context regions;
  for (const Context& node : declaration.at("pipelines"))
    if (node.at("id").get<std::string>() == "roi") regions = node.at("regions");
  Context boxes{{"id", "boxes"}, {"internal_name", "BboxPreviewProxy"}, {"line_thickness", 3}};
  boxes["gates"] = arrayOf({gate("in", "boxes_in", "tracks_in")});
  Context rois{{"id", "rois"}, {"internal_name", "ROIPreviewProxy"}};
  rois["regions"] = regions;
  rois["gates"] = arrayOf({gate("in", "rois_in", "tracks_in")});
  declaration["pipelines"].push_back(boxes);
  declaration["pipelines"].push_back(rois);
  Context& relations = declaration["relations"];
  relations["boxes_in"] = arrayOf({Context("tracks")});
  relations["rois_in"] = arrayOf({Context(agent_road_rig::kTracks)});
  relations["preview_frames"] = arrayOf({Context("frames")});
  return declaration;
}

// The clip's frame a preview shows: the camera's count of this file runs
// one frame behind ffmpeg's frame number n.
int clipFrame(std::uint64_t index) { return static_cast<int>(index) + 1; }
// The white rectangle's left edge in clip frame n (the rig's formula) while
// it moves 10 pixels a frame; it is 120 x 240 at y = 240.
int rectangleLeft(int n) { return 340 + 10 * n; }
constexpr int kTop = 240;
constexpr int kBottom = 479;  // last row
constexpr int kWidth = 120;
// The rig's region "middle": x 0.4 .. 0.6 of the whole 1280 x 720 image.
constexpr int kMiddleLeft = 512;
constexpr int kMiddleRight = 768;

bool green(const cv::Vec3b& p) { return p[1] > 150 && p[0] < 110 && p[2] < 110; }
bool red(const cv::Vec3b& p) { return p[2] > 150 && p[1] < 110 && p[0] < 110; }
bool white(const cv::Vec3b& p) { return p[0] > 170 && p[1] > 170 && p[2] > 170; }

struct Box {
  int left = -1, right = -1, top = -1, bottom = -1;
  bool found() const { return left >= 0 && right >= 0 && top >= 0 && bottom >= 0; }
};

// The outer edges of a green box around the rectangle at `left`, searched
// 20 pixels around each side of it.
Box findBox(const cv::Mat& image, int left) {
  Box box;
  const int middle = (kTop + kBottom) / 2;
  for (int x = left - 20; x <= left + 20 && box.left < 0; ++x)
    if (green(image.at<cv::Vec3b>(middle, x))) box.left = x;
  for (int x = left + kWidth + 20; x >= left + kWidth - 20 && box.right < 0; --x)
    if (green(image.at<cv::Vec3b>(middle, x))) box.right = x;
  const int column = left + kWidth / 2;
  for (int y = kBottom + 20; y >= kBottom - 20 && box.bottom < 0; --y)
    if (green(image.at<cv::Vec3b>(y, column))) box.bottom = y;
  // From inside the rectangle upwards: the box's top side under its tab.
  for (int y = kTop + 40; y >= kTop - 20 && box.top < 0; --y)
    if (green(image.at<cv::Vec3b>(y, column))) box.top = y;
  return box;
}

// The tab above the box: green with its white label, across the box.
bool hasTab(const cv::Mat& image, const Box& box) {
  int greenPixels = 0, covered = 0, all = 0;
  for (int y = box.top - 25; y <= box.top - 6; ++y)
    for (int x = box.left + 2; x <= box.right - 2; ++x, ++all) {
      const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
      greenPixels += green(p) ? 1 : 0;
      covered += green(p) || p[1] > 150 ? 1 : 0;
    }
  return covered >= all * 9 / 10 && greenPixels >= all / 3;
}

// The brightest pixel's channels around column x of a row: a thin outline
// survives JPEG only smeared over its neighbours.
cv::Vec3b brightest(const cv::Mat& image, int y, int x) {
  cv::Vec3b best(0, 0, 0);
  for (int dx = -2; dx <= 2; ++dx) {
    const cv::Vec3b p = image.at<cv::Vec3b>(y, x + dx);
    if (p[0] + p[1] + p[2] > best[0] + best[1] + best[2]) best = p;
  }
  return best;
}

// The line region "line" at x 640 gets its arrow from its centre
// (640, 360) 30 pixels to the right, the head spanning x 660 .. 680.
int redArrowPixels(const cv::Mat& image) {
  int count = 0;
  for (int y = 354; y <= 366; ++y)
    for (int x = 645; x <= 681; ++x) count += red(image.at<cv::Vec3b>(y, x)) ? 1 : 0;
  return count;
}

// Whether the regions are drawn: the middle region's outline shows.
bool regionsDrawn(const cv::Mat& image) { return brightest(image, 100, kMiddleLeft)[0] >= 150; }

// Whether the region drawing shows an object in "middle": its fill is cyan.
bool filled(const cv::Mat& image) {
  const cv::Vec3b fill = image.at<cv::Vec3b>(100, 740);
  return fill[0] > 45 && fill[1] > 45 && fill[2] < 25;
}

// Previews of clip frames 1 .. 48 until boxes on two frames (a box that
// follows the rectangle) and region drawings with and without an object in
// "middle" showed. How many of each a pass of the clip gives depends on the
// frames the detector had time for, so the previews are read over as many
// passes as that takes.
std::vector<Preview> watch(std::uint16_t port) {
  const std::unique_ptr<agent::testing::EventStreamClient> client = agent::testing::openEventStream(
      port, "/preview_image/sse/cam1?jsonSerializer=true", queue_testing::kPatience);
  std::vector<Preview> previews;
  if (client->header.find(" 200 ") == std::string::npos) return previews;
  std::set<int> boxed;
  bool present = false, empty = false;
  // A hang guard: quietly the drawing delay and about one pass of the clip
  // (15 s) are enough.
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline && (boxed.size() < 2 || !present || !empty)) {
    const std::string event = client->next();
    if (event.empty()) break;
    Preview preview = decode(event);
    const int n = clipFrame(preview.index);
    if (n < 1 || n > 48) continue;
    if (preview.image.size() == cv::Size(1280, 720)) {
      if (findBox(preview.image, rectangleLeft(n)).found()) boxed.insert(n);
      if (regionsDrawn(preview.image)) (filled(preview.image) ? present : empty) = true;
    }
    previews.push_back(std::move(preview));
  }
  return previews;
}

TEST(AgentRoadPreviewTest, BoxesAndRegionsFollowTheRectangle) {
  vud::testing::TempDir workspace;
  const std::string clip = workspace.file("road.avi");
  agent_road_rig::makeClip(clip);
  // A frame is drawn with the drawings made for it alone ("tracks_draw_timeout"
  // 1 ms), 8 s behind live: on a loaded machine a sanitizer build takes
  // seconds from a frame to its drawings.
  Context preview{
      {"draw_flag", "yes"}, {"width", 1280}, {"draw_delay", 8000}, {"tracks_draw_timeout", 1}};
  preview["gates"] = arrayOf({gate("in", "preview_frames", "camera_frame_update_event")});
  const auto port = static_cast<std::uint16_t>(
      agent_road_rig::writeWorkspace(workspace.path(), declarationWithPreviews(clip), preview));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto judged = node_testing::addRecorder(queue, {agent_road_rig::kTracks});
  queue.reset();
  const std::vector<Preview> previews = watch(port);
  EXPECT_EQ(agent.stop(), 0);
  // Frame by frame (by the frame's time stamp, as the preview gives it),
  // whether the region node found an object in "middle".
  std::map<std::string, bool> inMiddle;
  for (const Queue::Task& task : judged->received()) {
    bool present = false;
    for (const Context& object : task.at("objects"))
      if (const Context* records = object.findMember("presence"))
        for (const Context& record : *records)
          present = present || record.at("object").at("id").get<std::string>() == "middle";
    const auto stamp =
        task.at("camera_frame_data").at("timestamp_millisec").get_as<std::uint64_t>();
    inMiddle[vud::utils::timestamp::timestamp_to_iso_8601(stamp, true)] = present;
  }

  int inRange = 0, present = 0, empty = 0;
  std::set<int> boxed;
  for (const Preview& preview : previews) {
    const cv::Mat& image = preview.image;
    ASSERT_EQ(image.size(), cv::Size(1280, 720));
    const int n = clipFrame(preview.index);
    if (n < 1 || n > 48) continue;
    ++inRange;
    const int left = rectangleLeft(n);
    std::ostringstream story;
    story << "preview of frame " << preview.index << " (rectangle at x " << left << ")";
    SCOPED_TRACE(story.str());

    // The box: drawn when the tracker's result for this frame came in time.
    const Box box = findBox(image, left);
    if (box.found()) {
      boxed.insert(n);
      // Each side within 8 pixels of the rectangle's, counting the outer
      // pixel of the 3-pixel line.
      EXPECT_NEAR(box.left, left, 9);
      EXPECT_NEAR(box.right, left + kWidth - 1, 9);
      EXPECT_NEAR(box.top, kTop, 9);
      EXPECT_NEAR(box.bottom, kBottom, 9);
      EXPECT_TRUE(hasTab(image, box));
    }

    // The regions: the middle region's outline tells that they are drawn.
    if (!regionsDrawn(image)) continue;
    EXPECT_GE(redArrowPixels(image), 12) << "the line's arrow";
    const cv::Vec3b fill = image.at<cv::Vec3b>(100, 740);
    const cv::Vec3b outline = brightest(image, 100, kMiddleRight);
    // Drawn only from the region node's result for this frame.
    const auto judgement = inMiddle.find(preview.timestamp);
    ASSERT_NE(judgement, inMiddle.end());
    if (judgement->second) {
      ++present;
      EXPECT_GT(fill[0], 45) << fill << ": filled cyan, a quarter strong";
      EXPECT_GT(fill[1], 45) << fill;
      EXPECT_LT(fill[2], 25) << fill;
      EXPECT_LT(outline[2] + 60, outline[0]) << outline << ": a cyan outline";
    } else {
      ++empty;
      EXPECT_NEAR(fill[0], 32, 10) << fill << ": translucent grey";
      EXPECT_NEAR(fill[2], 32, 10) << fill;
      EXPECT_GT(outline[2], 150) << outline << ": a white outline";
      EXPECT_NEAR(outline[2], outline[0], 60) << outline;
    }
  }
  EXPECT_GE(boxed.size(), 2u) << "frames with a box, of " << inRange << " previews";
  EXPECT_GE(present, 1) << "region drawings with an object in the middle";
  EXPECT_GE(empty, 1) << "region drawings without";
}

}  // namespace agent_road_preview_test
