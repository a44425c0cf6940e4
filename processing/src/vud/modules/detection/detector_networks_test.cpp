// The detector family on generated networks run by ONNX Runtime: an
// enciphered detector loaded through the model-key table, and constant
// networks in every row layout the decoding reads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/detection/detection_modules.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/base64.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

Context networkConfig(const std::string& file) {
  Context settings;
  settings["model_path"] = vud::testing::modelPath(file);
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

// The objects found on a black picture of the given size.
Context objectsOn(ProcessingBlock& module, int rows, int cols) {
  Context data;
  // The constant networks ignore the pixels, so only the picture's size matters: it decides the
  // letterbox that boxes are mapped back through.
  vud::data::cvMatToBsm(data["image"], cv::Mat(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0)), true);
  module(data);
  return data["objects"];
}

// --- Keys ------------------------------------------------------------------------------

// The block the test script enciphered "det_worked.onnx.block" with.
model_keys::Block testBlock() {
  model_keys::Block block{};
  // The bytes run 11, 48, 85 and so on. The formula must stay in step with the one used to
  // encipher the model file, or the runs that expect a box would fail to load.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
  return block;
}

std::string hexOf(const model_keys::Block& block) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : block) {
    // High half first, so byte 11 becomes "0b" and byte n starts at digit 2n.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

class DetectorKeys : public ::testing::Test {
 protected:
  // The key table is shared by the whole process, so it is emptied even after a failed test;
  // otherwise its blocks would reach later tests.
  void TearDown() override { model_keys::clear(); }

  static Context config(std::int64_t version) {
    Context settings = networkConfig("det_worked.onnx.block");
    settings["model_version"] = version;
    return settings;
  }

  // The worked example's box when the module loads and runs; otherwise the
  // exception's text, kept for the key check.
  std::string run(const Context& settings) {
    // Loading and running both sit inside the try, so a refusal at either step comes back as text
    // the test can compare.
    try {
      FaceDetectionModule module(settings);
      const Context objects = objectsOn(module, 1080, 1920);
      if (objects.size() != 1) return "objects: " + std::to_string(objects.size());
      std::string box = objects[0]["class"].get<std::string>();
      // to_string prints six decimals, so 0.45 that went through a float still reads "0.450000".
      for (long i = 0; i < 4; ++i) box += " " + std::to_string(objects[0]["bbox"][i].get<double>());
      return box;
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      return std::string("error: ") + e.what();
    }
  }

  std::vector<std::string> errors;
};

TEST_F(DetectorKeys, AnEncipheredDetectorLoadsThroughTheTableOrAnExplicitKeyAndNeverShowsIt) {
  // On a 1920 by 1080 picture a 640 by 640 letterbox shrinks by 3 and leaves 140 rows above, so a
  // box from row 302 to 338 maps to (302 - 140) / 360 = 0.45 and (338 - 140) / 360 = 0.55.
  const std::string found = "face 0.450000 0.450000 0.550000 0.550000";
  const model_keys::Block block = testBlock();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();

  // Version 3 reads version 2's block; version 5 has none.
  model_keys::setBlock("face_detector", block);
  // Both entries hold the same bytes, so a matching box shows that a version found a block, not
  // which entry it came from.
  model_keys::setBlock("face_detector_v7", block);
  for (std::int64_t version : {1, 2, 3}) EXPECT_EQ(run(config(version)), found) << version;
  const std::string noBlock = run(config(5));

  // Version 1 loaded a moment ago; its failure now shows that a block is looked up for each module
  // and not remembered from an earlier one.
  model_keys::clear();
  const std::string emptyTable = run(config(1));
  // Version 5 has no block and the table is empty, so only "key_data" can supply the key here. It
  // is a bare pointer, and the array behind it lives until the test ends.
  Context explicitKey = config(5);
  explicitKey["key_len"] = std::int64_t{128};
  explicitKey["key_data"] = static_cast<const unsigned char*>(block.data());
  EXPECT_EQ(run(explicitKey), found);
  // A wrong explicit key fails as a missing one does.
  model_keys::Block wrong = block;
  // Byte 5 is (5 * 37 + 11) % 256 = 196 and becomes 132: a key of the right length that is wrong
  // in one bit.
  wrong[5] ^= 0x40;
  Context wrongKey = config(1);
  wrongKey["key_len"] = std::int64_t{128};
  wrongKey["key_data"] = static_cast<const unsigned char*>(wrong.data());
  const std::string wrongKeyError = run(wrongKey);

  const std::string logs =
      ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();

  // The runtime's own refusal of the undeciphered bytes.
  const std::string unreadable = "error: Failed to load model because protobuf parsing failed.";
  EXPECT_EQ(noBlock, unreadable);
  EXPECT_EQ(emptyTable, unreadable);
  EXPECT_EQ(wrongKeyError, unreadable);
  // One message each from the version without a block, the emptied table and the wrong key; the
  // four good runs must add none.
  ASSERT_EQ(errors.size(), 3u);
  std::vector<std::string> secrets;
  for (const model_keys::Block& key : {block, wrong}) {
    const std::string hex = hexOf(key);
    const std::string base64 = vud::utils::base64_encode(key.data(), key.size(), false);
    // Besides the whole key, short pieces are searched for, so a partly printed key is noticed
    // too. Hex digit 128 is where byte 64 starts, and base64 character 100 is where byte 75
    // starts. The changed byte 5 lies in the leading pieces, so those differ between the two keys.
    secrets.insert(secrets.end(),
                   {hex, hex.substr(0, 16), hex.substr(128, 16), base64, base64.substr(0, 16),
                    base64.substr(100, 16), std::string(key.begin(), key.begin() + 16)});
  }
  // Added after the count above, so the captured output is searched like a fourth message.
  errors.push_back(logs);
  for (const std::string& text : errors) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "'" << secret << "' in: " << text;
    }
  }
}

