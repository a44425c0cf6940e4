// The action-recognition nodes: their functors on the test's thread
// (DirectNode); the classifier over the generated stand-in network.
#include "nodes/har_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "direct_node.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/action/har_posec3d_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace har_nodes_test {

using node_testing::DirectNode;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

Context json(const char* text) { return JSONSerializer::deserialize(text); }

// A tracked body with all 17 key points around (x, 0.5).
Context body(Context id, double x) {
  Context o;
  o["id"] = std::move(id);
  o["class"] = std::string("body");
  o["bbox"] = Context{x - 0.1, 0.2, x + 0.1, 0.8};
  // Index 16, the last of the 17, lands at (x + 0.08, 0.62), so the skeleton stays inside the box
  // of x ± 0.1 by 0.2 to 0.8, and no two points coincide.
  for (const auto& [name, index] : vud::modules::LABEL_MAP()) {
    o["keypoints"][name]["proj"] = Context{Context(x + 0.005 * index), Context(0.3 + 0.02 * index)};
    o["keypoints"][name]["confidence"] = 0.9;
  }
  return o;
}

// The frame index follows from the stamp at 40 ms a frame, so 1000 gives 25 and 1040 gives 26;
// tests should step their stamps by 40 to get consecutive indexes. The shape is height first,
// whereas the container's "image_size" is read width first in the stream test below.
Context frame(const std::string& stream, std::uint64_t ts, std::vector<Context> objects,
              long height = 480, long width = 640) {
  Context f;
  f["stream_uuid"] = stream;
  f["timestamp_millisec"] = ts;
  f["camera_frame_data"]["frame_index"] = ts / 40;
  f["image"]["shape"] = Context{Context(height), Context(width), Context(3L)};
  f["objects"] = node_testing::arrayOf(std::move(objects));
  return f;
}

// The node must already hold a block, because the pointer is dereferenced unchecked. A block of
// another type makes the reference cast throw std::bad_cast, which fails the test at once.
const har_nodes::HarContainerProcessingBlock& historyBlock(const DirectNode& node) {
  return dynamic_cast<const har_nodes::HarContainerProcessingBlock&>(*node.block);
}

// Takes one node through its stages in order: no settings, first frame, second frame, settings
// again. One stamp is too little for a window and two are enough, so the window size of 5 is not a
// number of frames that must arrive first.
TEST(HarContainerNode, SendsEveryTaskWithTheWindowsThatAreDue) {
  DirectNode node(getHarContainerConstructor());
  node.push("skeleton_in", frame("cam", 1000, {body(Context(3L), 0.5)}));
  EXPECT_TRUE(node.sent.empty()) << "no block: nothing sent";

  node.settle(R"({"har_window_size": 5})");
  node.push("skeleton_in", frame("cam", 1000, {body(Context(17L), 0.5), body(Context(3L), 0.3)}));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].type, "skeleton_tensors_out");
  // Both persons have just one stamp here, so neither has a window due. The task still goes out,
  // but its persons are removed, and a later node can rely on "objects" naming nobody without a
  // window.
  EXPECT_EQ(node.sent[0].at("objects"), Context({}));
  EXPECT_FALSE(node.sent[0].contains("har_container_data"));

  node.push("skeleton_in", frame("cam", 1040, {body(Context(17L), 0.5), body(Context(3L), 0.3)}));
  ASSERT_EQ(node.sent.size(), 2u);
  const Context& out = node.sent[1];
  const Context& data = out.at("har_container_data");
  EXPECT_EQ(data.at("amount_of_frames").get<std::int64_t>(), 24) << "whatever the window size";
  ASSERT_EQ(data.at("persons").size(), 2u);
  // The ids compare as strings, so "17" comes before "3" although the number is larger. The
  // objects below keep the same order with numeric ids, which lets the entry at a position in one
  // list be matched with that position in the other.
  EXPECT_EQ(data.at("persons")[0L].at("id").get<std::string>(), "17") << "ordered as text";
  EXPECT_EQ(out.at("objects").size(), 2u);
  EXPECT_EQ(out.at("objects")[0L].at("id").get<std::uint64_t>(), 17u);
  EXPECT_EQ(out.at("objects")[1L].at("id").get<std::uint64_t>(), 3u);
  EXPECT_EQ(out.at("objects")[1L].at("class").get<std::string>(), "body");

  // A settings fetch starts every history over.
  node.settle(R"({"har_window_size": 5})");
  // This stamp is 40 ms after the last one, so with a surviving history a window would be due, as
  // it was at 1040. Its absence shows that the person counts as new.
  node.push("skeleton_in", frame("cam", 1080, {body(Context(17L), 0.5)}));
  EXPECT_FALSE(node.sent.back().contains("har_container_data"));
}

