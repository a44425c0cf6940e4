// The frame cropper, body detector and tracking nodes, their functors run
// on the test's thread through a node helper bound here (what they send is
// recorded in order), over the real tracker and detection modules.
#include "nodes/detection_nodes.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Camera/camera_provider.h"
#include "direct_node.h"
#include "process_frames.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace detection_nodes_test {

using detection_nodes::NodeClock;
using process_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
namespace types = QueueBaseTypes::SystemTypes;

// The clock the nodes read while a TestClock exists, in nanoseconds.
std::atomic<int64_t> testNow{0};
NodeClock::TimePoint testClock() {
  return NodeClock::TimePoint(std::chrono::nanoseconds(testNow.load()));
}
struct TestClock {
  TestClock() {
    testNow = 1'000'000'000;
    NodeClock::setSource(&testClock);
  }
  ~TestClock() { NodeClock::setSource(nullptr); }
  void advanceMs(int64_t ms) { testNow += ms * 1'000'000; }
};

using node_testing::DirectNode;

using process_testing::cameraFrame;

// --- Frame cropper -------------------------------------------------------------

TEST(FrameCropperNode, CutsOfTheTableAndTheKeysOfACutFrame) {
  struct Row {
    int width, height;
    const char* settings;
    cv::Rect cut;  // empty: the frame passes unchanged
  };
  const Row rows[] = {
      {1280, 720, R"({"crop_config": {"x": 0.25, "y": 0, "width": 0.5, "height": 1}})",
       {320, 0, 640, 720}},
      {1920, 1080, R"({"crop_config": {"x": 0.1, "y": 0.1, "width": 0.5, "height": 0.5}})",
       {192, 108, 960, 540}},
      {1000, 720, R"({"crop_config": {"width": 0.3}})", {0, 0, 256, 720}},
      {1920, 1080, R"({"crop_config": {"x": 0.98, "width": 0.02}})", {1856, 0, 64, 1080}},
      {1000, 700, R"({"crop_config": {}})", {0, 0, 960, 700}},
      {40, 30, R"({"crop_config": {"width": 0.5}})", {0, 0, 20, 30}},
      {1920, 1080, R"({"crop_config": {"x": 0.5, "width": 0.5, "width_align": 0}})",
       {960, 0, 960, 1080}},
      {1920, 1080, R"({"crop_config": {}})", {}},
      // Defaults: alignment 64 applies to the whole frame as well.
      {1920, 1080, "{}", {}},
      {1280, 720, "{}", {}},
      {1000, 700, "{}", {0, 0, 960, 700}},
      {1000, 700, R"({"crop_config": {"width": 0.3, "width_align": -5}})", {0, 0, 300, 700}},
      {1000, 700, R"({"crop_config": {"width": 0.3, "width_align": 0}})", {0, 0, 300, 700}},
      // Clamped to the frame: the left half.
      {1920, 1080, R"({"crop_config": {"x": -0.5, "width": 1, "width_align": 0}})",
       {0, 0, 960, 1080}},
      // Narrower than the alignment: widened and shifted left into the frame.
      {1920, 1080, R"({"crop_config": {"x": 0.99, "width": 0.001}})", {1856, 0, 64, 1080}},
      // Width 0 inside a pixel still covers that pixel.
      {1920, 1080, R"({"crop_config": {"x": 0.5001, "width": 0}})", {960, 0, 64, 1080}},
      // A frame narrower than the alignment keeps the region's width.
      {50, 30, R"({"crop_config": {"x": 0.5, "width": 0.2}})", {25, 0, 10, 30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " " +
                 row.settings);
    DirectNode node(getFrameCropperConstructor());
    Context settings = JSONSerializer::deserialize(row.settings);
    settings["draw_crop"] = true;
    settings["id"] = "cropper";
    node.settle(settings);
    const cv::Mat picture = process_testing::positionPicture(row.width, row.height);
    Context frame = cameraFrame(picture);
    frame["camera_frame_data"]["timestamp_millisec"] = uint64_t{40};
    const uchar* blobPixels = vud::data::bsmToCvMat(frame.at("image"), false).data;
    node.push("frame_in", std::move(frame));

    if (row.cut.empty()) {
      ASSERT_EQ(node.sentTypes(), std::vector<std::string>{"frame_out"});
      const Queue::Task& out = node.sent[0];
      EXPECT_FALSE(out.contains("module_cropped_rect"));
      EXPECT_FALSE(out.contains("full_frame_mat"));
      EXPECT_FALSE(out.contains("full_frame_image"));
      EXPECT_EQ(vud::data::bsmToCvMat(out.at("image"), false).data, blobPixels);
      continue;
    }
    ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{types::PREVIEW_DRAW_CROP, "frame_out"}));
    const Queue::Task& out = node.sent[1];
    EXPECT_EQ(out.at("module_cropped_rect").as<cv::Rect_<int>>(), row.cut);
    EXPECT_EQ(out.at("full_frame_mat").as<cv::Mat>().data, picture.data);
    EXPECT_EQ(vud::data::bsmToCvMat(out.at("full_frame_image"), false).data, blobPixels);
    const auto& blob = out.at("image").as<vud::data::ImageBlobData>();
    EXPECT_EQ(blob.getColorSpace(), "BGR");
    const cv::Mat image = vud::data::bsmToCvMat(out.at("image"), false);
    EXPECT_EQ(cv::norm(image, picture(row.cut), cv::NORM_INF), 0.0);
    const Context& frameData = out.at("camera_frame_data");
    const auto& camera = frameData.at("camera_data").as<ColorProvider::CameraData>();
    EXPECT_EQ(camera.image.width(), row.cut.width);
    EXPECT_EQ(camera.image.height(), row.cut.height);
    EXPECT_EQ(camera.image.data(), camera.image.frame.data);
    // The frame's image shares the blob's pixels.
    EXPECT_EQ(camera.image.frame.data, image.data);
    EXPECT_EQ(cv::norm(camera.image.frame, picture(row.cut), cv::NORM_INF), 0.0);
    EXPECT_EQ(frameData.at("crop_rect").as<cv::Rect_<int>>(), cv::Rect(0, 0, row.width, row.height));

    const Queue::Task& preview = node.sent[0];
    EXPECT_EQ(preview.size(), 4u);
    EXPECT_EQ(preview.at("id").as<std::string>(), "cropper");
    EXPECT_EQ(preview.at("stream_uuid").as<std::string>(), "cam1");
    EXPECT_EQ(preview.at("module_cropped_rect").as<cv::Rect_<int>>(), row.cut);
    const Context& previewTime = preview.at("camera_frame_data");
    EXPECT_EQ(previewTime.size(), 1u) << "the outline holds the frame's time, not the frame";
    EXPECT_EQ(previewTime.at("timestamp_millisec").get<uint64_t>(), 40u);
  }
}

