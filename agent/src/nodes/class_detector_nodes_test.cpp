// The object and RarizidEve detector nodes: their functors on the test's
// thread (DirectNode), over generated networks on the accelerator stand-in
// or a block of fixed objects where the class filter is the point.
#include "nodes/class_detector_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <opencv2/core.hpp>

#include "direct_node.h"
#include "node_test_workers.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace class_detector_nodes_test {

using class_detectors::ObjectDetectionModule;
using class_detectors::RarizidEveProcessingBlock;
using node_testing::arrayOf;
using node_testing::DirectNode;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

template <typename T>
std::string mismatch() {
  // typeid names differ between compilers, so the expected text is put together from the type
  // instead of being written out. Callers pass long for an int64_t read, the same type on the
  // platform these tests run on.
  return std::string("Context type mismatch: ") + typeid(T).name() + " was requested";
}

// A frame as the camera sends it: a 640 x 640 black picture with a white
// rectangle, its pixels owned by the image blob alone.
Context frameWith(const cv::Rect& rect, const std::string& stream = "cam1") {
  cv::Mat picture(640, 640, CV_8UC3, cv::Scalar::all(0));
  picture(rect).setTo(cv::Scalar::all(255));
  Context frame;
  frame["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  frame["stream_uuid"] = stream;
  return frame;
}

// The model directory and name are set after parsing and therefore win over any the JSON holds.
Context settingsOf(const char* json, const std::string& model) {
  Context settings = JSONSerializer::deserialize(json);
  settings["modelzoo_path"] = vud::testing::modelPath("");
  settings["model_file_name"] = model;
  return settings;
}

// Keeps the order of "objects", so comparisons check the order as well as the names. Throws when
// the task has no "objects", which makes a missing array differ from an empty one.
std::vector<std::string> classesOf(const Context& task) {
  std::vector<std::string> classes;
  for (const Context& o : task.at("objects")) classes.push_back(o.at("class").get<std::string>());
  return classes;
}

// Writes the same objects into every frame.
class FixedObjects : public vud::modules::ProcessingBlock {
 public:
  explicit FixedObjects(std::vector<std::string> classes) {
    // With no classes the member stays a default Context and operator() writes nothing, which
    // imitates a detector that leaves "objects" out altogether.
    if (classes.empty()) return;
    objects = Context({});
    // The objects all share id 0, so only the class and the position tell them apart.
    for (const std::string& c : classes) objects.push_back(Context{{"id", 0L}, {"class", c}});
  }
  void operator()(Context& frame) override {
    if (!objects.empty()) frame["objects"] = objects;
  }
  Context objects;
};

// --- Object detection node -------------------------------------------------------

TEST(ObjectDetectionNode, TheDefaultClassTableIsTheDetectorsOwn) {
  // Compares addresses, not contents: the name in class_detectors has to be the detector's own
  // table and not a copy that could drift from it.
  EXPECT_EQ(&class_detectors::DEFAULT_CLASS_MAPPING,
            &vud::modules::BaseDetection::defaultClassMapping());
  EXPECT_EQ(class_detectors::DEFAULT_CLASS_MAPPING.size(), 80u);
  // A few rows from the start, middle and end of the table. The spellings are mixed,
  // "traffic_light" with an underscore and "hot dog" with a space, and a class filter has to use
  // them exactly so.
  const std::map<std::string, int> rows{
      {"body", 0}, {"traffic_light", 9}, {"hot dog", 52}, {"tv", 62}, {"toothbrush", 79}};
  for (const auto& [name, index] : rows)
    EXPECT_EQ(class_detectors::DEFAULT_CLASS_MAPPING.at(name), index) << name;
}

TEST(ObjectDetectionNode, DetectorConfigurationFromTheSettings) {
  // Several values are given in an unusual type on purpose: 2.9 as a class index, 2.0 as a core
  // count and 1 as a flag. The backend is named only to show that it is ignored.
  const Context config = ObjectDetectionModule::detectorConfiguration(JSONSerializer::deserialize(
      R"({"modelzoo_path": "/zoo", "model_file_name": "objects.accmodel", "backend": "ONNXRuntime",
          "class_mapping": {"car": 2.9, "bus": 5}, "classes": ["car", "bus"], "cpu_cores": 2.0,
          "use_fp16": false, "use_tensorrt": 1})"));
  EXPECT_EQ(config.at("backend").as<std::string>(), "Sophgo") << "whatever the settings say";
  EXPECT_EQ(config.at("model_path").as<std::string>(), "/zooobjects.accmodel") << "no separator";
  // 2.9 is cut to 2, not rounded to 3.
  const std::map<std::string, int> mapping = {{"bus", 5}, {"car", 2}};
  using ClassTable = std::map<std::string, int>;
  EXPECT_EQ(config.at("class_mapping").as<ClassTable>(), mapping);
  EXPECT_EQ(config.at("classes").as<std::vector<std::string>>(),
            (std::vector<std::string>{"car", "bus"}));
  EXPECT_EQ(config.at("intra_op_num_threads").get<int64_t>(), 2);
  EXPECT_EQ(config.at("inter_op_num_threads").get<int64_t>(), 2);
  EXPECT_FALSE(config.contains("key_len")) << "only when given";
  EXPECT_FALSE(config.at("ONNXRuntime").at("use_fp16").get<bool>());
  EXPECT_TRUE(config.at("ONNXRuntime").at("use_cache").get<bool>());
  EXPECT_TRUE(config.at("use_tensorrt").get<bool>());
  // use_tensorrt belongs at the top level of the configuration, while use_fp16 and use_cache sit
  // under "ONNXRuntime".
  EXPECT_FALSE(config.at("ONNXRuntime").contains("use_tensorrt"));

  // An empty Context makes each read fall back to its default. Optional members without a default,
  // such as "class_mapping" and "classes", must then be absent, not empty.
  const Context defaults = ObjectDetectionModule::detectorConfiguration(Context());
  EXPECT_EQ(defaults.at("model_path").as<std::string>(), "/object_detector/dsm-objects-0015.onnx");
  EXPECT_EQ(defaults.at("confidence_threshold").get<double>(), 0.4);
  EXPECT_EQ(defaults.at("iou_threshold").get<double>(), 0.5);
  EXPECT_EQ(defaults.at("device_id").get<int64_t>(), 0);
  EXPECT_TRUE(defaults.at("ONNXRuntime").at("use_fp16").get<bool>());
  EXPECT_FALSE(defaults.contains("class_mapping"));
  EXPECT_FALSE(defaults.contains("classes"));
  EXPECT_EQ(ObjectDetectionModule::detectorConfiguration(
                JSONSerializer::deserialize(R"({"key_len": 16.0})"))
                .at("key_len")
                .get<int64_t>(),
            16);

  struct Refused {
    const char* settings;
    std::string text;
  };
  // The first two fail while a mapped value is converted, the third because an array has no keys
  // to walk. The last three fail on exact types: 1.0 is not an int64_t, 1 is not a bool, and the 3
  // is reached after "car" has already been accepted.
  const Refused refused[] = {
      {R"({"class_mapping": {"car": "2"}})", "(retype_as): Bad conversion error!"},
      {R"({"class_mapping": {"car": true}})", "(retype_as): Bad conversion error!"},
      {R"({"class_mapping": ["car"]})", "kvcbegin() is not applicable for the called Context"},
      {R"({"device_id": 1.0})", mismatch<long>()},
      {R"({"use_cuda": 1})", mismatch<bool>()},
      {R"({"classes": ["car", 3]})", mismatch<std::string>()},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.settings);
    expectThrowText<std::runtime_error>(
        [&] {
          ObjectDetectionModule::detectorConfiguration(JSONSerializer::deserialize(r.settings));
        },
        r.text);
  }
}

