// The skeleton preview node: its functors on the test's thread (DirectNode),
// and its drawings compared pixel by pixel on black images with the same
// figures drawn by hand.
#include "preview/skeletons_preview_proxy_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "direct_node.h"
#include "queue/queue_base_types.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"

namespace skeletons_preview_proxy_handler_test {

using node_testing::DirectNode;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

// The expected figures use their own colours, radius and line widths instead of the handler's
// constants, so a change of those constants shows up as a failing comparison.
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kInRegion(135, 0, 75);

cv::Mat black(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar::all(0)); }

// The pixels where two images differ.
int differences(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  // countNonZero takes one channel, so reshape(1) lays the three channels side by side. A magenta
  // pixel against black therefore adds 2 to the result, not 1; the tests compare with 0, where
  // that makes no difference.
  return cv::countNonZero(diff.reshape(1));
}

void dot(cv::Mat& image, cv::Point at, const cv::Scalar& color = kMagenta) {
  cv::circle(image, at, 4, color, cv::FILLED, cv::LINE_8);
}
void bone(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& color = kMagenta) {
  cv::line(image, a, b, color, 2, cv::LINE_8);
}
void dash(cv::Mat& image, cv::Point a, cv::Point b) {
  cv::line(image, a, b, kMagenta, 1, cv::LINE_8);
}

// The default normaliser has no crop, so points are fractions of the whole image. The drawing does
// not use its font argument, which is why nullptr will do.
cv::Mat draw(const std::string& objects, cv::Size size, double threshold = 0.5,
             const CroppNormalizer& normalizer = CroppNormalizer(cv::Rect(), cv::Rect(), false)) {
  cv::Mat image = black(size);
  skeletons_preview::makeSkeletonsDrawing(JSONSerializer::deserialize(objects), threshold,
                                          normalizer)(image, nullptr);
  return image;
}

// --- The node ---------------------------------------------------------------------

Context task(const std::string& objects) {
  // Holds what the functor and the assertions below need: the stream id is expected again on the
  // sent task, and without the frame data the push throws.
  Context t;
  t["stream_uuid"] = "cam1";
  t["timestamp_millisec"] = uint64_t{1000};
  t["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 400, 200);
  t["objects"] = JSONSerializer::deserialize(objects);
  return t;
}

// On a 400 x 200 image the elbow lies at (100, 100) and the wrist at (300, 100). At the default
// threshold the elbow is confident and the wrist weak.
const char* kArm =
    R"([{"keypoints": {"left_elbow": {"proj": [0.25, 0.5], "confidence": 0.9},
                       "left_wrist": {"proj": [0.75, 0.5], "confidence": 0.3}}}])";

