// The feature-map and template detection nodes on a real queue. The feature
// extractor is the echo network on the accelerator stand-in: the feature map
// is the extractor's own normalised frame, [3, 32, 48]. The tests write
// their template sets themselves, with D = 3 to match.
//
// Settings are published after a node is added: they reach its inbox before
// the frames handed to it after them.
#include "nodes/template_detection_nodes.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "direct_node.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace template_detection_nodes_test {

namespace fs = std::filesystem;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context vitEntry(Context settings) {
  settings["id"] = "vit";
  settings["gates"] = arrayOf({gate("in", "vit.in", "uadVit_inout"),
                               gate("out", "vit.out", "uadVit_inout")});
  return settings;
}

Context uadEntry(Context settings) {
  settings["id"] = "uad";
  settings["gates"] = arrayOf({gate("in", "uad.in", "uadNoRpnDetection_inout"),
                               gate("out", "out.detections", "uadNoRpnDetection_inout")});
  return settings;
}

// Frames come as "in.frames"; the feature-map node's output goes on to the
// detection node through the queue.
Context settingsOf(std::vector<Context> entries) {
  Context relations;
  relations["vit.in"] = arrayOf({Context("in.frames")});
  relations["uad.in"] = arrayOf({Context("vit.out"), Context("in.features")});
  Context settings = node_testing::compiledSettings(std::move(entries), relations);
  settings["log_params"]["traces"]["enabled"] = false;
  return settings;
}

Context vitSettings() {
  return Context{{"modelzoo_path", vud::testing::modelPath("")},
                 {"model_name", "vit_echo.accmodel"}};
}

// A camera frame: the picture in an image blob that owns its pixels.
Context frameOf(const cv::Mat& picture, const std::string& stream = "cam1") {
  Context frame;
  frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  frame["stream_uuid"] = stream;
  return frame;
}

// The feature-map node's normalisation of a picture at the network's size.
cv::Mat normalised(const cv::Mat& picture) {
  const float mean[] = {123.675F, 116.28F, 103.53F};
  const float deviation[] = {58.395F, 57.12F, 57.375F};
  cv::Mat small;
  cv::resize(picture, small, cv::Size(48, 32), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(small, small, cv::COLOR_BGR2RGB);
  const int sizes[] = {3, 32, 48};
  cv::Mat out(3, sizes, CV_32F);
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 48; ++x)
        out.at<float>(k, y, x) = (small.at<cv::Vec3b>(y, x)[k] - mean[k]) / deviation[k];
  return out;
}

// One node of the given kind on the rig's queue, with a recorder of what
// it forwards.
class NodeOnQueue {
 public:
  NodeOnQueue(GenericHandlerConstructor description, const char* id, Context settings,
              const char* outType)
      : rig(settings), outType(outType) {
    outputs = node_testing::addRecorder(rig.queue, {outType});
    description.nodeDescription["node_identifier"] = id;
    node = description.makeHandler(rig.queue, rig.logger, rig.paths);
    rig.queue->addWorker(node);
    // Whether the node's start-up request has been answered yet or not, the
    // settings are in its inbox before anything the test hands it.
    rig.feed.publish(std::move(settings));
  }

  // Hands `payload` to the node as a task of `type`; what it forwarded.
  Queue::Task pass(const std::string& type, Context payload) {
    hand(type, std::move(payload));
    const std::size_t count = ++forwarded;
    if (!outputs->waitForCount(count)) throw std::runtime_error("the node forwarded nothing");
    return outputs->received().at(count - 1);
  }
  void hand(const std::string& type, Context payload) {
    Queue::Task task(std::move(payload));
    task.type = type;
    node->pushTask(std::move(task));
  }
  // The text of error number `n` (1-based) once it has come.
  std::string error(std::size_t n) {
    if (!rig.waitForErrors(n)) return "no error " + std::to_string(n);
    return rig.errorTexts().at(n - 1);
  }

  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig;
  std::string outType;
  std::shared_ptr<queue_testing::RecordingWorker> outputs;
  std::shared_ptr<QueueWorkerBase> node;
  std::size_t forwarded = 0;
};

// --- Feature-map node ---------------------------------------------------------