TEST(HarContainerNode, SettingsReachTheContainerInSinglePrecision) {
  DirectNode node(getHarContainerConstructor());
  // The three values cover the conversions: a fractional size is cut (16.7 to 16), a step is
  // narrowed to float and widened again (0.1 to 0.10000000149011612), and a whole number is
  // accepted for seconds (3 to 3000 ms).
  node.settle(R"({"har_window_size": 16.7, "har_step": 0.1, "har_time_interval": 3})");
  const auto& params = historyBlock(node).parameters();
  EXPECT_EQ(params.window_size, 16u);
  EXPECT_EQ(params.step, 0.10000000149011612);
  EXPECT_EQ(params.time_interval_ms, 3000u);
  // No forgetting time was given, so this is the default of 0.7 s. As a float that is slightly
  // below 0.7, and cutting the milliseconds to a whole number leaves 699 instead of 700.
  EXPECT_EQ(params.forgetting_time_ms, 699u);
  EXPECT_EQ(params.interpolation_method, "linear");
  EXPECT_EQ(node.block->getBlockInfo().at("type").get<std::string>(), "har_container");

  struct Refused {
    const char* settings;
    const char* text;
  };
  const Refused refused[] = {
      {R"({"har_window_size": 1})", "HarContainer: \"har_window_size\" must be at least 2, not 1"},
      {R"({"har_window_size": -3})", "HarContainer: \"har_window_size\" must be at least 2, not -3"},
      {R"({"har_forgetting_time": -1})",
       "HarContainer: \"har_forgetting_time\" must be a finite number of seconds from 0 up to "
       "2^64 ms, not -1.000000"},
  };
  // The node has a working block when the loop starts, so the null check after the first refusal
  // proves that the old block is dropped before the new one is built. The classifier and
  // aggregation nodes differ when their settings step itself throws: there the previous block
  // stays.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.settings);
    expectThrowText<std::invalid_argument>([&] { node.settle(r.settings); }, r.text);
    EXPECT_FALSE(node.block) << "left without a block, as for any failed block";
  }
}

TEST(HarContainerNode, StreamsKeepTheirOwnHistories) {
  DirectNode node(getHarContainerConstructor());
  node.settle(R"({"har_window_size": 5})");
  // A file from its start beside a live camera hours on, of another size.
  const std::uint64_t live = 5 * 3600 * 1000;
  // The streams are interleaved on purpose. In a shared history the stamps would jump between 0
  // and 18 000 000 ms and the image size would change from task to task; with one container each,
  // every stream just sees 0, 40 and 80 ms after its own start.
  for (std::uint64_t i = 0; i < 3; ++i) {
    node.push("skeleton_in", frame("live", live + 40 * i, {body(Context(1L), 0.5)}, 720, 1280));
    node.push("skeleton_in", frame("file", 40 * i, {body(Context(1L), 0.5)}, 240, 320));
    node.push("skeleton_in", frame("", 40 * i, {body(Context(2L), 0.5)}));
  }
  std::map<std::string, std::size_t> windows;
  for (const Queue::Task& task : node.sent) {
    const Context* data = task.findMember("har_container_data");
    if (data == nullptr) continue;
    const std::string stream = task.at("stream_uuid").get<std::string>();
    ++windows[stream];
    const Context& size = data->at("image_size");
    // Each stream was sent with its own width, and 640 is the default of frame(), used by the
    // stream with the empty name.
    const long width = stream == "live" ? 1280 : stream == "file" ? 320 : 640;
    EXPECT_EQ(size[0L].get<std::int64_t>(), width) << stream;
  }
  // Three frames per stream give two windows: the first frame has no earlier stamp to span, and
  // the second and third each complete one.
  EXPECT_EQ(windows, (std::map<std::string, std::size_t>{{"", 2}, {"file", 2}, {"live", 2}}));
  EXPECT_NE(historyBlock(node).containerOf("file"), nullptr);
  EXPECT_EQ(historyBlock(node).containerOf("file")->histories().size(), 1u);
}

