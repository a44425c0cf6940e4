// The pose and skeleton-joints nodes: their functors on the test's thread
// (DirectNode); the pose node over the generated heat-map network of the
// model folder "pose_zoo".
#include "nodes/keypoint_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "direct_node.h"
#include "node_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace keypoint_nodes_test {

using node_testing::arrayOf;
using node_testing::DirectNode;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

// Builds the expected error text from typeid(T).name(), whose spelling depends on the compiler, so
// the refusal cases below need no hard-coded type names.
template <typename T>
std::string mismatch() {
  return std::string("Context type mismatch: ") + typeid(T).name() + " was requested";
}

// Builds a tracked object for both nodes' tests. The id is taken as a Context so that a test can
// choose its numeric type. A null `kind` leaves "class" out altogether, and an empty `box` leaves
// "bbox" out, because that key first appears with the first push_back.
Context object(Context id, const char* kind, std::vector<double> box) {
  Context o;
  o["id"] = std::move(id);
  if (kind != nullptr) o["class"] = kind;
  for (double v : box) o["bbox"].push_back(v);
  return o;
}

// --- Pose node --------------------------------------------------------------------

Context poseSettings() {
  Context settings;
  settings["modelzoo_path"] = vud::testing::modelPath("pose_zoo");
  settings["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

// A tracking task over a 640 x 480 frame with a white 80 x 320 rectangle at
// (100, 80), whose box the body objects carry.
Context trackingTask(std::vector<Context> objects) {
  // cv::Mat takes rows before columns, so this is 480 high and 640 wide, while cv::Rect below
  // takes x, y, width, height.
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar::all(0));
  picture(cv::Rect(100, 80, 80, 320)).setTo(cv::Scalar::all(255));
  Context task;
  task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  task["stream_uuid"] = "cam1";
  task["objects"] = arrayOf(std::move(objects));
  return task;
}
// Left, top, right, bottom as fractions of the frame. The right and bottom edges name the last
// white pixel, not the one after it: 100 + 80 - 1 = 179 and 80 + 320 - 1 = 399.
const std::vector<double> kBodyBox = {100.0 / 640, 80.0 / 480, 179.0 / 640, 399.0 / 480};

TEST(PoseNode, EstimatorConfigurationFromTheSettings) {
  struct Case {
    const char* zoo;
    const char* model;
    const char* why;
  };
  // The model path is the folder plus a fixed suffix that starts with a slash. A trailing slash in
  // the setting is therefore doubled, and an empty setting gives a path from the root.
  const Case cases[] = {
      {"/models", "/models/human_pose_estimator/heavy/topdown_hpe.enc", "plain"},
      {"/models/", "/models//human_pose_estimator/heavy/topdown_hpe.enc", "a trailing slash"},
      {"", "/human_pose_estimator/heavy/topdown_hpe.enc", "no folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Context config =
        keypoint_nodes::estimatorConfiguration(Context{{"modelzoo_path", c.zoo}});
    EXPECT_EQ(config.at("model_path").as<std::string>(), c.model);
    const std::string model = c.model;
    // The label map is expected beside the model: cutting
    // "/models/human_pose_estimator/heavy/topdown_hpe.enc" at its last slash leaves the folder to
    // which the file name is added.
    EXPECT_EQ(config.at("label_map").as<std::string>(),
              model.substr(0, model.rfind('/')) + "/label_map_keypoints.txt");
    EXPECT_EQ(config.at("model_version").get<int64_t>(), 2);
  }
  // The numbers 1 and 1.0 count as true for these two switches, and "use_legacy_onnx" comes out
  // under the shorter key "use_legacy". "use_cuda" is not given and comes out false.
  const Context config = keypoint_nodes::estimatorConfiguration(JSONSerializer::deserialize(
      R"({"use_tensorrt": 1, "use_legacy_onnx": 1.0, "raw_output": true, "device_id": 3,
          "use_fp16": false})"));
  EXPECT_TRUE(config.at("use_tensorrt").get<bool>());
  EXPECT_TRUE(config.at("use_legacy").get<bool>());
  EXPECT_TRUE(config.at("raw_output").get<bool>());
  EXPECT_EQ(config.at("device_id").get<int64_t>(), 3);
  EXPECT_FALSE(config.at("use_cuda").get<bool>());
  // "use_fp16" goes into the nested "ONNXRuntime" entry, which also gets "use_cache" without any
  // setting for it.
  EXPECT_EQ(config.at("ONNXRuntime"),
            JSONSerializer::deserialize(R"({"use_fp16": false, "use_cache": true})"));

  struct Refused {
    const char* settings;
    std::string text;
  };
  // These three settings are read strictly, unlike the two switches above: 0 is no bool for
  // "use_cuda", and 1.0 is no integer for "device_id".
  const Refused refused[] = {{R"({"use_fp16": "yes"})", mismatch<bool>()},
                             {R"({"use_cuda": 0})", mismatch<bool>()},
                             {R"({"device_id": 1.0})", mismatch<long>()}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.settings);
    expectThrowText<std::runtime_error>(
        [&] { keypoint_nodes::estimatorConfiguration(JSONSerializer::deserialize(r.settings)); },
        r.text);
  }
}

TEST(PoseNode, EstimatesTheBodiesAndConvertsEveryId) {
  DirectNode node(getTopDownHpeConstructor());
  const Context before = trackingTask({object(Context(5L), "car", kBodyBox)});
  // The node has no settings yet, so even an object that is not a body stays in the task. Once
  // settled, it drops such objects.
  node.push("tracking_inout", before);
  EXPECT_EQ(node.sent.at(0).at("objects"), before.at("objects")) << "no block yet: unchanged";

  node.settle(poseSettings());
  // Drops the task recorded before the settings arrived, so that the size check and sent[0] below
  // refer to the next push alone.
  node.sent.clear();
  // Two of the four objects survive: the car and the object without a class go, while tracks 7 and
  // 3.9 stay. The ids come as different numeric types on purpose, and 3.9 must come out as 3.
  node.push("tracking_inout", trackingTask({object(Context(uint32_t{7}), "body", kBodyBox),
                                            object(Context(5L), "car", kBodyBox),
                                            object(Context(6L), nullptr, kBodyBox),
                                            object(Context(3.9), "body", kBodyBox)}));
  ASSERT_EQ(node.sent.size(), 1u);
  const Context& objects = node.sent[0].at("objects");
  ASSERT_EQ(objects.size(), 2u) << "the bodies, in their order";
  // Checks the stored type as well as the value: the id went in as uint32_t and must leave as
  // int64_t.
  EXPECT_TRUE(objects[0L].at("id").is<int64_t>());
  EXPECT_EQ(objects[0L].at("id").get<int64_t>(), 7);
  EXPECT_EQ(objects[1L].at("id").get<int64_t>(), 3);
  // Both bodies have the same box, so both noses lie at the same place: across, the middle of the
  // rectangle, 100 + 80 / 2 = 140 pixels; down, 6% of its height, 80 + 0.06 * 320 = 99.2 pixels.
  // The tolerance of 0.01 is 6.4 pixels across and 4.8 down.
  for (const Context& body : objects) {
    const Context& nose = body.at("keypoints").at("nose");
    EXPECT_NEAR(nose.at("proj")[0L].get<double>(), 140.0 / 640, 0.01);
    EXPECT_NEAR(nose.at("proj")[1L].get<double>(), (80 + 0.06 * 320) / 480, 0.01);
  }

  // Identifiers the node converts.
  struct Id {
    Context id;
    int64_t converted;
  };
  // Only a negative floating value becomes 0, as -2.5 does; the negative integer -4 keeps its
  // value.
  const Id ids[] = {{Context(uint64_t{12}), 12},
                    {Context(int16_t{-4}), -4},
                    {Context(-2.5), 0},
                    {Context(2.9F), 2}};
  for (const Id& i : ids) EXPECT_EQ(keypoint_nodes::trackIdentifier(i.id), i.converted);

  // Cleared once before both failing pushes, so the final check covers the two of them.
  node.sent.clear();
  expectThrowText<std::runtime_error>(
      [&] { node.push("tracking_inout", trackingTask({object(Context("7"), "body", kBodyBox)})); },
      "(retype_as): Bad conversion error!");
  expectThrowText<std::out_of_range>(
      [&] {
        node.push("tracking_inout", Context{{"stream_uuid", "cam1"}});
      },
      "map::at: no member \"objects\"");
  EXPECT_TRUE(node.sent.empty()) << "a failed task is not sent on";
}

TEST(PoseNode, NoBodyNoRunAndLostTasksPass) {
  DirectNode node(getTopDownHpeConstructor());
  node.settle(poseSettings());
  // Without an image the estimator would fail: it does not run.
  Context cars;
  cars["stream_uuid"] = "cam1";
  // Neither object is a body, so the forwarded task must keep its "objects" key with an empty
  // list.
  cars["objects"] =
      arrayOf({object(Context(1L), "car", kBodyBox), object(Context(2.0), "bus", kBodyBox)});
  node.push("tracking_inout", cars);
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].at("objects"), Context({}));

  const Context lost{{"objects", arrayOf({Context{{"id", 4L}, {"class", "body"}}})},
                     {"stream_uuid", "cam1"}};
  node.push("lost_inout", lost);
  ASSERT_EQ(node.sent.size(), 2u);
  EXPECT_EQ(node.sent[1], lost);
  EXPECT_EQ(node.sent[1].type, "lost_inout");

  // The frame adds SKELETONS to what leaves "lost_inout", in both kinds.
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  const QueueBaseTypes::ContentType expected =
      content::FRAME | content::DETECTION | content::LOST | content::SKELETONS;
  for (GenericHandlerConstructor kind :
       {getTopDownHpeConstructor(), getSkeletonJointsTrackerConstructor()}) {
    SCOPED_TRACE(kind.getName());
    // Guards against an empty success: without the flag, a node description that lacks the
    // "lost_inout" entry would run none of the checks in the loop.
    bool found = false;
    for (Context& entry : kind.nodeDescription["input_output_handlers"]) {
      if (entry.at("link").as<std::string>() != "lost_inout") continue;
      found = true;
      const auto& out = entry.at("output_content_type").as<QueueBaseTypes::ContentType>();
      // Testing `has` in both directions demands equal sets; one direction alone would accept
      // surplus or absent content types.
      EXPECT_TRUE(out.has(expected) && expected.has(out)) << out.toString();
    }
    EXPECT_TRUE(found);
  }
}