TEST(VitNode, ModelPathJoinsTheTwoSettingsAsTheyAre) {
  struct Case {
    Context settings;
    const char* path;
  };
  const Case cases[] = {
      {Context{{"modelzoo_path", "/models/"}, {"model_name", "encoder"}}, "/models/encoder"},
      {Context{{"modelzoo_path", "/models"}, {"model_name", "encoder"}}, "/modelsencoder"},
      {Context{{"model_name", "encoder"}}, "encoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Context config = template_detection::vitConfiguration(c.settings);
    EXPECT_EQ(config.at("model_path").as<std::string>(), c.path);
    EXPECT_EQ(config.at("backend").as<std::string>(), "Sophgo");
    EXPECT_EQ(config.at("model_version").as<int64_t>(), 1);
    EXPECT_EQ(config.at("key_len").as<int64_t>(), 0);
    EXPECT_FALSE(config.at("use_cuda").as<bool>());
  }
  const Context flags = template_detection::vitConfiguration(JSONSerializer::deserialize(
      R"({"model_name": "e", "use_cuda": 1, "use_legacy": true, "use_tensorrt": 2.0})"));
  EXPECT_TRUE(flags.at("use_cuda").as<bool>());
  EXPECT_TRUE(flags.at("use_legacy").as<bool>());
  EXPECT_TRUE(flags.at("use_tensorrt").as<bool>());
  EXPECT_THROW(template_detection::vitConfiguration(Context{{"modelzoo_path", "/m"}}),
               std::out_of_range);
}

TEST(VitNode, WithoutABlockFramesPassUnchanged) {
  cv::Mat picture(64, 96, CV_8UC3, cv::Scalar(1, 2, 3));
  // Before any settings.
  node_testing::DirectNode fresh(getUadVitNodeConstructor());
  fresh.push("uadVit_inout", frameOf(picture));
  ASSERT_EQ(fresh.sent.size(), 1u);
  EXPECT_TRUE(fresh.sent[0].at("image").is<vud::data::ImageBlobData>());
  EXPECT_FALSE(fresh.sent[0].contains("feature_map"));

  // Settings without "model_name": the node reports it and has no block.
  NodeOnQueue vit(getUadVitNodeConstructor(), "vit", settingsOf({vitEntry(Context())}),
                  "vit.out");
  EXPECT_EQ(vit.error(1), "map::at: no member \"model_name\"");
  const Queue::Task out = vit.pass("in.frames", frameOf(picture));
  EXPECT_TRUE(out.at("image").is<vud::data::ImageBlobData>());
  EXPECT_FALSE(out.contains("feature_map"));
  EXPECT_FALSE(out.contains("convert_color"));
}

TEST(VitNode, AddsTheNormalisedFrameAsFeatureMap) {
  NodeOnQueue vit(getUadVitNodeConstructor(), "vit", settingsOf({vitEntry(vitSettings())}),
                  "vit.out");
  cv::Mat picture(64, 96, CV_8UC3);
  cv::randu(picture, 0, 256);
  Context frame = frameOf(picture);
  frame["camera_frame_data"]["frame_index"] = uint64_t{5};
  const cv::Mat arrived = frame.at("image").as<vud::data::ImageBlobData>();
  const Queue::Task out = vit.pass("in.frames", frame);

  // "image" is an array blob with its own copy of the pixels.
  ASSERT_FALSE(out.at("image").is<vud::data::ImageBlobData>());
  EXPECT_EQ(out.at("image").at("format").get_as<std::string>(), "NDARRAY");
  const cv::Mat image = vud::data::bsmToCvMat(out.at("image"), false);
  EXPECT_NE(image.data, arrived.data);
  EXPECT_EQ(cv::norm(image, picture, cv::NORM_INF), 0);
  EXPECT_TRUE(out.at("convert_color").as<bool>());
  EXPECT_EQ(out.at("camera_frame_data").at("frame_index").get<uint64_t>(), 5u);

  const cv::Mat& features = out.at("feature_map").as<cv::Mat>();
  ASSERT_EQ(features.dims, 3);
  EXPECT_EQ(features.size[0], 3);
  EXPECT_EQ(features.size[1], 32);
  EXPECT_EQ(features.size[2], 48);
  EXPECT_LE(cv::norm(features, normalised(picture), cv::NORM_INF), 1e-5);

  // A frame whose "image" is already an array blob: the typed-read error,
  // published, and the frame is not forwarded.
  Context again = frame;
  again["image"] = Context();
  vud::data::cvMatToBsm(again["image"], picture, true);
  again["stream_uuid"] = "cam2";
  vit.hand("in.frames", again);
  EXPECT_EQ(vit.error(1), std::string("Context type mismatch: ") +
                              typeid(vud::data::ImageBlobData).name() + " was requested");
  EXPECT_TRUE(vit.pass("in.frames", frame).contains("feature_map"));
  EXPECT_EQ(vit.outputs->receivedCount(), 2u);
}

// --- Template sets ------------------------------------------------------------

using Prompts = std::vector<std::vector<float>>;

void writeInts(const std::string& path, std::vector<int32_t> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(int32_t)));
}

