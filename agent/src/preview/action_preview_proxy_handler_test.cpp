// The action preview node: its functors on the test's thread (DirectNode),
// and where its drawings put the text on a black image: red pixels inside
// the box OpenCV measures for the text at the expected origin, none outside.
#include "preview/action_preview_proxy_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "direct_node.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"

namespace action_preview_proxy_handler_test {

using node_testing::DirectNode;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

// Both the "crop_rect" of the tasks and the image the drawings run on have this size, so a
// fraction of the frame crop times 1280 or 720 is a pixel position in the image.
const cv::Size kFrame(1280, 720);

// The box of `text` written at `origin` (its baseline's left end), with the
// anti-aliased rim of the strokes.
cv::Rect textBox(const std::string& text, cv::Point origin) {
  // getTextSize gives the height above the baseline and, separately, the depth below it. The
  // rectangle therefore starts at origin.y - height - rim and ends at origin.y + baseline + rim,
  // so the tail of a "g" still counts as inside.
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, action_preview::kFontFace, action_preview::kFontScale,
                                        action_preview::kTextThickness, &baseline);
  const int rim = action_preview::kTextThickness;
  return cv::Rect(origin.x - rim, origin.y - size.height - rim, size.width + 2 * rim,
                  size.height + baseline + 2 * rim);
}

// The bounding box of the red pixels; empty when there are none.
cv::Rect redPixels(const cv::Mat& image) {
  // Images are in B, G, R order, so channel 2 is red. Faint anti-aliased pixels count as well,
  // because every non-zero value is collected.
  cv::Mat red;
  cv::extractChannel(image, red, 2);
  std::vector<cv::Point> points;
  cv::findNonZero(red, points);
  cv::Mat others;
  cv::extractChannel(image, others, 0);
  EXPECT_EQ(cv::countNonZero(others), 0) << "only red is drawn";
  // An image without red gives an empty rectangle, which the callers read as "nothing written".
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

Context task(const std::string& har, bool moduleCrop) {
  // A tracking task as the node receives it. An empty `har` leaves "har_data" out altogether, and
  // `moduleCrop` adds a second, smaller crop at (100, 50) that the boxes are then placed in
  // instead of the frame crop.
  Context t;
  t["stream_uuid"] = "cam1";
  t["timestamp_millisec"] = uint64_t{1000};
  t["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, kFrame.width, kFrame.height);
  if (moduleCrop) t["module_cropped_rect"] = cv::Rect(100, 50, 640, 480);
  if (!har.empty()) t["har_data"] = JSONSerializer::deserialize(har);
  return t;
}

cv::Mat drawnBy(const Queue::Task& sent) {
  cv::Mat image(kFrame, CV_8UC3, cv::Scalar::all(0));
  // The drawing gets no FreeType font here, so it has to manage with a null one.
  sent.at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
  return image;
}

TEST(ActionPreviewProxy, SettingsAndTasks) {
  DirectNode node(getActionPreviewProxyHandlerConstructor());
  // The refused settings leave the node usable: the same node is settled properly next.
  expectThrowText<std::out_of_range>([&] { node.settle("{}"); }, "map::at: no member \"id\"");
  node.settle(R"({"id": "actions"})");
  // A task without "har_data" is still sent on with a drawing, one that writes nothing.
  node.push("tracks_in", task("", false));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].type, QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK);
  EXPECT_EQ(node.sent[0].at("proxy_id").get<std::string>(), "actions");
  EXPECT_EQ(node.sent[0].at("stream_uuid").get<std::string>(), "cam1");
  Context bare = task("", false);
  bare["camera_frame_data"].erase("crop_rect");
  // Without a frame crop the boxes cannot be placed. The functor throws before it sends, so the
  // count below stays at 1.
  expectThrowText<std::out_of_range>([&] { node.push("tracks_in", bare); },
                                     "map::at: no member \"crop_rect\"");
  EXPECT_EQ(node.sent.size(), 1u);
}