// --- Joints node ------------------------------------------------------------------

Context point(double x, double y, double confidence) {
  return Context{{"proj", Context{x, y}}, {"confidence", confidence}};
}

// A body of track `id` with the given key points.
Context skeleton(int64_t id, std::vector<double> box, std::map<std::string, Context> points) {
  // The points come in a std::map, so they are added in ascending name order whatever order a test
  // lists them in.
  Context body = object(Context(id), "body", std::move(box));
  // Starting from a parsed empty object gives a body without points an empty "keypoints" entry.
  // That differs from a body without the key, and the lost-joints test uses both.
  Context keypoints = JSONSerializer::deserialize("{}");
  for (auto& [name, p] : points) keypoints[name] = p;
  body["keypoints"] = std::move(keypoints);
  return body;
}

Context skeletonsTask(std::vector<Context> bodies, uint64_t frame = 1) {
  Context task;
  task["stream_uuid"] = "cam1";
  task["frame"] = frame;
  task["objects"] = arrayOf(std::move(bodies));
  return task;
}

// The joint objects (those with "_parent_id") of the task on "joints_track_out".
std::vector<Context> jointsOf(const Queue::Task& task) {
  // Bodies and joints share one "objects" list; "_parent_id" tells them apart, since the bodies
  // built here do not have it.
  std::vector<Context> joints;
  for (const Context& o : task.at("objects"))
    if (o.contains("_parent_id")) joints.push_back(o);
  return joints;
}