TEST(FrameCropperNode, WithoutDrawCropNoPreview) {
  DirectNode node(getFrameCropperConstructor());
  node.settle(R"({"crop_config": {"width": 0.5}})");
  node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3))));
  EXPECT_EQ(node.sentTypes(), std::vector<std::string>{"frame_out"});
}

// A region outside the frame would send an empty frame that every detector
// refuses: the frame is dropped and the fault reported once per settings.
TEST(FrameCropperNode, AnEmptyCutDropsTheFrameAndIsReportedOncePerSettings) {
  DirectNode node(getFrameCropperConstructor());
  for (int fetch = 0; fetch < 2; ++fetch) {
    node.settle(R"({"crop_config": {"x": 1.0, "width": 0.5}, "draw_crop": true})");
    for (int i = 0; i < 3; ++i)
      node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3))));
  }
  ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{types::ERROR_EVENT, types::ERROR_EVENT}));
  const std::string text = node.sent[0].at("error").at("msg").as<std::string>();
  EXPECT_NE(text.find("x 1, y 0, width 0.5, height 1"), std::string::npos) << text;
  EXPECT_NE(text.find("1280x720"), std::string::npos) << text;
  EXPECT_EQ(node.logsAt(boost::log::trivial::error), 2u);
}

// A camera image smaller than "crop_rect" says is cut within its real size.
TEST(FrameCropperNode, TheCutIsComputedWithinTheRealImageSize) {
  DirectNode node(getFrameCropperConstructor());
  node.settle(R"({"crop_config": {"x": 0.5, "width": 0.5, "width_align": 0}})");
  const cv::Mat picture = process_testing::positionPicture(640, 360);
  for (int i = 0; i < 2; ++i) node.push("frame_in", cameraFrame(picture, "cam1", {1280, 720}));
  ASSERT_EQ(node.sent.size(), 2u);
  EXPECT_EQ(node.sent[1].at("module_cropped_rect").as<cv::Rect_<int>>(), cv::Rect(320, 0, 320, 360));
  EXPECT_EQ(cv::norm(vud::data::bsmToCvMat(node.sent[1].at("image"), false),
                     picture(cv::Rect(320, 0, 320, 360)), cv::NORM_INF),
            0.0);
  EXPECT_EQ(node.logsAt(boost::log::trivial::warning), 1u);

  // The whole of a smaller image passes unchanged.
  node.settle(R"({"crop_config": {"width_align": 0}})");
  node.push("frame_in", cameraFrame(picture, "cam1", {1280, 720}));
  EXPECT_FALSE(node.sent.back().contains("module_cropped_rect"));
  EXPECT_EQ(node.logsAt(boost::log::trivial::warning), 2u);
}