// --- Row layouts on constant networks ------------------------------------------------------

enum class Member { Body, Face, Objects };

std::unique_ptr<ProcessingBlock> make(Member member, const Context& config) {
  switch (member) {
    case Member::Body:
      return std::make_unique<BodyDetectionModule>(config);
    case Member::Face:
      return std::make_unique<FaceDetectionModule>(config);
    case Member::Objects:
      return std::make_unique<ObjectsDetectionModule>(config);
  }
  return nullptr;
}

TEST(DetectorLayouts, ConstantNetworksInEveryRowLayout) {
  struct Found {
    std::string name;
    float score;
    double x1;  // of the picture's width; every box is 36 high at row 320
  };
  struct Case {
    const char* why;
    const char* model;
    Member member;
    std::vector<std::string> classes;  // for the object detector; empty: its default
    // Class name to its position among the row's class scores: with 21 values, 0 and 15 are read,
    // while 16 and -1 are passed over.
    std::map<std::string, int> mapping;
    std::vector<Found> found;
  };
  // Using one network in several cases ties a difference to the settings: "det_rows7.onnx" gives
  // the same two boxes twice, both named "body" by the body detector, but "bicycle" and "body"
  // once two names are requested.
  const Case cases[] = {
      {"6 values: one class, the member's name",
       "det_worked.onnx",
       Member::Face,
       {},
       {},
       {{"face", 0.9F, 0.45}}},
      {"7 values: the larger class score, class 0 on a tie, nothing filtered",
       "det_rows7.onnx",
       Member::Body,
       {},
       {},
       {{"body", 0.8F * 0.9F, 0.45}, {"body", 0.6F, 0.7}}},
      {"7 values: requested names label the classes",
       "det_rows7.onnx",
       Member::Objects,
       {"body", "bicycle"},
       {},
       {{"bicycle", 0.8F * 0.9F, 0.45}, {"body", 0.6F, 0.7}}},
      {"21 values: the object detector's default asks for class 0",
       "det_rows21.onnx",
       Member::Objects,
       {},
       {},
       {{"body", 0.9F, 0.45}}},
      {"21 values: a mapping past the row or below 0 is skipped",
       "det_rows21.onnx",
       Member::Objects,
       {"first", "last", "far", "neg"},
       {{"first", 0}, {"last", 15}, {"far", 16}, {"neg", -1}},
       {{"first", 0.9F, 0.45}, {"last", 0.8F, 0.45}}},
      {"21 values: no class requested, nothing found", "det_rows21.onnx", Member::Body, {}, {}, {}},
      {"84 rows: per class, the overlapping car suppressed, the dog on the car kept",
       "det_rows84t.onnx",
       Member::Objects,
       {"car", "dog"},
       {},
       {{"dog", 0.9F, 0.45}, {"car", 0.8F, 0.45}, {"dog", 0.6F, 75.0 / 640}}},
      {"84 rows: the default request finds no body",
       "det_rows84t.onnx",
       Member::Objects,
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context config = networkConfig(c.model);
    // An empty field leaves the setting out altogether, so the module's own default is what gets
    // tested.
    if (!c.classes.empty()) config["classes"] = c.classes;
    if (!c.mapping.empty()) config["class_mapping"] = c.mapping;
    const std::unique_ptr<ProcessingBlock> module = make(c.member, config);
    const Context objects = objectsOn(*module, 640, 640);
    // Stops the whole test on a wrong count, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(objects.size(), c.found.size());
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      const Context& object = objects[static_cast<long>(i)];
      EXPECT_EQ(object["id"].get<long>(), static_cast<long>(i));
      EXPECT_EQ(object["class"].get<std::string>(), c.found[i].name) << i;
      // Scores are compared exactly, which is why the expected ones are floats widened to double;
      // coordinates pass through the letterbox arithmetic and get a tolerance.
      EXPECT_EQ(object["score"].get<double>(), static_cast<double>(c.found[i].score)) << i;
      EXPECT_EQ(object["confidence"].get<double>(), object["score"].get<double>()) << i;
      EXPECT_NEAR(object["bbox"][0].get<double>(), c.found[i].x1, 1e-6) << i;
    }
  }
  // The 84-row case's boxes in full: the first car and the dog beside it.
  Context config = networkConfig("det_rows84t.onnx");
  config["classes"] = std::vector<std::string>{"car", "dog"};
  ObjectsDetectionModule objects(config);
  const Context found = objectsOn(objects, 640, 640);
  ASSERT_EQ(found.size(), 3u);
  // Entry 0 is the dog lying on the car, scored 0.9, so the car is entry 1 and the other dog entry
  // 2. The picture is 640 by 640, so fractions are plain pixels over 640.
  const double car[] = {288.0 / 640, 302.0 / 640, 352.0 / 640, 338.0 / 640};
  const double dog[] = {75.0 / 640, 75.0 / 640, 125.0 / 640, 125.0 / 640};
  for (long i = 0; i < 4; ++i) {
    EXPECT_NEAR(found[1]["bbox"][i].get<double>(), car[i], 1e-6) << i;
    EXPECT_NEAR(found[2]["bbox"][i].get<double>(), dog[i], 1e-6) << i;
  }
}

TEST(DetectorLayouts, AnOutputOtherThanFloatIsRefused) {
  // Built outside the lambda: loading this network must succeed, and the refusal has to come from
  // the run.
  BodyDetectionModule module(networkConfig("det_int64_output.onnx"));
  EXPECT_EQ(vud::testing::rassertOf([&] { objectsOn(module, 64, 64); }),
            std::make_pair(std::uint32_t{0xED26CA12}, std::string("unsupported output type")));
}

}  // namespace
}  // namespace vud::modules
