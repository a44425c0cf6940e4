/*
 * Checks the drawing of tracked objects at two levels. The first tests call the drawing function
 * directly on a small black image and compare whole images or single pixels picked from the box
 * and tab geometry. The later ones push tasks through the node on the test's thread, then run the
 * drawing it sent and compare the result with the same expectations. Settings persist in a node
 * between pushes, so the order of settle and push calls within a test matters.
 */
#include "preview/bbox_preview_proxy_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "direct_node.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"

namespace bbox_preview_proxy_handler_test {

using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;

const cv::Size kImage(300, 200);
// Boxes are fractions of the whole 300 x 200 image: 0.2 of the width is x = 60, 0.5 of the height
// is y = 100. The module crop is left empty and switched off by the last argument.
const CroppNormalizer kWhole(cv::Rect(0, 0, 300, 200), cv::Rect(), false);

cv::Mat draw(const std::string& objects, const BboxDrawingSettings& settings = {},
             const CroppNormalizer& normalizer = kWhole) {
  cv::Mat image(kImage, CV_8UC3, cv::Scalar::all(0));
  makeBboxDrawing(JSONSerializer::deserialize(objects), normalizer, settings)(image, nullptr);
  return image;
}

// The largest difference of any channel is 0, so the images agree in every pixel.
bool same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }
// countNonZero takes one channel only; reshape(1) lays the three channels side by side.
bool black(const cv::Mat& image) { return cv::countNonZero(image.reshape(1)) == 0; }

// With 3 pixels the line covers its centre and a pixel on each side, so a single probed pixel hits
// it reliably.
BboxDrawingSettings thick() {
  BboxDrawingSettings s;
  s.lineThickness = 3;
  return s;
}

// A tracked box from (60, 100) to (120, 160), in the middle of a 3-pixel
// line on its left side.
const char* const kBox = R"("bbox": [0.2, 0.5, 0.4, 0.8])";
// at() takes the row first: y = 130 is halfway down the side, x = 60 is the side itself.
cv::Vec3b leftSide(const cv::Mat& image) { return image.at<cv::Vec3b>(130, 60); }

TEST(BboxPreviewProxyTest, WhichObjectsAreDrawnAndWhere) {
  // The prefix leaves the JSON object open, kBox adds the "bbox" member and the suffix closes it.
  // The other tests build their objects in the same way.
  const cv::Mat box = draw(std::string(R"([{"id": 5, )") + kBox + "}]");
  EXPECT_FALSE(black(box));
  EXPECT_TRUE(black(draw(std::string(R"([{"id": 5, "processing_only": true, )") + kBox + "}]")));
  EXPECT_TRUE(same(draw(std::string(R"([{"id": 5, "processing_only": 0, )") + kBox + "}]"), box));
  EXPECT_TRUE(same(draw(std::string(R"({"k": {"id": 5, )") + kBox + "}}"), box))
      << "a map of objects";
  EXPECT_TRUE(same(draw(R"([{"id": 5, "bbox": [0.4, 0.8, 0.2, 0.5]}])"), box))
      << "reversed corners";
  EXPECT_TRUE(same(draw(R"([{"id": 5, "bbox": [-0.5, -2, 1.5, 3]}])"),
                   draw(R"([{"id": 5, "bbox": [0, 0, 1, 1]}])")))
      << "clamped to the crop";
  EXPECT_TRUE(same(draw(R"([{"id": 17}])"), draw(R"([{"id": 17, "class": "obj"}])")));
  // Another class has to change the image, which shows that the class reaches the label and gives
  // the equalities around it a meaning.
  EXPECT_FALSE(same(draw(R"([{"id": 17}])"), draw(R"([{"id": 17, "class": "car"}])")));
  EXPECT_TRUE(same(draw(R"([{"id": 17, "class": "obj"}])"), draw(R"([{"id": 17.9}])")))
      << "a float id is truncated";

  // Without a box: a zero box at the module crop's corner, with its label.
  const CroppNormalizer module(cv::Rect(0, 0, 300, 200), cv::Rect(50, 120, 100, 40), true);
  const cv::Mat origin = draw(R"([{"id": 17}])", thick(), module);
  EXPECT_EQ(origin.at<cv::Vec3b>(120, 50), cv::Vec3b(0, 255, 0));
  // The tab starts at x = 50 - 3 + 1 = 48 and the text at 50 + 3 = 53, so column 49 shows the
  // tab's colour with no white letter over it.
  EXPECT_EQ(origin.at<cv::Vec3b>(118, 49), cv::Vec3b(0, 255, 0)) << "the tab above";
  EXPECT_EQ(cv::countNonZero(origin.rowRange(124, 200).reshape(1)), 0) << "nothing below";
  EXPECT_TRUE(black(draw(R"([])"))) << "no objects";
}