TEST(ActionPreviewProxy, WritesEachActionAtTheTopLeftOfItsBox) {
  struct Case {
    const char* why;
    const char* har;
    bool moduleCrop;
    const char* text;  // nullptr: nothing written
    // The left end of the expected baseline: the crop's corner plus the box's smaller x and y
    // scaled to the crop, plus 22 and 48. Not read when `text` is null.
    cv::Point origin;
  };
  const Case cases[] = {
      {"no har_data", "", false, nullptr, {}},
      {"har_data without processes", R"({"windows": []})", false, nullptr, {}},
      {"har_data that is no map", "[1, 2]", false, nullptr, {}},
      {"processing_only",
       R"({"processes": [{"action": "sit", "processing_only": true}]})",
       false,
       nullptr,
       {}},
      {"an empty action",
       R"({"processes": [{"action": "", "bbox": [0.5, 0.2, 0.25, 0.6]}]})",
       false,
       nullptr,
       {}},
      {"corners in any order, frame crop: 0.25 * 1280 + 22, 0.2 * 720 + 48",
       R"({"processes": [{"action": "sit", "bbox": [0.5, 0.2, 0.25, 0.6]}]})",
       false,
       "sit",
       {342, 192}},
      {"module crop: 100 + 160 + 22, 50 + 96 + 48",
       R"({"processes": [{"action": "sit", "bbox": [0.5, 0.2, 0.25, 0.6]}]})",
       true,
       "sit",
       {282, 194}},
      {"no bbox", R"({"processes": [{"action": "fall"}]})", false, "fall", {22, 48}},
      {"no bbox, module crop", R"({"processes": [{"action": "fall"}]})", true, "fall", {122, 98}},
      {"-0.3 counts as 0",
       R"({"processes": [{"action": "lie", "bbox": [-0.3, -0.5, 0.5, 0.5]}]})",
       false,
       "lie",
       {22, 48}},
      {"1.7 counts as 1: the module crop's right edge",
       R"({"processes": [{"action": "lie", "bbox": [1.7, 0.2, 1.9, 0.6]}]})",
       true,
       "lie",
       {762, 194}},
      {"processes that cannot be read are skipped, the next one written",
       R"({"processes": [{"action": 7, "bbox": [0.1, 0.1, 0.2, 0.2]},
                         {"action": true},
                         {"action": "sit", "bbox": [0.1, 0.1, 0.2]},
                         {"action": "sit", "bbox": [0.1, "a", 0.2, 0.2]},
                         {"bbox": [0.1, 0.1, 0.2, 0.2]},
                         "fight",
                         {"action": "sit", "processing_only": "no"},
                         {"action": "fight", "bbox": [0.5, 0.2, 0.25, 0.6]}]})",
       false,
       "fight",
       {342, 192}},
  };
  DirectNode node(getActionPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "actions"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The node is shared by all cases, so the earlier task has to go for sent[0] to be this
    // case's.
    node.sent.clear();
    node.push("tracks_in", task(c.har, c.moduleCrop));
    // Sending does not depend on the content: cases that write nothing send a task too, and only
    // its drawing differs.
    ASSERT_EQ(node.sent.size(), 1u);
    const cv::Rect red = redPixels(drawnBy(node.sent[0]));
    if (c.text == nullptr) {
      EXPECT_TRUE(red.empty()) << red;
      continue;
    }
    const cv::Rect box = textBox(c.text, c.origin);
    // An empty rectangle would pass the containment check below without any text, so it is ruled
    // out first.
    ASSERT_FALSE(red.empty());
    // The intersection equals `red` only when all red lies inside `box`. This also catches a
    // process that should have been skipped: one at [0.1, 0.1, 0.2, 0.2] would be written at 128 +
    // 22 = 150, far left of the "fight" expected at 342.
    EXPECT_EQ(red & box, red) << "red at " << red << " outside " << box;
    // Nothing left of the text: its first stroke starts within a few pixels.
    EXPECT_LE(red.x - c.origin.x, 5) << red;
    // A lower bound on the extent, so that a stray dot or a much smaller font does not pass as the
    // text.
    EXPECT_GE(red.area(), box.area() / 3) << red;
  }
}

}  // namespace action_preview_proxy_handler_test