// --- Classifier -------------------------------------------------------------------

TEST(HarPoseNode, ClassifierConfigurationFromTheSettings) {
  struct Case {
    const char* zoo;
    const char* model;
    const char* labels;
  };
  // The paths are plain concatenation: a trailing slash in the zoo path is doubled, not merged,
  // and an empty zoo path gives a path from the root.
  const Case cases[] = {{"/models", "/models/har_skel/skeleton_har.enc",
                         "/models/har_skel/action_label_map.txt"},
                        {"/models/", "/models//har_skel/skeleton_har.enc",
                         "/models//har_skel/action_label_map.txt"},
                        {"", "/har_skel/skeleton_har.enc", "/har_skel/action_label_map.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoo);
    const Context config = har_nodes::classifierConfiguration(Context{{"modelzoo_path", c.zoo}});
    EXPECT_EQ(config.at("model_path").get<std::string>(), c.model);
    EXPECT_EQ(config.at("action_label_path").get<std::string>(), c.labels);
    EXPECT_EQ(config.at("backend").get<std::string>(), "Sophgo");
    EXPECT_EQ(config.at("key_len").get<std::int64_t>(), 0);
    EXPECT_EQ(config.at("amount_of_frames").get<std::int64_t>(), 24);
    EXPECT_EQ(config.at("model_version").get<std::int64_t>(), 1);
  }
  // These settings arrive as loosely typed numbers. 1 and 1.0 both count as true, 2.0 becomes
  // device 2 and 16.5 is cut to 16. File names replace the whole "har_skel/..." part, so without a
  // zoo path only "/m" and "/l" remain.
  const Context config = har_nodes::classifierConfiguration(
      json(R"({"use_tensorrt": 1, "use_legacy_onnx": 1.0, "device_id": 2.0, "model_file_name": "m",
              "action_label_map_file_name": "l", "amount_of_frames": 16.5})"));
  EXPECT_TRUE(config.at("use_tensorrt").get<bool>());
  EXPECT_TRUE(config.at("use_legacy").get<bool>());
  EXPECT_FALSE(config.at("use_cuda").get<bool>());
  EXPECT_EQ(config.at("device_id").get<std::int64_t>(), 2);
  EXPECT_EQ(config.at("amount_of_frames").get<std::int64_t>(), 16);
  EXPECT_EQ(config.at("model_path").get<std::string>(), "/m");
  EXPECT_EQ(config.at("action_label_path").get<std::string>(), "/l");
}

// The stand-in network and the labels at the node's file names.
struct Zoo {
  // The member dir is constructed before this body runs, so its folder can be filled here. The
  // label stream is a temporary, closed at the end of its statement, so the text is on disk before
  // a block reads it.
  Zoo() {
    std::filesystem::create_directories(dir.file("har_skel"));
    std::filesystem::copy_file(vud::testing::modelPath("har_skeleton.accmodel"),
                               dir.file("har_skel/skeleton_har.enc"));
    std::ofstream(dir.file("har_skel/action_label_map.txt")) << "fall\nsit\nlie\nfight\n";
  }
  Context settings() const { return Context{{"modelzoo_path", dir.path()}}; }
  vud::testing::TempDir dir;
};

// A history node's output with windows of persons 17 and 3.
Context windowsTask() {
  // Two frames are pushed because the first alone yields no window; the second output, with both
  // persons in it, is returned by value since the node ends with this function.
  DirectNode history(getHarContainerConstructor());
  history.settle(R"({"har_window_size": 24})");
  history.push("skeleton_in", frame("cam", 1000, {body(Context(17L), 0.5), body(Context(3L), 0.3)}));
  history.push("skeleton_in", frame("cam", 1040, {body(Context(17L), 0.5), body(Context(3L), 0.3)}));
  return history.sent.back();
}

TEST(HarPoseNode, ClassifiesTheWindowsOfATask) {
  Zoo zoo;
  DirectNode node(getHarPoseConstructor());
  const Context task = windowsTask();
  // Unlike the history node, which sends nothing without a block, this one forwards the task as it
  // came.
  node.push("skeletons_inout", task);
  EXPECT_EQ(node.sent.at(0), task) << "no block yet: unchanged";

  node.settle(zoo.settings());
  // Holding the old block keeps its memory in use, so a new block cannot get the same address and
  // the pointer comparisons below are conclusive.
  const std::shared_ptr<vud::modules::ProcessingBlock> first = node.block;
  Context bare = frame("cam", 1000, {});
  node.push("skeletons_inout", bare);
  EXPECT_EQ(node.sent.back(), bare) << "no windows: unchanged";

  node.push("skeletons_inout", task);
  const Context& out = node.sent.back();
  EXPECT_EQ(out.at("har_container_data"), task.at("har_container_data"));
  const Context& persons = out.at("har_data").at("persons");
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_NEAR(persons[0L].at("action_scores").at("fall").get<double>(), 0.81, 0.03);
  EXPECT_EQ(persons[0L].at("id").get<std::string>(), "17");
  // The scores go to two places, the persons of "har_data" and the matching "objects", in the same
  // order: 17, then 3.
  EXPECT_EQ(out.at("objects")[0L].at("id").get<std::uint64_t>(), 17u);
  EXPECT_EQ(out.at("objects")[1L].at("id").get<std::uint64_t>(), 3u);
  EXPECT_TRUE(out.at("objects")[1L].contains("action_scores"));

  // "use_cuda" must be a boolean: the settings step fails, the block stays.
  expectThrowText<std::runtime_error>(
      [&] { node.settle(json(R"({"use_cuda": 1})")); },
      std::string("Context type mismatch: ") + typeid(bool).name() + " was requested");
  // The type error is thrown before a new block is asked for. "use_cuda" takes a stored boolean
  // only, while "use_tensorrt" just below accepts the number 1.
  EXPECT_EQ(node.block, first);
  Context tensorRt = zoo.settings();
  tensorRt["use_tensorrt"] = 1L;
  node.settle(tensorRt);
  EXPECT_NE(node.block, first);

  Context spoilt = task;
  // The ids in a window are text and are parsed back to numbers with std::stoull, which throws for
  // "x". The matched text is the message that libstdc++ gives.
  spoilt["har_container_data"]["persons"][0L]["id"] = std::string("x");
  expectThrowText<std::invalid_argument>([&] { node.push("skeletons_inout", spoilt); }, "stoull");
}

// --- Aggregation ------------------------------------------------------------------

TEST(HarHllNode, ClassesAndThresholds) {
  struct Case {
    const char* settings;
    const char* expected;
    const char* why;
  };
  // An unknown name and an empty list both give null, not an empty map, while a missing list
  // enables all four classes. Without a setting the threshold is 0.6 and the gap 0.0; the setting
  // names are spelled "treshold" throughout.
  const Case cases[] = {
      {R"({"har_classes": ["fall", "fight"], "max_merge_time_gap": 2.0,
           "fall_treshold": 0.6, "fight_treshold": 0.6})",
       R"({"fall": {"max_merge_time_gap": 2.0, "treshold": 0.6, "actions": ["fall"], "operation": "sum"},
           "fight": {"max_merge_time_gap": 2.0, "treshold": 0.6, "actions": ["fight"], "operation": "sum"}})",
       "two classes"},
      {R"({"har_classes": ["run"]})", "null", "no known class"},
      {R"({"har_classes": []})", "null", "none listed"},
      {R"({"sit_treshold": 0.8})",
       R"({"fall": {"max_merge_time_gap": 0.0, "treshold": 0.6, "actions": ["fall"], "operation": "sum"},
           "fight": {"max_merge_time_gap": 0.0, "treshold": 0.6, "actions": ["fight"], "operation": "sum"},
           "lie": {"max_merge_time_gap": 0.0, "treshold": 0.6, "actions": ["lie"], "operation": "sum"},
           "sit": {"max_merge_time_gap": 0.0, "treshold": 0.8, "actions": ["sit"], "operation": "sum"}})",
       "no list: all four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(har_nodes::aggregationConfiguration(json(c.settings)), json(c.expected))
        << JSONSerializer::serialize(har_nodes::aggregationConfiguration(json(c.settings)), -1, ' ', false);
  }
  expectThrowText<std::runtime_error>(
      [] { har_nodes::aggregationConfiguration(json(R"({"har_classes": 3})")); },
      "size() is not applicable for the scalar Context");

  // The node's settings: every threshold 0.6 but the one given, gap 2.0.
  DirectNode node(getHarHllConstructor());
  node.settle(R"({"har_classes": ["sit", "fall"], "sit_treshold": 0.8})");
  ASSERT_TRUE(node.block);
  const std::shared_ptr<vud::modules::ProcessingBlock> first = node.block;
  // The node is stricter than aggregationConfiguration above: its settings step requires
  // "har_classes", so the default of all four classes is not reached through the node.
  EXPECT_THROW(node.settle(R"({"sit_treshold": 0.8})"), std::out_of_range) << "no har_classes";
  EXPECT_EQ(node.block, first);
  EXPECT_EQ(node.block->getBlockInfo().at("modification").get<std::string>(), "HarHll");
}