TEST(BboxPreviewProxyTest, ColoursByTrackAndRegion) {
  struct Case {
    // The start of a JSON object, up to where kBox is appended.
    const char* object;
    // In B, G, R order, as the image stores it.
    cv::Vec3b color;
    bool label;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"id": 5, )", {0, 255, 0}, true, "tracked: the object colour"},
      {R"({"id": 5, "presence": [{}], )", {255, 255, 127}, true, "tracked, in a region"},
      {R"({"id": 5, "presence": "door", )", {255, 255, 127}, true, "a scalar presence"},
      {R"({"id": 5, "presence": [], )", {0, 255, 0}, true, "an empty presence"},
      {R"({"id": 9223372036854775807, )", {0, 0, 255}, false, "untracked"},
      {R"({"id": 9223372036854775807, "presence": [{}], )",
       {255, 0, 127},
       false,
       "untracked, in a region"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat image = draw(std::string("[") + c.object + kBox + "}]", thick());
    EXPECT_EQ(leftSide(image), c.color);
    // The tab spans x from 60 - 3 + 1 = 58 and ends at y = 100, and the text starts at 63, so (59,
    // 90) is plain tab. Without a label the pixel stays black and differs from the colour.
    EXPECT_EQ(image.at<cv::Vec3b>(90, 59) == c.color, c.label) << "the tab";
  }

  BboxDrawingSettings blue = thick();
  blue.objectColor = cv::Scalar(255, 0, 0);
  EXPECT_EQ(leftSide(draw(std::string(R"([{"id": 5, )") + kBox + "}]", blue)),
            cv::Vec3b(255, 0, 0));
}