// A node whose block writes `detected`, after settings with `settingsJson`
// (whose model does not load: the fixed block stands in for it).
DirectNode filteringNode(const char* settingsJson, std::vector<std::string> detected) {
  // settle has to throw here, yet it leaves the class set behind, since the settings handler
  // stores the set before it builds the block. The fixed block put in next is therefore filtered
  // by the classes in settingsJson.
  DirectNode node(getObjectDetectionHandlerNodeConstructor());
  EXPECT_ANY_THROW(node.settle(settingsOf(settingsJson, "no_such_model.accmodel")));
  node.block = std::make_shared<FixedObjects>(std::move(detected));
  return node;
}

TEST(ObjectDetectionNode, KeepsExactlyTheNamedClasses) {
  // Near misses stand beside the real names: another case, and a space against an underscore.
  // "car" comes first and last, so a filter that stops early or drops repeats would show.
  const std::vector<std::string> detected = {
      "car", "body", "Car", "bus", "hot dog", "hot_dog", "traffic_light", "traffic light", "car"};
  struct Case {
    const char* settings;
    std::vector<std::string> kept;
    const char* why;
  };
  // The kept list follows the order of detection, not of the settings: "car", "car", "bus" as
  // settings give car, bus, car, because the repeated name collapses in the set and both detected
  // cars pass.
  const Case cases[] = {
      {R"({"classes": []})", {}, "no class: nothing kept"},
      {R"({"classes": ["car", "car", "bus"]})", {"car", "bus", "car"}, "a name twice"},
      {R"({"classes": ["Car"]})", {"Car"}, "case-sensitive"},
      {R"({"classes": ["hot dog", "traffic_light"]})",
       {"hot dog", "traffic_light"},
       "a space and an underscore, as written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new node for each case, so neither the class set nor the sent tasks carry over.
    DirectNode node = filteringNode(c.settings, detected);
    node.push("detector_inout", frameWith({0, 0, 1, 1}));
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(classesOf(node.sent[0]), c.kept);
  }
}

TEST(ObjectDetectionNode, FramesWithoutDetectionsOrBlock) {
  // No "objects" from the detector: an empty array.
  DirectNode quiet = filteringNode(R"({"classes": ["car"]})", {});
  // FixedObjects with an empty list writes no "objects", so the array checked below can only come
  // from detectObjects.
  quiet.push("detector_inout", frameWith({0, 0, 1, 1}));
  EXPECT_EQ(quiet.sent.at(0).at("objects"), Context({}));

  // Before the first settings: unchanged, whatever "objects" it had.
  DirectNode fresh(getObjectDetectionHandlerNodeConstructor());
  // The "cat" object would be lost to any filtering. This node also has no class set yet, so the
  // handler has to return before looking for one.
  Context frame = frameWith({0, 0, 1, 1});
  frame["objects"] = arrayOf({Context{{"class", "cat"}}});
  fresh.push("detector_inout", frame);
  EXPECT_EQ(fresh.sent.at(0).at("objects"), frame.at("objects"));

  // Settings without "classes" change nothing: the set and the block stay.
  DirectNode node = filteringNode(R"({"classes": ["car"]})", {"car", "bus"});
  // Kept to compare pointers after each refused settle: the same pointer means the block was
  // neither dropped nor rebuilt.
  const auto block = node.block;
  expectThrowText<std::out_of_range>(
      [&] {
        node.settle(Context{{"modelzoo_path", "x"}});
      },
      "map::at: no member \"classes\"");
  EXPECT_EQ(node.block, block);
  // The block writes "car" and "bus"; that only "car" comes out shows the earlier set still in
  // force after the refusal.
  node.push("detector_inout", frameWith({0, 0, 1, 1}));
  EXPECT_EQ(classesOf(node.sent.at(0)), (std::vector<std::string>{"car"}));
  expectThrowText<std::runtime_error>(
      [&] {
        // A bare string instead of an array. It is refused before the set is replaced, so it
        // cannot silently turn into a filter that drops everything.
        node.settle(Context{{"classes", "car"}});
      },
      "\"classes\" must be an array of class names");
  EXPECT_EQ(node.block, block);
}

TEST(ObjectDetectionNode, DetectsOnTheAcceleratorStandIn) {
  struct Case {
    const char* model;
    const char* settings;
    std::vector<std::string> kept;
    const char* why;
  };
  // The first three cases share a model, so their results differ by the class filter alone. The
  // last one names two classes and still expects a single object, reported under its best-scoring
  // class.
  const Case cases[] = {
      {"det_body_car.accmodel", R"({"classes": ["car"]})", {"car"}, "a body and a car: the car"},
      {"det_body_car.accmodel", R"({"classes": ["body", "car"]})", {"body", "car"}, "both"},
      {"det_body_car.accmodel", R"({"classes": ["bus"]})", {}, "neither"},
      {"det_bright85.accmodel",
       R"({"classes": ["car", "dog"]})",
       {"car"},
       "the bright box scores car highest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DirectNode node(getObjectDetectionHandlerNodeConstructor());
    // Settings go first: a frame pushed before them would pass through without "objects", and
    // classesOf would throw.
    node.settle(settingsOf(c.settings, c.model));
    node.push("detector_inout", frameWith({100, 200, 160, 120}));
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(classesOf(node.sent[0]), c.kept);
  }
  DirectNode bright(getObjectDetectionHandlerNodeConstructor());
  bright.settle(settingsOf(R"({"classes": ["car"]})", "det_bright85.accmodel"));
  bright.push("detector_inout", frameWith({100, 200, 160, 120}));
  // The box is in fractions of the picture. The rectangle starts at x = 100 and ends at y = 200 +
  // 120 = 320, so entry 0 is near 0.156 and entry 3 near 0.5. Were entry 3 a height, it would be
  // 120 / 640 = 0.1875. The tolerance of 0.01 is 6.4 pixels.
  const Context& box = bright.sent.at(0).at("objects")[0L].at("bbox");
  EXPECT_NEAR(box[0L].get<double>(), 100.0 / 640, 0.01);
  EXPECT_NEAR(box[3L].get<double>(), 320.0 / 640, 0.01);
}

// --- RarizidEve node --------------------------------------------------------------

TEST(RarizidEveNode, DetectorConfigurationFromTheSettings) {
  // The slashes are doubled on purpose: "/zoo/" and "/b.enc" are joined unchanged into
  // "/zoo//b.enc". The core count of 3.5 is cut to 3.
  const Context config = RarizidEveProcessingBlock::detectorConfiguration(
      JSONSerializer::deserialize(R"({"iou_threshold": 0.1, "modelzoo_path": "/zoo/",
                                      "model_file_name": "/b.enc", "cpu_cores": 3.5})"));
  EXPECT_EQ(config.at("iou_threshold").get<double>(), 0.6) << "whatever the settings say";
  EXPECT_EQ(config.at("confidence_threshold").get<double>(), 0.1);
  EXPECT_EQ(config.at("model_path").as<std::string>(), "/zoo//b.enc");
  EXPECT_EQ(config.at("backend").as<std::string>(), "Sophgo");
  EXPECT_EQ(config.at("key_len").get<int64_t>(), 0);
  EXPECT_EQ(config.at("intra_op_num_threads").get<int64_t>(), 3);
  EXPECT_EQ(RarizidEveProcessingBlock::detectorConfiguration(Context())
                .at("model_path")
                .as<std::string>(),
            "/body_detector/rarizideve_cabins.enc");
  expectThrowText<std::runtime_error>(
      [] {
        RarizidEveProcessingBlock::detectorConfiguration(
            JSONSerializer::deserialize(R"({"device_id": 1.0})"));
      },
      mismatch<long>());
}

TEST(RarizidEveNode, KeepsBodiesOnly) {
  struct Case {
    Context frame;
    std::vector<std::string> kept;
    const char* why;
  };
  // "objects" is set before the loop, so an empty list still gives a frame with an empty array,
  // unlike the cases below that have no such member.
  const auto objectsOf = [](std::vector<std::string> classes) {
    Context frame;
    frame["objects"] = Context({});
    for (const std::string& c : classes)
      frame["objects"].push_back(Context{{"class", c}, {"id", 1L}});
    return frame;
  };
  const Case cases[] = {
      {objectsOf({"body", "Body", "car", "body"}), {"body", "body"}, "exact text"},
      {objectsOf({}), {}, "none"},
      {Context{{"image", 1}}, {}, "no objects: an empty array"},
      {Context(), {}, "an empty tree"},
  };
  // Each case is copied, because keepBodies edits the frame in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.why);
    RarizidEveProcessingBlock::keepBodies(c.frame);
    EXPECT_EQ(classesOf(c.frame), c.kept);
  }
  // The nameless object follows a valid one, so the loop has to get past a kept body before it
  // throws.
  Context odd = objectsOf({"body"});
  odd["objects"].push_back(Context{{"id", 2L}});
  expectThrowText<std::out_of_range>([&] { RarizidEveProcessingBlock::keepBodies(odd); },
                                     "map::at: no member \"class\"");
}

TEST(RarizidEveNode, FindsPeopleAndHandsTheirPixelsOn) {
  DirectNode node(getRarizidEveNodeConstructor());
  Context untouched = frameWith({100, 200, 160, 120});
  // No settings yet, so detectBodies returns before it converts the image; the two checks below
  // cover both the missing "objects" and the unchanged blob type.
  node.push("detector_inout", untouched);
  EXPECT_FALSE(node.sent.at(0).contains("objects")) << "no block yet: passes unchanged";
  EXPECT_TRUE(node.sent.at(0).at("image").is<vud::data::ImageBlobData>());

  // Empty settings are enough for this node: it needs no "classes", and settingsOf adds the model.
  node.settle(settingsOf("{}", "pose_bright17.accmodel"));
  // Held as a string, because the next settle replaces the block it was read from.
  const std::string firstId = node.block->getBlockInfo().at("id").as<std::string>();
  EXPECT_EQ(node.block->getBlockInfo().at("id").as<std::string>(), firstId) << "one block, one id";
  EXPECT_EQ(node.block->getBlockInfo().at("config").at("iou_threshold").get<double>(), 0.6);
  // The same model with another threshold. The block is rebuilt even so, and with it comes a new
  // id.
  node.settle(settingsOf(R"({"iou_threshold": 0.2})", "pose_bright17.accmodel"));
  EXPECT_NE(node.block->getBlockInfo().at("id").as<std::string>(), firstId) << "a new block";
  EXPECT_EQ(node.block->getBlockInfo().at("type").as<std::string>(), "body_detector");
  EXPECT_EQ(node.block->getBlockInfo().at("modification").as<std::string>(), "RarizidEve");

  // The frame's image blob is the only owner of its pixels; once the node
  // has replaced it, "image" alone keeps them.
  cv::Mat expected(640, 640, CV_8UC3, cv::Scalar::all(0));
  // Drawn separately from the frame pushed below, so the comparison does not read the same memory
  // twice.
  expected(cv::Rect(100, 200, 160, 120)).setTo(cv::Scalar::all(255));
  // Drops the frame that passed through before the settings, so that index 0 below is the detected
  // one.
  node.sent.clear();
  node.push("detector_inout", frameWith({100, 200, 160, 120}));
  ASSERT_EQ(node.sent.size(), 1u);
  // The task is taken out and the list cleared, so the node's record of sent tasks cannot be what
  // keeps the pixels alive.
  const Context task = node.sent[0];
  node.sent.clear();
  const Context& image = task.at("image");
  EXPECT_FALSE(image.is<vud::data::ImageBlobData>());
  EXPECT_EQ(image.at("format").get<std::string>(), "NDARRAY");
  const cv::Mat pixels = vud::data::bsmToCvMat(image, false);
  // Has to stop the test on failure: the comparison below reads as many bytes from expected as the
  // picture has, 640 * 640 * 3 = 1228800, and would run past its end for a larger one.
  ASSERT_EQ(pixels.size(), expected.size());
  // Read here, where the sanitizer sees every byte (OpenCV's own loops it
  // does not): freed pixels would fail the test even when they still hold
  // the picture.
  const std::vector<unsigned char> read(pixels.data,
                                        pixels.data + pixels.total() * pixels.elemSize());
  EXPECT_TRUE(std::equal(read.begin(), read.end(), expected.data)) << "the frame's pixels";

  const Context& objects = task.at("objects");
  // Also an assertion, since the lines below index the first object.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0L].at("class").get<std::string>(), "body");
  // Key points must be stored by name, not just by position; one name is enough to show it.
  EXPECT_TRUE(objects[0L].at("keypoints").contains("nose"));
  EXPECT_NEAR(objects[0L].at("bbox")[0L].get<double>(), 100.0 / 640, 0.01);

  // Already in array-blob form: refused before the detector runs.
  Context converted = frameWith({0, 0, 10, 10});
  // Fetched before "image" is cleared, the same order detectBodies uses.
  const cv::Mat picture = converted.at("image").as<vud::data::ImageBlobData>();
  converted["image"] = Context();
  vud::data::cvMatToBsm(converted["image"], picture, true);
  // The node hands its frames on in this very form, so a frame that has been through one
  // RarizidEve node is refused by a second.
  expectThrowText<std::runtime_error>([&] { node.push("detector_inout", converted); },
                                      mismatch<vud::data::ImageBlobData>());
  // The list was cleared above, so this shows that the refused task was not sent on.
  EXPECT_TRUE(node.sent.empty());
}

}  // namespace class_detector_nodes_test