TEST(SkeletonsPreviewProxy, DrawingTasksCarryTheThresholdOfTheirTime) {
  DirectNode node(getSkeletonsPreviewProxyHandlerConstructor());
  // Before the first settings there is no threshold.
  expectThrowText<std::runtime_error>([&] { node.push("tracks_in", task(kArm)); },
                                      "Context has no item keypoint_confidence_threshold");
  // The throw comes while the threshold is read, before anything is sent.
  EXPECT_TRUE(node.sent.empty());

  // No threshold is given here, so the default of 0.5 applies.
  node.settle(R"({"id": "skeletons"})");
  node.push("tracks_in", task(kArm));
  // With 0.95 the elbow's 0.9 becomes weak as well.
  node.settle(R"({"id": "skeletons", "keypoint_confidence_threshold": 0.95})");
  node.push("tracks_in", task(kArm));
  ASSERT_EQ(node.sentTypes(),
            (std::vector<std::string>{QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK,
                                      QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK}));
  for (const Queue::Task& sent : node.sent) {
    EXPECT_EQ(sent.at("proxy_id").get<std::string>(), "skeletons");
    EXPECT_EQ(sent.at("stream_uuid").get<std::string>(), "cam1");
  }
  // The first keeps 0.5 (a dot at the elbow) though the node has 0.95 by
  // now (no dot at all).
  auto drawn = [&](std::size_t i) {
    // Both drawings are run after the second settings, which shows whether the threshold was bound
    // when the task came or is looked up when drawing.
    cv::Mat image = black(cv::Size(400, 200));
    node.sent[i].at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
    return image;
  };
  // at() takes the row first, so this is x 100, y 97: inside the dot of radius 4 around (100,
  // 100), but three rows above the thin dashed bone. Only the dot can colour it.
  EXPECT_EQ(drawn(0).at<cv::Vec3b>(97, 100), cv::Vec3b(255, 0, 255));
  // The dashed bone is still drawn along row 100; the pixel above it stays black because the elbow
  // has lost its dot.
  EXPECT_EQ(drawn(1).at<cv::Vec3b>(97, 100), cv::Vec3b(0, 0, 0));

  // A task without objects draws nothing; one without a crop is refused.
  Context bare = task("[]");
  bare.erase("objects");
  node.push("tracks_in", bare);
  // The third task is sent even without objects; its drawing leaves the image black.
  ASSERT_EQ(node.sent.size(), 3u);
  cv::Mat image = black(cv::Size(40, 20));
  node.sent[2].at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  bare.erase("camera_frame_data");
  expectThrowText<std::out_of_range>([&] { node.push("tracks_in", bare); },
                                     "map::at: no member \"camera_frame_data\"");
  // The refused task adds nothing to the three already sent.
  EXPECT_EQ(node.sent.size(), 3u);
  // Settings need an id, since the sent tasks carry it as their proxy_id.
  expectThrowText<std::out_of_range>(
      [&] { node.settle(R"({"keypoint_confidence_threshold": 1})"); }, "map::at: no member \"id\"");
}

// --- What it draws -----------------------------------------------------------------

struct Case {
  // Shown by SCOPED_TRACE when the case fails, so it says what the case is about.
  const char* why;
  std::string objects;
  cv::Size size;
  // Paints the expected figure onto a black image of the case's size.
  std::function<void(cv::Mat&)> expected;
};

// A key point at fractions (x, y) with a confidence, as JSON.
std::string point(const char* name, double x, double y, double confidence = 0.9) {
  // std::to_string writes six decimals, so 0.0 becomes 0.000000 and is read back as a double. A
  // bare 0 would be an integer, which the handler treats as a missing joint.
  return "\"" + std::string(name) + "\": {\"proj\": [" + std::to_string(x) + ", " +
         std::to_string(y) + "], \"confidence\": " + std::to_string(confidence) + "}";
}
// The extra text goes in front of the key points and has to bring its own trailing comma, as the
// presence cases do.
std::string skeleton(const std::vector<std::string>& points, const std::string& extra = "") {
  std::string text = "{" + extra + "\"keypoints\": {";
  for (std::size_t i = 0; i < points.size(); ++i) text += (i ? ", " : "") + points[i];
  return text + "}}";
}
std::string list(const std::vector<std::string>& objects) {
  std::string text = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) text += (i ? ", " : "") + objects[i];
  return text + "]";
}

// The body joints of the pose models with their places on a 400 x 400
// image: multiples of 25, whose fractions of 400 floats hold exactly.
const std::vector<std::pair<const char*, cv::Point>> kBody = {{"nose", {200, 50}},
                                                              {"left_eye", {175, 50}},
                                                              {"right_eye", {225, 50}},
                                                              {"left_ear", {150, 25}},
                                                              {"right_ear", {250, 25}},
                                                              {"left_shoulder", {125, 100}},
                                                              {"right_shoulder", {275, 100}},
                                                              {"left_elbow", {75, 150}},
                                                              {"right_elbow", {325, 150}},
                                                              {"left_wrist", {50, 200}},
                                                              {"right_wrist", {350, 200}},
                                                              {"left_hip", {150, 200}},
                                                              {"right_hip", {250, 200}},
                                                              {"left_knee", {150, 275}},
                                                              {"right_knee", {250, 275}},
                                                              {"left_ankle", {150, 350}},
                                                              {"right_ankle", {250, 350}}};

