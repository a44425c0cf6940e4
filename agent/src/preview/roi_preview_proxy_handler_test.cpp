#include "preview/roi_preview_proxy_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "direct_node.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"

namespace roi_preview_proxy_handler_test {

using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;

const cv::Vec3b kOriginal(40, 80, 120);

std::shared_ptr<RegionsData> regions(const std::string& json) {
  return std::make_shared<RegionsData>(JSONSerializer::deserialize(json));
}

cv::Mat draw(const std::shared_ptr<RegionsData>& data, const std::string& objects = "[]",
             cv::Vec3b background = cv::Vec3b(0, 0, 0), cv::Size size = cv::Size(640, 480),
             const PreviewFont& font = nullptr) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(background[0], background[1], background[2]));
  makeRegionsDrawing(JSONSerializer::deserialize(objects), data)(image, font);
  return image;
}

// Each channel of `got` is 0.25 * fill + 0.75 * original, within 1.
void expectBlend(cv::Vec3b got, cv::Vec3d fill, cv::Vec3b original) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], 0.25 * fill[i] + 0.75 * original[i], 1.0) << "channel " << i;
}

bool red(cv::Vec3b p) { return p[2] > 150 && p[1] < 60 && p[0] < 60; }

// Two undirected squares: "a" on the left, "b" on the right, named "".
const char* const kTwoSquares = R"([
    {"id": "a", "name": "", "points": [{"x": 0.1, "y": 0.1}, {"x": 0.4, "y": 0.1},
                                       {"x": 0.4, "y": 0.4}, {"x": 0.1, "y": 0.4}]},
    {"id": "b", "name": "", "points": [{"x": 0.6, "y": 0.1}, {"x": 0.9, "y": 0.1},
                                       {"x": 0.9, "y": 0.4}, {"x": 0.6, "y": 0.4}]}])";
const cv::Point kInsideA(150, 100);
const cv::Point kInsideB(480, 100);

TEST(RoiPreviewProxyTest, FillsAndOutlinesByPresence) {
  const auto data = regions(kTwoSquares);
  const cv::Mat image =
      draw(data, R"([{"id": 3, "presence": [{"object": {"id": "b"}}]}])", kOriginal);
  expectBlend(image.at<cv::Vec3b>(kInsideA), {128, 128, 128}, kOriginal);
  expectBlend(image.at<cv::Vec3b>(kInsideB), {255, 255, 0}, kOriginal);
  // The outlines (x 64 and 384): white, and cyan for the present one; the
  // fill under them is blended in.
  const cv::Vec3b white = image.at<cv::Vec3b>(100, 64);
  const cv::Vec3b cyan = image.at<cv::Vec3b>(100, 384);
  EXPECT_GT(white[0], 200);
  EXPECT_GT(white[2], 200);
  EXPECT_GT(cyan[0], 200);
  EXPECT_LT(cyan[2], 140);
  EXPECT_EQ(image.at<cv::Vec3b>(300, 320), kOriginal) << "outside every region";
}

TEST(RoiPreviewProxyTest, WhichObjectsMakeARegionPresent) {
  struct Case {
    const char* objects;
    bool present;
    const char* why;
  };
  const Case kCases[] = {
      {R"([{"id": 3, "presence": [{"object": {"id": "b"}}]}])", true, "named"},
      {R"({"x": {"id": 3.5, "presence": {"k": {"object": {"id": "b"}}}}})", true,
       "maps of objects and entries, a float id"},
      {R"([{"id": 9223372036854775807, "presence": [{"object": {"id": "b"}}]}])", false,
       "untracked"},
      {R"([{"id": 3, "presence": []}])", false, "empty presence"},
      {R"([{"id": 3}])", false, "no presence"},
      // Malformed: skipped, while the good object after them still counts
      // in the next table.
      {R"([7, {"presence": [{"object": {"id": "b"}}]}])", false, "no map, no id"},
      {R"([{"id": "3", "presence": [{"object": {"id": "b"}}]}])", false, "a text id"},
      {R"([{"id": true, "presence": [{"object": {"id": "b"}}]}])", false, "a bool id"},
      {R"([{"id": 3, "presence": "b"}])", false, "a scalar presence"},
      {R"([{"id": 3, "presence": [4, {"object": 3}, {"object": {"id": [1]}}, {"object": {}}]}])",
       false, "entries without a text id"},
  };
  const auto data = regions(kTwoSquares);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Vec3b inside = draw(data, c.objects).at<cv::Vec3b>(kInsideB);
    EXPECT_EQ(inside, c.present ? cv::Vec3b(64, 64, 0) : cv::Vec3b(32, 32, 32));
  }
  // Malformed objects and entries beside a good one: the good one counts.
  const cv::Mat mixed = draw(data, R"([7, {"id": "x"}, {"id": 1, "presence": "b"},
      {"id": 2, "presence": [5, {"object": {"id": {}}}, {"object": {"id": "b"}}]}])");
  EXPECT_EQ(mixed.at<cv::Vec3b>(kInsideB), cv::Vec3b(64, 64, 0));

  // A presence id that is the bool true names the region "true".
  const auto named = regions(R"([{"id": "true", "name": "", "points": [{"x": 0, "y": 0},
      {"x": 1, "y": 0}, {"x": 1, "y": 1}, {"x": 0, "y": 1}]}])");
  EXPECT_EQ(
      draw(named, R"([{"id": 3, "presence": [{"object": {"id": true}}]}])").at<cv::Vec3b>(240, 320),
      cv::Vec3b(64, 64, 0));
}