TEST(FrameCropperNode, RateGateOnTheTestClock) {
  TestClock clock;
  struct Row {
    const char* settings;
    int frameEveryMs;
    int frames;
    std::vector<int> passedAtMs;  // empty: every frame
  };
  const Row rows[] = {
      {R"({"max_fps": 10})", 40, 10, {0, 120, 240, 360}},
      {R"({"max_fps": 10.0})", 100, 4, {0, 100, 200, 300}},
      {R"({"max_fps": 0.1})", 1, 20, {}},
      {"{}", 1, 20, {}},
      {R"({"max_fps": 1e12})", 0, 5, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    DirectNode node(getFrameCropperConstructor());
    node.settle(row.settings);
    std::vector<int> passed;
    for (int i = 0; i < row.frames; ++i) {
      const std::size_t before = node.sent.size();
      // Two streams share the one gate.
      node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3), i % 2 == 0 ? "a" : "b"));
      if (node.sent.size() > before) passed.push_back(i * row.frameEveryMs);
      clock.advanceMs(row.frameEveryMs);
    }
    if (row.passedAtMs.empty()) {
      EXPECT_EQ(passed.size(), static_cast<std::size_t>(row.frames));
    } else {
      EXPECT_EQ(passed, row.passedAtMs);
    }
  }

  // A period of 1 ns; the first frame after a settings fetch passes.
  DirectNode node(getFrameCropperConstructor());
  node.settle(R"({"max_fps": 1e12})");
  const auto& gate = *node.data.at("fps_gate").as<std::shared_ptr<detection_nodes::FpsGate>>();
  EXPECT_EQ(gate.periodNs, 1);
  node.settle(R"({"max_fps": 1})");
  node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3)));
  clock.advanceMs(10);
  node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3)));
  node.settle(R"({"max_fps": 1})");
  node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3)));
  EXPECT_EQ(node.sent.size(), 2u);

  // A non-numeric rate fails the settings; what came before it is replaced,
  // the gate stays.
  const auto before = node.data.at("fps_gate").as<std::shared_ptr<detection_nodes::FpsGate>>();
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { node.settle(R"({"max_fps": "fast", "id": "x"})"); },
      "(retype_as): Bad conversion error!");
  EXPECT_EQ(node.data.at("id").as<std::string>(), "x");
  EXPECT_EQ(node.data.at("fps_gate").as<std::shared_ptr<detection_nodes::FpsGate>>(), before);
}

TEST(FrameCropperNode, MalformedFramesFailWithoutSending) {
  DirectNode node(getFrameCropperConstructor());
  EXPECT_THROW(node.push("frame_in", cameraFrame(cv::Mat(720, 1280, CV_8UC3))), std::exception);
  node.settle("{}");
  Context noData = cameraFrame(cv::Mat(720, 1280, CV_8UC3));
  noData.erase("camera_frame_data");
  EXPECT_THROW(node.push("frame_in", std::move(noData)), std::exception);
  Context badRect = cameraFrame(cv::Mat(720, 1280, CV_8UC3));
  badRect["camera_frame_data"]["crop_rect"] = 5;
  EXPECT_THROW(node.push("frame_in", std::move(badRect)), std::runtime_error);
  EXPECT_TRUE(node.sent.empty());
}