// A classified window: stamps [t0 .. t1], person "42" scoring `fall`.
Context classified(std::uint64_t t0, std::uint64_t t1, double fall) {
  // For 0 and 2000 this gives the stamps 0, 1000 and 2000 and the frame indexes 0 and 50. "sit"
  // scores 0.9 whatever the caller passes, which lets a test show that a class that is not enabled
  // stays out even above the threshold.
  Context task = frame("cam", t1, {});
  Context& data = task["har_data"];
  data["timestamps"] = Context{Context(t0), Context((t0 + t1) / 2), Context(t1)};
  data["real_timestamps"] = Context{Context(t0), Context(t1)};
  data["frame_indexes"] = Context{Context(t0 / 40), Context(t1 / 40)};
  Context person;
  person["id"] = std::string("42");
  person["bbox"] = Context{0.1, 0.2, 0.3, 0.4};
  person["action_scores"] = Context{{"fall", fall}, {"sit", 0.9}, {"other", 1.0}};
  data["persons"] = node_testing::arrayOf({person});
  return task;
}

TEST(HarHllNode, ActionProcessesReplaceTheWindows) {
  DirectNode node(getHarHllConstructor());
  node.push("actions_score_inout", classified(0, 2000, 0.9));
  EXPECT_EQ(node.sent.back(), classified(0, 2000, 0.9)) << "no block yet";
  node.settle(R"({"har_classes": ["fall"]})");
  const Context bare = frame("cam", 10, {});
  node.push("actions_score_inout", bare);
  EXPECT_EQ(node.sent.back(), bare);

  node.push("actions_score_inout", classified(0, 2000, 0.9));
  Context out = node.sent.back();
  EXPECT_FALSE(out.contains("harHll_processes"));
  const Context& processes = out.at("har_data").at("processes");
  ASSERT_EQ(processes.size(), 1u) << "sit is not enabled";
  EXPECT_EQ(processes[0L].at("numerical_id").get<std::uint64_t>(), 42u);
  EXPECT_EQ(processes[0L].at("bbox"), (Context{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(processes[0L].at("action").get<std::string>(), "fall");
  // One member is left, so the stamps, frame indexes and persons of the window are gone; a later
  // node has to take what it needs from the processes.
  EXPECT_EQ(out.at("har_data").size(), 1u);
  const std::string id = processes[0L].at("id").get<std::string>();

  // 0.1 is below the 0.6 threshold, so this window adds nothing, yet "processes" is still present
  // and empty, and a reader can index it without a check.
  node.push("actions_score_inout", classified(40, 2040, 0.1));
  EXPECT_EQ(node.sent.back().at("har_data").at("processes"), Context({}))
      << "nothing emitted: an empty array";
  // The window starts at 80 and the process ended at 2000, so they overlap and the process
  // continues under its id; the low window in between did not close it.
  node.push("actions_score_inout", classified(80, 2080, 0.9));
  EXPECT_EQ(node.sent.back().at("har_data").at("processes")[0L].at("id").get<std::string>(), id)
      << "within 2 ms of the last end";

  node.settle(R"({"har_classes": ["fall"]})");
  // This window overlaps the process just as the previous one did, so only the rebuilt merger can
  // explain a new id.
  node.push("actions_score_inout", classified(120, 2120, 0.9));
  EXPECT_NE(node.sent.back().at("har_data").at("processes")[0L].at("id").get<std::string>(), id)
      << "a settings fetch drops the open processes";

  Context noDigits = classified(160, 2160, 0.9);
  noDigits["har_data"]["persons"][0L]["id"] = std::string("p");
  expectThrowText<std::invalid_argument>([&] { node.push("actions_score_inout", noDigits); },
                                         "stoull");
}

}  // namespace har_nodes_test