TEST(RoiPreviewProxyTest, Arrows) {
  // The directed square of 0.25..0.75 with direction (1, 0) on 640 x 480:
  // the arrow runs from (320, 240) to (480, 240), its head is the triangle
  // (470, 246), (490, 240), (470, 234).
  const cv::Mat square = draw(regions(R"([{"id": "s", "name": "",
      "points": [{"x": 0.25, "y": 0.25}, {"x": 0.75, "y": 0.25}, {"x": 0.75, "y": 0.75},
                 {"x": 0.25, "y": 0.75}],
      "trigger_settings": {"direction": {"x": 1, "y": 0}}}])"));
  for (int x : {330, 400, 460, 476, 486}) EXPECT_TRUE(red(square.at<cv::Vec3b>(240, x))) << x;
  EXPECT_TRUE(red(square.at<cv::Vec3b>(244, 472))) << "the head's width";
  EXPECT_FALSE(red(square.at<cv::Vec3b>(249, 472)));
  EXPECT_FALSE(red(square.at<cv::Vec3b>(240, 494))) << "beyond the head";
  EXPECT_FALSE(red(square.at<cv::Vec3b>(240, 300))) << "behind the centre";

  // No direction: a single point at the centre (373, 200) of the triangle,
  // faint as OpenCV draws a line of no length; the rest of its inside keeps
  // the fill's 0.25 * 128.
  const cv::Mat point = draw(regions(R"([{"id": "s", "name": "",
      "points": [{"x": 0.25, "y": 0.25}, {"x": 0.75, "y": 0.25}, {"x": 0.75, "y": 0.75}],
      "trigger_settings": {}}])"));
  cv::Mat inside;
  cv::extractChannel(point(cv::Rect(340, 170, 70, 60)), inside, 2);
  const cv::Rect dot = cv::boundingRect(inside > 32);
  EXPECT_GT(dot.area(), 0);
  EXPECT_TRUE(cv::Rect(372, 199, 3, 3).contains(dot.tl() + cv::Point(340, 170))) << dot;
  EXPECT_TRUE(cv::Rect(372, 199, 3, 3).contains(dot.br() + cv::Point(339, 169))) << dot;

  // A line across its own direction: no outline point lies ahead of its
  // centre, and the arrow still shows, 30 pixels long.
  const cv::Mat line = draw(regions(R"([{"id": "l", "name": "",
      "points": [{"x": 0.5, "y": 0}, {"x": 0.5, "y": 1}],
      "trigger_settings": {"direction": {"x": 1, "y": 0}}}])"));
  for (int x : {330, 345, 355}) EXPECT_TRUE(red(line.at<cv::Vec3b>(240, x))) << x;
  EXPECT_FALSE(red(line.at<cv::Vec3b>(240, 365)));
}