void writePrompts(const std::string& path, const Prompts& rows) {
  std::ofstream out(path, std::ios::binary);
  const int32_t head[] = {static_cast<int32_t>(rows.size()), 3};
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  for (const auto& row : rows)
    out.write(reinterpret_cast<const char*>(row.data()),
              static_cast<std::streamsize>(row.size() * sizeof(float)));
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A complete set in `dir`: dark cells are background (label 0), bright
// ones `kind` (label 1).
void writeSet(const std::string& dir, const std::string& kind,
              const std::string& description = "set.json") {
  fs::create_directories(dir);
  writePrompts(dir + "/prompts.bin", {{-1, -1, -1}, {1, 1, 1}});
  writeInts(dir + "/labels.bin", {2, 0, 1});
  writeText(dir + "/" + description,
            R"({"prompts": "prompts.bin", "labels": "labels.bin", "classes_names": ["background", ")" +
                kind + R"("]})");
}

// A [3, 32, 48] feature map, dark but for bright cells x 10..29, y 5..20.
Context featureFrame(const std::string& stream = "cam1") {
  const int sizes[] = {3, 32, 48};
  cv::Mat map(3, sizes, CV_32F, cv::Scalar(-1));
  for (int k = 0; k < 3; ++k)
    for (int y = 5; y <= 20; ++y)
      for (int x = 10; x <= 29; ++x) map.at<float>(k, y, x) = 1;
  Context frame;
  frame["feature_map"] = map;
  frame["stream_uuid"] = stream;
  return frame;
}

// The classes of the objects the node added ("-" without "objects").
std::vector<std::string> classesOf(const Queue::Task& task) {
  if (!task.contains("objects")) return {"-"};
  std::vector<std::string> classes;
  for (const Context& o : task.at("objects")) classes.push_back(o.at("class").get<std::string>());
  return classes;
}

using Classes = std::vector<std::string>;

class UadNodeTest : public ::testing::Test {
 protected:
  UadNodeTest() { writeSet(root + "/one", "box"); }

  Context settingsFor(const std::string& name, const std::string& path) {
    Context own{{"templates_name", name}, {"uad_templates_path", path}};
    return settingsOf({uadEntry(own)});
  }
  Context settingsFor(const std::string& name) { return settingsFor(name, root); }

  void start(const std::string& name) {
    uad = std::make_unique<NodeOnQueue>(getUadNoRpnDetectionNodeConstructor(), "uad",
                                        settingsFor(name), "out.detections");
  }
  void settle(Context settings) { uad->rig.feed.publish(std::move(settings)); }
  Classes detect() { return classesOf(uad->pass("in.features", featureFrame())); }

  vud::testing::TempDir temp;
  const std::string root = temp.file("sets");
  std::unique_ptr<NodeOnQueue> uad;
};