// --- Body detector ---------------------------------------------------------------

TEST(BodyDetectorNode, ModuleConfigurationFromTheSettings) {
  using Block = detection_nodes::YoloV5BodyDetectionProcessingBlock;
  struct Row {
    const char* settings;
    const char* expected;
  };
  const Row rows[] = {
      {"{}",
       R"({"backend": "Sophgo", "model_path": "/body_detector/det-yolov5s.onnx",
           "bgr_to_rgb": true, "confidence_threshold": 0.1, "iou_threshold": 0.45,
           "raw_output": false, "use_cuda": false, "use_tensorrt": false, "device_id": 0,
           "use_legacy": false, "key_len": 0, "intra_op_num_threads": 1,
           "inter_op_num_threads": 1})"},
      {R"({"modelzoo_path": "/zoo", "detector_min_confidence": 0, "use_cuda": true,
           "backend": "ONNXRuntime", "cpu_cores": 4.0, "device_id": 2, "use_tensorrt": true})",
       R"({"backend": "Sophgo", "model_path": "/zoo/body_detector/det-yolov5s.onnx",
           "bgr_to_rgb": true, "confidence_threshold": 0.0, "iou_threshold": 0.45,
           "raw_output": false, "use_cuda": true, "use_tensorrt": true, "device_id": 2,
           "use_legacy": false, "key_len": 0, "intra_op_num_threads": 4,
           "inter_op_num_threads": 4})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    const Context config = Block::moduleConfiguration(JSONSerializer::deserialize(row.settings));
    const Context expected = JSONSerializer::deserialize(row.expected);
    EXPECT_EQ(JSONSerializer::serialize(config), JSONSerializer::serialize(expected));
    EXPECT_TRUE(config.at("confidence_threshold").is<double>());
    EXPECT_TRUE(config.at("intra_op_num_threads").is<int64_t>());
  }
  const auto path = [](const char* settings) {
    return Block::moduleConfiguration(JSONSerializer::deserialize(settings))
        .at("model_path")
        .as<std::string>();
  };
  EXPECT_EQ(path(R"({"modelzoo_path": "/zoo/"})"), "/zoo//body_detector/det-yolov5s.onnx");
  EXPECT_EQ(path(R"({"modelzoo_path": "/zoo", "model_file_name": "m.bin"})"), "/zoom.bin");
}

Context detectorSettings(const std::string& model) {
  Context settings;
  settings["modelzoo_path"] = vud::testing::modelPath("");
  settings["model_file_name"] = model;
  return settings;
}

cv::Mat brightBox(int width, int height, const cv::Rect& box) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(box).setTo(cv::Scalar(255, 255, 255));
  return picture;
}