TEST(RoiPreviewProxyTest, LabelsOnePointRegionsAndPixelPointsKept) {
  // One point: a point-sized fill, a zero-length outline and the label
  // just above it, with Hershey text.
  const cv::Mat one = draw(regions(R"([{"id": "p", "name": "Gate",
      "points": [{"x": 0.5, "y": 0.5}]}])"));
  cv::Mat gray;
  cv::extractChannel(one, gray, 1);
  const cv::Rect ink = cv::boundingRect(gray);
  EXPECT_GT(ink.area(), 0);
  EXPECT_NEAR(ink.x + ink.width / 2, 320, 4);
  EXPECT_LE(ink.y + ink.height, 242) << ink;
  EXPECT_GE(ink.y, 240 - 25) << ink;

  // With the stream's font, the same place.
  const char* const kFont = "/usr/share/fonts/truetype/freefont/FreeMono.ttf";
  if (std::filesystem::exists(kFont)) {
    PreviewFont font = cv::freetype::createFreeType2();
    font->loadFontData(kFont, 0);
    const cv::Mat withFont = draw(regions(R"([{"id": "p", "name": "Gate",
        "points": [{"x": 0.5, "y": 0.5}]}])"),
                                  "[]", {0, 0, 0}, {640, 480}, font);
    cv::extractChannel(withFont, gray, 1);
    const cv::Rect text = cv::boundingRect(gray);
    EXPECT_NEAR(text.x + text.width / 2, 320, 4);
    EXPECT_LE(text.y + text.height, 252) << text;
    EXPECT_GE(text.y, 240 - 25) << text;
  }

  // Drawings on one size compute the pixel points once.
  const auto data = regions(kTwoSquares);
  draw(data);
  RegionData& a = data->regions.at("a");
  a.pixelPoints.clear();
  EXPECT_EQ(draw(data).at<cv::Vec3b>(kInsideA), cv::Vec3b(0, 0, 0)) << "not recomputed";
  EXPECT_EQ(draw(data, "[]", {0, 0, 0}, {320, 240}).at<cv::Vec3b>(kInsideA / 2),
            cv::Vec3b(32, 32, 32));
  EXPECT_EQ(a.pixelPoints.front(), cv::Point(32, 24));
}

Context trackingTask(const char* stream) {
  Context task = JSONSerializer::deserialize(
      R"({"timestamp_millisec": 40, "objects": [{"id": 3, "presence": [{"object": {"id": "b"}}]}]})");
  task["stream_uuid"] = stream;
  return task;
}

std::string settings(const char* regionsJson, const char* stream = R"("cam1")") {
  return std::string(R"({"id": "rois", "stream_uuid": )") + stream + R"(, "regions": )" +
         regionsJson + "}";
}

TEST(RoiPreviewProxyTest, NodeDrawsOnlyForItsStream) {
  node_testing::DirectNode node(getROIPreviewProxyHandlerConstructor());
  node.settle(settings(kTwoSquares).c_str());
  node.push("tracks_in", trackingTask("cam2"));
  EXPECT_TRUE(node.sent.empty()) << "another stream";
  node.push("tracks_in", trackingTask("cam1"));
  ASSERT_EQ(node.sent.size(), 1u);
  const Queue::Task& sent = node.sent[0];
  EXPECT_EQ(sent.type, QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK);
  EXPECT_EQ(sent.at("proxy_id").as<std::string>(), "rois");
  EXPECT_EQ(sent.at("stream_uuid").as<std::string>(), "cam1");
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
  sent.at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
  EXPECT_EQ(image.at<cv::Vec3b>(kInsideB), cv::Vec3b(64, 64, 0));

  struct Case {
    std::string settings;
    const char* why;
  };
  const Case kNoRegions[] = {
      {settings(R"({"a": {}})"), "regions as a map"},
      {settings("7"), "regions as a scalar"},
      {settings(kTwoSquares, "{}"), "a stream that holds nothing"},
  };
  for (const Case& c : kNoRegions) {
    SCOPED_TRACE(c.why);
    node.sent.clear();
    node.settle(c.settings.c_str());
    node.push("tracks_in", trackingTask("cam1"));
    EXPECT_TRUE(node.sent.empty());
  }

  // A failing fetch leaves no regions, and the id of the last good one.
  node.settle(settings(kTwoSquares).c_str());
  node.sent.clear();
  EXPECT_ANY_THROW(node.settle(R"({"id": "other", "stream_uuid": "cam1",
                                   "regions": [{"name": "no id"}]})"));
  node.push("tracks_in", trackingTask("cam1"));
  EXPECT_TRUE(node.sent.empty());
  EXPECT_EQ(node.data.at("id").as<std::string>(), "rois");
  EXPECT_ANY_THROW(node.settle(R"({"id": "rois", "regions": []})")) << "no stream_uuid";
  Context noStream = trackingTask("cam1");
  noStream.erase("stream_uuid");
  EXPECT_ANY_THROW(node.push("tracks_in", noStream));
}

}  // namespace roi_preview_proxy_handler_test