cv::Point body(const std::string& name) {
  for (const auto& [joint, at] : kBody)
    if (name == joint) return at;
  // An unknown name gives (0, 0), so a misspelt joint would put a figure in the corner and fail
  // the comparison.
  return {};
}

TEST(SkeletonsPreviewProxy, DrawsDotsAndSolidOrDashedBones) {
  std::vector<std::string> all;
  // Places are multiples of 25 out of 400, that is sixteenths, which six decimals hold exactly: 25
  // / 400 is 0.0625.
  for (const auto& [name, at] : kBody) all.push_back(point(name, at.x / 400.0, at.y / 400.0));
  const std::string elbowWrist[] = {point("left_elbow", 0.25, 0.5, 0.9),
                                    point("left_wrist", 0.75, 0.5, 0.3)};
  const Case cases[] = {
      {"a weak wrist: a dot at the elbow and a dashed bone, a dash every other tenth",
       list({skeleton({elbowWrist[0], elbowWrist[1]})}),
       {400, 200},
       [](cv::Mat& m) {
         dot(m, {100, 100});
         // The bone is 200 pixels long, so a tenth is 20: five dashes start at 100, 140, 180, 220
         // and 260.
         for (int x = 100; x < 300; x += 40) dash(m, {x, 100}, {x + 20, 100});
       }},
      {"a weak elbow: a dot at the wrist and a solid bone",
       list({skeleton({point("left_elbow", 0.25, 0.5, 0.3), point("left_wrist", 0.75, 0.5, 0.9)})}),
       {400, 200},
       [](cv::Mat& m) {
         dot(m, {300, 100});
         // The dash depends on the bone's second joint. A weak first joint loses its dot, but its
         // bone stays solid.
         bone(m, {100, 100}, {300, 100});
       }},
      {"a 100-pixel bone from the corner, weak at its end",
       list({skeleton({point("left_hip", 0.0, 0.0), point("left_knee", 0.5, 0.0, 0.2)})}),
       {200, 50},
       [](cv::Mat& m) {
         // OpenCV clips the circle at the image's edge, so a quarter of the dot is seen.
         dot(m, {0, 0});
         // Here a tenth is 10 pixels, and the dashes lie on the top row.
         for (int x : {0, 20, 40, 60, 80}) dash(m, {x, 0}, {x + 10, 0});
       }},
      {"two joints on one pixel: no bone",
       list({skeleton({point("left_hip", 0.5, 0.5), point("left_knee", 0.5, 0.5, 0.2)})}),
       {200, 50},
       [](cv::Mat& m) {
         // The single dot is the hip's: the knee is weak, and a bone of length zero is left out.
         dot(m, {100, 25});
       }},
      {"the 17 body points: 11 bones, no eyes, no hands or feet",
       list({skeleton(all)}),
       {400, 400},
       [](cv::Mat& m) {
         // Eleven of the table's fifteen bones. The other four need a hand or a foot, which these
         // points lack, and the eyes belong to no bone.
         const std::pair<const char*, const char*> bones[] = {
             {"left_ear", "right_ear"},      {"nose", "left_ear"},
             {"right_ear", "nose"},          {"left_shoulder", "left_elbow"},
             {"left_elbow", "left_wrist"},   {"right_shoulder", "right_elbow"},
             {"right_elbow", "right_wrist"}, {"left_hip", "left_knee"},
             {"left_knee", "left_ankle"},    {"right_hip", "right_knee"},
             {"right_knee", "right_ankle"}};
         // All figures have one colour, so this order need not match the order in which the
         // handler draws.
         for (const auto& [a, b] : bones) {
           bone(m, body(a), body(b));
           dot(m, body(a));
           dot(m, body(b));
         }
       }},
      {"a shoulder without an elbow: its dot only",
       list({skeleton({point("left_shoulder", 0.25, 0.5)})}),
       {400, 200},
       [](cv::Mat& m) {
         dot(m, {100, 100});
       }},
      {"a one-element proj: no dot, its bones skipped",
       list({skeleton({point("left_shoulder", 0.25, 0.5),
                       "\"left_elbow\": {\"proj\": [0.5], \"confidence\": 0.9}",
                       point("left_wrist", 0.75, 0.5)})}),
       {400, 200},
       [](cv::Mat& m) {
         // The shoulder's dot comes from its bone to the missing elbow.
         dot(m, {100, 100});
         // The wrist gets its dot from its own bone to the hand, although the hand is missing too.
         dot(m, {300, 100});
       }},
      {"inside a region: the other colour; an empty presence: magenta",
       list({skeleton({point("left_shoulder", 0.25, 0.5)},
                      R"("presence": [{"object": {"id": "r1"}}], )"),
             skeleton({point("right_shoulder", 0.75, 0.5)}, R"("presence": [], )")}),
       {400, 200},
       [](cv::Mat& m) {
         // The first object has one entry in its presence and takes the region's colour; the empty
         // list of the second leaves it magenta.
         dot(m, {100, 100}, kInRegion);
         dot(m, {300, 100});
       }},
      {"processing_only 1: not drawn",
       list({skeleton({point("left_shoulder", 0.25, 0.5)}, R"("processing_only": 1, )")}),
       {400, 200},
       [](cv::Mat&) {}},
      {"unreadable objects and key points skipped, the rest drawn",
       list({"5", R"({"keypoints": [1, 2]})",
             skeleton({point("left_shoulder", 0.25, 0.5)}, R"("processing_only": "yes", )"),
             skeleton({R"("left_shoulder": {"proj": [0.25, 0.5], "confidence": "high"})",
                       R"("left_elbow": {"proj": [0.5, 0.5]})",
                       R"("right_shoulder": {"proj": [1, 0.5], "confidence": 0.9})",
                       R"("right_elbow": {"proj": {"x": 0.5}, "confidence": 0.9})",
                       R"("right_knee": {"proj": [1e300, 0.5], "confidence": 0.9})",
                       R"("left_hip": 7)", point("left_knee", 0.25, 0.25)}),
             skeleton({point("right_hip", 0.75, 0.75)})}),
       {400, 200},
       [](cv::Mat& m) {
         // The left knee is the one readable joint of its object: 0.25 of 400 and of 200. The
         // others fail on a text or absent confidence, an integer or map as proj, a coordinate far
         // beyond any image, or a key point that is a plain number.
         dot(m, {100, 50});
         // The last object shows that the unreadable ones before it do not end the drawing.
         dot(m, {300, 150});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cv::Mat expected = black(c.size);
    c.expected(expected);
    const cv::Mat image = draw(c.objects, c.size);
    // Compares the whole image, so stray pixels fail the case just as missing ones do.
    EXPECT_EQ(differences(image, expected), 0);
  }
}

TEST(SkeletonsPreviewProxy, PointsAreFractionsOfTheModuleCropWhenThereIsOne) {
  const std::string objects = list({skeleton({point("left_shoulder", 0.5, 0.25)})});
  const cv::Size size(1024, 512);
  const cv::Rect frame(0, 0, 1024, 512);
  cv::Mat expected = black(size);
  // With the crop, x is 128 + 0.5 * 512 = 384 and y is 64 + 0.25 * 256 = 128.
  dot(expected, {384, 128});
  EXPECT_EQ(differences(
                draw(objects, size, 0.5, CroppNormalizer(frame, cv::Rect(128, 64, 512, 256), true)),
                expected),
            0);
  expected = black(size);
  // Without it, x is 0.5 * 1024 = 512 and y is 0.25 * 512 = 128. The y is the same in both, so it
  // is x that tells the two apart.
  dot(expected, {512, 128});
  EXPECT_EQ(
      differences(draw(objects, size, 0.5, CroppNormalizer(frame, cv::Rect(), false)), expected),
      0);
}

}  // namespace skeletons_preview_proxy_handler_test