TEST(BodyDetectorNode, DetectsOnTheAcceleratorAndRecoversFromAMissingModel) {
  DirectNode node(getYoloV5BodyDetectorNodeConstructor());
  node.settle(detectorSettings("det_bright6.accmodel"));
  Context frame = cameraFrame(brightBox(1280, 720, {320, 180, 320, 360}));
  frame["objects"] = arrayOf({Context{{"id", 7L}, {"class", "car"}}});
  node.push("detector_inout", std::move(frame));
  ASSERT_EQ(node.sentTypes(), std::vector<std::string>{"detector_inout"});
  const Context& objects = node.sent[0].at("objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("class").as<std::string>(), "body");
  EXPECT_EQ(objects[0].at("id").get<int64_t>(), 0);
  const double expected[] = {0.25, 0.25, 0.5, 0.75};
  for (long i = 0; i < 4; ++i)
    EXPECT_NEAR(objects[0].at("bbox")[i].get<double>(), expected[i], 0.005) << i;

  // A black frame: no detection, the earlier objects are gone too.
  Context black = cameraFrame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)));
  black["objects"] = arrayOf({Context{{"id", 7L}, {"class", "car"}}});
  node.push("detector_inout", std::move(black));
  EXPECT_EQ(node.sent[1].at("objects").size(), 0u);

  // A missing model: one error task and the status document's message, both
  // naming the node and the model; no block, frames pass unchanged. A good
  // model again clears the message.
  Context missing = detectorSettings("no_such_model.accmodel");
  missing["id"] = "det";
  node.settle(missing);
  EXPECT_FALSE(node.block);
  ASSERT_EQ(node.sentTypes(),
            (std::vector<std::string>{"detector_inout", "detector_inout", types::ERROR_EVENT,
                                      types::FRONTEND_STATUS_UPDATE_EVENT}));
  const std::string text = node.sent[2].at("error").at("msg").as<std::string>();
  EXPECT_NE(text.find("'det'"), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_model.accmodel"), std::string::npos) << text;
  EXPECT_EQ(node.sent[3].at("status_msg").as<std::string>(), text);
  node.push("detector_inout", cameraFrame(brightBox(1280, 720, {320, 180, 320, 360})));
  EXPECT_FALSE(node.sent[4].contains("objects"));
  node.settle(detectorSettings("det_bright6.accmodel"));
  ASSERT_EQ(node.sent.size(), 6u);
  EXPECT_EQ(node.sent[5].type, types::FRONTEND_STATUS_UPDATE_EVENT);
  EXPECT_EQ(node.sent[5].at("status_msg_withdrawn").as<std::string>(), text) << "what it showed";
  node.push("detector_inout", cameraFrame(brightBox(1280, 720, {320, 180, 320, 360})));
  EXPECT_EQ(node.sent[6].at("objects").size(), 1u);
  // Only a node that showed an error clears the message.
  node.settle(detectorSettings("det_bright6.accmodel"));
  EXPECT_EQ(node.sent.size(), 7u);
}

// --- ByteTrack block and node ----------------------------------------------------

Context detection(int64_t id, const std::string& kind, double x, double y, double score = 0.95) {
  return Context{{"id", id},
                 {"class", kind},
                 {"score", score},
                 {"confidence", score},
                 {"bbox", Context{x, y, x + 0.1, y + 0.2}}};
}

Context trackFrame(uint64_t index, std::vector<Context> objects, const cv::Mat& picture = {}) {
  Context frame;
  frame["stream_uuid"] = "cam1";
  frame["camera_frame_data"]["frame_index"] = index;
  frame["objects"] = arrayOf(std::move(objects));
  if (!picture.empty())
    frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  return frame;
}

std::vector<int64_t> idsOf(const Context& objects, const std::string& kind = "") {
  std::vector<int64_t> out;
  for (const Context& object : objects)
    if (kind.empty() || object.at("class").as<std::string>() == kind)
      out.push_back(object.at("id").get_as<int64_t>());
  return out;
}

Context trackerSettings(const char* extra = "{}") {
  Context settings = JSONSerializer::deserialize(extra);
  if (!settings.contains("objects_class_name"))
    settings["objects_class_name"] = arrayOf({Context("body")});
  return settings;
}

