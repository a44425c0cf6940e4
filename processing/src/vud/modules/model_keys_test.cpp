#include "vud/modules/model_keys.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vud/inference/processing_server.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/base64.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// The block the test script enciphered "lookup.onnx.block" with.
model_keys::Block testBlock() {
  model_keys::Block block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
  return block;
}

std::string base64(const model_keys::Block& block) {
  return vud::utils::base64_encode(block.data(), block.size(), false);
}

std::string hex(const model_keys::Block& block) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : block) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

struct FaceKeys {
  VUD_MODEL_KEY_ACCESSOR(FaceDetectionModule)
};

class ModelKeys : public ::testing::Test {
 protected:
  void TearDown() override { model_keys::clear(); }

  std::string writeKeyFile(const std::string& text) {
    const std::string path = dir.file("keys.json");
    std::ofstream(path) << text;
    return path;
  }

  static Context settings(std::int64_t version) {
    Context s;
    s["model_path"] = vud::testing::modelPath("lookup.onnx.block");
    s["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    s["model_version"] = version;
    return s;
  }

  // Runs one item (x = 3) through a server over FaceDetectionModule's row.
  static double runLookup(const Context& s) {
    struct Lookup : vud::inference::Client {
      float x = 3;
      void preprocessSingle(Context&, Context&) override {}
      const unsigned char* getProcessedDataPtr(Context&) override {
        return reinterpret_cast<const unsigned char*>(&x);
      }
      void postprocessSingle(std::shared_ptr<unsigned char> output, Context& input, Context&,
                             std::int64_t index) override {
        input["y"] = static_cast<double>(reinterpret_cast<const float*>(output.get())[index]);
      }
    } client;
    auto server = vud::inference::ProcessingServer::make_shared<FaceKeys>(s, nullptr, nullptr);
    return server->submitToProcess(client, Context{{"x", 3L}})->get()["y"].get<double>();
  }

  vud::testing::TempDir dir;
};

TEST_F(ModelKeys, RowsOfTheClasses) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"FaceDetectionModule", 1, "face_detector"},
      {"FaceDetectionModule", 2, "face_detector_v7"},
      {"FaceDetectionModule", 3, "face_detector_v7"},
      {"FaceDetectionModule", 4, "face_detector_v7_v4"},
      {"FaceDetectionModule", 5, ""},
      {"BodyDetectionModule", 42, "body_detector"},
      {"ObjectsDetectionModule", 1, "objects_detector_yolvo5"},
      {"GenderEstimationModule", 0, ""},
      {"GenderEstimationModule", 3, "gender_estimator_v3"},
      {"GenderEstimationModule", 4, ""},
      {"FitterModule", 3, "fda_fitter"},
      {"FdaFitterModule", 9, "fda_fitter"},
      {"BackBoneModule", 3, "face_recognizer_back[3]"},
      {"BackBoneModule", 4, ""},
      {"HeadBoneModule", 7, "face_recognier_head[7]"},
      {"HeadBoneModule", -1, ""},
      {"NoSuchModule", 1, ""},
  };
  for (const auto& [cls, variant, block] : cases) {
    EXPECT_EQ(model_keys::blockFor(cls, variant), block) << cls << " " << variant;
  }
}

TEST_F(ModelKeys, AccessorSetsTheBlockOrLeavesTheStartingValues) {
  model_keys::setBlock("face_recognizer_back[1]", testBlock());
  model_keys::setBlock("face_re_id", testBlock());
  long size = 0;
  const unsigned char* data = nullptr;
  model_keys::provide("BackBoneModule", size, data, 1);
  EXPECT_EQ(size, 128);
  EXPECT_EQ(data, model_keys::findBlock("face_recognizer_back[1]"));

  size = 0;
  data = nullptr;
  for (int variant : {0, 4}) model_keys::provide("BackBoneModule", size, data, variant);
  model_keys::provide("BodyDetectionModule", size, data, 1);  // not in the table
  EXPECT_EQ(size, 0);
  EXPECT_EQ(data, nullptr);

  size = 7;
  model_keys::provide("FaceIdentificationModule", size, data, 1);
  EXPECT_EQ(size, 0);
}