// "id:class" of each object of a lost task.
std::vector<std::string> lostOf(const Queue::Task& task) {
  std::vector<std::string> out;
  for (const Context& o : task.at("objects"))
    out.push_back(std::to_string(o.at("id").get<unsigned long>()) + ":" +
                  o.at("class").get<std::string>());
  return out;
}

// 0.2 wide and 0.6 high, so at the default scale of 0.2 a joint box reaches 0.02 to each side of
// its point and 0.06 up and down.
const std::vector<double> kBody = {0.2, 0.2, 0.4, 0.8};

TEST(JointsNode, JointBoxesAroundConfidentPoints) {
  struct Case {
    std::vector<double> body;
    Context keypoint;
    std::vector<double> box;  // empty: no joint
    const char* why;
  };
  // A box reaches scale * size / 2 each way from its point. In the clamped case the body becomes 0
  // to 0.4 by 0.2 to 1, so the reach is 0.04 and 0.08; its raw size of 0.6 by 1.1 would give 0.06
  // and 0.11. Beyond the left edge, -0.05 to -0.01 clamps to 0 at both ends, and no joint is made.
  const Case cases[] = {
      {kBody, point(0.3, 0.5, 0.5), {0.28, 0.44, 0.32, 0.56}, "a fifth of the body, at 0.5"},
      {kBody, point(0.3, 0.5, 0.49), {}, "below the threshold"},
      {{0.5, 0.5, 0.52, 0.51}, point(0.5, 0.5, 0.9), {0.49, 0.49, 0.51, 0.51}, "the 0.01 floor"},
      {{-0.2, 0.2, 0.4, 1.3},
       point(0.1, 0.5, 0.9),
       {0.06, 0.42, 0.14, 0.58},
       "the body clamped first"},
      {kBody, point(-0.03, 0.5, 0.9), {}, "beyond the left edge: zero width"},
      {kBody, point(0.01, 0.99, 0.9), {0.0, 0.93, 0.03, 1.0}, "clamped into the frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs a fresh node, because a node remembers joints between tasks: the second case
    // would otherwise report the first one's knee as lost and send a third task.
    DirectNode node(getSkeletonJointsTrackerConstructor());
    node.settle("{}");
    Context body = skeleton(12, c.body, {{"left_knee", c.keypoint}});
    node.push("skeletons_in", skeletonsTask({body}));
    ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{"joints_track_out", "skeletons_in"}));
    const std::vector<Context> joints = jointsOf(node.sent[0]);
    if (c.box.empty()) {
      EXPECT_TRUE(joints.empty());
      continue;
    }
    ASSERT_EQ(joints.size(), 1u);
    const Context& joint = joints[0];
    for (long i = 0; i < 4; ++i)
      EXPECT_NEAR(joint.at("bbox")[i].get<double>(), c.box[i], 1e-6) << i;
    // A joint has no number of its own. All joints of a body share its track id, so only id and
    // class together identify one.
    EXPECT_EQ(joint.at("id").get<long>(), 12);
    EXPECT_EQ(joint.at("_parent_id").get<long>(), 12);
    EXPECT_EQ(joint.at("class").get<std::string>(), "left_knee");
    EXPECT_EQ(joint.at("type").get<std::string>(), "left_knee");
    EXPECT_EQ(joint.at("proj"), c.keypoint.at("proj"));
    EXPECT_EQ(joint.at("confidence"), c.keypoint.at("confidence"));
    // The parent box is the body's box as it came in, even where it leaves the frame; the clamping
    // affects only the joint's own box.
    EXPECT_EQ(joint.at("_parent_bbox"), body.at("bbox"));
    EXPECT_TRUE(joint.at("processing_only").get<bool>());
    EXPECT_EQ(node.sent[0].at("objects")[0L], body) << "the body itself unchanged, first";
  }

  // A point without "proj": a joint without a box; settings change the scale.
  DirectNode node(getSkeletonJointsTrackerConstructor());
  // With scale 1 the box is as large as the body, so the neck's left edge is 0.3 - 0.2 / 2 = 0.2.
  // The lower threshold admits both points at 0.3.
  node.settle(R"({"keypoint_confidence_threshold": 0.2, "keypoint_bbox_size_scale": 1})");
  node.push(
      "skeletons_in",
      skeletonsTask({skeleton(
          3, kBody, {{"nose", Context{{"confidence", 0.3}}}, {"neck", point(0.3, 0.5, 0.3)}})}));
  const std::vector<Context> joints = jointsOf(node.sent.at(0));
  // The nose has no position but still counts as a joint, unlike a point whose box shrinks to
  // nothing.
  ASSERT_EQ(joints.size(), 2u);
  EXPECT_EQ(joints[0].at("class").get<std::string>(), "neck") << "key order";
  EXPECT_NEAR(joints[0].at("bbox")[0L].get<double>(), 0.2, 1e-6);
  EXPECT_FALSE(joints[1].contains("bbox"));
  EXPECT_FALSE(joints[1].contains("proj"));
}