TEST(ByteTrackerBlock, ConfigurationAndDescription) {
  using Block = detection_nodes::ByteTrackerProcessingBlock;
  const Context config = Block::trackerConfiguration(
      JSONSerializer::deserialize(R"({"detector_confidence": 1, "max_time_lostconfig": 7.9})"));
  EXPECT_EQ(JSONSerializer::serialize(config),
            JSONSerializer::serialize(JSONSerializer::deserialize(
                R"({"high_thresh": 0.9, "track_thresh": 1.0, "low_thresh": 0.1,
                    "match_thresh": 0.87, "low_match_thresh": 0.6, "use_kalman": true,
                    "max_time_lostconfig": 7, "max_low_score_matches": 50,
                    "track_keypoints": ["left_hand", "right_hand"]})")));
  Block block(trackerSettings(R"({"objects_class_name": ["body", "car"], "make_crop": true})"));
  Context info = block.getBlockInfo();
  EXPECT_EQ(info.at("type").as<std::string>(), "byte_tracker");
  EXPECT_EQ(info.at("modification").as<std::string>(), "low_score_tracker");
  EXPECT_EQ(info.at("version").get<int32_t>(), 1);
  EXPECT_EQ(info.at("id").as<std::string>(), block.getBlockInfo().at("id").as<std::string>());
  EXPECT_EQ(JSONSerializer::serialize(info.at("config")),
            R"({"make_crop":true,"object_class_name":"body"})");
  EXPECT_THROW(Block(JSONSerializer::deserialize("{}")), std::exception);
  EXPECT_THROW(Block(JSONSerializer::deserialize(R"({"objects_class_name": []})")),
               std::exception);
}

TEST(ByteTrackerBlock, EdgeCasesOfOneFrame) {
  using Block = detection_nodes::ByteTrackerProcessingBlock;
  // Tracks take over detections from the first frame on.
  {
    SCOPED_TRACE("other classes untouched, the tracked class renumbered");
    Block block(trackerSettings(R"({"objects_class_name": ["body", "car"]})"));
    Context frame = trackFrame(1, {detection(0, "car", 0.1, 0.1), detection(1, "body", 0.5, 0.5),
                                   detection(2, "body", 0.2, 0.6)});
    block(frame);
    EXPECT_EQ(idsOf(frame.at("objects"), "car"), std::vector<int64_t>{0});
    const std::vector<int64_t> bodies = idsOf(frame.at("objects"), "body");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0], bodies[1]);
    EXPECT_TRUE(frame.at("lost_tracks").isArray());
    EXPECT_EQ(frame.at("lost_tracks").size(), 0u);

    // A detection the tracker did not take over (too weak to start a track)
    // is removed; the others keep their tracks.
    Context next = trackFrame(2, {detection(0, "body", 0.5, 0.5), detection(1, "body", 0.2, 0.6),
                                  detection(2, "body", 0.8, 0.1, 0.3)});
    block(next);
    EXPECT_EQ(idsOf(next.at("objects")), bodies);

    // "force_stop_tracks": every track ends, every body goes, no image read.
    Context stop = trackFrame(3, {detection(0, "body", 0.5, 0.5), detection(1, "car", 0.1, 0.1)});
    stop["force_stop_tracks"] = false;
    stop["lost_tracks"] = arrayOf({Context{{"id", 99L}}});
    block(stop);
    EXPECT_EQ(idsOf(stop.at("objects")), std::vector<int64_t>{1});
    std::vector<int64_t> lost = idsOf(stop.at("lost_tracks"));
    ASSERT_EQ(lost.size(), 3u);
    EXPECT_EQ(lost[0], 99);
    EXPECT_EQ(std::set<int64_t>(lost.begin() + 1, lost.end()),
              std::set<int64_t>(bodies.begin(), bodies.end()));
    EXPECT_EQ(stop.at("lost_tracks")[1].at("class").as<std::string>(), "body");
  }
  {
    SCOPED_TRACE("no objects");
    Block block(trackerSettings());
    Context frame = trackFrame(1, {});
    frame.erase("objects");
    block(frame);
    EXPECT_TRUE(frame.at("objects").isArray());
    EXPECT_EQ(frame.at("objects").size(), 0u);
  }
  {
    SCOPED_TRACE("a detection without class");
    Block block(trackerSettings());
    Context frame = trackFrame(1, {Context{{"id", 0L}, {"score", 0.9}}});
    vud::testing::expectThrowText<std::runtime_error>([&] { block(frame); },
                                                      "unknown context content type");
  }
  {
    SCOPED_TRACE("key points of the track");
    Block block(trackerSettings());
    Context body = detection(0, "body", 0.3, 0.3);
    body["keypoints"]["left_hand"] = Context{{"proj", Context{0.35, 0.4}}, {"confidence", 0.9}};
    Context frame = trackFrame(1, {body});
    block(frame);
    ASSERT_EQ(frame.at("objects").size(), 1u);
    const Context& point = frame.at("objects")[0].at("keypoints").at("left_hand");
    EXPECT_NEAR(point.at("proj")[0].get<double>(), 0.35, 1e-9);
  }
}