TEST_F(UadNodeTest, DetectsWithTheSetAndKeepsItWhenTheNextIsIncomplete) {
  start("one");
  const Queue::Task found = uad->pass("in.features", featureFrame());
  ASSERT_EQ(classesOf(found), Classes{"box"});
  const Context& box = found.at("objects")[0L].at("bbox");
  EXPECT_NEAR(box[0L].get<double>(), 10.0 / 48, 1e-6);
  EXPECT_NEAR(box[1L].get<double>(), 5.0 / 32, 1e-6);
  EXPECT_NEAR(box[2L].get<double>(), 30.0 / 48, 1e-6);
  EXPECT_NEAR(box[3L].get<double>(), 21.0 / 32, 1e-6);
  // Without a feature map the frame passes as it is.
  EXPECT_EQ(classesOf(uad->pass("in.features", Context{{"stream_uuid", "cam1"}})), Classes{"-"});

  // Each of these is reported; the set "one" goes on detecting.
  writeSet(root + "/labels_missing", "crate");
  writeText(root + "/labels_missing/set.json",
            R"({"prompts": "prompts.bin", "labels": "missing.bin", "classes_names": [0, "crate"]})");
  writeSet(root + "/no_prompts", "crate");
  writeText(root + "/no_prompts/set.json", R"({"labels": "labels.bin"})");
  writeSet(root + "/empty_description", "crate");
  writeText(root + "/empty_description/set.json", "");
  writeSet(root + "/no_description", "crate");
  fs::remove(root + "/no_description/set.json");
  writeText(root + "/no_description/set.txt", "{}");
  struct Case {
    const char* name;
    std::string report;
  };
  const Case cases[] = {
      {"labels_missing", "file not found: " + root + "/labels_missing/missing.bin"},
      {"no_prompts", "file not found: " + root + "/no_prompts/"},
      {"empty_description", "file not found: " + root + "/empty_description/"},
      {"no_description", "file not found: " + root + "/no_description/*.json"},
      {"absent", "file not found: " + root + "/absent/*.json"},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle(settingsFor(c.name));
    EXPECT_EQ(uad->error(++errors), c.report);
    EXPECT_EQ(uad->capture.matching(c.report).size(), 1u);
    EXPECT_EQ(uad->capture.matching(c.report).at(0).severity, boost::log::trivial::error);
    EXPECT_EQ(detect(), Classes{"box"});
  }

  // A description that is not JSON: the reader's error, the block kept.
  writeSet(root + "/not_json", "crate");
  writeText(root + "/not_json/set.json", "{\"prompts\": ");
  settle(settingsFor("not_json"));
  EXPECT_NE(uad->error(++errors).find("parse"), std::string::npos) << uad->rig.errorTexts().back();
  EXPECT_EQ(detect(), Classes{"box"});

  // Of two descriptions the first the listing gives is taken; a folder
  // named like one is not a description.
  writeSet(root + "/two", "crate", "a.json");
  writeText(root + "/two/b.json",
            R"({"prompts": "prompts.bin", "labels": "labels.bin", "classes_names": [0, "bin"]})");
  fs::create_directories(root + "/two/0.json");
  std::string first;
  for (const fs::directory_entry& e : fs::directory_iterator(root + "/two")) {
    if (e.path().extension() == ".json" && e.is_regular_file()) {
      first = e.path().filename().string();
      break;
    }
  }
  settle(settingsFor("two"));
  EXPECT_EQ(detect(), Classes{first == "a.json" ? "crate" : "bin"}) << first;

  // A prompt file the detector refuses: its error, and no block is left.
  writeSet(root + "/short", "crate");
  writeInts(root + "/short/prompts.bin", {1});
  settle(settingsFor("short"));
  EXPECT_EQ(uad->error(++errors), "prompt file " + fs::canonical(root).string() +
                                      "/short/prompts.bin holds 4 bytes, its header gives 8");
  EXPECT_EQ(detect(), Classes{"-"});
}