TEST(BboxPreviewProxyTest, TheTabCoversTheBoxAndGrowsForALongLabel) {
  // A box 150 pixels wide: the tab spans it, and no further.
  const cv::Mat wide = draw(R"([{"id": 1, "class": "a", "bbox": [0.1, 0.5, 0.6, 0.9]}])", thick());
  // The box runs from x = 30 to 180, and the tab ends at 30 - 1 + 3 + 150 = 182: 178 is inside,
  // 185 outside.
  EXPECT_EQ(wide.at<cv::Vec3b>(95, 178), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(wide.at<cv::Vec3b>(95, 185), cv::Vec3b(0, 0, 0));
  // A box 15 pixels wide under a long label: the tab reaches far right.
  const cv::Mat narrow =
      draw(R"([{"id": 123456, "class": "pedestrian", "bbox": [0.1, 0.5, 0.15, 0.9]}])", thick());
  // Row 99 lies in the tab but below the text's baseline at 100 - 3 - 2 = 95, clear of the strokes
  // there.
  EXPECT_EQ(narrow.at<cv::Vec3b>(99, 200), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(narrow.at<cv::Vec3b>(130, 200), cv::Vec3b(0, 0, 0)) << "the box stays narrow";
}

TEST(BboxPreviewProxyTest, MalformedObjectsAreSkippedAndTheOthersDrawn) {
  const std::string good = std::string(R"({"id": 5, )") + kBox + "}";
  const cv::Mat alone = draw("[" + good + "]");
  // In turn: no object at all, no "id", an "id" that is no number, an unreadable flag, and a
  // "bbox" too short or with a text in it.
  const char* const kBad[] = {
      R"(7)",
      R"("text")",
      R"({"bbox": [0.1, 0.1, 0.2, 0.2]})",
      R"({"id": "five", "bbox": [0.1, 0.1, 0.2, 0.2]})",
      R"({"id": [5], "bbox": [0.1, 0.1, 0.2, 0.2]})",
      R"({"id": 6, "processing_only": "no", "bbox": [0.1, 0.1, 0.2, 0.2]})",
      R"({"id": 6, "bbox": [0.1, 0.1]})",
      R"({"id": 6, "bbox": [0.1, 0.1, "x", 0.2]})",
  };
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    // The bad object comes first, so the test fails if it ends the loop or leaves something behind
    // in the Box that the drawing reuses for the next object.
    EXPECT_TRUE(same(draw(std::string("[") + bad + ", " + good + "]"), alone));
  }
  // A bool id is a number: true is track 1.
  EXPECT_TRUE(same(draw(std::string(R"([{"id": true, )") + kBox + "}]"),
                   draw(std::string(R"([{"id": 1, )") + kBox + "}]")));
  // Settings OpenCV refuses skip the boxes; nothing escapes.
  BboxDrawingSettings huge;
  // Far above the thickness OpenCV accepts; its exception is caught for each box inside the
  // drawing.
  huge.lineThickness = 1 << 20;
  EXPECT_NO_THROW(draw("[" + good + "]", huge));
}

Context trackingTask() {
  Context task = JSONSerializer::deserialize(
      std::string(R"({"stream_uuid": "cam1", "timestamp_millisec": 40, "objects": [{"id": 5, )") +
      kBox + "}]}");
  // The crop is stored as a cv::Rect, which JSON text cannot express. It equals the crop of
  // kWhole, so what the node draws can be compared with draw().
  task["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 300, 200);
  return task;
}

cv::Mat drawSent(const Queue::Task& task) {
  cv::Mat image(kImage, CV_8UC3, cv::Scalar::all(0));
  task.at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
  return image;
}

TEST(BboxPreviewProxyTest, NodeSendsTheTaskOnWithItsDrawing) {
  node_testing::DirectNode node(getBboxPreviewProxyHandlerConstructor());
  // Before any settings the font thickness is 2.
  node.push("tracks_in", trackingTask());
  ASSERT_EQ(node.sent.size(), 1u);
  BboxDrawingSettings unset;
  unset.fontThickness = 2.0f;
  EXPECT_TRUE(
      same(drawSent(node.sent[0]), draw(R"([{"id": 5, "bbox": [0.2, 0.5, 0.4, 0.8]}])", unset)));
  // The struct's own default is 1, so this shows that the node used its separate fallback of 2.
  EXPECT_FALSE(same(drawSent(node.sent[0]), draw(R"([{"id": 5, "bbox": [0.2, 0.5, 0.4, 0.8]}])")));
  EXPECT_EQ(node.sent[0].at("proxy_id").as<std::string>(), "");

  // Only the first three colour elements are read; the 99 is ignored.
  node.settle(R"({"id": "boxes", "line_thickness": 3, "font_size": 0.5,
                  "object_color": [255, 0, 0, 99]})");
  Context task = trackingTask();
  task["module_cropped_rect"] = cv::Rect(150, 0, 150, 200);
  node.push("tracks_in", task);
  ASSERT_EQ(node.sent.size(), 2u);
  const Queue::Task& sent = node.sent[1];
  EXPECT_EQ(sent.type, QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK);
  EXPECT_EQ(sent.at("proxy_id").as<std::string>(), "boxes");
  EXPECT_EQ(sent.at("stream_uuid").as<std::string>(), "cam1");
  EXPECT_EQ(sent.at("timestamp_millisec").get_as<int>(), 40);
  // Placed in the module crop: x 150 + 0.2 * 150 = 180, in blue.
  EXPECT_EQ(drawSent(sent).at<cv::Vec3b>(130, 180), cv::Vec3b(255, 0, 0));

  // "object_color" that is no array gives green.
  node.settle(R"({"id": "boxes", "line_thickness": 3, "object_color": "red"})");
  node.push("tracks_in", trackingTask());
  // Each settle replaces all stored values, so the blue from before does not survive a colour that
  // cannot be used.
  EXPECT_EQ(leftSide(drawSent(node.sent.back())), cv::Vec3b(0, 255, 0));

  // A task without its crop is refused, and nothing is sent.
  Context bare = trackingTask();
  bare.erase("camera_frame_data");
  // The crop is read before anything is sent, so the count stays at 3.
  EXPECT_THROW(node.push("tracks_in", bare), std::exception);
  EXPECT_EQ(node.sent.size(), 3u);
}

TEST(BboxPreviewProxyTest, SettingsErrorsKeepTheEarlierSettings) {
  node_testing::DirectNode node(getBboxPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "boxes", "object_color": [255, 0, 0]})");
  struct Case {
    const char* settings;
    // An empty text matches any message; that case checks only the type.
    const char* error;  // how its text begins
    bool outOfRange;
  };
  const Case kCases[] = {
      {R"({"line_thickness": 2})", "map::at", true},
      {R"({"id": 7})", "Context type mismatch: ", false},
      {R"({"id": "b", "object_color": [1, 2]})", "", true},
      {R"({"id": "b", "object_color": [1, "green", 3]})", "(retype_as): Bad conversion error!",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    try {
      node.settle(c.settings);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // Tells a missing member or element from a value of the wrong type.
      EXPECT_EQ(dynamic_cast<const std::out_of_range*>(&e) != nullptr, c.outOfRange);
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // The slice is read in full into locals before the node's data is written. With [1, 2] two
    // elements were already read when the third threw, yet the stored colour is still the first
    // one.
    EXPECT_EQ(node.data.at("id").as<std::string>(), "boxes");
    EXPECT_EQ(node.data.at("object_color").as<cv::Scalar>(), cv::Scalar(255, 0, 0, 0));
  }
}

}  // namespace bbox_preview_proxy_handler_test