TEST(ByteTrackerBlock, CropsOfTrackedObjects) {
  using Block = detection_nodes::ByteTrackerProcessingBlock;
  Block block(trackerSettings(R"({"make_crop": true})"));
  const cv::Mat picture = process_testing::positionPicture(200, 100);
  // Boxes in fractions of 200 x 100.
  Context zeroWidth = detection(0, "body", 0.5, 0.5);
  zeroWidth["bbox"] = Context{0.5, 0.5, 0.5, 0.9};
  Context small = detection(1, "body", 0.0, 0.0);
  small["bbox"] = Context{0.0, 0.0, 0.04, 0.08};  // 8 x 8 at the corner
  Context big = detection(2, "body", 0.5, 0.1);
  big["bbox"] = Context{0.5, 0.1, 0.7, 0.6};  // 40 x 50 at (100, 10)
  Context frame = trackFrame(1, {zeroWidth, small, big}, picture);
  block(frame);
  const Context& objects = frame.at("objects");
  ASSERT_EQ(objects.size(), 2u);
  const cv::Rect smallRect = objects[0].at("__cv_bbox").as<cv::Rect_<int>>();
  EXPECT_EQ(smallRect, cv::Rect(-4, -4, 16, 16));
  const cv::Mat& smallCrop = objects[0].at("__cropped_area").as<cv::Mat>();
  EXPECT_EQ(smallCrop.size(), cv::Size(16, 16));
  EXPECT_EQ(smallCrop.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(smallCrop.at<cv::Vec3b>(5, 6), picture.at<cv::Vec3b>(1, 2));
  EXPECT_EQ(objects[1].at("__cv_bbox").as<cv::Rect_<int>>(), cv::Rect(100, 10, 40, 50));
  const cv::Mat& bigCrop = objects[1].at("__cropped_area").as<cv::Mat>();
  EXPECT_EQ(cv::norm(bigCrop, picture(cv::Rect(100, 10, 40, 50)), cv::NORM_INF), 0.0);
  EXPECT_NE(bigCrop.data, picture.data);

  // A box wholly outside the image is removed even though a track took it.
  Context outside = detection(0, "body", 1.2, 0.1);
  Context inside = detection(1, "body", 0.5, 0.1);
  inside["bbox"] = Context{0.5, 0.1, 0.7, 0.6};
  Context second = trackFrame(2, {outside, inside}, picture);
  block(second);
  ASSERT_EQ(second.at("objects").size(), 1u);
  EXPECT_EQ(second.at("objects")[0].at("__cv_bbox").as<cv::Rect_<int>>(),
            cv::Rect(100, 10, 40, 50));
}

TEST(ByteTrackerNode, OutputsStopAllAndTheDetectionTimeout) {
  TestClock clock;
  DirectNode node(getByteTrackerHandlerNodeConstructor());
  // Before the first settings: no block, tasks pass on "tracks_out".
  node.push("detections_in", trackFrame(1, {detection(0, "body", 0.5, 0.5)}));
  EXPECT_EQ(node.sentTypes(), std::vector<std::string>{"tracks_out"});
  EXPECT_EQ(idsOf(node.sent[0].at("objects")), std::vector<int64_t>{0});
  node.sent.clear();

  node.settle(trackerSettings(R"({"detections_input_timeout": 2000})"));
  EXPECT_TRUE(node.sent.empty());  // the passed task had no block behind it
  node.push("detections_in", trackFrame(1, {detection(0, "body", 0.5, 0.5)}));
  node.push("detections_in", trackFrame(2, {detection(0, "body", 0.5, 0.5)}));
  ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{"tracks_out", "tracks_out"}));
  const int64_t first = idsOf(node.sent[0].at("objects")).at(0);
  EXPECT_EQ(idsOf(node.sent[1].at("objects")), std::vector<int64_t>{first});
  EXPECT_FALSE(node.sent[1].contains("lost_tracks"));
  node.sent.clear();

  // A settings fetch with a live track: its loss goes out first, and the
  // next timer run only clears the flag.
  node.settle(trackerSettings(R"({"detections_input_timeout": 2000})"));
  ASSERT_EQ(node.sentTypes(), std::vector<std::string>{"lost_out"});
  EXPECT_EQ(idsOf(node.sent[0].at("objects")), std::vector<int64_t>{first});
  EXPECT_FALSE(node.sent[0].contains("lost_tracks"));
  EXPECT_TRUE(node.sent[0].contains("force_stop_tracks"));
  node.sent.clear();
  node.push("detections_in", trackFrame(3, {detection(0, "body", 0.5, 0.5)}));
  const int64_t second = idsOf(node.sent[0].at("objects")).at(0);
  EXPECT_GT(second, first);  // never reused across blocks
  clock.advanceMs(5000);
  node.tick();
  EXPECT_EQ(node.sent.size(), 1u);

  // Silence past the time-out ends the tracks once.
  node.tick();
  ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{"tracks_out", "lost_out"}));
  EXPECT_EQ(idsOf(node.sent[1].at("objects")), std::vector<int64_t>{second});
  EXPECT_EQ(node.sent[1].at("objects")[0].at("class").as<std::string>(), "body");
  node.tick();
  clock.advanceMs(5000);
  node.tick();
  EXPECT_EQ(node.sent.size(), 2u);
  node.sent.clear();
  // Each track's start and end, once, in the log.
  std::vector<std::string> story;
  for (const auto& [level, text] : node.logs)
    if (level == boost::log::trivial::info) story.push_back(text);
  const auto line = [](int64_t id, const char* what) {
    return "Track " + std::to_string(id) + (std::string(what) == "started" ? " (body)" : "") +
           " of stream 'cam1' " + what;
  };
  EXPECT_EQ(story, (std::vector<std::string>{line(first, "started"), line(first, "ended"),
                                             line(second, "started"), line(second, "ended")}));

  // Exactly the time-out is not yet past it.
  node.push("detections_in", trackFrame(4, {detection(0, "body", 0.5, 0.5)}));
  clock.advanceMs(2000);
  node.tick();
  EXPECT_EQ(node.sent.size(), 1u);
  clock.advanceMs(1);
  node.tick();
  EXPECT_EQ(node.sentTypes(), (std::vector<std::string>{"tracks_out", "lost_out"}));
  node.sent.clear();

  // A task that ends tracks itself sends "tracks_out" first, then "lost_out";
  // destroying the node ends the remaining ones.
  node.push("detections_in", trackFrame(5, {detection(0, "body", 0.5, 0.5)}));
  Context stop = trackFrame(6, {detection(0, "body", 0.5, 0.5)});
  stop["force_stop_tracks"] = true;
  node.push("detections_in", std::move(stop));
  ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{"tracks_out", "tracks_out", "lost_out"}));
  EXPECT_EQ(node.sent[1].at("objects").size(), 0u);
  node.sent.clear();
  node.push("detections_in", trackFrame(7, {detection(0, "body", 0.5, 0.5)}));
  const int64_t last = idsOf(node.sent[0].at("objects")).at(0);
  node.destroy();
  ASSERT_EQ(node.sentTypes(), (std::vector<std::string>{"tracks_out", "lost_out"}));
  EXPECT_EQ(idsOf(node.sent[1].at("objects")), std::vector<int64_t>{last});
  node.destroy();
  EXPECT_EQ(node.sent.size(), 2u);
}