TEST_F(ModelKeys, EncipheredModelLoadsThroughTheTableOrAnExplicitKey) {
  model_keys::loadFile(writeKeyFile("{\"face_detector\": \"" + base64(testBlock()) +
                                    "\",\r\n \"face_detector_v7\":\"" + base64(testBlock()) + "\"}\n"));
  for (std::int64_t version : {1, 2, 3}) EXPECT_EQ(runLookup(settings(version)), 130.0) << version;
  EXPECT_THROW(runLookup(settings(5)), std::exception);

  model_keys::clear();
  EXPECT_THROW(runLookup(settings(1)), std::exception);
  const model_keys::Block block = testBlock();
  Context explicitKey = settings(5);
  explicitKey["key_len"] = std::int64_t{128};
  explicitKey["key_data"] = block.data();
  EXPECT_EQ(runLookup(explicitKey), 130.0);
}

TEST_F(ModelKeys, KeyFileRefusalsKeepTheTableAndNeverShowTheKey) {
  model_keys::setBlock("kept", testBlock());
  const std::string key = base64(testBlock());
  model_keys::Block shortBlock = testBlock();
  const std::string shortKey =
      vud::utils::base64_encode(shortBlock.data(), shortBlock.size() - 1, false);
  std::string flipped = key;
  flipped[170] = flipped[170] == 'B' ? 'C' : 'B';  // non-zero bits after the last byte
  // What each file does wrong, and the part of the refusal that must name it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{\"face_detector\": \"" + shortKey + "\"}", "\"face_detector\""},
      {"{\"face_detector\": \"" + key + "AAAA\"}", "\"face_detector\""},
      {"{\"face_detector\": \"" + key.substr(0, 170) + "\"}", "\"face_detector\""},
      {"{\"face_detector\": \"" + key.substr(0, 100) + "*" + key.substr(101) + "\"}", "\"face_detector\""},
      {"{\"face_detector\": \"" + flipped + "\"}", "\"face_detector\""},
      {"{\"uld_cnn_detector\": 12}", "\"uld_cnn_detector\""},
      {"{\"a\": \"" + key + "\", \"a\": \"" + key + "\"}", "\"a\" appears twice"},
      {"[\"" + key + "\"]", "JSON object"},
      {"{\"face_detector\": \"" + key + "\" \"b\": 1}", "not valid JSON"},
      {"{\"face_detector\": \"" + key, "not valid JSON"},
      {"face_detector " + hex(testBlock()), "not valid JSON"},
      // The parser's number overflow is no syntax error of its own kind.
      {"{\"a\": 1e400}", "a number out of range"},
  };
  for (const auto& entry : bad) {
    const std::string& named = entry.second;
    const std::string path = writeKeyFile(entry.first);
    const std::string error = vud::testing::runtimeErrorOf([&] { model_keys::loadFile(path); });
    EXPECT_NE(error.find(named), std::string::npos) << error;
    EXPECT_NE(error.find("keys.json"), std::string::npos) << error;
    EXPECT_EQ(error.find(key.substr(0, 12)), std::string::npos) << error;
    EXPECT_EQ(error.find(key.substr(120, 12)), std::string::npos) << error;
    EXPECT_EQ(error.find(hex(testBlock()).substr(0, 12)), std::string::npos) << error;
  }
  EXPECT_NE(model_keys::findBlock("kept"), nullptr);
  EXPECT_NE(vud::testing::runtimeErrorOf([&] { model_keys::loadFile(dir.file("missing")); }), "");

  // The server's own failures with a wrong key do not show it either.
  Context wrong = settings(1);
  model_keys::Block other = testBlock();
  other[0] ^= 1;
  wrong["key_len"] = std::int64_t{128};
  wrong["key_data"] = static_cast<const unsigned char*>(other.data());
  std::string error = "nothing thrown";
  try {
    runLookup(wrong);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error.find(hex(other).substr(0, 16)), std::string::npos) << error;
}

}  // namespace
}  // namespace vud::modules