TEST(JointsNode, JointsNoLongerSeenAreReportedLost) {
  // One node serves the whole test, so each step relies on the joints remembered from the steps
  // before it.
  DirectNode node(getSkeletonJointsTrackerConstructor());
  node.settle("{}");
  const auto push = [&](std::vector<Context> bodies, uint64_t frame) {
    node.sent.clear();
    node.push("skeletons_in", skeletonsTask(std::move(bodies), frame));
    return node.sentTypes();
  };
  const std::vector<std::string> plain = {"joints_track_out", "skeletons_in"};
  // The lost task leaves first, so sent[0] is the lost task whenever there is one.
  const std::vector<std::string> withLost = {"joints_lost_out", "joints_track_out", "skeletons_in"};

  // Frame 1: two bodies; frame 2: the left wrist of 1 drops below the threshold.
  EXPECT_EQ(
      push({skeleton(1, kBody,
                     {{"left_wrist", point(0.3, 0.5, 0.9)}, {"nose", point(0.3, 0.3, 0.9)}}),
            skeleton(2, kBody,
                     {{"right_knee", point(0.3, 0.6, 0.9)}, {"left_knee", point(0.3, 0.6, 0.9)}})},
           1),
      plain);
  EXPECT_EQ(
      push({skeleton(1, kBody,
                     {{"left_wrist", point(0.3, 0.5, 0.3)}, {"nose", point(0.3, 0.3, 0.9)}}),
            skeleton(2, kBody,
                     {{"right_knee", point(0.3, 0.6, 0.9)}, {"left_knee", point(0.3, 0.6, 0.9)}})},
           2),
      withLost);
  EXPECT_EQ(lostOf(node.sent[0]), (std::vector<std::string>{"1:left_wrist"}));
  const Context& lostJoint = node.sent[0].at("objects")[0L];
  EXPECT_EQ(lostJoint.at("type").get<std::string>(), "left_wrist");
  // A lost joint's id is unsigned, whereas the ids of joints in the track task are read as signed
  // long.
  EXPECT_TRUE(lostJoint.at("id").is<unsigned long>());
  EXPECT_EQ(node.sent[0].at("frame").get<uint64_t>(), 2u) << "the current task's other keys";

  // Frame 3: body 2 leaves while 1 stays; its joints in ascending name order.
  EXPECT_EQ(push({skeleton(1, kBody, {{"nose", point(0.3, 0.3, 0.9)}})}, 3), withLost);
  EXPECT_EQ(lostOf(node.sent[0]), (std::vector<std::string>{"2:left_knee", "2:right_knee"}));

  // A task without objects (or with none) reports nothing, and forgets nothing.
  EXPECT_EQ(push({}, 4), plain);
  // Pushed directly, because the helper always sets "objects" and this task must lack the key.
  node.sent.clear();
  node.push("skeletons_in", Context{{"stream_uuid", "cam1"}});
  EXPECT_EQ(node.sentTypes(), plain);

  // Body 1 without a confident joint: an entry without joints, which each
  // later task with objects reports as an empty lost task.
  EXPECT_EQ(push({skeleton(1, kBody, {{"nose", point(0.3, 0.3, 0.1)}})}, 5), withLost);
  // The nose was last confident in frame 3, so its report here proves that the two tasks in
  // between left the memory intact.
  EXPECT_EQ(lostOf(node.sent[0]), (std::vector<std::string>{"1:nose"}));
  EXPECT_EQ(push({skeleton(1, kBody, {{"nose", point(0.3, 0.3, 0.1)}})}, 6), withLost);
  EXPECT_EQ(node.sent[0].at("objects"), Context({}));
  EXPECT_EQ(push({skeleton(1, kBody, {{"nose", point(0.3, 0.3, 0.9)}})}, 7), plain);

  // New settings forget the joints without reporting them.
  node.settle("{}");
  // Had the settings kept the memory, this task without body 1 would report its nose as lost. Body
  // 9 has no points and leaves an entry without joints, which the next task reports.
  EXPECT_EQ(push({skeleton(9, kBody, {})}, 8), plain);
  // Bodies without key points are left alone.
  EXPECT_EQ(push({object(Context(4L), "body", kBody)}, 9), withLost);
  EXPECT_EQ(node.sent[0].at("objects"), Context({})) << "the empty entry of track 9";

  // Text is refused for a numeric setting, while the integer 1 was accepted for the same key in
  // the box test.
  expectThrowText<std::runtime_error>(
      [&] { node.settle(R"({"keypoint_bbox_size_scale": "big"})"); },
      "(retype_as): Bad conversion error!");
}

}  // namespace keypoint_nodes_test