TEST(ByteTrackerNode, NoTimeoutAndASecondStreamWarnsOncePerSettings) {
  TestClock clock;
  DirectNode node(getByteTrackerHandlerNodeConstructor());
  for (int fetch = 0; fetch < 2; ++fetch) {
    node.settle(trackerSettings());
    for (uint64_t i = 1; i <= 3; ++i) {
      Context a = trackFrame(i, {detection(0, "body", 0.5, 0.5)});
      Context b = trackFrame(i, {detection(0, "body", 0.1, 0.1)});
      b["stream_uuid"] = "cam2";
      node.push("detections_in", std::move(a));
      node.push("detections_in", std::move(b));
    }
    clock.advanceMs(100000);
    node.tick();
    node.tick();
  }
  EXPECT_EQ(node.logsAt(boost::log::trivial::warning), 2u);
  // Without a time-out only the settings fetch ended tracks.
  std::size_t lost = 0;
  for (const Queue::Task& task : node.sent) lost += task.type == "lost_out" ? 1 : 0;
  EXPECT_EQ(lost, 1u);

  // An unconvertible time-out: the old tracks ended, the old block stays.
  node.push("detections_in", trackFrame(9, {detection(0, "body", 0.5, 0.5)}));
  auto* before = node.block.get();
  node.sent.clear();
  EXPECT_THROW(node.settle(trackerSettings(R"({"detections_input_timeout": "2s"})")),
               std::runtime_error);
  EXPECT_EQ(node.sentTypes(), std::vector<std::string>{"lost_out"});
  EXPECT_EQ(node.block.get(), before);
}

}  // namespace detection_nodes_test