TEST_F(UadNodeTest, RefusesEveryPathOutOfTheSet) {
  start("one");
  ASSERT_EQ(detect(), Classes{"box"});

  // Valid sets wherever an escape would lead, of a class of their own.
  const std::string outside = temp.file("outside");
  writeSet(temp.file("x"), "escaped");
  writeSet(root + "/a/b", "escaped");
  writeSet(outside, "escaped");
  writeSet(root, "escaped");
  writeSet(root + "/prompts_up", "escaped");
  writeText(root + "/prompts_up/set.json",
            R"({"prompts": "../../loose.bin", "labels": "labels.bin", "classes_names": [0, "escaped"]})");
  writePrompts(temp.file("loose.bin"), {{-1, -1, -1}, {1, 1, 1}});
  writeSet(root + "/linked", "escaped");
  fs::remove(root + "/linked/prompts.bin");
  fs::create_symlink(outside + "/prompts.bin", root + "/linked/prompts.bin");
  writeSet(root + "/linked_description", "escaped");
  fs::remove(root + "/linked_description/set.json");
  fs::create_symlink(outside + "/set.json", root + "/linked_description/set.json");

  const std::string folderRule =
      "\"templates_name\" must name one folder (not empty, no \"/\", not \".\" or \"..\")";
  struct Case {
    Context settings;
    std::string report;
  };
  const Case cases[] = {
      {settingsFor("../x"), "refused template set directory \"" + root + "/../x\": " + folderRule},
      {settingsFor(".."), "refused template set directory \"" + root + "/..\": " + folderRule},
      {settingsFor("a/b"), "refused template set directory \"" + root + "/a/b\": " + folderRule},
      {settingsFor(""), "refused template set directory \"" + root + "/\": " + folderRule},
      {settingsFor("."), "refused template set directory \"" + root + "/.\": " + folderRule},
      {settingsFor(outside),
       "refused template set directory \"" + root + "/" + outside + "\": " + folderRule},
      {settingsOf({uadEntry(Context{{"similarity_threshold", 0.6}})}),
       "refused template set directory \"/\": \"uad_templates_path\" is empty"},
      {settingsFor("prompts_up"), "refused \"prompts\" file \"" + root +
                                      "/prompts_up/../../loose.bin\" of " + root +
                                      "/prompts_up/set.json: not a plain file name"},
      {settingsFor("linked"), "refused prompts file \"" + root +
                                  "/linked/prompts.bin\": it leads out of the template set "
                                  "directory \"" + root + "/linked\""},
      {settingsFor("linked_description"),
       "refused description file \"" + root +
           "/linked_description/set.json\": it leads out of the template set directory \"" +
           root + "/linked_description\""},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    settle(c.settings);
    EXPECT_EQ(uad->error(++errors), c.report);
    EXPECT_EQ(uad->capture.matching(c.report).size(), 1u);
    EXPECT_EQ(detect(), Classes{"box"}) << "the set before stays";
  }
}

// --- The two nodes in a row ---------------------------------------------------

TEST(TemplateDetectionRoad, FramesComeOutWithTheObjectsOfTheSet) {
  vud::testing::TempDir temp;
  writeSet(temp.file("sets/shelf"), "box");
  Context uadSettings{{"uad_templates_path", temp.file("sets")}, {"templates_name", "shelf"}};
  const Context settings = settingsOf({vitEntry(vitSettings()), uadEntry(uadSettings)});
  NodeOnQueue uad(getUadNoRpnDetectionNodeConstructor(), "uad", settings, "out.detections");
  GenericHandlerConstructor description = getUadVitNodeConstructor();
  description.nodeDescription["node_identifier"] = "vit";
  std::shared_ptr<QueueWorkerBase> vit =
      description.makeHandler(uad.rig.queue, uad.rig.logger, uad.rig.paths);
  uad.rig.queue->addWorker(vit);
  uad.rig.feed.publish(settings);
  // Once a task has passed it, the detection node has its settings and
  // takes the feature-map node's output from the queue.
  ASSERT_EQ(classesOf(uad.pass("in.features", Context{{"stream_uuid", "probe"}})),
            Classes{"-"});

  // A dark frame with a bright block on even pixels: it halves into the
  // cells x 16..31, y 8..23 of the 48 x 32 grid.
  cv::Mat picture(64, 96, CV_8UC3, cv::Scalar::all(0));
  picture(cv::Rect(32, 16, 32, 32)).setTo(cv::Scalar::all(255));
  for (uint64_t index = 1; index <= 3; ++index) {
    Context frame = frameOf(picture);
    frame["camera_frame_data"]["frame_index"] = index;
    Queue::Task in(std::move(frame));
    in.type = "in.frames";
    vit->pushTask(std::move(in));
    ASSERT_TRUE(uad.outputs->waitForCount(1 + index)) << "frame " << index;
    const Queue::Task out = uad.outputs->received().at(index);
    EXPECT_EQ(out.at("camera_frame_data").at("frame_index").get<uint64_t>(), index);
    ASSERT_EQ(classesOf(out), Classes{"box"});
    const Context& box = out.at("objects")[0L].at("bbox");
    const double expected[] = {16.0 / 48, 8.0 / 32, 32.0 / 48, 24.0 / 32};
    for (long k = 0; k < 4; ++k) EXPECT_NEAR(box[k].get<double>(), expected[k], 1e-6) << k;
    EXPECT_EQ(out.at("feature_map").as<cv::Mat>().size[0], 3);
  }
  EXPECT_EQ(uad.rig.errorTexts(), std::vector<std::string>{});
}

}  // namespace template_detection_nodes_test
